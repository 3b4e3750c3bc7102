#include "db/message_store.h"

#include <fmt/format.h>

#include <iterator>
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
constexpr const char* kDataVersionSql = "PRAGMA data_version";
constexpr const char* kFtsInsertSql =
    "INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) "
    "VALUES (?1, ?2, ?3, ?4)";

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

Reply get_messages_since(Database& db, const std::string& last_id) {
  return render_message_list(db.conn(), fmt::format("{} WHERE id > ?1 ORDER BY id", kMessageSelect),
                             [&](Stmt& s) { s.bind(1, last_id); });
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
// the index).
void delete_index_rows(Database& db, const std::vector<std::string>& ids) {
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
    run_statement(db.conn(), "delete index rows failed: {}", "DELETE FROM message_fts");
    run_statement(db.conn(), "delete reactions failed: {}", "DELETE FROM message_reactions");
  });
  db.fts_rows().drop();  // rebuilt, from an empty index, at its next use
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
  try {
    conn.cached(kFtsInsertSql)
        .bind_all(m.message_id, m.plaintext_body, m.sender_name, m.timestamp)
        .run();
  } catch (const SqliteError& e) {
    fail("fts index failed: {}", e.what());
  }
  map.rows().emplace(FtsRowMap::key(m.message_id), sqlite3_last_insert_rowid(conn.raw()));
}

Json search_messages(Database& db, const std::string& query, std::int64_t limit) {
  Stmt stmt;
  try {
    stmt = db.conn().prepare(
        "SELECT message_id, snippet(message_fts, 1, '<mark>', '</mark>', '...', 32), "
        "sender_name, timestamp FROM message_fts WHERE message_fts MATCH ?1 "
        "ORDER BY rank LIMIT ?2");
  } catch (const SqliteError& e) {
    fail("prepare search failed: {}", e.what());
  }
  try {
    stmt.bind_all(query, limit);
  } catch (const SqliteError& e) {
    fail("search query failed: {}", e.what());
  }
  // The query is an FTS5 expression; one that FTS5 rejects fails here, at the first step.
  Json out = Json::array();
  try {
    while (stmt.step()) {
      out.push_back(Json{{"messageId", stmt.text(0)},
                         {"snippet", stmt.text(1)},
                         {"senderName", stmt.text(2)},
                         {"timestamp", stmt.int64(3)}});
    }
  } catch (const SqliteError& e) {
    fail("row read failed: {}", e.what());
  }
  return out;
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
