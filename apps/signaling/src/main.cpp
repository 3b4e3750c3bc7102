// lumafern-signaling: the signaling server executable.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "config.h"
#include "log.h"
#include "server.h"

using namespace lumafern::signaling;

// Exit status: 2 for a command line that cannot be parsed, 1 when the server fails to start, 0
// after help, version or a stop by signal.
int main(int argc, char** argv) {
  CommandLine cl;
  try {
    cl = parse_command_line(argc, argv, [](const char* name) { return std::getenv(name); });
  } catch (const ConfigError& e) {
    fmt::print(stderr, "lumafern-signaling: {}\n(see --help)\n", e.what());
    return 2;
  }
  if (cl.help) {
    fmt::print("{}", usage_text());
    return 0;
  }
  if (cl.version) {
    fmt::print("lumafern-signaling {}\n", LUMAFERN_SIGNALING_VERSION);
    return 0;
  }

  // The worker threads inherit this mask, so SIGINT and SIGTERM reach only sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a socket the peer has closed then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  Logger log(cl.config.log_level);
  Server server(cl.config, log);
  try {
    server.start();
  } catch (const std::exception& e) {
    log.error("start-failed",
              {{"error", e.what()}, {"host", cl.config.host}, {"port", cl.config.port}});
    return 1;
  }
  // The chosen port, for callers that passed --port 0.
  fmt::print("listening on {}:{}\n", cl.config.host, server.port());
  // Standard output is fully buffered when it is a pipe, so without the flush a caller waiting for
  // the port would see nothing yet.
  std::fflush(stdout);

  int sig = 0;
  // Waiting here lets server.stop() run as ordinary code, not inside a signal handler, where few
  // calls are allowed.
  sigwait(&signals, &sig);
  log.info("signal", {{"signal", sig == SIGINT ? "SIGINT" : "SIGTERM"}});
  server.stop();
  return 0;
}
