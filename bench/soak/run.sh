#!/usr/bin/env bash
# Ping loss and latency between two whole clients while bulk traffic comes and goes: each client
# in a network namespace of its own, bound and connected through its bridge the way the page does
# it, against the test configuration server and the test node in a third. A pings b every 50 ms
# for the whole run while iperf3 sends from a to b in bursts (BENCH_BURST_SECONDS on, default 4,
# then BENCH_GAP_SECONDS off, default 4, BENCH_BURSTS times, default 8). Pings sent during a
# burst and pings sent between bursts are counted apart: loss, average, p99 and the largest RTT.
#   sudo bench/soak/run.sh [build-dir]
# Links 192.0.2.0/24; the virtual network 172.23.0.0/24, as the bundled local network has it,
# only inside these namespaces. Everything is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=/dev/null
source "$src/tests/lib/netns.sh"
build=$(cd "${1:-${ZUL_BUILD_DIR:-$src/build}}" && pwd)
bursts=${BENCH_BURSTS:-8}
burst_seconds=${BENCH_BURST_SECONDS:-4}
gap_seconds=${BENCH_GAP_SECONDS:-4}
client_bin=$build/src/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
config_bin=$src/tests/fixtures/testconfig/testconfig
tag=${BENCH_TAG:-zk}$$
ns_node=$tag-n
work=$(mktemp -d)
pids=()
cleanup() {
  netns_teardown "$tag-a" "$tag-b" "$ns_node"
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM

die() {
  echo "soak: $*" >&2
  exit 1
}
fail() { die "$@"; }  # what the namespace helpers call
[ "$(id -u)" = 0 ] || die "needs root (network namespaces)"
for tool in iperf3 ping python3; do command -v $tool >/dev/null || die "needs $tool"; done
{ [ -x "$client_bin" ] && [ -x "$node_bin" ]; } || die "build the client and the test node first"

netns_hub $tag
cat >"$work/nodes.json" <<JSON
{"nodes":[{"server_id":"soak-node","server_name":"soak 节点","last_updated":"2026-01-01T00:00:00Z",
  "server_ip":"192.0.2.1","server_port":29872,"server_api_port":29873,
  "token":"soak-token","password":"soak-password"}]}
JSON
ip netns exec $ns_node "$node_bin" --listen 192.0.2.1:29872 --api-listen 192.0.2.1:29873 \
  --network 172.23.0.0/24 --token soak-token --password soak-password --log-level warn \
  --threads "${BENCH_NODE_THREADS:-1}" --stats "$work/stats.json" >"$work/node.out" 2>&1 &
pids+=($!)
ip netns exec $ns_node "$config_bin" --listen 192.0.2.1:29871 --nodes "$work/nodes.json" \
  >"$work/config.out" 2>&1 &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening' 10
wait_for "$work/config.out" '^testconfig: listening' 10

start_client a
start_client b
connect() {
  local m=$1 reply
  invoke "$m" config_bind_machine_code "{\"deviceName\":\"soak-$m\"}" >/dev/null || die "bind $m"
  invoke "$m" config_get_all_configs >/dev/null || die "node list $m"
  reply=$(invoke "$m" connect_to_server \
    "{\"request\":{\"serverName\":\"soak 节点\",\"deviceName\":\"soak-$m\"}}") || die "connect $m"
  [ "$(field "$reply" 'v["success"]')" = True ] || die "connect $m: $reply"
  field "$reply" 'v["ip"]'
}
connect a >/dev/null
ip_b=$(connect b)
reached=0
for _ in $(seq 1 50); do
  if ip netns exec $tag-a ping -c 1 -W 1 "$ip_b" >/dev/null 2>&1; then reached=1; break; fi
  sleep 0.2
done
[ $reached = 1 ] || die "a does not reach b ($ip_b)"
sleep 2

ip netns exec $tag-b iperf3 -s -B "$ip_b" -p 5201 >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
total=$((bursts * (burst_seconds + gap_seconds) + 2))
# -D stamps every line; -O names each ping that got no answer in time, so a lost ping is placed
# in its burst or gap as well as an answered one.
ip netns exec $tag-a ping -D -O -i 0.05 -W 1 -c $((total * 20)) "$ip_b" >"$work/ping.txt" 2>&1 &
ping_pid=$!
sleep 1
: >"$work/bursts.txt"
for _ in $(seq 1 "$bursts"); do
  start=$(date +%s.%N)
  ip netns exec $tag-a timeout $((burst_seconds + 15)) iperf3 -c "$ip_b" -p 5201 \
    -t "$burst_seconds" -J >"$work/iperf.json" 2>/dev/null || true
  end=$(date +%s.%N)
  bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' \
    "$work/iperf.json" 2>/dev/null || echo 0)
  echo "$start $end $bps" >>"$work/bursts.txt"
  sleep "$gap_seconds"
done
wait $ping_pid || true

echo "soak: two whole clients, relayed by the test node; $bursts bursts of ${burst_seconds} s of" \
  "iperf3 a -> b, ${gap_seconds} s apart; a pings b every 50 ms throughout"
python3 - "$work/ping.txt" "$work/bursts.txt" <<'PY'
import re, sys
bursts = [tuple(float(x) for x in line.split()) for line in open(sys.argv[2])]
sent, answered = {}, {}
for line in open(sys.argv[1]):
    m = re.match(r"\[([0-9.]+)\] .*icmp_seq=(\d+) .*time=([0-9.]+) ms", line)
    if m:
        stamp, rtt = float(m.group(1)), float(m.group(3))
        answered[int(m.group(2))] = rtt
        sent[int(m.group(2))] = stamp - rtt / 1000
        continue
    m = re.match(r"\[([0-9.]+)\] no answer yet for icmp_seq=(\d+)", line)
    if m:
        sent.setdefault(int(m.group(2)), float(m.group(1)) - 1.0)  # the reply wait is 1 s
def in_burst(t):
    return any(start <= t <= end for start, end, _ in bursts)
for name, wanted in (("during bursts", True), ("between bursts", False)):
    seqs = [s for s, t in sent.items() if in_burst(t) == wanted]
    rtts = sorted(answered[s] for s in seqs if s in answered)
    lost = len(seqs) - len(rtts)
    if not rtts:
        print(f"  {name}: no pings answered of {len(seqs)}")
        continue
    p99 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))]
    print(f"  {name}: {len(seqs)} pings, lost {lost} ({100 * lost / len(seqs):.1f} %), "
          f"RTT average {sum(rtts) / len(rtts):.2f} ms, p99 {p99:.2f} ms, largest {rtts[-1]:.2f} ms")
rates = sorted(b for _, _, b in bursts)
print(f"  bursts: receiver rate {rates[0] / 1e6:.0f} to {rates[-1] / 1e6:.0f} Mbit/s, "
      f"median {rates[len(rates) // 2] / 1e6:.0f}")
PY
for m in a b; do invoke $m app_exit >/dev/null 2>&1 || true; done
