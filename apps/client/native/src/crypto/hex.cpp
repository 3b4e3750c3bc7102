/*
 * Converts between bytes and hex text, with libsodium doing the actual conversion. Both decoders
 * size their output at half the text and share one routine, which first runs the validator for a
 * precise fault description and throws it as HexError.
 */
#include "crypto/hex.h"

#include <sodium.h>

#include <fmt/format.h>

namespace lumafern::crypto {

namespace {

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Decodes validated hex text into out (text.size() / 2 bytes), in constant time.
void decode_into(std::string_view text, std::uint8_t* out) {
  // Checking first also covers odd lengths, where the caller's `size() / 2` buffer has been
  // rounded down: "abc" gets one byte but throws here before anything is written.
  if (auto error = hex_error(text)) throw HexError(*error);
  if (text.empty()) return;
  std::size_t written = 0;
  if (sodium_hex2bin(out, text.size() / 2, text.data(), text.size(), nullptr, &written, nullptr) !=
          0 ||
      written != text.size() / 2) {
    throw HexError("invalid hex text");
  }
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  // Two digits per byte plus room for the NUL: 3 bytes need a 7-character buffer, cut to 6 below.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();  // the terminating NUL that sodium_bin2hex writes
  return out;
}

std::optional<std::string> hex_error(std::string_view text) {
  // Length is tested before content, so "abg" reports the odd count and not the 'g'.
  if (text.size() % 2 != 0) return std::string("odd number of digits");
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (is_hex_digit(c)) continue;
    // Printable ASCII is quoted as it stands; other bytes, such as a newline, are shown as 0x0a to
    // keep the message readable.
    if (c >= 0x20 && c < 0x7f)
      return fmt::format("invalid character '{}' at position {}", text[i], i);
    return fmt::format("invalid byte 0x{:02x} at position {}", c, i);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 2);
  decode_into(text, out.data());
  return out;
}

SecretBuffer secret_from_hex(std::string_view text) {
  SecretBuffer out(text.size() / 2);
  decode_into(text, out.data());
  return out;
}

}  // namespace lumafern::crypto
