// Incoming transfers: partial files written at offsets, their size and hash, and the move into
// the save directory that never replaces a file.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

#include "crypto/hex.h"
#include "files/transfers.h"
#include "test_support.h"

namespace lumafern {
namespace {

namespace fs = std::filesystem;

using testing::read_all;
using testing::write_file;

// Wraps the text as a JSON binary value, so a chunk reaches the command as raw bytes and not as a
// JSON string.
Json bytes(const std::string& text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()));
}

// SHA-256 of "abc" (FIPS 180-2, appendix B.1) and of nothing.
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Points HOME at a temporary directory, so that finished files land in home_/Desktop and not on
// the real desktop of whoever runs the tests. Partial files go under dir_, the backend's own data
// directory.
class Transfers : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // HOME belongs to the whole process, so later tests would see the temporary directory without
  // this. If HOME was unset at the start there is no value to put back.
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // Returns the command's result: the size of the whole partial file after the write, not the
  // number of bytes written.
  Json write(const std::string& id, std::uint64_t offset, const std::string& data) {
    return invoke("write_transfer_chunk",
                  {{"transferId", id}, {"offset", offset}, {"data", bytes(data)}});
  }
  // Returns the path the file finally got, which can differ from the asked name when that is
  // taken. The sha256 argument is left out of the call altogether unless a test gives one.
  std::string finish(const std::string& id, const std::string& name,
                     std::optional<std::string> sha256 = std::nullopt) {
    Json args{{"transferId", id}, {"fileName", name}};
    if (sha256) args["sha256"] = *sha256;
    return invoke("finish_transfer", args).get<std::string>();
  }
  // Spells out the on-disk layout independently of the code under test, so a change of folder or
  // suffix shows up as a failure here.
  fs::path partial(const std::string& id) { return dir_ / "transfers" / (id + ".part"); }

  // Member initialisers run when the fixture is constructed, before SetUp overwrites HOME, so this
  // captures the original value.
  std::optional<std::string> old_home_ = [] {
    const char* h = std::getenv("HOME");
    return h ? std::optional<std::string>(h) : std::nullopt;
  }();
  testing::TempDir home_;
  // Must stay declared after home_, from which it is initialised. The directory isn't created
  // here; tests that need it beforehand make it themselves.
  fs::path desktop_ = home_ / "Desktop";
};

