// Database start-up, the migration runner and the maintenance commands.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "db/migrations.h"
#include "test_support.h"

namespace lumafern {
namespace {

using db::Connection;
namespace migrations = db::migrations;

// Drives database start-up and the migration runner on temporary files and checks the log lines,
// the stored schema version and the data. Most migration tests use migrate_to to build a file at
// an old version with the real steps, add rows, run the remaining steps and look at the result.
// Others pass a hand-made step list or plant broken files to see how failures are reported. The
// expected counts follow from the step list: it ends at v25 and has no v2 or v6, which leaves 23
// steps. A new step therefore changes many of the numbers here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the first column of the first row, so it serves for single values as well as counts. The
// result of step is not checked, so the query must yield a row.
std::int64_t count(Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  stmt.step();
  return stmt.int64(0);
}

// Brings a fresh file up to `version` with the real steps, as an older release would have.
void migrate_to(Connection& conn, std::uint32_t version) {
  // The runner takes its work from the list it is given, so cutting the list at a version is
  // enough to stop there.
  std::vector<migrations::Step> list;
  for (const auto& step : migrations::steps()) {
    if (step.version <= version) list.push_back(step);
  }
  std::ostringstream ignored;
  migrations::run(conn, ignored, list);
}

TEST(Migrations, EmptyFileRunsEveryStepThenIsUpToDate) {
  testing::TempDir dir;
  std::ostringstream first;
  db::open_database({dir / "nested/data", {}}, first);
  auto lines = lines_of(first.str());
  // 23 steps, one completion line and one line about the extension, which is looked for in an
  // empty list of paths.
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0], "[db] applying migration v1: create_messages_table");
  EXPECT_EQ(lines[20], "[db] applying migration v23: add_encrypted_contact_storage");
  EXPECT_EQ(lines[21], "[db] applying migration v24: rebuild_message_fts");
  EXPECT_EQ(lines[22], "[db] applying migration v25: set_aside_plaintext_message_fts");
  EXPECT_EQ(lines[23], "[db] migrations complete: v0 -> v25 (23 applied)");
  EXPECT_EQ(lines[24], "[db] cr-sqlite extension not found, running without CRDT sync");

