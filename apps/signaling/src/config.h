#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"
#include "mailbox.h"
#include "protocol.h"

namespace lumafern::signaling {

inline constexpr uint16_t kDefaultPort = 7730;

// Another server of the network, listed in the network map.
struct NetworkServer {
  std::string url;
  std::optional<GeoPoint> geo;
  std::optional<std::string> version;
};

struct Config {
  std::string host = "127.0.0.1";
  uint16_t port = kDefaultPort;
  // The URL clients use to reach this server; empty means ws://<host>:<port>.
  std::string public_url;
  std::optional<GeoPoint> geo;
  Json ice_servers = Json::array();
  std::vector<NetworkServer> network;

  unsigned threads = 0;  // 0: one per core
  std::size_t max_connections = 16384;
  double rate_limit = 100;   // messages per second per connection; 0 disables the limit
  double rate_burst = 1000;  // messages a connection may send at once
  std::size_t max_queue_bytes = std::size_t{1} << 20;
  std::size_t max_message_chars = kMaxMessageChars;
  std::size_t max_unregistered_message_chars = 4096;

  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds registration_timeout{10000};
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds pong_timeout{10000};
  std::chrono::milliseconds map_debounce{1000};

  LogLevel log_level = LogLevel::info;

  // Several instances sharing one Redis server: where each identity is registered, relays
  // between instances and the servers of the map. Empty: this server runs alone.
  std::string redis_host;
  uint16_t redis_port = 0;
  // This instance's name in Redis; empty picks a random one at start.
  std::string instance_id;
  // How long a registration entry lives in Redis without being refreshed (refreshed every
  // third of it).
  std::chrono::milliseconds presence_ttl{30000};

  // Envelopes kept for offline identities.
  MailboxLimits mailbox;

  // TURN servers that take credentials made with a shared secret: every client gets its own
  // username and password in `ice-servers`, valid for `turn_ttl`.
  std::vector<std::string> turn_urls;
  std::string turn_secret;
  std::chrono::seconds turn_ttl{86400};
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLine {
  Config config;
  bool help = false;
  bool version = false;
};

// Reads the environment (LUMAFERN_SIGNALING_*) and then the flags; flags win. `getenv` is
// injectable for tests. Throws ConfigError with a one-line message.
CommandLine parse_command_line(int argc, const char* const* argv,
                               const std::function<const char*(const char*)>& getenv);

std::string usage_text();

// "redis://HOST:PORT" (port 6379 when absent) into host and port; nullopt when malformed.
std::optional<std::pair<std::string, uint16_t>> parse_redis_url(std::string_view url);

// Validated contents of the JSON files named by --ice-servers and --network.
Json parse_ice_servers(const Json& value);
std::vector<NetworkServer> parse_network(const Json& value);

}  // namespace lumafern::signaling
