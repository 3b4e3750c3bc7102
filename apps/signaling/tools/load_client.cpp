/*
 * Opens many WebSocket clients from one thread, takes each through a signed registration, then
 * times signals passed between pairs. A Runner owns the clients and a single io_context, so its
 * handlers run one at a time and share counters, the read buffer and the timers without locks.
 * Control moves from connect_more through start_client, on_connected and on_text to joined; once
 * every client has settled or the deadline fires, registration_done leads to start_relay and at
 * last finish_relay, which stops the loop. Each signal carries its pair number and send time, so
 * on_signal can work out latency with no lookup table.
 */
#include "load_client.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "protocol.h"
#include "ws_frame.h"

namespace lumafern::signaling::load {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A memory figure of -1 means it was not sampled. dump() without an indent gives a single line,
// which the --json option relies on.
std::string Report::to_json() const {
  return Json{{"registered", registered},
              {"failed", failed},
              {"registerSeconds", register_seconds},
              {"sent", sent},
              {"received", received},
              {"errors", errors},
              {"pings", pings},
              {"relaySeconds", relay_seconds},
              {"relayedPerSecond", relayed_per_second},
              {"latencyP50Us", latency_p50_us},
              {"latencyP90Us", latency_p90_us},
              {"latencyP99Us", latency_p99_us},
              {"latencyMaxUs", latency_max_us},
              {"serverRssBeforeKiB", server_rss_before_kib},
              {"serverRssRegisteredKiB", server_rss_registered_kib},
              {"firstError", first_error}}
      .dump();
}

namespace {

// Returns -1 when the process is gone or its status has no VmRSS line. The offset 6 skips
// "VmRSS:", and strtol then passes over the blanks and stops at the unit: "VmRSS:   5120 kB" gives
// 5120.
long read_rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Steady time has no meaning outside this machine, but the same process writes the stamp and reads
// it back, so the difference holds even if the wall clock is changed during a run.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Handlers capture clients by reference, so a Client must keep its address until the loop has
// stopped; that is why the Runner holds them through unique_ptr.
struct Client {
  Client(asio::io_context& ioc, std::size_t i)
      : socket(ioc), reader(ws::Role::client, std::size_t{1} << 20), index(i) {}

  enum class State { idle, connecting, joining, ready, failed };

  tcp::socket socket;
  ws::FrameReader reader;
  std::size_t index;
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::string peer_hex;
  // Frames waiting to be written. They gather here while `writing` is on its way to the socket,
  // because a buffer given to async_write must not change before its handler runs.
  std::string out;
  std::string writing;
  // True from the moment a flush is posted until the queue is found empty or the write fails. It
  // keeps two writes from overlapping on one socket, which would mix their bytes.
  bool write_active = false;
  State state = State::idle;
  bool got_ice = false;
  bool got_map = false;
  std::size_t in_flight = 0;
};

class Runner {
 public:
  explicit Runner(const Options& o) : opt_(o) {}
  Report run();

 private:
  void log(const std::string& text) {
    if (!opt_.quiet) fmt::print(stderr, "[load] {}\n", text);
  }
  void connect_more();
  void start_client(Client& c);
  void on_connected(Client& c);
  void start_read(Client& c);
  void on_readable(Client& c, error_code ec);
  bool on_message(Client& c, const ws::Message& m);
  void on_text(Client& c, std::string_view text);
  void on_signal(Client& c, std::string_view text);
  void send_text(Client& c, std::string_view text);
  void flush(Client& c);
  void fail(Client& c, const std::string& why);
  void joined(Client& c);
  void registration_done();
  void start_relay();
  void send_signal(std::size_t pair);
  void pace();
  void finish_relay();
  std::size_t pair_count() const { return opt_.pairs ? opt_.pairs : opt_.clients / 2; }
  bool pair_ready(std::size_t p) const {
    return clients_[2 * p]->state == Client::State::ready &&
           clients_[2 * p + 1]->state == Client::State::ready;
  }

