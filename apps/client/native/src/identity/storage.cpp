/*
 * Keeps the identity's files in one data directory: username and verifier for a derived identity,
 * the encrypted or plaintext key file, and the display name. Writes go through
 * write_file_atomically, so a reader finds the old contents or the new, not a mix. The read
 * helpers return an errno, and their callers decide whether a failure means "absent" or is thrown
 * as CommandError. Nothing is cached and no lock is taken here.
 */
#include "identity/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/errors.h"
#include "crypto/hex.h"
#include "crypto/seal.h"
#include "crypto/utf8.h"
#include "identity/credential.h"

namespace lumafern::identity {

namespace fs = std::filesystem;

namespace {

// The operating system's description of an error code, with the code.
std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
}

[[noreturn]] void fail_os(int code) {
  throw CommandError(os_error_text(code));
}

// Reads a whole file. Returns the errno of the failure, or 0.
int read_file(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // A failure further on can leave part of the file in `out`, so callers check the result before
  // using it.
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any byte was read; try again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return code;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

// Reads at most out.size() bytes of a file straight into `out` (a secret's own buffer, so no
// copy is left behind); returns the errno of the failure or 0, and the count read.
int read_file_prefix(const fs::path& path, crypto::SecretBuffer& out, std::size_t& count) {
  count = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // One read may deliver less than asked for. The loop ends at a full buffer or at the end of the
  // file, so a count below out.size() means the whole file was read.
  while (count < out.size()) {
    ssize_t n = ::read(fd, out.data() + count, out.size() - count);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return code;
    }
    if (n == 0) break;
    count += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return 0;
}

// The code points with Unicode's White_Space property. The zero width space 0x200b is not one of
// them, so trim keeps it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point of a valid UTF-8 sequence of `len` bytes at p.
char32_t code_point(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // The mask keeps the lead byte's payload bits, 0x7f >> 2 = 0x1f for two bytes. C2 A0 starts as
  // 0x02, then (0x02 << 6) | 0x20 = 0xa0, the no-break space.
  char32_t c = p[0] & (0x7f >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3f);
  return c;
}

// Expects the lead byte of valid UTF-8; a continuation byte is not detected and would count as 2.
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
  auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = sequence_length(bytes[begin]);
    if (!is_white_space(code_point(bytes + begin, len))) break;
    begin += len;
  }
  // From the back, step over continuation bytes (10xxxxxx) to the lead byte, then test the whole
  // code point. Text of white space only is already used up by the first loop and gives an empty
  // view.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xc0) == 0x80) --start;
    if (!is_white_space(code_point(bytes + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// A missing file, an unreadable one and invalid UTF-8 all give nullopt. The check also provides
// the valid text that trim depends on.
std::optional<std::string> read_text(const fs::path& path) {
  std::string text;
  if (read_file(path, text) != 0 || crypto::utf8_error(text)) return std::nullopt;
  return text;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Returns the errno or 0. write may accept only part of the data, so the loop goes on from what is
// done.
int write_all(int fd, std::string_view contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view contents, unsigned mode) {
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail_os(ec.value());

  std::array<std::uint8_t, 6> tag;
  crypto::random_bytes(tag);
  // In the target's own directory, because rename is atomic only within one file system. The 6
  // random bytes become 12 hex digits, and O_EXCL makes an already existing name an error instead
  // of overwriting it.
  const fs::path tmp = dir / ("." + path.filename().string() + "." + crypto::to_hex(tag) + ".tmp");
  // The mode is set at creation and kept by the rename, so a 0600 file is at no moment open to
  // others.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) fail_os(errno);
  int code = write_all(fd, contents);
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  // The descriptor is closed even after an error, and the first error is the one kept.
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) code = errno;
  if (code != 0) {
    ::unlink(tmp.c_str());
    fail_os(code);
  }
  // Make the rename itself durable; a failure here leaves the new file in place.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::optional<std::string> load_username(const fs::path& dir) {
  auto text = read_text(dir / kUsernameFile);
  if (!text) return std::nullopt;
  std::string_view name = trim(*text);
  // A blank file counts as no username, so lifecycle.cpp goes on to look for a key file.
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

void save_username(const fs::path& dir, std::string_view username) {
  write_file_atomically(dir / kUsernameFile, username);
}

// Not trimmed, unlike the username: an empty file gives an empty name, not nullopt.
std::optional<std::string> load_display_name(const fs::path& dir) {
  return read_text(dir / kDisplayNameFile);
}

void save_display_name(const fs::path& dir, std::string_view name) {
  write_file_atomically(dir / kDisplayNameFile, name);
}

void save_verifier(const fs::path& dir, const Identity& identity) {
  write_file_atomically(dir / kVerifierFile, verifier(identity.ed25519_public));
}

bool verify_identity(const fs::path& dir, const Identity& identity) {
  std::string text;
  // An unreadable verifier throws, so false means only that the stored text does not match this
  // identity.
  if (int code = read_file(dir / kVerifierFile, text); code != 0) fail_os(code);
  if (crypto::utf8_error(text)) fail("stream did not contain valid UTF-8");
  return trim(text) == verifier(identity.ed25519_public);
}

void save_username_and_verifier(const fs::path& dir, std::string_view username,
                                const Identity& identity) {
  const fs::path username_path = dir / kUsernameFile;
  std::string previous;
  // The raw bytes are kept, so that a rollback restores the file exactly, white space included.
  const bool had_previous = read_file(username_path, previous) == 0;
  save_username(dir, username);
  // Two files cannot be replaced in one step. A different username beside the old verifier would
  // make every unlock fail, so the username is put back when the verifier cannot be written.
  try {
    save_verifier(dir, identity);
  } catch (const CommandError&) {
    // Best effort: the verifier's error is the one reported.
    try {
      if (had_previous) {
        write_file_atomically(username_path, previous);
      } else {
        ::unlink(username_path.c_str());
      }
    } catch (const CommandError&) {
    }
    throw;
  }
}

bool encrypted_identity_exists(const fs::path& dir) {
  std::error_code ec;
  // The error_code overload does not throw; an error while looking gives false.
  return fs::exists(dir / kEncryptedKeyFile, ec);
}

bool plaintext_identity_exists(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / kPlaintextKeyFile, ec);
}

Identity load_identity_encrypted(const fs::path& dir, std::string_view password) {
  std::string blob;
  if (int code = read_file(dir / kEncryptedKeyFile, blob); code != 0) {
    fail("failed to read key file: {}", os_error_text(code));
  }
  crypto::Secret<32> secret = decrypt_key(
      std::span(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()), password);
  // Only the secret is in the file; both key pairs are computed again.
  return Identity::from_secret_bytes(secret.span());
}

void save_identity_encrypted(const fs::path& dir, const Identity& identity,
                             std::string_view password) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) fail_os(ec.value());
  // Sealing comes before the write, so a failed derivation leaves an existing key file untouched.
  auto blob = encrypt_key(identity.secret, password);
  write_file_atomically(dir / kEncryptedKeyFile, as_text(blob), 0600);
}

// The result is ignored, as rotate_identity also calls this when there is no such file.
void remove_encrypted_identity(const fs::path& dir) {
  ::unlink((dir / kEncryptedKeyFile).c_str());
}

Identity migrate_plaintext_identity(const fs::path& dir, std::string_view password) {
  // One byte more than a key, to tell a longer file from a 32-byte one.
  crypto::SecretBuffer bytes(33);
  std::size_t count = 0;
  if (int code = read_file_prefix(dir / kPlaintextKeyFile, bytes, count); code != 0) {
    fail("failed to read old key: {}", os_error_text(code));
  }
  // A 40-byte file stops at count 33 and a 20-byte one at 20; both are refused before anything is
  // written.
  if (count != 32) fail("old key file has invalid length");
  Identity identity =
      Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  save_identity_encrypted(dir, identity, password);
  // Only now, with the encrypted file in place, may the plaintext one go: an earlier failure
  // leaves the key readable for another try. If this unlink fails, both files remain and
  // unlock_identity can open the encrypted one.
  if (::unlink((dir / kPlaintextKeyFile).c_str()) != 0) {
    fail("failed to remove old key file: {}", os_error_text(errno));
  }
  return identity;
}

// Failures are ignored, since an installation normally lacks some of these files.
void clear_all_identity_files(const fs::path& dir) {
  for (const char* name :
       {kUsernameFile, kVerifierFile, kEncryptedKeyFile, kPlaintextKeyFile, kDisplayNameFile}) {
    ::unlink((dir / name).c_str());
  }
}

}  // namespace lumafern::identity
