// The encrypted search index: search.db, encrypted page by page by SQLite3 Multiple Ciphers
// (ChaCha20-Poly1305, its default cipher), attached to the one connection as the schema
// "search" while the identity is unlocked. The main database holds no message text, so it
// opens at start-up without any key.

#include <sodium.h>

#include <array>
#include <system_error>

#include "app/errors.h"
#include "db/database.h"
#include "db/message_store.h"

namespace lumafern::db {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateIndexSql = R"(CREATE VIRTUAL TABLE IF NOT EXISTS search.message_fts
    USING fts5(
        message_id UNINDEXED,
        plaintext_body,
        sender_name,
        timestamp UNINDEXED,
        prefix = '1 2 3'
    );)";

// The key as SQLite3 Multiple Ciphers takes a raw key: "raw:" then the 32 key bytes, used as
// the cipher key as they are (no passphrase derivation, which would cost tens of milliseconds
// at every unlock for a key that is random already). Wiped when dropped.
class RawKey {
 public:
  explicit RawKey(SearchKey key) {
    std::copy_n("raw:", 4, bytes_.begin());
    std::copy(key.begin(), key.end(), bytes_.begin() + 4);
  }
  ~RawKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
  RawKey(const RawKey&) = delete;
  RawKey& operator=(const RawKey&) = delete;
  const void* data() const { return bytes_.data(); }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::array<char, 4 + kSearchKeySize> bytes_{};
};

bool table_exists(Connection& conn, const char* schema_table_sql) {
  Stmt stmt = conn.prepare(schema_table_sql);
  return stmt.step();
}

bool has_messages(Connection& conn) {
  Stmt stmt = conn.prepare("SELECT 1 FROM main.messages LIMIT 1");
  return stmt.step();
}

// Moves the rows of the plaintext index that schema v25 set aside into the encrypted one (their
// rowids unchanged), drops it, and rewrites the main file without its pages: secure deletion
// zeroes the freed pages, VACUUM rebuilds the file without them, and the WAL, which still holds
// earlier images of those pages, is checkpointed and truncated.
void move_plaintext_index(Connection& conn) {
  conn.exec("BEGIN IMMEDIATE");
  try {
    conn.exec(
        "INSERT INTO search.message_fts (rowid, message_id, plaintext_body, sender_name, "
        "timestamp) SELECT rowid, message_id, plaintext_body, sender_name, timestamp "
        "FROM main.message_fts_plain;"
        "DROP TABLE main.message_fts_plain;");
    conn.exec("COMMIT");
  } catch (const SqliteError&) {
    try {
      conn.exec("ROLLBACK");
    } catch (const SqliteError&) {
    }
    throw;
  }
  conn.exec("PRAGMA main.secure_delete = ON; VACUUM main;");
  conn.exec("PRAGMA main.wal_checkpoint(TRUNCATE);");
}

}  // namespace

void Database::open_search(SearchKey key, bool unencrypted) {
  close_search();
  const fs::path path = search_path();
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  try {
    RawKey raw(key);
    Stmt attach = conn_.prepare("ATTACH DATABASE ?1 AS search KEY ?2");
    attach.bind(1, path.string());
    if (unencrypted) {
      attach.bind(2, nullptr);  // no key: the main database's, which has none
    } else {
      attach.bind_blob(2, raw.data(), static_cast<std::size_t>(raw.size()));
    }
    attach.run();
  } catch (const SqliteError& e) {
    fail("search index open failed: {}", e.what());
  }
  try {
    // Reading the schema is the first read of the file: a wrong key fails here.
    conn_.exec("SELECT count(*) FROM search.sqlite_master;");
    conn_.exec("PRAGMA search.journal_mode = WAL;");
    conn_.exec(kCreateIndexSql);
    search_open_ = true;
    fts_rows_.drop();
    const bool plaintext = table_exists(
        conn_,
        "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'message_fts_plain'");
    if (plaintext) {
      move_plaintext_index(conn_);
    } else if (!existed && has_messages(conn_)) {
      // A new index for a stored history: the frontend indexes it again from the start.
      Stmt forget = conn_.prepare("DELETE FROM main.app_settings WHERE key = ?1");
      forget.bind(1, kSearchIndexedThroughSetting).run();
    }
  } catch (const SqliteError& e) {
    std::string message = e.what();
    close_search();
    fail("search index open failed: {}", message);
  } catch (...) {
    close_search();
    throw;
  }
  try {
    apply_index_removals(*this);
  } catch (...) {
    close_search();
    throw;
  }
}

void Database::attach_search(SearchKey key) {
  close_search();
  try {
    RawKey raw(key);
    Stmt attach = conn_.prepare("ATTACH DATABASE ?1 AS search KEY ?2");
    attach.bind(1, search_path().string());
    attach.bind_blob(2, raw.data(), static_cast<std::size_t>(raw.size()));
    attach.run();
    conn_.exec("SELECT count(*) FROM search.sqlite_master;");
  } catch (const SqliteError& e) {
    std::string message = e.what();
    close_search();
    fail("search index open failed: {}", message);
  }
  search_open_ = true;
}

void Database::close_search() {
  fts_rows_.drop();
  conn_.drop_cached();
  search_open_ = false;
  try {
    Stmt attached = conn_.prepare("SELECT 1 FROM pragma_database_list WHERE name = 'search'");
    if (!attached.step()) return;
  } catch (const SqliteError&) {
    return;
  }
  try {
    conn_.exec("DETACH DATABASE search;");
  } catch (const SqliteError& e) {
    fail("search index close failed: {}", e.what());
  }
}

void Database::rekey_search(SearchKey key) {
  if (!search_open_) fail("{}", kSearchLockedError);
  RawKey raw(key);
  int rc = sqlite3_rekey_v2(conn_.raw(), kSearchSchema, raw.data(), raw.size());
  if (rc != SQLITE_OK) fail("search index rekey failed: {}", sqlite3_errmsg(conn_.raw()));
}

void Database::remove_search() {
  close_search();
  const fs::path path = search_path();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(fs::path(path.string() + suffix), ec);
  }
}

}  // namespace lumafern::db
