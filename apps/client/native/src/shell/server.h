#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shell/bridge.h"
#include "shell/command_queue.h"
#include "shell/launch_secret.h"

namespace lumafern::shell {

struct ServerOptions {
  // Served as `signalingUrl` by GET /app-config.json.
  std::string signaling_url;
  // The largest WebSocket message the bridge reads; a larger one closes the socket.
  std::size_t max_message_bytes = std::size_t{256} << 20;
  // Called on the I/O thread each time a bridge WebSocket opens (diagnostics).
  std::function<void()> on_bridge_open;
};

// The content security policy sent with every response.
// The content security policy of every page; admits the health endpoint of `signaling_url`.
std::string content_security_policy(std::string_view signaling_url);

// Hands the job that runs one bridge request to the thread that should run it (the command's
// lane); `cmd` and `args` are the request's. The job writes its own answer.
using Post = std::function<void(std::string_view cmd, const Json& args, std::function<void()> job)>;

// The loopback app server: serves the embedded frontend, /app-config.json, the launch-code
// exchange and the command bridge WebSocket at /bridge, on 127.0.0.1 and a free port. Its I/O
// runs on a thread of its own; each bridge request is handed to `post` and answered as soon as
// it has run, so answers may come in another order than their requests (the page matches them
// by id). Each socket has at most kMaxInFlight requests waiting or running; beyond that its
// reading pauses.
class AppServer {
 public:
  static constexpr std::size_t kMaxInFlight = 256;

  AppServer(ServerOptions options, Post post, Invoke invoke);
  // Every request on `queue`'s thread, one at a time, in arrival order.
  AppServer(ServerOptions options, CommandQueue& queue, Invoke invoke);
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts the I/O thread. Throws on failure.
  void start();
  // Stops accepting, writes the answers already handed over, closes every bridge WebSocket
  // with a close frame ("going away") and every other connection, and stops the I/O thread once
  // the closing handshakes are done (at most about 2 s). Idempotent.
  void stop();

  std::uint16_t port() const;
  std::string origin() const;      // "http://127.0.0.1:PORT"
  std::string launch_url() const;  // origin + "/launch?code=CODE"
  std::string cookie_name() const;
  const LaunchSecret& secret() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumafern::shell
