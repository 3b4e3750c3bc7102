#include "server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "inbound.h"
#include "protocol.h"
#include "ws_frame.h"

namespace lumafern::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr const char* kServerName = "lumafern-signaling/" LUMAFERN_SIGNALING_VERSION;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// A UTF-16 code unit takes at most three UTF-8 bytes, so this many bytes can still be within
// a limit given in characters; the exact count is checked once the message is complete.
constexpr std::size_t kBytesPerChar = 3;
// Room kept in a network-map frame for the recipient's own entry.
constexpr std::size_t kOwnEntryReserve = 2048;
constexpr auto kCloseLinger = std::chrono::seconds(5);

// An encoded WebSocket frame, shared by every connection it is queued on.
using Frame = std::shared_ptr<const std::string>;

Frame text_frame(std::string_view text) {
  return std::make_shared<const std::string>(ws::encode_frame(ws::Opcode::text, text));
}

// A text frame whose payload is the concatenation of `parts`, built in one allocation.
Frame text_frame(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string bytes;
  bytes.reserve(size + 10);
  ws::append_frame_header(bytes, ws::Opcode::text, size);
  for (auto p : parts) bytes.append(p);
  return std::make_shared<const std::string>(std::move(bytes));
}

std::string short_id(std::string_view peer_hex) {
  return std::string(peer_hex.substr(0, 8));
}

// Counts one open socket for as long as it lives.
class SocketSlot {
 public:
  SocketSlot() = default;
  explicit SocketSlot(std::atomic<std::size_t>& counter) : counter_(&counter) {
    counter_->fetch_add(1, std::memory_order_relaxed);
  }
  SocketSlot(SocketSlot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  SocketSlot& operator=(SocketSlot&& other) noexcept {
    release();
    counter_ = std::exchange(other.counter_, nullptr);
    return *this;
  }
  ~SocketSlot() { release(); }
  void release() {
    if (counter_) counter_->fetch_sub(1, std::memory_order_relaxed);
    counter_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* counter_ = nullptr;
};

// Peer ids are chosen by clients, so the table is keyed with a secret-keyed hash.
struct PeerKeyHash {
  std::size_t operator()(const PeerKey& k) const noexcept {
    static const auto secret = [] {
      std::array<unsigned char, crypto_shorthash_KEYBYTES> s{};
      randombytes_buf(s.data(), s.size());
      return s;
    }();
    uint64_t h = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), k.data(), k.size(), secret.data());
    return static_cast<std::size_t>(h);
  }
};

std::string endpoint_text(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

class Worker;
class Connection;

// Anything that owns a socket on a worker: listed there so that timers and shutdown reach it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual void tick(Clock::time_point) {}
  virtual void shutdown() = 0;
  virtual void on_map_changed(const std::shared_ptr<const std::string>&) {}
  std::size_t slot_index = SIZE_MAX;
};

class Worker {
 public:
  explicit Worker(std::size_t i) : index(i) {}

  void add(std::shared_ptr<Session> s) {
    s->slot_index = sessions.size();
    sessions.push_back(std::move(s));
  }
  // Drops the worker's reference; the object is released from a later handler so that the
  // caller may still be running inside it.
  void remove(Session* s) {
    std::size_t i = s->slot_index;
    if (i >= sessions.size() || sessions[i].get() != s) return;
    std::shared_ptr<Session> keep = std::move(sessions[i]);
    if (i + 1 != sessions.size()) {
      sessions[i] = std::move(sessions.back());
      sessions[i]->slot_index = i;
    }
    sessions.pop_back();
    keep->slot_index = SIZE_MAX;
    asio::post(ioc, [keep = std::move(keep)] {});
  }

