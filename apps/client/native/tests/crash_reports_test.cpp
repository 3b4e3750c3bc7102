// Crash report commands and the backend crash hook.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "app/crash_hook.h"
#include "test_support.h"

namespace lumafern {
namespace {

Json report(const char* id, std::int64_t timestamp, const char* source = "window-error") {
  return Json{{"id", id},
              {"timestamp", timestamp},
              {"error", "boom"},
              {"stack", "a.js:1:2"},
              {"appVersion", "0.6.4"},
              {"os", "linux"},
              {"source", source}};
}

// Throwing out of a noexcept function ends in std::terminate, as an uncaught exception does.
void throw_through_noexcept() noexcept {
#pragma GCC diagnostic push
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wexceptions"
#else
#pragma GCC diagnostic ignored "-Wterminate"
#endif
  throw InternalError("uncaught in a thread");
#pragma GCC diagnostic pop
}

class CrashReports : public testing::BackendFixture {};

TEST_F(CrashReports, AddListAndClear) {
  invoke("db_add_crash_report", {{"report", report("crash-1", 100)}});
  invoke("db_add_crash_report", {{"report", report("crash-2", 300, "native-panic")}});
  invoke("db_add_crash_report", {{"report", report("crash-3", 200)}});
  // A duplicate id succeeds and leaves the stored row unchanged.
  Json duplicate = report("crash-1", 999);
  duplicate["error"] = "changed";
  invoke("db_add_crash_report", {{"report", duplicate}});

  Json rows = invoke("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"], "crash-2");
  EXPECT_EQ(rows[1]["id"], "crash-3");
  EXPECT_EQ(rows[2], report("crash-1", 100));
  // Keys come out in the record's order.
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "timestamp", "error", "stack", "appVersion", "os",
                                            "source"}));

  invoke("db_clear_crash_reports");
  EXPECT_TRUE(invoke("db_get_crash_reports").empty());
}

TEST_F(CrashReports, AllSevenKeysAreRequired) {
  Json partial = report("crash-1", 1);
  partial.erase("os");
  EXPECT_EQ(error_of("db_add_crash_report", {{"report", partial}}),
            "invalid args `report` for command `db_add_crash_report`: missing field `os`");
}

TEST_F(CrashReports, SwitchIsOnOnlyForTheExactTextTrue) {
  EXPECT_EQ(invoke("db_get_crash_reporting_enabled"), false);
  invoke("db_set_crash_reporting_enabled", {{"enabled", true}});
  EXPECT_EQ(invoke("db_get_crash_reporting_enabled"), true);
  invoke("db_set_crash_reporting_enabled", {{"enabled", false}});
  EXPECT_EQ(invoke("db_get_crash_reporting_enabled"), false);
  backend_->state.with_db([](db::Database& db) {
    db.conn().exec("UPDATE app_settings SET value = 'TRUE' WHERE key = 'crash_reporting_enabled'");
  });
  EXPECT_EQ(invoke("db_get_crash_reporting_enabled"), false);
}

TEST_F(CrashReports, HookRecordsFaultsSignalsAndUncaughtExceptions) {
  auto db_path = dir_ / "lumafern.db";
  crash::install(db_path);

  // A fault inside a command: the command fails, the process lives, a report is stored.
  CommandTable table;
  table.add("explode", lanes::write,
            [](AppState&, const Args&) -> Json { throw InternalError("it broke"); });
  EXPECT_THROW(table.invoke(backend_->state, "explode", Json::object()), CommandError);
  Json rows = invoke("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error"], "it broke");
  EXPECT_EQ(rows[0]["source"], "native-panic");
  EXPECT_EQ(rows[0]["appVersion"], "0.6.4");
  EXPECT_TRUE(rows[0]["stack"].get<std::string>().find("crash_reports_test.cpp:") !=
              std::string::npos);
  EXPECT_TRUE(rows[0]["id"].get<std::string>().starts_with("crash-"));
  invoke("db_clear_crash_reports");

  // Two reports with the same id (same millisecond): only the first is kept.
  EXPECT_TRUE(crash::write_report(db_path, "crash-abc", 1, "first", "x:1:1"));
  crash::write_report(db_path, "crash-abc", 1, "second", "x:1:1");
  rows = invoke("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error"], "first");
  invoke("db_clear_crash_reports");

  // A fatal signal leaves a file that the next start imports once.
  std::ofstream(crash::pending_file(db_path)) << "1700000000123 11\n";
  crash::import_pending(db_path);
  rows = invoke("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "crash-18bcfe5687b");
  EXPECT_EQ(rows[0]["timestamp"], 1700000000);
  EXPECT_EQ(rows[0]["error"], "fatal signal SIGSEGV");
  EXPECT_FALSE(std::filesystem::exists(crash::pending_file(db_path)));
  invoke("db_clear_crash_reports");

  // An uncaught exception ends the process after the report is written.
  EXPECT_DEATH(
      {
        crash::install(db_path);
        throw_through_noexcept();
      },
      "");
  rows = invoke("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error"], "uncaught in a thread");

  // A real fatal signal in a child process leaves the crash file.
  invoke("db_clear_crash_reports");
  EXPECT_DEATH(
      {
        crash::install(db_path);
        std::raise(SIGSEGV);
      },
      "");
  crash::import_pending(db_path);
  rows = invoke("db_get_crash_reports");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["error"], "fatal signal SIGSEGV");
}

}  // namespace
}  // namespace lumafern
