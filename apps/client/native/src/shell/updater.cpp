/*
 * Finds a newer release, verifies it and puts it in place of the installed copy. check() fetches
 * the manifest, compares versions and keeps an acceptable release in releases_ under a number that
 * the caller passes to download_and_install(). That downloads into a directory beside the install,
 * then calls verify_file(), check_release_label() and install_archive() in this order, so nothing
 * is unpacked before its signature and label have passed. A mutex guards the stored releases and
 * the numbering. Errors leave as CommandError, and the Staging directories clean up on the way
 * out.
 */
#include "shell/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "app/config.h"
#include "app/errors.h"
#include "shell/http_fetch.h"

#ifndef LUMAFERN_UPDATE_ENDPOINT
#define LUMAFERN_UPDATE_ENDPOINT ""
#endif
#ifndef LUMAFERN_UPDATE_PUBKEY
#define LUMAFERN_UPDATE_PUBKEY ""
#endif

namespace lumafern::shell::updater {

namespace fs = std::filesystem;

namespace {

// The manifest may take up to 1 MiB and the package up to 1 GiB; both limits are handed to the
// fetch functions.
constexpr std::uint64_t kManifestLimit = std::uint64_t{1} << 20;
constexpr std::uint64_t kPackageLimit = std::uint64_t{1} << 30;

// Reads a number as semantic versions write it, without leading zeros: "0" passes and "01" does
// not. The 19-digit cap rules out overflow, since nineteen nines stay below 2^64. After a failure
// `out` may hold a partial value.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0') || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

bool is_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// N separators give N+1 pieces, empty ones included: "a..b" gives "a", "" and "b", and an empty
// text gives one empty piece. Callers depend on this to notice doubled separators. The views point
// into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    auto end = text.find(sep, start);
    // For the last piece `end` is npos; the count is then larger than what is left, and substr
    // cuts it to the end.
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string base64_decode(std::string_view text, std::string_view what) {
  // Decoded bytes never outnumber the base64 characters, so the text's own length is room enough.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Blanks and line ends are skipped. With no end pointer passed, libsodium reports other trailing
  // characters as an error instead of stopping at them.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \r\n", &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    fail("{}: not base64", what);
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file, without line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  // A final line end makes split() add an empty piece. Those are dropped below, so callers can
  // demand an exact number of lines.
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

[[noreturn]] void bad_signature(std::string_view why) {
  fail("signature verification failed: {}", why);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) bad_signature("cannot read the update");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// BLAKE2b-512 of a file, read in pieces (minisign's prehashed signatures).
std::array<unsigned char, 64> blake2b_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) bad_signature("cannot read the update");
  crypto_generichash_state state;
  // No key, and a 64-byte result: this has to be the same hash the signer computed.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read normally comes up short and sets the stream's end flag, so the count decides
    // how much is hashed. A file of 70000 bytes is taken as 65536 and then 4464.
    auto n = in.gcount();
    if (n > 0)
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(n));
  }
  std::array<unsigned char, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

bool writable(const fs::path& dir) {
  return ::access(dir.c_str(), W_OK) == 0;
}

// Unpacks a tar archive (gzip, xz or zstd compressed) into `dest`, refusing entries that would
// land outside it: absolute paths, "..", writing through a symbolic link, device files.
void extract(const fs::path& archive_file, const fs::path& dest) {
  // Both handles are freed by their owners, which matters because fail() leaves this function by
  // an exception.
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), &archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(),
                                                              &archive_write_free);
  archive_read_support_format_tar(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_filter_zstd(in.get());
  // Permissions are restored so that the program stays executable. The two SECURE flags make
  // libarchive itself turn down ".." and paths that pass through a symbolic link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  auto failed = [](archive* a) {
    const char* text = archive_error_string(a);
    fail("cannot unpack the update: {}", text ? text : "unknown error");
  };
  if (archive_read_open_filename(in.get(), archive_file.c_str(), 1 << 16) != ARCHIVE_OK)
    failed(in.get());
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so "below ARCHIVE_WARN" catches failed and fatal
    // results while warnings pass.
    if (rc < ARCHIVE_WARN) failed(in.get());
    // Normalising first exposes hidden climbs: "lib/../../x" becomes "../x" and is refused, while
    // "./lib/x" becomes "lib/x".
    fs::path path = fs::path(archive_entry_pathname(entry)).lexically_normal();
    auto type = archive_entry_filetype(entry);
    bool escapes = path.is_absolute() || path.empty() || *path.begin() == "..";
    if (escapes || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK))
      fail("cannot unpack the update: refused entry {}", archive_entry_pathname(entry));
    // A hard link names a second path, its target, which the check above has not looked at.
    if (archive_entry_hardlink(entry) != nullptr)
      fail("cannot unpack the update: refused hard link {}", archive_entry_pathname(entry));
    // Entries are written below `dest`; libarchive creates missing parent directories, `dest`
    // among them.
    archive_entry_set_pathname(entry, (dest / path).c_str());
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) failed(out.get());
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      rc = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) failed(in.get());
      // The block's offset is passed along, so gaps in a sparse file stay where they belong.
      if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
        failed(out.get());
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) failed(out.get());
  }
}

