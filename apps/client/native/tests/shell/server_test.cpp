// The loopback app server: assets, the content security policy, the launch secret and the
// bridge WebSocket, driven over real sockets on 127.0.0.1.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/command_table.h"
#include "app/lanes.h"
#include "shell/assets.h"
#include "shell/launch_secret.h"
#include "shell/server.h"

namespace lumafern::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Headers = std::map<std::string, std::string>;

CommandTable probe_table() {
  CommandTable table;
  table.add("echo", lanes::write, [](AppState&, const Args& a) { return a.get<Json>("value"); });
  table.add("byte_count", lanes::write, [](AppState&, const Args& a) -> Json {
    Bytes data = a.get<Bytes>("data");
    std::uint64_t sum = 0;
    for (auto b : data) sum += b;
    return Json{{"size", data.size()}, {"sum", sum}};
  });
  table.add("bytes_of", lanes::write,
            [](AppState&, const Args& a) { return Reply::bytes(a.get<Bytes>("data")); });
  return table;
}

// The handler given to server_ captures this and reads table_ and state_. Both are declared before
// server_, so they exist before it is built and outlive it. Commands run on the single commands_
// thread that drains queue_, while the test body acts as the client.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : server_({.signaling_url = "ws://127.0.0.1:9", .max_message_bytes = 1 << 20}, queue_,
                [this](std::string_view cmd, const Json& args) {
                  return table_.call(state_, cmd, args);
                }) {
    server_.start();
    // run() occupies its thread until stop(), so it cannot be called from the constructor itself.
    // Without this thread queued commands would never run and each bridge read would block.
    commands_ = std::thread([this] { queue_.run(); });
  }
  ~ServerTest() override {
    // The queue stops first, because join() returns only once run() has ended. A std::thread that
    // is still joinable when it is destroyed ends the process, so the join cannot be left out.
    queue_.stop();
    commands_.join();
    server_.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // Opens a new connection for each request, so no test depends on keep-alive. The 11 below is
  // Beast's way of writing HTTP/1.1.
  http::response<http::string_body> get(const std::string& target, Headers headers = {},
                                        http::verb method = http::verb::get) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host());
    // The caller's headers are set after the default Host, and set() replaces a field of the same
    // name. That is how a test passes {"Host", ...} to send a different host over the same
    // loopback connection.
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A HEAD answer carries a Content-Length but no body. Without skip() the parser would wait for
    // bytes that are not coming.
    parser.skip(method == http::verb::head);
    http::read(stream, buffer, parser);
    return parser.release();
  }

  // The session cookie ("name=value") from a first, valid launch.
  std::string launch() {
    // This spends the server's launch code, so a test can call launch() once. Later sockets reuse
    // the returned cookie.
    auto res = get("/launch?code=" + server_.secret().code());
    EXPECT_EQ(res.result(), http::status::found);
    std::string cookie(res[http::field::set_cookie]);
    // Keeps what a browser would send back: from "name=value; HttpOnly; ..." only "name=value"
    // remains, without the attributes.
    return cookie.substr(0, cookie.find(';'));
  }

  // ws is built on ioc, so ioc has to be declared first. The pair lives behind a unique_ptr
  // because ws keeps referring to that io_context, which must stay at its address.
  struct Bridge {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
  };

  // Opens the bridge; throws beast::system_error when the upgrade is refused.
  std::unique_ptr<Bridge> open_bridge(const std::string& cookie, std::string origin = "",
                                      std::string host_header = "") {
    auto b = std::make_unique<Bridge>();
    b->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_.port()));
    // Empty arguments mean the valid value, so a test names only the part it wants to be wrong.
    // Since empty is taken, an origin of "-" stands for sending no Origin header at all, and an
    // empty cookie sends no Cookie header.
    if (origin.empty()) origin = server_.origin();
    if (host_header.empty()) host_header = host();
    // The decorator runs while handshake() builds the upgrade request, so it has to be installed
    // before that call. It captures copies, which keeps the strings valid for as long as the
    // stream holds it.
    b->ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (origin != "-") req.set(http::field::origin, origin);
      if (!cookie.empty()) req.set(http::field::cookie, cookie);
    }));
    b->ws.handshake(host_header, "/bridge");
    return b;
  }

  static Json call(Bridge& b, const std::string& frame) {
    // The text or binary mode sticks to the stream, so it is set on each call; an earlier binary
    // frame would otherwise turn this one into binary as well.
    b.ws.text(true);
    b.ws.write(asio::buffer(frame));
    return read_answer(b);
  }
  static Json read_answer(Bridge& b) {
    beast::flat_buffer buffer;
    b.ws.read(buffer);
    return Json::parse(beast::buffers_to_string(buffer.data()));
  }
  // A binary frame is a four-byte big-endian header length, the JSON header, then the raw payload
  // up to the end of the message. A declared_length other than 0 replaces the true length, to
  // build a frame that lies about itself: 1000 is written as the bytes 00 00 03 E8.
  static std::string binary_frame(const Json& header, const std::string& payload,
                                  std::uint32_t declared_length = 0) {
    std::string json = header.dump();
    std::uint32_t n = declared_length ? declared_length : static_cast<std::uint32_t>(json.size());
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 8), static_cast<char>(n)};
    return frame + json + payload;
  }

  CommandTable table_ = probe_table();
  AppState state_{std::filesystem::path(".")};
  CommandQueue queue_;
  AppServer server_;
  std::thread commands_;
};

