// The updater's pieces without a network: versions, the manifest, minisign signatures (keys
// and signatures made by Debian's minisign at run time) and the installation of an archive.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "app/errors.h"
#include "shell/http_fetch.h"
#include "shell/updater.h"
#include "test_support.h"

namespace lumafern::shell::updater {
namespace {

namespace fs = std::filesystem;
using lumafern::testing::error_of;
using lumafern::testing::TempDir;

// These tests follow an update through its stages: ordering versions, reading the manifest,
// checking a signature, comparing the signed label with the offer, and swapping the unpacked tree
// into an installed prefix. The small helpers build real input on disk, and minisign, tar and
// python3 are run as child processes to make keys, signatures and archives. Most checks compare
// the complete error text through error_of(), which gives "<no error>" when nothing was thrown.
// After each failed installation the old tree has to be intact, with no working directory left in
// lib/.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent directories first, because ofstream does not. The stream is a temporary
// that closes at the end of the statement, so the content can be read or packed on the next line.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string base64(const std::string& bytes) {
  // sodium's length includes the closing NUL that it writes, and the resize below drops it: 3
  // bytes give 4 characters plus the NUL, so 5 becomes 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Returns the raw status from system(), where 0 means success. The command passes through a shell,
// which lets callers use shell built-ins and quoting; its output is discarded.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// The bytes of a program that carries the version tag of `version`.
std::string program_of(const std::string& version) {
  // The literal is split after "\x7f" because a hex escape takes in all hex digits that follow,
  // and the E of "ELF" is one. The single NUL ends the version tag and is added as a string of
  // length 1, since a literal would lose it.
  return std::string(
             "\x7f"
             "ELF ") +
         "lumafern-version:" + version + std::string(1, '\0') + " program";
}

TEST(UpdaterVersion, ComparesBySemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Numbers compare as numbers, so 0.6.10 is above 0.6.9 and beta.11 above beta.2. A pre-release
  // sorts below its release, a shorter one below its own extension (alpha before alpha.1), and a
  // numeric part below a word (alpha.1 before alpha.beta). Build data after "+" does not count,
  // and a leading "v" is accepted.
  const Case cases[] = {
      {"0.6.4", "0.6.4", 0},
      {"0.6.5", "0.6.4", 1},
      {"0.6.10", "0.6.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.7.0", "0.6.99", 1},
      {"v0.6.5", "0.6.4", 1},
      {"0.6.4", "0.6.5", -1},
      {"0.6.5-beta.1", "0.6.5", -1},
      {"0.6.5-alpha", "0.6.5-alpha.1", -1},
      {"0.6.5-alpha.1", "0.6.5-alpha.beta", -1},
      {"0.6.5-beta.2", "0.6.5-beta.11", -1},
      {"0.6.5-rc.1", "0.6.5-beta.11", 1},
      {"0.6.4+build.7", "0.6.4", 0},
      {"0.6.5-beta", "0.6.4", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
    // The swapped comparison has to give the opposite sign, which catches an ordering that is
    // right in one direction only.
    EXPECT_EQ(compare_versions(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
  // Refused are missing or extra parts, leading zeros ("01.2.3" and also "1.2.3-01"), empty
  // identifiers after "-" or "+" or between dots, and surrounding space.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1.2.3-a..b", " 1.2.3", "1.2.-3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// The manifest carries the complete text of the signature file in base64, and parse_manifest()
// decodes it, so r.signature equals minisig again. raw keeps the whole manifest, including the
// other platforms.
TEST(UpdaterManifest, TakesThisPlatformsEntry) {
  std::string minisig = "untrusted comment: x\nRWQ\ntrusted comment: y\nabc\n";
  Json manifest{
      {"version", "0.7.0"},
      {"notes", "Fixes"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://r.example/a.tar.gz"}, {"signature", base64(minisig)}}},
        {"linux-aarch64", {{"url", "https://r.example/b.tar.gz"}, {"signature", ""}}}}}};
  Release r = parse_manifest(manifest.dump(), "linux-x86_64");
  EXPECT_EQ(r.version, "0.7.0");
  EXPECT_EQ(r.notes, "Fixes");
  EXPECT_EQ(r.date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(r.url, "https://r.example/a.tar.gz");
  EXPECT_EQ(r.signature, minisig);
  EXPECT_EQ(r.raw, manifest);
  // Another platform's entry is no entry for this one.
  EXPECT_EQ(parse_manifest(manifest.dump(), "linux-riscv64").url, "");

  // Changes one value in a fresh copy of the manifest, so the cases do not affect each other.
  // Setting a member to null counts as missing, which the `platforms` and `url` cases rely on.
  auto with = [&](const char* pointer, Json value) {
    Json m = manifest;
    m[Json::json_pointer(pointer)] = std::move(value);
    return m.dump();
  };
  EXPECT_EQ(
      error_of([&] { parse_manifest("{", "linux-x86_64"); }).rfind("invalid release manifest: ", 0),
      0u);
  EXPECT_EQ(error_of([&] { parse_manifest("[]", "linux-x86_64"); }),
            "invalid release manifest: not a JSON object");
  EXPECT_EQ(error_of([&] { parse_manifest(with("/version", "next"), "linux-x86_64"); }),
            "invalid release manifest: `version` next is not a semantic version");
  EXPECT_EQ(error_of([&] { parse_manifest(with("/version", 7), "linux-x86_64"); }),
            "invalid release manifest: `version` is not a string");
  EXPECT_EQ(error_of([&] { parse_manifest(with("/platforms", nullptr), "linux-x86_64"); }),
            "invalid release manifest: missing `platforms`");
  EXPECT_EQ(error_of([&] {
              parse_manifest(with("/platforms/linux-x86_64/url", nullptr), "linux-x86_64");
            }),
            "invalid release manifest: missing `url`");
  EXPECT_EQ(error_of([&] {
              parse_manifest(with("/platforms/linux-x86_64/signature", "%%"), "linux-x86_64");
            }),
            "invalid release manifest: `signature`: not base64");
}

TEST(UpdaterUrls, HttpsExceptOnLoopback) {
  for (const char* ok : {"https://releases.example/releases/latest.json", "http://127.0.0.1:8080/x",
                         "http://localhost/x", "http://[::1]:9/x", "http://127.8.9.10/x"}) {
    EXPECT_EQ(error_of([&] { http::require_secure(ok); }), "<no error>") << ok;
  }
  EXPECT_EQ(error_of([] { http::require_secure("http://releases.example/latest.json"); }),
            "insecure update URL refused (HTTPS is required): http://releases.example/latest.json");
  // This host only begins like the loopback address; it is an ordinary name that can point
  // anywhere. The check therefore has to look at the complete host and not at its start.
  EXPECT_EQ(error_of([] { http::require_secure("http://127.0.0.1.example/x"); }),
            "insecure update URL refused (HTTPS is required): http://127.0.0.1.example/x");
  // In order: an unsupported scheme, no host, user information before the host, port 0, a port
  // above 65535 and an IPv6 bracket that is not closed.
  for (const char* bad : {"ftp://a/b", "https://", "https://user@host/x", "https://h:0/",
                          "https://h:99999/", "https://[::1/x"}) {
    EXPECT_EQ(error_of([&] { http::parse_url(bad); }), fmt::format("invalid update URL: {}", bad));
  }
  // The brackets belong to the URL syntax and are dropped from host. The fragment is dropped too,
  // since it is not sent to a server, while the query stays in target.
  auto u = http::parse_url("https://[::1]:8443/releases/latest.json?x=1#top");
  EXPECT_TRUE(u.tls);
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.target, "/releases/latest.json?x=1");
  // A request line needs a path, so a URL without one gets "/".
  EXPECT_EQ(http::parse_url("http://h").target, "/");
}

// A minisign key pair and signed files, made by Debian's minisign.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test of this fixture needs the external tool, so a machine without it skips them
    // instead of reporting failures.
    if (run("command -v minisign") != 0) GTEST_SKIP() << "minisign is not installed";
    ASSERT_EQ(make_key("a"), 0);
    ASSERT_EQ(make_key("b"), 0);
    // The content is long, so that a later test can change a byte well inside the file and leave
    // both ends untouched.
    write(dir_ / "update.tar.gz", std::string(100000, 'x') + "the update");
  }
  int make_key(const std::string& name) {
    // -W makes a key without a password. Otherwise minisign would ask for one, here and on each
    // signing, and the test would wait for input.
    return run(
        fmt::format("minisign -G -W -f -p {0}/{1}.pub -s {0}/{1}.key", dir_.path().string(), name));
  }
  // The configured key is the complete .pub file, comment line included, in base64.
  // parse_public_key() expects that form and not the bare key line.
  std::string pubkey(const std::string& name) { return base64(read(dir_ / (name + ".pub"))); }
  // Signs with -l in the legacy form, which covers the file's bytes directly; without it the
  // signature covers a hash of the file. The signature is written next to the file under the same
  // name each time, so the text is returned and a second call does not disturb the first result.
  std::string sign(const fs::path& file, const std::string& key, bool legacy = false,
                   const std::string& comment = "lumafern 0.7.0 update.tar.gz") {
    fs::path sig = file.string() + ".minisig";
    EXPECT_EQ(run(fmt::format("minisign -S {} -s {}/{}.key -m {} -x {} -t '{}'", legacy ? "-l" : "",
                              dir_.path().string(), key, file.string(), sig.string(), comment)),
              0);
    return read(sig);
  }
  TempDir dir_;
};

TEST_F(MinisignTest, AcceptsGoodSignaturesAndRefusesTamperedOnes) {
  fs::path file = dir_ / "update.tar.gz";
  PublicKey key = parse_public_key(pubkey("a"));
  std::string prehashed = sign(file, "a");
  std::string legacy = sign(file, "a", true);
  // A successful verify_file() returns the trusted comment. The caller needs it afterwards for
  // check_release_label(), because a good signature alone does not say which release was signed.
  EXPECT_EQ(verify_file(key, prehashed, file), "lumafern 0.7.0 update.tar.gz");
  EXPECT_EQ(verify_file(key, legacy, file), "lumafern 0.7.0 update.tar.gz");

  // Another key.
  EXPECT_EQ(error_of([&] { verify_file(parse_public_key(pubkey("b")), prehashed, file); }),
            "signature verification failed: the update was signed with another key");
  // One byte of the file changed, in both signature forms.
  std::string content = read(file);
  // Flips the lowest bit of one byte, turning an 'x' (0x78) into 'y' (0x79). The size stays the
  // same, so only the signature can notice.
  content[5000] ^= 1;
  write(dir_ / "flipped", content);
  for (const auto& sig : {prehashed, legacy}) {
    EXPECT_EQ(error_of([&] { verify_file(key, sig, dir_ / "flipped"); }),
              "signature verification failed: the signature does not match the update");
  }
  // A truncated signature file, and one cut inside its signature line.
  std::string cut = prehashed.substr(0, prehashed.find("trusted comment"));
  EXPECT_EQ(error_of([&] { verify_file(key, cut, file); }),
            "signature verification failed: malformed signature");
  // Finds the end of the second line, which holds the signature. Taking four characters off
  // removes one whole base64 group, so the rest still decodes but is too short: 72 bytes instead
  // of 74.
  auto lines_end = prehashed.find('\n', prehashed.find('\n') + 1);
  std::string short_line = prehashed.substr(0, lines_end - 4) + prehashed.substr(lines_end);
  EXPECT_EQ(error_of([&] { verify_file(key, short_line, file); }),
            "signature verification failed: malformed signature");
  // The trusted comment changed (another version's comment on this file).
  std::string relabelled = prehashed;
  // "lumafern 0.7.0" has 14 characters and so does its replacement, so only the version changes.
  // The file and its own signature still match; it is the second signature, over the trusted
  // comment, that fails.
  relabelled.replace(relabelled.find("lumafern 0.7.0"), 14, "lumafern 9.9.9");
  EXPECT_EQ(error_of([&] { verify_file(key, relabelled, file); }),
            "signature verification failed: the trusted comment does not match its signature");
}

// The signed trusted comment binds the archive to one version and file name: an old release,
// validly signed, offered under a newer manifest version is refused.
TEST_F(MinisignTest, TheTrustedCommentMustNameTheOfferedRelease) {
  Release offered;
  offered.version = "0.7.0";
  offered.url = "https://r.example/releases/lumafern-0.7.0-linux-x86_64.tar.gz?token=1";
  // The file name is the last path segment without the query, so a token in the download URL does
  // not disturb the comparison. A URL without a path has no file name.
  EXPECT_EQ(file_name_of_url(offered.url), "lumafern-0.7.0-linux-x86_64.tar.gz");
  EXPECT_EQ(file_name_of_url("http://127.0.0.1:80"), "");
  const std::string prefix = "signature verification failed: ";
  struct Case {
    std::string comment, current, error;
  };
  // The label reads: program name, version, file name. The second row differs in version and file
  // name but reports the version, so the version is compared first. A running version equal to the
  // offered one is refused like a newer one, which rules out both reinstalling and downgrading. A
  // label without all three parts is rejected as a whole.
  for (const auto& c : std::vector<Case>{
           {"lumafern 0.7.0 lumafern-0.7.0-linux-x86_64.tar.gz", "0.6.4", "<no error>"},
           {"lumafern 0.5.1 lumafern-0.5.1-linux-x86_64.tar.gz", "0.6.4",
            prefix + "the update is signed as version 0.5.1, but offered as version 0.7.0"},
           {"lumafern 0.7.0 lumafern-0.5.1-linux-x86_64.tar.gz", "0.6.4",
            prefix + "the update is signed as lumafern-0.5.1-linux-x86_64.tar.gz, but downloaded "
                     "as lumafern-0.7.0-linux-x86_64.tar.gz"},
           {"lumafern 0.7.0 lumafern-0.7.0-linux-x86_64.tar.gz", "0.7.0",
            prefix + "the update's version 0.7.0 is not newer than the running version 0.7.0"},
           {"lumafern 0.7.0 lumafern-0.7.0-linux-x86_64.tar.gz", "1.0.0",
            prefix + "the update's version 0.7.0 is not newer than the running version 1.0.0"},
           {"lumafern 0.7.0", "0.6.4",
            prefix + "the trusted comment \"lumafern 0.7.0\" does not name a lumafern release"},
           {"timestamp:1700000000\tfile:x", "0.6.4",
            prefix +
                "the trusted comment \"timestamp:1700000000\tfile:x\" does not name a lumafern "
                "release"},
       }) {
    EXPECT_EQ(error_of([&] { check_release_label(c.comment, offered, c.current); }), c.error)
        << c.comment;
  }

  // The whole path: an archive of 0.5.1, signed for 0.5.1 with the release key, then offered as
  // 9.9.9 under its own name and under the name the manifest gives.
  fs::path file = dir_ / "update.tar.gz";
  std::string sig = sign(file, "a", false, "lumafern 0.5.1 update.tar.gz");
  std::string comment = verify_file(parse_public_key(pubkey("a")), sig, file);
  Release relabelled;
  relabelled.version = "9.9.9";
  // The offered file name equals the signed one here, so the version is the only thing that gives
  // the old archive away.
  relabelled.url = "http://127.0.0.1:8080/files/update.tar.gz";
  EXPECT_EQ(error_of([&] { check_release_label(comment, relabelled, "0.6.4"); }),
            prefix + "the update is signed as version 0.5.1, but offered as version 9.9.9");
}

TEST_F(MinisignTest, RefusesMalformedPublicKeys) {
  EXPECT_EQ(error_of([] { parse_public_key(""); }),
            "invalid update public key: none is configured in this build");
  EXPECT_EQ(error_of([] { parse_public_key("@@"); }), "invalid update public key: not base64");
  EXPECT_EQ(error_of([&] { parse_public_key(base64("untrusted comment: x\n")); }),
            "invalid update public key: not a minisign public key file");
  // The key line is base64 that begins with the algorithm mark. Dropping four characters removes
  // three bytes, the mark "Ed" among them; the rest is still valid base64, so the test reaches the
  // algorithm check and does not stop at decoding.
  std::string pub = read(dir_ / "a.pub");
  std::string key_line = pub.substr(pub.find('\n') + 1);
  EXPECT_EQ(
      error_of([&] { parse_public_key(base64("untrusted comment: x\n" + key_line.substr(4))); }),
      "invalid update public key: not an Ed25519 minisign key");
}

// An installed tree in a temporary prefix and archives of new trees.
class InstallTest : public ::testing::Test {
 protected:
  // Builds the layout the updater expects: the program and its extension under lib/, a relative
  // launcher link in bin/ and a desktop entry under share/. Each old file has its own text, so a
  // test can tell which ones were replaced.
  void SetUp() override {
    write(prefix_ / "lib/lumafern/lumafern", "old program");
    fs::permissions(prefix_ / "lib/lumafern/lumafern", fs::perms::owner_all);
    write(prefix_ / "lib/lumafern/extensions/crsqlite.so", "old extension");
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/lumafern/lumafern", prefix_ / "bin/lumafern");
    write(prefix_ / "share/applications/com.lumafern.desktop.desktop", "old entry");
  }
  // Packs `files` (path, content) as a tar.gz of a tree with the launcher link.
  fs::path archive(const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path tree = work_ / "tree";
    // Starts from an empty tree, so files from an earlier call in the same test do not slip into
    // the next archive.
    fs::remove_all(tree);
    for (const auto& [path, content] : files) {
      write(tree / path, content);
      // Mode 0744 gives the packed program its execute bit, which a file made by ofstream would
      // lack. SwapsTheNewTreeIn checks that the bit survives unpacking.
      fs::permissions(tree / path,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }
    fs::create_directories(tree / "bin");
    fs::create_symlink("../lib/lumafern/lumafern", tree / "bin/lumafern");
    fs::path out = work_ / "update.tar.gz";
    // Packing "." from inside the tree gives entries relative to it, so they unpack under any
    // directory. Each call writes the same update.tar.gz, so a path returned earlier then refers
    // to the newest archive.
    EXPECT_EQ(run(fmt::format("tar -czf {} -C {} .", out.string(), tree.string())), 0);
    return out;
  }
  void expect_old_tree() {
    EXPECT_EQ(read(prefix_ / "lib/lumafern/lumafern"), "old program");
    EXPECT_EQ(read(prefix_ / "lib/lumafern/extensions/crsqlite.so"), "old extension");
    EXPECT_EQ(read(prefix_ / "share/applications/com.lumafern.desktop.desktop"), "old entry");
    expect_nothing_left();
  }
  // The updater works in hidden directories inside lib/, so any other name beside "lumafern" there
  // means that it did not clean up.
  void expect_nothing_left() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix_ / "lib"))
      names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"lumafern"});
  }
  // prefix_ and work_ are initialised from root_, so root_ has to stay declared first.
  TempDir root_;
  fs::path prefix_ = root_ / "prefix";
  fs::path work_ = root_ / "work";
};

