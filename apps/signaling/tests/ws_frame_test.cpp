// The frame reader against hand-made byte sequences, including the malformed ones a hostile
// client could send.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ws_frame.h"

namespace lumafern::signaling::ws {
namespace {

// A fixed key keeps the frames reproducible. Passing it to encode_frame gives a masked frame, as a
// client must send; leaving it out gives an unmasked one.
const uint8_t kMask[4] = {0x11, 0x22, 0x33, 0x44};

// Overwrites the byte holding the final flag, reserved bits and opcode after encoding. Masking
// covers only the payload, so length, key and payload stay valid.
std::string client_frame(uint8_t first_byte, std::string_view payload) {
  std::string f = encode_frame(Opcode::text, payload, kMask);
  f[0] = static_cast<char>(first_byte);
  return f;
}

struct Fed {
  std::vector<std::pair<Opcode, std::string>> messages;
  uint16_t error = 0;
};

// Feeds the bytes in chunks of `chunk` to exercise every split point.
Fed feed(FrameReader& reader, std::string bytes, std::size_t chunk) {
  Fed out;
  // Stops at the first nonzero close code; substr shortens the last chunk when fewer bytes remain.
  for (std::size_t i = 0; i < bytes.size() && !out.error; i += chunk) {
    std::string part = bytes.substr(i, chunk);
    // Each part is a new string that dies with the iteration, so the reader has to keep for itself
    // whatever it needs from an incomplete frame.
    out.error = reader.feed(part.data(), part.size(), [&](const Message& m) {
      out.messages.emplace_back(m.opcode, std::string(m.payload));
      return true;
    });
  }
  return out;
}

TEST(WsFrameReader, ReassemblesFragmentsAroundControlFramesAtAnySplit) {
  std::string bytes = client_frame(0x01, "hel");                      // text, not final
  bytes += encode_frame(Opcode::ping, "p", kMask);                    // control frame in between
  bytes += client_frame(0x80, "lo");                                  // final continuation
  bytes += encode_frame(Opcode::text, std::string(300, 'x'), kMask);  // 16-bit length
  // The sequence is 332 bytes long, so 1000 delivers it in one call while 1 splits it after every
  // byte.
  for (std::size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(Role::server, 1000);
    Fed fed = feed(reader, bytes, chunk);
    EXPECT_EQ(fed.error, 0);
    ASSERT_EQ(fed.messages.size(), 3u);
    // The ping comes first because it is complete while the text message is still waiting for its
    // last fragment.
    EXPECT_EQ(fed.messages[0], std::make_pair(Opcode::ping, std::string("p")));
    EXPECT_EQ(fed.messages[1], std::make_pair(Opcode::text, std::string("hello")));
    EXPECT_EQ(fed.messages[2].second, std::string(300, 'x'));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(WsFrameReader, RefusesMalformedFrames) {
  std::string big_header = "\x81\xFF";  // masked, 64-bit length
  // The length reads 0x100000, or 1048576, against a limit of 65536. The explicit count of 8 is
  // needed because the bytes include zeros.
  big_header += std::string("\x00\x00\x00\x00\x00\x10\x00\x00", 8);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t max;
    uint16_t code;
  };
  // First bytes combine flags and opcode: 0xC1 is final (0x80), a reserved bit (0x40) and text
  // (1), while 0x09 is a ping without the final flag. In the shortest-form case 0xFE announces a
  // 16-bit length for just 5 bytes. The last case sends 60 + 60 = 120 bytes against a limit of
  // 100, though each fragment alone would fit.
  const std::vector<Case> cases = {
      {"unmasked client frame", encode_frame(Opcode::text, "hi"), 100, kCloseProtocolError},
      {"reserved bit set", client_frame(0xC1, "hi"), 100, kCloseProtocolError},
      {"reserved opcode", client_frame(0x83, "hi"), 100, kCloseProtocolError},
      {"continuation without a start", client_frame(0x80, "hi"), 100, kCloseProtocolError},
      {"new message inside a fragmented one", client_frame(0x01, "a") + client_frame(0x81, "b"),
       100, kCloseProtocolError},
      {"fragmented control frame", client_frame(0x09, ""), 100, kCloseProtocolError},
      {"control frame over 125 bytes", encode_frame(Opcode::ping, std::string(126, 'p'), kMask),
       1000, kCloseProtocolError},
      {"length not in its shortest form", std::string("\x81\xFE\x00\x05", 4) + "mmmmhello", 100,
       kCloseProtocolError},
      {"over the limit, judged from the header", big_header, 65536, kCloseMessageTooBig},
      {"fragments adding up over the limit",
       client_frame(0x01, std::string(60, 'a')) + client_frame(0x80, std::string(60, 'a')), 100,
       kCloseMessageTooBig},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FrameReader reader(Role::server, tc.max);
    // The bad frame arrives with more bytes behind it in the same read.
    Fed fed = feed(reader, tc.bytes + std::string(4096, 'x'), tc.bytes.size() + 4096);
    EXPECT_EQ(fed.error, tc.code);
    // A failed reader refuses everything after, and keeps nothing while the connection closes.
    EXPECT_EQ(reader.buffered(), 0u);
    // This frame is well formed, so the same code coming back can only stem from the earlier
    // failure.
    std::string more = encode_frame(Opcode::text, "ok", kMask);
    EXPECT_EQ(reader.feed(more.data(), more.size(), [](const Message&) { return true; }), tc.code);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(WsFrameReader, ClientRoleReadsServerFrames) {
  FrameReader reader(Role::client, 1 << 20);
  // 70000 exceeds 65535, the most a 16-bit length can hold, and no key is passed since server
  // frames are unmasked.
  std::string bytes = encode_frame(Opcode::text, std::string(70000, 'z'));  // 64-bit length
  bytes += encode_close(kCloseMessageTooBig, "message too big");
  Fed fed = feed(reader, bytes, 4096);
  ASSERT_EQ(fed.messages.size(), 2u);
  EXPECT_EQ(fed.messages[0].second.size(), 70000u);
  EXPECT_EQ(fed.messages[1].first, Opcode::close);
  // The close payload starts with the code in big-endian order, 0x03F1 = 1009, followed by the
  // 15-byte reason, 17 bytes in all.
  EXPECT_EQ(fed.messages[1].second, std::string("\x03\xF1message too big", 17));
}

}  // namespace
}  // namespace lumafern::signaling::ws
