#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"
#include "identity/identity.h"

namespace lumafern::identity {

// Argon2id (version 0x13) cost parameters.
struct Argon2Params {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t lanes;
};

// The parameters for every password derivation: the identity and the encrypted key file.
inline constexpr Argon2Params kPasswordParams{19456, 2, 1};

// A derivation that libargon2 refused; what() is the library's description.
class Argon2Error : public std::runtime_error {
 public:
  explicit Argon2Error(const std::string& description) : std::runtime_error(description) {}
};

// Argon2id version 0x13 of `password` and `salt` into `out`, on the calling thread. `secret`
// and `associated` are the optional key and associated data of RFC 9106. Throws Argon2Error.
void argon2id(std::span<std::uint8_t> out, std::span<const std::uint8_t> password,
              std::span<const std::uint8_t> salt, const Argon2Params& params,
              std::span<const std::uint8_t> secret = {},
              std::span<const std::uint8_t> associated = {});

// The identity salt: "lumafern:" followed by the username's UTF-8 bytes.
std::vector<std::uint8_t> identity_salt(std::string_view username);

// The identity of (username, password). Throws CommandError "argon2 derive failed: {}".
Identity derive_identity(std::string_view username, std::string_view password);

// The encrypted key file: 16-byte salt, 12-byte nonce, then the secret sealed with
// ChaCha20-Poly1305 under Argon2id(password, salt). Throws CommandError
// "argon2 key derive failed: {}" or "encrypt key failed: {}".
std::vector<std::uint8_t> encrypt_key(const crypto::Secret<32>& secret, std::string_view password);

// Opens an encrypted key file. Throws CommandError "encrypted key blob too short",
// "argon2 key derive failed: {}", "wrong password or corrupted key file" or
// "decrypted key has wrong length".
crypto::Secret<32> decrypt_key(std::span<const std::uint8_t> blob, std::string_view password);

// The verifier of an Ed25519 public key: lower-case hex of its SHA-256.
std::string verifier(std::span<const std::uint8_t, 32> ed25519_public);

}  // namespace lumafern::identity
