#include "db/message_store.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

#include "app/json_text.h"
#include "db/store_support.h"

namespace lumafern::db {

namespace {

// Every message list reads these columns, by position, in this order.
constexpr std::string_view kMessageSelect =
    "SELECT id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, "
    "message_type, reply_to, edited, edited_at, delivered, expires_at FROM messages";

constexpr std::string_view kConversationFilter =
    "(sender_peer_id = ?1 AND recipient_peer_id = ?2) OR "
    "(sender_peer_id = ?2 AND recipient_peer_id = ?1)";

// Hot statements stay prepared on the connection (keyed by these pointers).
constexpr const char* kInsertMessageSql =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body, "
    "timestamp, encrypted, message_type, reply_to, expires_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kMarkDeliveredSql =
    "UPDATE messages SET delivered = MAX(delivered, ?2) WHERE id = ?1";
constexpr const char* kFtsRowSql =
    "SELECT message_id, plaintext_body, sender_name, timestamp FROM message_fts WHERE rowid = ?1";
constexpr const char* kFtsDeleteSql = "DELETE FROM message_fts WHERE rowid = ?1";
// message_fts lives in the attached search index (see Database::open_search); unqualified, its
// name resolves there, as the main schema no longer has one.
constexpr const char* kDataVersionSql = "PRAGMA search.data_version";
constexpr const char* kFtsInsertSql =
    "INSERT INTO message_fts (rowid, message_id, plaintext_body, sender_name, timestamp) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kFtsHighestRowSql =
    "SELECT rowid FROM message_fts WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid DESC LIMIT 1";
// The rowid of the query's oldest match among its newest ?2 + 1: FTS5 walks the matches from
// the highest rowid down and stops there.
constexpr const char* kSearchWindowSql =
    "SELECT rowid FROM message_fts WHERE message_fts MATCH ?1 "
    "ORDER BY rowid DESC LIMIT 1 OFFSET ?2";
// The rowid bound reaches the ranking: FTS5 scores only the matches from ?3 up.
constexpr const char* kSearchSql =
    "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', 32), sender_name, "
    "timestamp FROM message_fts WHERE message_fts MATCH ?1 AND rowid >= ?3 "
    "ORDER BY rank LIMIT ?2";

// Index rows per second of message time (see insert_index_row).
constexpr std::int64_t kIndexRowsPerSecond = 256;

// Resets a kept statement when the scope ends: a statement left pending would hold a read open
// and hold back the commit of later writes on the connection.
struct ResetOnExit {
  Stmt& stmt;
  ~ResetOnExit() { stmt.reset(); }
};

// Brings the row map up to date: built by one scan on first use, and again whenever another
// connection has committed since (only this connection writes message_fts, but another process
// on the same data directory could).
void refresh_fts_rows(Connection& conn, FtsRowMap& map) {
  std::int64_t data_version = 0;
  {
    ResetOnExit version{conn.cached(kDataVersionSql)};
    version.stmt.step();
    data_version = version.stmt.int64(0);
  }
  if (map.built() && map.data_version() == data_version) return;
  map.drop();
  auto scan = conn.prepare("SELECT rowid, message_id FROM message_fts");
  while (scan.step()) {
    auto* id = reinterpret_cast<const char*>(sqlite3_column_text(scan.raw(), 1));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(scan.raw(), 1));
    map.rows().emplace(FtsRowMap::key(std::string_view(id ? id : "", size)), scan.int64(0));
  }
  map.mark_built(data_version);
}

bool column_equals(const Stmt& stmt, int col, std::string_view value) {
  if (stmt.type(col) != SQLITE_TEXT) return false;
  auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), col));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), col));
  return std::string_view(text ? text : "", size) == value;
}

using FtsRows = std::vector<FtsRowMap::Rows::iterator>;

