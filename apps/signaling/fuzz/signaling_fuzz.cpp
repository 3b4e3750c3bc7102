// Fuzz target: what a client can send the signaling server. The first byte picks the layer:
//
//   even: the rest is bytes off the socket, for the frame reader (ws_frame.h) in the server role
//         (or the client role, as the load tool reads, when bit 1 is set), with the size limit
//         and the sizes of the reads taken from the second and third bytes. Properties: the
//         messages and the close code do not depend on how the bytes were split into reads;
//         messages stay within the limits; what is buffered stays bounded; every message
//         written again by the frame writer reads back the same.
//   odd:  the rest is one text message, for inbound::classify in the phase given by bits 1-2.
//         Properties: the fast path for signals decides exactly what the full parse decides;
//         every relayed signal frame and every error frame is valid JSON; a registration
//         carries names of the allowed lengths; an oversized message is never parsed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "inbound.h"
#include "protocol.h"
#include "ws_frame.h"

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace {

using namespace lumafern::signaling;

struct Received {
  ws::Opcode opcode;
  std::string payload;
  bool operator==(const Received&) const = default;
};

struct ReadResult {
  std::vector<Received> messages;
  uint16_t close = 0;
};

// Feeds `bytes` to a fresh reader in reads of the sizes `cuts` gives (cycled), as a socket might
// deliver them; stops at the first protocol error.
ReadResult read_all(ws::Role role, std::size_t limit, std::string bytes, std::string_view cuts) {
  ws::FrameReader reader(role, limit);
  ReadResult result;
  std::size_t off = 0, k = 0;
  while (off < bytes.size() && result.close == 0) {
    std::size_t n = bytes.size() - off;
    if (!cuts.empty()) {
      n = std::min<std::size_t>(n, 1 + static_cast<uint8_t>(cuts[k++ % cuts.size()]));
    }
    // Each read arrives in a buffer of its own, as from the socket.
    std::string chunk = bytes.substr(off, n);
    off += n;
    result.close = reader.feed(chunk.data(), chunk.size(), [&](const ws::Message& m) {
      const bool control = (static_cast<uint8_t>(m.opcode) & 0x8) != 0;
      FUZZ_CHECK(m.payload.size() <= (control ? 125 : limit));
      result.messages.push_back({m.opcode, std::string(m.payload)});
      return true;
    });
    // An incomplete frame is kept, but never more than one frame's worth of it.
    FUZZ_CHECK(reader.buffered() <= 2 * limit + 14 + 125);
  }
  return result;
}

void fuzz_frames(uint8_t mode, std::string_view rest) {
  const ws::Role role = (mode & 2) ? ws::Role::client : ws::Role::server;
  if (rest.size() < 2) return;
  const std::size_t limit = 1 + static_cast<uint8_t>(rest[0]) * 64;
  const std::size_t cut_count = static_cast<uint8_t>(rest[1]) % 8;
  rest.remove_prefix(2);
  const std::string_view cuts = rest.substr(0, std::min(cut_count, rest.size()));
  rest.remove_prefix(cuts.size());

  ReadResult whole = read_all(role, limit, std::string(rest), "");
  ReadResult pieces = read_all(role, limit, std::string(rest), cuts);
  FUZZ_CHECK(whole.messages == pieces.messages);
  FUZZ_CHECK(whole.close == pieces.close);

  // Every message, written by the side that speaks to this reader, reads back the same.
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (const auto& m : whole.messages) {
    std::string frame =
        ws::encode_frame(m.opcode, m.payload, role == ws::Role::server ? mask : nullptr);
    ReadResult again = read_all(role, limit, frame, "");
    FUZZ_CHECK(again.close == 0);
    FUZZ_CHECK(again.messages.size() == 1 && again.messages[0] == m);
  }
}

std::string_view error_of(const inbound::Action& action) {
  if (auto* e = std::get_if<inbound::Error>(&action)) return e->message;
  if (auto* r = std::get_if<inbound::Reject>(&action)) return r->reason;
  return {};
}

// A payload as the receiving client reads it. Written again from its document first, as the
// full parse relays it: a number beyond double's range becomes null there.
Json payload_value(const inbound::Signal& signal) {
  return Json::parse(
      Json::parse(signal.payload()).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The same decision, field by field (the payload compared as JSON).
bool same(const inbound::Action& a, const inbound::Action& b) {
  if (a.index() != b.index()) return false;
  if (auto* sa = std::get_if<inbound::Signal>(&a)) {
    auto* sb = std::get_if<inbound::Signal>(&b);
    return sa->target == sb->target && payload_value(*sa) == payload_value(*sb);
  }
  return error_of(a) == error_of(b);
}

void fuzz_message(uint8_t mode, std::string_view text) {
  const auto phase = static_cast<inbound::Phase>((mode >> 1) % 3);
  const std::size_t limit = (mode & 8) ? 4096 : kMaxMessageChars;
  inbound::Action action = inbound::classify(text, phase, limit);
  FUZZ_CHECK(same(action, inbound::classify(text, phase, limit, false)));

  if (utf16_length(text) > limit) FUZZ_CHECK(std::holds_alternative<inbound::TooBig>(action));
  if (auto* signal = std::get_if<inbound::Signal>(&action)) {
    FUZZ_CHECK(phase == inbound::Phase::registered);
    const std::string frame = frames::signal(to_hex(signal->target.data(), 32), signal->payload());
    Json relayed = Json::parse(frame, nullptr, false);
    FUZZ_CHECK(relayed.is_object() && relayed["payload"].is_object());
  } else if (auto* r = std::get_if<inbound::Register>(&action)) {
    const std::size_t name = code_points(r->display_name), device = code_points(r->device_id);
    FUZZ_CHECK(name >= 1 && name <= kMaxDisplayNameChars);
    FUZZ_CHECK(device >= 1 && device <= kMaxDeviceIdChars);
    FUZZ_CHECK(Json::accept(frames::contact_request(std::string(64, 'a'), r->display_name)));
  } else if (auto* connect = std::get_if<inbound::ConnectToPeer>(&action)) {
    FUZZ_CHECK(Json::accept(frames::connect_result(connect->target_text, false, "offline")));
  } else if (auto* request = std::get_if<inbound::ContactRequest>(&action)) {
    FUZZ_CHECK(Json::accept(frames::contact_request(std::string(64, 'a'), request->display_name)));
  }
  const std::string_view error = error_of(action);
  if (!error.empty()) FUZZ_CHECK(Json::accept(frames::error(error)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    fuzz_message(data[0], rest);
  } else {
    fuzz_frames(data[0], rest);
  }
  return 0;
}
