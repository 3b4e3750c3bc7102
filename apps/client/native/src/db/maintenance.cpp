/*
 * Offers two upkeep commands: reading the schema version and copying the live database to another
 * file with SQLite's online backup. The copy takes the main schema only, so an attached search
 * index is not in it.
 */
#include <chrono>
#include <thread>

#include "app/command_table.h"
#include "app/modules.h"
#include "db/migrations.h"

namespace lumafern::db {

namespace {

void backup(Database& db, const std::string& path) {
  sqlite3* dest = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &dest, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which carries the better message and must be
    // closed; closing null does nothing.
    std::string message = dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc);
    sqlite3_close(dest);
    fail("failed to open backup destination: {}", message);
  }
  sqlite3_backup* job = sqlite3_backup_init(dest, "main", db.conn().raw(), "main");
  if (!job) {
    std::string message = sqlite3_errmsg(dest);
    sqlite3_close(dest);
    fail("failed to initialize backup: {}", message);
  }
  for (;;) {
    // Copies up to 100 pages a step, so 250 pages take three steps with two pauses between them. A
    // busy or locked database is retried after the same pause.
    rc = sqlite3_backup_step(job, 100);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      sqlite3_backup_finish(job);
      // Finishing the job leaves its error on the destination handle, so the text is read after
      // the finish and before the close.
      std::string message = sqlite3_errmsg(dest);
      sqlite3_close(dest);
      fail("backup failed: {}", message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rc = sqlite3_backup_finish(job);
  std::string message = rc == SQLITE_OK ? "" : sqlite3_errmsg(dest);
  sqlite3_close(dest);
  if (rc != SQLITE_OK) fail("backup failed: {}", message);
}

}  // namespace

void register_maintenance_commands(CommandTable& table) {
  table.add("db_get_migration_version", lanes::read, [](AppState& s, const Args&) {
    return Json(s.with_db([](Database& db) { return migrations::get_version(db.conn()); },
                          "db lock failed: {}"));
  });
  table.add("db_backup", lanes::write, [](AppState& s, const Args& a) {
    auto path = a.get<std::string>("path");
    s.with_db([&](Database& db) { backup(db, path); });
    return Json();
  });
}

}  // namespace lumafern::db