// A directory made beside the install, removed with what it holds when this goes.
class Staging {
 public:
  Staging(const fs::path& parent, const char* stem) {
    // mkdtemp replaces the six X in place, hence a string of its own. The directory shares a
    // parent with the install so that later renames stay on one file system.
    std::string pattern = (parent / (std::string(stem) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      fail("cannot install the update: cannot create a directory in {}: {}", parent.string(),
           std::strerror(errno));
    path_ = pattern;
  }
  ~Staging() {
    // The error code keeps the destructor from throwing. What could not be removed is left for
    // remove_leftovers().
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Swaps `fresh` and `current` (both directories on one file system) in one step; where the file
// system cannot exchange, moves `current` to `aside` and `fresh` in its place.
void swap_in(const fs::path& fresh, const fs::path& current, const fs::path& aside) {
  // After an exchange `fresh` is the path of the old install, and there is no moment at which
  // `current` is missing.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) return;
  int error = errno;
  // These three errors mean that the exchange is not supported. On others, such as a lack of
  // permission, two plain renames are not attempted.
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
    fail("cannot install the update: {}", std::strerror(error));
  if (::rename(current.c_str(), aside.c_str()) != 0)
    fail("cannot install the update: {}", std::strerror(errno));
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    // Saved because the rename that brings the old install back may overwrite errno.
    error = errno;
    ::rename(aside.c_str(), current.c_str());
    fail("cannot install the update: {}", std::strerror(error));
  }
}

}  // namespace

// Splits a semantic version, with an optional leading "v". "v1.4.0-rc.2+b7" gives 1, 4, 0 and the
// pre-release identifiers "rc" and "2"; the build part "b7" is checked and then dropped, so it
// plays no part in comparisons.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The build part goes first because it may contain "-", which would otherwise be taken for the
  // start of a pre-release: "1.2.3+a-b" has none.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    // "1.2.3-" has to fail here, since an empty `pre` means below that there was no pre-release.
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  Version v;
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch))
    return std::nullopt;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (!is_identifier(id) || (all_digits(id) && id.size() > 1 && id.front() == '0'))
        return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Gives -1, 0 or 1 by semantic version precedence: the three numbers first, then the pre-release
// identifiers from left to right.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() - b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    // Numeric identifiers may be too long for an integer. They have no leading zeros, so the
    // longer one is larger and equal lengths compare as text: "rc.9" comes before "rc.10" because
    // 1 digit is less than 2.
    bool xn = all_digits(x), yn = all_digits(y);
    int c = 0;
    if (xn && yn)
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : x.compare(y);
    else if (xn != yn)
      c = xn ? -1 : 1;  // numeric identifiers come first
    else
      c = x.compare(y);
    if (c) return c < 0 ? -1 : 1;
  }
  // With all shared identifiers equal, the shorter list comes first: "1.0.0-rc" is older than
  // "1.0.0-rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

