#!/usr/bin/env bash
# End-to-end throughput and latency through the tunnel in relay mode, beside wireguard-go as a
# hub-and-spoke reference between the same namespaces: a and b each peer only with the node's
# namespace, which forwards between them, so both paths make the same extra hop.
#   sudo bench/e2e_throughput/run.sh [build-dir]      (BENCH_SECONDS=10 BENCH_RUNS=3 by default)
# In one run it measures our tunnel in the client's own configuration (chacha20_poly1305, LZ4,
# protected server channel) on incompressible traffic (iperf3's random payload) and on text
# (iperf3 -F with a generated text file), aes_gcm alone (no compression, plain server channel),
# the relay with no cipher at all (what the transport alone carries: the bound any cipher work
# can reach),
# our direct path (the client's configuration with channel All: UDP between the members once a
# STUN server beside the node has let them punch),
# wireguard-go (hub and spoke, then point to point), and the kernel's own path between the
# members with no tunnel (the ceiling). BENCH_OFFLOAD=off runs our members without the adapters'
# offloads (ZUL_TUN_OFFLOAD=off). BENCH_TAG prefixes the namespace names (default zb).
# Besides the rates it prints ping RTT idle and under load (with loss and 99th percentile), the
# engines' peak thread count, data per CPU-second of the engines
# alone, of the node alone and of both, and the bytes the sending member put on its link per
# byte iperf3 delivered (below 1 where compression saves). BENCH_PERF=FILE records a perf
# profile of the sending engine during the first run in the client's configuration.
# Links use 192.0.2.0/24; the tunnel's virtual network is 198.51.100.0/24, wireguard's
# 203.0.113.0/24. Everything is created in namespaces of its own and removed at the end.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$0")/../../tests/lib/netns.sh"
# shellcheck source=/dev/null
source "$(dirname "$0")/../../tests/lib/nat_netns.sh"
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

