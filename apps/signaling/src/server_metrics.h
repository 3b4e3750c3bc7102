#pragma once

// Everything the server counts, declared in one place. A new metric is one member below (its
// name, help text and, for a labelled counter, the label and every value it can take) and an
// inc() where the event happens; gauges get their reader in Server::Impl::start. Labels are
// fixed lists: never a peer id, an address or any other text from a client.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.h"

namespace lumafern::signaling {

// Message types of the protocol, both directions; `invalid` counts frames refused before their
// type's action (not JSON, unknown type, bad fields, not yet registered).
enum class FrameType : std::size_t {
  register_,
  challenge,
  challenge_response,
  ice_servers,
  network_map,
  ping,
  pong,
  signal,
  connect_to_peer,
  connect_result,
  contact_request,
  geo_update,
  mailbox,  // every mailbox-* frame
  error,
  invalid,
};
inline constexpr std::array<std::string_view, 15> kFrameTypeNames = {
    "register",       "challenge",       "challenge-response",
    "ice-servers",    "network-map",     "ping",
    "pong",           "signal",          "connect-to-peer",
    "connect-result", "contact-request", "geo-update",
    "mailbox",        "error",           "invalid"};
static_assert(kFrameTypeNames.size() == static_cast<std::size_t>(FrameType::invalid) + 1);

// Why the server refused a connection, a frame or a relay.
enum class Refusal : std::size_t {
  max_connections,       // closed right after accept: --max-connections reached
  bad_request,           // an HTTP request that does not parse
  protocol_error,        // a WebSocket protocol violation or a binary frame
  message_too_big,       // a frame over the size limit
  invalid_message,       // not JSON, nested too deeply, unknown type or bad fields
  not_registered,        // a registered client's message before registration
  register_invalid,      // a `register` with bad fields
  challenge_failed,      // a signature that does not verify
  registration_timeout,  // no verified registration in time
  rate_limited,          // a frame dropped by the per-connection rate limit
  rate_limit_close,      // a connection closed for flooding past the limit
  relay_too_large,       // a relayed frame that would outgrow the limit
  peer_not_online,       // a relay for an identity nobody holds
  slow_consumer,         // a client that does not read its queue
  pong_timeout,          // no `pong` in time
};
inline constexpr std::array<std::string_view, 15> kRefusalNames = {
    "max_connections",      "bad_request",    "protocol_error",   "message_too_big",
    "invalid_message",      "not_registered", "register_invalid", "challenge_failed",
    "registration_timeout", "rate_limited",   "rate_limit_close", "relay_too_large",
    "peer_not_online",      "slow_consumer",  "pong_timeout"};
static_assert(kRefusalNames.size() == static_cast<std::size_t>(Refusal::pong_timeout) + 1);

// Where a relayed frame went.
enum class Route : std::size_t {
  local,          // to connections of this instance
  to_instance,    // published to another instance sharing Redis
  from_instance,  // from another instance to connections here
};
inline constexpr std::array<std::string_view, 3> kRouteNames = {"local", "to_instance",
                                                                "from_instance"};

template <std::size_t N>
std::vector<std::string> label_values(const std::array<std::string_view, N>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

struct ServerMetrics {
  metrics::Registry registry;

  metrics::Gauge connections{registry, "lumafern_signaling_connections",
                             "Open client sockets, those still in the handshake included."};
  metrics::Gauge registered_connections{registry, "lumafern_signaling_registered_connections",
                                        "Connections with a verified identity (one per device)."};
  metrics::Gauge identities{registry, "lumafern_signaling_identities",
                            "Distinct identities registered here (the peers of /health)."};
  metrics::Gauge nodes{registry, "lumafern_signaling_nodes",
                       "Servers in the network map (the nodes of /health)."};
  metrics::Gauge redis_up{
      registry, "lumafern_signaling_redis_up",
      "1 while both connections to the shared Redis server are up (only with --redis)."};
  metrics::Gauge uptime{registry, "lumafern_signaling_uptime_seconds",
                        "Seconds since the server started."};

  metrics::Counter registrations{registry, "lumafern_signaling_registrations_total",
                                 "Registrations verified by their challenge signature."};
  metrics::Counter frames_received{registry, "lumafern_signaling_frames_received_total",
                                   "Text frames read from clients, by message type.", "type",
                                   label_values(kFrameTypeNames)};
  metrics::Counter frames_sent{registry, "lumafern_signaling_frames_sent_total",
                               "Text frames queued for clients, by message type.", "type",
                               label_values(kFrameTypeNames)};
  metrics::Counter relays{registry, "lumafern_signaling_relays_total",
                          "Relayed signal and contact-request frames, by route.", "route",
                          label_values(kRouteNames)};
  metrics::Counter refusals{registry, "lumafern_signaling_refusals_total",
                            "Connections, frames and relays refused, by reason.", "reason",
                            label_values(kRefusalNames)};
};

}  // namespace lumafern::signaling
