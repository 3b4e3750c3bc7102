#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumafern::crypto {

// The description of the first fault that makes `bytes` invalid UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF are faults), or nullopt when the bytes are valid.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

inline std::optional<std::string> utf8_error(std::string_view text) {
  return utf8_error(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace lumafern::crypto
