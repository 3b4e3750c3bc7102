// GET /metrics: the Prometheus text writer, the server's metric families, what a client's
// visit changes, and that the TURN secret shows up in no metric, log line or answer.

#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "metrics.h"
#include "server_metrics.h"
#include "test_support.h"

namespace lumafern::signaling::testing {
namespace {

using metrics::Counter;
using metrics::Gauge;
using metrics::Registry;

// The value of one sample line (`series` is the name with its braces), or NaN when absent.
double sample_value(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The size check comes first so that line[series.size()] exists. The space after the match
    // keeps one series from matching a longer one, and means a labelled series has to be given
    // with its braces, since a bare name is followed by '{' there.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      // std::stod also reads "+Inf" and "NaN", so a sample whose value is NaN looks the same to
      // the caller as a missing series.
      return std::stod(line.substr(series.size() + 1));
    }
  }
  // NaN compares unequal to everything, so EXPECT_EQ against a missing series fails even when the
  // expected value is 0.
  return std::numeric_limits<double>::quiet_NaN();
}

TEST(SignalingMetricsText, FamiliesWriteHelpTypeAndEveryLabelValue) {
  Registry r;
  Counter frames(r, "demo_frames_total", "Frames, by type.", "type", {"signal", "pong"});
  Counter plain(r, "demo_events_total", "Events.");
  Gauge up(r, "demo_up", "Whether it is up.");
  Gauge absent(r, "demo_unset", "A gauge nobody reads: left out.");
  up.read_with([] { return 1.0; });
  // The first argument is an index into the value list, so this adds 3 to "pong" and leaves
  // "signal" at 0.
  frames.inc(1, 3);
  frames.inc(7);  // outside the value list: ignored
  plain.inc();
  // Comparing the whole text pins the layout: families in order of declaration, label values in
  // the order of their list, and a value that was never counted written as 0. demo_unset has no
  // reader, so not even its HELP and TYPE lines may appear.
  EXPECT_EQ(r.render(),
            "# HELP demo_frames_total Frames, by type.\n"
            "# TYPE demo_frames_total counter\n"
            "demo_frames_total{type=\"signal\"} 0\n"
            "demo_frames_total{type=\"pong\"} 3\n"
            "# HELP demo_events_total Events.\n"
            "# TYPE demo_events_total counter\n"
            "demo_events_total 1\n"
            "# HELP demo_up Whether it is up.\n"
            "# TYPE demo_up gauge\n"
            "demo_up 1\n");
}

