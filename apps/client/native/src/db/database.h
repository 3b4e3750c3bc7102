#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>

#include "db/fts_rows.h"
#include "db/sqlite.h"

namespace lumafern::db {

inline constexpr const char* kDatabaseFileName = "lumafern.db";
// The search index: a database of its own, encrypted page by page, attached to the connection
// as the schema "search" while the identity is unlocked.
inline constexpr const char* kSearchFileName = "search.db";
inline constexpr const char* kSearchSchema = "search";
// What indexing and searching answer while the index is not open.
inline constexpr const char* kSearchLockedError =
    "Search index is locked: unlock the identity first";
// The app setting in which the frontend keeps how far it indexed the stored history.
inline constexpr const char* kSearchIndexedThroughSetting = "search_indexed_through";
// Size of the search index's key.
inline constexpr std::size_t kSearchKeySize = 32;
using SearchKey = std::span<const std::uint8_t, kSearchKeySize>;

// The application database: the one connection and what start-up learned about it.
class Database {
 public:
  Database(Connection conn, std::filesystem::path path, bool crr_loaded)
      : conn_(std::move(conn)), path_(std::move(path)), crr_loaded_(crr_loaded) {}

  // A reader of the database at `path`: a read-only connection, without cr-sqlite (the readers'
  // commands do not need it). Throws CommandError "failed to open database: {}".
  static Database open_reader(const std::filesystem::path& path);

  Connection& conn() { return conn_; }
  const std::filesystem::path& path() const { return path_; }
  // True when the cr-sqlite extension was loaded into the connection.
  bool crr_loaded() const { return crr_loaded_; }

  // Runs cr-sqlite's finalisation; throws CommandError "crsql_finalize failed: {}".
  void finalize_crr();

  // Where each message's search index row is (kept by the message store).
  FtsRowMap& fts_rows() { return fts_rows_; }

  // The search index (kSearchFileName beside the database). open_search attaches it with the
  // key, creating it when absent; a file that the key does not open fails with "search index
  // open failed: {}" and stays attached to nothing. On first opening it takes in the plaintext
  // index that an older schema kept in this file (then dropped, the file vacuumed and its WAL
  // truncated), and removes the rows of messages deleted while it was closed. A file created
  // afresh while messages are stored clears kSearchIndexedThroughSetting, so the frontend
  // indexes the stored history again. Opening an open index closes it first.
  // `unencrypted` leaves the file in the clear: only for measuring what the encryption costs.
  void open_search(SearchKey key, bool unencrypted = false);
  // On a reader: attaches the index that the writer opened, as it is ("search index open
  // failed: {}"). Attaching an attached index detaches it first.
  void attach_search(SearchKey key);
  // Detaches the index; the key leaves SQLite's memory with it. Safe when it is not open.
  void close_search();
  // Encrypts the open index with another key ("search index rekey failed: {}").
  void rekey_search(SearchKey key);
  // Closes the index and deletes its files.
  void remove_search();
  bool search_open() const { return search_open_; }
  std::filesystem::path search_path() const { return path_.parent_path() / kSearchFileName; }

 private:
  Connection conn_;
  std::filesystem::path path_;
  bool crr_loaded_;
  FtsRowMap fts_rows_;
  bool search_open_ = false;
};

struct StartupOptions {
  std::filesystem::path data_dir;
  // Where to look for the cr-sqlite library; empty entries are skipped, first existing wins.
  std::vector<std::filesystem::path> extension_candidates;
};

// The database start-up sequence: creates the data directory, opens and configures the
// connection, loads cr-sqlite when present, migrates and makes `messages` a CRR.
// Diagnostics go to `log`. Throws CommandError with the failed step's message.
Database open_database(const StartupOptions& options, std::ostream& log);

// The default places of the cr-sqlite library, in lookup order.
std::vector<std::filesystem::path> default_extension_candidates();

}  // namespace lumafern::db
