// Start-up, migrations and exit with the cr-sqlite extension: loading, making `messages` a CRR
// once, the alter bracketing of step 17, and finalisation at exit.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "db/migrations.h"
#include "sync_support.h"

namespace lumafern {
namespace {

using testing::built_extension;
using testing::Device;
using testing::TempDir;

void load_extension(db::Connection& conn) {
  char* message = nullptr;
  int rc = sqlite3_load_extension(conn.raw(), built_extension().c_str(), nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::int64_t scalar(db::Connection& conn, const char* sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.step()) << sql;
  return stmt.int64(0);
}

TEST(SyncExtension, StartupLoadsTheFirstLibraryFoundAndKeepsItsSiteId) {
  LUMAFERN_REQUIRE_CRSQLITE();
  TempDir dir;
  std::string site;
  {
    Device d(dir.path());
    EXPECT_NE(d.startup_log().find("[db] cr-sqlite extension loaded, CRR enabled\n"),
              std::string::npos);
    d.with_conn([](db::Connection& conn) {
      EXPECT_EQ(scalar(conn, "SELECT enabled FROM _crr_meta WHERE table_name = 'messages'"), 1);
      EXPECT_EQ(scalar(conn, "SELECT count(*) FROM _crr_meta"), 1);
    });
    site = d.site_id();
    EXPECT_EQ(d.exit(), "");
  }
  // A missing candidate is passed over; the site id belongs to the file and survives a restart.
  Backend backend(dir.path());
  std::ostringstream log;
  db::StartupOptions options{dir.path(), {dir / "nowhere/crsqlite.so", "", built_extension()}};
  backend.state.register_db(db::open_database(options, log));
  EXPECT_NE(log.str().find("[db] schema up to date at v25\n[db] cr-sqlite extension loaded, CRR "
                           "enabled\n"),
            std::string::npos);
  EXPECT_EQ(backend.invoke("db_get_site_id", Json::object()), site);
  std::ostringstream err;
  shut_down(backend, err);
  EXPECT_EQ(err.str(), "");
}

TEST(SyncExtension, MessagesBecomeACrrOnlyOnce) {
  LUMAFERN_REQUIRE_CRSQLITE();
  TempDir dir;
  std::ostringstream log;
  auto db = db::open_database({dir.path(), {}}, log);  // migrated, extension not yet loaded
  auto& conn = db.conn();
  load_extension(conn);

  std::vector<std::string> statements;
  sqlite3_trace_v2(
      conn.raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void*, void* sql) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(static_cast<const char*>(sql));
        return 0;
      },
      &statements);
  db::migrations::run_crr(conn);
  db::migrations::run_crr(conn);
  sqlite3_trace_v2(conn.raw(), 0, nullptr, nullptr);

