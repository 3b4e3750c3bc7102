#pragma once

#include <array>
#include <cstdint>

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
};

}  // namespace lumafern::identity
