/*
 * Pins the TURN credential format and the ICE server list built on it. Fixed vectors check
 * turn_credential first, and the second test then relies on that function to check the entry
 * ice_servers_for adds once URLs, a secret and a lifetime are configured. Time is passed in as a
 * plain number, so the results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "turn.h"

namespace lumafern::signaling {
namespace {

// Expected passwords computed independently with Python's hmac, hashlib and base64.
TEST(SignalingTurn, CredentialMatchesKnownVectors) {
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    std::string secret;
    std::string peer;
    int64_t expires;
    std::string password;
  };
  // The first secret ends in two bytes above 0x7F, so a change that treats secrets as anything but
  // raw bytes shows up here.
  const Case cases[] = {
      {"test-secret-\xc3\xa9", abab, 1767225600, "Sw7fgdA9TE9RU2MOoZRh07Xna13="},
      {"north", hex, 1700000000, "Bv4UCAUTaLYJ504GZ1PEKw7qt6E="},
  };
  for (const auto& c : cases) {
    auto cred = turn_credential(c.secret, c.peer, c.expires);
    EXPECT_EQ(cred.username, std::to_string(c.expires) + ":" + c.peer);
    EXPECT_EQ(cred.credential, c.password) << c.secret;
  }
}

TEST(SignalingTurn, IceServersCarryACredentialPerClientAndNeverTheSecret) {
  Config cfg;
  cfg.ice_servers = Json::parse(R"([{"urls":"stun:stun.example.org"}])");
  const std::string peer(64, 'c');
  EXPECT_EQ(ice_servers_for(cfg, peer, 1000), cfg.ice_servers);  // no TURN configured

  cfg.turn_urls = {"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"};
  cfg.turn_secret = "north";
  cfg.turn_ttl = std::chrono::seconds(600);
  Json list = ice_servers_for(cfg, peer, 1000);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], cfg.ice_servers[0]);
  EXPECT_EQ(list[1]["urls"], Json(cfg.turn_urls));
  // 1600 is the time passed in, 1000, plus the 600-second lifetime.
  EXPECT_EQ(list[1]["username"], "1600:" + peer);
  EXPECT_EQ(list[1]["credential"], turn_credential("north", peer, 1600).credential);
  // Searches the whole serialized list, so the secret turning up in any field fails.
  EXPECT_EQ(list.dump().find("north"), std::string::npos);
  // Parses as the list the configuration file gives.
  EXPECT_NO_THROW(parse_ice_servers(list));
}

}  // namespace
}  // namespace lumafern::signaling
