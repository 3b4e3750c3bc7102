#pragma once

// Test helpers: an in-process server on an ephemeral port, Ed25519 identities and a WebSocket
// client (Boost.Beast's, independent of the server's own framing) whose every wait is bounded.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "config.h"
#include "log.h"
#include "protocol.h"
#include "server.h"

namespace lumafern::signaling::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Identity {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::string hex;

  static Identity make() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    Identity id;
    crypto_sign_keypair(id.pk.data(), id.sk.data());
    id.hex = to_hex(id.pk.data(), id.pk.size());
    return id;
  }
  // Signs the bytes named by a hex string, as the client signs its challenge.
  std::string sign_hex(const std::string& hex_bytes) const {
    std::string bytes(hex_bytes.size() / 2, '\0');
    from_hex(hex_bytes, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(bytes.data()),
                         bytes.size(), sk.data());
    return to_hex(sig.data(), sig.size());
  }
};

// Short timers so that timeouts can be observed within a test's time.
inline Config test_config() {
  Config c;
  c.host = "127.0.0.1";
  c.port = 0;
  c.threads = 2;
  c.map_debounce = 20ms;
  return c;
}

class TestServer {
 public:
  explicit TestServer(Config config = test_config()) : server_(std::move(config), log_) {
    server_.start();
  }
  uint16_t port() const { return server_.port(); }
  Server& server() { return server_; }

 private:
  Logger log_{LogLevel::off};
  Server server_;
};

class WsClient {
 public:
  explicit WsClient(uint16_t port) : ws_(ioc_) {
    beast::error_code ec;
    bool done = false;
    beast::get_lowest_layer(ws_).expires_after(5s);
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) {
          ec = e;
          done = true;
        });
    run_until(done, 5s);
    if (!done || ec) throw std::runtime_error("connect failed: " + ec.message());
    done = false;
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run_until(done, 5s);
    if (!done || ec) throw std::runtime_error("handshake failed: " + ec.message());
    beast::get_lowest_layer(ws_).expires_never();
  }

  void send_text(const std::string& text) {
    bool done = false;
    beast::error_code ec;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until(done, 5s);
  }
  void send(const Json& msg) { send_text(msg.dump()); }
  void send_binary(const std::string& bytes) {
    bool done = false;
    ws_.binary(true);
    ws_.async_write(asio::buffer(bytes), [&](beast::error_code, std::size_t) { done = true; });
    run_until(done, 5s);
  }

  // The next text frame, or nullopt when the connection closed or nothing came in time.
  std::optional<Json> recv(std::chrono::milliseconds timeout = 3000ms) {
    if (closed_) return std::nullopt;
    beast::flat_buffer buf;
    beast::error_code ec;
    bool done = false;
    ws_.async_read(buf, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run_until(done, timeout);
    if (!done) {
      // The stream cannot be read again after a cancelled read.
      beast::get_lowest_layer(ws_).socket().close();
      run_until(done, 1000ms);
      closed_ = true;
      timed_out_ = true;
      return std::nullopt;
    }
    if (ec) {
      closed_ = true;
      if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
      return std::nullopt;
    }
    return Json::parse(beast::buffers_to_string(buf.data()));
  }

  // Reads until a frame of this type arrives, skipping pings and map updates.
  Json recv_type(const std::string& type, std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto msg = recv(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!msg) break;
      if ((*msg)["type"] == type) return *msg;
    }
    ADD_FAILURE() << "no `" << type << "` frame arrived (closed=" << closed_
                  << ", code=" << close_code_ << ")";
    return Json();
  }

  // Reads until the server closes; returns its close code (nullopt on timeout).
  std::optional<uint16_t> wait_closed(std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now()));
    }
    if (!closed_ || timed_out_) return std::nullopt;
    return close_code_;
  }

  bool closed() const { return closed_; }
  // Drops the TCP connection without a close handshake, as a vanished client would.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    closed_ = true;
  }

 private:
  void run_until(bool& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    ioc_.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      ioc_.run_one_for(deadline - std::chrono::steady_clock::now());
    }
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  bool closed_ = false;
  bool timed_out_ = false;
  uint16_t close_code_ = 0;
};

inline Json register_frame(const Identity& id, const std::string& device = "device-1",
                           const std::string& name = "Alice") {
  return Json{{"type", "register"},
              {"peerId", id.hex},
              {"displayName", name},
              {"deviceId", device},
              {"protocolVersion", 2}};
}

// Registers and returns the network map the server sends after registration.
inline Json register_client(WsClient& c, const Identity& id, const std::string& device = "device-1",
                            const std::string& name = "Alice") {
  c.send(register_frame(id, device, name));
  Json challenge = c.recv_type("challenge");
  c.send(Json{{"type", "challenge-response"},
              {"signature", id.sign_hex(challenge["nonce"].get<std::string>())}});
  c.recv_type("ice-servers");
  return c.recv_type("network-map");
}

// Sends a probe whose answer comes back on the same connection: every frame the server sent
// before the answer has arrived by then. Returns the frames seen before the answer.
inline std::vector<Json> drain_until_probe(WsClient& c) {
  static const std::string probe_target(64, '0');
  c.send(Json{{"type", "connect-to-peer"}, {"targetPeerId", probe_target}});
  std::vector<Json> seen;
  for (int i = 0; i < 100; ++i) {
    auto msg = c.recv();
    if (!msg) {
      ADD_FAILURE() << "connection ended before the probe answer";
      break;
    }
    if ((*msg)["type"] == "connect-result" && (*msg)["targetPeerId"] == probe_target) break;
    seen.push_back(*msg);
  }
  return seen;
}

struct HttpResult {
  int status = 0;
  std::string body;
  std::string allow_origin;
};

inline HttpResult http_get(uint16_t port, const std::string& target,
                           http::verb method = http::verb::get) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  HttpResult result;
  stream.expires_after(5s);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Blocking calls below: bound them with a receive timeout on the socket.
  timeval tv{5, 0};
  setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::response_parser<http::string_body> parser;
  if (method == http::verb::head) parser.skip(true);
  http::read(stream, buf, parser);
  res = parser.release();
  result.status = static_cast<int>(res.result_int());
  result.body = res.body();
  result.allow_origin = std::string(res[http::field::access_control_allow_origin]);
  return result;
}

}  // namespace lumafern::signaling::testing