TEST_F(InstallTest, SwapsTheNewTreeIn) {
  // The prefix is what remains after removing lib/lumafern/lumafern from the program's path. A
  // program run from a build tree does not have that layout, so there is no prefix to update.
  EXPECT_EQ(install_prefix_of(prefix_ / "lib/lumafern/lumafern"), prefix_);
  EXPECT_EQ(install_prefix_of("/work/build/apps/client/native/lumafern"), std::nullopt);
  fs::path update = archive({{"lib/lumafern/lumafern", program_of("0.7.0")},
                             {"lib/lumafern/extensions/crsqlite.so", "new extension"},
                             {"share/applications/com.lumafern.desktop.desktop", "new entry"},
                             {"share/icons/hicolor/32x32/apps/lumafern.png", "icon"}});
  install_archive(update, prefix_, "0.7.0");
  EXPECT_EQ(read(prefix_ / "lib/lumafern/lumafern"), program_of("0.7.0"));
  EXPECT_NE(fs::status(prefix_ / "lib/lumafern/lumafern").permissions() & fs::perms::owner_exec,
            fs::perms::none);
  EXPECT_EQ(read(prefix_ / "lib/lumafern/extensions/crsqlite.so"), "new extension");
  // Read through the link in bin/, which shows that the launcher resolves to the new program after
  // the swap.
  EXPECT_EQ(read(prefix_ / "bin/lumafern"), program_of("0.7.0"));
  EXPECT_EQ(read(prefix_ / "share/applications/com.lumafern.desktop.desktop"), "new entry");
  // The old tree had no icon, so this covers a file that is added and not replaced.
  EXPECT_EQ(read(prefix_ / "share/icons/hicolor/32x32/apps/lumafern.png"), "icon");
  expect_nothing_left();
}

