/*
 * Checks how command-line flags, environment variables and JSON lists become settings, and which
 * inputs are refused with ConfigError. The command-line tests go through parse(), which gives
 * parse_command_line an argument list and a lookup into a map in place of the process environment.
 * The ICE and network lists are parsed as JSON first and handed straight to their own functions.
 * The tests share no state; the one that needs secret files writes them to a temporary directory
 * and removes it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config.h"

namespace lumafern::signaling {
namespace {

// Takes args by value because the program name is inserted in front, where argv[0] belongs. The
// lookup returns null for a variable that is not in env; the pointers it does return point into
// env and are valid only until this function returns.
CommandLine parse(std::vector<const char*> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "lumafern-signaling");
  return parse_command_line(static_cast<int>(args.size()), args.data(),
                            [&](const char* name) -> const char* {
                              auto it = env.find(name);
                              return it == env.end() ? nullptr : it->second.c_str();
                            });
}

TEST(SignalingConfig, DefaultsEnvironmentAndFlags) {
  Config d = parse({}).config;
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 7730);
  EXPECT_FALSE(d.geo);

  // Mixes both spellings of a flag, "--lat=48.1" in one argument and "--lng" with its value in the
  // next. The port is set twice, 0 by flag and 9000 by variable, while host and ping interval come
  // from the environment alone.
  auto cl =
      parse({"--port", "0", "--lat=48.1", "--lng", "11.6", "--public-url", "wss://sig.example.net"},
            {{"LUMAFERN_SIGNALING_PORT", "9000"},
             {"LUMAFERN_SIGNALING_HOST", "0.0.0.0"},
             {"LUMAFERN_SIGNALING_PING_INTERVAL_MS", "20000"}});
  EXPECT_EQ(cl.config.port, 0);  // the flag wins
  EXPECT_EQ(cl.config.host, "0.0.0.0");
  EXPECT_EQ(cl.config.ping_interval, std::chrono::milliseconds(20000));
  ASSERT_TRUE(cl.config.geo);
  EXPECT_DOUBLE_EQ(cl.config.geo->lat, 48.1);
  EXPECT_EQ(cl.config.public_url, "wss://sig.example.net");
}

TEST(SignalingConfig, RefusesBadValues) {
  // Each row must be refused on its own. Some values are malformed or out of range, such as port
  // 70000 or latitude 91; others are valid but lack their partner, such as a latitude without a
  // longitude. In the last row URL and secret are fine, so only the lifetime of 5 can be the
  // cause.
  const std::vector<std::vector<const char*>> bad = {
      {"--port", "70000"},
      {"--port", "12ab"},
      {"--lat", "10"},
      {"--lat", "91", "--lng", "0"},
      {"--public-url", "http://x"},
      {"--rate-limit", "-1"},
      {"--log-level", "loud"},
      {"--nope", "1"},
      {"--port"},
      {"--ice-servers", "/nonexistent/ice.json"},
      {"--redis", "http://127.0.0.1:6379"},
      {"--redis", "redis://:6379"},
      {"--redis", "redis://h:0"},
      {"--redis", "redis://user:pw@h:6379"},
      {"--instance-id", "a/b"},
      {"--turn-url", "stun:127.0.0.1:3478", "--turn-secret", "s"},
      {"--turn-url", "turn:127.0.0.1:3478"},  // without a secret
      {"--turn-secret", "s"},                 // without a url
      {"--turn-url", "turn:h", "--turn-secret", "s", "--turn-ttl-s", "5"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(parse(args), ConfigError) << args[0];
  }
}

TEST(SignalingConfig, RedisAndTurnSettings) {
  auto cl = parse({"--redis", "redis://10.0.0.2:6380", "--turn-url",
                   "turn:t.example.org:3478,turns:t.example.org:5349"},
                  {{"LUMAFERN_SIGNALING_TURN_SECRET", "from-env"}});
  EXPECT_EQ(cl.config.redis_host, "10.0.0.2");
  EXPECT_EQ(cl.config.redis_port, 6380);
  EXPECT_EQ(cl.config.turn_urls.size(), 2u);
  EXPECT_EQ(cl.config.turn_secret, "from-env");
  // With no port in the URL, the second member of the result falls back to 6379.
  auto def = parse_redis_url("redis://localhost");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->second, 6379);
  // The secret never appears in an error.
  try {
    parse({"--turn-secret", "hush", "--turn-ttl-s", "1"});
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()).find("hush"), std::string::npos);
  }
}

// The packaged service hands the secret over as a file only it can read (an empty one when
// TURN is not configured).
TEST(SignalingConfig, TurnSecretFromAFile) {
  auto dir =
      std::filesystem::temp_directory_path() /
      ("lumafern-secret-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of its statement, which closes the file, so the
  // text is on disk before the path is returned.
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string full = write("full", "s3cret value\n");
  const std::string empty = write("empty", "");
  const std::string turn = "turn:t.example.org:3478";

  auto cl = parse({"--turn-url", turn.c_str(), "--turn-secret-file", full.c_str()});
  EXPECT_EQ(cl.config.turn_secret, "s3cret value");  // the line, without its line feed
  // An empty file counts as no secret, so it passes without a TURN URL, although a real secret
  // without one is refused.
  EXPECT_TRUE(parse({"--turn-secret-file", empty.c_str()}).config.turn_secret.empty());
  // An empty file keeps a secret given in the environment.
  cl = parse({"--turn-url", turn.c_str(), "--turn-secret-file", empty.c_str()},
             {{"LUMAFERN_SIGNALING_TURN_SECRET", "from-env"}});
  EXPECT_EQ(cl.config.turn_secret, "from-env");
  // TURN without any secret, and a file that cannot be read, are refused.
  EXPECT_THROW(parse({"--turn-url", turn.c_str(), "--turn-secret-file", empty.c_str()}),
               ConfigError);
  const std::string missing = (dir / "missing").string();
  EXPECT_THROW(parse({"--turn-secret-file", missing.c_str()}), ConfigError);
  std::filesystem::remove_all(dir);
}

TEST(SignalingConfig, ValidatesIceAndNetworkFiles) {
  EXPECT_NO_THROW(parse_ice_servers(Json::parse(
      R"([{"urls":"stun:s.example.org"},{"urls":["turn:t.example.org"],"username":"u","credential":"c"}])")));
  // In turn: an object instead of a list, an entry without urls, an empty urls list, and a
  // credential that is not a string.
  for (const char* bad : {R"({})", R"([{"username":"u"}])", R"([{"urls":[]}])",
                          R"([{"urls":"stun:x","credential":5}])"}) {
    EXPECT_THROW(parse_ice_servers(Json::parse(bad)), ConfigError) << bad;
  }
  auto network = parse_network(
      Json::parse(R"([{"url":"wss://b.example.net","geo":{"lat":1,"lng":2}},{"url":"ws://c:1"}])"));
  ASSERT_EQ(network.size(), 2u);
  EXPECT_TRUE(network[0].geo);
  EXPECT_FALSE(network[1].geo);
  // In turn: a scheme other than ws or wss, a geo with only a latitude, and a version given as a
  // number.
  for (const char* bad : {R"([{"url":"https://b"}])", R"([{"url":"wss://b","geo":{"lat":1}}])",
                          R"([{"url":"wss://b","version":2}])"}) {
    EXPECT_THROW(parse_network(Json::parse(bad)), ConfigError) << bad;
  }
}

}  // namespace
}  // namespace lumafern::signaling