// Attempt 0 gives the name unchanged; later attempts put the number before the last dot. Hence
// "archive.tar.gz" becomes "archive.tar (2).gz", while the leading dot of ".profile" doesn't start
// an extension and the number goes to the end.
TEST(TransferNames, NumberedNamesKeepTheExtension) {
  struct Case {
    const char* name;
    int attempt;
    const char* expected;
  };
  const Case cases[] = {
      {"photo.jpg", 0, "photo.jpg"},
      {"photo.jpg", 1, "photo (1).jpg"},
      {"photo.jpg", 12, "photo (12).jpg"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"notes", 1, "notes (1)"},
      {".profile", 1, ".profile (1)"},
      {"a.b.", 1, "a.b (1)."},
      {"résumé.pdf", 3, "résumé (3).pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::numbered_name(c.name, c.attempt), c.expected) << c.name << " " << c.attempt;
  }
  // A name at the length limit gives up the end of its stem, never half a character.
  std::string longest = std::string(246, 'x') + "é.txt";  // 252 bytes
  // The suffix " (7)" adds 4 bytes: 252 + 4 = 256, one over the 255-byte limit. Dropping one byte
  // would split the two-byte "é", so both of its bytes go: 246 + 4 + 4 = 254.
  std::string numbered = files::numbered_name(longest, 7);
  EXPECT_EQ(numbered.size(), 254u);  // 255 would have cut the "é" in half
  EXPECT_EQ(numbered.substr(numbered.size() - 8), " (7).txt");
  EXPECT_EQ(numbered.substr(0, 246), std::string(246, 'x'));
}

TEST(TransferNames, OnlyIdsAreIdsAndOnlyPlainNamesAreNames) {
  for (const char* id :
       {"01HZX3K8J9Q2W4E6R8T0Y2U4I6", "7c9e6679-7425-40de-944b-e07fc1f90ae7", "peer_01HZX", "a"}) {
    EXPECT_TRUE(files::is_transfer_id(id)) << id;
  }
  // An id becomes part of a file name, so separators, dots and spaces are refused, as are
  // non-ASCII letters. Percent signs are refused too, so an encoded ".." doesn't pass either.
  for (const char* id : {"", "..", "a/b", "../x", "a.part", "a b", "a\\b", "é", "%2e%2e"}) {
    EXPECT_FALSE(files::is_transfer_id(id)) << id;
  }
  // The two sides of the length limit: 128 characters pass, 129 don't.
  EXPECT_FALSE(files::is_transfer_id(std::string(129, 'a')));
  EXPECT_TRUE(files::is_transfer_id(std::string(128, 'a')));

  for (const char* name : {"a.txt", ".hidden", "a..b", "x y (1).png"}) {
    EXPECT_TRUE(files::is_plain_file_name(name)) << name;
  }
  for (const char* name : {"", ".", "..", "a/b", "/etc/passwd", "dir/"}) {
    EXPECT_FALSE(files::is_plain_file_name(name)) << name;
  }
  // The explicit length keeps the zero byte in the string. Built from the literal alone, it would
  // end at "a" and be a valid name.
  EXPECT_FALSE(files::is_plain_file_name(std::string("a\0b", 3)));
  EXPECT_FALSE(files::is_plain_file_name(std::string(256, 'n')));
}

TEST_F(Transfers, ChunksGoAtTheirOffsetsWithoutGaps) {
  // A transfer that was never started has size 0 and is no error, so a caller can take the size as
  // the offset to continue from.
  EXPECT_EQ(invoke("get_transfer_size", {{"transferId", "t1"}}), 0);
  EXPECT_EQ(write("t1", 0, "hello "), 6);
  EXPECT_EQ(write("t1", 6, "world"), 11);
  EXPECT_EQ(invoke("get_transfer_size", {{"transferId", "t1"}}), 11);
  // A repeated chunk overwrites its place; the size stays.
  EXPECT_EQ(write("t1", 0, "HELLO"), 11);
  // "HELLO" covers five of the six bytes of "hello ", so the space and the second chunk survive.
  EXPECT_EQ(read_all(partial("t1")), "HELLO world");

  EXPECT_EQ(error_of("write_transfer_chunk",
                     {{"transferId", "t1"}, {"offset", 12}, {"data", bytes("x")}}),
            "offset 12 is beyond the partial file's end (11)");
  // This offset also lies beyond the end of the file, yet the size limit is the error reported, so
  // that check comes before the one for gaps.
  EXPECT_EQ(
      error_of("write_transfer_chunk",
               {{"transferId", "t1"}, {"offset", files::kMaxTransferBytes}, {"data", bytes("x")}}),
      "partial file would exceed 209715200 bytes");
  EXPECT_EQ(error_of("write_transfer_chunk",
                     {{"transferId", "t1"},
                      {"offset", 0},
                      {"data", bytes(std::string(files::kMaxTransferChunkBytes + 1, 'z'))}}),
            "chunk too large (262145 bytes)");
  // None of the three refused writes changed the file.
  EXPECT_EQ(read_all(partial("t1")), "HELLO world");

  // The folder is the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "transfers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  invoke("delete_transfer", {{"transferId", "t1"}});
  EXPECT_FALSE(fs::exists(partial("t1")));
  invoke("delete_transfer", {{"transferId", "t1"}});  // nothing there: no error
  EXPECT_EQ(invoke("get_transfer_size", {{"transferId", "t1"}}), 0);
}

// Pruning goes by the .part suffix and the list of ids to keep, and returns how many entries it
// removed.
TEST_F(Transfers, PruningKeepsOnlyTheNamedPartialFiles) {
  EXPECT_EQ(invoke("prune_transfers", {{"keep", Json::array()}}), 0);  // no folder yet
  write("keep1", 0, "a");
  write("stale", 0, "b");
  write_file(dir_ / "transfers" / "notes.txt", "not a partial file");
  // The desktop directory doesn't exist in this test, so the link dangles. Pruning has to treat it
  // as a directory entry and not look at its target.
  fs::create_symlink(desktop_, dir_ / "transfers" / "link.part");
  // The malformed id "../x" in the keep list doesn't make the call fail. The text file lacks the
  // .part suffix, so it is neither removed nor counted.
  EXPECT_EQ(invoke("prune_transfers", {{"keep", {"keep1", "../x"}}}), 2);  // stale, link
  EXPECT_TRUE(fs::exists(partial("keep1")));
  EXPECT_FALSE(fs::exists(partial("stale")));
  EXPECT_TRUE(fs::exists(dir_ / "transfers" / "notes.txt"));
}

TEST_F(Transfers, EveryCommandRefusesWhatIsNotAnId) {
  // Placed exactly where the id "../victim" would lead if it were joined to the transfers folder
  // with ".part" added.
  write_file(dir_ / "victim.part", "keep");
  const Json args_for_id[] = {"../victim", "..", "a/b", "", "x.y", "/tmp/x"};
  for (const auto& id : args_for_id) {
    for (const char* cmd : {"get_transfer_size", "delete_transfer", "hash_transfer"}) {
      EXPECT_EQ(error_of(cmd, {{"transferId", id}}), "invalid transfer id") << cmd << " " << id;
    }
    EXPECT_EQ(
        error_of("write_transfer_chunk", {{"transferId", id}, {"offset", 0}, {"data", bytes("x")}}),
        "invalid transfer id");
    EXPECT_EQ(error_of("finish_transfer", {{"transferId", id}, {"fileName", "a.txt"}}),
              "invalid transfer id");
  }
  EXPECT_EQ(read_all(dir_ / "victim.part"), "keep");
  EXPECT_FALSE(fs::exists(desktop_ / "a.txt"));
}

TEST_F(Transfers, LinksAreNeverFollowed) {
  testing::TempDir outside;
  write_file(outside / "secret.part", "outside");
  // A partial file that is a link to a file elsewhere is neither written nor moved.
  fs::create_directories(dir_ / "transfers");
  // The link sits at the very path the id "ln" maps to. The expected text is the system's message
  // for ELOOP, which open reports when told not to follow a link in the last component.
  fs::create_symlink(outside / "secret.part", partial("ln"));
  EXPECT_EQ(
      error_of("write_transfer_chunk", {{"transferId", "ln"}, {"offset", 0}, {"data", bytes("x")}}),
      "failed to open partial file: Too many levels of symbolic links");
  EXPECT_EQ(error_of("finish_transfer", {{"transferId", "ln"}, {"fileName", "x.txt"}}),
            "failed to open partial file: Too many levels of symbolic links");
  EXPECT_EQ(read_all(outside / "secret.part"), "outside");

  // Nor is a transfer folder that was replaced by a link.
  fs::remove_all(dir_ / "transfers");
  // The id "secret" below matches a real file in the linked folder, so following the link would
  // overwrite it and the last check would notice.
  fs::create_directory_symlink(outside.path(), dir_ / "transfers");
  EXPECT_EQ(error_of("write_transfer_chunk",
                     {{"transferId", "secret"}, {"offset", 0}, {"data", bytes("x")}}),
            "failed to open transfer folder: Not a directory");
  EXPECT_EQ(read_all(outside / "secret.part"), "outside");
}

TEST_F(Transfers, HashesAreStreamedSha256) {
  write_file(home_ / "abc.txt", "abc");
  write_file(home_ / "empty", "");
  EXPECT_EQ(invoke("hash_file", {{"path", (home_ / "abc.txt").string()}}), kAbcSha256);
  EXPECT_EQ(invoke("hash_file", {{"path", (home_ / "empty").string()}}), kEmptySha256);
  // Larger than one read block: the pieces add up to the hash of the whole.
  std::string big(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, which doesn't line up with blocks sized by powers of two.
  // A block read twice, skipped or out of order therefore changes the hash. The extra 17 bytes
  // make the last piece a short one.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  write_file(home_ / "big", big);
  std::uint8_t digest[32];
  // Hashing the whole buffer in one call gives a reference that doesn't depend on how the file is
  // read.
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(big.data()), big.size());
  EXPECT_EQ(invoke("hash_file", {{"path", (home_ / "big").string()}}),
            crypto::to_hex(std::span<const std::uint8_t>(digest, 32)));

  EXPECT_EQ(error_of("hash_file", {{"path", home_.path().string()}}),
            "failed to open file: not a regular file");
  EXPECT_EQ(error_of("hash_file", {{"path", (home_ / "none").string()}}),
            "failed to open file: No such file or directory");
  // Opening a FIFO for reading normally waits until a writer appears. The command has to refuse it
  // without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo((home_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_of("hash_file", {{"path", (home_ / "fifo").string()}}),
            "failed to open file: not a regular file");

  // Two chunks join to "abc", so the known digest also proves that the hash covers the assembled
  // file.
  write("h", 0, "ab");
  write("h", 2, "c");
  EXPECT_EQ(invoke("hash_transfer", {{"transferId", "h"}}), kAbcSha256);
  EXPECT_EQ(error_of("hash_transfer", {{"transferId", "nothing"}}),
            "no partial file for transfer nothing");
}

