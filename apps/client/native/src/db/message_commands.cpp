/*
 * Exposes the message store as commands. Each handler decodes its arguments first, so a malformed
 * call fails before the database is touched, then runs one store function through db_command.
 * Handlers that change stored data are registered in the write lane, the rest in the read lane.
 * The rules on duplicates, tombstones and index upkeep are kept by the store functions, not here.
 */
#include "app/command_table.h"
#include "app/modules.h"
#include "db/message_store.h"
#include "db/store_support.h"

namespace lumafern {

template <>
struct Decoder<db::ChatMessagePayload> {
  static db::ChatMessagePayload decode(const Json& v) {
    expect_object(v, "struct ChatMessagePayload");
    db::ChatMessagePayload m;
    m.id = field<std::string>(v, "id");
    m.sender_peer_id = field<std::string>(v, "senderPeerId");
    m.sender_name = field<std::string>(v, "senderName");
    m.recipient_peer_id = field<std::string>(v, "recipientPeerId");
    m.body = field<std::string>(v, "body");
    m.timestamp = field<std::int64_t>(v, "timestamp");
    // From here on the fields may be absent: a sender that leaves them out gets an unencrypted
    // message of the default type, with an empty replyTo and an expiresAt of 0.
    m.encrypted = db::field_or<bool>(v, "encrypted", false);
    m.message_type =
        db::field_or<std::string>(v, "messageType", std::string(db::kDefaultMessageType));
    m.reply_to = db::field_or<std::string>(v, "replyTo", std::string());
    m.expires_at = db::field_or<std::int64_t>(v, "expiresAt", 0);
    return m;
  }
};

template <>
struct Decoder<db::IndexMessagePayload> {
  static db::IndexMessagePayload decode(const Json& v) {
    expect_object(v, "struct IndexMessagePayload");
    // Filled by position: the order must match the struct, where swapped strings would go
    // unnoticed by the compiler.
    return {field<std::string>(v, "messageId"), field<std::string>(v, "plaintextBody"),
            field<std::string>(v, "senderName"), field<std::int64_t>(v, "timestamp")};
  }
};

}  // namespace lumafern

