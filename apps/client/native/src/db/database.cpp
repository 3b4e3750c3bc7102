#include "db/database.h"

#include <unistd.h>

#include <ostream>
#include <system_error>

#include "app/errors.h"
#include "db/migrations.h"

#ifndef LUMAFERN_SOURCE_EXTENSION_DIR
#define LUMAFERN_SOURCE_EXTENSION_DIR ""
#endif

namespace lumafern::db {

namespace fs = std::filesystem;

void Database::finalize_crr() {
  try {
    conn_.exec("SELECT crsql_finalize();");
  } catch (const SqliteError& e) {
    fail("crsql_finalize failed: {}", e.what());
  }
}

Database Database::open_reader(const fs::path& path) {
  try {
    return Database(Connection::open_readonly(path), path, false);
  } catch (const SqliteError& e) {
    fail("failed to open database: {}", e.what());
  }
}

std::vector<fs::path> default_extension_candidates() {
  std::vector<fs::path> out;
  // The build tree (fixed at build time), then next to the executable, then the install's
  // resource directory.
  if (std::string(LUMAFERN_SOURCE_EXTENSION_DIR).size() > 0) {
    out.emplace_back(fs::path(LUMAFERN_SOURCE_EXTENSION_DIR) / "crsqlite.so");
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For an executable /opt/x/bin/app these are /opt/x/bin/extensions/crsqlite.so and
    // /opt/x/lib/lumafern/extensions/crsqlite.so. If the link cannot be read, both are left out
    // and nothing fails.
    out.push_back(exe.parent_path() / "extensions" / "crsqlite.so");
    out.push_back(exe.parent_path().parent_path() / "lib" / "lumafern" / "extensions" /
                  "crsqlite.so");
  }
  return out;
}

Database open_database(const StartupOptions& options, std::ostream& log) {
  std::error_code ec;
  fs::create_directories(options.data_dir, ec);
  if (ec) fail("failed to create data dir: {}", ec.message());
  fs::path path = options.data_dir / kDatabaseFileName;

  // Stays empty when no candidate is a regular file; every cr-sqlite step below tests for that.
  fs::path extension;
  for (const auto& candidate : options.extension_candidates) {
    if (!candidate.empty() && fs::is_regular_file(candidate, ec)) {
      extension = candidate;
      break;
    }
  }

  Connection conn;
  try {
    conn = Connection::open(path);
  } catch (const SqliteError& e) {
    fail("failed to open database: {}", e.what());
  }
  try {
    // WAL lets the connections of open_reader read while this one writes. The mode is stored in
    // the database file, so they need not set it.
    conn.exec("PRAGMA journal_mode = WAL;");
  } catch (const SqliteError& e) {
    fail("failed to set WAL mode: {}", e.what());
  }
  try {
    // SQLite keeps this setting per connection and ignores a change to it inside a transaction, so
    // it is set at each open, before the migrations run.
    conn.exec("PRAGMA foreign_keys = ON;");
  } catch (const SqliteError& e) {
    fail("failed to enable foreign keys: {}", e.what());
  }
  if (!extension.empty()) {
    char* message = nullptr;
    int rc = sqlite3_load_extension(conn.raw(), extension.c_str(), nullptr, &message);
    if (rc != SQLITE_OK) {
      // SQLite allocates the message, so it is copied before being freed; when there is none, the
      // result code's general text stands in.
      std::string text = message ? message : sqlite3_errstr(rc);
      sqlite3_free(message);
      fail("failed to load cr-sqlite extension: {}", text);
    }
  }

  try {
    migrations::run(conn, log);
    if (!extension.empty()) migrations::run_crr(conn);
  } catch (...) {
    // cr-sqlite keeps statements of its own on the connection: unless they are finalised, the
    // connection cannot close and stays open, with its files and memory, after this failure.
    if (!extension.empty()) {
      try {
        // An error here is dropped so that the caller sees the migration's own failure.
        conn.exec("SELECT crsql_finalize();");
      } catch (const SqliteError&) {
      }
    }
    throw;
  }

  if (!extension.empty()) {
    log << "[db] cr-sqlite extension loaded, CRR enabled" << std::endl;
  } else {
    log << "[db] cr-sqlite extension not found, running without CRDT sync" << std::endl;
  }
  return Database(std::move(conn), path, !extension.empty());
}

}  // namespace lumafern::db
