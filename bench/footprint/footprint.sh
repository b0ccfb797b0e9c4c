#!/usr/bin/env bash
# Resident memory and threads of one client (/proc VmRSS, RssAnon, RssFile, Threads): idle with
# the browser transport (no page open, no engine), then connected to the bundled demo node. The
# client, the test node and the test configuration server run in a network namespace of their
# own, so the fixed ports and the adapter stay out of the machine's own namespace. Needs root.
#
# usage: bench/footprint/footprint.sh [BUILD_DIR]   (ZUL_NS_PREFIX names the namespace)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(readlink -f "${1:-build}")
BIN=$BUILD/src/quorvane
NS=${ZUL_NS_PREFIX:-zulfp}-$$
WORK=$(mktemp -d /tmp/zul-footprint.XXXXXX)
cleanup() {
  ip netns pids "$NS" 2>/dev/null | xargs -r kill 2>/dev/null || true
  sleep 0.5
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
# Replaces the (background) subshell it runs in, so $! is the program itself.
in_ns() {
  exec ip netns exec "$NS" env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$WORK/config" \
    XDG_CACHE_HOME="$WORK/cache" ZUL_CLIENT_LOG_DIR="$WORK/logs" "$@"
}
in_ns "$BUILD/tests/fixtures/testnode/testnode" --listen 127.0.0.1:29872 \
  --api-listen 127.0.0.1:29873 --network 198.51.100.0/24 --token demo-token \
  --password demo-password --key-file "$WORK/node.pem" \
  --catalogue tests/fixtures/testnode/demo-catalogue.json >"$WORK/node.out" 2>&1 &
in_ns tests/fixtures/testconfig/testconfig --listen 127.0.0.1:29871 \
  --nodes tests/fixtures/testconfig/demo-nodes.json --auto-bind >"$WORK/config.out" 2>&1 &
for _ in $(seq 1 100); do
  grep -q '^testconfig: listening' "$WORK/config.out" 2>/dev/null && break
  sleep 0.1
done
in_ns env ZUL_SERVER_URL=http://127.0.0.1:29871 "$BIN" --browser >"$WORK/client.out" 2>&1 &
CLIENT=$!
for _ in $(seq 1 100); do
  grep -q '^ui: ' "$WORK/client.out" && break
  sleep 0.1
done
invoke() { XDG_CONFIG_HOME="$WORK/config" "$BIN" --invoke "$@"; }
show() {
  local status threads
  status=$(grep -E '^(VmRSS|RssAnon|RssFile|Threads):' "/proc/$CLIENT/status" | tr -s '\t ' ' ' |
    tr '\n' ' ')
  threads=$(for t in /proc/$CLIENT/task/*; do cat "$t/comm"; done | sort | uniq -c |
    awk '{printf "%s %s, ", $1, $2}')
  echo "$1: $status"
  echo "  threads by name: ${threads%, }"
}
# Past the pools' 10 s keep-alive, so start-up's short-lived threads are gone.
sleep 12
show idle
invoke connect_to_server '{"request":{"serverName":"演示节点","deviceName":"footprint"}}' |
  cut -c1-160
sleep 12
show connected
invoke app_exit >/dev/null || true
