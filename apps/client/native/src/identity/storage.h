#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "identity/identity.h"

namespace lumafern::identity {

// The identity files of the data directory. Failures throw CommandError whose text is the
// operating system's description and code ("No such file or directory (os error 2)") unless
// a prefix is named.
inline constexpr const char* kUsernameFile = "username.txt";
inline constexpr const char* kDisplayNameFile = "display_name.txt";
inline constexpr const char* kVerifierFile = "identity.verifier";
inline constexpr const char* kEncryptedKeyFile = "identity.key.enc";
inline constexpr const char* kPlaintextKeyFile = "identity.key";

// The stored username with white space trimmed at both ends; none when the file is missing,
// unreadable, not UTF-8 or blank.
std::optional<std::string> load_username(const std::filesystem::path& dir);
void save_username(const std::filesystem::path& dir, std::string_view username);

// The stored display name exactly as written; none when missing or unreadable.
std::optional<std::string> load_display_name(const std::filesystem::path& dir);
void save_display_name(const std::filesystem::path& dir, std::string_view name);

void save_verifier(const std::filesystem::path& dir, const Identity& identity);
// Whether the stored verifier (trimmed, compared case-sensitively) is this identity's.
bool verify_identity(const std::filesystem::path& dir, const Identity& identity);

// Writes the username and then the verifier of `identity`. When the verifier cannot be
// written, the previous username file is put back before the error is thrown, so the stored
// pair never names one identity's username with another's verifier.
void save_username_and_verifier(const std::filesystem::path& dir, std::string_view username,
                                const Identity& identity);

bool encrypted_identity_exists(const std::filesystem::path& dir);
bool plaintext_identity_exists(const std::filesystem::path& dir);

// Opens "identity.key.enc" with the password. Throws "failed to read key file: {}" or the
// messages of decrypt_key. The file is only read.
Identity load_identity_encrypted(const std::filesystem::path& dir, std::string_view password);
// Seals the identity's secret under the password into "identity.key.enc" (mode 0600).
void save_identity_encrypted(const std::filesystem::path& dir, const Identity& identity,
                             std::string_view password);
// Deletes "identity.key.enc", ignoring every failure.
void remove_encrypted_identity(const std::filesystem::path& dir);

// Turns the plaintext "identity.key" of an older installation into "identity.key.enc" under
// the password, then deletes the plaintext file. Throws "failed to read old key: {}",
// "old key file has invalid length", the errors of save_identity_encrypted or
// "failed to remove old key file: {}".
Identity migrate_plaintext_identity(const std::filesystem::path& dir, std::string_view password);

// Deletes every identity file, ignoring failures.
void clear_all_identity_files(const std::filesystem::path& dir);

// Writes a whole file crash-safely: a temporary file in the same directory (created with
// `mode`, subject to the umask) is written, flushed to disk and renamed over `path`; the data
// directory and missing parents are created first. Throws CommandError with the OS error.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                           unsigned mode = 0666);

}  // namespace lumafern::identity
