// The identity commands and their state machine, through the command table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/hex.h"
#include "crypto_fixture.h"
#include "identity/storage.h"
#include "test_support.h"

namespace lumafern {
namespace {

namespace fs = std::filesystem;
using testing::fx;

// The helpers read and write the identity files in dir_ directly, so a test can prepare an on-disk
// state without the commands and check what they left behind.
class IdentityCommands : public testing::BackendFixture {
 protected:
  // The order is identity present, username stored, migration needed, unlocked. The status
  // comparisons below depend on it.
  Json status() {
    return Json{invoke("has_identity"), invoke("has_stored_username"), invoke("needs_migration"),
                invoke("is_unlocked")};
  }
  void set_up_alice() {
    invoke(
        "setup_identity",
        {{"username", "alice"}, {"password", fx("alice", "password")}, {"displayName", "Alice"}});
  }
  // A new backend on the same data directory: the state a restart leaves.
  void restart() {
    // The new backend is built before the assignment destroys the old one, so both exist for a
    // moment. The identity held in memory is lost, and the files stay.
    backend_ = std::make_unique<Backend>(dir_.path());
    backend_->state.register_db(db::open_database({dir_.path(), {}}, log_));
  }
  // Needs an unlocked identity, since get_identity_info reports an error otherwise.
  std::string peer_id() { return invoke("get_identity_info")["public_key"].get<std::string>(); }
  // The view carries its length, so key bytes may include NUL. The temporary stream is closed at
  // the end of the statement, which puts the content on disk before the next command runs.
  void write(const char* name, std::string_view bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, so tests that care about absence use fs::exists.
  std::string read(const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_plaintext_alice_key() {
    auto secret = crypto::from_hex(fx("alice", "secret_hex"));
    write(identity::kPlaintextKeyFile, std::string(secret.begin(), secret.end()));
  }
};

TEST_F(IdentityCommands, FreshDirectoryHasNothing) {
  EXPECT_EQ(status(), Json({false, false, false, false}));
  EXPECT_EQ(error_of("unlock_identity", {{"password", "x"}}), "No identity found");
  EXPECT_EQ(error_of("get_identity_info"), "No identity loaded");
  // The lock state is checked before the missing files: this is "Not unlocked", not "No identity
  // to rotate".
  EXPECT_EQ(error_of("rotate_identity",
                     {{"currentPassword", "x"}, {"newUsername", "y"}, {"newPassword", "z"}}),
            "Not unlocked");
}

TEST_F(IdentityCommands, SetUpRestartAndUnlock) {
  set_up_alice();
  EXPECT_EQ(status(), Json({true, true, false, true}));
  const Json expected_info = {{"public_key", fx("alice", "peer_id")},
                              {"fingerprint", fx("alice", "fingerprint")},
                              {"display_name", "Alice"}};
  EXPECT_EQ(invoke("get_identity_info").dump(), expected_info.dump());  // key order too

  restart();
  // Compared with the state after setup, only the last flag changes.
  EXPECT_EQ(status(), Json({true, true, false, false}));
  const std::string right = fx("alice", "password");
  struct Case {
    Json args;
    const char* error;  // nullptr: unlocks
  };
  // The failing cases must come first, because they also check that the backend is still locked
  // and a successful unlock is not undone. A null username counts as none given, while a number is
  // rejected before the password is looked at.
  const Case cases[] = {
      {{{"password", right + "x"}}, "Wrong password"},
      {{{"password", right}, {"username", "bob"}}, "Wrong password"},
      {{{"password", right}, {"username", 5}},
       "invalid args `username` for command `unlock_identity`: invalid type: integer `5`, "
       "expected a string"},
      {{{"password", right}, {"username", nullptr}}, nullptr},
      {{{"password", right}, {"username", "alice"}}, nullptr},
      {{{"password", right}}, nullptr},
  };
  for (const auto& c : cases) {
    if (c.error) {
      EXPECT_EQ(error_of("unlock_identity", c.args), c.error) << c.args.dump();
      EXPECT_FALSE(invoke("is_unlocked").get<bool>());
    } else {
      // From the second success on, the identity is already unlocked, and unlocking again is
      // accepted.
      invoke("unlock_identity", c.args);
      EXPECT_EQ(invoke("get_identity_info").dump(), expected_info.dump());
    }
  }
}

TEST_F(IdentityCommands, UnlockEdgeCases) {
  // Set up with an untrimmed name: stored as given, loaded trimmed, so the stored name no
  // longer derives the same identity, while the exact name does but is not the stored one.
  const std::string pw = fx("alice", "password");
  invoke("setup_identity", {{"username", " alice"}, {"password", pw}, {"displayName", "A"}});
  EXPECT_EQ(read(identity::kUsernameFile), " alice");
  EXPECT_EQ(error_of("unlock_identity", {{"password", pw}}), "Wrong password");
  // The password check passes here and the comparison with the stored name fails afterwards. In
  // the test above, "bob" fails the first check already and so gets "Wrong password".
  EXPECT_EQ(error_of("unlock_identity", {{"password", pw}, {"username", " alice"}}),
            "Wrong username");

  // A username without its verifier reports the read failure.
  fs::remove(dir_ / identity::kVerifierFile);
  EXPECT_EQ(error_of("unlock_identity", {{"password", pw}}),
            "No such file or directory (os error 2)");
}

TEST_F(IdentityCommands, PlaintextKeyMigratesThenUnlocksByPassword) {
  write_plaintext_alice_key();
  // A plaintext key alone counts as an identity that needs migration and has no username.
  EXPECT_EQ(status(), Json({true, false, true, false}));
  invoke("migrate_identity", {{"password", "old-pw"}});
  // Migration leaves the identity unlocked. Without a username the key goes into the encrypted
  // file, so no name is stored.
  EXPECT_EQ(status(), Json({true, false, false, true}));
  EXPECT_FALSE(fs::exists(dir_ / identity::kPlaintextKeyFile));
  EXPECT_EQ(peer_id(), fx("alice", "peer_id"));

  restart();
  // Taken before the unlock, so the comparison below can tell whether the file was rewritten.
  const std::string key_file = read(identity::kEncryptedKeyFile);
  EXPECT_EQ(error_of("unlock_identity", {{"password", "wrong"}}),
            "wrong password or corrupted key file");
  // A username that does not derive the stored key: unlocks, writes nothing.
  invoke("unlock_identity", {{"password", "old-pw"}, {"username", "alice"}});
  // The identity comes from the key file and not from the name and password, which would derive
  // another key.
  EXPECT_EQ(peer_id(), fx("alice", "peer_id"));
  EXPECT_EQ(read(identity::kEncryptedKeyFile), key_file);
  EXPECT_FALSE(invoke("has_stored_username").get<bool>());
}

TEST_F(IdentityCommands, KeyFileMovesToDerivedFormWhenUsernameMatches) {
  // The older installation's secret is exactly what ("alice", password) derives.
  write_plaintext_alice_key();
  const std::string pw = fx("alice", "password");
  invoke("migrate_identity", {{"password", pw}, {"username", "alice"}});
  // With a matching username no encrypted copy is kept: the name and verifier are enough to derive
  // the key again from the password.
  EXPECT_FALSE(fs::exists(dir_ / identity::kEncryptedKeyFile));
  EXPECT_EQ(read(identity::kUsernameFile), "alice");
  EXPECT_EQ(read(identity::kVerifierFile), fx("alice", "verifier"));

  // The same move from the encrypted form, at unlock.
  auto blob = crypto::from_hex(fx("key_file", "blob_hex"));
  // Removes the derived form so that the encrypted file is the only identity on disk. The restart
  // below drops the identity still held in memory.
  identity::clear_all_identity_files(dir_.path());
  write(identity::kEncryptedKeyFile, std::string(blob.begin(), blob.end()));
  restart();
  EXPECT_EQ(status(), Json({true, false, false, false}));
  // The key file's password is not the derivation password: the username does not match.
  invoke("unlock_identity", {{"password", fx("key_file", "password")}, {"username", "alice"}});
  // A name that does not match is no error: the unlock succeeds with the key from the file, and
  // the file stays because nothing else could restore that key.
  EXPECT_TRUE(fs::exists(dir_ / identity::kEncryptedKeyFile));
  EXPECT_EQ(peer_id(), fx("alice", "peer_id"));
}

TEST_F(IdentityCommands, RotationSignsTheNewKeyWithTheOld) {
  set_up_alice();
  const auto& rot = testing::crypto_fixture()["rotation"];
  const Json args = {{"currentPassword", fx("alice", "password")},
                     {"newUsername", rot["new_username"]},
                     {"newPassword", rot["new_password"]}};
  Json wrong = args;
  // Only the current password differs from the valid arguments, so the refusal can have no other
  // cause.
  wrong["currentPassword"] = "nope";
  EXPECT_EQ(error_of("rotate_identity", wrong), "Wrong password");
  // A refused rotation changes neither the loaded identity nor the stored name.
  EXPECT_EQ(peer_id(), fx("alice", "peer_id"));
  EXPECT_EQ(read(identity::kUsernameFile), "alice");

  Json record = invoke("rotate_identity", args);
  // Ed25519 is deterministic: the record equals the independently made one, in key order.
  const Json expected = {{"old_public_key", rot["old_public_key"]},
                         {"new_public_key", rot["new_public_key"]},
                         {"signature", rot["signature"]}};
  EXPECT_EQ(record.dump(), expected.dump());
  // The old public key verifies the signature over the new one, which is how a peer that knows the
  // old key can accept the change.
  EXPECT_TRUE(invoke("verify_key_exchange", {{"senderEd25519PubHex", record["old_public_key"]},
                                             {"x25519PublicHex", record["new_public_key"]},
                                             {"signatureHex", record["signature"]}})
                  .get<bool>());
  Json info = invoke("get_identity_info");
  EXPECT_EQ(info["public_key"], rot["new_public_key"]);
  // The display name is not among the arguments and has to survive the change of keys.
  EXPECT_EQ(info["display_name"], "Alice");

  restart();
  // No username is passed, so this works only if the rotation stored the new name along with its
  // verifier.
  invoke("unlock_identity", {{"password", rot["new_password"]}});
  EXPECT_EQ(peer_id(), rot["new_public_key"]);
}

TEST_F(IdentityCommands, RotationFromKeyFileAndWithoutStoredIdentity) {
  write_plaintext_alice_key();
  invoke("migrate_identity", {{"password", "old-pw"}});
  const Json args = {{"currentPassword", "old-pw"}, {"newUsername", "al"}, {"newPassword", "n"}};
  Json wrong = args;
  wrong["currentPassword"] = "bad";
  // The current password is checked by decrypting the key file here, hence a different message
  // from the derived form's "Wrong password".
  EXPECT_EQ(error_of("rotate_identity", wrong), "wrong password or corrupted key file");
  invoke("rotate_identity", args);
  EXPECT_FALSE(fs::exists(dir_ / identity::kEncryptedKeyFile));  // now the derived form
  EXPECT_EQ(read(identity::kUsernameFile), "al");

  // Only the files are removed; the backend stays unlocked. The rotation therefore gets past the
  // lock check and fails on the missing identity.
  identity::clear_all_identity_files(dir_.path());
  EXPECT_EQ(error_of("rotate_identity", args), "No identity to rotate");
}

TEST_F(IdentityCommands, FailedRotationWriteKeepsTheOldIdentityUsable) {
  set_up_alice();
  fs::remove(dir_ / identity::kVerifierFile);
  // A directory in the verifier's place makes file access fail with EISDIR, whatever permissions
  // the user running the test has.
  fs::create_directory(dir_ / identity::kVerifierFile);
  EXPECT_EQ(error_of("rotate_identity", {{"currentPassword", fx("alice", "password")},
                                         {"newUsername", "carol"},
                                         {"newPassword", "c"}}),
            "Is a directory (os error 21)");
  // The failure must leave the identity in memory and the stored username as they were; a new name
  // beside old keys would not unlock.
  EXPECT_EQ(peer_id(), fx("alice", "peer_id"));
  EXPECT_EQ(read(identity::kUsernameFile), "alice");
}

TEST_F(IdentityCommands, DisplayNameAndReset) {
  invoke("update_display_name", {{"displayName", "Before"}});  // works while locked
  EXPECT_EQ(read(identity::kDisplayNameFile), "Before");
  set_up_alice();
  invoke("update_display_name", {{"displayName", ""}});
  // An empty name is a value of its own, while a missing file below gives null.
  EXPECT_EQ(invoke("get_identity_info")["display_name"], "");
  fs::remove(dir_ / identity::kDisplayNameFile);
  // The identity stays unlocked while the file is deleted, so the null shows that the name is read
  // from disk and not kept in memory.
  EXPECT_EQ(invoke("get_identity_info")["display_name"], nullptr);

  // This setting lives in the database, which makes it a probe for whether the reset touches more
  // than the identity files.
  invoke("db_set_crash_reporting_enabled", {{"enabled", true}});
  invoke("reset_identity");
  EXPECT_EQ(status(), Json({false, false, false, false}));
  EXPECT_EQ(invoke("db_get_crash_reporting_enabled"), true);  // the database is untouched
  invoke("reset_identity");                                   // nothing to reset: fine
}

TEST_F(IdentityCommands, PoisonedLockIsReportedAfterFileWork) {
  // An exception leaving the callback reaches the caller and marks the lock as poisoned. It stays
  // so for the rest of the test.
  EXPECT_THROW(backend_->state.with_identity([](auto&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  const char* poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(error_of("is_unlocked"), poisoned);
  EXPECT_EQ(error_of("get_identity_info"), poisoned);
  EXPECT_EQ(error_of("setup_identity", {{"username", "alice"},
                                        {"password", fx("alice", "password")},
                                        {"displayName", "Alice"}}),
            poisoned);
  EXPECT_EQ(read(identity::kUsernameFile), "alice");  // written before the lock was taken
  // The reset deletes the files before it takes the lock, so it reports an error and the identity
  // is gone all the same.
  EXPECT_EQ(error_of("reset_identity"), poisoned);
  // Answers normally despite the poisoned lock, because it depends on the files alone.
  EXPECT_FALSE(invoke("has_identity").get<bool>());
  EXPECT_EQ(error_of("encrypt_at_rest", {{"plaintextHex", "00"}}), poisoned);
}

}  // namespace
}  // namespace lumafern