// The message's rows in message_fts (one, unless it was written twice), found through the row
// map; on_row sees each of them while it is read. Entries whose row is gone are dropped on the
// way. Throws SqliteError.
template <typename OnRow>
FtsRows find_fts_rows(Connection& conn, FtsRowMap& map, std::string_view message_id,
                      OnRow&& on_row) {
  refresh_fts_rows(conn, map);
  FtsRows own;
  auto [it, end] = map.rows().equal_range(FtsRowMap::key(message_id));
  while (it != end) {
    ResetOnExit reading{conn.cached(kFtsRowSql)};
    Stmt& row = reading.stmt;
    row.bind(1, it->second);
    if (!row.step()) {
      it = map.rows().erase(it);  // no such row any more
    } else if (column_equals(row, 0, message_id)) {
      on_row(row);
      own.push_back(it++);
    } else {
      ++it;  // another id with the same hash
    }
  }
  return own;
}

// Removes the rows from message_fts and from the map. Throws SqliteError.
void delete_fts_rows(Connection& conn, FtsRowMap& map, const FtsRows& rows) {
  for (auto row : rows) {
    conn.cached(kFtsDeleteSql).bind(1, row->second).run();
    map.rows().erase(row);
  }
}

std::int32_t int32(const Stmt& stmt, int col) {
  return static_cast<std::int32_t>(sqlite3_column_int(stmt.raw(), col));
}

// One ChatMessageRow from a row of the message select.
Json message_row(const Stmt& stmt) {
  Json row = Json::object();
  // Keys are distinct and in their final order, so they are appended without a lookup.
  auto& fields = row.get_ref<Json::object_t&>();
  fields.reserve(13);
  fields.emplace_back("id", stmt.text(0));
  fields.emplace_back("senderPeerId", stmt.text(1));
  fields.emplace_back("senderName", stmt.text(2));
  fields.emplace_back("recipientPeerId", stmt.text(3));
  fields.emplace_back("body", stmt.text(4));
  fields.emplace_back("timestamp", stmt.int64(5));
  fields.emplace_back("encrypted", int32(stmt, 6) != 0);
  fields.emplace_back("messageType", stmt.text(7));
  fields.emplace_back("replyTo", stmt.text(8));
  fields.emplace_back("edited", int32(stmt, 9) != 0);
  fields.emplace_back("editedAt", stmt.int64(10));
  fields.emplace_back("deliveryStatus", int32(stmt, 11));
  fields.emplace_back("expiresAt", stmt.int64(12));
  return row;
}

// The message list as JSON text, written straight from the rows: the same text as a document of
// message_row records would dump to, several times faster for the start-up load.
template <typename BindFn>
Reply render_message_list(Connection& conn, const std::string& sql, BindFn&& bind_fn) {
  static constexpr const char* kKeys[] = {
      "{\"id\":",       ",\"senderPeerId\":", ",\"senderName\":", ",\"recipientPeerId\":",
      ",\"body\":",     ",\"timestamp\":",    ",\"encrypted\":",  ",\"messageType\":",
      ",\"replyTo\":",  ",\"edited\":",       ",\"editedAt\":",   ",\"deliveryStatus\":",
      ",\"expiresAt\":"};
  Stmt stmt = prepare_query(conn, sql, std::forward<BindFn>(bind_fn));
  std::string out = "[";
  out.reserve(1 << 20);
  try {
    sqlite3_stmt* s = stmt.raw();
    while (stmt.step()) {
      if (out.size() > 1) out.push_back(',');
      for (int c = 0; c < 13; ++c) {
        out += kKeys[c];
        switch (c) {
          case 5:
          case 10:
          case 12:
            append_json_int(out, sqlite3_column_int64(s, c));
            break;
          case 11:
            append_json_int(out, sqlite3_column_int(s, c));
            break;
          case 6:
          case 9:
            out += sqlite3_column_int(s, c) != 0 ? "true" : "false";
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, c));
            append_json_string(out, text ? std::string_view(text, size) : std::string_view());
          }
        }
      }
      out.push_back('}');
    }
  } catch (const SqliteError& e) {
    fail("row read failed: {}", e.what());
  }
  out.push_back(']');
  return Reply::rendered(std::move(out));
}

Json text_column(const Stmt& stmt) {
  return stmt.text(0);
}

Json conversation_query(Database& db, std::string_view sql, const std::string& peer1,
                        const std::string& peer2) {
  return query_list(
      db.conn(), sql, [&](Stmt& s) { s.bind_all(peer1, peer2); }, message_row);
}

}  // namespace