  // A copy, since run() may lower `pairs`.
  Options opt_;
  Report report_;
  asio::io_context ioc_{1};
  tcp::endpoint endpoint_;
  tcp::endpoint endpoint2_;  // the second instance, when the clients are spread over two
  std::vector<std::unique_ptr<Client>> clients_;
  // Index of the first client not yet started. It only moves forward, so a failed client is not
  // tried again.
  std::size_t next_to_connect_ = 0;
  // Clients started but neither ready nor failed. It is kept up to date only while registration is
  // open.
  std::size_t connecting_ = 0;
  Clock::time_point register_start_;
  bool registration_over_ = false;
  // Serves the settle, hold, relay and drain phases in turn. Each phase sets it from the previous
  // phase's handler, so no pending wait is cancelled by the change of expiry.
  asio::steady_timer phase_timer_{ioc_};
  asio::steady_timer pace_timer_{ioc_};
  bool relaying_ = false;
  Clock::time_point relay_start_;
  // Relay start plus warm-up; arrivals before this count as received but not towards rate or
  // latency.
  Clock::time_point measure_start_;
  uint64_t sent_total_ = 0;
  uint64_t received_measured_ = 0;
  std::vector<uint32_t> latencies_us_;
  // One buffer serves all clients because on_readable feeds its bytes to the client's reader
  // before another handler can run.
  std::vector<char> read_buffer_ = std::vector<char>(64 * 1024);
  std::size_t next_pair_ = 0;
  // The xorshift in send_text needs a nonzero state: from zero it would yield zero for ever.
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  std::string padding_;
};

// Appends a frame and posts a flush unless one is already under way. Posting instead of calling
// lets frames queued by the same handler leave in one write, and order is kept because all text
// goes through `out`.
void Runner::send_text(Client& c, std::string_view text) {
  // Clients mask every frame; the key only has to vary, not to be secret, in a load tool.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  uint8_t mask[4];
  std::memcpy(mask, &rng_, 4);
  ws::append_frame(c.out, ws::Opcode::text, text, mask);
  if (!c.write_active) {
    c.write_active = true;
    asio::post(ioc_, [this, &c] { flush(c); });
  }
}

// Writes whatever has gathered, then calls itself from the completion handler until nothing is
// left. Frames added during a write are picked up by the next pass without a new post.
void Runner::flush(Client& c) {
  if (c.state == Client::State::failed || c.out.empty()) {
    c.write_active = false;
    return;
  }
  c.writing.clear();
  // Swapping hands the emptied string back to `out`, so both strings can keep their capacity from
  // one write to the next.
  c.writing.swap(c.out);
  asio::async_write(c.socket, asio::buffer(c.writing), [this, &c](error_code ec, std::size_t) {
    if (ec) {
      c.write_active = false;
      fail(c, "write: " + ec.message());
      return;
    }
    flush(c);
  });
}

// Several handlers may report the same broken connection, for closing the socket also ends its
// pending wait with an error. The first report wins, so a client is counted once.
void Runner::fail(Client& c, const std::string& why) {
  if (c.state == Client::State::failed) return;
  bool was_joining = c.state != Client::State::ready;
  c.state = Client::State::failed;
  ++report_.failed;
  if (report_.first_error.empty()) report_.first_error = why;
  error_code ec;
  c.socket.close(ec);
  // A client that was already ready gave up its connecting slot in joined(); releasing it again
  // would make the unsigned counter wrap.
  if (was_joining && !registration_over_) {
    --connecting_;
    connect_more();
  }
}

// Tops up the connections in progress to the concurrency limit. Both joined() and fail() call it
// after freeing a slot, and the call that finds none left in progress or waiting ends
// registration. With zero clients that is the very first call.
void Runner::connect_more() {
  while (!registration_over_ && connecting_ < opt_.connect_concurrency &&
         next_to_connect_ < clients_.size()) {
    ++connecting_;
    start_client(*clients_[next_to_connect_++]);
  }
  if (!registration_over_ && connecting_ == 0 && next_to_connect_ == clients_.size()) {
    registration_done();
  }
}

void Runner::start_client(Client& c) {
  c.state = Client::State::connecting;
  // With two instances every receiver (odd index) is on the second: each relay crosses over.
  const bool second = opt_.port2 != 0 && c.index % 2 == 1;
  c.socket.async_connect(second ? endpoint2_ : endpoint_, [this, &c, second](error_code ec) {
    if (ec) return fail(c, "connect: " + ec.message());
    // Beast is used for the upgrade only. The socket moves into a temporary stream, which the
    // handler keeps alive through the shared_ptr, and comes back afterwards for the leaner frame
    // code.
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(c.socket));
    beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
    std::string host = fmt::format("{}:{}", opt_.host, second ? opt_.port2 : opt_.port);
    ws->async_handshake(host, "/", [this, &c, ws](error_code e) {
      if (e) {
        // The socket has to return to the client before fail(), which closes c.socket.
        c.socket = ws->next_layer().release_socket();
        return fail(c, "handshake: " + e.message());
      }
      c.socket = ws->next_layer().release_socket();
      on_connected(c);
    });
  });
}

// Starts the join: the client announces its public key as peerId, and the replies are handled in
// on_text.
void Runner::on_connected(Client& c) {
  error_code ec;
  c.socket.set_option(tcp::no_delay(true), ec);
  // on_readable reads until the socket would block; in blocking mode such a read would stall every
  // client.
  c.socket.non_blocking(true, ec);
  c.state = Client::State::joining;
  send_text(c, Json{{"type", "register"},
                    {"peerId", c.peer_hex},
                    {"displayName", fmt::format("load-{}", c.index)},
                    {"deviceId", fmt::format("load-device-{}", c.index)},
                    {"protocolVersion", kProtocolVersion}}
                   .dump());
  start_read(c);
}

// Waits for readiness without handing over a buffer, so an idle client ties up no read memory.
// on_readable arms it again after each pass.
void Runner::start_read(Client& c) {
  c.socket.async_wait(tcp::socket::wait_read, [this, &c](error_code ec) { on_readable(c, ec); });
}

void Runner::on_readable(Client& c, error_code ec) {
  if (c.state == Client::State::failed) return;
  if (ec) return fail(c, "read: " + ec.message());
  // At most four reads, 256 KiB, per wake-up, so a busy client can't starve the others. Bytes left
  // over make the next wait complete at once.
  for (int round = 0; round < 4; ++round) {
    std::size_t n = c.socket.read_some(asio::buffer(read_buffer_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return fail(c, "read: " + ec.message());
    uint16_t err = c.reader.feed(read_buffer_.data(), n,
                                 [this, &c](const ws::Message& m) { return on_message(c, m); });
    if (err) return fail(c, fmt::format("protocol error {}", err));
    // A message handler may have failed the client and closed its socket during feed().
    if (c.state == Client::State::failed) return;
    // A short read means the socket was drained, which saves a further call that would just report
    // would_block.
    if (n < read_buffer_.size()) break;
  }
  start_read(c);
}

bool Runner::on_message(Client& c, const ws::Message& m) {
  if (m.opcode == ws::Opcode::text) {
    on_text(c, m.payload);
  } else if (m.opcode == ws::Opcode::close) {
    // A close payload starts with a big-endian code, then an optional reason: bytes 0x03 0xE8 give
    // 3 * 256 + 232 = 1000. With fewer than two bytes the code is reported as 0.
    uint16_t code = m.payload.size() >= 2
                        ? static_cast<uint16_t>(static_cast<uint8_t>(m.payload[0]) << 8 |
                                                static_cast<uint8_t>(m.payload[1]))
                        : 0;
    fail(c, fmt::format("closed by server ({} {})", code,
                        m.payload.size() > 2 ? m.payload.substr(2) : ""));
  }
  return c.state != Client::State::failed;
}

void Runner::on_text(Client& c, std::string_view text) {
  // Signals are the bulk of the traffic, so they skip JSON parsing. This depends on "type" being
  // the first member with no spaces; a signal laid out otherwise would be parsed below and match
  // no branch.
  if (text.starts_with(R"({"type":"signal")")) return on_signal(c, text);
  // With exceptions turned off, bad JSON gives a discarded value, which is_object() rejects.
  Json msg = Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) return;
  const auto& type = msg["type"].get_ref<const std::string&>();
  if (type == "challenge") {
    std::array<uint8_t, 32> nonce{};
    if (!msg["nonce"].is_string() || !from_hex(msg["nonce"].get<std::string>(), nonce.data(), 32)) {
      return fail(c, "bad challenge");
    }
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    // Signs the raw 32 bytes, not their hex form, with the secret half of the key sent as peerId.
    crypto_sign_detached(sig.data(), nullptr, nonce.data(), nonce.size(), c.sk.data());
    send_text(
        c,
        Json{{"type", "challenge-response"}, {"signature", to_hex(sig.data(), sig.size())}}.dump());
  } else if (type == "ping") {
    ++report_.pings;
    send_text(c, R"({"type":"pong"})");
  } else if (type == "ice-servers") {
    // The ICE servers and the network map may arrive in either order; whichever comes second
    // completes the join.
    c.got_ice = true;
    if (c.got_map) joined(c);
  } else if (type == "network-map") {
    c.got_map = true;
    if (c.got_ice) joined(c);
  } else if (type == "error") {
    ++report_.errors;
    if (report_.first_error.empty()) report_.first_error = msg.value("message", "");
  }
}

// The state check lets later network maps pass without counting the client twice. A client that
// joins after the deadline still becomes ready, but no longer touches the connecting slots.
void Runner::joined(Client& c) {
  if (c.state != Client::State::joining) return;
  c.state = Client::State::ready;
  ++report_.registered;
  if (!registration_over_) {
    --connecting_;
    if (report_.registered % 1000 == 0) log(fmt::format("{} registered", report_.registered));
    connect_more();
  }
}

// Reads back what send_signal wrote: "lf:7:1234567:xxx" gives pair 7 and send time 1234567 ns.
// Text that doesn't fit the pattern is ignored and not counted.
void Runner::on_signal(Client& c, std::string_view text) {
  auto pos = text.find("\"lf:");
  if (pos == std::string_view::npos) return;
  const char* p = text.data() + pos + 4;
  const char* end = text.data() + text.size();
  uint64_t pair = 0;
  int64_t sent_ns = 0;
  auto r1 = std::from_chars(p, end, pair);
  if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ':') return;
  auto r2 = std::from_chars(r1.ptr + 1, end, sent_ns);
  if (r2.ec != std::errc()) return;
  ++report_.received;
  auto now = Clock::now();
  // Signals that arrive in the drain period after relaying ends raise `received` but leave the
  // rate and latencies alone.
  if (relaying_ && now >= measure_start_) {
    ++received_measured_;
    int64_t us = (now_ns() - sent_ns) / 1000;
    latencies_us_.push_back(static_cast<uint32_t>(std::clamp<int64_t>(us, 0, UINT32_MAX)));
  }
  (void)c;
  // The number comes off the wire, so it is checked before it is used as an index.
  if (pair < pair_count()) {
    Client& sender = *clients_[2 * pair];
    if (sender.in_flight > 0) --sender.in_flight;
    // In closed loop each arrival triggers one new signal for the same pair, which holds the
    // number in flight at the window set up by start_relay.
    if (relaying_ && opt_.rate <= 0) send_signal(pair);
  }
}

// Does nothing unless both ends are ready. The stamp is taken when the frame is queued, so
// measured latency includes any wait in this client's own output queue. Hex, digits and filler
// need no JSON escaping, so the text is simply joined together.
void Runner::send_signal(std::size_t pair) {
  Client& from = *clients_[2 * pair];
  Client& to = *clients_[2 * pair + 1];
  if (from.state != Client::State::ready || to.state != Client::State::ready) return;
  ++from.in_flight;
  ++sent_total_;
  ++report_.sent;
  std::string text;
  text.reserve(200 + padding_.size());
  text += R"({"type":"signal","targetPeerId":")";
  text += to.peer_hex;
  text += R"(","payload":{"type":"ice-candidate","candidate":"lf:)";
  text += std::to_string(pair);
  text += ':';
  text += std::to_string(now_ns());
  text += ':';
  text += padding_;
  text += R"(","sdpMid":"0","sdpMLineIndex":0}})";
  send_text(from, text);
}

