#!/usr/bin/env bash
# Manual check of the real app window: starts Xvfb, runs `lumafern` (window mode) on a
# temporary data directory, waits until the window's page has opened the command bridge, checks
# that a top-level window titled "lumafern" exists, and saves a screenshot.
#   tests/e2e/tools/window-check.sh [SCREENSHOT.png]
# Needs xvfb, x11-utils (xwininfo) and, for the screenshot, imagemagick (import).
set -euo pipefail
cd "$(dirname "$0")/../../.."
shot=${1:-/tmp/lumafern-window.png}
app=${LUMAFERN_BIN:-${LUMAFERN_BUILD_DIR:-build}/apps/client/native/lumafern}
display=:${LUMAFERN_XVFB_DISPLAY:-97}
data=$(mktemp -d /tmp/lumafern-window-XXXXXX)
out=$data.out

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$data" "$out"
}
trap cleanup EXIT
sleep 1

DISPLAY=$display LUMAFERN_DATA_DIR=$data "$app" >"$out" 2>&1 &
app_pid=$!

for _ in $(seq 1 60); do
  grep -q '^\[shell\] bridge connected' "$out" && break
  sleep 0.5
done
if ! grep -q '^\[shell\] bridge connected' "$out"; then
  echo "FAIL: the window's page did not open the bridge"; cat "$out"; exit 1
fi
sleep 2  # let the page finish drawing
if ! DISPLAY=$display xwininfo -root -tree | grep -q '"lumafern"'; then
  echo "FAIL: no window titled lumafern"; DISPLAY=$display xwininfo -root -tree; exit 1
fi
DISPLAY=$display xwininfo -root -tree | grep '"lumafern"' | head -3
if command -v import >/dev/null && import -version >/dev/null 2>&1; then
  DISPLAY=$display import -window root "$shot"
  echo "screenshot: $shot"
fi
kill -TERM "$app_pid"
wait "$app_pid" && status=0 || status=$?
app_pid=""
echo "lumafern exited with status $status after SIGTERM"
grep -E '^\[(shell|db)\]' "$out" | tail -5
echo "PASS: lumafern opened a Chromium app window whose page called the bridge"
