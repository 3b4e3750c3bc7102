/*
 * Collects incoming files as partial files in a private folder and, once complete, moves them into
 * the save directory without replacing anything there. Each call checks the transfer id, opens the
 * folder, and reaches the partial file relative to that descriptor. Nothing is kept in memory
 * between calls: the size on disk is the progress, so a transfer can continue from there. Chunks
 * are written first, then finish_transfer checks the hash if one is given and publishes the file;
 * deleting or pruning drops partial files instead. There is no locking here, so callers must keep
 * calls for the same id in order.
 */
#include "files/transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "app/errors.h"
#include "crypto/hex.h"

namespace fs = std::filesystem;

namespace lumafern::files {

namespace {

constexpr const char* kTransferFolder = "transfers";
// Counted in bytes, not characters: the usual Linux limit for one path component.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kReadBlock = 1 << 20;

std::string os_error(int code) {
  return std::generic_category().message(code);
}

// Owns one file descriptor.
class Fd {
 public:
  // A negative value means "no file". The open helpers below return such an empty Fd for something
  // missing, and callers test it with operator bool.
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is emptied so that only one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Must run before an id becomes part of a file name; the public functions that take an id call it
// first.
void require_id(std::string_view id) {
  if (!is_transfer_id(id)) fail("invalid transfer id");
}

// The ending must match kSuffix in prune_transfers, or pruning would pass over these files.
std::string part_name(std::string_view id) {
  return std::string(id) + ".part";
}

// The private folder of partial files. It is made (owner only) when `create` is set; otherwise
// a missing folder gives an empty Fd. The folder itself must not be a symbolic link.
Fd open_transfer_folder(const fs::path& data_dir, bool create) {
  const fs::path folder = data_dir / kTransferFolder;
  // An existing folder is fine; the open below still checks that it is a real directory. Only the
  // last component is made, so data_dir itself must exist.
  if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("failed to open transfer folder: {}", os_error(errno));
  }
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (!create && errno == ENOENT) return Fd();
    fail("failed to open transfer folder: {}", os_error(errno));
  }
  return fd;
}

// Opens a partial file inside the folder, never through a symbolic link; it must be a regular
// file. A missing file gives an empty Fd unless O_CREAT is among the flags.
Fd open_partial(const Fd& folder, std::string_view id, int flags) {
  // The mode 0600 matters only when O_CREAT makes the file. O_TRUNC is not added here, so earlier
  // chunks survive a reopen.
  Fd fd(::openat(folder.get(), part_name(id).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ENOENT && !(flags & O_CREAT)) return Fd();
    fail("failed to open partial file: {}", os_error(errno));
  }
  // The check is made on the opened descriptor, so it describes the very file that is used
  // afterwards.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("failed to open partial file: {}", os_error(errno));
  if (!S_ISREG(st.st_mode)) fail("failed to open partial file: not a regular file");
  return fd;
}

std::uint64_t size_of(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("failed to read metadata: {}", os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// SHA-256 through OpenSSL: it uses the processor's SHA instructions where there are any, several
// times faster than a portable implementation on a file of hundreds of megabytes (both ends of a
// transfer hash the whole file while the user waits).
std::string hash_fd(const Fd& fd) {
  // The unique_ptr frees the context on each way out, including the throws from fail.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("failed to hash file");
  std::vector<std::uint8_t> block(kReadBlock);
  std::uint64_t offset = 0;
  for (;;) {
    // pread with its own offset leaves the descriptor's position alone, so finish_transfer can
    // hash a partial file and then copy it from the start through the same descriptor.
    ssize_t got = ::pread(fd.get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("failed to read: {}", os_error(errno));
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      fail("failed to hash file");
    }
    offset += static_cast<std::uint64_t>(got);
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) fail("failed to hash file");
  // SHA-256 gives 32 bytes, hence 64 hex characters.
  return crypto::to_hex(std::span<const std::uint8_t>(digest, length));
}

// Compares hex text without regard to ASCII case, so "AB12" equals "ab12"; texts of different
// length differ.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Copies the whole of `from` into the new file `to`, then flushes it.
void copy_contents(const Fd& from, const Fd& to) {
  std::vector<std::uint8_t> block(kReadBlock);
  std::uint64_t offset = 0;
  for (;;) {
    ssize_t got = ::pread(from.get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("failed to read: {}", os_error(errno));
    }
    if (got == 0) break;
    std::size_t put = 0;
    // One write may take fewer bytes than asked, so the rest of the block is offered again.
    while (put < static_cast<std::size_t>(got)) {
      ssize_t n = ::write(to.get(), block.data() + put, static_cast<std::size_t>(got) - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("failed to save file: {}", os_error(errno));
      }
      put += static_cast<std::size_t>(n);
    }
    offset += static_cast<std::uint64_t>(got);
  }
  // Flushed before the caller links the file under its final name, so that name does not appear
  // ahead of the contents.
  if (::fsync(to.get()) != 0) fail("failed to save file: {}", os_error(errno));
}

// Links `from` (in `from_dir`) into `save` under the first free numbered name; the link call
// fails with EEXIST rather than replace anything. Returns the name taken.
std::string link_under_free_name(int from_dir, const std::string& from, const Fd& save,
                                 std::string_view name) {
  // Only a taken name leads to another try; any other error would not be cured by a new name.
  // `from` keeps its old name too, and the caller removes it.
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string candidate = numbered_name(name, attempt);
    if (::linkat(from_dir, from.c_str(), save.get(), candidate.c_str(), 0) == 0) return candidate;
    if (errno != EEXIST) fail("failed to save file: {}", os_error(errno));
  }
  fail("failed to save file: no free name for {}", name);
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits, '-' and '_'. With no '/' or '.' possible, an id cannot
// lead out of the transfer folder, and with ".part" added it stays well under the name limit.
bool is_transfer_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A single path component only. A NUL is refused because the system calls would take the name as
// ending there.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Attempt 0 is the name itself; later ones put the number before the last extension: "photo.jpg"
// with 2 gives "photo (2).jpg", "a.tar.gz" with 1 gives "a.tar (1).gz". A leading dot does not
// start an extension, so ".profile" with 1 gives ".profile (1)".
std::string numbered_name(std::string_view name, int attempt) {
  if (attempt == 0) return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string stem(name.substr(0, dot));
  std::string_view extension = name.substr(dot);
  std::string suffix = fmt::format(" ({}){}", attempt, extension);
  // A long name loses the end of its stem (whole UTF-8 characters) to stay a valid name.
  if (stem.size() + suffix.size() > kMaxNameBytes) {
    // For example, 251 letters plus ".txt" with attempt 1: the suffix " (1).txt" takes 8 bytes, so
    // the stem is cut to 247 and the name is 255 bytes again. The loop then steps back while the
    // cut would fall inside a multi-byte character.
    std::size_t cut = suffix.size() < kMaxNameBytes ? kMaxNameBytes - suffix.size() : 0;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem + suffix;
}

std::uint64_t write_transfer_chunk(const fs::path& data_dir, std::string_view id,
                                   std::uint64_t offset, std::span<const std::uint8_t> data) {
  require_id(id);
  if (data.size() > kMaxTransferChunkBytes) fail("chunk too large ({} bytes)", data.size());
  // Written as a subtraction because offset + size could wrap around; the first test makes sure
  // that the subtraction cannot.
  if (offset > kMaxTransferBytes || data.size() > kMaxTransferBytes - offset) {
    fail("partial file would exceed {} bytes", kMaxTransferBytes);
  }
  Fd folder = open_transfer_folder(data_dir, true);
  Fd fd = open_partial(folder, id, O_WRONLY | O_CREAT);
  std::uint64_t size = size_of(fd);
  // Chunks may leave no gap. With 1000 bytes held, offset 1000 appends and offset 600 rewrites
  // from there, as when a chunk is sent again, but 1001 fails.
  if (offset > size) fail("offset {} is beyond the partial file's end ({})", offset, size);
  std::size_t put = 0;
  while (put < data.size()) {
    ssize_t n =
        ::pwrite(fd.get(), data.data() + put, data.size() - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("failed to write: {}", os_error(errno));
    }
    put += static_cast<std::size_t>(n);
  }
  // Rewriting earlier bytes does not shrink the file: with 1000 held, 300 bytes at 200 still give
  // 1000, while 300 bytes at 900 give 1200.
  return std::max(size, offset + data.size());
}

// A missing folder or partial file counts as 0 bytes, so a new transfer starts at offset 0.
std::uint64_t transfer_size(const fs::path& data_dir, std::string_view id) {
  require_id(id);
  Fd folder = open_transfer_folder(data_dir, false);
  if (!folder) return 0;
  Fd fd = open_partial(folder, id, O_RDONLY);
  return fd ? size_of(fd) : 0;
}

void delete_transfer(const fs::path& data_dir, std::string_view id) {
  require_id(id);
  Fd folder = open_transfer_folder(data_dir, false);
  if (!folder) return;
  // A file that is already gone counts as deleted, so the call can be repeated.
  if (::unlinkat(folder.get(), part_name(id).c_str(), 0) != 0 && errno != ENOENT) {
    fail("failed to delete partial file: {}", os_error(errno));
  }
}

std::size_t prune_transfers(const fs::path& data_dir, const std::vector<std::string>& keep) {
  Fd folder = open_transfer_folder(data_dir, false);
  if (!folder) return 0;
  // The listing gets its own descriptor: closedir closes it.
  int listing_fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) fail("failed to list partial files: {}", os_error(errno));
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    fail("failed to list partial files: {}", os_error(errno));
  }
  // Names are gathered first and removed after the listing is closed, so the folder does not
  // change while it is being read.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name(entry->d_name);
    constexpr std::string_view kSuffix = ".part";
    if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    auto id = name.substr(0, name.size() - kSuffix.size());
    // Files whose names part_name could not have produced from a valid id are left alone.
    if (!is_transfer_id(id)) continue;
    if (std::find(keep.begin(), keep.end(), id) == keep.end()) stale.emplace_back(name);
  }
  ::closedir(listing);
  std::size_t removed = 0;
  for (const auto& name : stale) {
    // Only files removed by this call are counted; one that vanished meanwhile is no error.
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0)
      ++removed;
    else if (errno != ENOENT)
      fail("failed to delete partial file: {}", os_error(errno));
  }
  return removed;
}