bool add_message(Database& db, const ChatMessagePayload& m) {
  try {
    Stmt& stmt = db.conn().cached(kInsertMessageSql);
    stmt.bind_all(m.id, m.sender_peer_id, m.sender_name, m.recipient_peer_id, m.body, m.timestamp,
                  std::int64_t{m.encrypted ? 1 : 0}, m.message_type, m.reply_to, m.expires_at);
    stmt.run();
    return db.conn().changes() > 0;
  } catch (const SqliteError& e) {
    fail("insert failed: {}", e.what());
  }
}

Reply get_all_messages(Database& db) {
  return render_message_list(db.conn(), fmt::format("{} ORDER BY id", kMessageSelect),
                             [](Stmt&) {});
}

Reply get_messages_since(Database& db, const std::string& last_id,
                         std::optional<std::int64_t> newest) {
  if (!newest) {
    return render_message_list(db.conn(),
                               fmt::format("{} WHERE id > ?1 ORDER BY id", kMessageSelect),
                               [&](Stmt& s) { s.bind(1, last_id); });
  }
  if (*newest < 1) fail("newest must be at least 1, got {}", *newest);
  // The newest rows, still listed oldest first.
  return render_message_list(
      db.conn(),
      fmt::format("SELECT * FROM ({} WHERE id > ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id",
                  kMessageSelect),
      [&](Stmt& s) { s.bind_all(last_id, *newest); });
}

Json get_messages(Database& db, const std::string& peer1, const std::string& peer2) {
  return conversation_query(
      db, fmt::format("{} WHERE {} ORDER BY id", kMessageSelect, kConversationFilter), peer1,
      peer2);
}

Json get_message_ids(Database& db, const std::string& peer1, const std::string& peer2) {
  return query_list(
      db.conn(), fmt::format("SELECT id FROM messages WHERE {} ORDER BY id", kConversationFilter),
      [&](Stmt& s) { s.bind_all(peer1, peer2); }, text_column);
}

MessageLookup find_messages(Database& db, const std::vector<std::string>& ids) {
  MessageLookup out;
  if (ids.empty()) return out;
  Stmt stmt;
  try {
    stmt = db.conn().prepare(fmt::format("{} WHERE id = ?1", kMessageSelect));
  } catch (const SqliteError& e) {
    fail("prepare failed: {}", e.what());
  }
  try {
    for (const auto& id : ids) {
      stmt.reset();
      stmt.bind(1, id);
      if (stmt.step()) {
        out.found.push_back(message_row(stmt));
      } else {
        out.missing.push_back(id);
      }
    }
  } catch (const SqliteError& e) {
    fail("row read failed: {}", e.what());
  }
  return out;
}

Json get_missing_messages(Database& db, const std::string& peer1, const std::string& peer2,
                          const std::vector<std::string>& known_ids) {
  if (known_ids.empty()) return get_messages(db, peer1, peer2);
  // One numbered placeholder per known id (?3, ?4, ...); the ids themselves are only bound.
  // A list longer than SQLite's host-parameter limit fails at prepare.
  std::string placeholders;
  placeholders.reserve(known_ids.size() * 8);
  for (std::size_t i = 0; i < known_ids.size(); ++i) {
    if (i > 0) placeholders += ", ";
    fmt::format_to(std::back_inserter(placeholders), "?{}", i + 3);
  }
  auto sql = fmt::format("{} WHERE ({}) AND id NOT IN ({}) ORDER BY id", kMessageSelect,
                         kConversationFilter, placeholders);
  return query_list(
      db.conn(), sql,
      [&](Stmt& s) {
        s.bind_all(peer1, peer2);
        int index = 3;
        for (const auto& id : known_ids) s.bind(index++, id);
      },
      message_row);
}

void edit_message(Database& db, const std::string& id, const std::string& new_body, bool encrypted,
                  std::int64_t edited_at) {
  run_statement(db.conn(), "edit message failed: {}",
                "UPDATE messages SET body = ?2, encrypted = ?3, edited = 1, edited_at = ?4 "
                "WHERE id = ?1",
                id, new_body, std::int64_t{encrypted ? 1 : 0}, edited_at);
}

