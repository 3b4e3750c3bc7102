#include "db/sync.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <span>

#include "app/command_table.h"
#include "app/errors.h"
#include "app/modules.h"
#include "db/message_store.h"

namespace lumafern::db::sync {

namespace {

constexpr const char* kSiteIdSql = "SELECT hex(crsql_site_id())";

constexpr const char* kChangesSinceSql =
    "SELECT [table], quote([pk]), [cid], [val], [col_version], [db_version], hex([site_id]), "
    "[cl], [seq]\n"
    "             FROM crsql_changes\n"
    "             WHERE db_version > ?1 AND site_id != unhex(?2)\n"
    "             ORDER BY db_version, seq";

constexpr const char* kApplyChangeSql =
    "INSERT INTO crsql_changes ([table], [pk], [cid], [val], [col_version], [db_version], "
    "[site_id], [cl], [seq])\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)";

constexpr const char* kTombstoneCleanupSql =
    "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)";

constexpr const char* kMaxDbVersionSql = "SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes";

constexpr const char* kUnpackKeySql = "SELECT cell FROM crsql_unpack_columns(?1)";

constexpr const char* kSaveSyncStateSql =
    "INSERT OR REPLACE INTO cr_sync_state (peer_id, site_id, last_seen_version) VALUES (?1, ?2, "
    "?3)";

constexpr const char* kSyncStatesSql =
    "SELECT peer_id, site_id, last_seen_version FROM cr_sync_state";

// SQLite's quoted form of a blob: X'…' with upper-case hex digits.
std::string blob_literal(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "X'";
  out.reserve(bytes.size() * 2 + 3);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  out.push_back('\'');
  return out;
}

// The bytes of a quoted blob literal X'…' (either case), or nullopt when `text` is not one.
std::optional<std::vector<std::uint8_t>> parse_blob_literal(std::string_view text) {
  if (text.size() < 3 || (text[0] != 'X' && text[0] != 'x') || text[1] != '\'' ||
      text.back() != '\'') {
    return std::nullopt;
  }
  std::string_view hex = text.substr(2, text.size() - 3);
  if (hex.size() % 2 != 0) return std::nullopt;
  // X'' is the empty blob (and libsodium must not be handed the null buffer of an empty vector).
  if (hex.empty()) return std::vector<std::uint8_t>();
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(bytes.data(), bytes.size(), hex.data(), hex.size(), nullptr, &len, &end) !=
          0 ||
      len != bytes.size() || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return bytes;
}

// True when `key` is a packed primary key as cr-sqlite writes one: a column count, then for each
// column a type byte (low three bits: 1 integer, 2 real, 3 text, 4 blob, 5 null; the rest: how
// many bytes the integer, or the length of the text or blob, takes, at most 8) and its bytes, and
// nothing after. cr-sqlite reads keys with a routine that aborts the whole process on some
// malformed ones (an empty key, a width over 8 bytes), wherever it meets them: in
// crsql_unpack_columns and in the merge behind INSERT INTO crsql_changes. No other key is ever
// handed to it.
bool is_packed_key(std::span<const std::uint8_t> key) {
  if (key.empty()) return false;
  std::size_t pos = 1;
  for (std::uint8_t column = 0; column < key[0]; ++column) {
    if (pos >= key.size()) return false;
    const std::uint8_t type = key[pos] & 0x07;
    const std::size_t width = key[pos] >> 3;
    ++pos;
    auto take = [&](std::size_t n) {
      if (n > key.size() - pos) return false;
      pos += n;
      return true;
    };
    switch (type) {
      case 1:  // integer
        if (width > 8 || !take(width)) return false;
        break;
      case 2:  // real
        if (!take(8)) return false;
        break;
      case 3:    // text
      case 4: {  // blob
        if (width > 8 || width > key.size() - pos) return false;
        std::uint64_t length = 0;
        for (std::size_t i = 0; i < width; ++i) length = length << 8 | key[pos + i];
        pos += width;
        if (length > key.size() - pos) return false;
        pos += static_cast<std::size_t>(length);
        break;
      }
      case 5:  // null
        break;
      default:
        return false;
    }
  }
  return pos == key.size();
}

// A site id as the feed carries it: 16 bytes in hex.
bool is_site_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char ch) {
           return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
         });
}