std::string hash_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below like anything
  // that is not a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) fail("failed to open file: {}", os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("failed to open file: {}", os_error(errno));
  if (!S_ISREG(st.st_mode)) fail("failed to open file: not a regular file");
  return hash_fd(fd);
}

std::string hash_transfer(const fs::path& data_dir, std::string_view id) {
  require_id(id);
  Fd folder = open_transfer_folder(data_dir, false);
  Fd fd = folder ? open_partial(folder, id, O_RDONLY) : Fd();
  // Unlike transfer_size, a missing partial file is an error here, since there is nothing to hash.
  if (!fd) fail("no partial file for transfer {}", id);
  return hash_fd(fd);
}

fs::path finish_transfer(const fs::path& data_dir, std::string_view id, const fs::path& save_dir,
                         std::string_view name, std::string_view expected_sha256) {
  require_id(id);
  if (!is_plain_file_name(name)) fail("invalid file name");
  Fd folder = open_transfer_folder(data_dir, false);
  Fd partial = folder ? open_partial(folder, id, O_RDONLY) : Fd();
  if (!partial) fail("no partial file for transfer {}", id);
  // On a mismatch the partial file stays in place, and the caller decides whether to delete it.
  if (!expected_sha256.empty() && !same_hex(hash_fd(partial), expected_sha256)) {
    fail("file hash mismatch");
  }
  // The chunks were written without a flush, so they are flushed here, before the file gets its
  // final name.
  if (::fsync(partial.get()) != 0) fail("failed to save file: {}", os_error(errno));

  std::error_code ec;
  fs::create_directories(save_dir, ec);
  if (ec) fail("failed to create dirs: {}", ec.message());
  // O_NOFOLLOW is left out here, so the save directory may itself be a symbolic link.
  Fd save(::open(save_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!save) fail("failed to open save directory: {}", os_error(errno));

  const std::string from = part_name(id);
  std::string saved;
  // Same file system: rename without replacing, trying the next name while one is taken.
  int error = EEXIST;
  // Goes on only while the name is taken; success sets error to 0, and any other code ends the
  // loop and picks the branch below.
  for (int attempt = 0; attempt < kMaxNameAttempts && error == EEXIST; ++attempt) {
    std::string candidate = numbered_name(name, attempt);
    if (::renameat2(folder.get(), from.c_str(), save.get(), candidate.c_str(), RENAME_NOREPLACE) ==
        0) {
      saved = candidate;
      error = 0;
    } else {
      error = errno;
    }
  }
  if (error == EEXIST) fail("failed to save file: no free name for {}", name);
  if (error == EINVAL || error == ENOSYS) {
    // A file system without no-replace renames: a hard link fails on an existing name too.
    saved = link_under_free_name(folder.get(), from, save, name);
    ::unlinkat(folder.get(), from.c_str(), 0);
  } else if (error == EXDEV) {
    // Another file system: copy into a hidden file beside the target, then link it in.
    std::random_device random;
    std::string temp;
    // Placed in the save directory because a hard link cannot cross file systems.
    Fd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
      temp = fmt::format(".{}.{:08x}.partial", id, random());
      out = Fd(::openat(save.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      // errno is still that of openat: neither Fd holds a descriptor after a failure, so no close
      // has run in between.
      if (!out && errno != EEXIST) fail("failed to save file: {}", os_error(errno));
    }
    if (!out) fail("failed to save file: {}", os_error(EEXIST));
    // If the copy or the link fails, the hidden file is removed and the partial file stays, so
    // finishing can be tried again.
    try {
      copy_contents(partial, out);
      saved = link_under_free_name(save.get(), temp, save, name);
    } catch (...) {
      ::unlinkat(save.get(), temp.c_str(), 0);
      throw;
    }
    ::unlinkat(save.get(), temp.c_str(), 0);
    ::unlinkat(folder.get(), from.c_str(), 0);
  } else if (error != 0) {
    fail("failed to save file: {}", os_error(error));
  }
  ::fsync(save.get());
  // Built from the name actually taken, which may carry a number.
  return save_dir / saved;
}

}  // namespace lumafern::files
