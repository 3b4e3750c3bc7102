// The identity lifecycle across processes, through `lumafern-cli batch`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "crypto_fixture.h"
#include "test_support.h"

namespace lumafern {
namespace {

using testing::fx;

// Runs one `lumafern-cli batch` process on `dir` with the given requests; returns its answers.
std::vector<Json> batch(const testing::TempDir& dir, const std::vector<Json>& requests) {
  // The request file lies in the data directory itself and is overwritten by the next batch.
  const auto input = dir / "requests.jsonl";
  {
    // The inner scope closes the stream, so the requests are on disk before the shell opens the
    // file. An unindented dump escapes newlines inside strings, which keeps one request on one
    // line.
    std::ofstream out(input);
    for (const auto& r : requests) out << r.dump() << '\n';
  }
  // Single quotes protect spaces in the paths, but a path containing a single quote would break
  // the command. Diagnostics on stderr are dropped so that only answers reach the parser.
  const std::string command = "LUMAFERN_DATA_DIR='" + dir.path().string() + "' '" +
                              LUMAFERN_CLI_PATH + "' batch < '" + input.string() + "' 2>/dev/null";
  std::vector<Json> answers;
  // popen gives a pipe in one direction only, which is why the input comes from a file.
  FILE* pipe = ::popen(command.c_str(), "r");
  // No answers come back if the pipe cannot be opened, and the callers' comparisons then fail.
  if (!pipe) return answers;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  ::pclose(pipe);
  // Splits the output at newlines; text after the last newline is ignored, and a line that is not
  // JSON throws.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    answers.push_back(Json::parse(text.substr(start, end - start)));
  }
  return answers;
}

Json request(const char* cmd, Json args = Json::object()) {
  return Json{{"cmd", cmd}, {"args", std::move(args)}};
}
// Commands without a result answer null, so ok() is their expected answer.
Json ok(Json value = nullptr) {
  return Json{{"ok", true}, {"value", std::move(value)}};
}
Json err(const char* text) {
  return Json{{"ok", false}, {"error", text}};
}

// The three processes share nothing but the directory: what is on disk carries over, the unlocked
// state does not.
TEST(IdentityCli, LifecycleAcrossRestarts) {
  testing::TempDir dir;
  const std::string pw = fx("alice", "password");
  auto first =
      batch(dir, {request("setup_identity",
                          {{"username", "alice"}, {"password", pw}, {"displayName", "Alice"}}),
                  request("is_unlocked")});
  EXPECT_EQ(Json(first), Json({ok(), ok(true)}));

  const Json info = {{"public_key", fx("alice", "peer_id")},
                     {"fingerprint", fx("alice", "fingerprint")},
                     {"display_name", "Alice"}};
  const auto& rot = testing::crypto_fixture()["rotation"];
  auto second =
      batch(dir, {request("is_unlocked"), request("unlock_identity", {{"password", "not it"}}),
                  request("unlock_identity", {{"password", pw}}), request("get_identity_info"),
                  request("rotate_identity", {{"currentPassword", pw},
                                              {"newUsername", rot["new_username"]},
                                              {"newPassword", rot["new_password"]}})});
  // The answers are indexed up to 4 below, so a short list must stop the test here.
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0], ok(false));
  EXPECT_EQ(second[1], err("Wrong password"));
  EXPECT_EQ(second[2], ok());
  EXPECT_EQ(second[3], ok(info));
  // The record comes from the second process and is verified by the third.
  const Json record = second[4]["value"];
  EXPECT_EQ(record["signature"], rot["signature"]);

  // Verification comes first, while this process is still locked, so it needs no loaded identity.
  // The unlock then passes only the new password, the username coming from disk.
  auto third =
      batch(dir, {request("verify_key_exchange", {{"senderEd25519PubHex", record["old_public_key"]},
                                                  {"x25519PublicHex", record["new_public_key"]},
                                                  {"signatureHex", record["signature"]}}),
                  request("unlock_identity", {{"password", rot["new_password"]}}),
                  request("reset_identity"), request("has_identity")});
  EXPECT_EQ(Json(third), Json({ok(true), ok(), ok(), ok(false)}));
}

}  // namespace
}  // namespace lumafern
