// lumafern-signaling-load: drives a running signaling server with many registered clients.

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "load_client.h"

using namespace lumafern::signaling;

namespace {

// Printed to stdout for --help and to stderr after a bad argument. The defaults are written out by
// hand, so they must be changed together with those in Options.
const char* kUsage = R"(Usage: lumafern-signaling-load [OPTIONS]

Registers N clients with real Ed25519 signatures on a signaling server, optionally holds
them, then relays `signal` frames from client 2i to client 2i+1 and reports throughput and
latency. Every phase is bounded in time.

  --host ADDR           server address (default 127.0.0.1)
  --port PORT           server port (default 7730)
  --port2 PORT          a second instance sharing Redis with the first: client 2i+1 (the
                        receivers) register there, so every relay crosses instances
  --clients N           clients to register (default 1000)
  --pairs N             sending pairs (default clients / 2)
  --rate N              signals per second over all pairs; 0 = closed loop (default 0)
  --window N            signals in flight per pair in closed loop (default 16)
  --duration S          relay seconds (default 10)
  --hold S              seconds to hold all clients idle before relaying (default 0)
  --concurrency N       registrations in progress at once (default 256)
  --register-timeout S  give up registering after S seconds (default 120)
  --padding N           filler bytes per signal (default 120)
  --server-pid PID      sample the server's resident memory
  --json                print the report as one JSON line
  --quiet               no progress lines
)";

}  // namespace

// Turns arguments into Options, runs the load and prints the report. Exit status 2 means a bad
// command line, 1 that some clients were not registered, and 0 that all were or that help was
// asked for.
int main(int argc, char** argv) {
  load::Options o;
  bool json = false;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      // Moves `i` on to the option's value, so the loop does not see that value as an option.
      // Whatever follows is taken, even if it starts with dashes.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(fmt::format("missing value for {}", a));
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        fmt::print("{}", kUsage);
        return 0;
      } else if (a == "--host") {
        o.host = next();
      } else if (a == "--port") {
        o.port = static_cast<uint16_t>(std::stoul(next()));
      } else if (a == "--port2") {
        o.port2 = static_cast<uint16_t>(std::stoul(next()));
      } else if (a == "--clients") {
        o.clients = std::stoul(next());
      } else if (a == "--pairs") {
        o.pairs = std::stoul(next());
      } else if (a == "--rate") {
        // Zero or a negative rate selects closed loop.
        o.rate = std::stod(next());
      } else if (a == "--window") {
        o.window = std::stoul(next());
      } else if (a == "--duration") {
        o.duration_s = std::stod(next());
      } else if (a == "--hold") {
        o.hold_s = std::stod(next());
      } else if (a == "--concurrency") {
        // With a limit of zero connect_more would start no client, and the run would sit idle
        // until the registration deadline.
        o.connect_concurrency = std::max<std::size_t>(1, std::stoul(next()));
      } else if (a == "--register-timeout") {
        o.register_timeout_s = std::stod(next());
      } else if (a == "--padding") {
        o.padding = std::stoul(next());
      } else if (a == "--server-pid") {
        o.server_pid = static_cast<pid_t>(std::stol(next()));
      } else if (a == "--json") {
        json = true;
      } else if (a == "--quiet") {
        o.quiet = true;
      } else {
        throw std::invalid_argument(fmt::format("unknown option {}", a));
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "lumafern-signaling-load: {}\n{}", e.what(), kUsage);
    return 2;
  }

  load::Report r = load::run(o);
  if (json) {
    fmt::print("{}\n", r.to_json());
  } else {
    fmt::print("registered      {} of {} in {:.2f} s ({} failed)\n", r.registered, o.clients,
               r.register_seconds, r.failed);
    // Both samples must exist, and the count must be nonzero because it is the divisor. Growth
    // from 50000 to 90000 KiB over 1000 clients gives 40000 * 1024 / 1000 = 40960 bytes each.
    if (r.server_rss_before_kib >= 0 && r.server_rss_registered_kib >= 0 && r.registered > 0) {
      double per = double(r.server_rss_registered_kib - r.server_rss_before_kib) * 1024 /
                   double(r.registered);
      fmt::print("server memory   {} KiB -> {} KiB, {:.0f} bytes per registered client\n",
                 r.server_rss_before_kib, r.server_rss_registered_kib, per);
    }
    // The totals cover the warm-up and the drain as well, while the rate comes from the measured
    // span alone, so dividing one by the other won't give the duration.
    fmt::print("relayed         {} of {} sent, {:.0f} per second\n", r.received, r.sent,
               r.relayed_per_second);
    fmt::print("latency (us)    p50 {:.0f}  p90 {:.0f}  p99 {:.0f}  max {:.0f}\n", r.latency_p50_us,
               r.latency_p90_us, r.latency_p99_us, r.latency_max_us);
    // first_error also records connect, read and write failures, so a message can appear beside a
    // count of 0.
    fmt::print("server errors   {}{}\n", r.errors,
               r.first_error.empty() ? "" : fmt::format(" (first: {})", r.first_error));
  }
  // Judged by the clients ready when relaying was due to start: one lost during the hold gives 1,
  // while lost signals or later disconnects do not change the result.
  return r.registered == o.clients ? 0 : 1;
}
