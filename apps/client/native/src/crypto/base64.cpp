/*
 * Encodes bytes as Base64 text through libsodium.
 */
#include "crypto/base64.h"

#include <sodium.h>

namespace lumafern::crypto {

std::string to_base64(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::string();
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The length counts the closing NUL: 3 bytes take 5 characters here and 4 after the pop.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();  // the terminating NUL that sodium_bin2base64 writes
  return out;
}

}  // namespace lumafern::crypto
