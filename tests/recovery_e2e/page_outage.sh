#!/usr/bin/env bash
# Outages longer than the page's reconnect countdown, with the page open and nobody clicking:
# two whole clients through the test node; client a's page (headless Chromium, outage.mjs) makes
# the connect and then only watches.
#   1. the node is down for 70 s and starts again with the same key: the countdown runs out, the
#      node card says "节点恢复后将自动重连", and client a is connected again (record and page)
#      and its ping reaches client b within 20 s of the node's return;
#   2. client a's link is a black hole for 60 s: the same within 20 s of the link's return.
# The healing times are printed. Links use 192.0.2.0/24; the virtual network is 198.51.100.0/24,
# only inside the namespaces this script creates and removes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${ZUL_BUILD_DIR:?}
src=${ZUL_SOURCE_DIR:?}
client_bin=$build/src/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
config_bin=$src/tests/fixtures/testconfig/testconfig
driver=$src/frontend/tests/native/outage.mjs
# From the return of the path to the tunnel back.
HEAL_LIMIT=20

skip() {
  echo "page outage e2e: skipped ($*)"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces and TUN adapters"
[ -x /usr/bin/chromium ] || skip "no /usr/bin/chromium"
[ -d "$src/frontend/node_modules/playwright-core" ] || skip "no frontend/node_modules/playwright-core"
command -v nft >/dev/null || skip "no nft"
for b in "$client_bin" "$node_bin" "$config_bin"; do
  [ -x "$b" ] || { echo "page outage e2e: missing $b" >&2; exit 1; }
done

# shellcheck source=/dev/null
source "$here/../lib/netns.sh"
tag=zo$$
ns_node=$tag-n
work=$(mktemp -d)
pids=()
page_pids=()
node_pid=

cleanup() {
  local rc=$?
  for pid in "${pids[@]}" $node_pid; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}" $node_pid; do kill -9 "$pid" 2>/dev/null || true; done
  # Anything still inside the namespaces (a browser child, say) was started by this run too.
  for ns in $tag-a $tag-b $ns_node; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 30 "$f" >&2
  done
  for f in "$work"/client-*/logs/client.log; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    grep -E 'wexo::|重连|连接' "$f" | tail -n 40 >&2
  done
  exit 1
}

now() { date +%s.%N; }
elapsed() { python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.1f}")' "$1" "$2"; }
within() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)' "$1" "$2"; }
# Sleeps until $2 s after the moment $1.
sleep_until() {
  sleep "$(python3 -c 'import sys,time; print(max(0.0, float(sys.argv[1]) + float(sys.argv[2]) - time.time()))' "$1" "$2")"
}

netns_hub $tag

hub_node_network outage-node 断网节点 outage-token outage-password

for m in a b; do
  mkdir -p "$work/client-$m/logs"
  start_client $m ZUL_CLIENT_LOG_DIR="$work/client-$m/logs"
done
for m in a b; do
  bind=$(invoke $m config_bind_machine_code "{\"deviceName\":\"member-$m\"}") || fail "bind $m"
  [ "$(field "$bind" 'v["code"]')" = 10000 ] || fail "bind $m: $bind"
done

# Each client's page, in the client's namespace (its address is on that loopback); the pages make
# the connects and then only watch.
for m in a b; do
  url=$(sed -n 's/^ui: //p' "$work/$m.out" | head -n 1)
  profile=$work/chromium-$m
  mkdir -p "$profile"
  ip netns exec $tag-$m env -u DISPLAY -u WAYLAND_DISPLAY HOME="$profile" XDG_CONFIG_HOME="$profile" \
    XDG_CACHE_HOME="$profile" ZUL_PAGE_URL="$url" ZUL_PROFILE="$profile" ZUL_NODE_ID=outage-node \
    ZUL_DONE_FILE="$work/page-done" ZUL_SHOT_PREFIX="outage-$m" timeout 280 node "$driver" \
    >"$work/page-$m.out" 2>"$work/page-$m.err" &
  pids+=($!)
  page_pids+=($!)
  wait_for "$work/page-$m.out" '^connected ' 45
done

