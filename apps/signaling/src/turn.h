#pragma once

// Time-limited TURN credentials for a TURN server that shares a secret with this server: the
// username is "<expiry unix time>:<peer id>" and the password the Base64 of HMAC-SHA1 of the
// username keyed with the secret, which the TURN server recomputes to check a login.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "protocol.h"

namespace lumafern::signaling {

struct TurnCredential {
  std::string username;
  std::string credential;
};

TurnCredential turn_credential(std::string_view secret, std::string_view peer_hex,
                               int64_t expires_unix);

// The `ice-servers` list for one client: the configured list, then the TURN servers with a
// credential for `peer_hex` that expires `cfg.turn_ttl` after `now_unix`.
Json ice_servers_for(const Config& cfg, std::string_view peer_hex, int64_t now_unix);

}  // namespace lumafern::signaling
