#!/usr/bin/env bash
# Runs the signaling benchmarks by hand (not part of the test suite): starts the server on a
# free loopback port, runs the load tool against it, stops the server.
#   1. hold:       10000 registered clients for 40 s (past one ping round); server memory
#   2. throughput: closed loop over 100 pairs (server rate limit off)
#   3. latency:    paced at half the measured throughput
# Usage: apps/signaling/tools/bench.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
server="$build/apps/signaling/lumafern-signaling"
load="$build/apps/signaling/lumafern-signaling-load"

start_server() {
  local out
  out=$(mktemp)
  "$server" --port 0 --log-level warn "$@" >"$out" &
  server_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$out" && break
    sleep 0.1
  done
  port=$(sed -n 's/.*://p' "$out" | head -1)
  rm -f "$out"
}
stop_server() { kill "$server_pid" && wait "$server_pid" || true; }

echo "== hold: 10000 clients, 40 s"
start_server --max-connections 12000
"$load" --port "$port" --clients 10000 --hold 40 --duration 0 --server-pid "$server_pid" --quiet
stop_server

echo "== throughput: closed loop, 100 pairs"
start_server --rate-limit 0
"$load" --port "$port" --clients 200 --pairs 100 --window 32 --duration 10 --quiet --json |
  tee /tmp/lumafern-signaling-bench.json
rate=$(sed -n 's/.*"relayedPerSecond":\([0-9.]*\).*/\1/p' /tmp/lumafern-signaling-bench.json)
half=$(awk -v r="$rate" 'BEGIN { printf "%d", r / 2 }')

echo "== latency: paced at $half per second"
"$load" --port "$port" --clients 200 --pairs 100 --rate "$half" --duration 10 --quiet
stop_server