// Reached from connect_more or from the deadline, whichever is first; the flag makes a second call
// harmless.
void Runner::registration_done() {
  if (registration_over_) return;
  registration_over_ = true;
  report_.register_seconds = std::chrono::duration<double>(Clock::now() - register_start_).count();
  log(fmt::format("registered {} of {} in {:.2f} s ({} failed)", report_.registered,
                  clients_.size(), report_.register_seconds, report_.failed));
  // Let the server settle before sampling its memory, then hold, then relay.
  phase_timer_.expires_after(std::chrono::milliseconds(500));
  phase_timer_.async_wait([this](error_code ec) {
    if (ec) return;
    if (opt_.server_pid) report_.server_rss_registered_kib = read_rss_kib(opt_.server_pid);
    auto hold = std::chrono::duration<double>(opt_.hold_s);
    if (opt_.hold_s > 0) log(fmt::format("holding for {:.1f} s", opt_.hold_s));
    // A hold of zero still goes through the timer, which then expires at once.
    phase_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(hold));
    phase_timer_.async_wait([this](error_code e) {
      if (!e) start_relay();
    });
  });
}

void Runner::start_relay() {
  std::size_t held = 0;
  for (auto& c : clients_) held += c->state == Client::State::ready;
  if (opt_.hold_s > 0) log(fmt::format("{} clients still registered after holding", held));
  // Replaces the running total, because clients may have dropped out or joined late since
  // registration ended. The exit status in main rests on this number.
  report_.registered = held;
  if (pair_count() == 0 || opt_.duration_s <= 0) {
    finish_relay();
    return;
  }
  relaying_ = true;
  relay_start_ = Clock::now();
  // A tenth of the duration, at most one second: 5 s gives 0.5 s, 10 s or more gives 1 s.
  double warmup = std::min(1.0, opt_.duration_s * 0.1);
  measure_start_ = relay_start_ + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(warmup));
  log(fmt::format("relaying over {} pairs for {:.1f} s ({})", pair_count(), opt_.duration_s,
                  opt_.rate > 0 ? fmt::format("{:.0f}/s", opt_.rate) : std::string("closed loop")));
  if (opt_.rate <= 0) {
    // Fills the windows one round at a time, so each pair gets its first signal before any gets a
    // second. 500 pairs with a window of 16 start with 8000 signals.
    for (std::size_t w = 0; w < opt_.window; ++w) {
      for (std::size_t p = 0; p < pair_count(); ++p) send_signal(p);
    }
  } else {
    pace();
  }
  phase_timer_.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.duration_s)));
  phase_timer_.async_wait([this](error_code ec) {
    if (ec) return;
    auto end = Clock::now();
    relaying_ = false;
    // Counted from the end of the warm-up, to match received_measured_: a 10 s relay is divided by
    // about 9 s.
    report_.relay_seconds = std::chrono::duration<double>(end - measure_start_).count();
    report_.relayed_per_second =
        report_.relay_seconds > 0 ? received_measured_ / report_.relay_seconds : 0;
    // A moment for the signals still in flight, then stop.
    phase_timer_.expires_after(std::chrono::milliseconds(500));
    phase_timer_.async_wait([this](error_code e) {
      if (!e) finish_relay();
    });
  });
}

