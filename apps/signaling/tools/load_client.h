#pragma once

// A load generator for the signaling server: registers many clients with real Ed25519
// signatures, then relays `signal` frames between pairs of them and measures throughput and
// relay latency.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumafern::signaling::load {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 7730;
  // A second instance sharing Redis with the first: receivers connect there, senders to `port`,
  // so every relayed frame crosses instances. 0: one server.
  uint16_t port2 = 0;
  std::size_t clients = 1000;
  // Sending clients: pair i sends from client 2i to client 2i+1. 0 means clients / 2.
  std::size_t pairs = 0;
  // Signals per second over all pairs; 0 runs closed-loop (each pair keeps `window` signals in
  // flight) to find the highest rate.
  double rate = 0;
  std::size_t window = 16;
  double duration_s = 10;
  // Seconds to keep every client registered and idle (answering pings) before relaying.
  double hold_s = 0;
  std::size_t connect_concurrency = 256;
  double register_timeout_s = 120;
  std::size_t padding = 120;  // bytes of filler in each candidate string
  pid_t server_pid = 0;       // when set, the server's resident memory is sampled
  bool quiet = false;
};

struct Report {
  std::size_t registered = 0;
  std::size_t failed = 0;
  double register_seconds = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t errors = 0;  // `error` frames from the server
  uint64_t pings = 0;
  double relay_seconds = 0;
  double relayed_per_second = 0;
  double latency_p50_us = 0;
  double latency_p90_us = 0;
  double latency_p99_us = 0;
  double latency_max_us = 0;
  long server_rss_before_kib = -1;
  long server_rss_registered_kib = -1;
  std::string first_error;

  std::string to_json() const;
};

// Runs the whole load: raises the descriptor limit, connects, registers, holds, relays,
// disconnects. Bounded in time by the options; never throws for server-side failures (they
// are counted in the report).
Report run(const Options& options);

}  // namespace lumafern::signaling::load