TEST(SignalingMetricsText, EscapesLabelValuesAndHelpAndFormatsValues) {
  // The raw literal and "\nd" are joined into one string, so the input holds a real line feed. In
  // the expected raw literal the same line feed is two characters, a backslash and an n.
  EXPECT_EQ(metrics::escape_label_value(R"(a\b"c)"
                                        "\nd"),
            R"(a\\b\"c\nd)");
  EXPECT_EQ(metrics::escape_help("back\\slash \"quoted\"\nnext"),
            "back\\\\slash \"quoted\"\\nnext");  // quotes stay in HELP

  Registry r;
  // Checks that render() itself applies the escapes, not just the two helper functions. Each label
  // value carries one of the three characters that need one: quote, backslash and line feed.
  Counter odd(r, "demo_total", "Line one\nline two \\ end", "v", {"x\"y", "1\\2", "a\nb"});
  std::string text = r.render();
  EXPECT_NE(text.find("# HELP demo_total Line one\\nline two \\\\ end\n"), std::string::npos);
  EXPECT_NE(text.find("demo_total{v=\"x\\\"y\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("demo_total{v=\"1\\\\2\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("demo_total{v=\"a\\nb\"} 0\n"), std::string::npos);

  // The results are compared as text, so the NaN entry can be checked like the others although NaN
  // is not equal to itself. Whole numbers must come out without a decimal point.
  const std::pair<double, const char*> values[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"}};
  for (auto [v, expected] : values) EXPECT_EQ(metrics::format_value(v), expected) << expected;
}

TEST(SignalingMetricsText, NamesAreCheckedWhenDeclared) {
  for (const char* ok : {"a", "_x", "a:b_c9", "lumafern_signaling_up"}) {
    EXPECT_TRUE(metrics::valid_metric_name(ok)) << ok;
  }
  // A digit is fine later in a name, as in "a:b_c9", but not at its start.
  for (const char* bad : {"", "9a", "a-b", "a b", "é"}) {
    EXPECT_FALSE(metrics::valid_metric_name(bad)) << bad;
  }
  // Label names are stricter than metric names: a colon is refused here although "a:b_c9" passes
  // above, and so is a leading double underscore.
  EXPECT_FALSE(metrics::valid_label_name("__reserved"));
  EXPECT_FALSE(metrics::valid_label_name("a:b"));

  Registry r;
  Counter first(r, "demo_total", "x");
  // The name alone decides: a second demo_total is refused although its help text differs.
  EXPECT_THROW(Counter(r, "demo_total", "again"), std::invalid_argument);
  EXPECT_THROW(Gauge(r, "demo-gauge", "x"), std::invalid_argument);
  // The metric names in these two declarations are valid, so it is the label that makes them
  // throw: first the hyphen in its name, then the empty list of values.
  EXPECT_THROW(Counter(r, "demo2_total", "x", "bad-label", {"v"}), std::invalid_argument);
  EXPECT_THROW(Counter(r, "demo3_total", "x", "kind", {}), std::invalid_argument);
}

// Every line of the server's text is a comment or a sample of the format; every family is
// named for the server, counters end in _total, and every label is one of the fixed sets.
TEST(SignalingMetricsText, ServerFamiliesFollowTheFormatsConventions) {
  ServerMetrics m;
  // Gives one gauge a reader so that the text contains a gauge family next to the counters. 1.5
  // also sends a fractional value through the sample pattern.
  m.uptime.read_with([] { return 1.5; });
  std::string text = m.registry.render();
  const std::regex help(R"(# HELP lumafern_signaling_[a-z_]+ [^\n]+)");
  const std::regex type(R"(# TYPE (lumafern_signaling_[a-z_]+) (counter|gauge))");
  // The label value class has no digits or capitals, so a peer id or an address used as a label
  // would not match. The value class has no letter but e, so NaN and Inf samples fail too.
  const std::regex sample(
      R"((lumafern_signaling_[a-z_]+)(\{(type|reason|route)="[a-z_-]+"\})? [0-9.e+-]+)");
  std::istringstream in(text);
  std::string line;
  std::string current;
  int families = 0;
  while (std::getline(in, line)) {
    std::smatch match;
    // TYPE is tried first because it sets the family that the samples after it must belong to. A
    // line that is neither TYPE nor sample has to be a HELP line, so stray text fails in the last
    // branch.
    if (std::regex_match(line, match, type)) {
      current = match[1];
      ++families;
      if (match[2] == "counter") {
        EXPECT_TRUE(current.ends_with("_total")) << current;
      }
    } else if (std::regex_match(line, match, sample)) {
      EXPECT_EQ(match[1], current) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, help)) << line;
    }
  }
  // Uptime plus the five counters read in the next test: registrations, frames received, frames
  // sent, relays and refusals.
  EXPECT_EQ(families, 6);  // gauges without a reader are left out
  EXPECT_NE(text.find("lumafern_signaling_frames_received_total{type=\"connect-to-peer\"} 0"),
            std::string::npos);
  EXPECT_NE(text.find("lumafern_signaling_refusals_total{reason=\"peer_not_online\"} 0"),
            std::string::npos);
}

Config turn_config(const std::string& secret) {
  Config cfg = test_config();
  // One URL, so the secret test below can expect exactly one entry in the ice-servers frame.
  cfg.turn_urls = {"turn:127.0.0.1:3478?transport=udp"};
  cfg.turn_secret = secret;
  cfg.turn_ttl = std::chrono::seconds(600);
  return cfg;
}