  std::size_t index;
  asio::io_context ioc{1};
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<char> read_buffer = std::vector<char>(kReadBufferBytes);
  asio::steady_timer ticker{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

class Registry {
 public:
  struct AddResult {
    std::vector<std::shared_ptr<Connection>> replaced;  // same identity and device
    bool new_peer = false;
  };
  AddResult add(const std::shared_ptr<Connection>& c);
  // True when this was the identity's last connection.
  bool remove(const Connection* c);
  // Calls f(Connection&) for every connection of the identity; returns how many calls
  // returned true.
  template <class F>
  std::size_t for_each(const PeerKey& key, F&& f) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return 0;
    std::size_t n = 0;
    for (const auto& c : it->second) n += f(*c) ? 1 : 0;
    return n;
  }
  std::size_t peers() const { return peers_.load(std::memory_order_relaxed); }
  std::size_t connections() const { return connections_.load(std::memory_order_relaxed); }
  void clear() {
    std::unique_lock lock(mu_);
    map_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<PeerKey, std::vector<std::shared_ptr<Connection>>, PeerKeyHash> map_;
  std::atomic<std::size_t> peers_{0};
  std::atomic<std::size_t> connections_{0};
};

struct Server::Impl {
  Impl(Config c, Logger& l) : cfg(std::move(c)), log(l) {}

  void start();
  void stop();
  void do_accept();
  void on_accept(error_code ec, tcp::socket socket, Worker& w);
  void schedule_tick(Worker& w);
  void create_connection(Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id,
                         std::string remote, std::string initial);
  // The set of registered identities changed: everyone gets a new map after the debounce.
  void peer_set_changed();
  void broadcast_map();
  std::shared_ptr<const std::string> servers_json();
  std::size_t node_count() const { return 1 + other_server_count; }

  Config cfg;
  Logger& log;
  std::vector<std::unique_ptr<Worker>> workers;
  // Declared after the workers: destroyed before the io_contexts they use.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  std::optional<asio::steady_timer> map_timer;
  Registry registry;

  uint16_t bound_port = 0;
  std::string public_url;
  std::string other_servers_json;  // entries after our own, comma separated
  std::size_t other_server_count = 0;
  Frame ice_frame;
  Frame ping_frame;
  Clock::duration tick_period{};

  std::atomic<std::size_t> open_sockets{0};
  std::atomic<uint64_t> next_id{1};
  std::size_t next_worker = 0;
  std::atomic<bool> stopping{false};
  bool started = false;
  Clock::time_point last_full_warning{};

  std::mutex map_mu;
  bool map_pending = false;
  std::shared_ptr<const std::string> servers_cache;
  std::size_t servers_cache_peers = SIZE_MAX;
};

// ---------------------------------------------------------------------------------------------
// A WebSocket client connection after the opening handshake.

class Connection final : public Session {
 public:
  Connection(Server::Impl& srv, Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id,
             std::string remote)
      : srv_(srv),
        w_(w),
        socket_(std::move(socket)),
        slot_(std::move(slot)),
        id_(id),
        remote_(std::move(remote)),
        reader_(ws::Role::server, kBytesPerChar * srv.cfg.max_unregistered_message_chars) {}

  void start(std::string initial);
  void tick(Clock::time_point now) override;
  void shutdown() override { hard_close("server stopping"); }
  void on_map_changed(const std::shared_ptr<const std::string>& servers) override {
    if (state_ == State::registered && !closing_ && !closed_) send_map(*servers);
  }

  // Any thread: queues a frame for this client.
  void deliver(const Frame& frame);
  // Any thread: another connection of the same identity and device took this one's place.
  void replaced();

  const PeerKey& peer_key() const { return key_; }
  const std::string& device_id() const { return device_id_; }

 private:
  using State = inbound::Phase;

  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }
  void start_read();
  void on_readable(error_code ec);
  void on_bytes(char* data, std::size_t n);
  bool on_message(const ws::Message& m);
  bool take_token();
  void handle_text(std::string_view text);
  void reject_registration(std::string_view why);
  void handle_register(inbound::Register r);
  void handle_challenge_response(const inbound::ChallengeResponse& r);
  void complete_registration();
  void handle_connect_to_peer(const inbound::ConnectToPeer& c);
  void handle_geo_update(const GeoPoint& geo);
  void relay(const PeerKey& target, std::initializer_list<std::string_view> parts);
  void send_text(std::string_view text) { deliver(text_frame(text)); }
  void send_error(std::string_view message) { send_text(frames::error(message)); }
  void send_map(const std::string& servers);
  void rebuild_own_entry();
  void flush();
  void on_written(error_code ec);
  // Sends an optional error frame and a close frame, then ends the connection.
  void close_gracefully(uint16_t code, std::string_view reason, std::string_view error = {});
  void hard_close(std::string_view reason);
  void unregister();

  Server::Impl& srv_;
  Worker& w_;
  tcp::socket socket_;
  SocketSlot slot_;
  uint64_t id_;
  std::string remote_;
  ws::FrameReader reader_;

  State state_ = State::awaiting_register;
  bool closing_ = false;
  bool closed_ = false;
  bool peer_sent_close_ = false;
  bool in_registry_ = false;
  Clock::time_point now_{};
  Clock::time_point deadline_{};  // registration deadline, then the close deadline
  Clock::time_point next_ping_{};
  Clock::time_point pong_deadline_{};
  bool awaiting_pong_ = false;

  // Identity (immutable once registered: read by other threads through the registry).
  PeerKey key_{};
  std::string peer_hex_;
  std::string display_name_;
  std::string device_id_;
  std::optional<GeoPoint> geo_;
  std::string own_entry_;
  std::array<uint8_t, 32> nonce_{};

  double tokens_ = 0;
  Clock::time_point refilled_at_{};
  bool rate_notified_ = false;
  std::size_t dropped_in_row_ = 0;

  // Outgoing frames; the mutex guards everything up to `writing_`.
  std::mutex wmu_;
  std::vector<Frame> pending_;
  std::size_t queued_bytes_ = 0;
  bool accepting_ = true;
  bool write_active_ = false;
  bool overflow_ = false;
  bool close_after_flush_ = false;
  // Owned by the worker thread.
  std::vector<Frame> writing_;
  std::vector<asio::const_buffer> write_buffers_;
};

Registry::AddResult Registry::add(const std::shared_ptr<Connection>& c) {
  std::unique_lock lock(mu_);
  AddResult result;
  auto& list = map_[c->peer_key()];
  result.new_peer = list.empty();
  for (auto it = list.begin(); it != list.end();) {
    if ((*it)->device_id() == c->device_id()) {
      result.replaced.push_back(*it);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  list.push_back(c);
  connections_.fetch_add(1, std::memory_order_relaxed);
  connections_.fetch_sub(result.replaced.size(), std::memory_order_relaxed);
  if (result.new_peer) peers_.fetch_add(1, std::memory_order_relaxed);
  return result;
}

bool Registry::remove(const Connection* c) {
  std::unique_lock lock(mu_);
  auto it = map_.find(c->peer_key());
  if (it == map_.end()) return false;
  auto& list = it->second;
  auto pos = std::find_if(list.begin(), list.end(), [c](const auto& p) { return p.get() == c; });
  if (pos == list.end()) return false;
  list.erase(pos);
  connections_.fetch_sub(1, std::memory_order_relaxed);
  if (!list.empty()) return false;
  map_.erase(it);
  peers_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void Connection::start(std::string initial) {
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  now_ = Clock::now();
  deadline_ = now_ + srv_.cfg.registration_timeout;
  tokens_ = srv_.cfg.rate_burst;
  refilled_at_ = now_;
  srv_.log.debug("ws-open", {{"conn", id_}, {"remote", remote_}});
  if (!initial.empty()) on_bytes(initial.data(), initial.size());
  if (!closed_) start_read();
}

void Connection::start_read() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = self()](error_code ec) { self->on_readable(ec); });
}

void Connection::on_readable(error_code ec) {
  if (closed_) return;
  if (ec) {
    hard_close("read error");
    return;
  }
  auto& buf = w_.read_buffer;
  // A few reads per wake-up at most, so that one busy client cannot starve the others.
  for (int round = 0; round < 4; ++round) {
    std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) {
      hard_close(ec == asio::error::eof ? "disconnected" : "read error");
      return;
    }
    on_bytes(buf.data(), n);
    if (closed_) return;
    if (n < buf.size()) break;
  }
  start_read();
}

