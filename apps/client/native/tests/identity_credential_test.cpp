// Password derivation, the identity key schedule and the encrypted key file.
#include <gtest/gtest.h>

#include "test_support.h"

#include "app/errors.h"
#include "crypto/hex.h"
#include "crypto/seal.h"
#include "crypto_fixture.h"
#include "identity/credential.h"

namespace lumafern::identity {
namespace {

using crypto::from_hex;
using crypto::to_hex;
using lumafern::testing::crypto_fixture;
using lumafern::testing::fx;

// Pins password derivation and the encrypted key format to values computed elsewhere, then checks
// how bad input is refused. The raw argon2id call is tested first. derive_identity builds on it
// with a salt made from the username, and the secret, keys, peer id and verifier that come out are
// compared with fixture data. encrypt_key and decrypt_key run the same password parameters to seal
// the 32-byte secret, so a change to those parameters breaks both the fixtures and existing key
// files.
TEST(Argon2id, Rfc9106Vector) {
  std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  std::vector<std::uint8_t> tag(32);
  argon2id(tag, password, salt, Argon2Params{32, 3, 4}, secret, ad);
  EXPECT_EQ(to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, LibraryRefusalsAreReported) {
  std::vector<std::uint8_t> out(32);
  const std::uint8_t salt[4] = {1, 2, 3, 4};  // below the 8-byte minimum
  EXPECT_THROW(argon2id(out, {}, salt, kPasswordParams), Argon2Error);
  EXPECT_EQ(to_hex(out), std::string(64, '0'));  // nothing partial is left behind
}

TEST(Credential, DerivationMatchesIndependentImplementation) {
  // The fixture hashes hold only for this memory cost. Checking it first makes a changed parameter
  // show up by name, not just as a list of wrong hashes.
  EXPECT_EQ(crypto_fixture()["argon2id"]["memory_kib"], kPasswordParams.memory_kib);
  for (const char* who : {"alice", "bob", "unicode", "empty"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(to_hex(identity_salt(fx(who, "username"))), fx(who, "salt_hex"));
    Identity id = derive_identity(fx(who, "username"), fx(who, "password"));
    EXPECT_EQ(to_hex(id.secret.span()), fx(who, "secret_hex"));
    EXPECT_EQ(id.peer_id(), fx(who, "peer_id"));
    // Stored as hashed (unclamped); the public key is the clamped scalar times the base point.
    EXPECT_EQ(to_hex(id.x25519_private.span()), fx(who, "x25519_private_hex"));
    EXPECT_EQ(id.x25519_public_hex(), fx(who, "x25519_public"));
    EXPECT_EQ(verifier(id.ed25519_public), fx(who, "verifier"));
  }
  // The fixed prefix alone gives 9 bytes, so even an empty username stays above Argon2's 8-byte
  // salt minimum.
  EXPECT_EQ(to_hex(identity_salt("")), "6c756d616665726e3a");  // "lumafern:" alone
}

TEST(Credential, DerivationIsDeterministicAndSensitiveToEachInput) {
  const std::string alice = fx("alice", "peer_id");
  EXPECT_EQ(derive_identity("alice", fx("alice", "password")).peer_id(), alice);
  // The username enters through the salt, so one changed letter gives another identity under the
  // same password.
  EXPECT_NE(derive_identity("alicf", fx("alice", "password")).peer_id(), alice);
  EXPECT_NE(derive_identity("alice", fx("alice", "password") + "!").peer_id(), alice);
}

TEST(Credential, OpensKeyFileMadeIndependently) {
  auto blob = from_hex(fx("key_file", "blob_hex"));
  // 76 bytes are a 16-byte salt, a 12-byte nonce, the 32-byte secret and a 16-byte authentication
  // tag.
  ASSERT_EQ(blob.size(), 76u);
  EXPECT_EQ(to_hex(decrypt_key(blob, fx("key_file", "password")).span()),
            fx("key_file", "secret_hex"));
}

TEST(Credential, KeyFileRoundTripAndFailures) {
  auto secret_bytes = from_hex(fx("alice", "secret_hex"));
  crypto::Secret<32> secret(std::span<const std::uint8_t, 32>(secret_bytes.data(), 32));
  auto blob = encrypt_key(secret, "pw");
  ASSERT_EQ(blob.size(), 76u);
  EXPECT_NE(encrypt_key(secret, "pw"), blob);  // fresh salt and nonce
  EXPECT_EQ(to_hex(decrypt_key(blob, "pw").span()), to_hex(secret.span()));

  // A sealed value of 31 bytes under the right password's key.
  std::array<std::uint8_t, 16> salt{};
  crypto::Secret<32> key;
  // Derives the key as decrypt_key will for this salt and password. The length 2 leaves out the
  // terminating NUL, which would otherwise be hashed as part of the password.
  argon2id(std::span(key.data(), 32), std::span(reinterpret_cast<const std::uint8_t*>("pw"), 2),
           salt, kPasswordParams);
  std::array<std::uint8_t, 12> nonce{};
  auto short_body = crypto::seal_with_nonce(key, nonce, std::span(secret_bytes).first(31));
  std::vector<std::uint8_t> short_key(salt.begin(), salt.end());
  short_key.insert(short_key.end(), short_body.begin(), short_body.end());

  auto flipped = blob;
  // Byte 40 lies in the ciphertext, which spans bytes 28 to 59, so authentication must catch the
  // change.
  flipped[40] ^= 0x20;
  struct Case {
    std::vector<std::uint8_t> blob;
    const char* password;
    const char* error;
  };
  // 27 bytes cannot hold salt and nonce and fail the length check. 28 bytes pass it but carry no
  // tag, so they fail like a wrong password. The last case authenticates correctly and is refused
  // only for its 31-byte content.
  const Case cases[] = {
      {std::vector<std::uint8_t>(blob.begin(), blob.begin() + 27), "pw",
       "encrypted key blob too short"},
      {std::vector<std::uint8_t>(blob.begin(), blob.begin() + 28), "pw",
       "wrong password or corrupted key file"},
      {std::vector<std::uint8_t>(blob.begin(), blob.end() - 1), "pw",
       "wrong password or corrupted key file"},
      {flipped, "pw", "wrong password or corrupted key file"},
      {blob, "PW", "wrong password or corrupted key file"},
      {short_key, "pw", "decrypted key has wrong length"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::error_of([&] { decrypt_key(c.blob, c.password); }), c.error)
        << c.blob.size();
  }
}

}  // namespace
}  // namespace lumafern::identity
