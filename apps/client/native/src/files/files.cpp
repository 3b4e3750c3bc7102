#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "app/errors.h"
#include "crypto/base64.h"

namespace fs = std::filesystem;

namespace lumafern::files {

namespace {

std::string os_error(int code) {
  return std::generic_category().message(code);
}

// UTF-8 (possibly invalid) to UTF-16, each maximal invalid subsequence becoming U+FFFD.
std::u16string to_utf16(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                       &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) throw InternalError("UTF-8 conversion failed");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length,
              reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
              &status);
  if (U_FAILURE(status)) throw InternalError("UTF-16 conversion failed");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Full Unicode lower-casing (context-sensitive, locale-independent), as UTF-8.
std::string lower_case(const std::string& utf8) {
  std::u16string in = to_utf16(utf8);
  std::u16string out(in.size() + 8, u'\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = u_strToLower(
        reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
        reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) throw InternalError("lower-casing failed");
    out.resize(static_cast<std::size_t>(length));
    return to_utf8(out);
  }
}

struct FdCloser {
  void operator()(const int* fd) const {
    if (*fd >= 0) ::close(*fd);
  }
};

}  // namespace

std::string lossy_utf8(const std::string& text) {
  return to_utf8(to_utf16(text));
}

std::vector<FileEntry> list_directory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) fail("failed to read directory: {}", os_error(errno));

  struct Listed {
    FileEntry entry;
    std::string key;  // lower-cased name
  };
  std::vector<Listed> listed;
  const fs::path base(path);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) fail("failed to read entry: {}", os_error(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The link itself, never what it points to.
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("failed to read metadata: {}", os_error(errno));
    }
    if (name.front() == '.') continue;  // hidden entries are never listed
    FileEntry entry{lossy_utf8(name), static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode),
                    lossy_utf8((base / name).string())};
    std::string key = lower_case(entry.name);
    listed.push_back({std::move(entry), std::move(key)});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.entry.is_dir != b.entry.is_dir) return a.entry.is_dir;
    return a.key < b.key;  // byte order of the UTF-8 text
  });
  std::vector<FileEntry> out;
  out.reserve(listed.size());
  for (auto& l : listed) out.push_back(std::move(l.entry));
  return out;
}

Json to_json(const std::vector<FileEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    out.push_back(Json{{"name", e.name}, {"size", e.size}, {"is_dir", e.is_dir}, {"path", e.path}});
  }
  return out;
}

std::string read_file_chunk(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  return crypto::to_base64(read_file_bytes(path, offset, length));
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path, std::uint64_t offset,
                                          std::uint64_t length) {
  // Only regular files: opening a FIFO for reading waits for a writer, and reading a FIFO, a
  // terminal or a device may wait (or never end). Nothing else is even opened; the check is
  // repeated on what was opened, in case the path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("failed to open file: {}", os_error(errno));
  if (!S_ISREG(st.st_mode)) fail("failed to open file: not a regular file");
  int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw_fd < 0) fail("failed to open file: {}", os_error(errno));
  std::unique_ptr<int, FdCloser> fd(&raw_fd);
  if (::fstat(raw_fd, &st) != 0) fail("failed to open file: {}", os_error(errno));
  if (!S_ISREG(st.st_mode)) fail("failed to open file: not a regular file");

  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    fail("failed to seek: {}", os_error(EINVAL));
  }
  if (::lseek(raw_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    fail("failed to seek: {}", os_error(errno));
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxChunkBytes));
  std::vector<std::uint8_t> buffer(want);
  ssize_t got = 0;
  if (want > 0) {
    // One read: for a regular file that is the requested amount or the rest of the file.
    do {
      got = ::read(raw_fd, buffer.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) fail("failed to read: {}", os_error(errno));
  }
  buffer.resize(static_cast<std::size_t>(got));
  return buffer;
}

