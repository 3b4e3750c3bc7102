#pragma once

// The message store: chat messages, delivery levels, tombstones of deleted messages and the
// full-text search index. Each function runs on the open database (the caller holds its lock)
// and throws CommandError with the command's error text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/json.h"
#include "app/reply.h"
#include "db/database.h"

namespace lumafern::db {

inline constexpr const char* kDefaultMessageType = "text";

// One message as the frontend hands it in.
struct ChatMessagePayload {
  std::string id;
  std::string sender_peer_id;
  std::string sender_name;
  std::string recipient_peer_id;
  std::string body;
  std::int64_t timestamp = 0;
  bool encrypted = false;
  std::string message_type = kDefaultMessageType;
  std::string reply_to;
  std::int64_t expires_at = 0;
};

// The plaintext of a message for the search index.
struct IndexMessagePayload {
  std::string message_id;
  std::string plaintext_body;
  std::string sender_name;
  std::int64_t timestamp = 0;
};

// True when a row was inserted, false when the id was already stored (the row is untouched).
bool add_message(Database& db, const ChatMessagePayload& message);

// The most messages add_messages takes at once.
inline constexpr std::size_t kMaxMessageBatch = 5000;

// Adds the messages in one transaction, each exactly as add_message does, and returns the ids
// of the rows inserted, in input order (an id stored already, or earlier in the batch, is left
// out). More than kMaxMessageBatch fail with "too many messages"; a failed insert rolls the
// whole batch back.
std::vector<std::string> add_messages(Database& db,
                                      const std::vector<ChatMessagePayload>& messages);

// Lists of ChatMessageRow records, ordered by id.
Reply get_all_messages(Database& db);
// With `newest`, only that many of the newest rows after last_id (still in id order).
Reply get_messages_since(Database& db, const std::string& last_id,
                         std::optional<std::int64_t> newest = std::nullopt);
Json get_messages(Database& db, const std::string& peer1, const std::string& peer2);
// The conversation's messages whose ids are not in known_ids.
Json get_missing_messages(Database& db, const std::string& peer1, const std::string& peer2,
                          const std::vector<std::string>& known_ids);
// Ids only (strings).
Json get_message_ids(Database& db, const std::string& peer1, const std::string& peer2);

// The messages with the given ids: the stored ones as ChatMessageRow records, the others' ids
// apart, both in the order of `ids`.
struct MessageLookup {
  Json found = Json::array();
  std::vector<std::string> missing;
};
MessageLookup find_messages(Database& db, const std::vector<std::string>& ids);

void edit_message(Database& db, const std::string& id, const std::string& new_body, bool encrypted,
                  std::int64_t edited_at);
// Raises the delivery level; it never goes down.
void mark_delivered(Database& db, const std::string& id, std::int32_t status);
void mark_delivered_batch(Database& db, const std::vector<std::string>& ids, std::int32_t status);

// Deletions leave a tombstone for every deleted id and remove the messages' search index rows
// and reactions with them (clear_messages empties both tables). While the search index is
// locked, its rows go at its next opening (apply_index_removals).
void delete_single_message(Database& db, const std::string& id);
void delete_messages_for_peer(Database& db, const std::string& peer1, const std::string& peer2);
void clear_messages(Database& db);
Json get_deleted_message_ids(Database& db);
void clear_deleted_messages(Database& db);
// Removes tombstones older than 30 days, then the oldest beyond max_keep. Returns the count.
std::uint64_t prune_deleted_ids(Database& db, std::int64_t max_keep);

// Both fail with kSearchLockedError while the search index is not open.
void index_message(Database& db, const IndexMessagePayload& message);

// Removes the index rows of the messages deleted while the index was locked (kept in
// search_index_removals by the deletions) and forgets them. Needs the index open.
void apply_index_removals(Database& db);

// How many of a query's newest matches are ranked (at least; never fewer than the limit).
inline constexpr std::int64_t kSearchRankWindow = 1000;

// SearchResult records, best first. `query` is an FTS5 match expression; one that FTS5 refuses
// is searched as the words of its text instead (no words: no results). Only the newest
// kSearchRankWindow matches are ranked (see the comment at the definition).
Json search_messages(Database& db, const std::string& query, std::int64_t limit);

// Writes one row of message_fts with a rowid that follows the message's time and returns the
// rowid (index_message and the migration that rebuilt the index write through it). Throws
// SqliteError.
std::int64_t insert_index_row(Connection& conn, const IndexMessagePayload& row);

// Every peer id that sent or received a stored message (group recipients excluded).
Json get_peer_ids_with_messages(Database& db);

}  // namespace lumafern::db