void Connection::on_bytes(char* data, std::size_t n) {
  now_ = Clock::now();
  uint16_t err = reader_.feed(data, n, [this](const ws::Message& m) { return on_message(m); });
  if (!err || closed_) return;
  if (closing_) {
    hard_close("protocol error while closing");
    return;
  }
  if (err == ws::kCloseMessageTooBig) {
    srv_.log.warn("message-too-big", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    close_gracefully(err, "message too big");
  } else {
    srv_.log.warn("protocol-error", {{"conn", id_}, {"code", err}});
    close_gracefully(err, "protocol error");
  }
}

bool Connection::on_message(const ws::Message& m) {
  if (closed_) return false;
  if (closing_) {
    // Only the client's answer to our close frame matters now.
    if (m.opcode == ws::Opcode::close) {
      hard_close("closed");
      return false;
    }
    return true;
  }
  switch (m.opcode) {
    case ws::Opcode::text:
      if (take_token()) handle_text(m.payload);
      break;
    case ws::Opcode::binary:
      close_gracefully(ws::kCloseUnsupportedData, "binary frames are not supported");
      break;
    case ws::Opcode::ping:
      if (take_token()) {
        deliver(std::make_shared<const std::string>(ws::encode_frame(ws::Opcode::pong, m.payload)));
      }
      break;
    case ws::Opcode::close: {
      peer_sent_close_ = true;
      uint16_t code = ws::kCloseNormal;
      if (m.payload.size() >= 2) {
        code = static_cast<uint16_t>(static_cast<uint8_t>(m.payload[0]) << 8 |
                                     static_cast<uint8_t>(m.payload[1]));
      }
      bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
                   (code >= 3000 && code <= 4999);
      close_gracefully(m.payload.size() == 1 || !valid ? ws::kCloseProtocolError : code, "");
      break;
    }
    default:
      break;
  }
  return !closing_ && !closed_;
}

bool Connection::take_token() {
  const double rate = srv_.cfg.rate_limit;
  if (rate <= 0) return true;
  const double burst = srv_.cfg.rate_burst;
  std::chrono::duration<double> elapsed = now_ - refilled_at_;
  refilled_at_ = now_;
  tokens_ = std::min(burst, tokens_ + elapsed.count() * rate);
  if (tokens_ >= 1) {
    tokens_ -= 1;
    rate_notified_ = false;
    dropped_in_row_ = 0;
    return true;
  }
  if (++dropped_in_row_ > static_cast<std::size_t>(burst)) {
    srv_.log.warn("rate-limit-close", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    close_gracefully(ws::kClosePolicyViolation, "rate limit exceeded", "rate limit exceeded");
    return false;
  }
  if (!rate_notified_) {
    rate_notified_ = true;
    srv_.log.warn("rate-limited", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    send_error("rate limit exceeded");
  }
  return false;
}

void Connection::handle_text(std::string_view text) {
  const std::size_t limit = state_ == State::registered ? srv_.cfg.max_message_chars
                                                        : srv_.cfg.max_unregistered_message_chars;
  inbound::Action action = inbound::classify(text, state_, limit);
  if (std::holds_alternative<inbound::TooBig>(action)) {
    srv_.log.warn("message-too-big", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
    close_gracefully(ws::kCloseMessageTooBig, "message too big");
  } else if (auto* error = std::get_if<inbound::Error>(&action)) {
    send_error(error->message);
  } else if (auto* reject = std::get_if<inbound::Reject>(&action)) {
    reject_registration(reject->reason);
  } else if (std::holds_alternative<inbound::Pong>(action)) {
    awaiting_pong_ = false;
  } else if (auto* r = std::get_if<inbound::Register>(&action)) {
    handle_register(std::move(*r));
  } else if (auto* response = std::get_if<inbound::ChallengeResponse>(&action)) {
    handle_challenge_response(*response);
  } else if (auto* signal = std::get_if<inbound::Signal>(&action)) {
    // The sender is always the verified identity of this connection.
    relay(signal->target, {R"({"type":"signal","fromPeerId":")", peer_hex_, R"(","payload":)",
                           signal->payload(), "}"});
  } else if (auto* connect = std::get_if<inbound::ConnectToPeer>(&action)) {
    handle_connect_to_peer(*connect);
  } else if (auto* request = std::get_if<inbound::ContactRequest>(&action)) {
    relay(request->target, {frames::contact_request(peer_hex_, request->display_name)});
  } else if (auto* geo = std::get_if<inbound::GeoUpdate>(&action)) {
    handle_geo_update(geo->geo);
  }
}

void Connection::reject_registration(std::string_view why) {
  srv_.log.warn("register-rejected", {{"conn", id_}, {"remote", remote_}, {"reason", why}});
  close_gracefully(ws::kClosePolicyViolation, why, why);
}

void Connection::handle_register(inbound::Register r) {
  key_ = r.key;
  display_name_ = std::move(r.display_name);
  device_id_ = std::move(r.device_id);
  geo_ = r.geo;
  randombytes_buf(nonce_.data(), nonce_.size());
  state_ = State::awaiting_response;
  send_text(frames::challenge(to_hex(nonce_.data(), nonce_.size())));
}

void Connection::handle_challenge_response(const inbound::ChallengeResponse& r) {
  bool ok = r.signature && crypto_sign_verify_detached(r.signature->data(), nonce_.data(),
                                                       nonce_.size(), key_.data()) == 0;
  // A nonce answers one attempt only.
  sodium_memzero(nonce_.data(), nonce_.size());
  if (!ok) {
    srv_.log.warn(
        "challenge-failed",
        {{"conn", id_}, {"remote", remote_}, {"peer", short_id(to_hex(key_.data(), key_.size()))}});
    close_gracefully(ws::kClosePolicyViolation, "challenge verification failed",
                     "challenge verification failed");
    return;
  }
  complete_registration();
}

void Connection::complete_registration() {
  state_ = State::registered;
  peer_hex_ = to_hex(key_.data(), key_.size());
  rebuild_own_entry();
  reader_.set_max_message_bytes(kBytesPerChar * srv_.cfg.max_message_chars);
  auto result = srv_.registry.add(self());
  in_registry_ = true;
  for (auto& old : result.replaced) old->replaced();
  next_ping_ = now_ + srv_.cfg.ping_interval;
  awaiting_pong_ = false;
  srv_.log.info("registered", {{"conn", id_},
                               {"peer", short_id(peer_hex_)},
                               {"remote", remote_},
                               {"replaced", result.replaced.size()}});
  deliver(srv_.ice_frame);
  send_map(*srv_.servers_json());
  if (result.new_peer) srv_.peer_set_changed();
}

void Connection::handle_connect_to_peer(const inbound::ConnectToPeer& c) {
  bool online =
      srv_.registry.for_each(c.target, [this](Connection& other) { return &other != this; }) > 0;
  send_text(frames::connect_result(c.target_text, online, online ? "" : "peer not online"));
}

void Connection::relay(const PeerKey& target, std::initializer_list<std::string_view> parts) {
  std::size_t chars = 0;
  for (auto p : parts) chars += utf16_length(p);
  if (chars > srv_.cfg.max_message_chars) {
    send_error("message too large");
    return;
  }
  Frame frame = text_frame(parts);
  // Every connection of the target identity except this one (a client may address another
  // device of its own identity).
  std::size_t n = srv_.registry.for_each(target, [&](Connection& c) {
    if (&c == this) return false;
    c.deliver(frame);
    return true;
  });
  if (n == 0) send_error("peer not online");
}

void Connection::handle_geo_update(const GeoPoint& geo) {
  geo_ = geo;
  rebuild_own_entry();
  send_map(*srv_.servers_json());
}

void Connection::rebuild_own_entry() {
  own_entry_ = Json{{"peerId", peer_hex_},
                    {"displayName", display_name_},
                    {"fingerprint", peer_hex_.substr(peer_hex_.size() - 6)},
                    {"serverUrl", srv_.public_url},
                    {"geo", geo_json(geo_)}}
                   .dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Connection::send_map(const std::string& servers) {
  // The map lists the servers and the recipient's own entry: that entry is the only peer a
  // client draws, and a list of every peer would outgrow the frame limit and disclose every
  // user's position to everyone.
  std::string text;
  text.reserve(servers.size() + own_entry_.size() + 64);
  text += R"({"type":"network-map","topology":{"servers":)";
  text += servers;
  text += R"(,"peers":[)";
  text += own_entry_;
  text += "]}}";
  send_text(text);
}

void Connection::replaced() {
  asio::post(w_.ioc, [self = self()] {
    self->in_registry_ = false;  // the registry already holds the newer connection instead
    self->srv_.log.info("replaced", {{"conn", self->id_}, {"peer", short_id(self->peer_hex_)}});
    self->close_gracefully(ws::kClosePolicyViolation, "replaced",
                           "replaced by a newer connection of this device");
  });
}

void Connection::deliver(const Frame& frame) {
  bool post_flush = false;
  bool post_overflow = false;
  {
    std::lock_guard lock(wmu_);
    if (!accepting_) return;
    if (queued_bytes_ + frame->size() > srv_.cfg.max_queue_bytes) {
      // The client does not read fast enough: stop queueing and close it.
      overflow_ = true;
      accepting_ = false;
      pending_.clear();
      post_overflow = true;
    } else {
      pending_.push_back(frame);
      queued_bytes_ += frame->size();
      if (!write_active_) {
        write_active_ = true;
        post_flush = true;
      }
    }
  }
  if (post_overflow) {
    asio::post(w_.ioc, [self = self()] {
      self->srv_.log.warn("slow-consumer",
                          {{"conn", self->id_}, {"peer", short_id(self->peer_hex_)}});
      self->hard_close("slow consumer");
    });
  } else if (post_flush) {
    // Deferred, so that everything queued during the current batch goes out in one write.
    asio::post(w_.ioc, [self = self()] { self->flush(); });
  }
}

void Connection::flush() {
  if (closed_) return;
  bool close_now = false;
  {
    std::lock_guard lock(wmu_);
    if (pending_.empty()) {
      write_active_ = false;
      close_now = close_after_flush_;
    } else {
      writing_.swap(pending_);
    }
  }
  if (writing_.empty()) {
    if (close_now) {
      if (peer_sent_close_) {
        hard_close("closed by client");
      } else {
        // Our close frame is out; wait for the client's answer or its end of the stream.
        error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
      }
    }
    return;
  }
  auto on_done = [self = self()](error_code ec, std::size_t) { self->on_written(ec); };
  if (writing_.size() == 1) {
    asio::async_write(socket_, asio::buffer(*writing_.front()), std::move(on_done));
    return;
  }
  write_buffers_.clear();
  for (const auto& f : writing_) write_buffers_.emplace_back(f->data(), f->size());
  asio::async_write(socket_, write_buffers_, std::move(on_done));
}

void Connection::on_written(error_code ec) {
  if (closed_) return;
  if (ec) {
    hard_close("write error");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& f : writing_) bytes += f->size();
  {
    std::lock_guard lock(wmu_);
    queued_bytes_ -= std::min(bytes, queued_bytes_);
  }
  writing_.clear();
  if (writing_.capacity() > 256) {
    std::vector<Frame>().swap(writing_);
    std::vector<asio::const_buffer>().swap(write_buffers_);
  }
  flush();
}

void Connection::tick(Clock::time_point now) {
  if (closed_) return;
  now_ = now;
  if (closing_) {
    if (now >= deadline_) hard_close("close timeout");
    return;
  }
  if (state_ != State::registered) {
    if (now >= deadline_) {
      srv_.log.warn("registration-timeout", {{"conn", id_}, {"remote", remote_}});
      close_gracefully(ws::kClosePolicyViolation, "registration timeout", "registration timeout");
    }
    return;
  }
  if (awaiting_pong_) {
    if (now >= pong_deadline_) {
      srv_.log.warn("pong-timeout", {{"conn", id_}, {"peer", short_id(peer_hex_)}});
      close_gracefully(ws::kClosePolicyViolation, "pong timeout");
    }
    return;
  }
  if (now >= next_ping_) {
    deliver(srv_.ping_frame);
    awaiting_pong_ = true;
    pong_deadline_ = now + srv_.cfg.pong_timeout;
    next_ping_ = now + srv_.cfg.ping_interval;
  }
}

void Connection::close_gracefully(uint16_t code, std::string_view reason, std::string_view error) {
  if (closed_ || closing_) return;
  closing_ = true;
  unregister();
  deadline_ = Clock::now() + std::min<Clock::duration>(srv_.cfg.handshake_timeout, kCloseLinger);
  std::string bytes;
  if (!error.empty()) ws::append_frame(bytes, ws::Opcode::text, frames::error(error));
  bytes += ws::encode_close(code, reason);
  bool post_flush = false;
  {
    std::lock_guard lock(wmu_);
    accepting_ = false;
    close_after_flush_ = true;
    queued_bytes_ += bytes.size();
    pending_.push_back(std::make_shared<const std::string>(std::move(bytes)));
    if (!write_active_) {
      write_active_ = true;
      post_flush = true;
    }
  }
  if (post_flush) asio::post(w_.ioc, [self = self()] { self->flush(); });
  srv_.log.debug("closing", {{"conn", id_}, {"code", code}, {"reason", reason}});
}

void Connection::hard_close(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  unregister();
  {
    std::lock_guard lock(wmu_);
    accepting_ = false;
    pending_.clear();
    queued_bytes_ = 0;
  }
  error_code ec;
  socket_.close(ec);
  slot_.release();
  if (state_ == State::registered) {
    srv_.log.info("closed", {{"conn", id_}, {"peer", short_id(peer_hex_)}, {"reason", reason}});
  } else {
    srv_.log.debug("closed", {{"conn", id_}, {"reason", reason}});
  }
  w_.remove(this);
}

void Connection::unregister() {
  if (!in_registry_) return;
  in_registry_ = false;
  if (srv_.registry.remove(this)) srv_.peer_set_changed();
}

// ---------------------------------------------------------------------------------------------
// The HTTP side of a new connection: the health endpoint, JSON errors, or the WebSocket
// handshake, after which the socket moves to a Connection.

class HttpSession final : public Session {
 public:
  HttpSession(Server::Impl& srv, Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id)
      : srv_(srv),
        w_(w),
        remote_(endpoint_text(socket)),
        stream_(std::move(socket)),
        slot_(std::move(slot)),
        id_(id) {}

  void start() {
    parser_.emplace();
    parser_->header_limit(8192);
    parser_->body_limit(4096);
    stream_.expires_after(srv_.cfg.handshake_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void shutdown() override {
    error_code ec;
    if (ws_) {
      beast::get_lowest_layer(*ws_).socket().close(ec);
    } else {
      stream_.socket().close(ec);
    }
    finish();
  }

 private:
  std::shared_ptr<HttpSession> self() {
    return std::static_pointer_cast<HttpSession>(shared_from_this());
  }

  void on_read(error_code ec) {
    if (done_) return;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        finish();
      } else {
        respond(http::status::bad_request, R"({"error":"bad request"})");
      }
      return;
    }
    auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    srv_.log.debug("http-request", {{"conn", id_},
                                    {"remote", remote_},
                                    {"method", std::string(req.method_string())},
                                    {"path", std::string(path)}});
    if (websocket::is_upgrade(req)) {
      if (path == "/") {
        upgrade();
      } else {
        respond(http::status::not_found, R"({"error":"not found"})");
      }
    } else if (path == "/health") {
      if (req.method() == http::verb::get || req.method() == http::verb::head) {
        respond(http::status::ok,
                Json{{"nodes", srv_.node_count()}, {"peers", srv_.registry.peers()}}.dump());
      } else {
        respond(http::status::method_not_allowed, R"({"error":"method not allowed"})");
      }
    } else if (path == "/") {
      respond(http::status::upgrade_required, R"({"error":"websocket upgrade required"})");
    } else {
      respond(http::status::not_found, R"({"error":"not found"})");
    }
  }

  void respond(http::status status, std::string body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::server, kServerName);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    // The client's set-up screen reads the health endpoint from its own origin.
    res->set(http::field::access_control_allow_origin, "*");
    res->keep_alive(false);
    bool head = parser_ && parser_->is_header_done() && parser_->get().method() == http::verb::head;
    res->body() = std::move(body);
    res->prepare_payload();
    if (head) res->body().clear();
    stream_.expires_after(srv_.cfg.handshake_timeout);
    http::async_write(stream_, *res, [self = self(), res](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.close();
      self->finish();
    });
  }

  void upgrade() {
    stream_.expires_after(srv_.cfg.handshake_timeout);
    ws_ = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream_));
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, kServerName); }));
    ws_->async_accept(parser_->get(), [self = self()](error_code ec) { self->on_accepted(ec); });
  }

  void on_accepted(error_code ec) {
    if (done_) return;
    if (ec) {
      srv_.log.debug("handshake-failed", {{"conn", id_}, {"error", ec.message()}});
      finish();
      return;
    }
    tcp::socket socket = ws_->next_layer().release_socket();
    // Bytes the client sent right after its request belong to the WebSocket stream.
    auto data = buffer_.data();
    std::string initial(static_cast<const char*>(data.data()), data.size());
    srv_.create_connection(w_, std::move(socket), std::move(slot_), id_, remote_,
                           std::move(initial));
    ws_.reset();
    finish();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    slot_.release();
    w_.remove(this);
  }

  Server::Impl& srv_;
  Worker& w_;
  std::string remote_;
  beast::tcp_stream stream_;
  SocketSlot slot_;
  uint64_t id_;
  beast::flat_buffer buffer_{8192};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws_;
  bool done_ = false;
};

