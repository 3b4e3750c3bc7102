#pragma once

// Received files on their way to the save directory. Each incoming transfer is written, chunk by
// chunk, to a partial file in the private folder "transfers" of the data directory, named after
// a transfer id that only ever names a file in that folder (never a path). A finished partial
// file is moved into the save directory under a name that replaces nothing. Each function throws
// CommandError with the command's error text.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumafern::files {

// The largest file a transfer holds, and so the largest partial file.
inline constexpr std::uint64_t kMaxTransferBytes = 209715200;
// The most bytes one write_transfer_chunk call takes.
inline constexpr std::size_t kMaxTransferChunkBytes = 262144;
// The most "name (n).ext" names tried before giving up.
inline constexpr int kMaxNameAttempts = 10000;

// True for 1 to 128 ASCII letters, digits, "-" and "_": a ULID, a UUID, or an id built from
// them. Nothing else is a transfer id.
bool is_transfer_id(std::string_view id);

// True for a name that is one path component: 1 to 255 bytes, no "/" or NUL, not "." or "..".
bool is_plain_file_name(std::string_view name);

// The name tried as the `attempt`th choice for `name`: the name itself for 0, then
// "stem (n).ext" (the extension is what follows the last ".", unless the name starts with it).
std::string numbered_name(std::string_view name, int attempt);

// Writes `data` at `offset` into the transfer's partial file (created when absent), which may
// not leave a gap (`offset` at most the current size) nor grow beyond kMaxTransferBytes.
// Returns the partial file's size afterwards.
std::uint64_t write_transfer_chunk(const std::filesystem::path& data_dir, std::string_view id,
                                   std::uint64_t offset, std::span<const std::uint8_t> data);

// The partial file's size; 0 when there is none.
std::uint64_t transfer_size(const std::filesystem::path& data_dir, std::string_view id);

// Removes the partial file; nothing happens when there is none.
void delete_transfer(const std::filesystem::path& data_dir, std::string_view id);

// Removes every partial file whose transfer id is not in `keep` (transfers that no record names
// any more, e.g. left by a transfer that ended while the app was closing). Returns how many went.
std::size_t prune_transfers(const std::filesystem::path& data_dir,
                            const std::vector<std::string>& keep);

// Lower-case hexadecimal SHA-256 of a regular file (read in pieces, never held whole), or of a
// transfer's partial file.
std::string hash_file(const std::string& path);
std::string hash_transfer(const std::filesystem::path& data_dir, std::string_view id);

// Moves the partial file into `save_dir` as `name`, or "name (1).ext", "name (2).ext", … when
// that is taken: an existing file is never replaced, and the name is claimed atomically. When
// `expected_sha256` is not empty the partial file must have that hash (either case), else the
// call fails with "file hash mismatch" and moves nothing. Returns the saved file's path.
std::filesystem::path finish_transfer(const std::filesystem::path& data_dir, std::string_view id,
                                      const std::filesystem::path& save_dir, std::string_view name,
                                      std::string_view expected_sha256);

}  // namespace lumafern::files