// Turns the manifest into a Release for one platform, failing on a field of the wrong type. A
// platform without an entry is no error here: `url` stays empty, and check() reports it after
// finding the version newer.
Release parse_manifest(std::string_view text, std::string_view platform) {
  Json raw;
  try {
    raw = Json::parse(text);
  } catch (const Json::exception& e) {
    fail("invalid release manifest: {}", e.what());
  }
  if (!raw.is_object()) fail("invalid release manifest: not a JSON object");
  auto string_field = [](const Json& object, const char* key, bool required) -> std::string {
    auto it = object.find(key);
    // An explicit null counts as absent.
    if (it == object.end() || it->is_null()) {
      if (required) fail("invalid release manifest: missing `{}`", key);
      return {};
    }
    if (!it->is_string()) fail("invalid release manifest: `{}` is not a string", key);
    return it->get<std::string>();
  };
  Release r;
  r.version = string_field(raw, "version", true);
  // Checked here, so check() can use the parsed version without testing it again.
  if (!parse_version(r.version))
    fail("invalid release manifest: `version` {} is not a semantic version", r.version);
  r.notes = string_field(raw, "notes", false);
  r.date = string_field(raw, "pub_date", false);
  auto platforms = raw.find("platforms");
  if (platforms == raw.end() || !platforms->is_object())
    fail("invalid release manifest: missing `platforms`");
  if (auto entry = platforms->find(std::string(platform)); entry != platforms->end()) {
    if (!entry->is_object())
      fail("invalid release manifest: the entry for {} is not an object", platform);
    r.url = string_field(*entry, "url", true);
    // The manifest carries the whole signature file in base64; `signature` holds the decoded text
    // that verify_file() splits into lines.
    r.signature = base64_decode(string_field(*entry, "signature", true),
                                "invalid release manifest: `signature`");
  }
  // Moved last, because `platforms` and `entry` point into `raw`.
  r.raw = std::move(raw);
  return r;
}

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// Undoes two layers of base64: the argument encodes a whole minisign key file, and that file's
// second line encodes the key itself.
PublicKey parse_public_key(std::string_view base64_of_pub_file) {
  auto invalid = [](std::string_view why) { fail("invalid update public key: {}", why); };
  if (base64_of_pub_file.empty()) invalid("none is configured in this build");
  std::string file = base64_decode(base64_of_pub_file, "invalid update public key");
  auto lines = lines_of(file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    invalid("not a minisign public key file");
  std::string key = base64_decode(lines[1], "invalid update public key");
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the
  // offsets 2 and 10 below.
  if (key.size() != 42 || key[0] != 'E' || key[1] != 'd') invalid("not an Ed25519 minisign key");
  PublicKey out;
  std::memcpy(out.id.data(), key.data() + 2, 8);
  std::memcpy(out.key.data(), key.data() + 10, 32);
  return out;
}

// Checks a package against its minisign signature and returns the trusted comment, which
// check_release_label() goes on to judge. Two signatures must hold: one over the package and one
// that ties the comment to it.
std::string verify_file(const PublicKey& key, std::string_view minisig, const fs::path& file) {
  auto lines = lines_of(minisig);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: "))
    bad_signature("malformed signature");
  std::string sig;
  std::string global;
  try {
    sig = base64_decode(lines[1], "");
    global = base64_decode(lines[3], "");
  } catch (const CommandError&) {
    bad_signature("malformed signature");
  }
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
  // signature is a bare 64.
  if (sig.size() != 74 || global.size() != 64) bad_signature("malformed signature");
  // "ED" signs the BLAKE2b hash of the file, "Ed" the file's own bytes, so the second form has to
  // load the whole package into memory.
  bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd')) bad_signature("unknown signature algorithm");
  // The key id proves nothing by itself; comparing it gives a clearer message than a failed
  // verification would.
  if (std::memcmp(sig.data() + 2, key.id.data(), 8) != 0)
    bad_signature("the update was signed with another key");
  auto signature = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  int rc;
  if (prehashed) {
    auto hash = blake2b_of(file);
    rc = crypto_sign_verify_detached(signature, hash.data(), hash.size(), key.key.data());
  } else {
    std::string content = read_file(file);
    rc = crypto_sign_verify_detached(signature,
                                     reinterpret_cast<const unsigned char*>(content.data()),
                                     content.size(), key.key.data());
  }
  if (rc != 0) bad_signature("the signature does not match the update");
  // The global signature covers the signature and the trusted comment.
  std::string signed_comment = sig.substr(10, 64) + lines[2].substr(17);
  // Signed are the 64 signature bytes followed by the comment without its 17-character prefix
  // "trusted comment: ". Skipping this check would let the comment be changed while the package
  // still verified.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    bad_signature("the trusted comment does not match its signature");
  return lines[2].substr(17);
}

std::string file_name_of_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Ties the signed comment to the release on offer. It must read as three words with single spaces,
// such as "lumafern 1.5.0 app.tar.gz"; a doubled space adds an empty word and fails the count.
void check_release_label(std::string_view trusted_comment, const Release& release,
                         std::string_view current_version) {
  auto words = split(trusted_comment, ' ');
  if (words.size() != 3 || words[0] != "lumafern" || !parse_version(words[1]))
    bad_signature(fmt::format("the trusted comment \"{}\" does not name a lumafern release",
                              trusted_comment));
  // Compared as text, so "v1.5.0" and "1.5.0" do not match although they parse alike.
  if (words[1] != release.version)
    bad_signature(fmt::format("the update is signed as version {}, but offered as version {}",
                              words[1], release.version));
  std::string file = file_name_of_url(release.url);
  if (words[2] != file)
    bad_signature(fmt::format("the update is signed as {}, but downloaded as {}", words[2], file));
  auto current = parse_version(current_version);
  // check() compared the manifest's version, which no signature covers. This repeats the test on
  // the signed one, so an older package with a genuine signature is not installed. An unreadable
  // running version also refuses the update.
  if (!current || compare_versions(*parse_version(words[1]), *current) <= 0)
    bad_signature(fmt::format("the update's version {} is not newer than the running version {}",
                              words[1], current_version));
}

// Finds the version a program file carries by scanning its bytes for the tag prefix. Repeats of
// one version are fine; two different ones, or none, give no result.
std::optional<std::string> program_version_of(const fs::path& program) {
  std::ifstream in(program, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  // The tag's own prefix, taken from the running program's tag so that this code adds no other
  // copy of it to the program's bytes.
  const std::string_view tag(config::kVersionTag, sizeof("lumafern-version:") - 1);
  std::optional<std::string> found;
  for (auto at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1)) {
    auto start = at + tag.size();
    auto end = bytes.find_first_not_of(
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+-", start);
    std::string version = bytes.substr(start, end - start);
    // The prefix can occur without a version after it; such a place is passed over.
    if (!parse_version(version)) continue;
    if (found && *found != version) return std::nullopt;
    found = std::move(version);
  }
  return found;
}

// Works on the path's text alone: "/usr/lib/lumafern/lumafern" gives "/usr", and a program in
// another layout, such as a build directory, gives nothing.
std::optional<fs::path> install_prefix_of(const fs::path& program) {
  fs::path app_dir = program.parent_path();
  if (program.filename() != "lumafern" || app_dir.filename() != "lumafern" ||
      app_dir.parent_path().filename() != "lib")
    return std::nullopt;
  return app_dir.parent_path().parent_path();
}

std::string not_writable_text(const fs::path& prefix) {
  return fmt::format(
      "cannot install the update: {} is not writable by this user. This copy of lumafern is "
      "managed by the system package manager; update it with the package manager (for example "
      "apt)",
      prefix.string());
}

// Unpacks beside the install, checks the program inside and only then touches the installed tree.
// A failure before swap_in() leaves the old version as it was.
void install_archive(const fs::path& archive_file, const fs::path& prefix,
                     std::string_view version) {
  fs::path lib = prefix / "lib";
  fs::path current = lib / "lumafern";
  // Both need write permission: `lib` because its entries change, and the program directory
  // because moving a directory to another parent rewrites its "..".
  if (!writable(lib) || !writable(current)) throw CommandError(not_writable_text(prefix));
  Staging staging(lib, ".lumafern-update-");
  fs::path tree = staging.path() / "tree";
  extract(archive_file, tree);
  fs::path fresh = tree / "lib" / "lumafern";
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link in the program's place is refused.
  auto program = fs::symlink_status(fresh / "lumafern", ec);
  if (ec || !fs::is_regular_file(program) ||
      (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
    fail("cannot install the update: the archive holds no lumafern program");
  auto tagged = program_version_of(fresh / "lumafern");
  if (!tagged) fail("cannot install the update: the archive's program carries no single version");
  // The label vouched for the archive; this makes sure that the program inside agrees with it.
  if (*tagged != version)
    fail("cannot install the update: the archive's program is version {}, not {}", *tagged,
         version);

  swap_in(fresh, current, staging.path() / "previous");

  // The rest of the tree (the launcher link in bin/, the desktop entry, the icons): each file
  // replaced in one rename. The program is already in place, so a file that cannot be replaced
  // only leaves the old one.
  fs::path old_tree = tree / "lib" / "lumafern";
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // After an exchange this path holds the previous install. Walking into it would move the old
    // program back over the new one.
    if (it->path() == old_tree) {
      it.disable_recursion_pending();
      continue;
    }
    // Directories are created at the target as needed rather than moved, which would displace what
    // is there. A link to a directory counts as a file and is moved as a link.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    // "tree/bin/x" ends up as "bin/x" under the prefix.
    fs::path target = prefix / it->path().lexically_relative(tree);
    // Kept apart from `ec`, which ends the loop, so one file that cannot be replaced does not hold
    // up the rest.
    std::error_code step;
    fs::create_directories(target.parent_path(), step);
    if (!step) fs::rename(it->path(), target, step);
    if (step)
      std::cerr << "[updater] could not replace " << target.string() << ": " << step.message()
                << std::endl;
  }
}

Settings compiled_settings() {
  Settings s;
  s.endpoint = LUMAFERN_UPDATE_ENDPOINT;
  s.pubkey = LUMAFERN_UPDATE_PUBKEY;
#if defined(LUMAFERN_UPDATER_TEST_SWITCHES)
  // Test builds only: a release server and key made by the test.
  if (const char* v = std::getenv("LUMAFERN_TEST_UPDATE_ENDPOINT"); v && *v) s.endpoint = v;
  if (const char* v = std::getenv("LUMAFERN_TEST_UPDATE_PUBKEY"); v && *v) s.pubkey = v;
#endif
  s.current_version = config::kVersion;
  s.platform = platform_key();
  return s;
}

Updater::Updater(Settings settings, fs::path program)
    : settings_(std::move(settings)), program_(std::move(program)) {}

// Returns a handle describing the newer release, or JSON null when there is nothing newer or the
// running version cannot be parsed.
Json Updater::check() {
  if (settings_.endpoint.empty()) fail("updates are not configured in this build");
  // A release that could not be verified is never offered.
  parse_public_key(settings_.pubkey);
  std::string text = http::get(settings_.endpoint, kManifestLimit);
  Release release = parse_manifest(text, settings_.platform);
  auto current = parse_version(settings_.current_version);
  auto offered = parse_version(release.version);
  if (!current || compare_versions(*offered, *current) <= 0) return nullptr;
  if (release.url.empty())
    fail("the release {} has no package for this platform ({})", release.version,
         settings_.platform);
  // Comes before the release gets its number, so an address that fails here cannot reach
  // download_and_install().
  http::require_secure(release.url);
  // Taken after the network work, so a slow server does not block other calls.
  std::lock_guard lock(mutex_);
  std::uint32_t rid = next_rid_++;
  Json handle{{"rid", rid},
              {"currentVersion", settings_.current_version},
              {"version", release.version},
              {"date", release.date.empty() ? Json(nullptr) : Json(release.date)},
              {"body", release.notes.empty() ? Json(nullptr) : Json(release.notes)},
              {"rawJson", release.raw}};
  // Moved only after the handle has copied the fields it needs.
  releases_[rid] = std::move(release);
  return handle;
}

// Returns a copy, so the long download runs without the lock.
std::optional<Release> Updater::release_of(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = releases_.find(rid);
  if (it == releases_.end()) return std::nullopt;
  return it->second;
}

void Updater::download_and_install(std::uint32_t rid, const Progress& progress) {
  auto release = release_of(rid);
  if (!release) fail("unknown update: {}", rid);
  auto prefix = install_prefix_of(program_);
  if (!prefix)
    fail(
        "cannot install the update: this copy of lumafern does not run from an installed tree "
        "({})",
        program_.string());
  // Refused before anything is downloaded.
  if (!writable(*prefix / "lib") || !writable(*prefix / "lib" / "lumafern"))
    throw CommandError(not_writable_text(*prefix));
  PublicKey key = parse_public_key(settings_.pubkey);
  // Placed in `lib`, just found writable, and removed with the package at the end of this
  // function, whether it succeeds or throws.
  Staging download_dir(*prefix / "lib", ".lumafern-download-");
  fs::path package = download_dir.path() / "package";
  http::download(release->url, package, kPackageLimit, progress);
  std::string comment = verify_file(key, release->signature, package);
  check_release_label(comment, *release, settings_.current_version);
  install_archive(package, *prefix, release->version);
}

// Clears staging directories whose destructor did not run, for example because the process was
// killed. It goes by name prefix alone, so it must not run while an update is under way in the
// same prefix.
void remove_leftovers(const fs::path& prefix) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(prefix / "lib", ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".lumafern-download-") && !name.starts_with(".lumafern-update-"))
      continue;
    std::error_code step;
    // is_directory follows links, so the second test is what leaves a link to a directory alone.
    if (!it->is_directory(step) || it->is_symlink(step)) continue;
    fs::remove_all(it->path(), step);
    if (step)
      std::cerr << "[updater] could not remove " << it->path().string() << ": " << step.message()
                << std::endl;
    else
      std::cout << "[updater] removed the leftover " << it->path().string() << std::endl;
  }
}

}  // namespace lumafern::shell::updater
