/*
 * Turns a request target into a frontend file ready to serve, from a table compiled into the
 * program. The target is reduced to a table key, which a binary search looks up; a miss falls back
 * to the index page. The entry found gives the MIME type and the compressed bytes, which are
 * unpacked afresh on each call.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace lumafern::shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "/assets/a%20b.js?x#y" -> "assets/a b.js"; "/" -> "index.html".
std::string table_key(std::string_view target) {
  // Cut before decoding, so an escaped "%3F" stays part of the file name instead of starting a
  // query.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    int hi = 0, lo = 0;
    // An escape needs two hex digits after it; otherwise the '%' is kept as it stands. For "%20",
    // 2 * 16 + 0 = 32, a space.
    if (target[i] == '%' && i + 2 < target.size() && (hi = hex_value(target[i + 1])) >= 0 &&
        (lo = hex_value(target[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += target[i];
    }
  }
  std::size_t start = out.find_first_not_of('/');
  out = start == std::string::npos ? std::string() : out.substr(start);
  if (out.empty() || out.back() == '/') out += "index.html";
  return out;
}

// lower_bound yields the first path not below the key, which may be a different one, hence the
// equality test. The table must be in plain byte order, as compared here.
const EmbeddedAsset* lookup(std::string_view key, std::span<const EmbeddedAsset> table) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
  return it != table.end() && it->path == key ? &*it : nullptr;
}

}  // namespace

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".wasm", "application/wasm"},
  }};
  auto dot = path.rfind('.');
  // A dot in a directory name is no extension: "v1.2/readme" gets the default type.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

std::string brotli_decompress(const unsigned char* data, std::size_t size) {
  std::string out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::runtime_error("brotli: out of memory");
  std::size_t avail_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 64 * 1024> chunk;
  // The whole input is given at the start, so a decoder asking for more of it means a truncated
  // stream; that ends the loop too and is reported as corrupt.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) throw std::runtime_error("brotli: corrupt asset");
  return out;
}

std::optional<Asset> find_asset(std::string_view target, std::span<const EmbeddedAsset> table) {
  std::string key = table_key(target);
  const EmbeddedAsset* found = lookup(key, table);
  if (!found) found = lookup("index.html", table);
  if (!found) return std::nullopt;
  // Type and path come from the entry found: a missing "/x.png" is answered as index.html with
  // text/html.
  return Asset{found->path, mime_type(found->path), brotli_decompress(found->data, found->size)};
}

}  // namespace lumafern::shell
