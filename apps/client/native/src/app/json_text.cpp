/*
 * Appends JSON text straight to the caller's string, without building a Json value in the usual
 * case. append_json_string copies stretches of plain text whole and breaks them only for escapes;
 * text that is not valid UTF-8 is handed to the JSON library instead.
 */
#include "app/json_text.h"

#include <fmt/format.h>

#include "app/json.h"

namespace lumafern {

namespace {

// Length of the well-formed UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when it is
// not well formed (overlong, surrogate, above U+10FFFF, truncated).
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > avail) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // The smallest code point that needs each length, indexed by len. The bytes C0 80 decode to 0,
  // below 0x80, so they are overlong and refused.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

const char* short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Lets an invalid byte found late undo everything appended so far, the opening quote included.
  const std::size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  // run is where the text not yet copied begins, and i scans ahead. For a"b the quote at 1 flushes
  // a, its escape follows, run becomes 2, and b is copied after the loop.
  std::size_t run = 0, i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(p + i, n - i);
      if (len == 0) {
        // Rare: let the JSON library apply its replacement rules to the whole string.
        out.resize(start);
        out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (const char* e = short_escape(c)) {
      out += e;
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
}

void append_json_int(std::string& out, std::int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}", value);
}

}  // namespace lumafern