void mark_delivered(Database& db, const std::string& id, std::int32_t status) {
  try {
    db.conn().cached(kMarkDeliveredSql).bind_all(id, status).run();
  } catch (const SqliteError& e) {
    fail("mark delivered failed: {}", e.what());
  }
}

void mark_delivered_batch(Database& db, const std::vector<std::string>& ids, std::int32_t status) {
  Stmt* stmt = nullptr;
  try {
    stmt = &db.conn().cached(kMarkDeliveredSql);
  } catch (const SqliteError& e) {
    fail("prepare failed: {}", e.what());
  }
  // No transaction: updates before a failing id stay applied.
  for (const auto& id : ids) {
    try {
      stmt->reset();
      stmt->bind_all(id, status).run();
    } catch (const SqliteError& e) {
      fail("mark delivered batch failed: {}", e.what());
    }
  }
}

namespace {

// Runs body inside one transaction; any failure rolls everything back.
template <typename Body>
void in_transaction(Database& db, Body&& body) {
  std::optional<Transaction> tx;
  try {
    tx.emplace(db.conn());
  } catch (const SqliteError& e) {
    fail("begin transaction failed: {}", e.what());
  }
  body();
  try {
    tx->commit();
  } catch (const SqliteError& e) {
    fail("commit failed: {}", e.what());
  }
}

// in_transaction for a body that writes message_fts: rows removed by a transaction that rolls
// back are there again, which the row map would not see, so a failure drops the map (it is
// rebuilt at its next use).
template <typename Body>
void in_index_transaction(Database& db, Body&& body) {
  try {
    in_transaction(db, std::forward<Body>(body));
  } catch (...) {
    db.fts_rows().drop();
    throw;
  }
}

// The ids of the conversation's messages, for the removal of their index rows.
std::vector<std::string> conversation_ids(Database& db, const std::string& peer1,
                                          const std::string& peer2) {
  std::vector<std::string> ids;
  try {
    Stmt stmt =
        db.conn().prepare(fmt::format("SELECT id FROM messages WHERE {}", kConversationFilter));
    stmt.bind_all(peer1, peer2);
    while (stmt.step()) ids.push_back(stmt.text(0));
  } catch (const SqliteError& e) {
    fail("delete index rows failed: {}", e.what());
  }
  return ids;
}

// Removes the search index rows of the messages, found by id through the row map (no scan of
// the index). While the index is locked the ids are kept for its next opening.
void delete_index_rows(Database& db, const std::vector<std::string>& ids) {
  if (!db.search_open()) {
    for (const auto& id : ids) {
      run_statement(db.conn(), "delete index rows failed: {}",
                    "INSERT OR IGNORE INTO search_index_removals (message_id) VALUES (?1)", id);
    }
    return;
  }
  try {
    for (const auto& id : ids) {
      FtsRows rows = find_fts_rows(db.conn(), db.fts_rows(), id, [](const Stmt&) {});
      delete_fts_rows(db.conn(), db.fts_rows(), rows);
    }
  } catch (const SqliteError& e) {
    fail("delete index rows failed: {}", e.what());
  }
}

}  // namespace

std::vector<std::string> add_messages(Database& db,
                                      const std::vector<ChatMessagePayload>& messages) {
  if (messages.size() > kMaxMessageBatch) fail("too many messages");
  std::vector<std::string> added;
  if (messages.empty()) return added;
  // add_message keeps its insert prepared on the connection: the batch reuses it throughout.
  in_transaction(db, [&] {
    for (const auto& m : messages) {
      if (add_message(db, m)) added.push_back(m.id);
    }
  });
  return added;
}

void delete_single_message(Database& db, const std::string& id) {
  // The tombstone goes first and on its own, so a failed delete never lets the message come
  // back by sync. The message, its index rows and its reactions then go together.
  run_statement(db.conn(), "blocklist insert failed: {}",
                "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES (?1, ?2)", id,
                unix_now());
  in_index_transaction(db, [&] {
    run_statement(db.conn(), "delete message failed: {}", "DELETE FROM messages WHERE id = ?1", id);
    delete_index_rows(db, {id});
    run_statement(db.conn(), "delete reactions failed: {}",
                  "DELETE FROM message_reactions WHERE message_id = ?1", id);
  });
}

