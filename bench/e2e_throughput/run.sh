#!/usr/bin/env bash
# End-to-end throughput and latency through the tunnel in relay mode, beside wireguard-go as a
# hub-and-spoke reference between the same namespaces: a and b each peer only with the node's
# namespace, which forwards between them, so both paths make the same extra hop.
#   sudo bench/e2e_throughput/run.sh [build-dir]      (BENCH_SECONDS=10 BENCH_RUNS=3 by default)
# Links use 192.0.2.0/24; the tunnel's virtual network is 198.51.100.0/24, wireguard's
# 203.0.113.0/24. Everything is created in namespaces of its own and removed at the end.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$0")/../../tests/lib/netns.sh"
build=${1:-${ZUL_BUILD_DIR:-build}}
seconds=${BENCH_SECONDS:-10}
runs=${BENCH_RUNS:-3}
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
tag=${BENCH_TAG:-zb}$$
nsn=$tag-n nsa=$tag-a nsb=$tag-b
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.3
  for ns in $nsa $nsb $nsn; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

netns_hub $tag
ip netns exec $nsn sysctl -qw net.ipv4.ip_forward=1

wait_for() {
  for _ in $(seq 1 150); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  exit 1
}

# Median of the receiver's bit rate over the runs, and the average ping RTT, to address $2 from $1.
measure() {
  local ns_from=$1 ns_to=$2 addr=$3 rates=()
  for r in $(seq 1 "$runs"); do
    ip netns exec "$ns_to" iperf3 -s -1 -B "$addr" -p 5201 >/dev/null 2>&1 &
    local srv=$!
    sleep 0.4
    local bps
    bps=$(ip netns exec "$ns_from" timeout $((seconds + 15)) iperf3 -c "$addr" -p 5201 \
      -t "$seconds" -J | python3 -c \
      'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]))')
    wait $srv 2>/dev/null || true
    rates+=("$bps")
  done
  local median
  median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  local rtt
  rtt=$(ip netns exec "$ns_from" ping -c 20 -i 0.05 -q "$addr" | sed -nE 's|.*= [0-9.]+/([0-9.]+)/.*|\1|p')
  echo "$median $rtt"
}

# Our tunnel, relayed by the test node.
ip netns exec $nsn "$node_bin" --listen 192.0.2.1:29900 --api-listen 192.0.2.1:29901 \
  --network 198.51.100.0/24 --token bench-token --log-level warn >"$work/node.out" 2>&1 &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening'
for m in a b; do
  ip netns exec $tag-$m "$driver_bin" --server tcp://192.0.2.1:29900 --token bench-token \
    --name bench-$m --password bench-password --cipher aes_gcm --lz4 --tun wexo-$m \
    --log-level warn >"$work/$m.out" 2>"$work/$m.err" &
  pids+=($!)
done
for m in a b; do wait_for "$work/$m.out" '"callback":"success"'; done
ip_b=$(grep '"callback":"register"' "$work/b.out" | grep -o '"virtual_ip":"[0-9.]*"' | cut -d'"' -f4)
read -r ours_bps ours_rtt < <(measure $nsa $nsb "$ip_b")

# wireguard-go, hub and spoke.
umask 077
for n in n a b; do
  wg genkey >"$work/$n.key"
  wg pubkey <"$work/$n.key" >"$work/$n.pub"
done
for n in n a b; do
  ns=$tag-$n
  # The control socket lives in /var/run/wireguard, shared by all namespaces: one name each.
  ip netns exec $ns wireguard-go -f $tag-wg$n >"$work/wg-$n.log" 2>&1 &
  pids+=($!)
done
for n in n a b; do
  for _ in $(seq 1 50); do ip -n $tag-$n link show $tag-wg$n >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n $tag-$n link show $tag-wg$n >/dev/null || { cat "$work/wg-$n.log" >&2; exit 1; }
done
ip netns exec $nsn wg set $tag-wgn private-key "$work/n.key" listen-port 51820 \
  peer "$(cat "$work/a.pub")" allowed-ips 203.0.113.2/32 \
  peer "$(cat "$work/b.pub")" allowed-ips 203.0.113.3/32
ip -n $nsn addr add 203.0.113.1/24 dev $tag-wgn
ip -n $nsn link set $tag-wgn up
i=2
for m in a b; do
  ns=$tag-$m
  ip netns exec $ns wg set $tag-wg$m private-key "$work/$m.key" \
    peer "$(cat "$work/n.pub")" allowed-ips 203.0.113.0/24 endpoint 192.0.2.1:51820 \
    persistent-keepalive 5
  ip -n $ns addr add 203.0.113.$i/24 dev $tag-wg$m
  ip -n $ns link set $tag-wg$m up
  i=$((i + 1))
done
ip netns exec $nsa ping -c 3 -W 2 203.0.113.3 >/dev/null
read -r wg_bps wg_rtt < <(measure $nsa $nsb 203.0.113.3)

python3 - "$ours_bps" "$ours_rtt" "$wg_bps" "$wg_rtt" "$seconds" "$runs" <<'PY'
import sys
ob, ortt, wb, wrtt, secs, runs = sys.argv[1:]
ob, wb, ortt, wrtt = int(ob), int(wb), float(ortt), float(wrtt)
print(f"e2e_throughput: {runs} runs of {secs} s, median receiver rate; ping RTT average of 20")
print(f"  tunnel (relay via test node): {ob/1e6:8.1f} Mbit/s   RTT {ortt:.3f} ms")
print(f"  wireguard-go hub-and-spoke:   {wb/1e6:8.1f} Mbit/s   RTT {wrtt:.3f} ms")
print(f"  throughput ratio (ours / wireguard-go): {ob/wb:.2f}x   RTT ratio: {ortt/wrtt:.2f}x")
PY
