#pragma once

// WebSocket framing (RFC 6455) for connections whose opening handshake is already done.
// The server keeps its own framing so that it can queue ready-made frames, share one encoded
// frame between many receivers and write a whole queue with one gathered system call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumafern::signaling::ws {

enum class Opcode : uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close status codes used here.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseMessageTooBig = 1009;
inline constexpr uint16_t kCloseTryAgainLater = 1013;

// Which side of the connection this end is: a server reads masked frames and writes unmasked
// ones, a client the other way round.
enum class Role { server, client };

// Appends one complete frame (FIN set) to `out`. `mask` is the 4-byte masking key for client
// frames, nullptr for server frames.
void append_frame(std::string& out, Opcode opcode, std::string_view payload,
                  const uint8_t* mask = nullptr);
std::string encode_frame(Opcode opcode, std::string_view payload, const uint8_t* mask = nullptr);
// Appends the header of an unmasked (server) frame whose payload of `size` bytes follows.
void append_frame_header(std::string& out, Opcode opcode, uint64_t size);
std::string encode_close(uint16_t code, std::string_view reason, const uint8_t* mask = nullptr);

// A decoded message: a whole (reassembled) text or binary message, or one control frame.
struct Message {
  Opcode opcode;
  std::string_view payload;
};

// Incremental frame reader. Bytes are fed as they arrive; whole messages go to the sink.
// Unconsumed bytes of an incomplete frame are kept inside the reader (nothing is kept for a
// connection that is between messages, so idle connections hold no buffer).
class FrameReader {
 public:
  FrameReader(Role role, std::size_t max_message_bytes)
      : role_(role), max_message_bytes_(max_message_bytes) {}

  void set_max_message_bytes(std::size_t n) { max_message_bytes_ = n; }
  std::size_t max_message_bytes() const { return max_message_bytes_; }
  // Bytes held for an incomplete frame or message.
  std::size_t buffered() const { return pending_.size() + fragments_.size(); }

  // Feeds `n` bytes at `data` (modified in place: payloads are unmasked there). Calls
  // `sink(const Message&)` for every complete message; the sink returns false to stop reading.
  // Returns 0, or the close code of a protocol violation (no more input is accepted after it).
  template <class Sink>
  uint16_t feed(char* data, std::size_t n, Sink&& sink);

 private:
  struct Header {
    bool fin;
    Opcode opcode;
    std::size_t header_size;
    uint64_t payload_size;
    uint8_t mask[4];
    bool masked;
  };
  // Parses a frame header at p (avail bytes). Returns 0 with `complete` false when more bytes
  // are needed, or a close code.
  uint16_t parse_header(const unsigned char* p, std::size_t avail, Header& h, bool& complete);
  void release_if_large();

  Role role_;
  std::size_t max_message_bytes_;
  std::string pending_;    // bytes of an incomplete frame
  std::string fragments_;  // payload of an unfinished fragmented message
  Opcode fragment_opcode_ = Opcode::text;
  bool in_fragmented_ = false;
  uint16_t failed_ = 0;
};

void unmask(char* data, std::size_t n, const uint8_t mask[4]);

template <class Sink>
uint16_t FrameReader::feed(char* data, std::size_t n, Sink&& sink) {
  if (failed_) return failed_;
  char* base = data;
  std::size_t len = n;
  if (!pending_.empty()) {
    pending_.append(data, n);
    base = pending_.data();
    len = pending_.size();
  }
  std::size_t off = 0;
  bool stop = false;
  while (!stop && !failed_) {
    Header h{};
    bool complete = false;
    uint16_t err =
        parse_header(reinterpret_cast<const unsigned char*>(base + off), len - off, h, complete);
    if (err) {
      failed_ = err;
      break;
    }
    if (!complete || len - off - h.header_size < h.payload_size) break;
    char* payload = base + off + h.header_size;
    auto size = static_cast<std::size_t>(h.payload_size);
    if (h.masked) unmask(payload, size, h.mask);
    off += h.header_size + size;
    std::string_view data_view(payload, size);

    if (static_cast<uint8_t>(h.opcode) & 0x8) {
      stop = !sink(Message{h.opcode, data_view});
    } else if (h.opcode == Opcode::continuation || !h.fin) {
      if (h.opcode != Opcode::continuation) fragment_opcode_ = h.opcode;
      in_fragmented_ = !h.fin;
      fragments_.append(data_view);
      if (h.fin) {
        stop = !sink(Message{fragment_opcode_, fragments_});
        fragments_.clear();
        if (fragments_.capacity() > 16384) std::string().swap(fragments_);
      }
    } else {
      stop = !sink(Message{h.opcode, data_view});
    }
  }
  if (failed_) {
    // Nothing more is read: nothing is kept for the rest of the connection's life.
    std::string().swap(pending_);
    std::string().swap(fragments_);
    return failed_;
  }
  // Keep the unconsumed tail; `base` may point into pending_ itself.
  if (base == pending_.data() && !pending_.empty()) {
    pending_.erase(0, off);
  } else if (off < len) {
    pending_.assign(base + off, len - off);
  }
  release_if_large();
  return failed_;
}

}  // namespace lumafern::signaling::ws
