#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.h"

namespace lumafern::crypto {

// Seals contact JSON text at rest under the contact-data key derived (HKDF-SHA-256, no salt,
// info "lumafern-contact-encryption-v1") from the identity's 32 secret bytes. The result is the
// raw sealed value (nonce, ciphertext, tag). Throws CommandError with the failure text.
std::vector<std::uint8_t> encrypt_contact_data(const Secret<32>& identity_secret,
                                               std::string_view plaintext);

// Opens a value sealed by encrypt_contact_data. Throws CommandError on a damaged value, another
// identity's value or text that is not UTF-8.
std::string decrypt_contact_data(const Secret<32>& identity_secret,
                                 std::span<const std::uint8_t> sealed);

}  // namespace lumafern::crypto