TEST_F(InstallTest, AFailedInstallLeavesTheOldTree) {
  // No program in the archive.
  fs::path update = archive({{"lib/lumafern/extensions/crsqlite.so", "new extension"}});
  EXPECT_EQ(error_of([&] { install_archive(update, prefix_, "0.7.0"); }),
            "cannot install the update: the archive holds no lumafern program");
  expect_old_tree();

  // A program of another version than the one offered, without a version, or with two.
  struct Case {
    std::string program, error;
  };
  // The program's own tag has to equal the offered version exactly, so 0.7.0-rc.1 does not pass as
  // 0.7.0. Two tags are refused even though one of them is the right version, since nothing tells
  // which one is true.
  for (const auto& c : std::vector<Case>{
           {program_of("0.5.1"),
            "cannot install the update: the archive's program is version 0.5.1, not 0.7.0"},
           {program_of("0.7.0-rc.1"),
            "cannot install the update: the archive's program is version 0.7.0-rc.1, not 0.7.0"},
           {"new program",
            "cannot install the update: the archive's program carries no single version"},
           {program_of("0.7.0") + program_of("0.5.1"),
            "cannot install the update: the archive's program carries no single version"},
       }) {
    update = archive({{"lib/lumafern/lumafern", c.program}});
    EXPECT_EQ(error_of([&] { install_archive(update, prefix_, "0.7.0"); }), c.error);
    expect_old_tree();
  }

  // A truncated archive (a download cut short would not pass its signature; this one fails
  // inside the unpacking, after some files were written).
  update = archive({{"lib/lumafern/lumafern", std::string(300000, 'p')},
                    {"lib/lumafern/extensions/crsqlite.so", "new extension"}});
  // Keeps the first half of the compressed bytes, so the archive begins correctly and fails later.
  // The text after the prefix comes from the unpacking and is not compared.
  std::string bytes = read(update);
  write(update, bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(error_of([&] {
              install_archive(update, prefix_, "0.7.0");
            }).rfind("cannot unpack the update: ", 0),
            0u);
  expect_old_tree();

  // Entries that climb out of the tree or are absolute (written by Python's tarfile, which keeps
  // such names as given), after a good program entry.
  for (const char* name : {"lib/lumafern/../../../escaped", "/tmp/lumafern-escaped"}) {
    fs::path evil = work_ / "evil.tar.gz";
    ASSERT_EQ(
        run(fmt::format(
            "python3 -c \"import io, sys, tarfile\n"
            "t = tarfile.open(sys.argv[1], 'w:gz')\n"
            "for n in ('lib/lumafern/lumafern', sys.argv[2]):\n"
            "  i = tarfile.TarInfo(n); i.size = 1; i.mode = 0o755; t.addfile(i, io.BytesIO(b'x'))\n"
            "t.close()\" {} {}",
            evil.string(), name)),
        0);
    // The first entry is acceptable by name, so the message has to name the second one. The
    // refusal comes although unpacking has already begun, and the old tree must still be
    // untouched.
    EXPECT_EQ(error_of([&] { install_archive(evil, prefix_, "0.7.0"); }),
              fmt::format("cannot unpack the update: refused entry {}", name));
    EXPECT_FALSE(fs::exists(root_ / "escaped"));
    expect_old_tree();
  }
}

TEST_F(InstallTest, RefusesAPrefixTheUserCannotWrite) {
  fs::path update = archive({{"lib/lumafern/lumafern", program_of("0.7.0")}});
  // As root the check runs in a child that has dropped to an unprivileged user (the case of a
  // system install under /usr); otherwise the prefix is made read-only.
  std::string error;
  // Root ignores permission bits, so a read-only directory would not stop it. The check has to run
  // under another user id, and since root cannot be regained after that, it happens in a forked
  // child that reports its error text through a pipe.
  if (::geteuid() == 0) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Lets other users enter the temporary root. Without this the child would fail on the way to
    // the prefix and not at the write check that is being tested.
    fs::permissions(root_.path(), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      // The group is changed first, because after setuid() the process no longer has the right to
      // change it. Exit status 2 tells the parent that dropping the privileges failed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
      std::string text = error_of([&] { install_archive(update, prefix_, "0.7.0"); });
      (void)!::write(fds[1], text.data(), text.size());
      // _exit() skips destructors and exit handlers. A normal return would let the child continue
      // with the test run and clean up the temporary directory its parent still uses.
      _exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own copy of the write end, so read() returns 0 once the child
    // exits. Draining the pipe before waitpid() also keeps a child with a long message from
    // blocking on a full pipe.
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) error.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  } else {
    // Without write permission on lib/ no entry can be created or renamed in it, although its
    // files can still be read. The permissions are put back afterwards, so the old tree can be
    // checked and the directory removed.
    fs::permissions(prefix_ / "lib", fs::perms::owner_read | fs::perms::owner_exec);
    error = error_of([&] { install_archive(update, prefix_, "0.7.0"); });
    fs::permissions(prefix_ / "lib", fs::perms::owner_all);
  }
  // Compared once with the function that builds the message and once with the full text, so a
  // change of wording is noticed.
  EXPECT_EQ(error, not_writable_text(prefix_));
  EXPECT_EQ(error, fmt::format("cannot install the update: {} is not writable by this user. This "
                               "copy of lumafern is managed by the system package manager; update "
                               "it with the package manager (for example apt)",
                               prefix_.string()));
  expect_old_tree();
}

// A crash in the middle of an update leaves its directories in lib/; the next start removes
// them and nothing else.
TEST_F(InstallTest, RemovesLeftoversOfAnInterruptedUpdate) {
  write(prefix_ / "lib/.lumafern-download-a1B2c3/package", "half an archive");
  write(prefix_ / "lib/.lumafern-update-Zz9yX8/tree/lib/lumafern/lumafern", "half a tree");
  fs::create_directories(prefix_ / "lib/.lumafern-update-empty1");
  // This name has the updater's prefix but is a plain file. Only directories count as leftovers,
  // so it has to survive, as does the unrelated directory below.
  write(prefix_ / "lib/.lumafern-update-file", "a file, not ours");
  fs::create_directories(prefix_ / "lib/other");
  remove_leftovers(prefix_);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(prefix_ / "lib"))
    names.push_back(e.path().filename());
  // directory_iterator gives entries in no fixed order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lumafern-update-file", "lumafern", "other"}));
  EXPECT_EQ(read(prefix_ / "lib/lumafern/lumafern"), "old program");
  remove_leftovers(root_ / "nowhere");  // no lib/ at all: nothing to do
}

}  // namespace
}  // namespace lumafern::shell::updater