  std::ostringstream second;
  auto database = db::open_database({dir / "nested/data", {}}, second);
  EXPECT_EQ(lines_of(second.str())[0], "[db] schema up to date at v25");
  EXPECT_EQ(migrations::get_version(database.conn()), 25u);
  // A new file has no search index of its own (it lives in the encrypted search.db).
  EXPECT_EQ(
      count(database.conn(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'message_fts%'"),
      0);
  // WAL mode is on for the file.
  auto mode = database.conn().prepare("PRAGMA journal_mode");
  mode.step();
  EXPECT_EQ(mode.text(0), "wal");
}

TEST(Migrations, VersionFiveKeepsMessagesAndMarksThemDelivered) {
  testing::TempDir dir;
  auto conn = Connection::open(dir / "db");
  migrate_to(conn, 5);
  // There is no column list, so each row must supply exactly the columns of the v5 table, which
  // has no delivered column yet.
  conn.exec(
      "INSERT INTO messages VALUES ('01A', 'alice', 'Alice', 'bob', 'hi', 5, 1, 'text');"
      "INSERT INTO messages VALUES ('01B', 'bob', 'Bob', 'alice', 'yo', 6, 0, 'text');");

  std::ostringstream log;
  // Without a list argument the runner uses the built-in steps: v7 to v25 are 19.
  migrations::run(conn, log);
  auto lines = lines_of(log.str());
  EXPECT_EQ(lines.front(), "[db] applying migration v7: recreate_messages_for_crr");
  EXPECT_EQ(lines.back(), "[db] migrations complete: v5 -> v25 (19 applied)");
  // Old messages are marked delivered by the migration, while a row inserted afterwards gets the
  // default 0, as checked below.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM messages WHERE delivered = 1"), 2);
  EXPECT_EQ(count(conn, "SELECT encrypted FROM messages WHERE id = '01A'"), 1);
  conn.exec("INSERT INTO messages (id) VALUES ('01C')");
  EXPECT_EQ(count(conn, "SELECT delivered FROM messages WHERE id = '01C'"), 0);
}

TEST(Migrations, VersionsWithoutAStepContinueWithTheNextOne) {
  struct Case {
    std::uint32_t from;
    const char* first_line;
    const char* last_line;
  };
  // From v2 the steps left are 3 to 25 without 6, so 22. From v6 they are 7 to 25, so 19.
  for (const auto& c : {Case{2, "[db] applying migration v3: add_encrypted_column",
                             "[db] migrations complete: v2 -> v25 (22 applied)"},
                        Case{6, "[db] applying migration v7: recreate_messages_for_crr",
                             "[db] migrations complete: v6 -> v25 (19 applied)"}}) {
    testing::TempDir dir;
    auto conn = Connection::open(dir / "db");
    migrate_to(conn, c.from);
    conn.exec(fmt::format("PRAGMA user_version = {};", c.from));
    std::ostringstream log;
    migrations::run(conn, log);
    auto lines = lines_of(log.str());
    EXPECT_EQ(lines.front(), c.first_line);
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

TEST(Migrations, FailingStepRollsBackWithItsVersion) {
  testing::TempDir dir;
  auto conn = Connection::open(dir / "db");
  // Step 2 creates table b before it fails, so a missing b proves the rollback and not just an
  // early stop. Step 3 shows that nothing runs after a failure.
  const migrations::Step list[] = {
      {1, "good", "CREATE TABLE a (x);", nullptr},
      {2, "bad", "CREATE TABLE b (x); INSERT INTO missing VALUES (1);", nullptr},
      {3, "never", "CREATE TABLE c (x);", nullptr},
  };
  std::ostringstream log;
  try {
    migrations::run(conn, log, list);
    // FAIL records the failure and returns from the test; it throws nothing here that the handler
    // below could swallow.
    FAIL() << "the failing step must stop the runner";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "migration v2 failed: no such table: missing");
  }
  // Each step commits by itself: step 1 keeps its table and its version although step 2 failed.
  EXPECT_EQ(migrations::get_version(conn), 1u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('b', 'c')"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 1);
}

TEST(Migrations, FileAboveCurrentVersionIsUsedUnchanged) {
  testing::TempDir dir;
  {
    // The inner scope closes this connection before open_database opens the same file.
    auto conn = Connection::open(dir / "lumafern.db");
    conn.exec("PRAGMA user_version = 40; CREATE TABLE future (x);");
  }
  std::ostringstream log;
  auto database = db::open_database({dir.path(), {}}, log);
  // The log names the newest version the program knows, not the file's own 40, which stays as it
  // is.
  EXPECT_EQ(lines_of(log.str())[0], "[db] schema up to date at v25");
  EXPECT_EQ(migrations::get_version(database.conn()), 40u);
}

// Step 24 rebuilds the search index: every row kept as it was, now in rowid order by message
// time (the order the rows were written in before is lost), and searchable, by prefix too.
TEST(Migrations, SearchIndexRowsAreKeptInTimeOrder) {
  testing::TempDir dir;
  auto conn = Connection::open(dir / "db");
  migrate_to(conn, 23);
  // Inserted out of time order on purpose. The two m2 rows share an id and a time, to show that
  // duplicates are not merged, and m0 falls 999 ms after m1.
  conn.exec(
      "INSERT INTO message_fts (message_id, plaintext_body, sender_name, timestamp) VALUES "
      "('m3', 'third harbour', 'Carol', 1700000300000), "
      "('m1', 'first harbour', 'Alice', 1700000100000), "
      "('m2', 'second', 'Bob', 1700000200000), "
      "('m2', 'second again', 'Bob', 1700000200000), "
      "('m0', 'same second', 'Dave', 1700000100999)");

  std::ostringstream log;
  std::vector<migrations::Step> to_24;
  for (const auto& step : migrations::steps()) {
    // Stops at 24 because step 25 sets this index aside, and the queries below need message_fts in
    // place.
    if (step.version <= 24) to_24.push_back(step);
  }
  migrations::run(conn, log, to_24);
  EXPECT_EQ(lines_of(log.str()).front(), "[db] applying migration v24: rebuild_message_fts");
  std::vector<std::string> rows;
  auto stmt = conn.prepare(
      "SELECT message_id, plaintext_body, sender_name, timestamp FROM message_fts ORDER BY rowid");
  while (stmt.step()) {
    rows.push_back(
        fmt::format("{}|{}|{}|{}", stmt.text(0), stmt.text(1), stmt.text(2), stmt.int64(3)));
  }
  // Rows with equal times, here the two m2 rows, come out in the order they were inserted.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "m1|first harbour|Alice|1700000100000", "m0|same second|Dave|1700000100999",
                      "m2|second|Bob|1700000200000", "m2|second again|Bob|1700000200000",
                      "m3|third harbour|Carol|1700000300000"}));
  // The prefix matches "harbour" in m1 and m3 only.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM message_fts WHERE message_fts MATCH 'harb*'"), 2);
  // The rebuild must not leave its old table, or the helper tables that belong to it, behind.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'message_fts_old%'"),
            0);
}

