// The change-feed commands without the cr-sqlite extension, sync positions, argument decoding,
// and the start-up and exit paths that do not need the library.
#include <gtest/gtest.h>

#include <fstream>

#include "db/migrations.h"
#include "sync_support.h"

namespace lumafern {
namespace {

using testing::TempDir;

class SyncCommands : public testing::BackendFixture {};

// A complete record that decodes without error. The tests copy it and spoil one part at a time, so
// an error can be traced to that part alone.
const Json kChange = {{"table", "messages"},
                      {"pk", "X'010B03303141'"},
                      {"cid", "body"},
                      {"val", "hi"},
                      {"colVersion", 1},
                      {"dbVersion", 1},
                      {"siteId", "00112233445566778899AABBCCDDEEFF"},
                      {"cl", 1},
                      {"seq", 0}};

TEST_F(SyncCommands, FeedCommandsFailWithoutTheExtensionAndTheAppRuns) {
  EXPECT_NE(log_.str().find("[db] cr-sqlite extension not found, running without CRDT sync\n"),
            std::string::npos);
  EXPECT_EQ(error_of("db_get_site_id"),
            "failed to prepare site_id query: no such function: crsql_site_id");
  EXPECT_EQ(error_of("db_get_changes_since", {{"peerSiteId", ""}, {"sinceVersion", 0}}),
            "failed to prepare changes query: no such table: crsql_changes");
  EXPECT_EQ(error_of("db_apply_changes", {{"changes", Json::array({kChange})}}),
            "failed to prepare apply changes: no such table: crsql_changes");
  // An empty batch fails as well, because the statement is prepared before any change is looked
  // at. With the extension loaded the same call succeeds.
  EXPECT_EQ(error_of("db_apply_changes", {{"changes", Json::array()}}),
            "failed to prepare apply changes: no such table: crsql_changes");
  // A key list with one entry and an empty one must fail alike: the lookup is prepared even when
  // there is nothing to unpack.
  for (const Json& pks : {Json::array({kChange["pk"]}), Json::array()}) {
    EXPECT_EQ(error_of("db_get_changed_messages", {{"pks", pks}}),
              "failed to unpack key: no such table: crsql_unpack_columns");
  }
  // The rest of the store keeps working.
  EXPECT_EQ(invoke("db_get_migration_version"), 25);
  // Sync positions can be read without the library, unlike the feed itself.
  EXPECT_EQ(invoke("db_get_cr_sync_states"), Json::array());

  // At exit the finalisation is attempted all the same; its failure is only printed.
  std::ostringstream err;
  shut_down(*backend_, err);
  EXPECT_EQ(err.str(),
            "[db] crsql_finalize error on exit: crsql_finalize failed: no such function: "
            "crsql_finalize\n");
}

TEST_F(SyncCommands, SyncPositionsKeepOneRowPerPeer) {
  // Saving answers with JSON null, which is what a default-constructed Json compares equal to.
  auto save = [&](const char* peer, const char* site, std::int64_t version) {
    EXPECT_EQ(invoke("db_save_cr_sync_state",
                     {{"peerId", peer}, {"siteId", site}, {"lastSeenVersion", version}}),
              Json());
  };
  save("aa", "", 0);
  save("bb", "00FF", 7);
  // The site id differs from the first save too, so the peer id alone decides which row is
  // replaced: aa ends with 0A0B and 12, not with two rows.
  save("aa", "0A0B", 12);  // replaces the first row of aa
  Json rows = invoke("db_get_cr_sync_states");
  // Sorted here so that the check does not depend on the order in which the command returns rows.
  std::sort(rows.begin(), rows.end(),
            [](const Json& x, const Json& y) { return x["peerId"] < y["peerId"]; });
  // Comparing the dumped text also pins the number form: 12 and 12.0 are equal as Json values but
  // print differently.
  EXPECT_EQ(rows.dump(),
            Json::array({{{"peerId", "aa"}, {"siteId", "0A0B"}, {"lastSeenVersion", 12}},
                         {{"peerId", "bb"}, {"siteId", "00FF"}, {"lastSeenVersion", 7}}})
                .dump());
}

TEST_F(SyncCommands, ChangeRecordsAreDecodedStrictly) {
  // Builds the arguments for a batch of one record with a single field changed. A discarded value
  // erases the field instead of setting it, so `with("seq", drop)` gives a record without `seq`.
  auto with = [](const char* key, Json value) {
    Json c = kChange;
    if (value.is_discarded()) {
      c.erase(key);
    } else {
      c[key] = value;
    }
    return Json{{"changes", Json::array({c})}};
  };
  // Null could not serve as the erase marker, since it is a legitimate `val` that the test must be
  // able to send.
  const Json drop = Json(Json::value_t::discarded);
  const std::string prefix = "invalid args `changes` for command `db_apply_changes`: ";
  struct Case {
    Json args;
    std::string error;
  };
  // The blob cases cover an odd digit count, digits that are not hex, and a second key beside
  // `blob`. 18446744073709551615 is 2^64 - 1, above the i64 maximum of 9223372036854775807, so it
  // is refused for its value and not its type.
  const Case cases[] = {
      {with("pk", drop), prefix + "missing field `pk`"},
      {with("seq", drop), prefix + "missing field `seq`"},
      {with("colVersion", "1"), prefix + "invalid type: string \"1\", expected i64"},
      {with("val", true),
       prefix + "invalid type: boolean `true`, expected a string, a number or null"},
      {with("val", Json::array()),
       prefix + "invalid type: sequence, expected a string, a number or null"},
      {with("val", {{"blob", "0"}}),
       prefix + "invalid type: map, expected a string, a number, {\"blob\": hex} or null"},
      {with("val", {{"blob", "zz"}}),
       prefix + "invalid type: map, expected a string, a number, {\"blob\": hex} or null"},
      {with("val", {{"blob", "00"}, {"x", 1}}),
       prefix + "invalid type: map, expected a string, a number, {\"blob\": hex} or null"},
      {with("val", 18446744073709551615ull),
       prefix + "invalid value: integer `18446744073709551615`, expected i64"},
      {{{"changes", Json::array({"x"})}},
       prefix + "invalid type: string \"x\", expected struct CrChange"},
  };
  // No table for changes exists here, so getting the decoding error instead of "no such table"
  // shows that arguments are checked before the database is touched.
  for (const auto& c : cases)
    EXPECT_EQ(error_of("db_apply_changes", c.args), c.error) << c.args.dump();
  // `val` may be absent, null, text, a number or a blob: such records get as far as the database.
  for (const Json& val : {drop, Json(nullptr), Json("t"), Json(5), Json(2.5),
                          Json{{"blob", "00ff"}}, Json{{"blob", ""}}}) {
    // The prepare error is the sign of success here: decoding has accepted the value.
    EXPECT_EQ(error_of("db_apply_changes", with("val", val)),
              "failed to prepare apply changes: no such table: crsql_changes");
  }
}

// A candidate that exists but cannot be loaded is fatal, whereas having no candidate at all only
// leaves sync off.
TEST(SyncStartup, LibraryThatDoesNotLoadStopsStartup) {
  TempDir dir;
  auto fake = dir / "crsqlite.so";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // start-up tries the file.
  std::ofstream(fake) << "not a shared library";
  std::ostringstream log;
  try {
    db::open_database({dir / "data", {fake}}, log);
    // FAIL records the failure and returns from the test without throwing, so the handler below
    // cannot swallow it.
    FAIL() << "start-up succeeded";
  } catch (const CommandError& e) {
    // Only the prefix is compared, because the rest of the text comes from the system's loader.
    EXPECT_TRUE(std::string(e.what()).starts_with("failed to load cr-sqlite extension: "))
        << e.what();
  }
}

// A file whose `messages` became a CRR at version 16, opened without the extension: step 17
// needs cr-sqlite's alter bracketing, fails, and leaves the file at version 16.
TEST(SyncStartup, Step17OnACrrFileNeedsTheExtension) {
  TempDir dir;
  {
    auto conn = db::Connection::open(dir / db::kDatabaseFileName);
    auto steps = db::migrations::steps();
    // The end of the span is exclusive: pointing at step 17 makes 16 the last step run.
    auto up_to_16 =
        std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.version == 17; });
    std::ostringstream log;
    db::migrations::run(conn, log, std::span(steps.begin(), up_to_16));
    // Only the mark is written by hand; `messages` itself stays an ordinary table. The mark is
    // enough to send step 17 down the bracketing path.
    conn.exec(
        "CREATE TABLE _crr_meta (table_name TEXT PRIMARY KEY, enabled INTEGER NOT NULL "
        "DEFAULT 0); INSERT INTO _crr_meta VALUES ('messages', 1);");
  }
  std::ostringstream log;
  try {
    db::open_database({dir.path(), {}}, log);
    FAIL() << "start-up succeeded";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(),
                 "migration v17 crsql_begin_alter failed: no such function: crsql_begin_alter");
  }
  // A fresh connection reads the version from the file itself, showing that the failed step was
  // not recorded.
  auto conn = db::Connection::open(dir / db::kDatabaseFileName);
  EXPECT_EQ(db::migrations::get_version(conn), 16u);
}

}  // namespace
}  // namespace lumafern
