#include "routing.h"

#include <algorithm>

namespace lumafern::signaling::routing {

Route route(std::size_t local_deliveries, const std::vector<Holder>& holders,
            std::string_view self_instance, int64_t now_ms) {
  Route r;
  r.local = local_deliveries > 0;
  for (const auto& h : holders) {
    // This instance's own entry is answered by the local registry, which is exact; a lapsed
    // entry belongs to an instance that stopped refreshing it (gone, or cut off from Redis).
    if (h.instance == self_instance || h.expires_ms <= now_ms || h.instance.empty()) continue;
    if (std::find(r.instances.begin(), r.instances.end(), h.instance) != r.instances.end()) {
      continue;
    }
    r.instances.push_back(h.instance);
  }
  return r;
}

std::string encode_relay(std::string_view target_hex, std::string_view frame_text) {
  std::string out;
  out.reserve(target_hex.size() + frame_text.size());
  out.append(target_hex);
  out.append(frame_text);
  return out;
}

std::optional<std::pair<PeerKey, std::string_view>> decode_relay(std::string_view message) {
  if (message.size() <= 64) return std::nullopt;
  auto key = parse_peer_id(message.substr(0, 64));
  if (!key) return std::nullopt;
  return std::make_pair(*key, message.substr(64));
}

std::string peer_key(std::string_view peer_hex) {
  return "lumafern:peer:" + std::string(peer_hex);
}

std::string relay_channel(std::string_view instance) {
  return "lumafern:relay:" + std::string(instance);
}

}  // namespace lumafern::signaling::routing
