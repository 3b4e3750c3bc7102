// The server end to end: real WebSocket clients on 127.0.0.1 with real Ed25519 signatures.

#include <thread>

#include "test_support.h"
#include "ws_frame.h"

namespace lumafern::signaling::testing {
namespace {

bool is_lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Polls for state the server changes on its own time, so pred is called repeatedly and must not
// have side effects. The last call after the deadline catches a condition that came true during
// the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

Json signal_frame(const std::string& target, const std::string& sdp = "v=0") {
  return Json{
      {"type", "signal"}, {"targetPeerId", target}, {"payload", {{"type", "offer"}, {"sdp", sdp}}}};
}

// --- Registration -----------------------------------------------------------------------------

TEST(SignalingRegistration, ValidSignatureRegistersAndReceivesIceServersAndMap) {
  Config cfg = test_config();
  cfg.ice_servers = Json::parse(R"([{"urls": "stun:stun.example.org:3478"}])");
  cfg.geo = GeoPoint{52.5, 13.4};
  TestServer server(cfg);
  Identity alice = Identity::make();
  WsClient c(server.port());

  // The handshake is written out here to check each frame on its way; most other tests leave it to
  // register_client.
  c.send(register_frame(alice));
  Json challenge = c.recv_type("challenge");
  ASSERT_TRUE(challenge["nonce"].is_string());
  EXPECT_TRUE(is_lower_hex(challenge["nonce"].get<std::string>(), 64));
  c.send(Json{{"type", "challenge-response"},
              {"signature", alice.sign_hex(challenge["nonce"].get<std::string>())}});

  Json ice = c.recv_type("ice-servers");
  EXPECT_EQ(ice["servers"], cfg.ice_servers);
  Json map = c.recv_type("network-map");
  const Json& topology = map["topology"];
  // No network list is configured, so the server's own entry is the only one.
  ASSERT_EQ(topology["servers"].size(), 1u);
  EXPECT_EQ(topology["servers"][0]["url"], server.server().public_url());
  EXPECT_EQ(topology["servers"][0]["peerCount"], 1);
  EXPECT_EQ(topology["servers"][0]["geo"], Json::parse(R"({"lat":52.5,"lng":13.4})"));
  ASSERT_EQ(topology["peers"].size(), 1u);
  EXPECT_EQ(topology["peers"][0]["peerId"], alice.hex);
  EXPECT_EQ(topology["peers"][0]["displayName"], "Alice");
  // The fingerprint is the end of the id: substr(58) of 64 hex digits leaves the last six.
  EXPECT_EQ(topology["peers"][0]["fingerprint"], alice.hex.substr(58));
  // The key has to be present with the value null, since topology is const and a const Json must
  // not be indexed with a missing key.
  EXPECT_EQ(topology["peers"][0]["geo"], nullptr);
  EXPECT_EQ(server.server().stats().peers, 1u);
}

TEST(SignalingRegistration, EveryChallengeHasAFreshNonce) {
  TestServer server;
  Identity alice = Identity::make();
  WsClient a(server.port());
  WsClient b(server.port());
  // Both connections use the same key, so a nonce derived from the identity would come out equal.
  a.send(register_frame(alice, "d1"));
  b.send(register_frame(alice, "d2"));
  EXPECT_NE(a.recv_type("challenge")["nonce"], b.recv_type("challenge")["nonce"]);
}

TEST(SignalingRegistration, UpperCasePeerIdRegistersUnderTheLowerCaseId) {
  TestServer server;
  Identity alice = Identity::make();
  Identity bob = Identity::make();
  WsClient a(server.port());
  Json reg = register_frame(alice);
  std::string upper = alice.hex;
  // Digits pass through toupper unchanged, so only the letters a to f differ from the real id.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  reg["peerId"] = upper;
  a.send(reg);
  Json challenge = a.recv_type("challenge");
  a.send(Json{{"type", "challenge-response"},
              {"signature", alice.sign_hex(challenge["nonce"].get<std::string>())}});
  EXPECT_EQ(a.recv_type("network-map")["topology"]["peers"][0]["peerId"], alice.hex);

  WsClient b(server.port());
  register_client(b, bob);
  // Bob addresses the lower-case form, which shows that lookups and the map agree on one spelling.
  b.send(signal_frame(alice.hex));
  EXPECT_EQ(a.recv_type("signal")["fromPeerId"], bob.hex);
}

// One row of the table below. Each row sets one of the two functions: edit_register spoils the
// register frame, so no challenge is awaited, while sign leaves that frame alone and spoils the
// answer to the challenge.
struct BadRegistration {
  const char* name;
  std::function<void(Json& reg)> edit_register;
  // Signs the challenge wrongly when set.
  std::function<std::string(const Identity& self, const std::string& nonce)> sign;
  const char* error;
};

TEST(SignalingRegistration, BadRegistrationsGetAnErrorAndAClose) {
  Identity other = Identity::make();
  const std::vector<BadRegistration> cases = {
      {"signature by another key", nullptr,
       [&](const Identity&, const std::string& nonce) { return other.sign_hex(nonce); },
       "challenge verification failed"},
      {"signature over other bytes", nullptr,
       [](const Identity& self, const std::string&) { return self.sign_hex(std::string(64, 'a')); },
       "challenge verification failed"},
      {"signature not hex", nullptr,
       [](const Identity&, const std::string&) { return std::string(128, 'z'); },
       "challenge verification failed"},
      {"signature too short", nullptr,
       [](const Identity& self, const std::string& nonce) {
         // Still valid hex, but 126 of the 128 digits make 63 bytes, one short of an Ed25519
         // signature.
         return self.sign_hex(nonce).substr(0, 126);
       },
       "challenge verification failed"},
      {"peerId not hex", [](Json& r) { r["peerId"] = std::string(63, 'a') + "g"; }, nullptr,
       "invalid peerId"},
      {"peerId too short", [](Json& r) { r["peerId"] = std::string(62, 'a'); }, nullptr,
       "invalid peerId"},
      {"peerId not a string", [](Json& r) { r["peerId"] = 7; }, nullptr, "invalid peerId"},
      {"empty displayName", [](Json& r) { r["displayName"] = ""; }, nullptr, "invalid displayName"},
      {"displayName of 51 characters", [](Json& r) { r["displayName"] = std::string(51, 'n'); },
       nullptr, "invalid displayName"},
      {"missing deviceId", [](Json& r) { r.erase("deviceId"); }, nullptr, "invalid deviceId"},
      {"protocolVersion 1", [](Json& r) { r["protocolVersion"] = 1; }, nullptr,
       "unsupported protocolVersion"},
      {"geo out of range",
       [](Json& r) {
         // One degree past the largest latitude, with a longitude that is fine.
         r["geo"] = {{"lat", 91}, {"lng", 0}};
       },
       nullptr, "invalid geo"},
  };
  TestServer server;
  // Every case ends in a close, so each needs a connection of its own. The trace puts the case's
  // name into any failure message.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Identity self = Identity::make();
    WsClient c(server.port());
    Json reg = register_frame(self);
    // An unset std::function throws when called, so both hooks are tested before use.
    if (tc.edit_register) tc.edit_register(reg);
    c.send(reg);
    if (tc.sign) {
      Json challenge = c.recv_type("challenge");
      c.send(Json{{"type", "challenge-response"},
                  {"signature", tc.sign(self, challenge["nonce"].get<std::string>())}});
    }
    Json error = c.recv_type("error");
    EXPECT_EQ(error["message"], tc.error);
    EXPECT_EQ(c.wait_closed(), ws::kClosePolicyViolation);
  }
  EXPECT_EQ(server.server().stats().peers, 0u);
}

TEST(SignalingRegistration, DisplayNameLimitCountsCharactersNotBytes) {
  TestServer server;
  WsClient c(server.port());
  // 50 two-byte characters: 100 bytes, 50 characters.
  std::string name;
  // The escapes are the UTF-8 bytes of é. A limit counted in bytes would see 100 and refuse a name
  // that has no more than the allowed 50 characters.
  for (int i = 0; i < 50; ++i) name += "\xc3\xa9";
  Json map = register_client(c, Identity::make(), "d", name);
  EXPECT_EQ(map["topology"]["peers"][0]["displayName"], name);
}

TEST(SignalingRegistration, FramesBeforeRegistrationAreRefused) {
  TestServer server;
  Identity alice = Identity::make();
  Identity bob = Identity::make();
  WsClient b(server.port());
  // Bob is online before the early frames are sent, so the refusals can only be about the sender
  // and not about a missing target.
  register_client(b, bob);

  WsClient a(server.port());
  const std::vector<Json> early = {
      signal_frame(bob.hex),
      Json{{"type", "connect-to-peer"}, {"targetPeerId", bob.hex}},
      Json{{"type", "contact-request"}, {"targetPeerId", bob.hex}, {"displayName", "A"}},
      Json{{"type", "geo-update"}, {"geo", {{"lat", 1}, {"lng", 2}}}},
  };
  for (const auto& msg : early) {
    a.send(msg);
    Json error = a.recv_type("error");
    EXPECT_EQ(error["message"], "not registered") << msg.dump();
  }
  // A response without a challenge, and a pong, are answered / accepted without a close.
  a.send(Json{{"type", "challenge-response"}, {"signature", std::string(128, '0')}});
  EXPECT_EQ(a.recv_type("error")["message"], "no challenge pending");
  a.send(Json{{"type", "pong"}});

  // Nothing reached bob, and the connection can still register.
  for (const auto& seen : drain_until_probe(b)) EXPECT_NE(seen["type"], "signal") << seen.dump();
  register_client(a, alice);
  EXPECT_EQ(server.server().stats().peers, 2u);
}

TEST(SignalingRegistration, UnregisteredConnectionTimesOut) {
  Config cfg = test_config();
  // The client sends nothing at all, so a short timeout lets the test see the error and the close
  // quickly.
  cfg.registration_timeout = 150ms;
  TestServer server(cfg);
  WsClient c(server.port());
  EXPECT_EQ(c.recv_type("error")["message"], "registration timeout");
  EXPECT_EQ(c.wait_closed(), ws::kClosePolicyViolation);
  // The client can see the close before the server has dropped the connection from its count,
  // hence the polling.
  EXPECT_TRUE(eventually([&] { return server.server().stats().open_connections == 0; }));
}

// --- Relaying ---------------------------------------------------------------------------------

TEST(SignalingRelay, SignalCarriesTheSendersVerifiedIdEvenWhenTheFrameClaimsAnother) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make(), carol = Identity::make();
  WsClient a(server.port()), b(server.port());
  register_client(a, alice);
  register_client(b, bob);