namespace lumafern::db {

using Strings = std::vector<std::string>;

void register_message_commands(CommandTable& table) {
  table.add("db_add_message", lanes::write, [](AppState& s, const Args& a) {
    auto message = a.get<ChatMessagePayload>("message");
    return db_command(s, [&](Database& db) { return add_message(db, message); });
  });
  // One transaction for the whole batch. The reply lists only the ids that were newly stored, so
  // an id already present is missing from it; a batch over kMaxMessageBatch is refused.
  table.add("db_add_messages", lanes::write, [](AppState& s, const Args& a) {
    auto messages = a.get<std::vector<ChatMessagePayload>>("messages");
    return db_command(s, [&](Database& db) { return add_messages(db, messages); });
  });
  table.add("db_get_all_messages", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_all_messages(db); });
  });
  table.add("db_get_messages_since", lanes::read, [](AppState& s, const Args& a) {
    auto last_id = a.get<std::string>("lastId");
    // Without newest, everything after lastId is returned. With ids a to e, lastId "a" and newest
    // 2, the reply is d and e, in that order; b and c are left out. A value below 1 is an error.
    auto newest = a.opt<std::int64_t>("newest");
    return db_command(s, [&](Database& db) { return get_messages_since(db, last_id, newest); });
  });
  table.add("db_get_messages", lanes::read, [](AppState& s, const Args& a) {
    // The order of the two peers does not matter here or in the other conversation commands: the
    // filter matches both directions.
    auto peer1 = a.get<std::string>("peerId1");
    auto peer2 = a.get<std::string>("peerId2");
    return db_command(s, [&](Database& db) { return get_messages(db, peer1, peer2); });
  });
  table.add("db_get_message_ids", lanes::read, [](AppState& s, const Args& a) {
    auto peer1 = a.get<std::string>("peerId1");
    auto peer2 = a.get<std::string>("peerId2");
    return db_command(s, [&](Database& db) { return get_message_ids(db, peer1, peer2); });
  });
  table.add("db_get_missing_messages", lanes::read, [](AppState& s, const Args& a) {
    auto peer1 = a.get<std::string>("peerId1");
    auto peer2 = a.get<std::string>("peerId2");
    // An empty list returns the whole conversation. Each id takes one bound parameter besides the
    // two peers, so a list beyond SQLite's parameter limit fails.
    auto known = a.get<Strings>("knownIds");
    return db_command(s,
                      [&](Database& db) { return get_missing_messages(db, peer1, peer2, known); });
  });
  // Changes the stored row only; the new text becomes searchable once db_index_message is called
  // for it. An unknown id changes nothing and raises no error.
  table.add("db_edit_message", lanes::write, [](AppState& s, const Args& a) {
    auto id = a.get<std::string>("id");
    auto body = a.get<std::string>("newBody");
    auto encrypted = a.get<bool>("encrypted");
    auto edited_at = a.get<std::int64_t>("editedAt");
    return db_command(s, [&](Database& db) { edit_message(db, id, body, encrypted, edited_at); });
  });
  table.add("db_mark_delivered", lanes::write, [](AppState& s, const Args& a) {
    auto id = a.get<std::string>("id");
    // The store keeps the larger of the old and new status, so a late, lower one cannot undo
    // progress: a stored 2 stays 2 when 1 arrives.
    auto status = a.get<I32>("status").value;
    return db_command(s, [&](Database& db) { mark_delivered(db, id, status); });
  });
  // Runs without a transaction: if one id fails, the ids before it keep their new status.
  table.add("db_mark_delivered_batch", lanes::write, [](AppState& s, const Args& a) {
    auto ids = a.get<Strings>("ids");
    auto status = a.get<I32>("status").value;
    return db_command(s, [&](Database& db) { mark_delivered_batch(db, ids, status); });
  });
  table.add("db_delete_single_message", lanes::write, [](AppState& s, const Args& a) {
    auto id = a.get<std::string>("id");
    return db_command(s, [&](Database& db) { delete_single_message(db, id); });
  });
  table.add("db_delete_messages_for_peer", lanes::write, [](AppState& s, const Args& a) {
    auto peer1 = a.get<std::string>("peerId1");
    auto peer2 = a.get<std::string>("peerId2");
    return db_command(s, [&](Database& db) { delete_messages_for_peer(db, peer1, peer2); });
  });
  // Leaves a tombstone for each message before deleting it, and removes the reactions and index
  // rows as well.
  table.add("db_clear_messages", lanes::write, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { clear_messages(db); });
  });
  table.add("db_get_deleted_message_ids", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_deleted_message_ids(db); });
  });
  table.add("db_clear_deleted_messages", lanes::write, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { clear_deleted_messages(db); });
  });
  table.add("db_prune_deleted_ids", lanes::write, [](AppState& s, const Args& a) {
    // Tombstones older than 30 days go first, then the oldest beyond maxKeep: with 10 left and
    // maxKeep 7, three more go. The reply counts both rounds; a negative maxKeep keeps none.
    auto max_keep = a.get<std::int64_t>("maxKeep");
    return db_command(s, [&](Database& db) { return prune_deleted_ids(db, max_keep); });
  });
  // Fails while the search index is locked, as does db_search_messages. Indexing the same content
  // again writes nothing.
  table.add("db_index_message", lanes::write, [](AppState& s, const Args& a) {
    auto message = a.get<IndexMessagePayload>("message");
    return db_command(s, [&](Database& db) { index_message(db, message); });
  });
  table.add("db_search_messages", lanes::read, [](AppState& s, const Args& a) {
    auto query = a.get<std::string>("query");
    // Only an absent limit becomes 50; a negative one is passed on and means no limit.
    auto limit = a.opt<std::int64_t>("limit").value_or(50);
    return db_command(s, [&](Database& db) { return search_messages(db, query, limit); });
  });
  // Joins senders and recipients without duplicates. Recipients starting with "group-" are left
  // out; senders are not filtered that way.
  table.add("db_get_peer_ids_with_messages", lanes::read, [](AppState& s, const Args&) {
    return db_command(s, [](Database& db) { return get_peer_ids_with_messages(db); });
  });
}

}  // namespace lumafern::db
