// The primitives against their published test vectors, and the sealed-value layout.
#include <gtest/gtest.h>

#include <sodium.h>
#include "test_support.h"

#include <string>
#include <vector>

#include "app/errors.h"
#include "crypto/contact_data.h"
#include "crypto/hex.h"
#include "crypto/hkdf.h"
#include "crypto/seal.h"
#include "crypto/utf8.h"
#include "identity/identity.h"

namespace lumafern::crypto {
namespace {

// Throws HexError on bad digits, so a mistyped vector fails its test.
std::vector<std::uint8_t> h(std::string_view hex) {
  return from_hex(hex);
}

// Counts from `from` up to but not including `to`, so range(0xb0, 0x100) is 80 bytes ending in
// 0xff. Bounds must stay within 0 to 0x100 or the cast would wrap.
std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// The span takes N bytes without checking the vector, so `hex` must decode to at least N bytes.
template <std::size_t N>
Secret<N> secret_of(std::string_view hex) {
  auto bytes = from_hex(hex);
  return Secret<N>(std::span<const std::uint8_t, N>(bytes.data(), N));
}

TEST(CryptoVectors, HkdfSha256Rfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  // The lengths exercise the block chaining of the expand step, which yields 32 bytes per round:
  // 42 bytes need two rounds and 82 need three, the last one cut short.
  const Case cases[] = {
      {std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      // No salt: the extract step uses 32 zero bytes.
      {std::vector<std::uint8_t>(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The two steps are checked separately, so a failure shows whether extract or expand is at
    // fault.
    Secret<32> prk = hkdf_sha256_extract(c.salt, c.ikm);
    EXPECT_EQ(to_hex(prk.span()), c.prk);
    std::vector<std::uint8_t> okm(c.length);
    // The size of the buffer tells the expand step how much to produce.
    hkdf_sha256_expand(prk, c.info, okm);
    EXPECT_EQ(to_hex(okm), c.okm);
    // The one-call form gives 32 bytes. HKDF output for a shorter length is the start of a longer
    // one, so it must equal the first 64 digits of the expected value.
    EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info).span()), std::string(c.okm).substr(0, 64));
  }
}

TEST(CryptoVectors, X25519Rfc7748) {
  struct Case {
    const char *scalar, *u, *out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Alice's private key with Bob's public key, then the reverse.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    // The fixed-size span needs exactly 32 bytes, and `u` has to outlive the call because the span
    // only points into it.
    auto u = h(c.u);
    Secret<32> shared =
        x25519_shared_secret(secret_of<32>(c.scalar), std::span<const std::uint8_t, 32>(u));
    EXPECT_EQ(to_hex(shared.span()), c.out);
  }
  // A low-order point would give the all-zero secret: refused rather than used as a key.
  std::vector<std::uint8_t> low_order(32, 0);
  // The coordinate is little-endian, so this is the value 1 and not a large number.
  low_order[0] = 1;
  EXPECT_EQ(testing::error_of([&] {
              x25519_shared_secret(secret_of<32>(cases[0].scalar),
                                   std::span<const std::uint8_t, 32>(low_order));
            }),
            "key agreement failed: remote public key is a low-order point");
}

// The messages are 0, 1 and 2 bytes long. Going through Identity also checks that the 32 secret
// bytes are used as the Ed25519 seed and that the peer id is the public key in lower-case hex.
TEST(CryptoVectors, Ed25519Rfc8032ThroughIdentity) {
  struct Case {
    const char *secret, *pub, *message, *signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto secret = h(c.secret);
    auto id = identity::Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(secret));
    EXPECT_EQ(id.peer_id(), c.pub);
    EXPECT_EQ(to_hex(id.sign(h(c.message))), c.signature);
  }
}

// Calls libsodium directly, because encrypt_with_key takes neither a nonce nor additional data and
// so cannot be given this vector.
TEST(CryptoVectors, ChaCha20Poly1305Rfc8439) {
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto key = range(0x80, 0xa0);
  auto nonce = h("070000004041424344454647");
  auto aad = h("50515253c0c1c2c3c4c5c6c7");
  // The output is the ciphertext, as long as the plaintext, followed by a 16-byte tag: 114 + 16 =
  // 130 bytes. The tag is the last line of the expected hex.
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      out.data(), &n, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
      aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  EXPECT_EQ(to_hex(out),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fa"
            "fb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4"
            "fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
}

TEST(Sealing, LayoutRoundTripAndOpeningFailures) {
  Secret<32> key = secret_of<32>(to_hex(range(0, 32)));
  auto a = encrypt_with_key(key, std::string_view("hello"));
  auto b = encrypt_with_key(key, std::string_view("hello"));
  // Five bytes of text and 28 of overhead make 33.
  EXPECT_EQ(a.size(), 5 + kSealOverhead);
  EXPECT_NE(a, b);  // a fresh nonce per sealing
  auto plain = decrypt_with_key(key, a);
  // The opened value need not end in a zero byte, so the string is built from its start and end.
  EXPECT_EQ(std::string(plain.data(), plain.data() + plain.size()), "hello");
  EXPECT_EQ(decrypt_with_key(key, encrypt_with_key(key, std::string_view())).size(), 0u);

  // Eleven bytes are one short of a nonce, which has its own message; from 12 bytes on the failure
  // is one of authentication.
  EXPECT_EQ(testing::error_of([&] { decrypt_with_key(key, std::span(a).first(11)); }),
            "ciphertext too short (missing nonce)");
  // 12 bytes are a bare nonce, and 27 are one short of the smallest sealed value, nonce and tag
  // around empty text.
  for (std::size_t cut : {12, 27}) {  // a nonce but no whole tag
    EXPECT_EQ(testing::error_of([&] { decrypt_with_key(key, std::span(a).first(cut)); }),
              "decrypt failed: authentication failed");
  }
  // Covers the nonce in bytes 0 to 11, the ciphertext in 12 to 16 and the tag in 17 to 32. Damage
  // to any of them gives the same message, so the error does not tell which part was changed.
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto damaged = a;
    damaged[i] ^= 0x01;
    EXPECT_EQ(testing::error_of([&] { decrypt_with_key(key, damaged); }),
              "decrypt failed: authentication failed")
        << "byte " << i;
  }
}

TEST(Sealing, PairKeyOrdersPeerIdsByteWise) {
  Secret<32> shared = secret_of<32>(to_hex(range(1, 33)));
  const std::string p = std::string(64, 'a'), q = std::string(64, 'b');
  // Each peer passes its own id and the other's in whichever order it has them; sorting makes both
  // derive one key.
  EXPECT_EQ(to_hex(derive_key(shared, p, q).span()), to_hex(derive_key(shared, q, p).span()));
  // The info text is "lumafern-e2e:" + smaller + ":" + larger.
  const std::string info = "lumafern-e2e:" + p + ":" + q;
  // Rebuilds the key by hand with no salt, the shared secret as input and this text as info.
  // Changing the prefix or the separator would make messages sealed earlier impossible to open.
  EXPECT_EQ(
      to_hex(derive_key(shared, q, p).span()),
      to_hex(hkdf_sha256({}, shared.span(),
                         std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()))
                 .span()));
  // A prefix sorts first; case matters (upper-case digits sort before lower-case ones).
  EXPECT_EQ(to_hex(derive_key(shared, "ab", "a").span()),
            to_hex(derive_key(shared, "a", "ab").span()));
  // `B` is 0x42 and sorts before `a` at 0x61, so the ids swap places as well as differing in case.
  // Ids are not folded to one case first.
  EXPECT_NE(to_hex(derive_key(shared, p, q).span()),
            to_hex(derive_key(shared, p, std::string(64, 'B')).span()));
}

