/*
 * Walks the bytes one sequence at a time, letting the lead byte fix the length and the range of
 * the second byte, and stops at the first fault with its index.
 */
#include "crypto/utf8.h"

#include <fmt/format.h>

namespace lumafern::crypto {

std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Sequence length and the allowed range of the second byte (which excludes overlong
    // forms, UTF-16 surrogates and code points above U+10FFFF).
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      // Reached by stray continuation bytes (0x80 to 0xbf), by 0xc0 and 0xc1, which could only
      // begin overlong forms, and by 0xf5 and above.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t c = bytes[i + k];
      // Only the second byte has a narrowed range: ED A0 fails because 0xa0 exceeds 0x9f, while
      // later bytes use the full 0x80 to 0xbf.
      const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xbf;
      if (c < min || c > max) {
        // `k` counts the bytes accepted before the bad one: E2 82 28 reports 2 bytes, whereas E2
        // 82 at the end of input is reported as incomplete.
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
      }
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace lumafern::crypto
