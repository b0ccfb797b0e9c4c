#!/usr/bin/env bash
# End-to-end throughput and latency through the tunnel in relay mode, beside wireguard-go as a
# hub-and-spoke reference between the same namespaces: a and b each peer only with the node's
# namespace, which forwards between them, so both paths make the same extra hop.
#   sudo bench/e2e_throughput/run.sh [build-dir]      (BENCH_SECONDS=10 BENCH_RUNS=3 by default)
# BENCH_OFFLOAD=on|off|both (default both): our tunnel with the adapters' offloads, without them
# (ZUL_TUN_OFFLOAD=off), or each in turn. BENCH_TAG prefixes the namespace names (default zb).
# Besides the rates it prints ping RTT idle and under load, and data per CPU-second of the
# processes on each path.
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

ticks_per_second=$(getconf CLK_TCK)
# CPU time (clock ticks, user + system) the given processes have used so far.
cpu_ticks() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{print $12 + $13}')
    total=$((total + ${t:-0}))
  done
  echo "$total"
}

# From $1 to address $3 in $2, with the processes $4... carrying the traffic: the median of the
# receiver's bit rate over the runs, the average ping RTT idle and under load (during the first
# run), and the bytes received and the CPU ticks those processes used over all runs.
measure() {
  local ns_from=$1 ns_to=$2 addr=$3 rates=() bytes=0
  shift 3
  local idle loaded cpu0 cpu1
  idle=$(ip netns exec "$ns_from" ping -c 20 -i 0.05 -q "$addr" | sed -nE 's|.*= [0-9.]+/([0-9.]+)/.*|\1|p')
  cpu0=$(cpu_ticks "$@")
  for r in $(seq 1 "$runs"); do
    ip netns exec "$ns_to" iperf3 -s -1 -B "$addr" -p 5201 >/dev/null 2>&1 &
    local srv=$! ping_pid=
    sleep 0.4
    if [ "$r" = 1 ]; then
      (sleep 1; ip netns exec "$ns_from" ping -c $((seconds * 5 - 10 > 5 ? seconds * 5 - 10 : 5)) \
        -i 0.2 -q "$addr" >"$work/loaded-ping" 2>&1) &
      ping_pid=$!
    fi
    local out
    out=$(ip netns exec "$ns_from" timeout $((seconds + 15)) iperf3 -c "$addr" -p 5201 \
      -t "$seconds" -J | python3 -c \
      'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(int(e["bits_per_second"]), int(e["bytes"]))')
    wait $srv 2>/dev/null || true
    [ -n "$ping_pid" ] && wait "$ping_pid" 2>/dev/null || true
    rates+=("${out% *}")
    bytes=$((bytes + ${out#* }))
  done
  cpu1=$(cpu_ticks "$@")
  loaded=$(sed -nE 's|.*= [0-9.]+/([0-9.]+)/.*|\1|p' "$work/loaded-ping")
  local median
  median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  echo "$median ${idle:-0} ${loaded:-0} $bytes $((cpu1 - cpu0))"
}

# Our tunnel, relayed by the test node; BENCH_OFFLOAD=on|off|both (default both) measures it
# with the adapters' offloads, without them (ZUL_TUN_OFFLOAD=off), or both in turn.
ip netns exec $nsn "$node_bin" --listen 192.0.2.1:29900 --api-listen 192.0.2.1:29901 \
  --network 198.51.100.0/24 --token bench-token --log-level warn >"$work/node.out" 2>&1 &
node_pid=$!
pids+=($node_pid)
wait_for "$work/node.out" '^testnode: listening'
member_pids=()
start_members() {
  member_pids=()
  for m in a b; do
    rm -f "$work/$m.out"
    ip netns exec $tag-$m env ZUL_TUN_OFFLOAD="$1" "$driver_bin" --server tcp://192.0.2.1:29900 \
      --token bench-token --name bench-$m --password bench-password --cipher aes_gcm --lz4 \
      --tun wexo-$m --log-level warn >"$work/$m.out" 2>"$work/$m.err" &
    member_pids+=($!)
    pids+=($!)
  done
  for m in a b; do wait_for "$work/$m.out" '"callback":"success"'; done
  ip_b=$(grep '"callback":"register"' "$work/b.out" | grep -o '"virtual_ip":"[0-9.]*"' | cut -d'"' -f4)
  # The first packets find the routes; let them settle before measuring.
  ip netns exec $nsa ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || true
}
stop_members() {
  kill "${member_pids[@]}" 2>/dev/null || true
  wait "${member_pids[@]}" 2>/dev/null || true
}
offload_modes=()
case ${BENCH_OFFLOAD:-both} in
  on) offload_modes=(on) ;;
  off) offload_modes=(off) ;;
  *) offload_modes=(on off) ;;
esac
declare -A ours
for mode in "${offload_modes[@]}"; do
  start_members "$mode"
  ours[$mode]=$(measure $nsa $nsb "$ip_b" "$node_pid" "${member_pids[@]}")
  stop_members
done

# wireguard-go, hub and spoke.
umask 077
for n in n a b; do
  wg genkey >"$work/$n.key"
  wg pubkey <"$work/$n.key" >"$work/$n.pub"
done
wg_pids=()
for n in n a b; do
  ns=$tag-$n
  # The control socket lives in /var/run/wireguard, shared by all namespaces: one name each.
  ip netns exec $ns wireguard-go -f $tag-wg$n >"$work/wg-$n.log" 2>&1 &
  pids+=($!)
  wg_pids+=($!)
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
wg=$(measure $nsa $nsb 203.0.113.3 "${wg_pids[@]}")

python3 - "$seconds" "$runs" "$ticks_per_second" "$wg" "${ours[on]:-}" "${ours[off]:-}" <<'PY'
import sys
secs, runs, hz, wg, on, off = sys.argv[1:]
hz = float(hz)
def parse(s):
    if not s:
        return None
    bps, idle, loaded, nbytes, ticks = s.split()
    cpu = int(ticks) / hz
    return dict(bps=int(bps), idle=float(idle), loaded=float(loaded),
                per_cpu=(int(nbytes) * 8 / 1e6) / cpu if cpu > 0 else float("nan"), cpu=cpu)
w, rows = parse(wg), [("tunnel, offloads on ", parse(on)), ("tunnel, offloads off", parse(off))]
print(f"e2e_throughput: {runs} runs of {secs} s, median receiver rate; ping RTT average, idle "
      f"(20 pings) and under load (during the first run); Mbit per CPU-second of the path's "
      f"processes (test node and both engines; the three wireguard-go processes)")
def line(name, r):
    print(f"  {name}: {r['bps']/1e6:8.1f} Mbit/s   RTT idle {r['idle']:.3f} ms, loaded "
          f"{r['loaded']:.3f} ms   {r['per_cpu']:7.1f} Mbit per CPU-second ({r['cpu']:.1f} CPU-s)")
for name, r in rows:
    if r:
        line(name, r)
line("wireguard-go hub    ", w)
for name, r in rows:
    if r:
        print(f"  {name.strip()} / wireguard-go: throughput {r['bps']/w['bps']:.2f}x   "
              f"Mbit per CPU-second {r['per_cpu']/w['per_cpu']:.2f}x   "
              f"RTT idle {r['idle']/w['idle']:.2f}x   loaded ping {r['loaded']:.2f} ms")
PY
