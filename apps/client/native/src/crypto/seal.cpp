/*
 * Seals and opens byte strings with ChaCha20-Poly1305 and derives the keys peers use for it.
 * Sealing draws a nonce and writes it in front of the ciphertext, and opening reads it back from
 * there, so a sealed value needs nothing but its key. For peers, the X25519 result goes through
 * derive_key to become the sealing key.
 */
#include "crypto/seal.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/errors.h"
#include "crypto/hkdf.h"

namespace lumafern::crypto {

namespace {

// The cipher's one failure description: the tag does not match (wrong key, damaged or
// truncated value).
constexpr const char* kAeadError = "authentication failed";

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  // libsodium must be initialised before its generator is used; repeated calls cost only a status
  // check.
  init_sodium();
  randombytes_buf(out.data(), out.size());
}

std::vector<std::uint8_t> seal_with_nonce(const Secret<32>& key,
                                          std::span<const std::uint8_t, kNonceBytes> nonce,
                                          std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    fail("encrypt failed: {}", "message too long");
  }
  // Layout is nonce, ciphertext, tag: a 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, with the
  // cipher writing from offset 12.
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written,
                                                plaintext.data(), plaintext.size(), nullptr, 0,
                                                nullptr, nonce.data(), key.data()) != 0) {
    fail("encrypt failed: {}", "cipher error");
  }
  return out;
}

std::vector<std::uint8_t> encrypt_with_key(const Secret<32>& key,
                                           std::span<const std::uint8_t> plaintext) {
  // A nonce must not repeat under the same key, or the cipher's secrecy and authenticity are lost;
  // hence a new one for each call.
  std::array<std::uint8_t, kNonceBytes> nonce;
  random_bytes(nonce);
  return seal_with_nonce(key, nonce, plaintext);
}

SecretBuffer decrypt_with_key(const Secret<32>& key, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kNonceBytes) fail("ciphertext too short (missing nonce)");
  const auto body = sealed.subspan(kNonceBytes);
  // Values of 12 to 27 bytes have a nonce but no full tag. Without this check the subtraction
  // below would wrap around to a huge size.
  if (body.size() < kTagBytes) fail("decrypt failed: {}", kAeadError);
  SecretBuffer plain(body.size() - kTagBytes);
  unsigned long long written = 0;
  // The tag is verified as part of this call, so `plain` is returned only for an authentic value;
  // 33 sealed bytes give back 5.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, body.data(),
                                                body.size(), nullptr, 0, sealed.data(),
                                                key.data()) != 0) {
    fail("decrypt failed: {}", kAeadError);
  }
  return plain;
}

Secret<32> x25519_shared_secret(const Secret<32>& private_key,
                                std::span<const std::uint8_t, 32> peer_public) {
  Secret<32> shared;
  // A nonzero result means the shared secret came out as all zeros, which must not be used as a
  // key.
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public.data()) != 0) {
    fail("key agreement failed: {}", "remote public key is a low-order point");
  }
  return shared;
}

Secret<32> derive_key(const Secret<32>& shared_secret, std::string_view peer_a,
                      std::string_view peer_b) {
  // std::string_view compares as unsigned bytes, a proper prefix first.
  if (peer_b < peer_a) std::swap(peer_a, peer_b);
  // Sorting the ids lets both sides build the same info whichever passes its own id first: ("b",
  // "a") and ("a", "b") both give "lumafern-e2e:a:b".
  std::string info;
  info.reserve(13 + peer_a.size() + 1 + peer_b.size());
  // The prefix is the 13 bytes counted in the reservation above.
  info.append("lumafern-e2e:").append(peer_a).append(":").append(peer_b);
  return hkdf_sha256({}, shared_secret.span(),
                     std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
}

}  // namespace lumafern::crypto