void delete_messages_for_peer(Database& db, const std::string& peer1, const std::string& peer2) {
  auto now = unix_now();
  in_index_transaction(db, [&] {
    run_statement(db.conn(), "blocklist insert failed: {}",
                  fmt::format("INSERT OR IGNORE INTO deleted_messages (id, deleted_at) "
                              "SELECT id, ?3 FROM messages WHERE {}",
                              kConversationFilter),
                  peer1, peer2, now);
    delete_index_rows(db, conversation_ids(db, peer1, peer2));
    run_statement(db.conn(), "delete reactions failed: {}",
                  fmt::format("DELETE FROM message_reactions WHERE message_id IN "
                              "(SELECT id FROM messages WHERE {})",
                              kConversationFilter),
                  peer1, peer2);
    run_statement(db.conn(), "delete peer messages failed: {}",
                  fmt::format("DELETE FROM messages WHERE {}", kConversationFilter), peer1, peer2);
  });
}

void clear_messages(Database& db) {
  auto now = unix_now();
  in_index_transaction(db, [&] {
    run_statement(db.conn(), "blocklist insert failed: {}",
                  "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) "
                  "SELECT id, ?1 FROM messages",
                  now);
    run_statement(db.conn(), "clear messages failed: {}", "DELETE FROM messages");
    if (db.search_open()) {
      run_statement(db.conn(), "delete index rows failed: {}", "DELETE FROM message_fts");
    } else {
      run_statement(db.conn(), "delete index rows failed: {}",
                    "INSERT OR IGNORE INTO search_index_removals (message_id) VALUES ('*')");
    }
    run_statement(db.conn(), "delete reactions failed: {}", "DELETE FROM message_reactions");
  });
  db.fts_rows().drop();  // rebuilt, from an empty index, at its next use
}

void apply_index_removals(Database& db) {
  std::vector<std::string> ids;
  try {
    Stmt stmt = db.conn().prepare("SELECT message_id FROM search_index_removals");
    while (stmt.step()) ids.push_back(stmt.text(0));
  } catch (const SqliteError& e) {
    fail("delete index rows failed: {}", e.what());
  }
  if (ids.empty()) return;
  in_index_transaction(db, [&] {
    if (std::find(ids.begin(), ids.end(), "*") != ids.end()) {
      run_statement(db.conn(), "delete index rows failed: {}", "DELETE FROM message_fts");
      db.fts_rows().drop();
    } else {
      delete_index_rows(db, ids);
    }
    run_statement(db.conn(), "delete index rows failed: {}", "DELETE FROM search_index_removals");
  });
}

Json get_deleted_message_ids(Database& db) {
  return query_list(db.conn(), "SELECT id FROM deleted_messages", text_column);
}

void clear_deleted_messages(Database& db) {
  run_statement(db.conn(), "clear deleted_messages failed: {}", "DELETE FROM deleted_messages");
}

std::uint64_t prune_deleted_ids(Database& db, std::int64_t max_keep) {
  constexpr std::int64_t kMaxAgeSeconds = 30 * 24 * 60 * 60;
  auto& conn = db.conn();
  run_statement(conn, "prune old deleted IDs failed: {}",
                "DELETE FROM deleted_messages WHERE deleted_at > 0 AND deleted_at < ?1",
                unix_now() - kMaxAgeSeconds);
  auto removed = static_cast<std::uint64_t>(conn.changes());

  std::int64_t count = 0;
  try {
    Stmt stmt = conn.prepare("SELECT COUNT(*) FROM deleted_messages");
    if (stmt.step()) count = stmt.int64(0);
  } catch (const SqliteError& e) {
    fail("count deleted IDs failed: {}", e.what());
  }
  if (max_keep < count) {
    // A negative max_keep keeps nothing; the limit is capped so the subtraction cannot overflow.
    std::int64_t excess = max_keep < 0 ? count : count - max_keep;
    run_statement(conn, "prune excess deleted IDs failed: {}",
                  "DELETE FROM deleted_messages WHERE id IN "
                  "(SELECT id FROM deleted_messages ORDER BY deleted_at ASC LIMIT ?1)",
                  excess);
    removed += static_cast<std::uint64_t>(conn.changes());
  }
  return removed;
}

