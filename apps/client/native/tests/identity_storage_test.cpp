// The identity files: names, contents, crash-safe writes, and what failures leave on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/errors.h"
#include "crypto/hex.h"
#include "crypto_fixture.h"
#include "identity/credential.h"
#include "identity/storage.h"
#include "test_support.h"

namespace lumafern::identity {
namespace {

namespace fs = std::filesystem;
using lumafern::testing::fx;
using lumafern::testing::TempDir;

// Runs the identity storage functions on real files in a temporary directory and checks both the
// result and what is left on disk. The helpers write and read raw bytes, so tests can plant
// damaged files and compare contents exactly, without going through the code under test. Most
// tests use one shared identity built from the fixture secret, and each has its own directory, so
// they can run in any order. Expected error texts are compared in full, including the system's
// part.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Built once, on first use, straight from the secret bytes, which spares each test the costly
// password derivation. The fixed-size span needs the fixture to hold at least 32 bytes.
const Identity& alice() {
  static const Identity id = [] {
    auto secret = crypto::from_hex(fx("alice", "secret_hex"));
    return Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(secret.data(), 32));
  }();
  return id;
}

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0 and not stray memory. The mask below drops the
  // file type bits and keeps the permissions.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(IdentityStorage, UsernameIsTrimmedOnLoadDisplayNameIsNot) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> username;
  };
  // The third literal is split after \xa0 because the "a" that follows is a hex digit and would be
  // read as part of the escape. The inner space of "al ice" must survive, as only the ends are
  // trimmed.
  const Case cases[] = {
      {"alice", "alice"},
      {"  alice\n", "alice"},
      {"\t\xc2\xa0"
       "al ice\xe3\x80\x80\r\n",
       "al ice"},  // Unicode spaces count as white space
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      {"al\xff", std::nullopt},  // not UTF-8: unreadable
  };
  for (const auto& c : cases) {
    // Opening for output truncates, so nothing of a longer earlier case remains.
    write(dir / kUsernameFile, c.content);
    EXPECT_EQ(load_username(dir.path()), c.username) << c.content;
  }
  fs::remove(dir / kUsernameFile);
  EXPECT_EQ(load_username(dir.path()), std::nullopt);

  EXPECT_EQ(load_display_name(dir.path()), std::nullopt);
  save_display_name(dir.path(), "");
  // An empty display name counts as set, unlike a missing file, which gives nullopt. For usernames
  // both give nullopt.
  EXPECT_EQ(load_display_name(dir.path()), "");
  save_display_name(dir.path(), "  Alice \n");
  EXPECT_EQ(load_display_name(dir.path()), "  Alice \n");
}

TEST(IdentityStorage, FilesHaveExactNamesAndContents) {
  TempDir dir;
  const fs::path nested = dir / "a" / "b";  // missing parents are created
  save_username(nested, " alice ");
  save_verifier(nested, alice());
  save_display_name(nested, "Alice");
  // Saving keeps the spaces; trimming happens only when the username is loaded.
  EXPECT_EQ(read(nested / "username.txt"), " alice ");
  EXPECT_EQ(read(nested / "identity.verifier"), fx("alice", "verifier"));
  EXPECT_EQ(read(nested / "display_name.txt"), "Alice");
  // Only the three files: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 3);
}

TEST(IdentityStorage, VerifierComparison) {
  TempDir dir;
  // A missing verifier is an error, not a mismatch: false is kept for a file that was read and
  // differs.
  EXPECT_EQ(testing::error_of([&] { verify_identity(dir.path(), alice()); }),
            "No such file or directory (os error 2)");
  const std::string v = fx("alice", "verifier");
  std::string upper = v;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string content;
    bool verifies;
  };
  // White space around the verifier is ignored, but letter case is not: the same digits in upper
  // case do not match.
  for (const auto& c : {Case{v, true}, Case{v + "\n", true}, Case{"  " + v + "\r\n", true},
                        Case{upper, false}, Case{fx("bob", "verifier"), false}}) {
    write(dir / kVerifierFile, c.content);
    EXPECT_EQ(verify_identity(dir.path(), alice()), c.verifies) << c.content;
  }
}