namespace {

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// XDG_DESKTOP_DIR from user-dirs.dirs: a quoted "$HOME/..." or absolute path.
std::optional<fs::path> xdg_desktop_dir(const fs::path& home) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  fs::path config = (config_home && *config_home == '/') ? fs::path(config_home) : home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::optional<fs::path> found;
  std::string line;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string raw = line.substr(start + kKey.size());
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
      raw.pop_back();
    }
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') continue;
    std::string value;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    constexpr std::string_view kHome = "$HOME";
    if (value.compare(0, kHome.size(), kHome) == 0 &&
        (value.size() == kHome.size() || value[kHome.size()] == '/')) {
      std::string rest = value.substr(kHome.size());
      found = rest.empty() || rest == "/" ? home : home / rest.substr(1);
    } else if (!value.empty() && value.front() == '/') {
      found = fs::path(value);
    }
  }
  return found;
}

// True when `path` lies strictly inside `base`, compared component by component.
bool is_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator on the base
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end() && !p->empty();
}

// The path as it would resolve: its longest existing leading part made canonical, followed by
// the remaining components, which may not step up with "..". Empty when it would.
std::optional<fs::path> resolve_prospective(const fs::path& path) {
  std::vector<fs::path> parts(path.begin(), path.end());
  std::size_t existing = parts.size();
  for (;; --existing) {
    fs::path prefix;
    for (std::size_t i = 0; i < existing; ++i) prefix /= parts[i];
    std::error_code ec;
    bool exists = existing == 0 || fs::exists(prefix, ec);
    if (exists) {
      fs::path resolved = fs::canonical(existing == 0 ? fs::path(".") : prefix, ec);
      if (ec) {
        if (existing == 0) return std::nullopt;
        continue;
      }
      for (std::size_t i = existing; i < parts.size(); ++i) {
        if (parts[i] == "..") return std::nullopt;
        if (parts[i].empty() || parts[i] == ".") continue;
        resolved /= parts[i];
      }
      return resolved;
    }
  }
}

// A new, empty temporary file beside the target. It is created exclusively and never through a
// symbolic link, so an existing file (or a link planted there) is never truncated or followed.
std::pair<fs::path, int> create_temp_file(const fs::path& target) {
  std::string stem = target.filename().string();
  if (stem.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  std::random_device random;
  int error = EEXIST;
  for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
    std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
    fs::path temp =
        target.parent_path() / fmt::format(".{}.{:012x}.tmp", stem, tag & 0xFFFFFFFFFFFF);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return {temp, fd};
    error = errno;
  }
  fail("failed to create temp file: {}", os_error(error));
}

}  // namespace

fs::path save_directory() {
  auto home = home_directory();
  if (!home) fail("could not determine desktop directory");
  if (auto desktop = xdg_desktop_dir(*home)) return *desktop;
  return *home / "Desktop";
}

void save_file(const std::string& path_text, const std::vector<std::uint8_t>& data) {
  const fs::path path(path_text);
  std::error_code ec;
  fs::path base = fs::canonical(save_directory(), ec);
  if (ec) fail("failed to canonicalize base dir: {}", ec.message());

  // Nothing is created unless the path, as far as it exists, resolves inside the base.
  auto prospective = resolve_prospective(path);
  if (!prospective || !is_inside(*prospective, base)) {
    fail("path escapes allowed directory: {}", prospective ? prospective->string() : path_text);
  }

  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail("failed to create dirs: {}", ec.message());
  }

  // Resolve again now that the parent exists: links are followed to where they really lead.
  fs::path target;
  if (fs::exists(path, ec)) {
    target = fs::canonical(path, ec);
    if (ec) fail("failed to canonicalize path: {}", ec.message());
  } else {
    if (!path.has_parent_path() || path == path.root_path()) fail("path has no parent directory");
    fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec) fail("failed to canonicalize parent: {}", ec.message());
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") fail("path has no file name");
    target = parent / name;
  }
  if (!is_inside(target, base)) fail("path escapes allowed directory: {}", target.string());

  auto created = create_temp_file(target);
  const fs::path temp = created.first;
  int fd = created.second;
  // Any failure from here on removes the temporary file; a previous file at the target stays.
  auto abandon = [&](const char* format, int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw CommandError(fmt::format(fmt::runtime(format), os_error(error)));
  };
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("failed to write: {}", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("failed to sync file: {}", errno);
  if (::close(fd) != 0) {
    fd = -1;
    abandon("failed to write: {}", errno);
  }
  fd = -1;
  if (::rename(temp.c_str(), target.c_str()) != 0) abandon("failed to rename temp file: {}", errno);
}

}  // namespace lumafern::files
