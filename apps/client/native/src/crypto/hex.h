#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace lumafern::crypto {

// Text that is not hexadecimal. what() is the decoder's description of the fault
// ("odd number of digits", "invalid character 'g' at position 3").
class HexError : public std::runtime_error {
 public:
  explicit HexError(const std::string& description) : std::runtime_error(description) {}
};

// Lower-case hexadecimal of `bytes` (constant time in the byte values).
std::string to_hex(std::span<const std::uint8_t> bytes);

// The decoder's description of why `text` is not hexadecimal (upper or lower case digits, an
// even number of them), or nullopt when it is.
std::optional<std::string> hex_error(std::string_view text);

// Decodes hexadecimal text; throws HexError.
std::vector<std::uint8_t> from_hex(std::string_view text);

// Decodes hexadecimal text that carries a secret into a buffer wiped when dropped.
SecretBuffer secret_from_hex(std::string_view text);

}  // namespace lumafern::crypto