// Checks plain HTTP without a session: pages and configuration are served before any launch, and
// each refusal carries the same headers as a page.
TEST_F(ServerTest, ServesEmbeddedPagesWithPolicyAndFallsBackToIndex) {
  auto index = get("/");
  EXPECT_EQ(index.result(), http::status::ok);
  EXPECT_EQ(index[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(index.body().find("<title>lumafern</title>"), std::string::npos);
  // A route of the frontend (not a file) answers the page itself.
  EXPECT_EQ(get("/settings/profile").body(), index.body());
  // The query is no part of the file name, so this finds index.html itself and not a file called
  // "index.html?x=1".
  EXPECT_EQ(get("/index.html?x=1").body(), index.body());

  auto config = get("/app-config.json");
  EXPECT_EQ(config[http::field::content_type], "application/json");
  EXPECT_EQ(Json::parse(config.body()),
            (Json{{"signalingUrl", "ws://127.0.0.1:9"}, {"version", "0.6.4"}}));

  // The policy goes with every answer, errors included.
  for (const auto& target : {"/", "/app-config.json", "/launch?code=wrong", "/bridge"}) {
    auto res = get(target);
    EXPECT_EQ(res["Content-Security-Policy"], content_security_policy("ws://127.0.0.1:9"))
        << target;
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff") << target;
  }
  const std::string csp = content_security_policy("ws://127.0.0.1:9");
  for (const char* directive :
       {"default-src 'self'", "script-src 'self';", "style-src 'self' 'unsafe-inline'",
        "connect-src 'self' ws://127.0.0.1:* ws://localhost:* wss:", "font-src 'self' data:",
        "worker-src 'self' blob:", "img-src 'self' data: blob:", " http://127.0.0.1:9;"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  // The signaling server's health origin is admitted only when it is a plain host.
  EXPECT_NE(
      content_security_policy("wss://signal.example.net/x").find(" https://signal.example.net;"),
      std::string::npos);
  // A semicolon ends a directive, so this URL copied as it stands would add a script-src of its
  // own to the policy. The test expects no part of it to appear.
  EXPECT_EQ(content_security_policy("ws://evil; script-src *").find("evil"), std::string::npos);

  EXPECT_EQ(get("/", {}, http::verb::post).result(), http::status::method_not_allowed);
  auto head = get("/", {}, http::verb::head);
  EXPECT_EQ(head.result(), http::status::ok);
  // HEAD has to announce the size that GET would deliver, although no body follows.
  EXPECT_EQ(head[http::field::content_length], std::to_string(index.body().size()));
}

TEST_F(ServerTest, RefusesAForeignHostEvenForAssets) {
  for (const auto& bad : {std::string("localhost:") + std::to_string(server_.port()),
                          std::string("attacker.example:") + std::to_string(server_.port()),
                          std::string("127.0.0.1")}) {
    EXPECT_EQ(get("/", {{"Host", bad}}).result(), http::status::forbidden) << bad;
  }
}

TEST_F(ServerTest, LaunchCodeIsExchangedOnceForAStrictHttpOnlyCookie) {
  EXPECT_EQ(get("/launch").result(), http::status::forbidden);
  EXPECT_EQ(get("/launch?code=").result(), http::status::forbidden);
  // 64 characters is the length random_token() produces, so this code is wrong by content and not
  // merely by length.
  EXPECT_EQ(get("/launch?code=" + std::string(64, '0')).result(), http::status::forbidden);
  // A wrong code does not use up the right one.
  auto res = get("/launch?code=" + server_.secret().code());
  // An assertion and not an expectation, since the checks on Location and Set-Cookie mean nothing
  // unless this is the redirect.
  ASSERT_EQ(res.result(), http::status::found);
  EXPECT_EQ(res[http::field::location], "/");
  std::string cookie(res[http::field::set_cookie]);
  // rfind(text, 0) looks at position 0 only, so a result of 0 means "starts with". The same idiom
  // checks the error prefixes further down.
  EXPECT_EQ(cookie.rfind(server_.cookie_name() + "=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("; Path=/"), std::string::npos);

  auto reused = get("/launch?code=" + server_.secret().code());
  EXPECT_EQ(reused.result(), http::status::forbidden);
  EXPECT_EQ(reused[http::field::content_type], "text/plain; charset=utf-8");
  // Beast returns an empty string for a field that is absent, so this asserts that a refused
  // launch sets no cookie.
  EXPECT_EQ(reused[http::field::set_cookie], "");
}

TEST_F(ServerTest, BridgeUpgradeNeedsSessionOriginAndHost) {
  std::string cookie = launch();
  // Only the session value, so that it can be offered again under another cookie name.
  std::string value = cookie.substr(cookie.find('=') + 1);
  std::string port = std::to_string(server_.port());
  struct Case {
    const char* what;
    std::string cookie, origin, host;
  };
  // Each row spoils one thing and leaves the rest valid, so a refusal can be traced to that one
  // check. In the origin and host columns an empty string selects the server's own value and "-"
  // drops the header. Browsers send the origin "null" for pages without a real one, such as
  // sandboxed frames. Browsers also do not separate cookies by port, so the right session under a
  // different name must not count.
  const Case refused[] = {
      {"no cookie", "", "", ""},
      {"wrong session", server_.cookie_name() + "=" + std::string(64, 'a'), "", ""},
      {"session under another port's name", "lumafern_session_1=" + value, "", ""},
      {"no origin", cookie, "-", ""},
      {"foreign origin", cookie, "http://attacker.example:" + port, ""},
      {"localhost origin", cookie, "http://localhost:" + port, ""},
      {"null origin", cookie, "null", ""},
      {"rebound host", cookie, "", "attacker.example:" + port},
      {"host without port", cookie, "", "127.0.0.1"},
  };
  for (const auto& c : refused) {
    try {
      open_bridge(c.cookie, c.origin, c.host);
      ADD_FAILURE() << c.what << ": upgrade accepted";
    } catch (const beast::system_error& e) {
      // upgrade_declined means that the server answered with something other than 101. A failed
      // connection would carry another code, so it cannot pass for a refusal.
      EXPECT_EQ(e.code(), websocket::error::upgrade_declined) << c.what;
    }
  }
  // Other cookies beside the session are fine.
  auto bridge = open_bridge("theme=dark; " + cookie);
  EXPECT_EQ(call(*bridge, R"({"id": 1, "cmd": "echo", "args": {"value": "hi"}})"),
            (Json{{"id", 1}, {"ok", true}, {"value", "hi"}}));
}

// No launch() has run, so no session has been handed out and the right cookie name alone must not
// open the bridge.
TEST_F(ServerTest, BridgeBeforeLaunchIsRefusedEvenWithAGuessedCookie) {
  try {
    open_bridge(server_.cookie_name() + "=");
    ADD_FAILURE() << "upgrade accepted";
  } catch (const beast::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }
}

// The frames share one socket, so each case also shows that the one before it did not close the
// connection.
TEST_F(ServerTest, BridgeAnswersMalformedFramesWithoutRunningAnything) {
  auto bridge = open_bridge(launch());
  struct Case {
    std::string frame;
    Json id;
    std::string error_prefix;
  };
  // The rows follow the order of the checks: JSON syntax, object, "id", "cmd", known command,
  // arguments. Once a numeric id has been read the answer repeats it, so the caller can match the
  // failure to its request; until then the answer's id is null.
  const Case cases[] = {
      {"not json", nullptr, "malformed request: [json.exception.parse_error"},
      // A number beyond double's range is refused by the parser like a syntax error.
      {R"({"id": 1e400, "cmd": "echo"})", nullptr,
       "malformed request: [json.exception.out_of_range"},
      {"[1, 2]", nullptr, "malformed request: expected a JSON object"},
      {R"({"cmd": "echo"})", nullptr, "malformed request: \"id\" must be a number"},
      {R"({"id": "7", "cmd": "echo"})", nullptr, "malformed request: \"id\" must be a number"},
      {R"({"id": 7})", 7, "malformed request: \"cmd\" must be a string"},
      {R"({"id": 8, "cmd": 5})", 8, "malformed request: \"cmd\" must be a string"},
      {R"({"id": 9, "cmd": "nope"})", 9, "unknown command `nope`"},
      {R"({"id": 10, "cmd": "echo", "args": [1]})", 10, "invalid args for command `echo`"},
      {R"({"id": 11, "cmd": "echo", "args": {}})", 11,
       "invalid args `value` for command `echo`: command echo missing required key value"},
  };
  for (const auto& c : cases) {
    Json answer = call(*bridge, c.frame);
    EXPECT_EQ(answer["id"], c.id) << c.frame;
    EXPECT_EQ(answer["ok"], false) << c.frame;
    // Only the start is compared, because the JSON parser adds its own position and detail after
    // the prefix.
    EXPECT_EQ(answer["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << c.frame << " -> " << answer["error"];
  }
  // The socket is still usable afterwards.
  EXPECT_EQ(call(*bridge, R"({"id": 12, "cmd": "echo", "args": {"value": [1]}})")["value"],
            Json::array({1}));
}

TEST_F(ServerTest, BinaryFramesCarryBytesArguments) {
  auto bridge = open_bridge(launch());
  // Sets binary mode on each use, because call() switches the same stream back to text.
  auto send_binary = [&](const std::string& frame) {
    bridge->ws.binary(true);
    bridge->ws.write(asio::buffer(frame));
    return read_answer(*bridge);
  };
  std::string payload;
  // 70000 bytes are 273 full runs of 0 to 255 (69888 bytes, sum 273 * 32640 = 8910720) and then 0
  // to 111 (sum 6216), which gives the expected 8916936. All byte values occur, and the size needs
  // more than 16 bits, so a truncated length would show.
  for (int i = 0; i < 70000; ++i) payload += static_cast<char>(i % 256);
  // "binaryArg" names the argument that the payload fills, which is why "args" itself can be
  // empty.
  Json header{{"id", 1}, {"cmd", "byte_count"}, {"args", Json::object()}, {"binaryArg", "data"}};
  Json answer = send_binary(binary_frame(header, payload));
  EXPECT_EQ(answer,
            (Json{{"id", 1}, {"ok", true}, {"value", {{"size", 70000}, {"sum", 8916936}}}}));
  // The array-of-numbers form is still accepted.
  EXPECT_EQ(
      call(*bridge,
           R"({"id": 2, "cmd": "byte_count", "args": {"data": [1, 2, 255]}})")["value"]["sum"],
      258);

  struct Case {
    std::string frame;
    std::string error;
  };
  Json no_key{{"id", 3}, {"cmd", "byte_count"}, {"args", Json::object()}};
  Json bad_args{{"id", 4}, {"cmd", "byte_count"}, {"args", 5}, {"binaryArg", "data"}};
  // The rows fail at successive stages: too short for the four-byte prefix, a prefix larger than
  // the frame, no "binaryArg", and "args" that cannot receive the payload. The first string needs
  // its explicit length of 2, since building it from the literal alone would stop at the first
  // NUL.
  const Case bad[] = {
      {std::string("\0\0", 2), "malformed request: binary frame shorter than its length prefix"},
      {binary_frame(header, "", 1000),
       "malformed request: binary frame header length exceeds the frame"},
      {binary_frame(no_key, "xyz"),
       "malformed request: \"binaryArg\" must be a string in a binary frame"},
      {binary_frame(bad_args, "xyz"),
       "malformed request: \"args\" must be an object in a binary frame"},
  };
  for (const auto& c : bad) EXPECT_EQ(send_binary(c.frame)["error"], c.error);
}

TEST_F(ServerTest, BytesAnswersGoAsBinaryFramesAndTextAnswersStayText) {
  auto bridge = open_bridge(launch());
  // The payload begins with a NUL, a byte that is not valid UTF-8 and text that resembles JSON, so
  // treating it as a string or parsing it would damage it. The length 17 counts the 16 written
  // characters and the literal's closing NUL.
  std::string payload("\0\x01\xff{\"not\": json}", 17);
  for (int i = 0; i < 300000; ++i) payload += static_cast<char>(i * 7 % 256);
  Json header{{"id", 5}, {"cmd", "bytes_of"}, {"args", Json::object()}, {"binaryArg", "data"}};
  bridge->ws.binary(true);
  bridge->ws.write(asio::buffer(binary_frame(header, payload)));
  beast::flat_buffer buffer;
  bridge->ws.read(buffer);
  ASSERT_TRUE(bridge->ws.got_binary());
  std::string frame = beast::buffers_to_string(buffer.data());
  // The four length bytes are read by index below, so a shorter frame has to end the test here.
  ASSERT_GE(frame.size(), 4u);
  // The cast to an unsigned byte comes before the shift. A plain char can be negative, and its
  // sign bits would then overwrite the higher bytes of the length.
  std::uint32_t length =
      static_cast<std::uint8_t>(frame[0]) << 24 | static_cast<std::uint8_t>(frame[1]) << 16 |
      static_cast<std::uint8_t>(frame[2]) << 8 | static_cast<std::uint8_t>(frame[3]);
  // Keeps the substr() calls below within the frame: with the length bounded, 4 + length is at
  // most the frame's size.
  ASSERT_LE(length, frame.size() - 4);
  EXPECT_EQ(Json::parse(frame.substr(4, length)),
            (Json{{"id", 5}, {"ok", true}, {"binaryValue", true}}));
  // Everything after the header must be the payload byte for byte, with no separator or padding.
  EXPECT_EQ(frame.substr(4 + length), payload);
  // An empty result is a binary frame too; a failure and a JSON answer are text.
  bridge->ws.write(asio::buffer(binary_frame(
      {{"id", 6}, {"cmd", "bytes_of"}, {"args", Json::object()}, {"binaryArg", "data"}}, "")));
  // read() appends to the buffer, so without clear() the old frame would stay in front of the new
  // one.
  buffer.clear();
  bridge->ws.read(buffer);
  EXPECT_TRUE(bridge->ws.got_binary());
  // "data" is missing here, so the command fails. got_binary() reports on the message read last,
  // so it is checked directly after each answer.
  EXPECT_EQ(call(*bridge, R"({"id": 7, "cmd": "bytes_of", "args": {}})")["ok"], false);
  EXPECT_FALSE(bridge->ws.got_binary());
  EXPECT_EQ(call(*bridge, R"({"id": 8, "cmd": "echo", "args": {"value": 3}})")["value"], 3);
  EXPECT_FALSE(bridge->ws.got_binary());
}

// The fixture allows 1 << 20 bytes per message, and the 2 << 20 characters sent here are twice
// that before the JSON around them is counted.
TEST_F(ServerTest, OversizedMessageClosesTheSocketAndTheServerGoesOn) {
  std::string cookie = launch();
  auto bridge = open_bridge(cookie);
  std::string big =
      R"({"id": 1, "cmd": "echo", "args": {"value": ")" + std::string(2 << 20, 'x') + "\"}}";
  bridge->ws.text(true);
  beast::error_code ec;
  bridge->ws.write(asio::buffer(big), ec);
  beast::flat_buffer buffer;
  // The server may close while the client is still writing, so the failure can appear in write()
  // or in the following read(). Either is accepted; only an answer is wrong.
  if (!ec) bridge->ws.read(buffer, ec);
  EXPECT_TRUE(ec) << "an oversized message was answered";
  // The close code can be read only if the close frame arrived. A connection that was reset first
  // ends with another error and has no code to check.
  if (ec == websocket::error::closed) {
    EXPECT_EQ(bridge->ws.reason().code, websocket::close_code::too_big);
  }

  // The launch code is already spent, so the new socket reuses the first cookie, which also shows
  // that the session survives the closed bridge.
  auto fresh = open_bridge(cookie);
  EXPECT_EQ(call(*fresh, R"({"id": 2, "cmd": "echo", "args": {"value": 2}})")["value"], 2);
}

TEST_F(ServerTest, AnswersComeInRequestOrder) {
  auto bridge = open_bridge(launch());
  bridge->ws.text(true);
  // All 300 requests are written before the first answer is read, so they pile up in the server.
  // One thread runs the queue, so the answers must come back as 0 to 299 with nothing skipped or
  // swapped.
  for (int i = 0; i < 300; ++i) {
    bridge->ws.write(
        asio::buffer(Json{{"id", i}, {"cmd", "echo"}, {"args", {{"value", i}}}}.dump()));
  }
  for (int i = 0; i < 300; ++i) {
    Json answer = read_answer(*bridge);
    ASSERT_EQ(answer["id"], i);
    ASSERT_EQ(answer["value"], i);
  }
}

// The fixture's destructor calls stop() again after this test, so stopping a stopped server has to
// stay allowed.
TEST_F(ServerTest, StopClosesBridgesWithGoingAwayAndRefusesNewConnections) {
  std::string cookie = launch();
  auto bridge = open_bridge(cookie);
  EXPECT_EQ(call(*bridge, R"({"id": 1, "cmd": "echo", "args": {"value": 1}})")["value"], 1);

  // stop() returns once the closing handshake is done, so the client answers it meanwhile.
  std::thread stopper([this] { server_.stop(); });
  beast::flat_buffer buffer;
  beast::error_code ec;
  // Beast answers a close frame from inside read(), so this call completes the handshake that
  // stop() waits for on the other thread. Joining before reading would leave both sides waiting.
  bridge->ws.read(buffer, ec);
  stopper.join();
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(bridge->ws.reason().code, websocket::close_code::going_away);

  // The cookie is still the right one, so the failure comes from the stopped server and not from
  // the session.
  EXPECT_THROW(open_bridge(cookie), beast::system_error);
}

// The bridge on command lanes, as the app runs it: "hold" (a worker) waits until the test lets
// it go, "echo" is a write.
class LaneServerTest : public ServerTest {
 protected:
  // The callbacks capture this and use members declared after lane_server_, such as mutex_. That
  // works because they first run after start(), which the constructor body calls once all members
  // exist and both commands are in the table.
  LaneServerTest()
      : lane_server_(
            {.signaling_url = "ws://127.0.0.1:9", .max_message_bytes = 1 << 20},
            [this](std::string_view cmd, const Json& args, std::function<void()> job) {
              {
                std::lock_guard lock(mutex_);
                ++posted_;
                // posted_ rises before the job is handed over and finished_ only after it has run,
                // so the unsigned difference cannot drop below zero.
                most_waiting_ = std::max(most_waiting_, posted_ - finished_);
                changed_.notify_all();
              }
              // The lock is released before post(), because the wrapped job takes the same mutex
              // when it finishes.
              lanes_.post(lane_table_.lane_of(cmd), args, [this, job = std::move(job)] {
                job();
                std::lock_guard lock(mutex_);
                ++finished_;
              });
            },
            [this](std::string_view cmd, const Json& args) {
              return lane_table_.call(state_, cmd, args);
            }) {
    lane_table_.add("echo", lanes::write,
                    [](AppState&, const Args& a) { return a.get<Json>("value"); });
    lane_table_.add("hold", lanes::work, [this](AppState&, const Args&) -> Json {
      std::unique_lock lock(mutex_);
      // wait() gives up the mutex while it blocks, so posting and release() can go on.
      // await_posted() sleeps on the same condition variable, which is why the wakers use
      // notify_all(): a single wake-up could go to the wrong waiter.
      changed_.wait(lock, [&] { return released_; });
      return "held";
    });
    lane_server_.start();
  }
  ~LaneServerTest() override {
    // A running "hold" returns only once released_ is set, so this comes before the lanes are
    // stopped. It also covers a test that ended early without calling release().
    release();
    lanes_.stop();
    lane_server_.stop();
  }

  // Does for lane_server_ what launch() and open_bridge() do for server_, in one step. It spends
  // the launch code, so it works once per test. Text mode is set here because send() does not set
  // it.
  std::unique_ptr<Bridge> open_lane_bridge() {
    auto b = std::make_unique<Bridge>();
    b->ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), lane_server_.port()));
    std::string origin = lane_server_.origin();
    std::string host_header = "127.0.0.1:" + std::to_string(lane_server_.port());
    auto lane_res = [&] {
      asio::io_context ioc;
      beast::tcp_stream stream(ioc);
      stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lane_server_.port()));
      http::request<http::string_body> req{http::verb::get,
                                           "/launch?code=" + lane_server_.secret().code(), 11};
      req.set(http::field::host, host_header);
      http::write(stream, req);
      beast::flat_buffer buffer;
      http::response<http::string_body> out;
      http::read(stream, buffer, out);
      return out;
    }();
    std::string cookie(lane_res[http::field::set_cookie]);
    cookie = cookie.substr(0, cookie.find(';'));
    b->ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      req.set(http::field::origin, origin);
      req.set(http::field::cookie, cookie);
    }));
    b->ws.handshake(host_header, "/bridge");
    b->ws.text(true);
    return b;
  }
  void send(Bridge& b, int id, const std::string& cmd) {
    // The id is also passed as the value, so an "echo" answer shows whether it reached the request
    // it belongs to.
    b.ws.write(asio::buffer(Json{{"id", id}, {"cmd", cmd}, {"args", {{"value", id}}}}.dump()));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void await_posted(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return posted_ >= n; });
  }

  CommandTable lane_table_;
  // Four workers let both "hold" commands of the first test block at the same time. Writes go to a
  // different lane, so "echo" is not stuck behind them.
  CommandLanes lanes_{CommandLanes::Sizes{.readers = 1, .workers = 4}, LaneHooks{}};
  AppServer lane_server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t posted_ = 0, finished_ = 0, most_waiting_ = 0;
};