// The value of a column with its SQL type (see CrChange::val).
Json read_value(const Stmt& stmt, int col) {
  switch (stmt.type(col)) {
    case SQLITE_INTEGER:
      return stmt.int64(col);
    case SQLITE_FLOAT:
      return stmt.real(col);
    case SQLITE_TEXT:
      return stmt.text(col);
    case SQLITE_BLOB: {
      // Tagged, so that the other side binds bytes and not the text of their literal.
      std::string literal = blob_literal(stmt.blob(col));
      return Json{{"blob", literal.substr(2, literal.size() - 3)}};
    }
    default:
      return nullptr;
  }
}

void bind_value(Stmt& stmt, int index, const Json& val) {
  if (val.is_object()) {
    // The decoder let only {"blob": hex} through.
    auto bytes = parse_blob_literal("X'" + val["blob"].get<std::string>() + "'");
    stmt.bind_blob(index, bytes->data(), bytes->size());
  } else if (val.is_string()) {
    stmt.bind(index, val.get_ref<const std::string&>());
  } else if (val.is_number_float()) {
    stmt.bind(index, val.get<double>());
  } else if (val.is_number_integer()) {
    // The decoder has already refused unsigned values beyond i64.
    stmt.bind(index, val.get<std::int64_t>());
  } else {
    stmt.bind(index, nullptr);
  }
}

// The message ids the packed keys hold, sorted, each once. A key that is no quoted blob
// literal, that is not a well-formed packed key (see is_packed_key), that does not unpack, or
// whose first cell is not text holds none.
std::vector<std::string> unpack_message_ids(Connection& conn, const std::vector<std::string>& pks) {
  Stmt stmt;
  try {
    stmt = conn.prepare(kUnpackKeySql);
  } catch (const SqliteError& e) {
    fail("failed to unpack key: {}", e.what());
  }
  // By their bytes: a literal's hex may be written in either case.
  std::set<std::vector<std::uint8_t>> keys;
  for (const auto& pk : pks) {
    auto bytes = parse_blob_literal(pk);
    if (bytes && is_packed_key(*bytes)) keys.insert(std::move(*bytes));
  }
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const auto& key : keys) {
    try {
      stmt.reset();
      stmt.bind_blob(1, key.data(), key.size());
      if (stmt.step() && stmt.type(0) == SQLITE_TEXT) ids.push_back(stmt.text(0));
    } catch (const SqliteError& e) {
      // The extension refuses bytes that are not a packed key with a plain SQLITE_ERROR.
      if (e.code() != SQLITE_ERROR) fail("failed to unpack key: {}", e.what());
    }
  }
  // Byte order, as `ORDER BY id` sorts the rows.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

Json to_json(const CrChange& c) {
  Json out = Json::object();
  out["table"] = c.table;
  out["pk"] = c.pk;
  out["cid"] = c.cid;
  out["val"] = c.val;
  out["colVersion"] = c.col_version;
  out["dbVersion"] = c.db_version;
  out["siteId"] = c.site_id;
  out["cl"] = c.cl;
  out["seq"] = c.seq;
  return out;
}

Json to_json(const CrSyncStateRow& row) {
  Json out = Json::object();
  out["peerId"] = row.peer_id;
  out["siteId"] = row.site_id;
  out["lastSeenVersion"] = row.last_seen_version;
  return out;
}