# Client $1's record when it reads connected (isConnected and the engine's state), else nothing.
connected_record() {
  local state
  state=$(invoke "$1" get_app_runtime_state) || return 0
  [ "$(field "$state" 'v["isConnected"] and v["wexoConnectedStatus"] == "connected"')" = True ] &&
    echo "$state"
  return 0
}
# b's virtual address as its record has it now (a restarted node hands them out afresh).
address_of_b() {
  local state
  state=$(connected_record b)
  [ -z "$state" ] || field "$state" 'v["connectedIp"]'
}
[ -n "$(connected_record a)" ] || fail "a's record does not read connected after the page's connect"
ip_b=$(address_of_b)
[ -n "$ip_b" ] || fail "b's record does not read connected after the page's connect"
ip netns exec $tag-a ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "first ping a -> b"
echo "both connected by their pages; b at $ip_b"

# The time of the first line of client $1's page at or after the moment $2 matching $3; empty when none.
page_line_after() {
  awk -v since="$2" -v pat="$3" '$1 == "page" && $2 + 0 >= since + 0 && $0 ~ pat { print $2; exit }' \
    "$work/page-$1.out"
}

# After the path's return at $1: a's record connected, a ping from a to b through the tunnel
# answered and a's page on its connection details, each within HEAL_LIMIT s; prints the times.
# $2 names the case.
measure_healing() {
  local back=$1 what=$2 record=none first_ping=none page_at shown=none ip
  for _ in $(seq 1 $((HEAL_LIMIT * 4))); do
    within "$(elapsed "$back" "$(now)")" $HEAL_LIMIT || break
    if [ "$record" = none ] && [ -n "$(connected_record a)" ]; then record=$(elapsed "$back" "$(now)"); fi
    if [ "$record" != none ]; then
      ip=$(address_of_b)
      if [ -n "$ip" ] && ip netns exec $tag-a ping -c 1 -W 1 "$ip" >/dev/null 2>&1; then
        first_ping=$(elapsed "$back" "$(now)")
        break
      fi
    fi
    sleep 0.2
  done
  # The page reads its state every 200 ms; give it a moment past the record.
  sleep 1
  page_at=$(page_line_after a "$back" 'route=#/connected overlay=0')
  [ -z "$page_at" ] || shown=$(elapsed "$back" "$page_at")
  echo "$what: healed without a click: a's record connected after ${record}s, its page on /connected after ${shown}s, first ping a -> b after ${first_ping}s"
  [ "$record" != none ] || fail "$what: a's record not connected within ${HEAL_LIMIT}s of the return"
  [ "$first_ping" != none ] || fail "$what: no ping a -> b within ${HEAL_LIMIT}s of the return"
  [ "$shown" != none ] && within "$shown" $HEAL_LIMIT ||
    fail "$what: a's page not on its connection details within ${HEAL_LIMIT}s of the return"
}

# --- 1. the node down for 70 s --------------------------------------------------------------------
down_at=$(now)
stop_node
sleep_until "$down_at" 70
start_node
back_at=$(now)
# The countdown ran out meanwhile and the page was waiting for the node: the healing is the
# background tries', not the engine's own.
for m in a b; do
  [ -n "$(page_line_after $m "$down_at" 'note=1')" ] ||
    fail "$m's node card never said 节点恢复后将自动重连 during the node's absence"
done
grep -q '^toast .*重连超时，已自动断开' "$work/page-a.out" || fail "no 重连超时，已自动断开 during the node's absence"
measure_healing "$back_at" "node down 70 s"

# --- 2. a black hole of 60 s on client a's link -----------------------------------------------
hole_at=$(now)
ip netns exec $tag-a nft -f - <<'NFT'
table inet blackhole {
  chain in { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
NFT
sleep_until "$hole_at" 60
ip netns exec $tag-a nft delete table inet blackhole
back_at=$(now)
measure_healing "$back_at" "black hole 60 s"

[ -n "$(page_line_after a "$hole_at" 'note=1')" ] ||
  fail "a's node card never said 节点恢复后将自动重连 during the black hole"

touch "$work/page-done"
for pid in "${page_pids[@]}"; do wait "$pid" || fail "a page's watch failed"; done
[ "$(grep -c '^toast .*已重新连接' "$work/page-a.out")" -ge 2 ] || fail "a's page did not say 已重新连接 after each outage"
for m in a b; do invoke $m app_exit >/dev/null || true; done
echo "page outage e2e: all checks passed"
