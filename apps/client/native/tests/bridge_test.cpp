// Argument decoding, the command table and poisonable locks.
#include <gtest/gtest.h>

#include "app/poison_lock.h"
#include "test_support.h"

namespace lumafern {
namespace {

// Builds a table with two commands: one returns what its arguments decoded to, so that a test can
// see the decoding from outside, and one always throws. Tests reach both through `invoke`, never
// by calling the lambdas directly.
CommandTable probe_table() {
  CommandTable table;
  table.add("probe", lanes::write, [](AppState&, const Args& a) {
    Json out;
    out["name"] = a.get<std::string>("name");
    // A missing key and an explicit null both leave `user` empty, and both come back as JSON null;
    // a value of the wrong type throws instead.
    auto user = a.opt<std::string>("username");
    out["username"] = user ? Json(*user) : Json();
    auto data = a.opt<Bytes>("data");
    // Size 0 stands for absent data as well as for an empty array, so this result cannot tell the
    // two apart.
    out["size"] = data ? data->size() : 0;
    return out;
  });
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void. The exception is deliberately not a CommandError.
  table.add("boom", lanes::write,
            [](AppState&, const Args&) -> Json { throw std::logic_error("kaboom"); });
  return table;
}

// Catches CommandError only, so any other exception type escapes and fails the calling test. A
// call that succeeds yields a marker that matches none of the expected texts.
std::string error_of(const CommandTable& table, AppState& state, const char* cmd,
                     const Json& args) {
  try {
    table.invoke(state, cmd, args);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(CommandTable, DecodesRequiredOptionalAndExtraKeys) {
  AppState state{std::filesystem::path(".")};
  auto table = probe_table();
  struct Case {
    Json args;
    Json username;
  };
  for (const auto& c :
       {Case{{{"name", "a"}}, nullptr}, Case{{{"name", "a"}, {"username", nullptr}}, nullptr},
        Case{{{"name", "a"}, {"username", "bob"}, {"extra", 5}}, "bob"}}) {
    Json out = table.invoke(state, "probe", c.args);
    EXPECT_EQ(out["username"], c.username) << c.args.dump();
  }
  // 255 is the largest element that decodes; the error cases below show 256 and -1 refused.
  EXPECT_EQ(table.invoke(state, "probe", Json{{"name", "a"}, {"data", {0, 1, 255}}})["size"], 3);
}

TEST(CommandTable, ArgumentErrorsUseTheTwoForms) {
  AppState state{std::filesystem::path(".")};
  auto table = probe_table();
  struct Case {
    Json args;
    const char* error;
  };
  // Texts are compared in full, so a change of wording breaks these cases. Null for the required
  // `name` is a type error, unlike null for the optional `username`.
  const Case cases[] = {
      {Json::object(),
       "invalid args `name` for command `probe`: command probe missing required key name"},
      {{{"name", 5}},
       "invalid args `name` for command `probe`: invalid type: integer `5`, expected a string"},
      {{{"name", nullptr}},
       "invalid args `name` for command `probe`: invalid type: null, expected a string"},
      {{{"name", "a"}, {"username", 7}},
       "invalid args `username` for command `probe`: invalid type: integer `7`, expected a string"},
      {{{"name", "a"}, {"data", {1, 256}}},
       "invalid args `data` for command `probe`: invalid value: integer `256`, expected u8"},
      {{{"name", "a"}, {"data", {-1}}},
       "invalid args `data` for command `probe`: invalid value: integer `-1`, expected u8"},
      {{{"name", "a"}, {"data", "AAEC"}},
       "invalid args `data` for command `probe`: invalid type: string \"AAEC\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(table, state, "probe", c.args), c.error);
  EXPECT_EQ(error_of(table, state, "nope", Json::object()), "unknown command `nope`");
}

TEST(CommandTable, InternalFaultBecomesAnErrorNotACrash) {
  AppState state{std::filesystem::path(".")};
  auto table = probe_table();
  EXPECT_EQ(error_of(table, state, "boom", Json::object()),
            "internal error in command `boom`: kaboom");
}

// The order matters: the CommandError comes first and the value 1 is still readable after it, then
// the runtime_error passes through unchanged and makes the next `with` throw LockError.
TEST(PoisonLock, OrdinaryErrorsKeepTheLockUsableFaultsPoisonIt) {
  PoisonLock<int> lock(1);
  EXPECT_THROW(lock.with([](int&) { fail("ordinary"); }), CommandError);
  EXPECT_EQ(lock.with([](int& v) { return v; }), 1);
  EXPECT_THROW(lock.with([](int&) { throw std::runtime_error("fault"); }), std::runtime_error);
  try {
    lock.with([](int& v) { return v; });
    // Without this, a lock that still let the caller in would pass the test unnoticed.
    FAIL();
  } catch (const LockError& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

TEST(PoisonLock, StateMapsLockErrorsToEachCommandsText) {
  testing::TempDir dir;
  AppState state{dir.path()};
  std::ostringstream log;
  state.register_db(db::open_database({dir.path(), {}}, log));
  // Poisons the database lock for the rest of the test. The two commands below then meet the same
  // lock error but put different prefixes before it.
  EXPECT_THROW(state.with_db([](db::Database&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  auto table = build_command_table();
  EXPECT_EQ(error_of(table, state, "db_get_migration_version", Json::object()),
            "db lock failed: poisoned lock: another task failed inside");
  EXPECT_EQ(error_of(table, state, "db_get_crash_reports", Json::object()),
            "database lock failed: poisoned lock: another task failed inside");

  // The identity lock is poisoned separately, and its error arrives as a CommandError without a
  // prefix.
  EXPECT_THROW(state.with_identity([](auto&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  try {
    state.with_identity([](auto&) {});
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

}  // namespace
}  // namespace lumafern

namespace lumafern {
namespace {

TEST(Decoders, UnsignedAcceptsBothJsonNumberFormsButNotNegatives) {
  EXPECT_EQ(Decoder<std::uint64_t>::decode(Json(5)), 5u);  // signed form, built in-process
  EXPECT_EQ(Decoder<std::uint64_t>::decode(Json::parse("5")), 5u);
  EXPECT_EQ(Decoder<std::uint32_t>::decode(Json(7)), 7u);
  EXPECT_THROW(Decoder<std::uint64_t>::decode(Json(-1)), DecodeError);
  // 2^40 does not fit 32 bits and its low 32 bits are all zero, so a plain narrowing cast would
  // silently give 0.
  EXPECT_THROW(Decoder<std::uint32_t>::decode(Json(std::uint64_t{1} << 40)), DecodeError);
  EXPECT_THROW(Decoder<std::uint64_t>::decode(Json(1.5)), DecodeError);
}

}  // namespace
}  // namespace lumafern