TEST_F(LaneServerTest, AnswersGoOutAsCommandsFinishAndReachTheirCallers) {
  auto bridge = open_lane_bridge();
  send(*bridge, 1, "hold");
  send(*bridge, 2, "echo");
  send(*bridge, 3, "hold");
  send(*bridge, 4, "echo");
  // Nothing has been released yet, so these two reads return only if the echoes overtake the held
  // requests. If answers waited for request 1, the test would hang here.
  Json first = read_answer(*bridge), second = read_answer(*bridge);
  EXPECT_EQ(first, (Json{{"id", 2}, {"ok", true}, {"value", 2}}));
  EXPECT_EQ(second, (Json{{"id", 4}, {"ok", true}, {"value", 4}}));
  release();
  // The two held commands run on different workers and may finish in either order, so their ids
  // are collected in a set.
  std::set<int> held;
  for (int i = 0; i < 2; ++i) {
    Json answer = read_answer(*bridge);
    EXPECT_EQ(answer["value"], "held");
    held.insert(answer["id"].get<int>());
  }
  EXPECT_EQ(held, (std::set<int>{1, 3}));
}

TEST_F(LaneServerTest, AFloodWaitsWithinTheSocketsBound) {
  auto bridge = open_lane_bridge();
  const int flood = static_cast<int>(AppServer::kMaxInFlight) + 200;
  // Small frames: the socket's buffers take them all while the server's reading pauses.
  for (int i = 0; i < flood; ++i) send(*bridge, i, "hold");
  // Nothing finishes before release(), so the number of posted commands must climb to the limit
  // and stay there although 200 more frames are waiting.
  await_posted(AppServer::kMaxInFlight);
  release();
  std::set<int> answered;
  for (int i = 0; i < flood; ++i) answered.insert(read_answer(*bridge)["id"].get<int>());
  // The set drops duplicates, so it reaches the full size only if each id was answered.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(flood));
  std::lock_guard lock(mutex_);
  // Equality checks both directions: the limit was used in full and was not passed, even while the
  // held commands drained.
  EXPECT_EQ(most_waiting_, AppServer::kMaxInFlight);
}

