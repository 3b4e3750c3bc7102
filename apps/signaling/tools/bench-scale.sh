#!/usr/bin/env bash
# Compares one signaling instance with two instances sharing Redis, in the same run (by hand,
# not part of the test suite): registered clients held, and relayed `signal` frames per second
# in closed loop. With two instances the senders register on the first and the receivers on the
# second, so every relay crosses instances through Redis. Everything runs on free loopback
# ports and is stopped by PID at the end.
# Usage: apps/signaling/tools/bench-scale.sh [BUILD_DIR] [CLIENTS] [SECONDS]
set -euo pipefail
build=${1:-build}
clients=${2:-2000}
seconds=${3:-5}
server="$build/apps/signaling/lumafern-signaling"
load="$build/apps/signaling/lumafern-signaling-load"
command -v redis-server >/dev/null || { echo "redis-server missing (scripts/setup installs it)" >&2; exit 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_server() {
  local out
  out=$(mktemp)
  "$server" --port 0 --log-level warn --rate-limit 0 --max-connections 12000 "$@" >"$out" &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 100); do
    grep -q listening "$out" && break
    sleep 0.1
  done
  port=$(sed -n 's/.*://p' "$out" | head -1)
  rm -f "$out"
}

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --loglevel warning >/dev/null &
pids+=($!)
for _ in $(seq 50); do
  redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
  sleep 0.1
done

echo "== one instance"
start_server
"$load" --port "$port" --clients "$clients" --hold 1 --duration 0 --quiet --json
"$load" --port "$port" --clients 200 --pairs 100 --window 32 --duration "$seconds" --quiet --json
kill "$server_pid"

echo "== two instances + Redis (every relay crosses instances)"
start_server --redis "redis://127.0.0.1:$redis_port" --instance-id bench-1
p1=$port
start_server --redis "redis://127.0.0.1:$redis_port" --instance-id bench-2
p2=$port
sleep 0.5
"$load" --port "$p1" --port2 "$p2" --clients "$clients" --hold 1 --duration 0 --quiet --json
"$load" --port "$p1" --port2 "$p2" --clients 200 --pairs 100 --window 32 --duration "$seconds" --quiet --json