// Records calls of the cr-sqlite alter functions, standing in for the extension.
void record_call(sqlite3_context* ctx, int, sqlite3_value**) {
  // The user data is the pointer given at registration, here the begins or commits vector, so one
  // function can record both kinds of call. The vector must live as long as the function may be
  // called.
  auto* calls = static_cast<std::vector<std::string>*>(sqlite3_user_data(ctx));
  calls->push_back("call");
  sqlite3_result_null(ctx);
}

// Steps 17 and 20 add columns to `messages`; on a CRR table each is bracketed.
TEST(Migrations, ColumnAddsBracketTheAlterOnlyForACrrTable) {
  for (bool crr : {true, false}) {
    testing::TempDir dir;
    auto conn = Connection::open(dir / "db");
    // Stops just before step 17, so both column-adding steps are still to run.
    migrate_to(conn, 16);
    conn.exec("INSERT INTO messages (id) VALUES ('01A')");
    std::vector<std::string> begins, commits;
    // Registered in both rounds: without a CRR table a stray call would then be counted, not fail
    // as an unknown function.
    sqlite3_create_function(conn.raw(), "crsql_begin_alter", 1, SQLITE_UTF8, &begins, record_call,
                            nullptr, nullptr);
    sqlite3_create_function(conn.raw(), "crsql_commit_alter", 1, SQLITE_UTF8, &commits, record_call,
                            nullptr, nullptr);
    if (crr) {
      conn.exec(
          "CREATE TABLE _crr_meta (table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL "
          "DEFAULT 0); INSERT INTO _crr_meta VALUES ('messages', 1);");
    }
    std::ostringstream log;
    migrations::run(conn, log);
    // One call each for steps 17 and 20.
    EXPECT_EQ(begins.size(), crr ? 2u : 0u);
    EXPECT_EQ(commits.size(), crr ? 2u : 0u);
    EXPECT_EQ(count(conn, "SELECT delivered FROM messages WHERE id = '01A'"), 1);
    EXPECT_EQ(migrations::get_version(conn), 25u);
  }
}

TEST(Migrations, Step17FailsAndRollsBackWhenACrrTableLacksTheExtension) {
  testing::TempDir dir;
  auto conn = Connection::open(dir / "db");
  migrate_to(conn, 16);
  // The table is marked as a CRR but no crsql functions are registered, as when the extension is
  // absent.
  conn.exec(
      "CREATE TABLE _crr_meta (table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO _crr_meta VALUES ('messages', 1);");
  std::ostringstream log;
  try {
    migrations::run(conn, log);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(),
                 "migration v17 crsql_begin_alter failed: no such function: crsql_begin_alter");
  }
  // The file stays at v16 without the new column, so a later run with the extension can start
  // again from step 17.
  EXPECT_EQ(migrations::get_version(conn), 16u);
  EXPECT_EQ(count(conn,
                  "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = "
                  "'delivered'"),
            0);
}

TEST(Startup, BadDataDirectoriesAndFilesFailClearly) {
  testing::TempDir dir;
  // Both temporary streams close at the end of their statement, so the contents are on disk before
  // the database code looks at them.
  std::ofstream(dir / "plain-file") << "x";
  std::ofstream(dir / "lumafern.db") << std::string(4096, 'g');
  std::ostringstream log;
  struct Case {
    std::filesystem::path data_dir;
    const char* prefix;
  };
  // A regular file cannot be the parent of a directory, so the first case fails before any
  // database is opened. The second has a usable directory, but 4096 bytes of "g" lack the SQLite
  // header, which shows at the first real access, when WAL mode is set.
  for (const auto& c : {Case{dir / "plain-file/sub", "failed to create data dir: "},
                        Case{dir.path(), "failed to set WAL mode: file is not a database"}}) {
    try {
      db::open_database({c.data_dir, {}}, log);
      // Unlike FAIL, this does not return, so the second case still runs.
      ADD_FAILURE() << c.data_dir;
    } catch (const CommandError& e) {
      // Only the prefix is compared for both cases, as the rest of the message comes from the
      // system or from SQLite.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.prefix)) << e.what();
    }
  }
  // The damaged file is left as it was.
  EXPECT_EQ(std::filesystem::file_size(dir / "lumafern.db"), 4096u);
}

