#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "db/fts_rows.h"
#include "db/sqlite.h"

namespace lumafern::db {

inline constexpr const char* kDatabaseFileName = "lumafern.db";

// The application database: the one connection and what start-up learned about it.
class Database {
 public:
  Database(Connection conn, std::filesystem::path path, bool crr_loaded)
      : conn_(std::move(conn)), path_(std::move(path)), crr_loaded_(crr_loaded) {}

  Connection& conn() { return conn_; }
  const std::filesystem::path& path() const { return path_; }
  // True when the cr-sqlite extension was loaded into the connection.
  bool crr_loaded() const { return crr_loaded_; }

  // Runs cr-sqlite's finalisation; throws CommandError "crsql_finalize failed: {}".
  void finalize_crr();

  // Where each message's search index row is (kept by the message store).
  FtsRowMap& fts_rows() { return fts_rows_; }

 private:
  Connection conn_;
  std::filesystem::path path_;
  bool crr_loaded_;
  FtsRowMap fts_rows_;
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
