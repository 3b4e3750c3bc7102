#pragma once

// What every socket of the server shares: the worker threads that own them, the sessions that
// live on a worker, and encoded frames.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>

#include "ws_frame.h"

namespace lumafern::signaling {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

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

inline Frame text_frame(std::string_view text) {
  return std::make_shared<const std::string>(ws::encode_frame(ws::Opcode::text, text));
}

// A text frame whose payload is the concatenation of `parts`, built in one allocation.
inline Frame text_frame(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  std::string bytes;
  bytes.reserve(size + 10);
  ws::append_frame_header(bytes, ws::Opcode::text, size);
  for (auto p : parts) bytes.append(p);
  return std::make_shared<const std::string>(std::move(bytes));
}

inline std::string short_id(std::string_view peer_hex) {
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

inline std::string endpoint_text(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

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

}  // namespace lumafern::signaling