// ---------------------------------------------------------------------------------------------

void Server::Impl::create_connection(Worker& w, tcp::socket socket, SocketSlot slot, uint64_t id,
                                     std::string remote, std::string initial) {
  auto c = std::make_shared<Connection>(*this, w, std::move(socket), std::move(slot), id,
                                        std::move(remote));
  w.add(c);
  c->start(std::move(initial));
}

std::shared_ptr<const std::string> Server::Impl::servers_json() {
  std::lock_guard lock(map_mu);
  std::size_t peers = registry.peers();
  if (!servers_cache || servers_cache_peers != peers) {
    Json self{{"url", public_url},
              {"peerCount", peers},
              {"geo", geo_json(cfg.geo)},
              {"version", LUMAFERN_SIGNALING_VERSION}};
    std::string text = "[" + self.dump();
    if (!other_servers_json.empty()) text += "," + other_servers_json;
    text += "]";
    servers_cache = std::make_shared<const std::string>(std::move(text));
    servers_cache_peers = peers;
  }
  return servers_cache;
}

void Server::Impl::peer_set_changed() {
  {
    std::lock_guard lock(map_mu);
    if (map_pending || stopping) return;
    map_pending = true;
  }
  asio::post(workers[0]->ioc, [this] {
    map_timer->expires_after(cfg.map_debounce);
    map_timer->async_wait([this](error_code ec) {
      if (!ec) broadcast_map();
    });
  });
}