std::string get_site_id(Connection& conn) {
  Stmt stmt;
  try {
    stmt = conn.prepare(kSiteIdSql);
  } catch (const SqliteError& e) {
    fail("failed to prepare site_id query: {}", e.what());
  }
  try {
    if (!stmt.step()) fail("failed to get site_id: {}", "Query returned no rows");
    return stmt.text(0);
  } catch (const SqliteError& e) {
    fail("failed to get site_id: {}", e.what());
  }
}

std::vector<CrChange> get_changes_since(Connection& conn, const std::string& peer_site_id,
                                        std::int64_t since_version) {
  Stmt stmt;
  try {
    stmt = conn.prepare(kChangesSinceSql);
  } catch (const SqliteError& e) {
    fail("failed to prepare changes query: {}", e.what());
  }
  try {
    stmt.bind(1, since_version).bind(2, peer_site_id);
  } catch (const SqliteError& e) {
    fail("failed to query changes: {}", e.what());
  }
  std::vector<CrChange> out;
  try {
    while (stmt.step()) {
      CrChange c;
      c.table = stmt.text(0);
      c.pk = stmt.text(1);
      c.cid = stmt.text(2);
      c.val = read_value(stmt, 3);
      c.col_version = stmt.int64(4);
      c.db_version = stmt.int64(5);
      c.site_id = stmt.text(6);
      c.cl = stmt.int64(7);
      c.seq = stmt.int64(8);
      out.push_back(std::move(c));
    }
  } catch (const SqliteError& e) {
    fail("row read failed: {}", e.what());
  }
  return out;
}

std::int64_t apply_changes(Connection& conn, const std::vector<CrChange>& changes) {
  Stmt stmt;
  try {
    stmt = conn.prepare(kApplyChangeSql);
  } catch (const SqliteError& e) {
    fail("failed to prepare apply changes: {}", e.what());
  }
  for (const CrChange& c : changes) {
    // crsql_changes takes the packed key as a blob; the feed carries its quoted literal.
    auto pk = parse_blob_literal(c.pk);
    if (!pk) fail("failed to apply change: pk is not a quoted blob literal X'…'");
    if (!is_packed_key(*pk)) fail("failed to apply change: pk is not a packed primary key");
    // Anything else unhexes to NULL, which the extension would take for this database's own site.
    if (!is_site_id(c.site_id)) fail("failed to apply change: siteId is not 32 hex digits");
    try {
      stmt.reset();
      stmt.bind(1, c.table);
      stmt.bind_blob(2, pk->data(), pk->size());
      stmt.bind(3, c.cid);
      bind_value(stmt, 4, c.val);
      stmt.bind(5, c.col_version).bind(6, c.db_version).bind(7, c.site_id);
      stmt.bind(8, c.cl).bind(9, c.seq);
      stmt.run();
    } catch (const SqliteError& e) {
      fail("failed to apply change: {}", e.what());
    }
  }
  try {
    conn.exec(kTombstoneCleanupSql);
  } catch (const SqliteError& e) {
    fail("blocklist cleanup failed: {}", e.what());
  }
  try {
    Stmt max = conn.prepare(kMaxDbVersionSql);
    max.step();
    return max.int64(0);
  } catch (const SqliteError& e) {
    fail("failed to get db_version: {}", e.what());
  }
}

Json get_changed_messages(Database& db, const std::vector<std::string>& pks) {
  if (pks.size() > kMaxChangedKeys) fail("too many keys");
  MessageLookup lookup = find_messages(db, unpack_message_ids(db.conn(), pks));
  Json out = Json::object();
  out["messages"] = std::move(lookup.found);
  out["goneIds"] = std::move(lookup.missing);
  return out;
}

void save_cr_sync_state(Connection& conn, const CrSyncStateRow& row) {
  try {
    conn.prepare(kSaveSyncStateSql).bind_all(row.peer_id, row.site_id, row.last_seen_version).run();
  } catch (const SqliteError& e) {
    fail("save cr sync state failed: {}", e.what());
  }
}