// Open-loop sender. It compares the total sent with what should be out by now, so a late tick is
// made up by a burst: at 2000 per second, 0.25 s makes 500 due, and with 498 sent it sends 2.
void Runner::pace() {
  if (!relaying_) return;
  double elapsed = std::chrono::duration<double>(Clock::now() - relay_start_).count();
  auto due = static_cast<uint64_t>(elapsed * opt_.rate);
  std::size_t pairs = pair_count();
  std::size_t skipped = 0;
  // `skipped` ends the loop after a full round without a ready pair, when sent_total_ could no
  // longer grow.
  while (sent_total_ < due && skipped < pairs) {
    std::size_t p = next_pair_++ % pairs;
    if (pair_ready(p)) {
      send_signal(p);
      skipped = 0;
    } else {
      ++skipped;
    }
  }
  pace_timer_.expires_after(std::chrono::milliseconds(1));
  pace_timer_.async_wait([this](error_code ec) {
    if (!ec) pace();
  });
}

// Also the watchdog's way out. stop() makes run() return even though reads and timers may still be
// pending.
void Runner::finish_relay() {
  pace_timer_.cancel();
  for (auto& c : clients_) {
    error_code ec;
    c->socket.close(ec);
  }
  ioc_.stop();
}

Report Runner::run() {
  // Must come before the key pairs are generated below.
  if (sodium_init() < 0) {
    report_.first_error = "libsodium failed to initialise";
    return report_;
  }
  // Two descriptors per client on this machine when the server runs here too.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  error_code ec;
  // Parses numeric addresses only; a host name is refused, not looked up.
  auto addr = asio::ip::make_address(opt_.host, ec);
  if (ec) {
    report_.first_error = "host must be an IP address";
    return report_;
  }
  endpoint_ = tcp::endpoint(addr, opt_.port);
  endpoint2_ = tcp::endpoint(addr, opt_.port2);
  padding_.assign(opt_.padding, 'x');
  std::size_t pairs = pair_count();
  // Pair p uses clients 2p and 2p + 1, so 600 pairs asked of 1000 clients become 500; more would
  // index past the end of clients_.
  if (2 * pairs > opt_.clients) opt_.pairs = pairs = opt_.clients / 2;

  clients_.reserve(opt_.clients);
  for (std::size_t i = 0; i < opt_.clients; ++i) {
    auto c = std::make_unique<Client>(ioc_, i);
    crypto_sign_keypair(c->pk.data(), c->sk.data());
    c->peer_hex = to_hex(c->pk.data(), c->pk.size());
    clients_.push_back(std::move(c));
  }
  // Reserved up front so that the first million or so samples cause no reallocation while latency
  // is being measured.
  latencies_us_.reserve(1 << 20);
  if (opt_.server_pid) report_.server_rss_before_kib = read_rss_kib(opt_.server_pid);

  register_start_ = Clock::now();
  log(fmt::format("connecting {} clients to {}:{}", opt_.clients, opt_.host, opt_.port));
  connect_more();
  asio::steady_timer register_deadline(ioc_);
  register_deadline.expires_after(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(opt_.register_timeout_s)));
  register_deadline.async_wait([this](error_code e) {
    if (!e && !registration_over_) {
      log("registration deadline reached");
      registration_done();
    }
  });

  // The whole run is bounded: registration deadline + hold + duration + a margin.
  asio::steady_timer watchdog(ioc_);
  // With the default options this comes to 120 + 0 + 10 + 30 = 160 s.
  watchdog.expires_after(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(opt_.register_timeout_s + opt_.hold_s + opt_.duration_s + 30)));
  watchdog.async_wait([this](error_code e) {
    if (!e) {
      log("watchdog: stopping");
      finish_relay();
    }
  });
  ioc_.run();
  register_deadline.cancel();

  if (!latencies_us_.empty()) {
    std::sort(latencies_us_.begin(), latencies_us_.end());
    auto pct = [&](double q) {
      // Takes the sample at the rounded-down rank, without interpolation: for 5 samples p90 gives
      // 0.9 * 4 = 3.6, so index 3.
      std::size_t i = static_cast<std::size_t>(q * (latencies_us_.size() - 1));
      return static_cast<double>(latencies_us_[i]);
    };
    report_.latency_p50_us = pct(0.50);
    report_.latency_p90_us = pct(0.90);
    report_.latency_p99_us = pct(0.99);
    report_.latency_max_us = latencies_us_.back();
  }
  return report_;
}

}  // namespace

// Each call gets a new Runner, since counters and phase flags are not reset after a run.
Report run(const Options& options) {
  return Runner(options).run();
}

}  // namespace lumafern::signaling::load
