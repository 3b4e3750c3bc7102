#pragma once

// The wire protocol between clients and this server: every frame is one JSON object in a text
// frame with a string field `type`. Pure helpers only (no I/O), shared by the server, the load
// tool and the tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumafern::signaling {

using Json = nlohmann::ordered_json;

inline constexpr int kProtocolVersion = 2;
// Largest frame in either direction, in UTF-16 code units (the client measures JavaScript
// string length).
inline constexpr std::size_t kMaxMessageChars = 65536;
// Largest `servers` and `peers` arrays a client accepts in a network map.
inline constexpr std::size_t kMaxMapEntries = 5000;
inline constexpr std::size_t kMaxDisplayNameChars = 50;
inline constexpr std::size_t kMaxDeviceIdChars = 128;
// Nesting depth accepted in a frame; signal payloads are flat objects.
inline constexpr int kMaxJsonDepth = 16;

using PeerKey = std::array<uint8_t, 32>;

struct GeoPoint {
  double lat = 0;
  double lng = 0;
};

std::string to_hex(const uint8_t* data, std::size_t n);
// Decodes hex of either case into exactly `n` bytes; false on any other input.
bool from_hex(std::string_view hex, uint8_t* out, std::size_t n);
// A `PeerId`: 64 hex digits naming a 32-byte Ed25519 public key.
std::optional<PeerKey> parse_peer_id(std::string_view text);

// Length of UTF-8 text counted in UTF-16 code units.
std::size_t utf16_length(std::string_view utf8);
// Number of Unicode code points in UTF-8 text.
std::size_t code_points(std::string_view utf8);
// True when no array or object in the JSON text nests deeper than max_depth (strings are
// skipped, so brackets inside them do not count).
bool json_depth_within(std::string_view text, int max_depth);

// A position: an object with finite numeric `lat` in [-90, 90] and `lng` in [-180, 180].
std::optional<GeoPoint> parse_geo(const Json& value);
Json geo_json(const std::optional<GeoPoint>& geo);

// The raw text of a few top-level members of a JSON object, as they appear in the frame (string
// values keep their quotes). Used to route and relay `signal` frames without building a
// document; `object` is false when the text is not a plain object this scanner understands,
// and the caller then parses it fully: also when one of these keys is given twice or a key is
// written with escapes, so that the fields read here are always those the full parse reads. The
// text must be validated as JSON separately.
struct TopLevelFields {
  bool object = false;
  std::string_view type;
  std::string_view target_peer_id;
  std::string_view payload;
};
TopLevelFields scan_top_level(std::string_view text);

// Frame texts the server sends.
namespace frames {
std::string error(std::string_view message);
std::string challenge(std::string_view nonce_hex);
std::string ping();
std::string connect_result(std::string_view target, bool connected, std::string_view reason);
std::string signal(std::string_view from_peer_hex, std::string_view payload_json);
std::string contact_request(std::string_view from_peer_hex, std::string_view display_name);
std::string ice_servers(const Json& servers);
}  // namespace frames

}  // namespace lumafern::signaling