void Server::Impl::broadcast_map() {
  {
    std::lock_guard lock(map_mu);
    map_pending = false;
  }
  auto servers = servers_json();
  for (auto& w : workers) {
    asio::post(w->ioc, [w = w.get(), servers] {
      auto sessions = w->sessions;  // a send may close a session
      for (auto& s : sessions) s->on_map_changed(servers);
    });
  }
}

void Server::Impl::schedule_tick(Worker& w) {
  w.ticker.expires_after(tick_period);
  w.ticker.async_wait([this, &w](error_code ec) {
    if (ec || stopping) return;
    auto now = Clock::now();
    // Backwards: a session that closes is replaced in its slot by one already visited.
    for (std::size_t i = w.sessions.size(); i-- > 0;) {
      if (i >= w.sessions.size()) continue;
      auto s = w.sessions[i];
      s->tick(now);
    }
    schedule_tick(w);
  });
}

void Server::Impl::do_accept() {
  Worker& w = *workers[next_worker++ % workers.size()];
  acceptor->async_accept(w.ioc, [this, &w](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket), w);
  });
}

void Server::Impl::on_accept(error_code ec, tcp::socket socket, Worker& w) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    log.warn("accept-failed", {{"error", ec.message()}});
    // Out of descriptors or memory: pause instead of spinning on the same failure.
    accept_retry->expires_after(std::chrono::milliseconds(100));
    accept_retry->async_wait([this](error_code e) {
      if (!e && !stopping) do_accept();
    });
    return;
  }
  if (open_sockets.load(std::memory_order_relaxed) >= cfg.max_connections) {
    error_code ignored;
    socket.close(ignored);
    auto now = Clock::now();
    if (now - last_full_warning > std::chrono::seconds(1)) {
      last_full_warning = now;
      log.warn("connection-refused", {{"reason", "max connections"}, {"max", cfg.max_connections}});
    }
    do_accept();
    return;
  }
  SocketSlot slot(open_sockets);
  uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  asio::post(w.ioc, [this, &w, socket = std::move(socket), slot = std::move(slot), id]() mutable {
    if (stopping) return;
    auto s = std::make_shared<HttpSession>(*this, w, std::move(socket), std::move(slot), id);
    w.add(s);
    s->start();
  });
  do_accept();
}

