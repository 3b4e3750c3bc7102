// `lumafern-cli invoke`: standard output carries the JSON answer and nothing else, so that it can
// be piped into a JSON reader; start-up diagnostics and errors go to standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "db/migrations.h"
#include "test_support.h"

namespace lumafern {
namespace {

struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `lumafern-cli invoke CMD [ARGS]` on the data directory `data`.
CliRun invoke_cli(const testing::TempDir& scratch, const std::filesystem::path& data,
                  const std::string& cmd, const std::string& args = "") {
  const auto out = scratch / "stdout", err = scratch / "stderr";
  std::string command =
      "LUMAFERN_DATA_DIR='" + data.string() + "' '" + LUMAFERN_CLI_PATH + "' invoke " + cmd;
  if (!args.empty()) command += " '" + args + "'";
  command += " >'" + out.string() + "' 2>'" + err.string() + "'";
  CliRun run;
  int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_all(out);
  run.err = read_all(err);
  return run;
}

TEST(CliInvoke, StandardOutputIsOnlyTheAnswer) {
  testing::TempDir scratch;
  // A data directory that does not exist yet: created, migrated, then asked.
  const auto data = scratch / "new-profile";

  CliRun version = invoke_cli(scratch, data, "db_get_migration_version");
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::to_string(db::migrations::kCurrentVersion) + "\n");
  EXPECT_NE(version.err.find("[db] migrations complete"), std::string::npos) << version.err;

  // Second start: nothing to migrate, still nothing but the answer on stdout.
  CliRun messages = invoke_cli(scratch, data, "db_get_all_messages");
  EXPECT_EQ(messages.status, 0) << messages.err;
  EXPECT_EQ(Json::parse(messages.out), Json::array());
  EXPECT_NE(messages.err.find("[db] schema up to date"), std::string::npos) << messages.err;

  CliRun failed = invoke_cli(scratch, data, "db_get_messages", R"({"peerId1": 1})");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("invalid args `peerId1` for command `db_get_messages`"),
            std::string::npos)
      << failed.err;

  // A number beyond double's range is malformed JSON like any syntax error.
  CliRun overflow = invoke_cli(scratch, data, "db_get_messages", R"({"peerId1": 1e400})");
  EXPECT_EQ(overflow.status, 1);
  EXPECT_EQ(overflow.out, "");
  EXPECT_NE(overflow.err.find("malformed JSON arguments: [json.exception.out_of_range"),
            std::string::npos)
      << overflow.err;
}

}  // namespace
}  // namespace lumafern
