/*
 * Derives everything an Identity holds from one 32-byte secret with libsodium, so the secret alone
 * is enough to rebuild it. from_secret_bytes fills both key pairs in one go; the other methods
 * only read those fields and so need an identity built by it. The at-rest key comes from the
 * X25519 private key, the search index key straight from the secret.
 */
#include "identity/identity.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "crypto/hex.h"

namespace lumafern::identity {

Identity Identity::from_secret_bytes(std::span<const std::uint8_t, 32> secret_bytes) {
  crypto::init_sodium();
  Identity id;
  id.secret = crypto::Secret<32>(secret_bytes);
  crypto_sign_seed_keypair(id.ed25519_public.data(), id.ed25519_secret.data(), id.secret.data());

  crypto::Secret<64> digest;
  crypto_hash_sha512(digest.data(), id.secret.data(), id.secret.size());
  std::copy_n(digest.data(), 32, id.x25519_private.data());
  // The base-point multiplication clamps a copy of the scalar; the stored bytes stay as hashed.
  crypto_scalarmult_curve25519_base(id.x25519_public.data(), id.x25519_private.data());
  return id;
}

std::string Identity::peer_id() const {
  return crypto::to_hex(ed25519_public);
}

std::string Identity::x25519_public_hex() const {
  return crypto::to_hex(x25519_public);
}

std::array<std::uint8_t, 64> Identity::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       ed25519_secret.data());
  return signature;
}

crypto::Secret<32> Identity::at_rest_key() const {
  crypto::Secret<32> key;
  crypto_hash_sha256(key.data(), x25519_private.data(), x25519_private.size());
  return key;
}

crypto::Secret<32> Identity::search_index_key() const {
  // The KDF reads exactly 8 context bytes and looks for no terminator; "lfsearch" is just that
  // long. Changing the context or the id gives another key, which no longer opens an existing
  // index.
  static_assert(crypto_kdf_KEYBYTES == 32 && crypto_kdf_CONTEXTBYTES == 8);
  crypto::Secret<32> key;
  if (crypto_kdf_derive_from_key(key.data(), key.size(), kSearchIndexKeyId, kSearchIndexKeyContext,
                                 secret.data()) != 0) {
    throw std::runtime_error("search index key derivation failed");
  }
  return key;
}

}  // namespace lumafern::identity
