/*
 * Converts and checks the text of incoming frames and builds the text of outgoing ones, with no
 * state kept between calls. Hex decoding underlies peer ids, and value_end() gives
 * scan_top_level() the extent of each member so it can pick out raw slices without a full parse.
 * Those slices are views into the caller's text and must not outlive it. Outgoing frames are
 * joined by hand in most cases: free text goes through quoted(), while hex and payload JSON are
 * pasted unchanged, so callers must pass them well formed.
 */
#include "protocol.h"

#include <cmath>
#include <cstring>

namespace lumafern::signaling {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON string literal of `text` (quotes and escapes included).
std::string quoted(std::string_view text) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string to_hex(const uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

bool from_hex(std::string_view hex, uint8_t* out, std::size_t n) {
  // Checking the length first keeps the indexing in bounds and rejects odd lengths. A bad digit
  // further on leaves `out` partly written, so callers must discard it on false.
  if (hex.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "4f", hi is 4 and lo is 15, giving 64 + 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<PeerKey> parse_peer_id(std::string_view text) {
  PeerKey key{};
  if (!from_hex(text, key.data(), key.size())) return std::nullopt;
  return key;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  // ASCII eight bytes at a time: each byte is one code unit.
  for (; i + 8 <= utf8.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, utf8.data() + i, 8);
    // A set high bit marks a non-ASCII byte. `i` stays at the start of this block, so the loop
    // below counts it again from there, along with any tail shorter than eight bytes.
    if (word & 0x8080808080808080ull) break;
    n += 8;
  }
  for (; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if ((c & 0xC0) != 0x80) ++n;  // every lead byte starts a code point
    // The four bytes F0 9F 98 80 count once as a lead byte and once here, so 2 units; a three-byte
    // character counts 1.
    if ((c & 0xF8) == 0xF0) ++n;  // four-byte sequences need a surrogate pair
  }
  return n;
}

std::size_t code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// Brackets are counted, not matched by kind, so true says nothing about whether the text is valid
// JSON. With max_depth 2, `[[[` fails at the third bracket.
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End of the JSON value starting at text[i] (one past it), or npos when it is not a string,
// object, array or plain scalar this scanner can delimit.
std::size_t value_end(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  char c = text[i];
  if (c == '"') {
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t j = i; j < text.size(); ++j) {
      char d = text[j];
      if (in_string) {
        if (d == '\\') {
          ++j;
        } else if (d == '"') {
          in_string = false;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // For `{"a":[1]}` the depth goes 1, 2, 1, 0, and the value ends after the last brace.
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  // A scalar runs to a comma, closing brace or space. An empty run is npos, which makes `{"a":,`
  // fail. A closing bracket is no stop, as this is called only for members of the outer object.
  std::size_t j = i;
  while (j < text.size() && text[j] != ',' && text[j] != '}' && !is_space(text[j])) ++j;
  return j == i ? std::string_view::npos : j;
}

}  // namespace

// Fields are handed back only once the closing brace is reached; a failure midway returns a fresh
// TopLevelFields, so no half-read result escapes. Text after that brace is not looked at.
TopLevelFields scan_top_level(std::string_view text) {
  TopLevelFields f;
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '{') return f;
  ++i;
  skip();
  if (i < text.size() && text[i] == '}') {
    f.object = true;
    return f;
  }
  while (i < text.size()) {
    std::size_t key_end = value_end(text, i);
    // This also refuses a trailing comma, since the next character is then a brace and not a
    // quote.
    if (text[i] != '"' || key_end == std::string_view::npos) return TopLevelFields{};
    // Drops both quotes: for `{"type":1}`, i is 1 and key_end 7, so the key has 7 - 1 - 2 = 4
    // characters.
    std::string_view key = text.substr(i + 1, key_end - i - 2);
    // An escaped key may spell one of ours; only the full parse reads it right.
    if (key.find('\\') != std::string_view::npos) return TopLevelFields{};
    i = key_end;
    skip();
    if (i >= text.size() || text[i] != ':') return TopLevelFields{};
    ++i;
    skip();
    std::size_t end = value_end(text, i);
    if (end == std::string_view::npos) return TopLevelFields{};
    std::string_view value = text.substr(i, end - i);
    // A key of ours given twice: the full parse takes the last one, so it decides.
    auto take = [&](std::string_view& field) {
      // Empty can stand for "not seen yet" because value_end() never yields an empty range; even
      // an empty string keeps its two quotes.
      if (!field.empty()) return false;
      field = value;
      return true;
    };
    if ((key == "type" && !take(f.type)) || (key == "targetPeerId" && !take(f.target_peer_id)) ||
        (key == "payload" && !take(f.payload))) {
      return TopLevelFields{};
    }
    i = end;
    skip();
    if (i >= text.size()) return TopLevelFields{};
    if (text[i] == '}') {
      f.object = true;
      return f;
    }
    if (text[i] != ',') return TopLevelFields{};
    ++i;
    skip();
  }
  return TopLevelFields{};
}

std::optional<GeoPoint> parse_geo(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto lat = value.find("lat");
  auto lng = value.find("lng");
  if (lat == value.end() || lng == value.end() || !lat->is_number() || !lng->is_number()) {
    return std::nullopt;
  }
  GeoPoint g{lat->get<double>(), lng->get<double>()};
  // NaN passes every range comparison here, so finiteness needs its own test.
  if (!std::isfinite(g.lat) || !std::isfinite(g.lng) || g.lat < -90 || g.lat > 90 || g.lng < -180 ||
      g.lng > 180) {
    return std::nullopt;
  }
  return g;
}

Json geo_json(const std::optional<GeoPoint>& geo) {
  if (!geo) return nullptr;
  return Json{{"lat", geo->lat}, {"lng", geo->lng}};
}

namespace frames {

std::string error(std::string_view message) {
  return R"({"type":"error","message":)" + quoted(message) + "}";
}

std::string challenge(std::string_view nonce_hex) {
  return R"({"type":"challenge","nonce":")" + std::string(nonce_hex) + "\"}";
}

std::string ping() {
  return R"({"type":"ping"})";
}

std::string connect_result(std::string_view target, bool connected, std::string_view reason) {
  std::string out = R"({"type":"connect-result","targetPeerId":)" + quoted(target) +
                    R"(,"connected":)" + (connected ? "true" : "false");
  // An empty reason leaves the member out altogether.
  if (!reason.empty()) out += R"(,"reason":)" + quoted(reason);
  out += "}";
  return out;
}

std::string signal(std::string_view from_peer_hex, std::string_view payload_json) {
  std::string out;
  // The fixed text takes 44 characters and a peer id 64, so 120 spares a reallocation.
  out.reserve(payload_json.size() + 120);
  out += R"({"type":"signal","fromPeerId":")";
  out += from_peer_hex;
  out += R"(","payload":)";
  out += payload_json;
  out += "}";
  return out;
}

std::string contact_request(std::string_view from_peer_hex, std::string_view display_name) {
  return R"({"type":"contact-request","fromPeerId":")" + std::string(from_peer_hex) +
         R"(","displayName":)" + quoted(display_name) + "}";
}

std::string ice_servers(const Json& servers) {
  // This dump() throws on invalid UTF-8, unlike quoted(), so `servers` must hold valid text.
  return Json{{"type", "ice-servers"}, {"servers", servers}}.dump();
}

}  // namespace frames

}  // namespace lumafern::signaling