TEST(IdentityStorage, EncryptedKeyFileIsPrivateAndFailedOpensNeverChangeIt) {
  TempDir dir;
  save_identity_encrypted(dir.path(), alice(), "pw");
  const fs::path key = dir / kEncryptedKeyFile;
  EXPECT_EQ(fs::file_size(key), 76u);
  // Only the owner may read or write the key file.
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_TRUE(encrypted_identity_exists(dir.path()));
  EXPECT_EQ(load_identity_encrypted(dir.path(), "pw").peer_id(), alice().peer_id());

  const std::string good = read(key);
  std::string altered = good;
  altered[50] ^= 1;
  struct Case {
    std::string content;
    const char* password;
    const char* error;
  };
  // The 60-byte case keeps salt, nonce and all 32 ciphertext bytes and lacks just the 16-byte tag.
  // It must fail like a wrong password, not return an unauthenticated secret.
  const Case cases[] = {
      {good, "wrong", "wrong password or corrupted key file"},
      {good.substr(0, 27), "pw", "encrypted key blob too short"},
      {good.substr(0, 28), "pw", "wrong password or corrupted key file"},
      {good.substr(0, 60), "pw", "wrong password or corrupted key file"},
      {altered, "pw", "wrong password or corrupted key file"},
  };
  for (const auto& c : cases) {
    write(key, c.content);
    EXPECT_EQ(testing::error_of([&] { load_identity_encrypted(dir.path(), c.password); }), c.error);
    // A failed open must leave even a damaged file byte for byte, so a mistyped password cannot
    // cost the user the key.
    EXPECT_EQ(read(key), c.content);
  }
  remove_encrypted_identity(dir.path());
  remove_encrypted_identity(dir.path());  // already gone: ignored
  EXPECT_EQ(testing::error_of([&] { load_identity_encrypted(dir.path(), "pw"); }),
            "failed to read key file: No such file or directory (os error 2)");
}

TEST(IdentityStorage, PlaintextMigration) {
  TempDir dir;
  const auto secret = crypto::from_hex(fx("alice", "secret_hex"));
  // Built from iterators because the raw key may contain zero bytes, which would end a C string
  // early.
  const std::string raw(secret.begin(), secret.end());
  EXPECT_EQ(testing::error_of([&] { migrate_plaintext_identity(dir.path(), "pw"); }),
            "failed to read old key: No such file or directory (os error 2)");
  // One byte short and one byte long, 31 and 33. Both are refused before anything changes: the old
  // file stays and no encrypted file appears.
  for (const std::string& bad : {raw.substr(0, 31), raw + "x"}) {
    write(dir / kPlaintextKeyFile, bad);
    EXPECT_EQ(testing::error_of([&] { migrate_plaintext_identity(dir.path(), "pw"); }),
              "old key file has invalid length");
    EXPECT_EQ(read(dir / kPlaintextKeyFile), bad);
    EXPECT_FALSE(encrypted_identity_exists(dir.path()));
  }
  write(dir / kPlaintextKeyFile, raw);
  EXPECT_TRUE(plaintext_identity_exists(dir.path()));
  EXPECT_EQ(migrate_plaintext_identity(dir.path(), "pw").peer_id(), alice().peer_id());
  // The plaintext key goes away once migration succeeds, and the encrypted file opens with the
  // password given to it.
  EXPECT_FALSE(plaintext_identity_exists(dir.path()));
  EXPECT_EQ(load_identity_encrypted(dir.path(), "pw").peer_id(), alice().peer_id());
}

TEST(IdentityStorage, FailedVerifierWriteRestoresThePreviousUsername) {
  TempDir dir;
  save_username(dir.path(), "alice");
  // A directory where the verifier goes makes its write fail after the username's.
  fs::create_directory(dir / kVerifierFile);
  Identity bob = derive_identity(fx("bob", "username"), fx("bob", "password"));
  EXPECT_EQ(testing::error_of([&] { save_username_and_verifier(dir.path(), "bob", bob); }),
            "Is a directory (os error 21)");
  EXPECT_EQ(read(dir / kUsernameFile), "alice");

  fs::remove(dir / kUsernameFile);
  // With no earlier username there is nothing to restore, so rolling back means removing the new
  // file. Otherwise a username would remain without its verifier.
  EXPECT_THROW(save_username_and_verifier(dir.path(), "bob", bob), CommandError);
  EXPECT_FALSE(fs::exists(dir / kUsernameFile));
}

TEST(IdentityStorage, ClearAllRemovesEveryIdentityFileOnly) {
  TempDir dir;
  // The database name is in the list as the one file that must survive; the count of 1 below
  // proves the other five are gone.
  for (const char* name : {kUsernameFile, kDisplayNameFile, kVerifierFile, kEncryptedKeyFile,
                           kPlaintextKeyFile, "lumafern.db"}) {
    write(dir / name, "x");
  }
  clear_all_identity_files(dir.path());
  clear_all_identity_files(dir.path());  // nothing left to delete: ignored
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(dir / "lumafern.db"));
}

}  // namespace
}  // namespace lumafern::identity
