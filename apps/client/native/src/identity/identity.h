#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/secret.h"

namespace lumafern::identity {

// The unlocked identity: the 32-byte secret, the Ed25519 pair whose seed it is, and the X25519
// pair (private key: the first 32 bytes of SHA-512 of the secret, kept unclamped).
struct Identity {
  crypto::Secret<32> secret;
  crypto::Secret<64> ed25519_secret;  // libsodium's form: seed followed by the public key
  std::array<std::uint8_t, 32> ed25519_public{};
  crypto::Secret<32> x25519_private;
  std::array<std::uint8_t, 32> x25519_public{};

  // Computes every key from the 32 secret bytes.
  static Identity from_secret_bytes(std::span<const std::uint8_t, 32> secret_bytes);

  // The `PeerId`: the Ed25519 public key as 64 lower-case hex digits.
  std::string peer_id() const;
  std::string x25519_public_hex() const;

  // The Ed25519 signature (64 bytes) of `message` with the signing key.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  // The key for values this device keeps sealed at rest: SHA-256 of the unclamped X25519
  // private key bytes.
  crypto::Secret<32> at_rest_key() const;

  // The key of the encrypted search index: libsodium's KDF (BLAKE2b) of the secret, under a
  // context of its own, so it is independent of every other key made from the secret.
  static constexpr const char* kSearchIndexKeyContext = "lfsearch";
  static constexpr std::uint64_t kSearchIndexKeyId = 1;
  crypto::Secret<32> search_index_key() const;
};

}  // namespace lumafern::identity
