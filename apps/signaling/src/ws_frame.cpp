/*
 * Encodes and checks WebSocket frame headers and applies the payload mask. The encoders share
 * write_header and append to a caller's string; on the reading side, FrameReader::feed calls
 * parse_header for each frame and unmasks the payload in place once it is all there.
 */
#include "ws_frame.h"

#include <cstring>

namespace lumafern::signaling::ws {

// XOR undoes itself, so the same function masks outgoing client frames in append_frame.
void unmask(char* data, std::size_t n, const uint8_t mask[4]) {
  // Eight bytes at a time, then the rest.
  uint64_t key64;
  uint8_t key8[8];
  // The 4-byte key is repeated to fill 8 bytes. As 8 is a multiple of 4, the tail loop stays in
  // step with the key: for 11 bytes, one block is followed by bytes 8 to 10 with mask[0] to
  // mask[2].
  for (int i = 0; i < 8; ++i) key8[i] = mask[i % 4];
  std::memcpy(&key64, key8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= key64;
    std::memcpy(data + i, &v, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

namespace {

// Writes 2, 4 or 10 bytes without the masking key, so callers need room for 10, or 14 with the
// key. The length takes the shortest form, as parse_header demands: 125 fits in the second byte,
// 300 becomes 126, 0x01, 0x2C.
std::size_t write_header(unsigned char* header, Opcode opcode, uint64_t n, bool masked) {
  std::size_t h = 0;
  header[h++] = static_cast<unsigned char>(0x80 | static_cast<uint8_t>(opcode));
  const unsigned char mask_bit = masked ? 0x80 : 0x00;
  if (n < 126) {
    header[h++] = static_cast<unsigned char>(mask_bit | n);
  } else if (n <= 0xFFFF) {
    header[h++] = mask_bit | 126;
    header[h++] = static_cast<unsigned char>(n >> 8);
    header[h++] = static_cast<unsigned char>(n);
  } else {
    header[h++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8)
      header[h++] = static_cast<unsigned char>(n >> shift);
  }
  return h;
}

}  // namespace

void append_frame_header(std::string& out, Opcode opcode, uint64_t size) {
  unsigned char header[10];
  std::size_t h = write_header(header, opcode, size, false);
  out.append(reinterpret_cast<const char*>(header), h);
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload, const uint8_t* mask) {
  unsigned char header[14];
  std::size_t h = write_header(header, opcode, payload.size(), mask != nullptr);
  if (mask) {
    std::memcpy(header + h, mask, 4);
    h += 4;
  }
  // `out` may already hold earlier frames; the offset limits the masking to this payload.
  std::size_t start = out.size();
  out.reserve(start + h + payload.size());
  out.append(reinterpret_cast<const char*>(header), h);
  out.append(payload);
  if (mask) unmask(out.data() + start + h, payload.size(), mask);
}

std::string encode_frame(Opcode opcode, std::string_view payload, const uint8_t* mask) {
  std::string out;
  append_frame(out, opcode, payload, mask);
  return out;
}

std::string encode_close(uint16_t code, std::string_view reason, const uint8_t* mask) {
  std::string body;
  // The code goes first, high byte first: 1002 becomes 0x03 0xEA.
  body.push_back(static_cast<char>(code >> 8));
  body.push_back(static_cast<char>(code & 0xFF));
  // A control frame carries at most 125 bytes.
  body.append(reason.substr(0, 123));
  return encode_frame(Opcode::close, body, mask);
}

// Changes no reader state, so an incomplete header is simply parsed again from its first byte when
// more input arrives. Violations visible in the first two bytes are reported without waiting for
// the rest.
uint16_t FrameReader::parse_header(const unsigned char* p, std::size_t avail, Header& h,
                                   bool& complete) {
  complete = false;
  if (avail < 2) return 0;
  h.fin = (p[0] & 0x80) != 0;
  if (p[0] & 0x70) return kCloseProtocolError;  // no extension was negotiated
  const uint8_t op = p[0] & 0x0F;
  h.masked = (p[1] & 0x80) != 0;
  // A server accepts only masked frames, a client only unmasked ones.
  if (h.masked != (role_ == Role::server)) return kCloseProtocolError;
  uint64_t size = p[1] & 0x7F;
  std::size_t need = 2;
  if (size == 126) {
    need = 4;
    if (avail < need) return 0;
    size = (uint64_t{p[2]} << 8) | p[3];
    if (size < 126) return kCloseProtocolError;  // not the shortest encoding
  } else if (size == 127) {
    need = 10;
    if (avail < need) return 0;
    size = 0;
    for (int i = 2; i < 10; ++i) size = (size << 8) | p[i];
    // The top bit of a 64-bit length must be zero, and a size up to 65535 belongs in a shorter
    // form.
    if ((size >> 63) != 0 || size <= 0xFFFF) return kCloseProtocolError;
  }
  const bool control = (op & 0x8) != 0;
  // Control frames may arrive between the fragments of a message, so `in_fragmented_` is not
  // consulted for them.
  if (control) {
    if (op != 0x8 && op != 0x9 && op != 0xA) return kCloseProtocolError;
    if (!h.fin || size > 125) return kCloseProtocolError;
  } else {
    if (op > 0x2) return kCloseProtocolError;
    if (op == 0x0 && !in_fragmented_) return kCloseProtocolError;
    if (op != 0x0 && in_fragmented_) return kCloseProtocolError;
    // Checked from the header alone, before any of the payload is buffered.
    if (size > max_message_bytes_ || fragments_.size() + size > max_message_bytes_) {
      // With a limit of 1000 and 700 bytes already collected, a fragment of 400 ends here.
      return kCloseMessageTooBig;
    }
  }
  if (h.masked) {
    if (avail < need + 4) return 0;
    std::memcpy(h.mask, p + need, 4);
    need += 4;
  }
  h.opcode = static_cast<Opcode>(op);
  h.header_size = need;
  h.payload_size = size;
  complete = true;
  return 0;
}

// Swapping with an empty string frees the memory, which erasing the content does not. Buffers up
// to 16 KiB are kept for reuse.
void FrameReader::release_if_large() {
  if (pending_.empty() && pending_.capacity() > 16384) std::string().swap(pending_);
}

}  // namespace lumafern::signaling::ws