void index_message(Database& db, const IndexMessagePayload& m) {
  if (!db.search_open()) fail("{}", kSearchLockedError);
  // Re-indexing replaces the message's row. The writes run without a transaction: a failed
  // insert leaves the message unindexed. The old row is found through the row map and removed
  // by rowid; a message indexed again with the text it already has is not written at all.
  Connection& conn = db.conn();
  FtsRowMap& map = db.fts_rows();
  // Inside a transaction of the caller the writes below may still be rolled back, which the map
  // would not see: it is then rebuilt at the next use.
  struct DropInTransaction {
    Connection& conn;
    FtsRowMap& map;
    ~DropInTransaction() {
      if (!sqlite3_get_autocommit(conn.raw())) map.drop();
    }
  } guard{conn, map};

  bool unchanged = false;
  try {
    FtsRows own = find_fts_rows(conn, map, m.message_id, [&](const Stmt& row) {
      unchanged = column_equals(row, 1, m.plaintext_body) && column_equals(row, 2, m.sender_name) &&
                  row.type(3) == SQLITE_INTEGER && row.int64(3) == m.timestamp;
    });
    if (own.size() == 1 && unchanged) return;
    delete_fts_rows(conn, map, own);
  } catch (const SqliteError& e) {
    fail("fts delete failed: {}", e.what());
  }
  std::int64_t rowid = 0;
  try {
    rowid = insert_index_row(conn, m);
  } catch (const SqliteError& e) {
    fail("fts index failed: {}", e.what());
  }
  map.rows().emplace(FtsRowMap::key(m.message_id), rowid);
}

// Searches rank only the newest matches of a query (see search_messages), and FTS5 walks
// matches in rowid order, so rowid order has to be the messages' time order. Rows are not
// written in that order: the stored history is indexed in the background, oldest first, after
// the messages that arrived meanwhile; a message may be indexed only when it is first shown;
// re-indexing an edit writes a new row. So a row's rowid is derived from the message's
// timestamp (milliseconds): its second times kIndexRowsPerSecond, plus one after the highest
// rowid already taken in that second. Whole seconds keep the steps between neighbouring rowids
// small, and with them the rowid deltas the index stores for every term. A second whose rowids
// are all taken (a burst, or a peer that stamps everything alike) spills: the row gets SQLite's
// next rowid after the highest in the table, as if it were the newest. Timestamps before 1970
// count as 1970, and far-future ones are capped so the rowid cannot overflow.
std::int64_t insert_index_row(Connection& conn, const IndexMessagePayload& row) {
  constexpr std::int64_t kLastSecond =
      std::numeric_limits<std::int64_t>::max() / kIndexRowsPerSecond - 1;
  const std::int64_t second = std::clamp<std::int64_t>(row.timestamp / 1000, 0, kLastSecond);
  const std::int64_t first = second * kIndexRowsPerSecond;
  const std::int64_t last = first + kIndexRowsPerSecond - 1;
  std::optional<std::int64_t> rowid = first;
  {
    ResetOnExit highest{conn.cached(kFtsHighestRowSql)};
    highest.stmt.bind_all(first, last);
    if (highest.stmt.step()) {
      std::int64_t taken = highest.stmt.int64(0);
      rowid = taken < last ? std::optional(taken + 1) : std::nullopt;
    }
  }
  Stmt& insert = conn.cached(kFtsInsertSql);
  if (rowid) {
    insert.bind(1, *rowid);
  } else {
    insert.bind(1, nullptr);
  }
  insert.bind(2, row.message_id).bind(3, row.plaintext_body).bind(4, row.sender_name);
  insert.bind(5, row.timestamp).run();
  return sqlite3_last_insert_rowid(conn.raw());
}

