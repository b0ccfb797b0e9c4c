#!/usr/bin/env bash
# End-to-end throughput and latency of the direct path between two members behind NATs, beside
# the same two members relayed by the test node and wireguard-go point to point through the same
# NATs, all in one run. The namespaces are those of the NAT e2e
# test (tests/lib/nat_netns.sh): the test node and coturn on the public side, a behind a
# cone-like NAT, b behind a symmetric one.
#   sudo bench/e2e_p2p/run.sh [build-dir]      (BENCH_SECONDS=10 BENCH_RUNS=3 by default)
# Our tunnel runs with channel All and is measured once a's route to b is direct (UDP, metric 1);
# the run fails if the test node relayed IP packets between them meanwhile. wireguard-go then
# runs between the same two namespaces, a's port published on nat-a by a DNAT rule. When the
# driver cannot report its routes yet, our half is skipped and only wireguard-go is measured.
# Public side 203.0.113.0/24, LANs 192.0.2.0/26 and 192.0.2.64/26; our virtual network
# 198.51.100.0/25, wireguard's 198.51.100.128/25. Everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source "$here/../../tests/lib/nat_netns.sh"
build=${1:-${ZUL_BUILD_DIR:-build}}
seconds=${BENCH_SECONDS:-10}
runs=${BENCH_RUNS:-3}
punch_seconds=${BENCH_PUNCH_SECONDS:-240}
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
tag=${BENCH_TAG:-zp}$$
nsa=$tag-a nsb=$tag-b
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  nat_topology_remove $tag
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

die() {
  echo "e2e_p2p: $*" >&2
  exit 1
}
wait_for() {
  for _ in $(seq 1 150); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  die "timed out waiting for '$2' in $1"
}

# Median of the receiver's bit rate over the runs, and the average ping RTT, to address $3 in
# $2 from $1.
measure() {
  local ns_from=$1 ns_to=$2 addr=$3 rates=() r srv bps median rtt
  for r in $(seq 1 "$runs"); do
    ip netns exec "$ns_to" iperf3 -s -1 -B "$addr" -p 5201 >/dev/null 2>&1 &
    srv=$!
    sleep 0.4
    bps=$(ip netns exec "$ns_from" timeout $((seconds + 15)) iperf3 -c "$addr" -p 5201 \
      -t "$seconds" -J | python3 -c \
      'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))')
    wait $srv 2>/dev/null || true
    rates+=("$bps")
  done
  median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  rtt=$(ip netns exec "$ns_from" ping -c 20 -i 0.05 -q "$addr" | sed -nE 's|.*= [0-9.]+/([0-9.]+)/.*|\1|p')
  echo "$median $rtt"
}

nat_topology $tag
pids+=("$(nat_start_stun $tag "$work/turn.log")")
# One I/O thread, as in e2e_throughput (BENCH_NODE_THREADS): the relay measured is the faster.
ip netns exec $tag-pub "$node_bin" --listen 203.0.113.1:29900 --api-listen 203.0.113.1:29901 \
  --network 198.51.100.0/25 --token bench-token --log-level warn --stats "$work/stats.json" \
  --threads "${BENCH_NODE_THREADS:-1}" \
  >"$work/node.out" 2>&1 &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening'

relayed() { nat_relayed "$work/stats.json" "$1" "$2"; }
# The best route a printed to $1: "PROTOCOL METRIC RT ADDR", or nothing.
# True when member $1's best printed route to $2 is direct (UDP, metric 1) and measured.
direct() {
  local proto metric rt
  read -r proto metric rt _ <<<"$(nat_best_route "$work/$1.out" "$2") - - -"
  [ "$proto $metric" = "udp 1" ] && [ "$rt" -lt 9999 ]
}

# --- our tunnel, direct, then relayed by the node between the same two members ---------------
ours_bps='' ours_rtt='' relay_bps='' relay_rtt=''
help=$("$driver_bin" --help)
member_pids=()
start_members() {
  local channel=$1 m
  member_pids=()
  for m in a b; do
    ip netns exec $tag-$m "$driver_bin" --server tcp://203.0.113.1:29900 --token bench-token \
      --name bench-$m --password bench-password --cipher chacha20_poly1305 --lz4 --secret --tun wexo-$m \
      --channel "$channel" --stun 203.0.113.1:3478 --stun 203.0.113.2:3478 \
      --public-range 203.0.113.0/24 --log-level warn >"$work/$m.out" 2>"$work/$m.err" &
    member_pids+=($!)
    pids+=($!)
  done
  for m in a b; do wait_for "$work/$m.out" '"callback":"success"'; done
}
stop_members() {
  kill "${member_pids[@]}" 2>/dev/null || true
  wait "${member_pids[@]}" 2>/dev/null || true
}
vip() { grep '"callback":"register"' "$work/$1.out" | grep -o '"virtual_ip":"[0-9.]*"' | cut -d'"' -f4; }
if grep -qw nat_info <<<"$help" && grep -qw route <<<"$help"; then
  start_members all
  ip_a=$(vip a)
  ip_b=$(vip b)
  start=$(date +%s)
  while :; do
    ip netns exec $nsa ping -c 3 -i 0.2 -W 1 "$ip_b" >/dev/null 2>&1 || true
    # Both directions: b's answers (the TCP acknowledgements) must not ride the node either.
    direct a "$ip_b" && direct b "$ip_a" && break
    [ $(($(date +%s) - start)) -lt "$punch_seconds" ] ||
      die "no direct route both ways after ${punch_seconds}s: a $(nat_best_route "$work/a.out" "$ip_b"), b $(nat_best_route "$work/b.out" "$ip_a")"
    sleep 1
  done
  echo "direct routes a <-> b after $(($(date +%s) - start)) s: $(nat_best_route "$work/a.out" "$ip_b") / $(nat_best_route "$work/b.out" "$ip_a")"
  sleep 1.2
  relayed0=$(relayed "$ip_a" "$ip_b")
  read -r ours_bps ours_rtt < <(measure $nsa $nsb "$ip_b")
  sleep 1.2
  relayed1=$(relayed "$ip_a" "$ip_b")
  [ "$relayed1" = "$relayed0" ] || die "the node relayed $((relayed1 - relayed0)) IP packets during the run"
  stop_members
