/*
 * Seals, opens, signs and verifies data for the page's commands, mostly with hex text going in and
 * out. Peer functions borrow the loaded identity under its lock and derive a key from the remote
 * public key and both peer ids; group functions get their key as an argument, and at-rest
 * functions take theirs from the identity. Signer and verifier build the signed bytes in the same
 * way, so a change on one side must be made on the other. Malformed arguments end in an error, not
 * in a result. register_commands initialises libsodium and binds the functions to their command
 * names.
 */
#include "crypto/commands.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "app/command_table.h"
#include "app/errors.h"
#include "app/modules.h"
#include "crypto/hex.h"
#include "crypto/seal.h"
#include "crypto/utf8.h"
#include "identity/identity.h"

namespace lumafern::crypto {

namespace {

using identity::Identity;

// Runs fn(const Identity&) under the identity lock.
template <typename Fn>
auto with_loaded_identity(AppState& state, Fn&& fn) {
  // fn runs with the identity lock held, so the identity cannot be switched halfway through. The
  // mutex is not recursive: fn must not call with_identity again on this thread. An exception
  // other than CommandError leaving fn poisons the lock for every later user, so argument faults
  // have to be raised as CommandError. The result is returned by value, which keeps references to
  // the identity from leaving the lock.
  return state.with_identity([&](std::optional<Identity>& held) {
    if (!held) fail("No identity loaded");
    return fn(*held);
  });
}

// Decodes a hex argument; a fault fails with `what` (one "{}" for the decoder's description).
std::vector<std::uint8_t> decode(std::string_view text, const char* what) {
  // Checked before decoding so that the message can say what is wrong with the text.
  if (auto error = hex_error(text)) throw CommandError(fmt::format(fmt::runtime(what), *error));
  return from_hex(text);
}

// Decodes a hex argument holding a 32-byte key into a wiped buffer.
Secret<32> decode_key(std::string_view text, const char* what, const char* wrong_length) {
  if (auto error = hex_error(text)) throw CommandError(fmt::format(fmt::runtime(what), *error));
  // Unlike decode, this keeps the key bytes out of an ordinary vector.
  SecretBuffer bytes = secret_from_hex(text);
  // Has to stay ahead of the next line: a span of fixed extent 32 built from any other size is
  // undefined behaviour.
  if (bytes.size() != 32) throw CommandError(wrong_length);
  return Secret<32>(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

std::array<std::uint8_t, 32> decode_remote_key(std::string_view hex) {
  auto bytes = decode(hex, "invalid remote public key hex: {}");
  // decode accepts any length, and the copy below writes into a fixed array. 64 hex digits fill it
  // exactly; 66 would run past its end.
  if (bytes.size() != 32) fail("remote public key must be 32 bytes");
  std::array<std::uint8_t, 32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// The X25519 result is not used as a key directly; derive_key combines it with both peer ids. The
// two peers make this call with the ids swapped, so their agreement on a key depends on derive_key
// treating both orders alike.
Secret<32> pair_key(const Identity& local, const std::array<std::uint8_t, 32>& remote_public,
                    std::string_view remote_peer_id) {
  Secret<32> shared = x25519_shared_secret(local.x25519_private, remote_public);
  return derive_key(shared, local.peer_id(), remote_peer_id);
}

// A view without a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Opened bytes as text; not UTF-8 fails with "decrypted data is not valid UTF-8: {}".
std::string as_text(const SecretBuffer& plain) {
  std::span<const std::uint8_t> bytes(plain.data(), plain.size());
  // Refused here because writing a reply as JSON replaces invalid UTF-8 silently, which would hand
  // the page altered text.
  if (auto error = utf8_error(bytes)) fail("decrypted data is not valid UTF-8: {}", *error);
  return std::string(bytes.begin(), bytes.end());
}

// An Ed25519 public key argument: 32 bytes that decode to a point of the curve.
std::vector<std::uint8_t> decode_ed25519_key(std::string_view hex) {
  auto key = decode(hex, "invalid ed25519 public key hex: {}");
  // libsodium reads 32 bytes from the pointer without knowing the vector's size, so the length
  // check comes before the curve check.
  if (key.size() != crypto_sign_PUBLICKEYBYTES) fail("ed25519 public key must be 32 bytes");
  // Adding a point to itself succeeds exactly when its encoding decompresses to a curve point.
  std::array<std::uint8_t, crypto_core_ed25519_BYTES> sum;
  // Only the return code counts; the sum itself is thrown away.
  if (crypto_core_ed25519_add(sum.data(), key.data(), key.data()) != 0) {
    fail("invalid ed25519 public key: {}", "not a point on the curve");
  }
  return key;
}

// A bad signature is an answer (false); a malformed one is an error.
bool verify_detached(const std::vector<std::uint8_t>& key, std::span<const std::uint8_t> message,
                     std::string_view signature_hex) {
  auto signature = decode(signature_hex, "invalid signature hex: {}");
  // The verify call is not told the signature's length and reads 64 bytes. 128 hex digits pass;
  // 126 are an error, not a false.
  if (signature.size() != crypto_sign_BYTES) fail("signature must be 64 bytes");
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

}  // namespace

std::string get_x25519_public_key(AppState& state) {
  return with_loaded_identity(state, [](const Identity& id) { return id.x25519_public_hex(); });
}

std::string encrypt_for_peer(AppState& state, std::string_view remote_x25519_public_hex,
                             std::string_view remote_peer_id, std::string_view plaintext) {
  // The identity is checked before the arguments are decoded, so without one the error is "No
  // identity loaded" even if the remote key is malformed too.
  return with_loaded_identity(state, [&](const Identity& id) {
    auto remote = decode_remote_key(remote_x25519_public_hex);
    Secret<32> key = pair_key(id, remote, remote_peer_id);
    return to_hex(encrypt_with_key(key, bytes_of(plaintext)));
  });
}

std::string decrypt_from_peer(AppState& state, std::string_view remote_x25519_public_hex,
                              std::string_view remote_peer_id, std::string_view ciphertext_hex) {
  return with_loaded_identity(state, [&](const Identity& id) {
    auto remote = decode_remote_key(remote_x25519_public_hex);
    // Both hex arguments are decoded before the key is derived, so a malformed one fails without
    // any curve work.
    auto sealed = decode(ciphertext_hex, "invalid ciphertext hex: {}");
    Secret<32> key = pair_key(id, remote, remote_peer_id);
    return as_text(decrypt_with_key(key, sealed));
  });
}

// Uses the same key as encrypt_for_peer for the same remote key and peer id, but takes and returns
// raw bytes, which spares the doubling in size that hex brings.
std::vector<std::uint8_t> seal_bytes_for_peer(AppState& state,
                                              std::string_view remote_x25519_public_hex,
                                              std::string_view remote_peer_id,
                                              std::span<const std::uint8_t> plain) {
  return with_loaded_identity(state, [&](const Identity& id) {
    auto remote = decode_remote_key(remote_x25519_public_hex);
    Secret<32> key = pair_key(id, remote, remote_peer_id);
    return encrypt_with_key(key, plain);
  });
}

std::vector<std::uint8_t> open_bytes_from_peer(AppState& state,
                                               std::string_view remote_x25519_public_hex,
                                               std::string_view remote_peer_id,
                                               std::span<const std::uint8_t> sealed) {
  return with_loaded_identity(state, [&](const Identity& id) {
    auto remote = decode_remote_key(remote_x25519_public_hex);
    Secret<32> key = pair_key(id, remote, remote_peer_id);
    // No UTF-8 check here, unlike decrypt_from_peer: the content may be any bytes.
    SecretBuffer plain = decrypt_with_key(key, sealed);
    return std::vector<std::uint8_t>(plain.data(), plain.data() + plain.size());
  });
}

std::string sign_key_exchange(AppState& state, std::string_view x25519_public_hex) {
  return with_loaded_identity(state, [&](const Identity& id) {
    // The signature covers the decoded bytes, not their hex text. verify_key_exchange has to
    // decode in the same way, or no signature would match.
    auto message = decode(x25519_public_hex, "invalid x25519 public key hex: {}");
    return to_hex(id.sign(message));
  });
}

// Needs no loaded identity, since the sender's key is an argument. Key, message and signature are
// decoded in that order, so the first malformed one is reported.
bool verify_key_exchange(std::string_view sender_ed25519_pub_hex,
                         std::string_view x25519_public_hex, std::string_view signature_hex) {
  auto key = decode_ed25519_key(sender_ed25519_pub_hex);
  auto message = decode(x25519_public_hex, "invalid x25519 public key hex: {}");
  return verify_detached(key, message, signature_hex);
}

// Builds the exact text that is signed and verified. Id "ab" with content "hi" ends in "2:ab", a
// newline and "hi". Without the length, id "a\nb" with content "c" would give the same text as id
// "a" with content "b\nc"; with it, one starts "3:" and the other "1:". The length counts bytes,
// not characters.
std::string mailbox_signed_text(std::string_view recipient_peer_id, std::string_view message_id,
                                std::string_view content) {
  // Decoded and written back through to_hex, so the signed text has one spelling of the recipient
  // whatever the caller passed.
  auto recipient = decode(recipient_peer_id, "invalid recipient peer id hex: {}");
  if (recipient.size() != 32) fail("recipient peer id must be 32 bytes");
  // The message id is length-prefixed, so no choice of id and content reads as another.
  return fmt::format("{}{}\n{}:{}\n{}", kMailboxSignaturePrefix, to_hex(recipient),
                     message_id.size(), message_id, content);
}

std::string sign_mailbox_envelope(AppState& state, std::string_view recipient_peer_id,
                                  std::string_view message_id, std::string_view content) {
  // Built before the lock is taken: a malformed recipient is reported even when no identity is
  // loaded, and the lock is held only for signing.
  std::string text = mailbox_signed_text(recipient_peer_id, message_id, content);
  return with_loaded_identity(state,
                              [&](const Identity& id) { return to_hex(id.sign(bytes_of(text))); });
}

bool verify_mailbox_envelope(std::string_view sender_peer_id, std::string_view recipient_peer_id,
                             std::string_view message_id, std::string_view content,
                             std::string_view signature_hex) {
  // The sender's peer id serves as the Ed25519 public key itself, so no separate key has to be
  // passed.
  auto key = decode_ed25519_key(sender_peer_id);
  // Rebuilt from the caller's own values, so a signature made for another recipient, id or content
  // comes out as false.
  std::string text = mailbox_signed_text(recipient_peer_id, message_id, content);
  return verify_detached(key, bytes_of(text), signature_hex);
}

std::string generate_group_key() {
  Secret<32> key;
  random_bytes(std::span(key.data(), key.size()));
  // 32 bytes become 64 hex digits, the form that decode_key accepts in the group functions below.
  return to_hex(key.span());
}

std::string encrypt_group_message(std::string_view key_hex, std::string_view plaintext) {
  // The key comes with the call, so group messages neither need an identity nor wait for its lock.
  Secret<32> key = decode_key(key_hex, "invalid key hex: {}", "key must be 32 bytes");
  return to_hex(encrypt_with_key(key, bytes_of(plaintext)));
}

std::string decrypt_group_message(std::string_view key_hex, std::string_view ciphertext_hex) {
  Secret<32> key = decode_key(key_hex, "invalid key hex: {}", "key must be 32 bytes");
  auto sealed = decode(ciphertext_hex, "invalid ciphertext hex: {}");
  return as_text(decrypt_with_key(key, sealed));
}

std::string encrypt_at_rest(AppState& state, std::string_view plaintext_hex) {
  return with_loaded_identity(state, [&](const Identity& id) {
    if (auto error = hex_error(plaintext_hex)) fail("invalid plaintext hex: {}", *error);
    // The plaintext may be key material, so it is decoded into a SecretBuffer and not through
    // decode.
    SecretBuffer plain = secret_from_hex(plaintext_hex);
    return to_hex(encrypt_with_key(id.at_rest_key(), std::span(plain.data(), plain.size())));
  });
}

std::string decrypt_at_rest(AppState& state, std::string_view ciphertext_hex) {
  return with_loaded_identity(state, [&](const Identity& id) {
    // Outside the try on purpose of order: 64 characters that are not hex fail here and never
    // reach the pass-through below.
    auto sealed = decode(ciphertext_hex, "invalid ciphertext hex: {}");
    try {
      SecretBuffer plain = decrypt_with_key(id.at_rest_key(), sealed);
      return to_hex(std::span(plain.data(), plain.size()));
    } catch (const CommandError&) {
      // A group key stored before at-rest sealing existed: 32 bytes in the clear, passed
      // through as it was given.
      if (ciphertext_hex.size() == 64) return std::string(ciphertext_hex);
      // Any other length, such as 66 digits, cannot be a bare 32-byte key, so the failure stands.
      throw;
    }
  });
}

void register_commands(CommandTable& table) {
  // Comes first so that libsodium is ready before a command from this table can run.
  init_sodium();
  using S = std::string;
  // Every command here uses the work lane, as none touches the database. They have no order among
  // themselves and may run at once; those that use the identity take turns on its lock.
  table.add("get_x25519_public_key", lanes::work,
            [](AppState& s, const Args&) { return Json(get_x25519_public_key(s)); });
  table.add("encrypt_for_peer", lanes::work, [](AppState& s, const Args& a) {
    // Arguments decode in the order the command names them (the first failure is reported).
    auto remote_key = a.get<S>("remoteX25519PublicHex");
    auto remote_peer_id = a.get<S>("remotePeerId");
    auto plaintext = a.get<S>("plaintext");
    // The locals above are what fix the order: C++ leaves the evaluation order of function
    // arguments unspecified, so calling a.get inside this call could report a different fault.
    return Json(encrypt_for_peer(s, remote_key, remote_peer_id, plaintext));
  });
  table.add("decrypt_from_peer", lanes::work, [](AppState& s, const Args& a) {
    auto remote_key = a.get<S>("remoteX25519PublicHex");
    auto remote_peer_id = a.get<S>("remotePeerId");
    auto ciphertext = a.get<S>("ciphertextHex");
    return Json(decrypt_from_peer(s, remote_key, remote_peer_id, ciphertext));
  });
  table.add("sign_key_exchange", lanes::work, [](AppState& s, const Args& a) {
    return Json(sign_key_exchange(s, a.get<S>("x25519PublicHex")));
  });
  table.add("verify_key_exchange", lanes::work, [](AppState&, const Args& a) {
    auto sender = a.get<S>("senderEd25519PubHex");
    auto message = a.get<S>("x25519PublicHex");
    auto signature = a.get<S>("signatureHex");
    return Json(verify_key_exchange(sender, message, signature));
  });
  table.add("sign_mailbox_envelope", lanes::work, [](AppState& s, const Args& a) {
    auto recipient = a.get<S>("recipientPeerId");
    auto message_id = a.get<S>("messageId");
    auto content = a.get<S>("content");
    return Json(sign_mailbox_envelope(s, recipient, message_id, content));
  });
  table.add("verify_mailbox_envelope", lanes::work, [](AppState&, const Args& a) {
    auto sender = a.get<S>("senderPeerId");
    auto recipient = a.get<S>("recipientPeerId");
    auto message_id = a.get<S>("messageId");
    auto content = a.get<S>("content");
    auto signature = a.get<S>("signatureHex");
    return Json(verify_mailbox_envelope(sender, recipient, message_id, content, signature));
  });
  table.add("generate_group_key", lanes::work,
            [](AppState&, const Args&) { return Json(generate_group_key()); });
  table.add("encrypt_group_message", lanes::work, [](AppState&, const Args& a) {
    auto key = a.get<S>("keyHex");
    auto plaintext = a.get<S>("plaintext");
    return Json(encrypt_group_message(key, plaintext));
  });
  table.add("decrypt_group_message", lanes::work, [](AppState&, const Args& a) {
    auto key = a.get<S>("keyHex");
    auto ciphertext = a.get<S>("ciphertextHex");
    return Json(decrypt_group_message(key, ciphertext));
  });
  // A single argument has no order to keep, so it is decoded inside the call.
  table.add("encrypt_at_rest", lanes::work, [](AppState& s, const Args& a) {
    return Json(encrypt_at_rest(s, a.get<S>("plaintextHex")));
  });
  table.add("decrypt_at_rest", lanes::work, [](AppState& s, const Args& a) {
    return Json(decrypt_at_rest(s, a.get<S>("ciphertextHex")));
  });
}

}  // namespace lumafern::crypto
