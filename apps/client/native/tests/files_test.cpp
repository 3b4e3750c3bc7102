// File commands: directory listing, chunked reading and saving inside the save directory.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "files/files.h"
#include "test_support.h"

namespace lumafern {
namespace {

namespace fs = std::filesystem;

using testing::read_all;
using testing::write_file;

// Builds the expected text for the chunk tests in the standard alphabet with '=' padding. Empty
// input gives an empty string.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the terminating NUL that libsodium writes: ten bytes need 17, of
  // which 16 are text. Left in, the NUL would make the string comparisons fail.
  out.pop_back();
  return out;
}

// Sets (or with nullopt removes) an environment variable for the scope.
class EnvVar {
 public:
  // Only the pointer to the name is kept, so it must outlive the object; string literals do.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change because setenv and unsetenv may invalidate the
    // pointer from getenv. An unset variable leaves old_ empty, which differs from a variable set
    // to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the earlier state, removing the variable if it was not set before, so that later
  // tests in the same process are not affected.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Files : public testing::BackendFixture {
 protected:
  // Directory iteration has no defined order, so the names are sorted to be comparable. Hidden
  // entries are included, which lets the save tests notice a leftover temporary file of whatever
  // name.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
};

TEST_F(Files, ListingPutsDirectoriesFirstAndSkipsHiddenEntries) {
  const fs::path dir = tmp_ / "list";
  fs::create_directories(dir / "A");
  fs::create_directories(dir / ".hidden-dir");
  write_file(dir / "b.txt", "bb");
  write_file(dir / ".hidden", "h");
  write_file(dir / "a.txt", "a");
  write_file(dir / "Zeta", "");
  write_file(dir / "\xc3\x89mile", "");  // "Émile" lower-cases to bytes above "z"
  // 0xff is not valid UTF-8 and could not be put into JSON as it is. The listing is expected to
  // replace it with U+FFFD, in the name and in the path alike.
  write_file(dir / "bad\xff", "");
  fs::create_directory_symlink(dir / "A", dir / "link-to-A");

  Json listed = invoke("list_directory", {{"path", dir.string()}});
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"]);
  // Names are ordered without regard to case within the directory and file groups. Plain byte
  // order would put "Zeta" (0x5a) ahead of "a.txt" (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a.txt", "b.txt", "bad\xef\xbf\xbd", "link-to-A",
                                             "Zeta", "\xc3\x89mile"}));

  EXPECT_EQ(listed[0]["is_dir"], true);
  EXPECT_EQ(listed[4]["is_dir"], false);  // a link to a directory is not a directory
  // Comparing the serialised text also fixes the set and order of the keys.
  EXPECT_EQ(
      listed[2].dump(),
      Json({{"name", "b.txt"}, {"size", 2}, {"is_dir", false}, {"path", (dir / "b.txt").string()}})
          .dump());
  EXPECT_EQ(listed[3]["path"], (dir / "bad\xef\xbf\xbd").string());
}

TEST_F(Files, ListingErrors) {
  EXPECT_EQ(error_of("list_directory", {{"path", (tmp_ / "missing").string()}}),
            "failed to read directory: No such file or directory");
  write_file(tmp_ / "plain", "x");
  EXPECT_EQ(error_of("list_directory", {{"path", (tmp_ / "plain").string()}}),
            "failed to read directory: Not a directory");
}

// Offsets and lengths count file bytes, not base64 characters. A short read is a normal answer,
// and an empty one marks the end of the file.
TEST_F(Files, ChunksAreBase64OfWhatOneReadDelivers) {
  const std::string ten = "0123456789";
  write_file(tmp_ / "ten", ten);
  auto chunk = [&](std::uint64_t offset, std::uint64_t length, const fs::path& p) {
    return invoke("read_file_chunk", {{"path", p.string()}, {"offset", offset}, {"length", length}})
        .get<std::string>();
  };
  EXPECT_EQ(chunk(0, 65536, tmp_ / "ten"), base64(ten));
  // Only "89" is left from offset 8, and two bytes encode to three characters and one '='.
  EXPECT_EQ(chunk(8, 65536, tmp_ / "ten"), "ODk=");
  EXPECT_EQ(chunk(2, 3, tmp_ / "ten"), base64("234"));
  EXPECT_EQ(chunk(10, 65536, tmp_ / "ten"), "");
  // An offset beyond the end is treated like one exactly at the end: empty data, not an error.
  EXPECT_EQ(chunk(1000, 5, tmp_ / "ten"), "");
  EXPECT_EQ(chunk(0, 0, tmp_ / "ten"), "");

  // Whatever the length asks for, one call returns at most 256 KiB.
  std::string big(1000000, '\0');
  // Since 7 is odd, the bytes repeat only after 256 steps, so a chunk taken a few bytes too early
  // or too late would not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(tmp_ / "big", big);
  std::string capped = chunk(0, 1000000, tmp_ / "big");
  // 262144 bytes make 87382 groups of three, the last one padded, and 87382 * 4 = 349528.
  EXPECT_EQ(capped.size(), 349528u);
  EXPECT_EQ(capped, base64(big.substr(0, 262144)));
  // The cap does not hide the end of the file: ten bytes remain after 999990, and just those come
  // back.
  EXPECT_EQ(chunk(999990, 1000000, tmp_ / "big"), base64(big.substr(999990)));

  // The binary form answers the bytes themselves, under the same cap.
  Reply raw = backend_->call(
      "read_file_chunk",
      {{"path", (tmp_ / "big").string()}, {"offset", 1u}, {"length", 1000000u}, {"binary", true}});
  ASSERT_TRUE(raw.is_bytes());
  EXPECT_EQ(std::string(raw.raw().begin(), raw.raw().end()), big.substr(1, 262144));

  EXPECT_EQ(error_of("read_file_chunk",
                     {{"path", (tmp_ / "missing").string()}, {"offset", 0u}, {"length", 1u}}),
            "failed to open file: No such file or directory");
  // UINT64_MAX does not fit a signed 64-bit file offset, so the seek itself fails, unlike the
  // merely large offset 1000 above.
  EXPECT_EQ(error_of("read_file_chunk",
                     {{"path", (tmp_ / "ten").string()}, {"offset", UINT64_MAX}, {"length", 1u}}),
            "failed to seek: Invalid argument");
}

