/*
 * Derives keys in two steps: extract condenses the input key material into a 32-byte PRK, and
 * expand stretches that PRK into output bound to the info text. The one-call form chains both for
 * a 32-byte key. HMAC states are wiped after use because they hold key-dependent data.
 */
#include "crypto/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace lumafern::crypto {

Secret<32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> ikm) {
  // Static storage keeps the array alive for the span that may be pointed at it.
  static constexpr std::array<std::uint8_t, 32> kZeroSalt{};
  if (salt.empty()) salt = kZeroSalt;
  Secret<32> prk;
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  sodium_memzero(&state, sizeof state);
  return prk;
}

void hkdf_sha256_expand(const Secret<32>& prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) {
  // The block counter is a single byte, so at most 255 blocks of 32 bytes (8160 bytes) can be told
  // apart.
  if (out.size() > 255 * 32) throw std::length_error("HKDF output longer than 255 blocks");
  Secret<32> block;  // T(i)
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    // Each block is chained to the one before it; the first has no predecessor and hashes only
    // info and the counter.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    // The last block may be used in part: for 40 bytes of output, round one takes 32 and round two
    // takes 8.
    const std::size_t take = std::min<std::size_t>(block.size(), out.size() - done);
    std::copy_n(block.data(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

Secret<32> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                       std::span<const std::uint8_t> info) {
  Secret<32> prk = hkdf_sha256_extract(salt, ikm);
  Secret<32> okm;
  hkdf_sha256_expand(prk, info, std::span<std::uint8_t>(okm.data(), okm.size()));
  return okm;
}

}  // namespace lumafern::crypto