TEST(SignalingMetrics, CountClientsRegistrationsFramesRelaysAndRefusals) {
  TestServer server;
  // Goes through HTTP, so the route is tested along with the text. EXPECT is used because gtest's
  // ASSERT macros return void and do not compile in a lambda that returns a string.
  auto scrape = [&] {
    auto res = http_get(server.port(), "/metrics");
    EXPECT_EQ(res.status, 200);
    return res.body;
  };
  std::string before = scrape();
  // A missing series would read as NaN and fail here, so these zeros also show that both series
  // exist before the first client comes.
  EXPECT_EQ(sample_value(before, "lumafern_signaling_identities"), 0);
  EXPECT_EQ(sample_value(before, "lumafern_signaling_registrations_total"), 0);
  EXPECT_TRUE(std::isnan(sample_value(before, "lumafern_signaling_redis_up")));  // no --redis

  Identity alice = Identity::make();
  Identity bob = Identity::make();
  WsClient a(server.port());
  WsClient b(server.port());
  register_client(a, alice);
  register_client(b, bob, "device-1", "Bob");
  a.send(Json{{"type", "signal"},
              {"targetPeerId", bob.hex},
              {"payload", {{"type", "offer"}, {"sdp", "v=0"}}}});
  // This wait and the two for errors below hold the test until the server has acted on each frame.
  // Without them the scrape could run too early for the exact counts.
  b.recv_type("signal");
  a.send(Json{{"type", "signal"},
              {"targetPeerId", std::string(64, 'e')},
              {"payload", {{"type", "offer"}, {"sdp", "v=0"}}}});
  a.recv_type("error");
  a.send_text("not json");
  a.recv_type("error");

  std::string text = scrape();
  // Captures text by reference, so after the second scrape is assigned to text the same lambda
  // reads the new numbers.
  auto value = [&](const std::string& series) { return sample_value(text, series); };
  EXPECT_EQ(value("lumafern_signaling_identities"), 2);
  EXPECT_EQ(value("lumafern_signaling_registered_connections"), 2);
  EXPECT_GE(value("lumafern_signaling_connections"), 2);  // the scrape's own socket may count
  EXPECT_EQ(value("lumafern_signaling_nodes"), 1);
  EXPECT_GT(value("lumafern_signaling_uptime_seconds"), 0);
  EXPECT_EQ(value("lumafern_signaling_registrations_total"), 2);
  // Two clients registered, hence the twos for the handshake frames. Of the two signals one
  // reached bob and one had no online target, so two were received and one was sent. The two
  // errors are that refusal and the broken JSON.
  const std::pair<const char*, double> expected[] = {
      {"frames_received_total{type=\"register\"}", 2},
      {"frames_received_total{type=\"challenge-response\"}", 2},
      {"frames_received_total{type=\"signal\"}", 2},
      {"frames_received_total{type=\"invalid\"}", 1},
      {"frames_sent_total{type=\"challenge\"}", 2},
      {"frames_sent_total{type=\"ice-servers\"}", 2},
      {"frames_sent_total{type=\"signal\"}", 1},
      {"frames_sent_total{type=\"error\"}", 2},
      {"relays_total{route=\"local\"}", 1},
      {"relays_total{route=\"to_instance\"}", 0},
      {"refusals_total{reason=\"peer_not_online\"}", 1},
      {"refusals_total{reason=\"invalid_message\"}", 1},
  };
  for (auto [series, v] : expected) {
    EXPECT_EQ(value(std::string("lumafern_signaling_") + series), v) << series;
  }
  // Each registration gets its map, and everyone gets a new one when the peer set changes.
  EXPECT_GE(value("lumafern_signaling_frames_sent_total{type=\"network-map\"}"), 2);

  // Bad registrations are refused by reason; the counts never name who.
  WsClient c(server.port());
  Json reg = register_frame(Identity::make());
  reg["protocolVersion"] = 1;
  c.send(reg);
  // Waiting for the close means the refusal is over before the next scrape looks for it.
  c.wait_closed();
  text = scrape();
  EXPECT_EQ(value("lumafern_signaling_refusals_total{reason=\"register_invalid\"}"), 1);
  // Searching for the first eight hex digits finds a shortened id as well as a full one.
  for (const auto* id : {&alice.hex, &bob.hex}) {
    EXPECT_EQ(text.find(id->substr(0, 8)), std::string::npos);
  }
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);

  auto head = http_get(server.port(), "/metrics", http::verb::head);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(http_get(server.port(), "/metrics", http::verb::post).status, 405);
}

