// What a client's text message asks for (inbound::classify): the fast path for signals decides
// exactly what the full parse decides.

#include <gtest/gtest.h>

#include <string>

#include "inbound.h"

namespace lumafern::signaling::inbound {
namespace {

const std::string A(64, 'a'), B(64, 'b');

std::string target_of(const Action& action) {
  auto* signal = std::get_if<Signal>(&action);
  return signal ? to_hex(signal->target.data(), signal->target.size()) : "<no signal>";
}

TEST(Inbound, FastSignalsAreDecidedLikeTheFullParse) {
  struct Case {
    const char* name;
    std::string text;
    std::string target;  // the signal's target, or "<no signal>"
    bool fast;           // relayed as the client wrote the payload
  };
  const std::string t = R"("targetPeerId":")";
  const std::vector<Case> cases = {
      {"an ordinary signal", R"({"type":"signal",)" + t + A + R"(","payload":{"x":1}})", A, true},
      // The full parse takes the last of a repeated key.
      {"a repeated target", R"({"type":"signal",)" + t + A + R"(","payload":{},)" + t + B + R"("})",
       B, false},
      {"a repeated type", R"({"type":"signal",)" + t + A + R"(","payload":{},"type":"pong"})",
       "<no signal>", false},
      {"a repeated payload", R"({"type":"signal",)" + t + A + R"(","payload":{},"payload":1})",
       "<no signal>", false},
      {"a key written with an escape",
       R"({"type":"signal",)" + t + A + R"(","payload":{},"t\u0079pe":"pong"})", "<no signal>",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Action fast = classify(tc.text, Phase::registered, kMaxMessageChars);
    Action full = classify(tc.text, Phase::registered, kMaxMessageChars, false);
    EXPECT_EQ(fast.index(), full.index());
    EXPECT_EQ(target_of(fast), tc.target);
    EXPECT_EQ(target_of(full), tc.target);
    if (auto* signal = std::get_if<Signal>(&fast)) {
      EXPECT_EQ(!signal->borrowed.empty(), tc.fast);
      EXPECT_EQ(Json::parse(signal->payload()), Json::parse(std::get<Signal>(full).payload()));
    }
  }
}

}  // namespace
}  // namespace lumafern::signaling::inbound