// redeem() yields a session once and nothing on a second try with the same code. The session
// differs from the code, so knowing the launch URL does not reveal the cookie. Note that two empty
// strings compare as unequal, unlike with ==.
TEST(LaunchSecret, ConstantTimeComparisonAndTokens) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", ""));
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  LaunchSecret secret;
  EXPECT_FALSE(secret.session_valid(""));
  auto session = secret.redeem(secret.code());
  ASSERT_TRUE(session);
  EXPECT_NE(*session, secret.code());
  EXPECT_TRUE(secret.session_valid(*session));
  EXPECT_FALSE(secret.redeem(secret.code()));
}

// The encoder takes the buffer's capacity through size and writes the used length back to it, so
// the output is first allocated at its upper bound and then cut.
std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, LooksUpDecodedPathsAndFallsBackToIndex) {
  std::vector<std::pair<std::string, std::string>> files{{"a b.css", "body{}"},
                                                         {"assets/app.js", "console.log(1)"},
                                                         {"index.html", "<html>"},
                                                         {"sounds/pager.mp3", "ID3"}};
  std::vector<std::string> packed;
  // All strings are packed before the table is filled. The table stores bare pointers into files
  // and packed, and a vector that grew afterwards could move its strings and leave those pointers
  // dangling.
  for (const auto& [path, data] : files) packed.push_back(brotli(data));
  std::vector<EmbeddedAsset> table;
  for (std::size_t i = 0; i < files.size(); ++i) {
    table.push_back({files[i].first.c_str(),
                     reinterpret_cast<const unsigned char*>(packed[i].data()), packed[i].size()});
  }
  struct Case {
    const char* target;
    const char* path;
    const char* mime;
  };
  // A target loses its leading slash, query and fragment and is percent-decoded, then has to equal
  // a path in the table. Double slashes and ".." are not resolved: "//assets//app.js" and the
  // climbing paths match no entry and get the index like any other unknown route.
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/assets/app.js?v=3#x", "assets/app.js", "text/javascript; charset=utf-8"},
      {"/a%20b.css", "a b.css", "text/css; charset=utf-8"},
      {"/sounds/pager.mp3", "sounds/pager.mp3", "audio/mpeg"},
      {"//assets//app.js", "index.html", "text/html; charset=utf-8"},
      {"/chat/42", "index.html", "text/html; charset=utf-8"},
      {"/../../etc/passwd", "index.html", "text/html; charset=utf-8"},
      {"/%2e%2e/%2e%2e/etc/passwd", "index.html", "text/html; charset=utf-8"},
      {"/assets/", "index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto asset = find_asset(c.target, table);
    ASSERT_TRUE(asset) << c.target;
    EXPECT_EQ(asset->path, c.path) << c.target;
    EXPECT_EQ(asset->mime, c.mime) << c.target;
  }
  EXPECT_EQ(find_asset("/assets/app.js", table)->body, "console.log(1)");
  // The first two entries do not include index.html, so there is nothing to fall back to and the
  // result is empty.
  EXPECT_FALSE(find_asset("/x", std::span<const EmbeddedAsset>(table.data(), 2)));

  struct Mime {
    const char* path;
    const char* type;
  };
  // The extension is matched without regard to case, and only in the last path component: the dot
  // in "dir.d/file" belongs to the directory, so the file gets the generic type.
  for (const auto& m :
       {Mime{"x.woff2", "font/woff2"}, Mime{"x.SVG", "image/svg+xml"}, Mime{"x.png", "image/png"},
        Mime{"x.json", "application/json"}, Mime{"x.wasm", "application/wasm"},
        Mime{"dir.d/file", "application/octet-stream"},
        Mime{"README", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type(m.path), m.type) << m.path;
  }
  unsigned char junk[] = {1, 2, 3, 4};
  EXPECT_THROW(brotli_decompress(junk, sizeof junk), std::runtime_error);
}

}  // namespace
}  // namespace lumafern::shell
