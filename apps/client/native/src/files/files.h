#pragma once

// Local file access for file transfer: listing one directory, reading a chunk of a file to
// send, and saving a received file inside the save directory. Each function throws
// CommandError with the command's error text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/json.h"

namespace lumafern::files {

// The most one read_file_chunk call returns.
inline constexpr std::size_t kMaxChunkBytes = 262144;

struct FileEntry {
  std::string name;  // invalid UTF-8 replaced with U+FFFD
  std::uint64_t size = 0;
  bool is_dir = false;  // a symbolic link is never a directory here
  std::string path;
};

// The entries of one directory (hidden ones left out): directories first, then by lower-cased
// name byte by byte; equal names keep the order the system returned them in.
std::vector<FileEntry> list_directory(const std::string& path);
Json to_json(const std::vector<FileEntry>& entries);

// At most min(length, kMaxChunkBytes) bytes from `offset`, as standard padded Base64. Anything
// but a regular file (a directory, a FIFO, a device) fails with "failed to open file: not a
// regular file" without being read.
std::string read_file_chunk(const std::string& path, std::uint64_t offset, std::uint64_t length);
// The same bytes, as they are.
std::vector<std::uint8_t> read_file_bytes(const std::string& path, std::uint64_t offset,
                                          std::uint64_t length);

// The directory received files are saved to: the user's desktop directory (on Linux
// XDG_DESKTOP_DIR from user-dirs.dirs, else ~/Desktop).
std::filesystem::path save_directory();

// Writes `data` as the file at `path`, which must lie inside the save directory. The file
// appears under its name only once it is completely written.
void save_file(const std::string& path, const std::vector<std::uint8_t>& data);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& text);

}  // namespace lumafern::files
