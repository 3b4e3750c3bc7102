#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace lumafern::crypto {

// The sealed value: a 12-byte random nonce, then the ChaCha20-Poly1305 (IETF) ciphertext with
// its 16-byte tag, no associated data. Always 28 bytes longer than the plaintext.
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

// Fills `out` from the operating system's secure generator.
void random_bytes(std::span<std::uint8_t> out);

// Seals `plaintext` under `key` with a fresh random nonce. Throws CommandError
// "encrypt failed: {}".
std::vector<std::uint8_t> encrypt_with_key(const Secret<32>& key,
                                           std::span<const std::uint8_t> plaintext);
inline std::vector<std::uint8_t> encrypt_with_key(const Secret<32>& key, std::string_view text) {
  return encrypt_with_key(
      key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Seals with a given nonce (fixtures and tests; every caller in the app uses encrypt_with_key).
std::vector<std::uint8_t> seal_with_nonce(const Secret<32>& key,
                                          std::span<const std::uint8_t, kNonceBytes> nonce,
                                          std::span<const std::uint8_t> plaintext);

// Opens a sealed value. Throws CommandError "ciphertext too short (missing nonce)" below 12
// bytes and "decrypt failed: {}" when the value is not authentic under `key`.
SecretBuffer decrypt_with_key(const Secret<32>& key, std::span<const std::uint8_t> sealed);

// X25519 of our private key (clamped here as RFC 7748 says) and a peer's public key. Throws
// CommandError "key agreement failed: {}" when the peer's key is a low-order point (the shared
// secret would be all zeros, a value anyone can compute).
Secret<32> x25519_shared_secret(const Secret<32>& private_key,
                                std::span<const std::uint8_t, 32> peer_public);

// The key two peers share: HKDF-SHA-256 without salt over the X25519 shared secret, with info
// "lumafern-e2e:" + A + ":" + B where A is the byte-wise smaller of the two peer ids.
Secret<32> derive_key(const Secret<32>& shared_secret, std::string_view peer_a,
                      std::string_view peer_b);

}  // namespace lumafern::crypto