TEST(ContactData, RoundTripAndFailures) {
  Secret<32> mine = secret_of<32>(to_hex(range(0, 32)));
  Secret<32> other = secret_of<32>(to_hex(range(1, 33)));
  // The `ö` takes two bytes in UTF-8, and json.size() counts bytes, as the sealed size must.
  const std::string json =
      R"({"direction":"outgoing","display_name":"Bö","peer_id":"ab","status":"accepted"})";
  auto sealed = encrypt_contact_data(mine, json);
  EXPECT_EQ(sealed.size(), json.size() + 28);
  EXPECT_EQ(decrypt_contact_data(mine, sealed), json);
  EXPECT_EQ(testing::error_of([&] { decrypt_contact_data(other, sealed); }),
            "decrypt failed: authentication failed");
  EXPECT_EQ(testing::error_of([&] { decrypt_contact_data(mine, std::span(sealed).first(5)); }),
            "ciphertext too short (missing nonce)");

  // Sealed under the right key but not text.
  const std::string info = "lumafern-contact-encryption-v1";
  // Derives the contact key as the code under test must: no salt, the identity secret as input,
  // and the info text above. If either side changed, the next check would report failed
  // authentication instead of the UTF-8 error.
  Secret<32> key = hkdf_sha256(
      {}, mine.span(), std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
  // A byte array has no closing zero, so exactly three bytes are sealed.
  const std::uint8_t bad[] = {'o', 'k', 0xff};
  EXPECT_EQ(testing::error_of([&] { decrypt_contact_data(mine, encrypt_with_key(key, bad)); }),
            "invalid UTF-8 in decrypted contact data: invalid utf-8 sequence of 1 bytes from "
            "index 2");
}

TEST(Codecs, HexAndUtf8Errors) {
  EXPECT_EQ(to_hex(h("00FFab")), "00ffab");
  EXPECT_TRUE(from_hex("").empty());
  EXPECT_EQ(hex_error("abc"), "odd number of digits");
  EXPECT_EQ(hex_error("0g"), "invalid character 'g' at position 1");
  // This is one two-byte character, so the digit count is even and the bad byte itself is
  // reported. It is shown as a number because a lone byte of it is not printable text.
  EXPECT_EQ(hex_error("\xc3\xa9"), "invalid byte 0xc3 at position 0");
  EXPECT_THROW(from_hex("zz"), HexError);

  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // No value means valid text. "Incomplete" is kept for input that ends inside a sequence, as
  // after `\xe2\x82`; if another byte follows that breaks the sequence, as `x` does in the last
  // case, it is "invalid" and the count covers the 2 bytes before the break. The index is where
  // the bad sequence starts, not where it breaks.
  const Case cases[] = {
      {"plain ascii", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},                  // é € 😀
      {"a\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 1"},         // overlong '/'
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

}  // namespace
}  // namespace lumafern::crypto
