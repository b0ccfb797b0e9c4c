#!/usr/bin/env bash
# Two engines behind two NATs leave the relay for a direct UDP path. A "public" namespace holds
# the test node and coturn (STUN only, on 203.0.113.1 and .2); a sits behind a cone-like NAT
# (nftables masquerade, which keeps the source port), b behind a symmetric one (masquerade
# fully-random). First the topology itself is checked (STUN mappings through each NAT, the nft
# counters, no route from the public side to the LANs), then relay mode (no NAT test, no punch
# thread, not one datagram to 3478), then channel All: a finds Cone, b Symmetric, a ping first
# rides the test node, then the route turns UDP metric 1 with a measured round trip and the
# node stops relaying IP packets between them; the status report at the node agrees.
# Links 192.0.2.0/26 and 192.0.2.64/26, public side 203.0.113.0/24 (given to the engines as
# public with --public-range), virtual network 198.51.100.0/25. Everything is removed at the end,
# also on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source "$here/../lib/nat_netns.sh"
build=${ZUL_BUILD_DIR:?}
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
stun_probe=$here/../lib/stun_probe.py
punch_seconds=${NAT_E2E_PUNCH_SECONDS:-240}
tag=zn$$
work=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  nat_topology_remove $tag
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/*.log "$work"/stats.json; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 25 "$f" >&2
  done
  exit 1
}

# --- topology -------------------------------------------------------------------------------
nat_topology $tag
pids+=("$(nat_start_stun $tag "$work/turn.log")")
ip -n $tag-pub route get 192.0.2.2 >/dev/null 2>&1 && fail "the public side has a route to a LAN"
[ -z "$(ip -n $tag-pub route show default)" ] || fail "the public side has a default route"

# One socket per client asks both STUN addresses: the cone NAT keeps one mapping (its port),
# the symmetric one gives each destination a port of its own.
probe() {
  local m=$1 out
  for _ in $(seq 1 20); do
    out=$(ip netns exec $tag-$m python3 "$stun_probe" 40000 203.0.113.1:3478 203.0.113.2:3478)
    grep -q ' none$' <<<"$out" || { echo "$out"; return 0; }
    sleep 0.3
  done
  fail "STUN from $m: $out"
}
map_a=$(probe a | awk '{print $2}')
map_b=$(probe b | awk '{print $2}')
echo "stun mappings: a $(echo $map_a) / b $(echo $map_b)"
[ "$(echo "$map_a" | sort -u)" = "203.0.113.11:40000" ] || fail "cone NAT mapping: $map_a"
[ "$(echo "$map_b" | cut -d: -f1 | sort -u)" = "203.0.113.12" ] || fail "symmetric NAT address: $map_b"
[ "$(echo "$map_b" | sort -u | wc -l)" = 2 ] || fail "symmetric NAT kept one port: $map_b"
for m in a b; do
  [ "$(nat_counter $tag $m stun_out)" -ge 2 ] || fail "nft counter stun_out on nat-$m"
done
echo "topology: ok"

# --- engines --------------------------------------------------------------------------------
ip netns exec $tag-pub "$node_bin" --listen 203.0.113.1:29900 --api-listen 203.0.113.1:29901 \
  --network 198.51.100.0/25 --token nat-token --stats "$work/stats.json" \
  >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening' 10

driver_pid_a='' driver_pid_b=''
start_drivers() {
  local channel=$1 m
  for m in a b; do
    ip netns exec $tag-$m "$driver_bin" --server tcp://203.0.113.1:29900 --token nat-token \
      --name nat-$m --password nat-password --cipher aes_gcm --tun wexo-$m --channel "$channel" \
      --stun 203.0.113.1:3478 --stun 203.0.113.2:3478 --public-range 203.0.113.0/24 \
      >"$work/$m.out" 2>"$work/$m.err" &
    pids+=($!)
    eval "driver_pid_$m=$!"
  done
  for m in a b; do wait_for "$work/$m.out" '"callback":"success"' 20; done
}
stop_drivers() {
  kill "$driver_pid_a" "$driver_pid_b" 2>/dev/null || true
  wait "$driver_pid_a" "$driver_pid_b" 2>/dev/null || true
}
vip() {
  grep '"callback":"register"' "$work/$1.out" | tail -n 1 | grep -o '"virtual_ip":"[0-9.]*"' |
    cut -d'"' -f4
}
# Names of the driver's threads, one a line.
threads() { cat /proc/"$1"/task/*/comm 2>/dev/null | sort -u; }
# Relayed IP packets counted by the node from $1 to $2.
relayed() {
  python3 - "$work/stats.json" "$1" "$2" <<'PY'
import json, sys
try:
    stats = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print(0); sys.exit()
print(sum(p["ip"] for p in stats["pairs"] if p["source"] == sys.argv[2] and p["destination"] == sys.argv[3]))
PY
}

