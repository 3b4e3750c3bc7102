/*
 * Tests the routing functions directly, without a server or sockets. route() takes the number of
 * local connections, the known holders with their expiry times, this instance's name and the
 * current time, and yields whether the peer is online and which other instances hold it.
 * encode_relay and decode_relay are checked as a pair, on a round trip and on malformed messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing.h"

namespace lumafern::signaling::routing {
namespace {

TEST(SignalingRouting, DecidesBetweenLocalRemoteAndNotOnline) {
  const int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::size_t local;
    std::vector<Holder> holders;
    bool online;
    std::vector<std::string> instances;
  };
  // An entry is live only while its time lies after now: now + 1 counts, now itself does not. The
  // entry named "self" never becomes a target.
  const std::vector<Case> cases = {
      {"local hit, nothing elsewhere", 1, {{"self", now + 5000}}, true, {}},
      {"remote instance", 0, {{"b", now + 5000}}, true, {"b"}},
      {"local and remote devices", 2, {{"self", now + 5000}, {"b", now + 1}}, true, {"b"}},
      {"unknown identity", 0, {}, false, {}},
      {"only this instance's entry, gone locally", 0, {{"self", now + 5000}}, false, {}},
      {"expired remote entry", 0, {{"b", now}, {"c", now - 1}}, false, {}},
      {"expired and live", 0, {{"b", now - 10}, {"c", now + 10}}, true, {"c"}},
      {"duplicate entries", 0, {{"b", now + 1}, {"b", now + 2}}, true, {"b"}},
  };
  for (const auto& c : cases) {
    Route r = route(c.local, c.holders, "self", now);
    EXPECT_EQ(r.online(), c.online) << c.name;
    EXPECT_EQ(r.local, c.local > 0) << c.name;
    EXPECT_EQ(r.instances, c.instances) << c.name;
  }
}

TEST(SignalingRouting, RelayMessagesRoundTripAndRefuseGarbage) {
  const std::string hex(64, 'a');
  const std::string frame = R"({"type":"signal","fromPeerId":"b","payload":{}})";
  const std::string message = encode_relay(hex, frame);
  auto decoded = decode_relay(message);  // views into `message`
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first[0], 0xaa);
  EXPECT_EQ(decoded->second, frame);
  // In order: nothing at all, an id with no frame after it, an id one digit short so that '{'
  // falls in its place, and an id that starts with non-hex letters.
  for (std::string bad : {std::string(), hex, std::string(63, 'a') + "{}", "zz" + hex + "{}"}) {
    EXPECT_FALSE(decode_relay(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumafern::signaling::routing