  Json forged = signal_frame(bob.hex, "v=0 forged");
  // The sender claims to be carol. The relayed frame must name alice, whose key was verified, or
  // clients could not rely on fromPeerId.
  forged["fromPeerId"] = carol.hex;
  a.send(forged);
  Json got = b.recv_type("signal");
  EXPECT_EQ(got["fromPeerId"], alice.hex);
  EXPECT_EQ(got["payload"], forged["payload"]);
  EXPECT_FALSE(got.contains("targetPeerId"));

  // The payload arrives as the sender wrote it, spacing and escapes included.
  std::string spaced = R"({ "payload" : { "type" : "answer", "sdp" : "caf\u00e9 ✓" } ,)"
                       R"( "type":"signal", "targetPeerId" : ")" +
                       bob.hex + "\" }";
  // Sent as raw text because dump() would normalise the spacing, escapes and key order that this
  // case is about. The payload also comes before the type here.
  a.send_text(spaced);
  got = b.recv_type("signal");
  EXPECT_EQ(got["fromPeerId"], alice.hex);
  EXPECT_EQ(got["payload"]["sdp"], "café ✓");

  // The null and the 0 must survive the relay as they are, neither dropped nor merged. This one
  // runs from bob to alice, so both directions are covered.
  Json candidate = {{"type", "signal"},
                    {"targetPeerId", alice.hex},
                    {"payload",
                     {{"type", "ice-candidate"},
                      {"candidate", "candidate:1 1 udp 2122260223 10.0.0.2 49152 typ host"},
                      {"sdpMid", nullptr},
                      {"sdpMLineIndex", 0}}}};
  b.send(candidate);
  got = a.recv_type("signal");
  EXPECT_EQ(got["fromPeerId"], bob.hex);
  EXPECT_EQ(got["payload"], candidate["payload"]);
}