TEST(Startup, ExtensionThatDoesNotLoadStopsStartUp) {
  testing::TempDir dir;
  // Start-up goes on without sync when no extension is found, but a file that exists and is not a
  // library must stop it.
  std::ofstream(dir / "fake.so") << "not a library";
  std::ostringstream log;
  try {
    db::open_database({dir / "data", {dir / "missing.so", dir / "fake.so"}}, log);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to load cr-sqlite extension: "))
        << e.what();
  }
}

TEST(Startup, RelativeDataDirResolvesAgainstTheWorkingDirectory) {
  testing::TempDir dir;
  // The working directory and the environment belong to the whole process, so both are put back
  // before the checks and before the temporary directory is removed.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setenv("LUMAFERN_DATA_DIR", "rel/data", 1);
  auto resolved = resolve_data_dir();
  std::ostringstream log;
  db::open_database({resolved, {}}, log);
  unsetenv("LUMAFERN_DATA_DIR");
  std::filesystem::current_path(previous);
  // The path is returned as given, still relative. It is resolved when the file is opened, so the
  // working directory must not change in between.
  EXPECT_EQ(resolved, std::filesystem::path("rel/data"));
  EXPECT_TRUE(std::filesystem::exists(dir / "rel/data/lumafern.db"));
}

TEST(Startup, DataDirFallsBackToTheXdgDirectory) {
  setenv("LUMAFERN_DATA_DIR", "\xff\xfe", 1);  // not valid UTF-8: ignored
  // With the first variable ignored, the result is this directory plus the application's own
  // folder name.
  setenv("XDG_DATA_HOME", "/tmp/xdg-home", 1);
  EXPECT_EQ(resolve_data_dir(), std::filesystem::path("/tmp/xdg-home/com.lumafern.desktop"));
  unsetenv("LUMAFERN_DATA_DIR");
  unsetenv("XDG_DATA_HOME");
}

TEST(Sqlite, UnhexMatchesSqliteSemantics) {
  auto conn = Connection::open(":memory:");
  // quote() makes the kinds of result distinguishable as text: a blob prints as X'...', even when
  // empty, and NULL prints as NULL. An odd digit count or a non-hex character gives NULL.
  // Characters in the second argument may stand between byte pairs, as in '41-42', but not inside
  // one, as in '4-1'.
  const std::pair<const char*, const char*> cases[] = {
      {"unhex('41')", "X'41'"},
      {"unhex('6a6B')", "X'6A6B'"},
      {"unhex('')", "X''"},
      {"unhex('4')", "NULL"},
      {"unhex('zz')", "NULL"},
      {"unhex(NULL)", "NULL"},
      {"unhex('41-42', '-')", "X'4142'"},
      {"unhex('4-1', '-')", "NULL"},
  };
  for (const auto& [expr, quoted] : cases) {
    auto stmt = conn.prepare(std::string("SELECT quote(") + expr + ")");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.text(0), quoted) << expr;
  }
}

class MaintenanceCommands : public testing::BackendFixture {};

TEST_F(MaintenanceCommands, VersionAndBackup) {
  EXPECT_EQ(invoke("db_get_migration_version"), 25);
  // Stores one setting, so the copy has a row that proves data was copied and not only the schema.
  invoke("db_set_crash_reporting_enabled", {{"enabled", true}});
  auto copy = dir_ / "backup.db";
  invoke("db_backup", {{"path", copy.string()}});
  // The copy is opened as an ordinary database and must carry the schema version too, or
  // migrations would run on it again from the start.
  auto conn = Connection::open(copy);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM app_settings"), 1);
  EXPECT_EQ(migrations::get_version(conn), 25u);

  // Backup does not create missing parent directories; it reports that the destination cannot be
  // opened.
  auto error = error_of("db_backup", {{"path", (dir_ / "missing/dir/b.db").string()}});
  EXPECT_TRUE(error.starts_with("failed to open backup destination: ")) << error;
}

}  // namespace
}  // namespace lumafern