// Each finish takes the first free number. With "report.pdf" and "report (1).pdf" present, the
// first transfer gets (2) and the next (3).
TEST_F(Transfers, FinishedFilesNeverReplaceAnExistingFile) {
  fs::create_directories(desktop_);
  write_file(desktop_ / "report.pdf", "mine");
  write_file(desktop_ / "report (1).pdf", "mine too");

  write("a", 0, "first");
  EXPECT_EQ(finish("a", "report.pdf"), (desktop_ / "report (2).pdf").string());
  write("b", 0, "second");
  EXPECT_EQ(finish("b", "report.pdf"), (desktop_ / "report (3).pdf").string());
  write("c", 0, "third");
  EXPECT_EQ(finish("c", "fresh.txt"), (desktop_ / "fresh.txt").string());

  EXPECT_EQ(read_all(desktop_ / "report.pdf"), "mine");
  EXPECT_EQ(read_all(desktop_ / "report (1).pdf"), "mine too");
  EXPECT_EQ(read_all(desktop_ / "report (2).pdf"), "first");
  EXPECT_EQ(read_all(desktop_ / "report (3).pdf"), "second");
  EXPECT_EQ(read_all(desktop_ / "fresh.txt"), "third");
  // The partial files went; a finished transfer is gone.
  EXPECT_TRUE(fs::is_empty(dir_ / "transfers"));
  EXPECT_EQ(error_of("finish_transfer", {{"transferId", "a"}, {"fileName", "again.txt"}}),
            "no partial file for transfer a");

  // A directory or a dangling link holding the name counts as taken as well.
  fs::create_directories(desktop_ / "folder");
  // An existence check that follows links would call this name free, and a write through the link
  // would create home_/nowhere. The last line of the test checks that it didn't.
  fs::create_symlink(home_ / "nowhere", desktop_ / "dangling");
  write("d", 0, "d");
  EXPECT_EQ(finish("d", "folder"), (desktop_ / "folder (1)").string());
  write("e", 0, "e");
  EXPECT_EQ(finish("e", "dangling"), (desktop_ / "dangling (1)").string());
  EXPECT_FALSE(fs::exists(home_ / "nowhere"));
}