TEST(SignalingRelay, ContactRequestCarriesTheSendersVerifiedId) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port()), b(server.port());
  register_client(a, alice);
  register_client(b, bob);
  // fromPeerId names the target itself, and the quotes in the display name have to be escaped
  // again when the frame to bob is written.
  a.send(Json{{"type", "contact-request"},
              {"targetPeerId", bob.hex},
              {"displayName", "Alice \"A\""},
              {"fromPeerId", bob.hex}});
  Json got = b.recv_type("contact-request");
  EXPECT_EQ(got["fromPeerId"], alice.hex);
  EXPECT_EQ(got["displayName"], "Alice \"A\"");
}

TEST(SignalingRelay, ConnectResultTellsWhetherTheTargetIsRegistered) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make(), nobody = Identity::make();
  WsClient a(server.port()), b(server.port());
  register_client(a, alice);
  register_client(b, bob);

  a.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", bob.hex}});
  Json yes = a.recv_type("connect-result");
  EXPECT_EQ(yes["targetPeerId"], bob.hex);
  EXPECT_EQ(yes["connected"], true);
  EXPECT_FALSE(yes.contains("reason"));

  a.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", nobody.hex}});
  Json no = a.recv_type("connect-result");
  EXPECT_EQ(no["targetPeerId"], nobody.hex);
  EXPECT_EQ(no["connected"], false);
  EXPECT_TRUE(no["reason"].is_string());

  // The only connection of one's own identity is not a peer to connect to.
  a.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", alice.hex}});
  EXPECT_EQ(a.recv_type("connect-result")["connected"], false);

  // Once bob leaves, he is no longer connectable.
  b.drop();
  // The server learns of the dropped socket on its own time; asking before the count falls could
  // still find bob connected.
  ASSERT_TRUE(eventually([&] { return server.server().stats().peers == 1; }));
  a.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", bob.hex}});
  EXPECT_EQ(a.recv_type("connect-result")["connected"], false);
}