TEST_F(Files, ChunksAreReadOnlyFromRegularFiles) {
  auto chunk_error = [&](const fs::path& p) {
    return error_of("read_file_chunk", {{"path", p.string()}, {"offset", 0u}, {"length", 16u}});
  };
  // Opening a FIFO for reading waits for a writer: the command must refuse it without waiting.
  const fs::path fifo = tmp_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The call runs on its own thread so that the test can time out if the open blocks.
  auto reading = std::async(std::launch::async, [&] { return chunk_error(fifo); });
  // The future from std::async joins its thread when destroyed. Returning from the test with the
  // reader still blocked would therefore hang, which is why it is released before FAIL.
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY));  // a writer comes and goes: the reader is released
    reading.wait();
    FAIL() << "read_file_chunk waited on a FIFO";
  }
  EXPECT_EQ(reading.get(), "failed to open file: not a regular file");
  EXPECT_EQ(chunk_error(tmp_.path()), "failed to open file: not a regular file");
  // Reading this device would give no bytes and look like an empty file, so the refusal must rest
  // on the file type.
  EXPECT_EQ(chunk_error("/dev/null"), "failed to open file: not a regular file");

  // A link to a regular file is read through.
  write_file(tmp_ / "target", "abc");
  // The type check has to look at the target, since the link itself is not a regular file.
  fs::create_symlink(tmp_ / "target", tmp_ / "link");
  EXPECT_EQ(invoke("read_file_chunk",
                   {{"path", (tmp_ / "link").string()}, {"offset", 0u}, {"length", 16u}}),
            base64("abc"));
}

class SaveFile : public Files {
 protected:
  // The members below are already constructed when this runs, so HOME points into the temporary
  // directory. The two directories made here are the whole content of home_, which the escape test
  // relies on.
  void SetUp() override {
    Files::SetUp();
    fs::create_directories(desktop_);
    fs::create_directories(outside_);
  }

  // Bytes travel as an array of numbers from 0 to 255. The unsigned loop variable keeps 0xff at
  // 255 instead of -1, and starting from an array makes empty content [] rather than null.
  Json bytes(const std::string& s) {
    Json out = Json::array();
    for (unsigned char c : s) out.push_back(c);
    return out;
  }
  void save(const fs::path& p, const std::string& content) {
    invoke("save_file", {{"path", p.string()}, {"data", bytes(content)}});
  }
  std::string save_error(const fs::path& p) {
    return error_of("save_file", {{"path", p.string()}, {"data", bytes("data")}});
  }

  // Declaration order matters: home_ must exist before the members that use its path. Destruction
  // runs in reverse, so the environment is restored before the directory goes away.
  testing::TempDir home_;
  EnvVar home_env_{"HOME", home_.path().string()};
  // With this unset, the configuration is looked up under $HOME/.config, where the tests write it.
  // A value from the developer's session would lead elsewhere.
  EnvVar config_env_{"XDG_CONFIG_HOME", std::nullopt};
  fs::path desktop_ = home_ / "Desktop";
  fs::path outside_ = home_ / "Documents";
};

