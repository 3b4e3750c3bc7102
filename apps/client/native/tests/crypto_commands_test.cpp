// The peer cryptography commands: interoperability with the independent fixture, two
// identities talking, and every decoding, length, point and UTF-8 failure.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>
#include <set>

#include "crypto/contact_data.h"
#include "crypto/hex.h"
#include "crypto/seal.h"
#include "crypto_fixture.h"
#include "test_support.h"

namespace lumafern {
namespace {

using crypto::from_hex;
using crypto::to_hex;
using testing::fx;

// One identity's backend on its own data directory (these commands need no database).
struct Peer {
  // The members are built before this body runs, so the backend already exists here. The identity
  // comes from the fixture's username and password, while the display name is simply `who`. Tests
  // below compare the resulting keys and signatures with the fixture's, so the same credentials
  // must give the same identity on every run.
  explicit Peer(const char* who) {
    invoke("setup_identity", {{"username", fx(who, "username")},
                              {"password", fx(who, "password")},
                              {"displayName", who}});
  }
  // A failing command throws CommandError through this call and fails the test; use error_of where
  // the failure is the expected result.
  Json invoke(std::string_view name, const Json& args = Json::object()) {
    return backend.invoke(name, args);
  }
  // A command that unexpectedly succeeds gives `<no error>`, which matches none of the expected
  // messages, so the mistake shows as an ordinary failed comparison that names both texts.
  std::string error_of(std::string_view name, const Json& args) {
    try {
      backend.invoke(name, args);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "<no error>";
  }
  // Must stay above `backend`: members are built in declaration order and destroyed in reverse, so
  // the directory exists before the backend gets its path and outlives it.
  testing::TempDir dir;
  Backend backend{dir.path()};
};

// Gives the upper-case form of hex text, to check how commands treat letter case. The cast to
// unsigned char is needed because std::toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Seals under a key given directly, without going through a command. A test can thus seal bytes
// that are not UTF-8 and hand them to a command that opens them with the same key. The span takes
// 32 bytes without checking the vector, so `key_hex` must decode to at least that many.
std::string sealed_hex(const std::string& key_hex, std::string_view plaintext) {
  auto key_bytes = from_hex(key_hex);
  crypto::Secret<32> key(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
  return to_hex(crypto::encrypt_with_key(key, plaintext));
}

// The tests of this suite share one Alice and one Bob, each with its own data directory, so what
// one test stores is still there for the next. The file chunk test, for instance, leaves
// source.bin with Alice and the transfer `sealed` with Bob; a new test should pick other names.
class CryptoCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new Peer("alice");
    bob_ = new Peer("bob");
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  static Peer* alice_;
  static Peer* bob_;
};
// Null until SetUpTestSuite runs, so the peers can be used inside tests but not during static
// initialisation.
Peer* CryptoCommands::alice_ = nullptr;
Peer* CryptoCommands::bob_ = nullptr;

// The expected values come from outside this program, so these checks catch a change in key
// derivation or sealed layout that a round trip between two of our own peers would miss, because
// both sides would change together.
TEST_F(CryptoCommands, OpensAndMatchesIndependentlyMadeValues) {
  Peer& alice = *alice_;
  EXPECT_EQ(alice.invoke("get_x25519_public_key"), fx("alice", "x25519_public"));
  EXPECT_EQ(
      alice.invoke("decrypt_from_peer", {{"remoteX25519PublicHex", fx("bob", "x25519_public")},
                                         {"remotePeerId", fx("bob", "peer_id")},
                                         {"ciphertextHex", fx("bob_to_alice", "sealed_hex")}}),
      fx("bob_to_alice", "plaintext"));
  // The opposite direction, with the ciphertext in upper case: hex input is accepted in either
  // case.
  EXPECT_EQ(bob_->invoke("decrypt_from_peer",
                         {{"remoteX25519PublicHex", fx("alice", "x25519_public")},
                          {"remotePeerId", fx("alice", "peer_id")},
                          {"ciphertextHex", upper(fx("alice_to_bob", "sealed_hex"))}}),
            fx("alice_to_bob", "plaintext"));

  // Deterministic Ed25519: the same signature the fixture's libraries made and verified.
  const std::string message = fx("alice_signs_bob_x25519", "message_hex");
  const std::string signature = fx("alice_signs_bob_x25519", "signature_hex");
  EXPECT_EQ(alice.invoke("sign_key_exchange", {{"x25519PublicHex", message}}), signature);
  // Upper-case input gives the same signature because the decoded bytes are signed, not the hex
  // text.
  EXPECT_EQ(alice.invoke("sign_key_exchange", {{"x25519PublicHex", upper(message)}}), signature);
  // The sender's peer id is itself the hex of the Ed25519 public key, so it is passed where the
  // key is asked for.
  EXPECT_EQ(
      bob_->invoke("verify_key_exchange", {{"senderEd25519PubHex", upper(fx("alice", "peer_id"))},
                                           {"x25519PublicHex", message},
                                           {"signatureHex", signature}}),
      true);

  // At-rest values go in and come out as hex, hence `plaintext_hex`; the group message below comes
  // out as text.
  EXPECT_EQ(alice.invoke("decrypt_at_rest", {{"ciphertextHex", fx("at_rest", "sealed_hex")}}),
            fx("at_rest", "plaintext_hex"));
  EXPECT_EQ(alice.invoke("decrypt_group_message", {{"keyHex", upper(fx("group", "key_hex"))},
                                                   {"ciphertextHex", fx("group", "sealed_hex")}}),
            fx("group", "plaintext"));

  // Contact data is opened here by calling the function with Alice's raw secret rather than
  // through a command. The span needs the fixture's secret to decode to at least 32 bytes.
  auto secret = from_hex(fx("alice", "secret_hex"));
  crypto::Secret<32> alice_secret(std::span<const std::uint8_t, 32>(secret.data(), 32));
  EXPECT_EQ(crypto::decrypt_contact_data(alice_secret, from_hex(fx("contact_data", "sealed_hex"))),
            fx("contact_data", "plaintext"));
}

TEST_F(CryptoCommands, TwoIdentitiesExchangeMessagesBothWays) {
  Peer& alice = *alice_;
  Peer& bob = *bob_;
  const std::string a_id = fx("alice", "peer_id"), b_id = fx("bob", "peer_id");
  const std::string a_x = alice.invoke("get_x25519_public_key"),
                    b_x = bob.invoke("get_x25519_public_key");
  // Multi-byte characters make bytes and characters differ: this text is 6 + 3 + 1 + 4 = 14 bytes,
  // and the size check below counts bytes.
  const std::string text = "hello ✓ 🌿";

  // Alice's id sorts before Bob's; each side names the other, so both orders are exercised.
  Json to_bob = {
      {"remoteX25519PublicHex", upper(b_x)}, {"remotePeerId", b_id}, {"plaintext", text}};
  // The same arguments are sealed twice, so that the two results can differ only through the fresh
  // nonce.
  std::string c1 = alice.invoke("encrypt_for_peer", to_bob);
  std::string c2 = alice.invoke("encrypt_for_peer", to_bob);
  EXPECT_NE(c1, c2);
  // Sealing adds 28 bytes, a 12-byte nonce and a 16-byte tag, which is 56 hex digits. For the
  // 14-byte text that makes 28 + 56 = 84.
  EXPECT_EQ(c1.size(), 2 * text.size() + 56);
  EXPECT_EQ(c1, to_hex(from_hex(c1)));  // lower case
  // Bob names Alice as the remote side, although she named him when sealing. Both must arrive at
  // the same key from opposite views.
  Json from_alice = {{"remoteX25519PublicHex", a_x}, {"remotePeerId", a_id}, {"ciphertextHex", c1}};
  EXPECT_EQ(bob.invoke("decrypt_from_peer", from_alice), text);

  // An empty message is allowed and still carries nonce and tag, so its length is the bare
  // overhead of 56 digits.
  std::string reply =
      bob.invoke("encrypt_for_peer",
                 {{"remoteX25519PublicHex", a_x}, {"remotePeerId", a_id}, {"plaintext", ""}});
  EXPECT_EQ(reply.size(), 56u);
  EXPECT_EQ(alice.invoke(
                "decrypt_from_peer",
                {{"remoteX25519PublicHex", b_x}, {"remotePeerId", b_id}, {"ciphertextHex", reply}}),
            "");

  // The peer id is part of the key: another id, or the right one in upper case, fails.
  for (const std::string& wrong_id : {fx("unicode", "peer_id"), upper(a_id), a_id.substr(1)}) {
    // The id is used as text and is not decoded: dropping its first character leaves 63 digits,
    // yet the result is an authentication failure and not an odd-digits error. Callers must
    // therefore pass ids exactly as the other side spells them.
    Json args = from_alice;
    args["remotePeerId"] = wrong_id;
    EXPECT_EQ(bob.error_of("decrypt_from_peer", args), "decrypt failed: authentication failed");
  }
}

TEST_F(CryptoCommands, FileChunksTravelSealedAndAreOpenedIntoThePartialFile) {
  Peer& alice = *alice_;
  Peer& bob = *bob_;
  const std::string a_id = fx("alice", "peer_id"), b_id = fx("bob", "peer_id");
  const std::string a_x = alice.invoke("get_x25519_public_key"),
                    b_x = bob.invoke("get_x25519_public_key");
  // 70000 bytes make one full chunk of 65536 and a short one of 4464. The pattern repeats every
  // 251 bytes, which does not divide 65536, so the second chunk starts with value 25 instead of 0
  // and a chunk written at the wrong place would show.
  std::string content(70000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const auto source = alice.dir / "source.bin";
  std::ofstream(source, std::ios::binary) << content;

  // Alice reads and seals part of her file for Bob; `offset` and `length` count plain bytes. The
  // answer is Base64 text, decoded here to the sealed bytes.
  auto sealed_chunk = [&](std::uint64_t offset, std::uint64_t length) {
    std::string base64 = alice.invoke("read_file_chunk", {{"path", source.string()},
                                                          {"offset", offset},
                                                          {"length", length},
                                                          {"remoteX25519PublicHex", b_x},
                                                          {"remotePeerId", b_id}});
    // Decoded data is shorter than its Base64 text, so the text's size is a large enough buffer;
    // it is cut to the real length `n` afterwards.
    std::vector<std::uint8_t> bytes(base64.size());
    std::size_t n = 0;
    // With no end pointer given, libsodium reports an error if any text is left undecoded, so a
    // result of 0 means the whole answer was valid Base64.
    EXPECT_EQ(sodium_base642bin(bytes.data(), bytes.size(), base64.data(), base64.size(), nullptr,
                                &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(n);
    return bytes;
  };
  // Bob opens the chunk with Alice's key and id and stores the plain bytes. `offset` is the
  // position in the plain file, so the 28 bytes of overhead per chunk must not be added to it.
  auto write = [&](std::uint64_t offset, const std::vector<std::uint8_t>& sealed) {
    return bob.invoke("write_transfer_chunk", {{"transferId", "sealed"},
                                               {"offset", offset},
                                               {"data", Json::binary(sealed)},
                                               {"remoteX25519PublicHex", a_x},
                                               {"remotePeerId", a_id}});
  };
  auto first = sealed_chunk(0, 65536);
  EXPECT_EQ(first.size(), 65536u + 28u);
  // The answer is 65536 here and 70000 after the second chunk: a position in the plain file,
  // neither the size of the chunk just written nor its sealed size.
  EXPECT_EQ(write(0, first), 65536);
  // The binary form answers the same sealed bytes without their Base64 text.
  Reply raw = alice.backend.call("read_file_chunk", {{"path", source.string()},
                                                     {"offset", 65536u},
                                                     {"length", 65536u},
                                                     {"remoteX25519PublicHex", b_x},
                                                     {"remotePeerId", b_id},
                                                     {"binary", true}});
  // Must be a fatal check, since the lines below use the raw bytes.
  ASSERT_TRUE(raw.is_bytes());
  // The request asks for 65536 bytes but only 4464 remain, so the chunk is cut at the end of the
  // file: 4464 + 28 = 4492 bytes.
  EXPECT_EQ(raw.raw().size(), 70000u - 65536u + 28u);
  EXPECT_EQ(write(65536, raw.raw()), 70000);

  // A changed byte, or a chunk sealed for someone else, is refused and nothing is written.
  auto tampered = sealed_chunk(0, 10);
  // A 10-byte chunk is sealed as nonce in bytes 0 to 11, ciphertext in 12 to 21 and tag in 22 to
  // 37, so this flips one bit of the ciphertext.
  tampered[20] ^= 1;
  EXPECT_EQ(bob.error_of("write_transfer_chunk", {{"transferId", "sealed"},
                                                  {"offset", 0},
                                                  {"data", Json::binary(tampered)},
                                                  {"remoteX25519PublicHex", a_x},
                                                  {"remotePeerId", a_id}}),
            "decrypt failed: authentication failed");
  // The partial file takes its name from the transfer id. Comparing all 70000 bytes shows both
  // chunks in place and the start, at which the refused chunk was aimed, unchanged.
  std::ifstream in(bob.dir.path() / "transfers" / "sealed.part", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

TEST_F(CryptoCommands, EveryDecodingLengthPointAndTextFailure) {
  Peer& alice = *alice_;
  const std::string b_x = fx("bob", "x25519_public"), b_id = fx("bob", "peer_id");
  const std::string a_pub = fx("alice", "peer_id");
  const std::string sig = fx("alice_signs_bob_x25519", "signature_hex");
  const std::string msg = fx("alice_signs_bob_x25519", "message_hex");
  const std::string group_key = fx("group", "key_hex");
  // Two good bytes followed by 0xff, which cannot occur in UTF-8; the errors below therefore point
  // at index 2.
  const std::string not_utf8 = "ok\xff";
  // Coordinates are little-endian, so this is the value 1. It is refused as an X25519 key, but as
  // an Ed25519 key it only makes verification answer false.
  const std::string low_order = "01" + std::string(62, '0');
  const std::string off_curve = "02" + std::string(62, '0');  // y = 2 has no x on the curve

  // The peer id is held fixed, so that only the key and the ciphertext vary between cases.
  auto peer = [&](std::string key, std::string ct) {
    return Json{{"remoteX25519PublicHex", key}, {"remotePeerId", b_id}, {"ciphertextHex", ct}};
  };
  auto verify = [&](std::string pub, std::string m, std::string s) {
    return Json{{"senderEd25519PubHex", pub}, {"x25519PublicHex", m}, {"signatureHex", s}};
  };
  std::string good_group = sealed_hex(group_key, "group");
  std::string flipped_group = good_group;
  // Digit 30 belongs to byte 15, which lies behind the 12-byte nonce in the ciphertext of `group`.
  // Choosing between two digits guarantees a change whatever the random sealing produced.
  flipped_group[30] = flipped_group[30] == '0' ? '1' : '0';

  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Exact texts also fix the order of the checks. An empty key with ciphertext `00` reports the
  // key, though the ciphertext is short too; `xyz` and a signature ending in `q` report the odd
  // count before the bad character. Twenty-two digits are 11 bytes, one short of a nonce. The
  // 66-digit at-rest value is 33 bytes, so it cannot be taken for a plain 32-byte key, which
  // decrypt_at_rest hands back unopened. Values that are not UTF-8 are sealed under the right key,
  // since authentication comes before the text check.
  const Case cases[] = {
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", "zz"}, {"remotePeerId", b_id}, {"plaintext", "x"}},
       "invalid remote public key hex: invalid character 'z' at position 0"},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", b_x + "0"}, {"remotePeerId", b_id}, {"plaintext", "x"}},
       "invalid remote public key hex: odd number of digits"},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", b_x.substr(2)}, {"remotePeerId", b_id}, {"plaintext", "x"}},
       "remote public key must be 32 bytes"},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", low_order}, {"remotePeerId", b_id}, {"plaintext", "x"}},
       "key agreement failed: remote public key is a low-order point"},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", b_x}, {"remotePeerId", b_id}},
       "invalid args `plaintext` for command `encrypt_for_peer`: command encrypt_for_peer missing "
       "required key plaintext"},
      {"decrypt_from_peer", peer("", "00"), "remote public key must be 32 bytes"},
      {"decrypt_from_peer", peer(b_x, "0g"),
       "invalid ciphertext hex: invalid character 'g' at position 1"},
      {"decrypt_from_peer", peer(b_x, std::string(22, 'a')),
       "ciphertext too short (missing nonce)"},
      {"decrypt_from_peer",
       peer(b_x, sealed_hex(testing::crypto_fixture()["pair_key_hex"], not_utf8)),
       "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"sign_key_exchange",
       {{"x25519PublicHex", "abc"}},
       "invalid x25519 public key hex: odd number of digits"},
      {"verify_key_exchange", verify("zz", msg, sig),
       "invalid ed25519 public key hex: invalid character 'z' at position 0"},
      {"verify_key_exchange", verify(a_pub + "00", msg, sig),
       "ed25519 public key must be 32 bytes"},
      {"verify_key_exchange", verify(off_curve, msg, sig),
       "invalid ed25519 public key: not a point on the curve"},
      {"verify_key_exchange", verify(a_pub, "x", sig),
       "invalid x25519 public key hex: odd number of digits"},
      {"verify_key_exchange", verify(a_pub, msg, sig + "q"),
       "invalid signature hex: odd number of digits"},
      {"verify_key_exchange", verify(a_pub, msg, sig.substr(2)), "signature must be 64 bytes"},
      {"encrypt_group_message",
       {{"keyHex", "k"}, {"plaintext", "x"}},
       "invalid key hex: odd number of digits"},
      {"encrypt_group_message",
       {{"keyHex", group_key + "00"}, {"plaintext", "x"}},
       "key must be 32 bytes"},
      {"decrypt_group_message",
       {{"keyHex", group_key}, {"ciphertextHex", "xyz"}},
       "invalid ciphertext hex: odd number of digits"},
      {"decrypt_group_message",
       {{"keyHex", group_key}, {"ciphertextHex", std::string(22, '0')}},
       "ciphertext too short (missing nonce)"},
      {"decrypt_group_message",
       {{"keyHex", group_key}, {"ciphertextHex", flipped_group}},
       "decrypt failed: authentication failed"},
      {"decrypt_group_message",
       {{"keyHex", group_key}, {"ciphertextHex", sealed_hex(group_key, not_utf8)}},
       "decrypted data is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"encrypt_at_rest", {{"plaintextHex", "0"}}, "invalid plaintext hex: odd number of digits"},
      {"decrypt_at_rest",
       {{"ciphertextHex", "abc"}},
       "invalid ciphertext hex: odd number of digits"},
      {"decrypt_at_rest",
       {{"ciphertextHex", std::string(66, 'e')}},
       "decrypt failed: authentication failed"},
      {"decrypt_at_rest",
       {{"ciphertextHex", std::string(22, 'e')}},
       "ciphertext too short (missing nonce)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alice.error_of(c.command, c.args), c.error) << c.command << c.args.dump();

  // A bad signature, or one over other bytes, is an answer, not an error; so are keys that
  // decode to points of small order.
  std::string other_sig = sig;
  // Replaces the first digit with a different one, so the signature keeps its valid hex and its 64
  // bytes and fails only on its content.
  other_sig[0] = other_sig[0] == 'a' ? 'b' : 'a';
  // The second case signs off on a 33-byte message: the message has no fixed length, so the extra
  // byte gives false and not a length error.
  for (const Json& args : {verify(a_pub, msg, other_sig), verify(a_pub, msg + "00", sig),
                           verify(fx("bob", "peer_id"), msg, sig), verify(low_order, msg, sig),
                           verify("03" + std::string(62, '0'), msg, sig)}) {
    EXPECT_EQ(alice.invoke("verify_key_exchange", args), false) << args.dump();
  }
}

// Empty hex is a valid message of zero bytes, unlike an empty key, which is a length error. The
// signature is 64 bytes, or 128 digits, whatever the message length.
TEST_F(CryptoCommands, SigningTheEmptyMessage) {
  std::string sig = alice_->invoke("sign_key_exchange", {{"x25519PublicHex", ""}});
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_EQ(bob_->invoke("verify_key_exchange", {{"senderEd25519PubHex", fx("alice", "peer_id")},
                                                 {"x25519PublicHex", ""},
                                                 {"signatureHex", sig}}),
            true);
}

// A mailbox envelope's signature covers a fixed prefix, the recipient, the message id and the
// content: it verifies under the sender's peer id for exactly those, and for nothing else.
TEST_F(CryptoCommands, MailboxEnvelopeSignatures) {
  const std::string a_id = fx("alice", "peer_id"), b_id = fx("bob", "peer_id");
  const std::string content = R"({"type":"chat","v":1})";
  // The sender is not an argument: the envelope is signed by the identity of the backend that gets
  // the call.
  auto sign = [&](Peer& who, const std::string& to, const std::string& mid, const std::string& c) {
    return who
        .invoke("sign_mailbox_envelope",
                {{"recipientPeerId", to}, {"messageId", mid}, {"content", c}})
        .get<std::string>();
  };
  // Runs on Bob's backend whoever the recipient is; the sender is known only from the `from` id
  // passed in.
  auto verify = [&](const std::string& from, const std::string& to, const std::string& mid,
                    const std::string& c, const std::string& sig) {
    return bob_->invoke("verify_mailbox_envelope", {{"senderPeerId", from},
                                                    {"recipientPeerId", to},
                                                    {"messageId", mid},
                                                    {"content", c},
                                                    {"signatureHex", sig}});
  };
  const std::string sig = sign(*alice_, b_id, "m1", content);
  EXPECT_EQ(verify(a_id, b_id, "m1", content, sig), true);
  // The recipient's case does not matter: it is signed as lower-case hex.
  EXPECT_EQ(sign(*alice_, upper(b_id), "m1", content), sig);
  // Sender id, recipient id and signature may all be in upper case when verifying. The message id
  // and the content are plain text and must match exactly.
  EXPECT_EQ(verify(upper(a_id), upper(b_id), "m1", content, upper(sig)), true);

  // Independently: libsodium over the documented text, under Alice's peer id.
  const std::string text = "lumafern mailbox envelope v1\n" + b_id + "\n2:m1\n" + content;
  // In the text above, `2:` is the length of the message id `m1`. Alice's peer id decodes straight
  // to the public key libsodium needs, so this check uses none of the program's verifying code.
  auto key = from_hex(a_id);
  auto raw = from_hex(sig);
  EXPECT_EQ(
      crypto_sign_verify_detached(raw.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size(), key.data()),
      0);

  // Re-addressed, another id, altered content, another sender, or the id and content split
  // differently: all false.
  const struct {
    // The signature stays the one made for Alice, Bob, `m1` and `content`; each row changes what
    // is claimed about it. The length prefix separates the last rows: `m` with `1` moved into the
    // content is signed as `1:m`, not `2:m1`, and the id with a line break as `3:`.
    std::string from, to, mid, content;
  } forged[] = {
      {a_id, a_id, "m1", content}, {a_id, b_id, "m2", content},   {a_id, b_id, "m1", content + " "},
      {b_id, b_id, "m1", content}, {a_id, b_id, "m1\n", content}, {a_id, b_id, "m", "1" + content},
  };
  for (const auto& f : forged) {
    EXPECT_EQ(verify(f.from, f.to, f.mid, f.content, sig), false) << f.mid << f.content;
  }
  // An empty id and content sign and verify too.
  EXPECT_EQ(verify(a_id, b_id, "", "", sign(*alice_, b_id, "", "")), true);

  // The second recipient id decodes to 33 bytes, so good hex of the wrong length has its own
  // message. A missing `content` is an error, whereas an empty one is accepted above.
  const std::pair<Json, const char*> errors[] = {
      {{{"recipientPeerId", "zz"}, {"messageId", "m"}, {"content", "c"}},
       "invalid recipient peer id hex: invalid character 'z' at position 0"},
      {{{"recipientPeerId", b_id + "00"}, {"messageId", "m"}, {"content", "c"}},
       "recipient peer id must be 32 bytes"},
      {{{"recipientPeerId", b_id}, {"messageId", "m"}},
       "invalid args `content` for command `sign_mailbox_envelope`: command "
       "sign_mailbox_envelope missing required key content"},
  };
  for (const auto& [args, error] : errors) {
    EXPECT_EQ(alice_->error_of("sign_mailbox_envelope", args), error) << args.dump();
  }
  // Message id and content stay valid, leaving the sender, recipient or signature as the one thing
  // wrong.
  auto verify_args = [&](const std::string& from, const std::string& to, const std::string& s) {
    return Json{{"senderPeerId", from},
                {"recipientPeerId", to},
                {"messageId", "m1"},
                {"content", content},
                {"signatureHex", s}};
  };
  // Malformed input is an error, in contrast to the well-formed but wrong values above, which
  // answer false.
  EXPECT_EQ(bob_->error_of("verify_mailbox_envelope", verify_args("zz", b_id, sig)),
            "invalid ed25519 public key hex: invalid character 'z' at position 0");
  EXPECT_EQ(bob_->error_of("verify_mailbox_envelope", verify_args(a_id, b_id, sig.substr(2))),
            "signature must be 64 bytes");
  EXPECT_EQ(bob_->error_of("verify_mailbox_envelope", verify_args(a_id, "0", sig)),
            "invalid recipient peer id hex: odd number of digits");
}

TEST_F(CryptoCommands, AtRestSealingAndThePlainKeyPassThrough) {
  Peer& alice = *alice_;
  std::string sealed = alice.invoke("encrypt_at_rest", {{"plaintextHex", "00FFaa"}});
  // Three plain bytes and 28 of overhead make 31 bytes, or 62 digits.
  EXPECT_EQ(sealed.size(), 2u * (3 + 28));
  // The answer is hex encoded anew from the bytes, so the upper-case `FF` comes back in lower
  // case.
  EXPECT_EQ(alice.invoke("decrypt_at_rest", {{"ciphertextHex", sealed}}), "00ffaa");
  EXPECT_EQ(
      alice.invoke("decrypt_at_rest",
                   {{"ciphertextHex", alice.invoke("encrypt_at_rest", {{"plaintextHex", ""}})}}),
      "");
  // Another identity's at-rest key does not open it.
  EXPECT_EQ(bob_->error_of("decrypt_at_rest", {{"ciphertextHex", sealed}}),
            "decrypt failed: authentication failed");

  // A 32-byte key stored before sealing existed comes back exactly as given.
  const std::string plain_key = upper(fx("group", "key_hex"));
  // The upper-case digits survive here, so the value is returned as text and not decoded and
  // encoded again.
  EXPECT_EQ(alice.invoke("decrypt_at_rest", {{"ciphertextHex", plain_key}}), plain_key);
}

// setup_identity is not called on this backend, so only commands that get everything they need
// from their arguments can succeed.
TEST(CryptoCommandsWithoutIdentity, OnlyIdentityFreeCommandsWork) {
  testing::TempDir dir;
  Backend backend(dir.path());
  std::set<std::string> keys;
  // The set drops duplicates, so eight entries at the end mean eight different keys. Two equal
  // random 32-byte keys are too unlikely to make this fail by chance.
  for (int i = 0; i < 8; ++i) {
    std::string key = backend.invoke("generate_group_key", Json::object());
    EXPECT_EQ(key, to_hex(from_hex(key)));
    EXPECT_EQ(key.size(), 64u);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 8u);

  const std::string key = *keys.begin();
  std::string sealed =
      backend.invoke("encrypt_group_message", {{"keyHex", key}, {"plaintext", "hi"}});
  EXPECT_EQ(backend.invoke("decrypt_group_message", {{"keyHex", key}, {"ciphertextHex", sealed}}),
            "hi");
  // Verifying needs the sender's public key, the message and the signature, all of them arguments.
  EXPECT_EQ(backend.invoke("verify_key_exchange",
                           {{"senderEd25519PubHex", fx("alice", "peer_id")},
                            {"x25519PublicHex", fx("alice_signs_bob_x25519", "message_hex")},
                            {"signatureHex", fx("alice_signs_bob_x25519", "signature_hex")}}),
            true);

  // Several arguments are deliberately bad hex. The expected answer is still the missing identity,
  // so that check must come before any decoding; moving it later would change these messages.
  const std::pair<const char*, Json> identity_commands[] = {
      {"get_x25519_public_key", Json::object()},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", "zz"}, {"remotePeerId", "p"}, {"plaintext", "x"}}},
      {"decrypt_from_peer",
       {{"remoteX25519PublicHex", "zz"}, {"remotePeerId", "p"}, {"ciphertextHex", "zz"}}},
      {"sign_key_exchange", {{"x25519PublicHex", "zz"}}},
      {"sign_mailbox_envelope",
       {{"recipientPeerId", fx("bob", "peer_id")}, {"messageId", "m"}, {"content", "c"}}},
      {"encrypt_at_rest", {{"plaintextHex", "zz"}}},
      {"decrypt_at_rest", {{"ciphertextHex", "zz"}}},
  };
  for (const auto& [name, args] : identity_commands) {
    try {
      backend.invoke(name, args);
      // Reached only if the command succeeded, which would mean it ran without an identity.
      ADD_FAILURE() << name;
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), "No identity loaded") << name;
    }
  }
}

}  // namespace
}  // namespace lumafern