TEST(SignalingRelay, InvalidRelayFramesGetErrorsAndTheConnectionStays) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port());
  register_client(a, alice);
  // Bob never connects, so a frame whose fields are all in order ends in "peer not online". The
  // payload "offer" to the same absent target is reported as "invalid payload", which shows that
  // the fields are checked before the target is looked up.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"signal","targetPeerId":"xyz","payload":{}})", "invalid targetPeerId"},
      {R"({"type":"connect-to-peer","targetPeerId":5})", "invalid targetPeerId"},
      {R"({"type":"signal","targetPeerId":")" + bob.hex + R"(","payload":"offer"})",
       "invalid payload"},
      {R"({"type":"signal","targetPeerId":")" + bob.hex + R"(","payload":{}})", "peer not online"},
      {R"({"type":"contact-request","targetPeerId":")" + bob.hex + R"(","displayName":""})",
       "invalid displayName"},
      {R"({"type":"geo-update","geo":{"lat":10}})", "invalid geo"},
      {R"({"type":"register","peerId":")" + alice.hex + R"("})", "already registered"},
      {R"({"type":"dance"})", "unknown message type"},
      {R"({"type":"signal")", "invalid JSON"},
      {R"({"type":"signal","targetPeerId":")" + bob.hex + R"(","payload":{}} trailing)",
       "invalid JSON"},
      {R"({"type":"signal","targetPeerId":")" + bob.hex + "\",\"payload\":{\"sdp\":\"\xff\"}}",
       "invalid JSON"},
      {R"(["signal"])", "message must be an object with a string type"},
      {R"({"type":3})", "message must be an object with a string type"},
      {R"({"type":"signal","targetPeerId":")" + bob.hex + R"(","payload":{"a":)" +
           std::string(40, '[') + std::string(40, ']') + "}}",
       "message nested too deeply"},
  };
  for (const auto& [text, error] : cases) {
    // Sent as raw text, since several of these are not valid JSON and could not be built as a Json
    // value.
    a.send_text(text);
    EXPECT_EQ(a.recv_type("error")["message"], error) << text;
  }
  // The same connection still gets a normal answer after every error in the table, so none of them
  // closed it.
  a.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", bob.hex}});
  EXPECT_EQ(a.recv_type("connect-result")["connected"], false);
}