else
  echo "e2e_p2p: wexo-driver prints no route / nat_info lines yet: our direct path is skipped"
fi
# The same two members in relay mode: every packet rides the node (checked by its counter).
start_members relay
ip_a=$(vip a)
ip_b=$(vip b)
ip netns exec $nsa ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || die "relay: no ping a -> b"
sleep 1.2
relayed0=$(relayed "$ip_a" "$ip_b")
read -r relay_bps relay_rtt < <(measure $nsa $nsb "$ip_b")
sleep 1.2
[ $(($(relayed "$ip_a" "$ip_b") - relayed0)) -gt 1000 ] || die "relay mode: the node relayed nothing"
stop_members

# --- wireguard-go, point to point through the same NATs ---------------------------------------
ip netns exec $tag-nata nft -f - <<'NFT'
table ip nat {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan" udp dport 51820 dnat to 192.0.2.2:51820
  }
}
NFT
umask 077
for m in a b; do
  wg genkey >"$work/$m.key"
  wg pubkey <"$work/$m.key" >"$work/$m.pub"
done
for m in a b; do
  # The control socket lives in /var/run/wireguard, shared by all namespaces: one name each.
  ip netns exec $tag-$m wireguard-go -f $tag-wg$m >"$work/wg-$m.log" 2>&1 &
  pids+=($!)
done
for m in a b; do
  for _ in $(seq 1 50); do ip -n $tag-$m link show $tag-wg$m >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n $tag-$m link show $tag-wg$m >/dev/null || { cat "$work/wg-$m.log" >&2; exit 1; }
done
ip netns exec $nsa wg set $tag-wga private-key "$work/a.key" listen-port 51820 \
  peer "$(cat "$work/b.pub")" allowed-ips 198.51.100.130/32
ip netns exec $nsb wg set $tag-wgb private-key "$work/b.key" \
  peer "$(cat "$work/a.pub")" allowed-ips 198.51.100.129/32 endpoint 203.0.113.11:51820 \
  persistent-keepalive 5
ip -n $nsa addr add 198.51.100.129/25 dev $tag-wga
ip -n $nsb addr add 198.51.100.130/25 dev $tag-wgb
ip -n $nsa link set $tag-wga up
ip -n $nsb link set $tag-wgb up
udp_a0=$(nat_counter $tag a udp_out)
udp_b0=$(nat_counter $tag b udp_out)
ip netns exec $nsb ping -c 3 -W 2 198.51.100.129 >/dev/null || die "wireguard-go: no ping b -> a"
read -r wg_bps wg_rtt < <(measure $nsa $nsb 198.51.100.130)
# Both NATs carried it: their UDP counters grew by at least the run's packets.
[ $(($(nat_counter $tag a udp_out) - udp_a0)) -gt 1000 ] &&
  [ $(($(nat_counter $tag b udp_out) - udp_b0)) -gt 1000 ] || die "wireguard-go bypassed a NAT"

python3 - "$ours_bps" "$ours_rtt" "$relay_bps" "$relay_rtt" "$wg_bps" "$wg_rtt" "$seconds" "$runs" <<'PY'
import sys
ob, ortt, rb, rrtt, wb, wrtt, secs, runs = sys.argv[1:]
rb, rrtt, wb, wrtt = int(rb), float(rrtt), int(wb), float(wrtt)
print(f"e2e_p2p: {runs} runs of {secs} s, median receiver rate; ping RTT average of 20")
if ob:
    ob, ortt = int(ob), float(ortt)
    print(f"  tunnel, direct through the NATs:   {ob/1e6:8.1f} Mbit/s   RTT {ortt:.3f} ms")
else:
    print("  tunnel, direct through the NATs:   skipped (the driver reports no routes yet)")
print(f"  tunnel, relayed by the test node:  {rb/1e6:8.1f} Mbit/s   RTT {rrtt:.3f} ms")
print(f"  wireguard-go through the same NATs: {wb/1e6:8.1f} Mbit/s   RTT {wrtt:.3f} ms")
if ob:
    print(f"  direct / relay: {ob/rb:.2f}x   direct / wireguard-go: {ob/wb:.2f}x   "
          f"RTT direct / wireguard-go: {ortt/wrtt:.2f}x")
PY
