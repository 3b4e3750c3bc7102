#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log.h"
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

// Validated contents of the JSON files named by --ice-servers and --network.
Json parse_ice_servers(const Json& value);
std::vector<NetworkServer> parse_network(const Json& value);

}  // namespace lumafern::signaling
