/*
 * Stores crash reports sent as JSON in SQLite and keeps the on/off setting for crash reporting in
 * app_settings. Each command decodes its arguments, then works inside with_db, where a SqliteError
 * turns into a CommandError through fail. Reading the setting is the exception: its failures end
 * as false. Storing a report does not consult the setting, so a caller that respects it has to ask
 * first.
 */
#include "app/command_table.h"
#include "app/modules.h"

namespace lumafern::db {

namespace {

struct CrashReport {
  std::string id;
  std::int64_t timestamp;
  std::string error, stack, app_version, os, source;
};

}  // namespace
}  // namespace lumafern::db

namespace lumafern {
template <>
struct Decoder<db::CrashReport> {
  static db::CrashReport decode(const Json& v) {
    expect_object(v, "struct CrashReportPayload");
    // Filled by position, so the values must follow the field order of the struct. Six of the
    // seven are strings: two swapped ones would still compile and end up in each other's columns.
    return {field<std::string>(v, "id"),         field<std::int64_t>(v, "timestamp"),
            field<std::string>(v, "error"),      field<std::string>(v, "stack"),
            field<std::string>(v, "appVersion"), field<std::string>(v, "os"),
            field<std::string>(v, "source")};
  }
};
}  // namespace lumafern

namespace lumafern::db {

namespace {

constexpr const char* kEnabledKey = "crash_reporting_enabled";

void add_crash_report(Database& db, const CrashReport& r) {
  try {
    // A report sent again under a stored id is ignored without an error, and the first version
    // stays.
    db.conn()
        .prepare(
            "INSERT OR IGNORE INTO crash_reports (id, timestamp, error, stack, app_version, os, "
            "source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .bind_all(r.id, r.timestamp, r.error, r.stack, r.app_version, r.os, r.source)
        .run();
  } catch (const SqliteError& e) {
    fail("insert crash report failed: {}", e.what());
  }
}

Json get_crash_reports(Database& db) {
  Stmt stmt;
  try {
    stmt = db.conn().prepare(
        "SELECT id, timestamp, error, stack, app_version, os, source FROM crash_reports "
        "ORDER BY timestamp DESC");
  } catch (const SqliteError& e) {
    fail("prepare failed: {}", e.what());
  }
  // With no reports stored the caller gets an empty array, not null. An error part-way through
  // throws, so a partial list is never returned.
  Json out = Json::array();
  try {
    while (stmt.step()) {
      // A row whose columns do not have the stored types is skipped.
      if (stmt.type(1) != SQLITE_INTEGER) continue;
      out.push_back(Json{{"id", stmt.text(0)},
                         {"timestamp", stmt.int64(1)},
                         {"error", stmt.text(2)},
                         {"stack", stmt.text(3)},
                         {"appVersion", stmt.text(4)},
                         {"os", stmt.text(5)},
                         {"source", stmt.text(6)}});
    }
  } catch (const SqliteError& e) {
    fail("query failed: {}", e.what());
  }
  return out;
}

// Only the exact text "true" switches reporting on. A missing row, a value of another type, "TRUE"
// or a failed query all read as false.
bool get_enabled(Database& db) {
  try {
    Stmt stmt = db.conn().prepare("SELECT value FROM app_settings WHERE key = ?1");
    stmt.bind(1, kEnabledKey);
    return stmt.step() && stmt.type(0) == SQLITE_TEXT && stmt.text(0) == "true";
  } catch (const SqliteError&) {
    return false;
  }
}

}  // namespace

void register_crash_report_commands(CommandTable& table) {
  table.add("db_add_crash_report", lanes::write, [](AppState& s, const Args& a) {
    auto report = a.get<CrashReport>("report");
    s.with_db([&](Database& db) { add_crash_report(db, report); });
    return Json();
  });
  table.add("db_get_crash_reports", lanes::read, [](AppState& s, const Args&) {
    return s.with_db([](Database& db) { return get_crash_reports(db); });
  });
  table.add("db_clear_crash_reports", lanes::write, [](AppState& s, const Args&) {
    s.with_db([](Database& db) {
      try {
        db.conn().exec("DELETE FROM crash_reports");
      } catch (const SqliteError& e) {
        fail("clear crash reports failed: {}", e.what());
      }
    });
    return Json();
  });
  table.add("db_get_crash_reporting_enabled", lanes::read, [](AppState& s, const Args&) {
    // get_enabled already absorbs SQL errors; this catch is for a CommandError raised by with_db
    // around it.
    try {
      return Json(s.with_db([](Database& db) { return get_enabled(db); }));
    } catch (const CommandError&) {
      return Json(false);  // any failure to read means off
    }
  });
  table.add("db_set_crash_reporting_enabled", lanes::write, [](AppState& s, const Args& a) {
    bool enabled = a.get<bool>("enabled");
    s.with_db([&](Database& db) {
      try {
        // Written as text because get_enabled accepts nothing but a text value. Replacing by key
        // overwrites the earlier choice.
        db.conn()
            .prepare("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)")
            .bind_all(kEnabledKey, enabled ? "true" : "false")
            .run();
      } catch (const SqliteError& e) {
        fail("set crash reporting enabled failed: {}", e.what());
      }
    });
    return Json();
  });
}

}  // namespace lumafern::db
