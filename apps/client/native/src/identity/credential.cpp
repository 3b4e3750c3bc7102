/*
 * Turns passwords into keys with Argon2id and uses them in two ways. In the derived form the
 * username gives the salt, so the same username and password yield the same identity again and no
 * secret has to be stored. In the file form a random salt gives a key that seals an existing
 * secret into one blob, which decrypt_key takes apart by the same layout. Both run argon2id with
 * kPasswordParams, so changing those costs, the salt prefix or the layout cuts off existing
 * identities or key files.
 */
#include "identity/credential.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>

#include "app/errors.h"
#include "crypto/hex.h"
#include "crypto/seal.h"

namespace lumafern::identity {

namespace {

constexpr std::size_t kKeySaltBytes = 16;
constexpr std::size_t kKeyNonceBytes = 12;
constexpr std::size_t kKeyHeaderBytes = kKeySaltBytes + kKeyNonceBytes;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// libargon2 counts lengths in 32 bits. A bare cast would wrap, and 2^32 + 5 bytes would be hashed
// as 5, so such a size is refused with the library's text for `too_long`.
std::uint32_t length32(std::size_t size, int too_long) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw Argon2Error(argon2_error_message(too_long));
  }
  return static_cast<std::uint32_t>(size);
}

// libargon2 takes non-const pointers but only reads its inputs (no clearing flags are set).
std::uint8_t* input(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? nullptr : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

void argon2id(std::span<std::uint8_t> out, std::span<const std::uint8_t> password,
              std::span<const std::uint8_t> salt, const Argon2Params& params,
              std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated) {
  // Value-initialised: the allocation callbacks are not set below and must be null for the library
  // to use its own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = length32(out.size(), ARGON2_OUTPUT_TOO_LONG);
  ctx.pwd = input(password);
  ctx.pwdlen = length32(password.size(), ARGON2_PWD_TOO_LONG);
  ctx.salt = input(salt);
  ctx.saltlen = length32(salt.size(), ARGON2_SALT_TOO_LONG);
  ctx.secret = input(secret);
  ctx.secretlen = length32(secret.size(), ARGON2_SECRET_TOO_LONG);
  ctx.ad = input(associated);
  ctx.adlen = length32(associated.size(), ARGON2_AD_TOO_LONG);
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // The thread count affects only speed, whereas `lanes` is part of what is hashed and changes the
  // output.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // libargon2 wipes its working memory before freeing it.
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // Leaves no partly written key in the caller's buffer.
    sodium_memzero(out.data(), out.size());
    throw Argon2Error(argon2_error_message(rc));
  }
}

// The bytes are taken as given, without trimming or case folding, so "Ana" and "ana" are different
// identities. "ana" gives the 12 bytes "lumafern:ana"; the 9-byte prefix alone meets libargon2's
// minimum salt of 8 bytes, so a short username is not refused.
std::vector<std::uint8_t> identity_salt(std::string_view username) {
  static constexpr std::string_view kPrefix = "lumafern:";
  std::vector<std::uint8_t> salt(kPrefix.size() + username.size());
  std::copy(kPrefix.begin(), kPrefix.end(), salt.begin());
  std::copy(username.begin(), username.end(), salt.begin() + kPrefix.size());
  return salt;
}

Identity derive_identity(std::string_view username, std::string_view password) {
  crypto::Secret<32> secret;
  try {
    argon2id(std::span(secret.data(), secret.size()), bytes_of(password), identity_salt(username),
             kPasswordParams);
  } catch (const Argon2Error& e) {
    fail("argon2 derive failed: {}", e.what());
  }
  return Identity::from_secret_bytes(secret.span());
}

std::vector<std::uint8_t> encrypt_key(const crypto::Secret<32>& secret, std::string_view password) {
  std::array<std::uint8_t, kKeySaltBytes> salt;
  // A fresh salt for each call: sealing the same secret twice under one password uses two
  // different keys.
  crypto::random_bytes(salt);
  crypto::Secret<32> key;
  try {
    argon2id(std::span(key.data(), key.size()), bytes_of(password), salt, kPasswordParams);
  } catch (const Argon2Error& e) {
    fail("argon2 key derive failed: {}", e.what());
  }
  std::vector<std::uint8_t> sealed;
  try {
    sealed = crypto::encrypt_with_key(key, secret.span());
  } catch (const CommandError& e) {
    // encrypt_with_key says "encrypt failed: {}"; keep only the cipher's description.
    std::string_view text = e.what();
    // The min keeps remove_prefix within the text, since removing more than it holds is undefined.
    text.remove_prefix(std::min(text.size(), std::string_view("encrypt failed: ").size()));
    fail("encrypt key failed: {}", text);
  }
  // The salt goes in front unencrypted because decrypt_key needs it to derive the key. A 32-byte
  // secret makes 16 + 12 + 32 + 16 = 76 bytes.
  std::vector<std::uint8_t> blob(salt.size() + sealed.size());
  std::copy(salt.begin(), salt.end(), blob.begin());
  std::copy(sealed.begin(), sealed.end(), blob.begin() + salt.size());  // nonce, ciphertext, tag
  return blob;
}

crypto::Secret<32> decrypt_key(std::span<const std::uint8_t> blob, std::string_view password) {
  // Keeps first() and subspan() below in range. The tag is not counted, so 28 to 43 bytes pass
  // here and are left to decrypt_with_key.
  if (blob.size() < kKeyHeaderBytes) fail("encrypted key blob too short");
  crypto::Secret<32> key;
  try {
    argon2id(std::span(key.data(), key.size()), bytes_of(password), blob.first(kKeySaltBytes),
             kPasswordParams);
  } catch (const Argon2Error& e) {
    fail("argon2 key derive failed: {}", e.what());
  }
  crypto::SecretBuffer plain;
  try {
    plain = crypto::decrypt_with_key(key, blob.subspan(kKeySaltBytes));
  } catch (const CommandError&) {
    // A wrong password gives a wrong key, which fails the tag check just as damaged bytes do, so
    // one message covers both.
    fail("wrong password or corrupted key file");
  }
  // Must come before the fixed-size span below, which requires 32 readable bytes.
  if (plain.size() != 32) fail("decrypted key has wrong length");
  return crypto::Secret<32>(std::span<const std::uint8_t, 32>(plain.data(), 32));
}

// Hashes the 32 raw key bytes, not the hex text that peer_id() returns.
std::string verifier(std::span<const std::uint8_t, 32> ed25519_public) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), ed25519_public.data(), ed25519_public.size());
  return crypto::to_hex(digest);
}

}  // namespace lumafern::identity