void Server::Impl::start() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  unsigned n = cfg.threads ? cfg.threads : std::max(1u, std::thread::hardware_concurrency());

  // Every connection needs a descriptor: take the hard limit and keep within it.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
      getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur > 64 &&
        cfg.max_connections > rl.rlim_cur - 64) {
      log.warn("max-connections-lowered",
               {{"requested", cfg.max_connections}, {"fdLimit", rl.rlim_cur}});
      cfg.max_connections = rl.rlim_cur - 64;
    }
  }

  for (unsigned i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(i));
  auto& ioc0 = workers[0]->ioc;
  tcp::resolver resolver(ioc0);
  auto endpoints = resolver.resolve(cfg.host, std::to_string(cfg.port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive);
  tcp::endpoint ep = endpoints.begin()->endpoint();
  acceptor.emplace(ioc0);
  acceptor->open(ep.protocol());
  acceptor->set_option(asio::socket_base::reuse_address(true));
  acceptor->bind(ep);
  acceptor->listen(asio::socket_base::max_listen_connections);
  bound_port = acceptor->local_endpoint().port();
  accept_retry.emplace(ioc0);
  map_timer.emplace(ioc0);

  if (cfg.public_url.empty()) {
    auto addr = ep.address();
    public_url = addr.is_v6() ? fmt::format("ws://[{}]:{}", addr.to_string(), bound_port)
                              : fmt::format("ws://{}:{}", addr.to_string(), bound_port);
  } else {
    public_url = cfg.public_url;
  }

  // Other servers: as many as fit in one map frame next to our own entry.
  const std::size_t budget = cfg.max_message_chars - kOwnEntryReserve;
  for (const auto& s : cfg.network) {
    Json entry{{"url", s.url}, {"peerCount", 0}, {"geo", geo_json(s.geo)}};
    if (s.version) entry["version"] = *s.version;
    std::string text = entry.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (other_server_count + 1 >= kMaxMapEntries ||
        utf16_length(other_servers_json) + text.size() + 1 > budget) {
      log.warn("network-truncated",
               {{"listed", other_server_count}, {"given", cfg.network.size()}});
      break;
    }
    if (!other_servers_json.empty()) other_servers_json += ",";
    other_servers_json += text;
    ++other_server_count;
  }
  std::string ice_text = frames::ice_servers(cfg.ice_servers);
  if (utf16_length(ice_text) > cfg.max_message_chars) {
    throw std::runtime_error("the ICE server list does not fit in one message");
  }
  ice_frame = text_frame(ice_text);
  ping_frame = text_frame(frames::ping());

  auto shortest = std::min(
      {cfg.ping_interval, cfg.pong_timeout, cfg.registration_timeout, cfg.handshake_timeout});
  tick_period = std::clamp<Clock::duration>(shortest / 4, std::chrono::milliseconds(5),
                                            std::chrono::milliseconds(500));

  do_accept();
  for (auto& w : workers) {
    schedule_tick(*w);
    w->work.emplace(w->ioc.get_executor());
    w->thread = std::thread([w = w.get()] { w->ioc.run(); });
  }
  started = true;
  log.info("listening", {{"host", cfg.host},
                         {"port", bound_port},
                         {"url", public_url},
                         {"threads", n},
                         {"maxConnections", cfg.max_connections},
                         {"version", LUMAFERN_SIGNALING_VERSION}});
}

