/*
 * Binds contact text to an identity: a subkey is derived from the identity secret on each call and
 * passed to the general sealing functions, so no key is kept between calls.
 */
#include "crypto/contact_data.h"

#include "app/errors.h"
#include "crypto/hkdf.h"
#include "crypto/seal.h"
#include "crypto/utf8.h"

namespace lumafern::crypto {

namespace {

// The info string separates this key from others derived from the same secret; changing it would
// make rows already sealed impossible to open.
Secret<32> contact_data_key(const Secret<32>& identity_secret) {
  static constexpr std::string_view kInfo = "lumafern-contact-encryption-v1";
  return hkdf_sha256({}, identity_secret.span(),
                     std::span(reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()));
}

}  // namespace

std::vector<std::uint8_t> encrypt_contact_data(const Secret<32>& identity_secret,
                                               std::string_view plaintext) {
  return encrypt_with_key(contact_data_key(identity_secret), plaintext);
}

std::string decrypt_contact_data(const Secret<32>& identity_secret,
                                 std::span<const std::uint8_t> sealed) {
  SecretBuffer plain = decrypt_with_key(contact_data_key(identity_secret), sealed);
  // This view borrows from `plain`, which must outlive it; the returned string is a separate copy
  // made before `plain` is wiped.
  std::span<const std::uint8_t> bytes(plain.data(), plain.size());
  if (auto error = utf8_error(bytes)) fail("invalid UTF-8 in decrypted contact data: {}", *error);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace lumafern::crypto