# --- relay mode: no NAT test, no punching, nothing to 3478 ------------------------------------
stun_a0=$(nat_counter $tag a stun_out)
stun_b0=$(nat_counter $tag b stun_out)
start_drivers relay
ip_a=$(vip a)
ip_b=$(vip b)
echo "members: a=$ip_a b=$ip_b"
ip netns exec $tag-a ping -c 3 -i 0.3 -W 2 "$ip_b" >/dev/null || fail "relay ping a -> b"
# The stats file is rewritten twice a second.
counted=0
for _ in $(seq 1 10); do
  [ "$(relayed "$ip_a" "$ip_b")" -ge 1 ] && { counted=1; break; }
  sleep 0.3
done
[ $counted = 1 ] || fail "the node did not count the relayed pings"
# Names captured first: with pipefail an early-closing grep -q could fail the pipeline.
names=$(threads "$driver_pid_a")
grep -qx wexo-driver <<<"$names" || fail "cannot read a's thread names: $names"
# Watched for 12 s: past the first NAT test and several address-request rounds of channel All
# (a "natTest" thread lives only while a test runs, so it is looked for every half second).
for _ in $(seq 1 24); do
  for m in a b; do
    pid=$(eval echo "\$driver_pid_$m")
    names=$(threads "$pid")
    if grep -Eqx 'natTest|punch' <<<"$names"; then
      fail "relay mode: $m runs $(echo $names)"
    fi
  done
  sleep 0.5
done
[ "$(nat_counter $tag a stun_out)" = "$stun_a0" ] || fail "relay mode: a sent to 3478"
[ "$(nat_counter $tag b stun_out)" = "$stun_b0" ] || fail "relay mode: b sent to 3478"
echo "relay mode: no natTest/punch thread, no datagram to 3478: ok"
stop_drivers

# --- channel All -----------------------------------------------------------------------------
# Last NAT type the driver printed, and the best route it printed to a peer:
# "PROTOCOL METRIC RT ADDR" (protocol in lower case), or nothing.
nat_type() {
  grep '"callback":"nat_info"' "$work/$1.out" | tail -n 1 | python3 -c \
    'import json,sys; l=sys.stdin.read().strip(); print(json.loads(l)["nat_type"] if l else "")'
}
route_of() { nat_best_route "$work/$1.out" "$2"; }
# Peers the driver last printed a direct (metric 1) route to, sorted, space-separated.
direct_peers() {
  python3 - "$work/$1.out" <<'PY'
import json, sys
last = {}
for line in open(sys.argv[1], errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("callback") == "route":
        last[j["virtual_ip"]] = any(r["metric"] == 1 for r in j.get("routes", []))
print(" ".join(sorted(ip for ip, direct in last.items() if direct)))
PY
}
# Member $1's last status report at the node: "NAT_TYPE P2P_LIST..." or nothing.
node_status() {
  python3 - "$work/stats.json" "$1" <<'PY'
import json, sys
try:
    m = json.load(open(sys.argv[1]))["members"].get(sys.argv[2])
except (OSError, ValueError):
    m = None
if m and m["reports"] > 0:
    print(m["nat_type"], " ".join(sorted(m["p2p_list"])))
PY
}

started=$(date +%s)
start_drivers all
ip_a=$(vip a)
ip_b=$(vip b)

# The first ping rides the node: sent at once, before any NAT test or punch could have ended.
before=$(relayed "$ip_a" "$ip_b")
ip netns exec $tag-a ping -c 1 -W 2 "$ip_b" >/dev/null ||
  ip netns exec $tag-a ping -c 1 -W 2 "$ip_b" >/dev/null || fail "first ping a -> b"
first=$(route_of a "$ip_b")
counted=0
for _ in $(seq 1 10); do
  [ "$(relayed "$ip_a" "$ip_b")" -gt "$before" ] && { counted=1; break; }
  sleep 0.3
done
[ $counted = 1 ] || fail "the first ping did not ride the node"
case "$first" in
  "" | "tcp 2 "*) ;;
  *) fail "first route to b: $first (expected the node, TCP metric 2)" ;;
