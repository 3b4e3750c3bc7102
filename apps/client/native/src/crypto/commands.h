#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"

namespace lumafern::crypto {

// The peer cryptography commands. Hex arguments accept either case; results are lower-case
// hex. Those taking `state` need the unlocked identity and hold the identity lock for their
// whole run ("No identity loaded" without one). Failures throw CommandError.

std::string get_x25519_public_key(AppState& state);
std::string encrypt_for_peer(AppState& state, std::string_view remote_x25519_public_hex,
                             std::string_view remote_peer_id, std::string_view plaintext);
std::string decrypt_from_peer(AppState& state, std::string_view remote_x25519_public_hex,
                              std::string_view remote_peer_id, std::string_view ciphertext_hex);
// The same sealing for bytes (file chunks): a sealed value of `plain`, and the bytes a sealed
// value holds ("decrypt failed: {}" when it was not sealed with the pair key).
std::vector<std::uint8_t> seal_bytes_for_peer(AppState& state,
                                              std::string_view remote_x25519_public_hex,
                                              std::string_view remote_peer_id,
                                              std::span<const std::uint8_t> plain);
std::vector<std::uint8_t> open_bytes_from_peer(AppState& state,
                                               std::string_view remote_x25519_public_hex,
                                               std::string_view remote_peer_id,
                                               std::span<const std::uint8_t> sealed);
std::string sign_key_exchange(AppState& state, std::string_view x25519_public_hex);
bool verify_key_exchange(std::string_view sender_ed25519_pub_hex,
                         std::string_view x25519_public_hex, std::string_view signature_hex);
// Mailbox envelopes: the sender's Ed25519 signature over `kMailboxSignaturePrefix`, the
// recipient's peer id (lower-case hex), the message id (length-prefixed) and the content, so
// that an envelope can be neither altered nor re-addressed. The sender's peer id is its
// Ed25519 public key.
inline constexpr std::string_view kMailboxSignaturePrefix = "lumafern mailbox envelope v1\n";
std::string mailbox_signed_text(std::string_view recipient_peer_id, std::string_view message_id,
                                std::string_view content);
std::string sign_mailbox_envelope(AppState& state, std::string_view recipient_peer_id,
                                  std::string_view message_id, std::string_view content);
bool verify_mailbox_envelope(std::string_view sender_peer_id, std::string_view recipient_peer_id,
                             std::string_view message_id, std::string_view content,
                             std::string_view signature_hex);
std::string generate_group_key();
std::string encrypt_group_message(std::string_view key_hex, std::string_view plaintext);
std::string decrypt_group_message(std::string_view key_hex, std::string_view ciphertext_hex);
std::string encrypt_at_rest(AppState& state, std::string_view plaintext_hex);
std::string decrypt_at_rest(AppState& state, std::string_view ciphertext_hex);

}  // namespace lumafern::crypto
