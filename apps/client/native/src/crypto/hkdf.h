#pragma once

#include <cstdint>
#include <span>

#include "crypto/secret.h"

namespace lumafern::crypto {

// HKDF with HMAC-SHA-256 (RFC 5869).

// Extract: PRK = HMAC-SHA-256(salt, ikm). An empty salt stands for 32 zero bytes.
Secret<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> ikm);

// Expand: fills `out` (at most 255 * 32 bytes) from the PRK and info.
void hkdf_sha256_expand(const Secret<32>& prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out);

// Extract then expand into a 32-byte key.
Secret<32> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                       std::span<const std::uint8_t> info);

}  // namespace lumafern::crypto