// The secret is in the server's memory only: credentials are derived from it, and nothing
// it writes or sends carries it, at any log level.
TEST(SignalingMetrics, TurnSecretAppearsInNoMetricLogLineOrAnswer) {
  const std::string secret = "turn-secret-Zq8vL3xW";
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  std::string answers;
  {
    // Debug is the chattiest level used here, so the log has the most chances to show the secret.
    // The logger is declared before the server and therefore outlives it, and the block ends both
    // before the file is read.
    Logger log(LogLevel::debug, log_file);
    Server server(turn_config(secret), log);
    server.start();
    Identity alice = Identity::make();
    Identity bob = Identity::make();
    WsClient a(server.port());
    WsClient b(server.port());
    // The handshake is done by hand because the challenge and ice-servers frames themselves must
    // go into answers.
    a.send(register_frame(alice));
    Json challenge = a.recv_type("challenge");
    a.send(Json{{"type", "challenge-response"},
                {"signature", alice.sign_hex(challenge["nonce"].get<std::string>())}});
    Json ice = a.recv_type("ice-servers");
    ASSERT_EQ(ice["servers"].size(), 1u);
    EXPECT_TRUE(ice["servers"][0]["credential"].is_string());
    answers += challenge.dump() + ice.dump();
    register_client(b, bob, "device-1", "Bob");
    // These frames take the server through a connect request, a relay, a geo change and an unknown
    // type, so that the replies and log lines of each are part of what is searched.
    a.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", bob.hex}});
    a.send(Json{{"type", "contact-request"}, {"targetPeerId", bob.hex}, {"displayName", "A"}});
    a.send(Json{{"type", "geo-update"}, {"geo", {{"lat", 1}, {"lng", 2}}}});
    a.send_text("{\"type\":\"nope\"}");
    for (const auto& frame : drain_until_probe(a)) answers += frame.dump();
    answers += b.recv_type("contact-request").dump();
    for (const char* path : {"/health", "/metrics", "/nowhere", "/"}) {
      answers += http_get(server.port(), path).body;
    }
    WsClient bad(server.port());
    Json reg = register_frame(Identity::make());
    bad.send(reg);
    bad.recv_type("challenge");
    // Well-formed hex of the right length but not a valid signature, so this covers the failed
    // verification. The loop then collects what the server still sends until recv() yields
    // nothing.
    bad.send(Json{{"type", "challenge-response"}, {"signature", std::string(128, '0')}});
    while (auto frame = bad.recv()) answers += frame->dump();
    a.drop();
    server.stop();
  }
  // The log was written through this same stream, which now stands at its end. Without the rewind
  // fread would find nothing, and C also requires repositioning between writing and reading.
  std::rewind(log_file);
  std::string logged;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, log_file)) logged.append(buf, n);
  std::fclose(log_file);

  // These three checks show that the collected texts are not empty. On empty strings the search
  // for the secret below would pass without testing anything.
  EXPECT_NE(logged.find("\"event\":\"registered\""), std::string::npos);  // the log was written
  EXPECT_NE(answers.find("\"credential\""), std::string::npos);
  EXPECT_NE(answers.find("lumafern_signaling_frames_sent_total"), std::string::npos);
  for (const std::string* where : {&logged, &answers}) {
    EXPECT_EQ(where->find(secret), std::string::npos);
    // The tail is searched on its own so that a secret printed without its beginning is found too.
    EXPECT_EQ(where->find("Zq8vL3xW"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumafern::signaling::testing
