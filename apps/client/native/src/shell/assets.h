#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumafern::shell {

// One file of the built frontend, compressed with Brotli, compiled into the program.
struct EmbeddedAsset {
  const char* path;  // relative to the frontend's root, '/' separators: "assets/index-1a2b.js"
  const unsigned char* data;
  std::size_t size;
};

// The table generated at build time, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// A file ready to serve.
struct Asset {
  std::string path;  // the table key it was found under
  std::string_view mime;
  std::string body;  // decompressed
};

// The MIME type for a file name, by extension (text types carry "; charset=utf-8").
std::string_view mime_type(std::string_view path);

// Looks a request target ("/", "/assets/x.js?v=1", "/a%20b.png") up in `table`. A path that is
// not in the table answers "index.html" (the frontend routes on its own). Never touches the
// disk. Returns nullopt only when the table has no "index.html" either.
std::optional<Asset> find_asset(std::string_view target, std::span<const EmbeddedAsset> table);
inline std::optional<Asset> find_asset(std::string_view target) {
  return find_asset(target, embedded_assets());
}

// Decompresses one Brotli stream; throws std::runtime_error when it is corrupt.
std::string brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace lumafern::shell