  auto as_crr = std::count(statements.begin(), statements.end(),
                           std::string("SELECT crsql_as_crr('messages');"));
  EXPECT_EQ(as_crr, 1);
  EXPECT_TRUE(db::migrations::messages_is_crr(conn));
  conn.exec("INSERT INTO messages (id) VALUES ('01HA')");
  EXPECT_GT(scalar(conn, "SELECT count(*) FROM crsql_changes"), 0);
  db.finalize_crr();
}

// A file whose `messages` became a CRR at an older schema version, opened by this version:
// every later step that adds a column to `messages` (8, 12, 17, 20) brackets its ALTER with
// cr-sqlite's alter calls, so the table stays writable and the new columns are replicated.
TEST(SyncExtension, ColumnsAddedToACrrTableAreReplicated) {
  LUMAFERN_REQUIRE_CRSQLITE();
  for (std::uint32_t crr_at : {7u, 16u, 19u}) {
    SCOPED_TRACE(crr_at);
    TempDir dir;
    {
      auto conn = db::Connection::open(dir / db::kDatabaseFileName);
      conn.exec("PRAGMA journal_mode = WAL;");
      load_extension(conn);
      auto steps = db::migrations::steps();
      auto end = std::find_if(steps.begin(), steps.end(),
                              [&](const auto& s) { return s.version > crr_at; });
      std::ostringstream log;
      db::migrations::run(conn, log, std::span(steps.begin(), end));
      ASSERT_EQ(db::migrations::get_version(conn), crr_at);
      db::migrations::run_crr(conn);
      conn.exec("INSERT INTO messages (id, body) VALUES ('01OLD', 'before')");
      conn.exec("SELECT crsql_finalize();");
    }

    Device d(dir.path());
    EXPECT_NE(d.startup_log().find(fmt::format("[db] migrations complete: v{} -> v25", crr_at)),
              std::string::npos);
    // Messages from before step 17 count as sent.
    EXPECT_EQ(d.messages()[0]["delivered"], crr_at < 17 ? 1 : 0);

    d.sql(
        "UPDATE messages SET body = 'edited', reply_to = '01X', edited = 1, "
        "edited_at = 5, delivered = 3, expires_at = 9 WHERE id = '01OLD'");
    d.sql("INSERT INTO messages (id, body, expires_at) VALUES ('01NEW', 'after', 7)");
    Json feed = d.invoke("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}});
    TempDir other_dir;
    Device other(other_dir.path());
    other.invoke("db_apply_changes", {{"changes", feed}});
    EXPECT_EQ(other.messages(), d.messages());
    ASSERT_EQ(d.message_ids(), (std::vector<std::string>{"01NEW", "01OLD"}));
    EXPECT_EQ(d.messages()[1]["expires_at"], 9);
  }
}

TEST(SyncExtension, ExitFinalizesSoTheConnectionHoldsNoStatements) {
  LUMAFERN_REQUIRE_CRSQLITE();
  TempDir dir;
  Device d(dir.path());
  d.sql("INSERT INTO messages (id, body) VALUES ('01HA', 'x')");
  // cr-sqlite keeps prepared statements of its own; while they exist the connection cannot
  // close (SQLITE_BUSY). The search index's FTS5 table keeps some too while it is connected, but
  // closing disconnects it first, which finalizes them: those are left out.
  auto statements = [&] {
    std::vector<std::string> out;
    d.with_conn([&](db::Connection& conn) {
      for (auto* s = sqlite3_next_stmt(conn.raw(), nullptr); s != nullptr;
           s = sqlite3_next_stmt(conn.raw(), s)) {
        const std::string sql = sqlite3_sql(s);
        if (sql.find("'search'.'message_fts_") == std::string::npos &&
            sql != "PRAGMA 'search'.data_version") {
          out.push_back(sql);
        }
      }
    });
    return out;
  };
  EXPECT_FALSE(statements().empty());
  EXPECT_EQ(d.exit(), "");
  EXPECT_EQ(statements(), std::vector<std::string>{});
}

// The files of `dir` that this process holds open.
int open_files_in(const std::filesystem::path& dir) {
  int count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) ++count;
  }
  return count;
}

// A start-up that fails after cr-sqlite was loaded still closes the connection: cr-sqlite's own
// statements would keep it open (and its memory with it) until they are finalised.
TEST(SyncExtension, StartupFailingAfterTheLibraryLoadedClosesTheConnection) {
  LUMAFERN_REQUIRE_CRSQLITE();
  struct Case {
    const char* what;
    std::function<void(db::Connection&)> prepare;
    std::string error_prefix;
  };
  // A file migrated without the library, then changed so that one step fails.
  auto migrated = [](db::Connection& conn) {
    std::ostringstream log;
    db::migrations::run(conn, log);
  };
  const std::vector<Case> cases = {
      {"a migration fails", [](db::Connection& conn) { conn.exec("CREATE TABLE messages (x)"); },
       "migration v"},
      {"messages cannot become a CRR",
       [&](db::Connection& conn) {
         migrated(conn);
         conn.exec("CREATE UNIQUE INDEX one_body ON messages (body)");
       },
       "crsql_as_crr('messages') failed: "},
      {"the CRR mark cannot be written",
       [&](db::Connection& conn) {
         migrated(conn);
         conn.exec("CREATE VIEW _crr_meta AS SELECT 'x' AS table_name, 0 AS enabled");
       },
       "crr meta update failed: "},
  };
  // cr-sqlite loses a small block on its own error path when it refuses a table (the leak
  // checker is told, scripts/lsan-suppressions.txt). Keeping the library mapped after the
  // connection unloads it lets the checker name the library in that block's stack.
  ASSERT_NE(dlopen(built_extension().c_str(), RTLD_NOW | RTLD_NODELETE), nullptr) << dlerror();
  for (const auto& c : cases) {
    TempDir dir;
    {
      auto conn = db::Connection::open(dir / db::kDatabaseFileName);
      c.prepare(conn);
    }
    std::ostringstream log;
    try {
      db::open_database({dir.path(), {built_extension()}}, log);
      ADD_FAILURE() << c.what << ": start-up succeeded";
    } catch (const CommandError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error_prefix)) << c.what << ": " << e.what();
    }
    EXPECT_EQ(open_files_in(dir.path()), 0) << c.what;
  }
}

}  // namespace
}  // namespace lumafern
