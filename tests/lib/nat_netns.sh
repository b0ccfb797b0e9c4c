# shellcheck shell=bash
# Sourced by the NAT namespace test and benchmark.
#
# nat_topology TAG: five namespaces.
#   TAG-pub   the "public" side: a bridge holding 203.0.113.1/24 and 203.0.113.2/24, with no
#             default route and no route to the LANs.
#   TAG-nata  a cone-like NAT: wan 203.0.113.11 on the bridge, lan 192.0.2.1/26, nftables
#             masquerade (keeps the source port where it is free).
#   TAG-natb  a symmetric NAT: wan 203.0.113.12, lan 192.0.2.65/26, masquerade fully-random
#             (a new port for every destination).
#   TAG-a     client 192.0.2.2/26 behind nata;  TAG-b  client 192.0.2.66/26 behind natb.
# Each NAT keeps the named counters stun_out (UDP to port 3478 leaving by wan) and udp_out (all
# UDP leaving by wan) in its table "ip nat". The caller removes the namespaces
# (nat_topology_remove TAG) when it is done.
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/netns.sh"

nat_topology() {
  local tag=$1 pub=$1-pub
  ip netns add "$pub"
  ip -n "$pub" link set lo up
  ip -n "$pub" link add br0 type bridge
  ip -n "$pub" addr add 203.0.113.1/24 dev br0
  ip -n "$pub" addr add 203.0.113.2/24 dev br0
  ip -n "$pub" link set br0 up
  nat_router "$tag" a 203.0.113.11 192.0.2.1 192.0.2.2 ""
  nat_router "$tag" b 203.0.113.12 192.0.2.65 192.0.2.66 fully-random
}

# nat_router TAG M WAN_IP LAN_GW CLIENT_IP MASQUERADE_FLAGS
nat_router() {
  local tag=$1 m=$2 wan=$3 gw=$4 host=$5 flags=$6
  local pub=$tag-pub r=$tag-nat$m c=$tag-$m
  ip netns add "$r"
  ip netns add "$c"
  ip -n "$r" link set lo up
  ip -n "$c" link set lo up
  ip link add "$tag-w$m" type veth peer name "$tag-u$m"
  ip link set "$tag-w$m" netns "$pub"
  ip -n "$pub" link set "$tag-w$m" master br0 up
  ip link set "$tag-u$m" netns "$r"
  ip -n "$r" link set "$tag-u$m" name wan
  ip -n "$r" addr add "$wan/24" dev wan
  ip -n "$r" link set wan up
  ip link add "$tag-l$m" type veth peer name "$tag-c$m"
  ip link set "$tag-l$m" netns "$r"
  ip -n "$r" link set "$tag-l$m" name lan
  ip -n "$r" addr add "$gw/26" dev lan
  ip -n "$r" link set lan up
  ip link set "$tag-c$m" netns "$c"
  ip -n "$c" link set "$tag-c$m" name eth0
  ip -n "$c" addr add "$host/26" dev eth0
  ip -n "$c" link set eth0 up
  ip -n "$c" route add default via "$gw"
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1
  ip netns exec "$r" nft -f - <<NFT
table ip nat {
  counter stun_out {}
  counter udp_out {}
  chain forward {
    type filter hook forward priority filter; policy accept;
    oifname "wan" udp dport 3478 counter name "stun_out"
    oifname "wan" meta l4proto udp counter name "udp_out"
  }
  # What a home router does with unsolicited packets to itself. Dropped here, before the
  # connection is confirmed, they leave no entry behind that would take the reply tuple of a
  # later outgoing flow and make the NAT change that flow's port.
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state new drop
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade $flags
  }
}
NFT
}

# nat_counter TAG M NAME: packets counted so far by the named counter of NAT M.
nat_counter() {
  ip netns exec "$1-nat$2" nft list counter ip nat "$3" | sed -nE 's/.*packets ([0-9]+).*/\1/p'
}

# Kills whatever still runs in the namespaces, then removes them.
nat_topology_remove() {
  local tag=$1 ns
  for ns in "$tag-a" "$tag-b" "$tag-nata" "$tag-natb" "$tag-pub"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
  done
  sleep 0.3
  for ns in "$tag-a" "$tag-b" "$tag-nata" "$tag-natb" "$tag-pub"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
}

# nat_start_stun TAG LOGFILE: coturn in STUN-only mode on 203.0.113.1 and .2, port 3478, in
# TAG-pub; prints its pid.
nat_start_stun() {
  ip netns exec "$1-pub" turnserver -n --stun-only --listening-ip 203.0.113.1 \
    --listening-ip 203.0.113.2 --listening-port 3478 --no-cli --no-tls --no-dtls \
    --log-file stdout --simple-log --pidfile "$(dirname "$2")/turnserver.pid" >"$2" 2>&1 &
  echo $!
}

# nat_best_route FILE VIP: the best route that a driver's output FILE last printed to VIP, as
# "PROTOCOL METRIC RT ADDR" (protocol in lower case), or nothing.
nat_best_route() {
  python3 - "$1" "$2" <<'PY'
import json, sys
best = None
for line in open(sys.argv[1], errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("callback") == "route" and j.get("virtual_ip") == sys.argv[2]:
        best = sorted(j.get("routes", []), key=lambda r: (r["metric"], r.get("rt", 9999)))
        best = best[0] if best else None
if best:
    print(str(best["protocol"]).lower(), best["metric"], best.get("rt", 9999), best.get("addr", ""))
PY
}

# nat_relayed STATS VIP_A VIP_B: the IP packets the test node relayed between two members, both
# directions, from its --stats file STATS (0 while there is none).
nat_relayed() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
try:
    pairs = json.load(open(sys.argv[1]))["pairs"]
except (OSError, ValueError):
    pairs = []
print(sum(p["ip"] for p in pairs if {p["source"], p["destination"]} == {sys.argv[2], sys.argv[3]}))
PY
}