TEST(SignalingRelay, DevicesOfOneIdentityAllReceiveExceptTheSender) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a1(server.port()), a2(server.port()), b(server.port());
  register_client(a1, alice, "laptop");
  register_client(a2, alice, "phone");
  register_client(b, bob);
  // peers counts identities and registered_connections counts devices: alice with two devices and
  // bob with one make 2 and 3.
  EXPECT_EQ(server.server().stats().peers, 2u);
  EXPECT_EQ(server.server().stats().registered_connections, 3u);

  b.send(signal_frame(alice.hex, "to both"));
  EXPECT_EQ(a1.recv_type("signal")["payload"]["sdp"], "to both");
  EXPECT_EQ(a2.recv_type("signal")["payload"]["sdp"], "to both");

  // To one's own identity: the other device only.
  a1.send(signal_frame(alice.hex, "sync"));
  Json got = a2.recv_type("signal");
  EXPECT_EQ(got["fromPeerId"], alice.hex);
  // The absence of a frame cannot be waited for, so the probe sets the point up to which a1's
  // frames are looked through.
  for (const auto& seen : drain_until_probe(a1)) EXPECT_NE(seen["type"], "signal");
  // Unlike a lone connection asking for its own identity, this one has another device to reach, so
  // the answer is true.
  a1.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", alice.hex}});
  EXPECT_EQ(a1.recv_type("connect-result")["connected"], true);

  // One device leaving keeps the identity online.
  a2.drop();
  // The connections go from 3 to 2 while peers must stay at 2, because alice still has her laptop
  // online.
  ASSERT_TRUE(eventually([&] { return server.server().stats().registered_connections == 2; }));
  EXPECT_EQ(server.server().stats().peers, 2u);
  b.send(signal_frame(alice.hex, "still here"));
  EXPECT_EQ(a1.recv_type("signal")["payload"]["sdp"], "still here");
}

TEST(SignalingRelay, SameDeviceRegisteringAgainReplacesItsOldConnection) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient old_conn(server.port()), b(server.port());
  register_client(old_conn, alice, "laptop");
  register_client(b, bob);
  WsClient new_conn(server.port());
  // Same identity and same device id as old_conn. With another device id both would stay, as in
  // the test before.
  register_client(new_conn, alice, "laptop");

  EXPECT_EQ(old_conn.recv_type("error")["message"],
            "replaced by a newer connection of this device");
  EXPECT_EQ(old_conn.wait_closed(), ws::kClosePolicyViolation);
  b.send(signal_frame(alice.hex, "latest"));
  EXPECT_EQ(new_conn.recv_type("signal")["payload"]["sdp"], "latest");
  // The new laptop connection and bob's; the replaced one must no longer be counted.
  EXPECT_EQ(server.server().stats().registered_connections, 2u);
  EXPECT_EQ(server.server().stats().peers, 2u);
}

// --- Network map ------------------------------------------------------------------------------

TEST(SignalingMap, ChangesInThePeerSetReachEveryoneAndGeoUpdatesTheOwnEntry) {
  Config cfg = test_config();
  cfg.network = parse_network(Json::parse(
      R"([{"url":"wss://b.example.net","geo":{"lat":48.1,"lng":11.6},"version":"0.6.4"},
          {"url":"ws://c.example.net:7730","geo":null}])"));
  TestServer server(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port());
  Json map = register_client(a, alice);
  const Json& servers = map["topology"]["servers"];
  // The server's own entry comes first and the two configured ones follow in their order, which is
  // why the checks below read peerCount from index 0.
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[1]["url"], "wss://b.example.net");
  EXPECT_EQ(servers[1]["version"], "0.6.4");
  EXPECT_EQ(servers[2]["geo"], nullptr);

  // The maps that reach `a` until one satisfies `done` (a slow machine may deliver the debounced
  // map of an earlier change first).
  auto map_until = [&](auto done) {
    // Gives up after five maps, or as soon as recv_type returns null. The caller then holds a Json
    // without the expected values, so its own checks fail instead of the test hanging.
    for (int i = 0; i < 5; ++i) {
      Json m = a.recv_type("network-map");
      if (m.is_null() || done(m)) return m;
    }
    return Json();
  };
  WsClient b(server.port());
  register_client(b, bob);
  Json update =
      map_until([](const Json& m) { return m["topology"]["servers"][0]["peerCount"] == 2; });
  EXPECT_EQ(update["topology"]["servers"][0]["peerCount"], 2);
  // Each client sees its own entry only.
  ASSERT_EQ(update["topology"]["peers"].size(), 1u);
  EXPECT_EQ(update["topology"]["peers"][0]["peerId"], alice.hex);

  a.send(Json{{"type", "geo-update"}, {"geo", {{"lat", -33.9}, {"lng", 151.2}}}});
  const Json moved_geo = Json::parse(R"({"lat":-33.9,"lng":151.2})");
  Json moved =
      map_until([&](const Json& m) { return m["topology"]["peers"][0]["geo"] == moved_geo; });
  EXPECT_EQ(moved["topology"]["peers"][0]["geo"], moved_geo);

  b.drop();
  // Bob's leaving lowers the count from 2 to 1, and the new map must still carry the position
  // alice sent earlier.
  Json after =
      map_until([](const Json& m) { return m["topology"]["servers"][0]["peerCount"] == 1; });
  EXPECT_EQ(after["topology"]["servers"][0]["peerCount"], 1);
  EXPECT_EQ(after["topology"]["peers"][0]["geo"], moved_geo);
}