esac
echo "first ping relayed by the node (route: ${first:-none printed yet}): ok"

for _ in $(seq 1 600); do
  [ -n "$(nat_type a)" ] && [ -n "$(nat_type b)" ] && break
  sleep 0.1
done
[ "$(nat_type a)" = Cone ] || fail "a's NAT type: '$(nat_type a)'"
[ "$(nat_type b)" = Symmetric ] || fail "b's NAT type: '$(nat_type b)'"
echo "nat types: a Cone, b Symmetric: ok"

# Then the route turns direct. Rounds of pings until a UDP metric-1 route with a measured rt.
direct=''
round=0
while [ $(($(date +%s) - started)) -lt "$punch_seconds" ]; do
  round=$((round + 1))
  ip netns exec $tag-a ping -c 5 -i 0.2 -W 1 "$ip_b" >/dev/null 2>&1 || true
  ip netns exec $tag-b ping -c 1 -W 1 "$ip_a" >/dev/null 2>&1 || true
  r=$(route_of a "$ip_b")
  echo "round $round ($(($(date +%s) - started)) s): a -> b ${r:-no route}"
  case "$r" in
    "udp 1 "*)
      rt=$(echo "$r" | awk '{print $3}')
      if [ "$rt" -ge 0 ] && [ "$rt" -lt 9999 ]; then direct=$r; break; fi
      ;;
  esac
  sleep 1
done
[ -n "$direct" ] || fail "no direct UDP route from a to b within ${punch_seconds}s"
echo "direct route after $round rounds: $direct"

# Nothing more is relayed between them.
sleep 1.2
before_ab=$(relayed "$ip_a" "$ip_b")
before_ba=$(relayed "$ip_b" "$ip_a")
ip netns exec $tag-a ping -c 10 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "direct ping a -> b"
ip netns exec $tag-b ping -c 10 -i 0.2 -W 2 "$ip_a" >/dev/null || fail "direct ping b -> a"
sleep 1.2
[ "$(relayed "$ip_a" "$ip_b")" = "$before_ab" ] || fail "the node still relays a -> b"
[ "$(relayed "$ip_b" "$ip_a")" = "$before_ba" ] || fail "the node still relays b -> a"
echo "relayed-IP counter stopped: ok"

# The status report about 63 s after the start: types and the direct peers the drivers printed.
# A member reports only while it has direct routes: the first report comes 60 s after the start
# (the next one 600 s later), so a path found after that is not in a report this test waits for.
direct_at=$(($(date +%s) - started))
while [ $(($(date +%s) - started)) -lt 100 ]; do
  [ -n "$(node_status "$ip_a")" ] && [ -n "$(node_status "$ip_b")" ] && break
  sleep 1
done
sa=$(node_status "$ip_a")
sb=$(node_status "$ip_b")
[ -n "$sa" ] && [ -n "$sb" ] ||
  fail "no status report at the node by 100 s (a '$sa', b '$sb'; direct path at ${direct_at} s)"
# A report made before the direct path was found cannot list it: then the report's peers need
# only be among those the driver prints now.
report_matches() { # REPORT TYPE MEMBER
  local printed type peers p
  printed=$(direct_peers "$3")
  [ "$1" = "$2 $printed" ] && return 0
  [ "$direct_at" -ge 60 ] || return 1
  read -r type peers <<<"$1"
  [ "$type" = "$2" ] || return 1
  for p in $peers; do
    [[ " $printed " == *" $p "* ]] || return 1
  done
}
report_matches "$sa" Cone a || fail "a's status report: '$sa', printed routes: '$(direct_peers a)'"
report_matches "$sb" Symmetric b || fail "b's status report: '$sb', printed routes: '$(direct_peers b)'"
echo "status reports: a '$sa', b '$sb': ok"
echo "nat e2e: all checks passed"