void Server::Impl::stop() {
  if (!started || stopping.exchange(true)) return;
  for (auto& w : workers) {
    asio::post(w->ioc, [this, w = w.get()] {
      if (w->index == 0) {
        error_code ec;
        acceptor->close(ec);
        accept_retry->cancel();
        map_timer->cancel();
      }
      w->ticker.cancel();
      auto sessions = w->sessions;
      for (auto& s : sessions) s->shutdown();
    });
    w->work.reset();
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  registry.clear();
  for (auto& w : workers) w->sessions.clear();
  log.info("stopped");
}

Server::Server(Config config, Logger& log)
    : impl_(std::make_unique<Impl>(std::move(config), log)) {}

Server::~Server() {
  stop();
  // Sockets and timers before the io_contexts they belong to.
  impl_->acceptor.reset();
  impl_->accept_retry.reset();
  impl_->map_timer.reset();
}

void Server::start() {
  impl_->start();
}
void Server::stop() {
  impl_->stop();
}
uint16_t Server::port() const {
  return impl_->bound_port;
}
const std::string& Server::public_url() const {
  return impl_->public_url;
}

ServerStats Server::stats() const {
  return ServerStats{impl_->open_sockets.load(), impl_->registry.connections(),
                     impl_->registry.peers()};
}

}  // namespace lumafern::signaling