std::vector<CrSyncStateRow> get_cr_sync_states(Connection& conn) {
  Stmt stmt;
  try {
    stmt = conn.prepare(kSyncStatesSql);
  } catch (const SqliteError& e) {
    fail("prepare failed: {}", e.what());
  }
  std::vector<CrSyncStateRow> out;
  try {
    while (stmt.step()) {
      out.push_back(CrSyncStateRow{stmt.text(0), stmt.text(1), stmt.int64(2)});
    }
  } catch (const SqliteError& e) {
    fail("row read failed: {}", e.what());
  }
  return out;
}

}  // namespace lumafern::db::sync

namespace lumafern {

db::sync::CrChange Decoder<db::sync::CrChange>::decode(const Json& v) {
  expect_object(v, "struct CrChange");
  db::sync::CrChange c;
  c.table = field<std::string>(v, "table");
  c.pk = field<std::string>(v, "pk");
  c.cid = field<std::string>(v, "cid");
  auto val = v.find("val");
  if (val != v.end() && !val->is_null()) {
    if (val->is_number_integer()) {
      Decoder<std::int64_t>::decode(*val);  // refuses unsigned values beyond i64
    } else if (val->is_object()) {
      auto hex = val->find("blob");
      if (val->size() != 1 || hex == val->end() || !hex->is_string() ||
          !db::sync::parse_blob_literal("X'" + hex->get<std::string>() + "'"))
        type_mismatch(*val, "a string, a number, {\"blob\": hex} or null");
    } else if (!val->is_string() && !val->is_number_float()) {
      type_mismatch(*val, "a string, a number or null");
    }
    c.val = *val;
  }
  c.col_version = field<std::int64_t>(v, "colVersion");
  c.db_version = field<std::int64_t>(v, "dbVersion");
  c.site_id = field<std::string>(v, "siteId");
  c.cl = field<std::int64_t>(v, "cl");
  c.seq = field<std::int64_t>(v, "seq");
  return c;
}

namespace db {

void register_sync_commands(CommandTable& table) {
  table.add("db_get_site_id", lanes::write, [](AppState& s, const Args&) {
    return Json(s.with_db([](Database& db) { return sync::get_site_id(db.conn()); }));
  });
  table.add("db_get_changes_since", lanes::write, [](AppState& s, const Args& a) {
    auto peer_site_id = a.get<std::string>("peerSiteId");
    auto since = a.get<std::int64_t>("sinceVersion");
    auto changes = s.with_db(
        [&](Database& db) { return sync::get_changes_since(db.conn(), peer_site_id, since); });
    Json out = Json::array();
    for (const auto& c : changes) out.push_back(sync::to_json(c));
    return out;
  });
  table.add("db_apply_changes", lanes::write, [](AppState& s, const Args& a) {
    auto changes = a.get<std::vector<sync::CrChange>>("changes");
    return Json(s.with_db([&](Database& db) { return sync::apply_changes(db.conn(), changes); }));
  });
  table.add("db_get_changed_messages", lanes::write, [](AppState& s, const Args& a) {
    auto pks = a.get<std::vector<std::string>>("pks");
    return s.with_db([&](Database& db) { return sync::get_changed_messages(db, pks); });
  });
  table.add("db_save_cr_sync_state", lanes::write, [](AppState& s, const Args& a) {
    sync::CrSyncStateRow row{a.get<std::string>("peerId"), a.get<std::string>("siteId"),
                             a.get<std::int64_t>("lastSeenVersion")};
    s.with_db([&](Database& db) { sync::save_cr_sync_state(db.conn(), row); });
    return Json();
  });
  table.add("db_get_cr_sync_states", lanes::read, [](AppState& s, const Args&) {
    auto rows = s.with_db([](Database& db) { return sync::get_cr_sync_states(db.conn()); });
    Json out = Json::array();
    for (const auto& r : rows) out.push_back(sync::to_json(r));
    return out;
  });
}

}  // namespace db
}  // namespace lumafern
