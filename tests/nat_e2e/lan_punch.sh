#!/usr/bin/env bash
# Two members on one LAN behind one NAT, the test node on the public side, no STUN server: each
# member learns its public address from the node (over TCP) but never the public ports of its
# two sockets, so every punch description it sends carries [0, 0] as public ports. Channel All
# must still give a direct UDP route between them, over the LAN.
# LAN 192.0.2.0/24 (hub TAG-n is its router and NAT), public side 203.0.113.0/24 (given to the
# engines as public with --public-range), virtual network 198.51.100.0/25. Everything is removed
# at the end, also on failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source "$here/../lib/netns.sh"
build=${ZUL_BUILD_DIR:?}
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
punch_seconds=${LAN_E2E_PUNCH_SECONDS:-180}
tag=zl$$
work=$(mktemp -d)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ns in $tag-a $tag-b $tag-n $tag-pub; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.3
  for ns in $tag-a $tag-b $tag-n $tag-pub; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    grep -v '"callback":"route"' "$f" | tail -n 25 >&2
  done
  exit 1
}

# --- topology: LAN hub that is also the NAT, public side with the node ------------------------
netns_hub $tag
for m in a b; do ip -n $tag-$m route add default via 192.0.2.1; done
ip netns add $tag-pub
ip -n $tag-pub link set lo up
ip link add $tag-w type veth peer name $tag-u
ip link set $tag-w netns $tag-pub
ip -n $tag-pub addr add 203.0.113.1/24 dev $tag-w
ip -n $tag-pub link set $tag-w up
ip link set $tag-u netns $tag-n
ip -n $tag-n link set $tag-u name wan
ip -n $tag-n addr add 203.0.113.11/24 dev wan
ip -n $tag-n link set wan up
ip netns exec $tag-n sysctl -qw net.ipv4.ip_forward=1
ip netns exec $tag-n nft -f - <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
}
NFT
ip -n $tag-pub route get 192.0.2.2 >/dev/null 2>&1 && fail "the public side has a route to the LAN"

# --- engines ----------------------------------------------------------------------------------
ip netns exec $tag-pub "$node_bin" --listen 203.0.113.1:29900 --api-listen 203.0.113.1:29901 \
  --network 198.51.100.0/25 --token lan-token >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening' 10

started=$(date +%s)
for m in a b; do
  ip netns exec $tag-$m "$driver_bin" --server tcp://203.0.113.1:29900 --token lan-token \
    --name lan-$m --password lan-password --cipher aes_gcm --tun wexo-$m --channel all \
    --public-range 203.0.113.0/24 >"$work/$m.out" 2>"$work/$m.err" &
  pids+=($!)
done
for m in a b; do wait_for "$work/$m.out" '"callback":"success"' 20; done
vip() {
  grep '"callback":"register"' "$work/$1.out" | tail -n 1 | grep -o '"virtual_ip":"[0-9.]*"' |
    cut -d'"' -f4
}
ip_a=$(vip a)
ip_b=$(vip b)
echo "members: a=$ip_a b=$ip_b"

# A direct UDP route (metric 1) that driver $1 last printed to $2: "ADDR" or nothing.
udp_direct() {
  python3 - "$work/$1.out" "$2" <<'PY'
import json, sys
last = []
for line in open(sys.argv[1], errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("callback") == "route" and j.get("virtual_ip") == sys.argv[2]:
        last = j.get("routes", [])
print(" ".join(r.get("addr", "") for r in last
               if str(r["protocol"]).lower() == "udp" and r["metric"] == 1))
PY
}

ab='' ba=''
while [ $(($(date +%s) - started)) -lt "$punch_seconds" ]; do
  ab=$(udp_direct a "$ip_b")
  ba=$(udp_direct b "$ip_a")
  [ -n "$ab" ] && [ -n "$ba" ] && break
  sleep 1
done
[ -n "$ab" ] && [ -n "$ba" ] ||
  fail "no direct UDP route within ${punch_seconds}s (a -> b '$ab', b -> a '$ba')"
echo "direct UDP routes after $(($(date +%s) - started)) s: a -> b $ab, b -> a $ba"
case "$ab $ba" in
  *203.0.113.*) fail "a direct route runs through the NAT's public address: $ab / $ba" ;;
esac
# What the members told each other (their engines log it): every punch description sent
# ("请求打洞=PunchInfo") carries 0 as public port and [0, 0] as public ports, and every member's
# address information received with a request ("发送打洞协商消息") names the NAT's public address
# and [0, 0]: the route above was found without any public port.
sent=$(cat "$work"/{a,b}.err | grep -F '请求打洞=PunchInfo' || true)
received=$(cat "$work"/{a,b}.err | grep -F '发送打洞协商消息' || true)
[ -n "$sent" ] && [ -n "$received" ] ||
  fail "no punch description in the engines' logs (sent: ${sent:-none}; received: ${received:-none})"
if grep -vE 'public_port: 0, .*public_ports: \[0, 0\]' <<<"$sent"; then
  fail "a member sent a public port in its punch description"
fi
if grep -vE 'public_ips: \[203\.0\.113\.11\], public_ports: \[0, 0\]' <<<"$received"; then
  fail "a member's address information had a public port, or not the NAT's address"
fi
echo "public ports [0, 0] in $(wc -l <<<"$sent") description(s) sent and $(wc -l <<<"$received") received"
ip netns exec $tag-a ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "ping a -> b"
ip netns exec $tag-b ping -c 3 -i 0.2 -W 2 "$ip_a" >/dev/null || fail "ping b -> a"
echo "lan e2e: all checks passed"