TEST(SignalingMap, ALongServerListIsCutToFitTheClientsLimits) {
  Config cfg = test_config();
  Json network = Json::array();
  // An entry is about 38 characters with its comma, so 6000 of them come to well over 200,000.
  for (int i = 0; i < 6000; ++i) {
    network.push_back({{"url", "wss://node-" + std::to_string(i) + ".example.net"}});
  }
  cfg.network = parse_network(network);
  TestServer server(cfg);
  WsClient a(server.port());
  Json map = register_client(a, Identity::make());
  // size() counts bytes, which equals the number of characters here because the content is plain
  // ASCII.
  EXPECT_LE(map.dump().size(), kMaxMessageChars);
  EXPECT_LE(map["topology"]["servers"].size(), kMaxMapEntries);
  // An empty list would also meet both upper limits, so this makes sure that a useful part of the
  // list remains.
  EXPECT_GT(map["topology"]["servers"].size(), 100u);
}

// --- Health and HTTP --------------------------------------------------------------------------

TEST(SignalingHttp, HealthCountsNodesAndOnlinePeers) {
  Config cfg = test_config();
  cfg.network = parse_network(Json::parse(R"([{"url":"wss://b.example.net"}])"));
  TestServer server(cfg);
  auto empty = http_get(server.port(), "/health");
  EXPECT_EQ(empty.status, 200);
  // The two nodes are this server and the one entry in its network list; the list is counted
  // without asking that server anything.
  EXPECT_EQ(Json::parse(empty.body),
            Json::parse(R"({"nodes":2,"peers":0,"mailboxEnvelopes":0,"mailboxBytes":0})"));
  EXPECT_EQ(empty.allow_origin, "*");

  Identity alice = Identity::make(), bob = Identity::make();
  // Four sockets but two counted peers: a1 and a2 share one identity, and pending stops after its
  // challenge.
  WsClient a1(server.port()), a2(server.port()), b(server.port()), pending(server.port());
  register_client(a1, alice, "d1");
  register_client(a2, alice, "d2");
  register_client(b, bob);
  pending.send(register_frame(Identity::make()));  // not verified: not counted
  pending.recv_type("challenge");
  EXPECT_EQ(Json::parse(http_get(server.port(), "/health").body)["peers"], 2);

  b.drop();
  EXPECT_TRUE(eventually(
      [&] { return Json::parse(http_get(server.port(), "/health").body)["peers"] == 1; }));
}

TEST(SignalingHttp, OtherRequestsGetJsonErrors) {
  TestServer server;
  struct Case {
    std::string target;
    http::verb method;
    int status;
  };
  // "/" exists only for WebSocket clients, so a plain GET gets 426, Upgrade Required. The query
  // string on /health must not keep the path from matching.
  for (const auto& [target, method, status] : std::vector<Case>{
           {"/nope", http::verb::get, 404},
           {"/", http::verb::get, 426},
           {"/health", http::verb::post, 405},
           {"/health?x=1", http::verb::get, 200},
       }) {
    auto r = http_get(server.port(), target, method);
    EXPECT_EQ(r.status, status) << target;
    // With exceptions off, a body that is not JSON gives a discarded value, so is_object() fails
    // the check instead of ending the test.
    auto body = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << r.body;
    if (status != 200) {
      EXPECT_TRUE(body["error"].is_string()) << r.body;
    }
  }
}

// --- Limits -----------------------------------------------------------------------------------

TEST(SignalingLimits, FramesOverTheSizeLimitAreClosed) {
  TestServer server;
  Identity alice = Identity::make();
  // Fills the sdp so that the frame has exactly total_chars characters. The total must be at least
  // as long as head and tail together, as the unsigned subtraction would wrap otherwise.
  auto padded_signal = [&](std::size_t total_chars) {
    std::string head = R"({"type":"signal","targetPeerId":")" + std::string(64, 'a') +
                       R"(","payload":{"type":"offer","sdp":")";
    std::string tail = "\"}}";
    return head + std::string(total_chars - head.size() - tail.size(), 's') + tail;
  };
  {
    WsClient c(server.port());
    register_client(c, alice);
    c.send_text(padded_signal(kMaxMessageChars));
    EXPECT_EQ(c.recv_type("error")["message"], "peer not online");  // accepted and handled
    // The frame of exactly kMaxMessageChars was handled; one character more must close the
    // connection, which pins the limit as inclusive.
    c.send_text(padded_signal(kMaxMessageChars + 1));
    EXPECT_EQ(c.wait_closed(), ws::kCloseMessageTooBig);
  }
  {
    // Characters, not bytes: 30000 three-byte characters are 90000 bytes but within the limit.
    WsClient c(server.port());
    register_client(c, alice, "d2");
    std::string sdp;
    for (int i = 0; i < 30000; ++i) sdp += "\xe2\x82\xac";
    c.send(signal_frame(std::string(64, 'b'), sdp));
    // This error comes from looking up the target, so the large frame was read and parsed in full.
    EXPECT_EQ(c.recv_type("error")["message"], "peer not online");
  }
  {
    // Before registration only small frames are read at all.
    WsClient c(server.port());
    // The content is a harmless pong behind 5000 spaces, 5015 characters in all. A registered
    // client may send far longer frames, so it is the smaller limit before registration that
    // closes this one.
    c.send_text(std::string(5000, ' ') + R"({"type":"pong"})");
    EXPECT_EQ(c.wait_closed(), ws::kCloseMessageTooBig);
  }
}

TEST(SignalingLimits, RelayedFrameThatWouldOutgrowTheLimitIsNotSent) {
  TestServer server;
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port()), b(server.port());
  register_client(a, alice);
  register_client(b, bob);
  // A frame the server parses fully (here: an escaped key) has its payload written back, and
  // 1e5 comes back as 100000.0: the incoming frame fits, the relayed one would not.
  std::string head =
      R"({"t\u0079pe":"signal","targetPeerId":")" + bob.hex + R"(","payload":{"n":[)";
  // Each number with its comma takes 4 characters coming in and 9 going out as 100000.0. Nearly
  // 10,000 of them fill a frame just under 40,000 characters, and written back they would come to
  // almost 90,000.
  std::string numbers = "1e5";
  while (head.size() + numbers.size() + 8 < 40000) numbers += ",1e5";
  a.send_text(head + numbers + "]}}");
  // The sender is told and bob receives nothing, so the frame is neither cut short nor lost in
  // silence.
  EXPECT_EQ(a.recv_type("error")["message"], "message too large");
  for (const auto& seen : drain_until_probe(b)) EXPECT_NE(seen["type"], "signal");
}

TEST(SignalingLimits, MessageRateIsLimitedPerConnection) {
  Config cfg = test_config();
  cfg.rate_limit = 1;
  cfg.rate_burst = 10;
  TestServer server(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port()), b(server.port());
  register_client(a, alice);  // register + challenge-response: 2 of the burst
  register_client(b, bob);
  // Eight of the ten are left after registering, so at least 8 of the 12 signals get through. At
  // one more per second the upper bound of 10 leaves room for about two seconds of refill on a
  // slow machine.
  for (int i = 0; i < 12; ++i) a.send(signal_frame(bob.hex, std::to_string(i)));
  EXPECT_EQ(a.recv_type("error")["message"], "rate limit exceeded");
  int delivered = 0;
  // Each comparison adds 1 for a signal and 0 for any other frame.
  for (const auto& seen : drain_until_probe(b)) delivered += seen["type"] == "signal";
  EXPECT_GE(delivered, 8);
  EXPECT_LE(delivered, 10);
  // Going a little over the limit costs the frames, not the connection; the next test covers the
  // flood that does close it.
  EXPECT_FALSE(a.closed());
}

TEST(SignalingLimits, FloodingFarPastTheLimitCloses) {
  Config cfg = test_config();
  cfg.rate_limit = 1;
  cfg.rate_burst = 5;
  TestServer server(cfg);
  WsClient a(server.port());
  register_client(a, Identity::make());
  // Pongs count against the limit too. Registering spends 2 of the burst of 5, so about 3 of these
  // pass and the other 17 or so are over the limit.
  for (int i = 0; i < 20; ++i) a.send(Json{{"type", "pong"}});
  EXPECT_EQ(a.wait_closed(), ws::kClosePolicyViolation);
}

TEST(SignalingLimits, ASlowReaderIsClosedInsteadOfBufferedWithoutBound) {
  Config cfg = test_config();
  // Turns the rate limit off, so that the flood reaches bob's queue instead of being refused at
  // alice's end.
  cfg.rate_limit = 0;
  // 256 KiB hold about four of the frames of 60,000 characters sent below, so the queue overflows
  // soon after the kernel's buffers are full.
  cfg.max_queue_bytes = 256 * 1024;
  TestServer server(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient a(server.port()), b(server.port());
  register_client(a, alice);
  register_client(b, bob);
  // b never reads again; a sends far more than the kernel buffers and the queue can hold.
  std::string sdp(60000, 's');
  Json frame = signal_frame(bob.hex, sdp);
  std::string text = frame.dump();
  bool closed = false;
  for (int i = 0; i < 2000 && !closed; ++i) {
    a.send_text(text);
    // Looks at the peer count after every 50th frame to stop early. If b were never closed, the
    // loop would still end after 2000 frames, about 120 MB.
    if (i % 50 == 49) closed = server.server().stats().peers == 1;
  }
  EXPECT_TRUE(eventually([&] { return server.server().stats().peers == 1; }));
}

TEST(SignalingLimits, ConnectionsOverTheLimitAreRefused) {
  Config cfg = test_config();
  cfg.max_connections = 2;
  TestServer server(cfg);
  WsClient a(server.port()), b(server.port());
  // The constructor throws when the server does not accept the connection, so a third client fails
  // right here.
  EXPECT_THROW(WsClient c(server.port()), std::runtime_error);
  a.drop();
  // d may only connect once the server has noticed that a is gone, otherwise it would be refused
  // as well.
  EXPECT_TRUE(eventually([&] { return server.server().stats().open_connections == 1; }));
  WsClient d(server.port());
  register_client(d, Identity::make());
}

TEST(SignalingLimits, BinaryFramesAreRefused) {
  TestServer server;
  WsClient c(server.port());
  c.send_binary("\x01\x02");
  // The close code names the frame type as the reason, not a policy violation, even though the
  // client has not registered.
  EXPECT_EQ(c.wait_closed(), ws::kCloseUnsupportedData);
}

// --- Heartbeat --------------------------------------------------------------------------------

TEST(SignalingHeartbeat, PongsKeepTheClientAndSilenceClosesIt) {
  Config cfg = test_config();
  cfg.ping_interval = 100ms;
  cfg.pong_timeout = 500ms;
  TestServer server(cfg);
  Identity alice = Identity::make(), bob = Identity::make();
  WsClient answering(server.port()), silent(server.port());
  register_client(answering, alice);
  register_client(silent, bob);

  // Four pings 100 ms apart are answered over some 400 ms, so the last pong is still fresh when
  // the other client's 500 ms of silence run out.
  for (int i = 0; i < 4; ++i) {
    answering.recv_type("ping", 1000ms);
    answering.send(Json{{"type", "pong"}});
  }
  // Shows that the silent client did get a ping, so it is closed for not answering and not for
  // lack of a question.
  silent.recv_type("ping", 1000ms);
  EXPECT_EQ(silent.wait_closed(3000ms), ws::kClosePolicyViolation);
  EXPECT_FALSE(answering.closed());
  EXPECT_EQ(server.server().stats().peers, 1u);
  answering.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", bob.hex}});
  EXPECT_EQ(answering.recv_type("connect-result")["connected"], false);
}

// --- Shutdown ---------------------------------------------------------------------------------

TEST(SignalingServer, StopsWithClientsConnected) {
  // Held by pointer so that reset() stops the server at a chosen moment while both clients are
  // still alive.
  auto server = std::make_unique<TestServer>();
  WsClient a(server->port()), b(server->port());
  register_client(a, Identity::make());
  // b stays in the middle of its handshake, so the stop has to deal with a registered and an
  // unregistered connection at once.
  b.send(register_frame(Identity::make()));
  auto started = std::chrono::steady_clock::now();
  server.reset();
  // The clients do not leave by themselves, so stopping must not wait for them to go.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Accepts a close code as well as a connection that simply ended.
  EXPECT_TRUE(a.wait_closed().has_value() || a.closed());
}

}  // namespace
}  // namespace lumafern::signaling::testing
