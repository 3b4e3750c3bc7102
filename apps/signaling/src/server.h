#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config.h"
#include "log.h"

namespace lumafern::signaling {

struct ServerStats {
  std::size_t open_connections = 0;        // sockets, those still in the handshake included
  std::size_t registered_connections = 0;  // connections with a verified identity
  std::size_t peers = 0;                   // distinct registered identities
};

// The signaling server: one listening port that answers HTTP (`GET /health`) and WebSocket
// (path "/"). Runs its own worker threads between start() and stop().
class Server {
 public:
  Server(Config config, Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket and starts the workers. Throws std::exception on failure.
  void start();
  // Closes every connection and joins the workers. Safe to call more than once.
  void stop();

  uint16_t port() const;
  const std::string& public_url() const;
  ServerStats stats() const;

  struct Impl;  // defined in server.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumafern::signaling
