#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumafern::crypto {

// Standard Base64 with padding (RFC 4648, section 4) of `bytes`.
std::string to_base64(std::span<const std::uint8_t> bytes);

}  // namespace lumafern::crypto
