#pragma once

// Where a frame for an identity goes when several instances share one Redis server: to the
// connections of this instance, to the other instances that hold a live registration of the
// identity, or nowhere ("peer not online"). Pure decisions, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.h"

namespace lumafern::signaling::routing {

// An instance that registered the identity, and when that entry lapses unless refreshed
// (Unix time in milliseconds).
struct Holder {
  std::string instance;
  int64_t expires_ms = 0;
};

struct Route {
  bool local = false;                  // delivered to connections of this instance
  std::vector<std::string> instances;  // other instances to hand the frame to
  bool online() const { return local || !instances.empty(); }
};

// `local_deliveries`: connections here that took the frame; `holders`: the shared registry's
// entries for the identity (none when Redis cannot be reached).
Route route(std::size_t local_deliveries, const std::vector<Holder>& holders,
            std::string_view self_instance, int64_t now_ms);

// A frame relayed to another instance: the target's PeerId in hex, then the frame's text.
std::string encode_relay(std::string_view target_hex, std::string_view frame_text);
std::optional<std::pair<PeerKey, std::string_view>> decode_relay(std::string_view message);

// Redis names.
std::string peer_key(std::string_view peer_hex);
std::string relay_channel(std::string_view instance);
inline constexpr const char* kServersKey = "lumafern:servers";

}  // namespace lumafern::signaling::routing