# From $1 to address $3 in $2 (iperf3 options in the array iperf_extra): the median of the
# receiver's bit rate over the runs, the average ping RTT idle and under load (during the first
# run), the bytes received, the CPU ticks of the node's processes (array node_pids) and of the
# engines' (array engine_pids) over all runs, and the bytes $1's link sent meanwhile.
iperf_extra=()
perf_pid=
node_pids=()
engine_pids=()
link_tx_bytes() {
  ip netns exec "$1" cat /sys/class/net/eth0/statistics/tx_bytes
}
# The most threads the engines (array engine_pids) had at once, sampled twice a second for
# $1 seconds.
peak_threads() {
  local peak=0 n pid t
  for _ in $(seq 1 $(($1 * 2))); do
    n=0
    for pid in "${engine_pids[@]}"; do
      t=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
      n=$((n + ${t:-0}))
    done
    ((n > peak)) && peak=$n
    sleep 0.5
  done
  echo "$peak"
}
measure() {
  local ns_from=$1 ns_to=$2 addr=$3 rates=() bytes=0
  local idle loaded node0 node1 eng0 eng1 tx0 tx1 threads=0
  idle=$(ip netns exec "$ns_from" ping -c 20 -i 0.05 -q "$addr" | sed -nE 's|.*= [0-9.]+/([0-9.]+)/.*|\1|p')
  node0=$(cpu_ticks "${node_pids[@]}")
  eng0=$(cpu_ticks "${engine_pids[@]}")
  tx0=$(link_tx_bytes "$ns_from")
  for r in $(seq 1 "$runs"); do
    ip netns exec "$ns_to" iperf3 -s -1 -B "$addr" -p 5201 >/dev/null 2>&1 &
    local srv=$! ping_pid=
    sleep 0.4
    if [ "$r" = 1 ] && [ -n "$perf_pid" ]; then
      # A profile of one engine under load, for reading with perf report (nothing else uses it).
      (sleep 2; perf record -q -F 999 -g -p "$perf_pid" -o "$BENCH_PERF" -- \
        sleep $((seconds > 4 ? seconds - 3 : 1)) >/dev/null 2>&1) &
    fi
    local threads_pid=
    if [ "$r" = 1 ]; then
      # Every reply's time is kept (no -q), for the loss and the 99th percentile.
      (sleep 1; ip netns exec "$ns_from" ping -c $((seconds * 20 - 40 > 20 ? seconds * 20 - 40 : 20)) \
        -i 0.05 -W 1 "$addr" >"$work/loaded-ping" 2>&1) &
      ping_pid=$!
      peak_threads $((seconds > 2 ? seconds - 1 : 1)) >"$work/threads" &
      threads_pid=$!
    fi
    local out
    out=$(ip netns exec "$ns_from" timeout $((seconds + 15)) iperf3 -c "$addr" -p 5201 \
      -t "$seconds" "${iperf_extra[@]}" -J | python3 -c \
      'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(int(e["bits_per_second"]), int(e["bytes"]))')
    wait $srv 2>/dev/null || true
    [ -n "$ping_pid" ] && wait "$ping_pid" 2>/dev/null || true
    if [ -n "$threads_pid" ]; then
      wait "$threads_pid" 2>/dev/null || true
      threads=$(cat "$work/threads")
    fi
    rates+=("${out% *}")
    bytes=$((bytes + ${out#* }))
  done
  node1=$(cpu_ticks "${node_pids[@]}")
  eng1=$(cpu_ticks "${engine_pids[@]}")
  tx1=$(link_tx_bytes "$ns_from")
  loaded=$(sed -nE 's|.*= [0-9.]+/([0-9.]+)/.*|\1|p' "$work/loaded-ping")
  local loss_p99
  loss_p99=$(python3 - "$work/loaded-ping" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
times = sorted(float(t) for t in re.findall(r"time=([0-9.]+)", text))
m = re.search(r"([0-9.]+)% packet loss", text)
p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")
print(m.group(1) if m else "nan", p99)
PY
)
  local median
  median=$(printf '%s\n' "${rates[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
  echo "$median ${idle:-0} ${loaded:-0} $bytes $((node1 - node0)) $((eng1 - eng0)) $((tx1 - tx0))" \
    "$loss_p99 $threads"
}

# Text for the compressible runs: iperf3 -F ends a run at the file's end, so the file holds more
# than a run carries at a few Gbit/s (BENCH_TEXT_MB, default 1024), made of the licence texts of
# the system repeated in a shifting order so that no two packets carry the same bytes.
text_file=$work/text
python3 - "$text_file" "${BENCH_TEXT_MB:-1024}" <<'PY'
import glob, sys
texts = [open(f, 'rb').read() for f in sorted(glob.glob('/usr/share/common-licenses/*'))
         if not f.endswith('/GPL') and not f.endswith('/LGPL')]
texts = [t for t in texts if t] or [b'The quick brown fox jumps over the lazy dog. ' * 1000]
target, n = int(sys.argv[2]) << 20, 0
with open(sys.argv[1], 'wb') as out:
    i = 0
    while n < target:
        t = texts[i % len(texts)]
        cut = (i * 7919) % len(t)
        chunk = t[cut:] + t[:cut]
        out.write(chunk)
        n += len(chunk)
        i += 1
PY

# Our tunnel, relayed by the test node. It relays one member's stream on one thread either way,
# and a second I/O thread only adds hand-offs between its two (measured: 4.7-4.8 Gbit/s on 0.75
# cores with one, 4.4-4.6 on 1.2 with two), so it runs with one (BENCH_NODE_THREADS).
ip netns exec $nsn "$node_bin" --listen 192.0.2.1:29900 --api-listen 192.0.2.1:29901 \
  --network 198.51.100.0/24 --token bench-token --log-level warn --stats "$work/stats.json" \
  --threads "${BENCH_NODE_THREADS:-1}" \
  >"$work/node.out" 2>&1 &
node_pid=$!
pids+=($node_pid)
wait_for "$work/node.out" '^testnode: listening'
offload=${BENCH_OFFLOAD:-on}
member_pids=()
# start_members DRIVER-OPTIONS...: both members with those options; sets ip_b.
start_members() {
  member_pids=()
  for m in a b; do
    rm -f "$work/$m.out"
    ip netns exec $tag-$m env ZUL_TUN_OFFLOAD="$offload" "$driver_bin" \
      --server tcp://192.0.2.1:29900 --token bench-token --name bench-$m \
      --password bench-password "$@" --tun wexo-$m --log-level warn >"$work/$m.out" 2>"$work/$m.err" &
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
node_pids=("$node_pid")

start_members --cipher chacha20_poly1305 --lz4 --secret
engine_pids=("${member_pids[@]}")
iperf_extra=()
# BENCH_PERF=FILE: a perf profile of the sending engine during the first of these runs.
[ -n "${BENCH_PERF:-}" ] && perf_pid=${member_pids[0]}
client_random=$(measure $nsa $nsb "$ip_b")
perf_pid=
iperf_extra=(-F "$text_file")
client_text=$(measure $nsa $nsb "$ip_b")
stop_members

start_members --cipher aes_gcm
engine_pids=("${member_pids[@]}")
iperf_extra=()
defaults=$(measure $nsa $nsb "$ip_b")
stop_members

# The same relay with no cipher: not a configuration to run, but the bound of the path itself, so
# that a run shows how much of what is missing any cheaper cipher could still win.
start_members --cipher none
engine_pids=("${member_pids[@]}")
no_cipher=$(measure $nsa $nsb "$ip_b")
stop_members

# Our direct path: the same members in the client's configuration with channel All find each
# other through a STUN server beside the node and leave the relay for UDP between them; measured
# once both best routes are UDP with metric 1 (waited for up to BENCH_PUNCH_SECONDS).
ip -n $nsn addr add 192.0.2.250/24 dev br0
ip netns exec $nsn turnserver -n --stun-only --listening-ip 192.0.2.1 --listening-ip 192.0.2.250 \
  --listening-port 3478 --no-cli --no-tls --no-dtls --log-file stdout --simple-log \
  --pidfile "$work/turnserver.pid" >"$work/turn.log" 2>&1 &
pids+=($!)
start_members --cipher chacha20_poly1305 --lz4 --secret --channel all --stun 192.0.2.1:3478 \
  --stun 192.0.2.250:3478 --public-range 192.0.2.0/24
engine_pids=("${member_pids[@]}")
ip_a=$(grep '"callback":"register"' "$work/a.out" | grep -o '"virtual_ip":"[0-9.]*"' | cut -d'"' -f4)
is_direct() {
  local proto metric _
  read -r proto metric _ <<<"$(nat_best_route "$work/$1.out" "$2") - - -"
  [ "$proto $metric" = "udp 1" ]
}
punch_start=$(date +%s)
# Without direct routes the other rows still stand: they are printed, and the run fails at the end.
direct=missing
until is_direct a "$ip_b" && is_direct b "$ip_a"; do
  if [ $(($(date +%s) - punch_start)) -ge "${BENCH_PUNCH_SECONDS:-240}" ]; then
    echo "e2e_throughput: no direct route both ways after ${BENCH_PUNCH_SECONDS:-240} s; best" \
      "routes: a $(nat_best_route "$work/a.out" "$ip_b"), b $(nat_best_route "$work/b.out" "$ip_a")" >&2
    break
  fi
  ip netns exec $nsa ping -c 2 -i 0.2 -W 1 "$ip_b" >/dev/null 2>&1 || true
  sleep 1
done
if is_direct a "$ip_b" && is_direct b "$ip_a"; then
  echo "e2e_throughput: direct routes both ways after $(($(date +%s) - punch_start)) s" >&2
  relayed() { nat_relayed "$work/stats.json" "$ip_a" "$ip_b"; }
  sleep 1.2
  relayed0=$(relayed)
  direct=$(measure $nsa $nsb "$ip_b")
  sleep 1.2
  relayed1=$(relayed)
  echo "e2e_throughput: during the direct runs the node relayed $((relayed1 - relayed0)) IP" \
    "packets; best routes after: a $(nat_best_route "$work/a.out" "$ip_b")," \
    "b $(nat_best_route "$work/b.out" "$ip_a")" >&2
fi
stop_members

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
node_pids=("${wg_pids[0]}")
engine_pids=("${wg_pids[@]:1}")
iperf_extra=()
wg=$(measure $nsa $nsb 203.0.113.3)

# wireguard-go point to point: a and b peer with each other directly (the hub's interfaces go
# first, so the same addresses can be used).
for n in n a b; do ip -n $tag-$n link del $tag-wg$n 2>/dev/null || true; done
wg_pids=()
for m in a b; do
  ip netns exec $tag-$m wireguard-go -f $tag-wp$m >"$work/wp-$m.log" 2>&1 &
  pids+=($!)
  wg_pids+=($!)
done
for m in a b; do
  for _ in $(seq 1 50); do ip -n $tag-$m link show $tag-wp$m >/dev/null 2>&1 && break; sleep 0.1; done
done
ip netns exec $nsa wg set $tag-wpa private-key "$work/a.key" listen-port 51821 \
  peer "$(cat "$work/b.pub")" allowed-ips 203.0.113.3/32 endpoint 192.0.2.3:51822
ip netns exec $nsb wg set $tag-wpb private-key "$work/b.key" listen-port 51822 \
  peer "$(cat "$work/a.pub")" allowed-ips 203.0.113.2/32 endpoint 192.0.2.2:51821
ip -n $nsa addr add 203.0.113.2/24 dev $tag-wpa
ip -n $nsb addr add 203.0.113.3/24 dev $tag-wpb
ip -n $nsa link set $tag-wpa up
ip -n $nsb link set $tag-wpb up
ip netns exec $nsa ping -c 3 -W 2 203.0.113.3 >/dev/null
node_pids=()
engine_pids=("${wg_pids[@]}")
wg_p2p=$(measure $nsa $nsb 203.0.113.3)

# The ceiling: the kernel's own path between a and b over the same links and bridge, no tunnel.
engine_pids=()
ceiling=$(measure $nsa $nsb 192.0.2.3)

python3 - "$seconds" "$runs" "$ticks_per_second" "$offload" "$wg" "$client_random" \
  "$client_text" "$defaults" "$wg_p2p" "$ceiling" "$direct" "$no_cipher" <<'PY'
import sys
(secs, runs, hz, offload, wg, client_random, client_text, defaults, wg_p2p, ceiling, direct,
 no_cipher) = sys.argv[1:]
hz = float(hz)
def parse(s):
    bps, idle, loaded, nbytes, node_ticks, engine_ticks, tx, loss, p99, threads = s.split()
    mbit = int(nbytes) * 8 / 1e6
    node, engines = int(node_ticks) / hz, int(engine_ticks) / hz
    per = lambda cpu: mbit / cpu if cpu > 0 else float("nan")
    # A node that carried none of it (the direct path) has no share to show.
    per_node = per(node) if node > 0.01 * engines else float("nan")
    return dict(bps=int(bps), idle=float(idle), loaded=float(loaded), node=node, engines=engines,
                per_engines=per(engines), per_node=per_node, per_all=per(node + engines),
                wire=int(tx) / int(nbytes) if int(nbytes) else float("nan"),
                loss=float(loss), p99=float(p99), threads=int(threads))
w = parse(wg)
ceil = parse(ceiling)
rows = [("client config, random", parse(client_random)),
        ("client config, text  ", parse(client_text)),
        ("aes_gcm, no LZ4      ", parse(defaults)),
        ("no cipher (bound)    ", parse(no_cipher))]
if direct != "missing":
    rows.append(("client config, direct", parse(direct)))
print(f"e2e_throughput: {runs} runs of {secs} s, median receiver rate, adapters' offloads "
      f"{offload}; ping RTT average idle (20 pings) and under load (first run); Mbit per "
      f"CPU-second of the engines alone (both members; wireguard-go a and b), of the node alone "
      f"(test node; wireguard-go's hub) and of both; link bytes sent by a per byte delivered")
print("  client config: chacha20_poly1305, LZ4, protected server channel; text runs: iperf3 -F "
      "(a run ends at the file's end); aes_gcm: no compression, plain channel; no cipher: the "
      "relay's own bound, no encryption, no compression")
def line(name, r):
    print(f"  {name}: {r['bps']/1e6:8.1f} Mbit/s  RTT idle {r['idle']:.3f} ms, loaded "
          f"{r['loaded']:.3f} ms  Mbit/CPU-s engines {r['per_engines']:7.1f} "
          f"({r['engines']:.1f} s), node {r['per_node']:7.1f} ({r['node']:.1f} s), "
          f"both {r['per_all']:7.1f}  wire {r['wire']:.3f}")
for name, r in rows:
    line(name, r)
line("wireguard-go hub     ", w)
line("wireguard-go p2p     ", parse(wg_p2p))
line("kernel, no tunnel    ", ceil)
print("  under load (first run: pings every 50 ms), threads of the engines (peak), share of the "
      "kernel's own rate:")
for name, r in rows + [("wireguard-go hub     ", w), ("wireguard-go p2p     ", parse(wg_p2p))]:
    print(f"  {name}: ping loss {r['loss']:.1f} %, p99 {r['p99']:.2f} ms, threads "
          f"{r['threads']}, {100 * r['bps'] / ceil['bps']:.1f} % of the ceiling")
for name, r in rows:
    print(f"  {name.strip()} / wireguard-go: throughput {r['bps']/w['bps']:.2f}x   Mbit/CPU-s "
          f"engines {r['per_engines']/w['per_engines']:.2f}x, node {r['per_node']/w['per_node']:.2f}x"
          f", both {r['per_all']/w['per_all']:.2f}x   loaded ping {r['loaded']:.2f} ms")
if direct == "missing":
    print("  client config, direct: not measured (no direct route both ways)")
    sys.exit(1)
d, relay = parse(direct), rows[0][1]
print(f"  client config, direct / relay: throughput {d['bps']/relay['bps']:.2f}x   Mbit/CPU-s "
      f"engines {d['per_engines']/relay['per_engines']:.2f}x")
PY