namespace {

// FTS5 refused the match expression itself (its syntax, an unknown column filter, ...) rather
// than failed to run it: a plain SQLITE_ERROR with one of the expression parser's texts.
bool expression_refused(const SqliteError& e) {
  if (e.code() != SQLITE_ERROR) return false;
  const std::string_view text = e.what();
  for (std::string_view start : {"fts5: ", "unterminated string", "unknown special query",
                                 "no such column: ", "expected integer, got "}) {
    if (text.starts_with(start)) return true;
  }
  return false;
}

// Thrown by ranked_search when FTS5 refuses the expression.
struct RefusedExpression {
  SqliteError error;
};

[[noreturn]] void search_step_failed(const SqliteError& e) {
  if (expression_refused(e)) throw RefusedExpression{e};
  fail("row read failed: {}", e.what());
}

Stmt& search_statement(Connection& conn, const char* sql) {
  try {
    return conn.cached(sql);
  } catch (const SqliteError& e) {
    fail("prepare search failed: {}", e.what());
  }
}

// The search itself. Ranking scores every match it is given, which for a word found in most
// messages means all of them; so only the newest max(kSearchRankWindow, limit) matches are
// ranked. The first statement finds the oldest of those (walking the matches down from the
// newest, it stops after the window) and the ranking is bounded to rowids from there up. A
// query with no more matches than the window is ranked among all of them, exactly as without
// it; for a commoner one the best of its newest matches come back.
Json ranked_search(Connection& conn, const std::string& expression, std::int64_t limit) {
  std::int64_t oldest = std::numeric_limits<std::int64_t>::min();
  if (limit >= 0) {  // a negative limit is no limit: every match is ranked
    ResetOnExit window{search_statement(conn, kSearchWindowSql)};
    try {
      window.stmt.bind_all(expression, std::max(kSearchRankWindow, limit) - 1);
    } catch (const SqliteError& e) {
      fail("search query failed: {}", e.what());
    }
    try {
      if (window.stmt.step()) oldest = window.stmt.int64(0);
    } catch (const SqliteError& e) {
      search_step_failed(e);
    }
  }
  ResetOnExit ranked{search_statement(conn, kSearchSql)};
  Stmt& stmt = ranked.stmt;
  try {
    stmt.bind_all(expression, limit, oldest);
  } catch (const SqliteError& e) {
    fail("search query failed: {}", e.what());
  }
  Json out = Json::array();
  try {
    while (stmt.step()) {
      out.push_back(Json{{"messageId", stmt.text(0)},
                         {"snippet", stmt.text(1)},
                         {"senderName", stmt.text(2)},
                         {"timestamp", stmt.int64(3)}});
    }
  } catch (const SqliteError& e) {
    search_step_failed(e);
  }
  return out;
}

// Typed text as an expression of its words, as the search box builds it: runs of letters,
// digits and marks (in any script; everything else separates words), each a quoted term, all
// of them required, the last a prefix when the text ends inside it. A word holds no quote, so
// nothing inside a term needs escaping. Empty when the text has no word.
std::string word_query(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(std::min<std::size_t>(
      text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  std::string out;
  bool in_word = false;
  for (std::int32_t i = 0; i < size;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, size, c);
    // Malformed UTF-8 (c < 0) separates words.
    const bool word = c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK));
    if (word) {
      if (!in_word) out += out.empty() ? "\"" : " \"";
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (in_word) {
      out += '"';
    }
    in_word = word;
  }
  if (in_word) out += "\"*";
  return out;
}

}  // namespace

Json search_messages(Database& db, const std::string& query, std::int64_t limit) {
  if (!db.search_open()) fail("{}", kSearchLockedError);
  try {
    return ranked_search(db.conn(), query, limit);
  } catch (const RefusedExpression&) {
  }
  // Not an expression FTS5 takes (an unbalanced quote, a lone operator, "C++", an empty
  // string...): what was typed is searched as its words.
  const std::string words = word_query(query);
  if (words.empty()) return Json::array();
  try {
    return ranked_search(db.conn(), words, limit);
  } catch (const RefusedExpression& e) {
    fail("row read failed: {}", e.error.what());
  }
}

Json get_peer_ids_with_messages(Database& db) {
  return query_list(db.conn(),
                    "SELECT DISTINCT sender_peer_id FROM messages WHERE sender_peer_id != '' "
                    "UNION "
                    "SELECT DISTINCT recipient_peer_id FROM messages "
                    "WHERE recipient_peer_id != '' AND recipient_peer_id NOT LIKE 'group-%'",
                    text_column);
}

}  // namespace lumafern::db