TEST_F(SaveFile, SaveDirectoryComesFromUserDirsOrDefaultsToDesktop) {
  EXPECT_EQ(invoke("get_downloads_dir"), desktop_.string());

  fs::create_directories(home_ / ".config");
  write_file(home_ / ".config" / "user-dirs.dirs",
             "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // $HOME is expanded, the comment and the documents entry are skipped, and the directory need not
  // exist. The changed answer from the same backend shows that the file is read again on a later
  // call.
  EXPECT_EQ(invoke("get_downloads_dir"), (home_ / "Schreibtisch").string());

  write_file(home_ / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/shared desk\"\n");
  EXPECT_EQ(invoke("get_downloads_dir"), "/srv/shared desk");
}

TEST_F(SaveFile, WritesAndReplacesWithoutLeavingTemporaryFiles) {
  // A user's own file that happens to share the name stem stays untouched.
  write_file(desktop_ / "x.tmp", "mine");
  save(desktop_ / "x.txt", "first");
  EXPECT_EQ(read_all(desktop_ / "x.txt"), "first");
  save(desktop_ / "x.txt", "second, longer");
  EXPECT_EQ(read_all(desktop_ / "x.txt"), "second, longer");
  EXPECT_EQ(read_all(desktop_ / "x.tmp"), "mine");

  // A target that itself ends in .tmp must not collide with the temporary file either.
  save(desktop_ / "report.tmp", "report");
  EXPECT_EQ(read_all(desktop_ / "report.tmp"), "report");
  // Missing parent directories are created. The explicit length is needed because the content
  // starts with a NUL.
  save(desktop_ / "new" / "sub" / "deep.bin", std::string("\0\xff", 2));
  EXPECT_EQ(read_all(desktop_ / "new" / "sub" / "deep.bin"), std::string("\0\xff", 2));
  save(desktop_ / "empty", "");
  EXPECT_TRUE(fs::exists(desktop_ / "empty"));

  EXPECT_EQ(names_in(desktop_),
            (std::vector<std::string>{"empty", "new", "report.tmp", "x.tmp", "x.txt"}));
  EXPECT_EQ(names_in(desktop_ / "new" / "sub"), (std::vector<std::string>{"deep.bin"}));
}

TEST_F(SaveFile, EveryEscapeIsRefusedBeforeAnythingIsCreated) {
  write_file(outside_ / "victim.txt", "original");
  fs::create_directory_symlink(outside_, desktop_ / "out-dir");
  fs::create_symlink(outside_ / "victim.txt", desktop_ / "out-file.txt");
  fs::create_directory_symlink(home_.path(), desktop_ / "up");

  const std::string escape = "path escapes allowed directory: ";
  struct Case {
    fs::path path;
    std::string shown;  // the path named in the error
  };
  // The expected paths show how resolution works: links and ".." are followed as far as the path
  // exists, and the rest is appended. So "out-dir/sub/x.txt" appears under Documents, while
  // "made/../../x.txt" stays as written because "made" does not exist. "Desktop2" shares a string
  // prefix with "Desktop", so containment must be decided by whole components. The save directory
  // itself is refused as a target.
  const Case cases[] = {
      {outside_ / "new.txt", (outside_ / "new.txt").string()},
      {home_ / "new-dir" / "x.txt", (home_ / "new-dir" / "x.txt").string()},
      {desktop_ / ".." / "x.txt", (home_ / "x.txt").string()},
      {desktop_ / "made" / ".." / ".." / "x.txt",
       (desktop_ / "made" / ".." / ".." / "x.txt").string()},
      {desktop_ / "out-dir" / "x.txt", (outside_ / "x.txt").string()},
      {desktop_ / "out-dir" / "sub" / "x.txt", (outside_ / "sub" / "x.txt").string()},
      {desktop_ / "out-file.txt", (outside_ / "victim.txt").string()},
      {desktop_ / "up" / "Desktop2" / "x.txt", (home_ / "Desktop2" / "x.txt").string()},
      {desktop_, desktop_.string()},
      {"relative.txt", (fs::current_path() / "relative.txt").string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_error(c.path), escape + c.shown) << c.path;
  }
  EXPECT_EQ(read_all(outside_ / "victim.txt"), "original");
  // Neither "sub" nor any new file may appear, although an allowed save would create missing
  // parents.
  EXPECT_EQ(names_in(outside_), (std::vector<std::string>{"victim.txt"}));
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"Desktop", "Documents"}));
  EXPECT_EQ(names_in(desktop_), (std::vector<std::string>{"out-dir", "out-file.txt", "up"}));
}

TEST_F(SaveFile, FailuresRemoveTheTemporaryFile) {
  fs::create_directories(desktop_ / "folder");
  // A file cannot be renamed over a directory, so this save fails at its last step, when the
  // temporary file already exists.
  EXPECT_EQ(save_error(desktop_ / "folder"), "failed to rename temp file: Is a directory");
  EXPECT_EQ(names_in(desktop_), (std::vector<std::string>{"folder"}));

  fs::remove_all(desktop_);
  // Parents are created only below the save directory; a missing save directory is an error and is
  // not made.
  EXPECT_EQ(save_error(desktop_ / "x.txt"),
            "failed to canonicalize base dir: No such file or directory");
  EXPECT_FALSE(fs::exists(desktop_));
}

}  // namespace
}  // namespace lumafern