TEST_F(Transfers, TheHashIsCheckedBeforeTheFileAppears) {
  write("x", 0, "abc");
  EXPECT_EQ(error_of("finish_transfer",
                     {{"transferId", "x"}, {"fileName", "x.txt"}, {"sha256", kEmptySha256}}),
            "file hash mismatch");
  EXPECT_FALSE(fs::exists(desktop_ / "x.txt"));
  // A mismatch keeps the partial file, which lets the second attempt below finish it without
  // writing the data again.
  EXPECT_TRUE(fs::exists(partial("x")));

  // The expected hash may be given in upper-case hex.
  std::string upper = kAbcSha256;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(finish("x", "x.txt", upper), (desktop_ / "x.txt").string());
  EXPECT_EQ(read_all(desktop_ / "x.txt"), "abc");
}

TEST_F(Transfers, FinishingRefusesNamesThatAreNotOneComponent) {
  write("n", 0, "n");
  for (const char* name : {"../escape.txt", "..", ".", "", "sub/x.txt", "/tmp/x.txt"}) {
    EXPECT_EQ(error_of("finish_transfer", {{"transferId", "n"}, {"fileName", name}}),
              "invalid file name")
        << name;
  }
  // Refusing a name leaves the transfer untouched, so the same one can be finished at the end of
  // this test.
  EXPECT_TRUE(fs::exists(partial("n")));
  // From the save directory, "../escape.txt" would have ended up here.
  EXPECT_FALSE(fs::exists(home_ / "escape.txt"));
  // The save directory is made when missing.
  EXPECT_FALSE(fs::exists(desktop_));
  EXPECT_EQ(finish("n", "n.bin"), (desktop_ / "n.bin").string());
}

TEST_F(Transfers, ASaveDirectoryOnAnotherFileSystemGetsACopy) {
  // /dev/shm is a memory file system: a rename from the data directory into it fails with EXDEV.
  struct stat shm {
  }, data{};
  // The test means something only if the two directories are on different devices; on a single one
  // the rename would succeed and the copy would go untested.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &data) != 0 ||
      shm.st_dev == data.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  }
  // Borrows the random name of the data directory, so parallel runs don't share a folder.
  const fs::path desktop = fs::path("/dev/shm") / dir_.path().filename();
  fs::create_directories(desktop);
  write_file(desktop / "a.txt", "mine");
  write("x", 0, "copied");
  // Calls the function directly, since the command chooses the save directory itself and this test
  // needs one on the other device.
  EXPECT_EQ(files::finish_transfer(dir_.path(), "x", desktop, "a.txt", ""), desktop / "a (1).txt");
  EXPECT_EQ(read_all(desktop / "a.txt"), "mine");
  EXPECT_EQ(read_all(desktop / "a (1).txt"), "copied");
  std::vector<std::string> names;
  // Lists the whole directory, so a temporary file under whatever name would be caught. The order
  // of iteration is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(desktop)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a (1).txt", "a.txt"}));  // no copy left behind
  EXPECT_FALSE(fs::exists(partial("x")));
  // No TempDir owns this folder, so it has to be removed by hand.
  fs::remove_all(desktop);
}

}  // namespace
}  // namespace lumafern
