#!/usr/bin/env bash
# Two engines on real TUN adapters in network namespaces of their own, relayed by the test node
# in a third: both register, ping each other over their virtual addresses, move a TCP stream,
# see a broadcast, and carry traffic again after the node restarts. Links use 192.0.2.0/24, the
# virtual network 198.51.100.0/24; everything is removed at the end, also on failure.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$0")/../lib/netns.sh"
build=${ZUL_BUILD_DIR:?}
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
tag=zt$$
ns_node=$tag-n ns_a=$tag-a ns_b=$tag-b
work=$(mktemp -d)
pids=()

cleanup() {
  netns_teardown "$ns_a" "$ns_b" "$ns_node"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do echo "--- $f" >&2; tail -n 20 "$f" >&2 || true; done
  exit 1
}

netns_hub $tag

start_node() {
  ip netns exec $ns_node "$node_bin" --listen 192.0.2.1:29900 --api-listen 192.0.2.1:29901 \
    --network 198.51.100.0/24 --token e2e-token --key-file "$work/node.pem" \
    >>"$work/node.out" 2>>"$work/node.err" &
  node_pid=$!
  pids+=($node_pid)
}
start_node
wait_for "$work/node.out" '^testnode: listening' 10

for m in a b; do
  ns=$ns_a
  [ $m = b ] && ns=$ns_b
  ip netns exec $ns "$driver_bin" --server tcp://192.0.2.1:29900 --token e2e-token --name member-$m \
    --password e2e-password --cipher aes_gcm --lz4 --tun wexo-$m \
    >"$work/$m.out" 2>"$work/$m.err" &
  pids+=($!)
done
for m in a b; do wait_for "$work/$m.out" '"callback":"success"' 15; done

vip() {
  grep '"callback":"register"' "$work/$1.out" | tail -n 1 | grep -o '"virtual_ip":"[0-9.]*"' |
    cut -d'"' -f4
}
ip_a=$(vip a)
ip_b=$(vip b)
[ -n "$ip_a" ] && [ -n "$ip_b" ] && [ "$ip_a" != "$ip_b" ] || fail "addresses '$ip_a' '$ip_b'"
echo "members: a=$ip_a b=$ip_b"

ip netns exec $ns_a ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "ping a -> b"
ip netns exec $ns_b ping -c 3 -i 0.2 -W 2 "$ip_a" >/dev/null || fail "ping b -> a"
echo "ping both ways: ok"

ip netns exec $ns_b iperf3 -s -1 -B "$ip_b" -p 5201 >"$work/iperf-server.out" 2>&1 &
pids+=($!)
sleep 0.5
ip netns exec $ns_a timeout 20 iperf3 -c "$ip_b" -p 5201 -t 2 -J >"$work/iperf.json" 2>&1 ||
  fail "iperf3"
bps=$(python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"]))' "$work/iperf.json")
[ "$bps" -gt 0 ] || fail "iperf3 moved nothing"
echo "tcp transfer: $((bps / 1000000)) Mbit/s"

# A file arrives byte for byte: runs of text (which the members compress) between runs of random
# bytes, in one stream the adapters hand over in offloaded bursts.
python3 - "$work/file" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for i in range(96):
        f.write(os.urandom(40000 + i * 997) if i % 2 else (b"member text %d " % i) * (3000 + i * 41))
PY
want=$(sha256sum <"$work/file" | cut -d' ' -f1)
ip netns exec $ns_b timeout 30 python3 -c '
import hashlib, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 5202))
s.listen(1)
c, _ = s.accept()
h = hashlib.sha256()
while True:
    b = c.recv(1 << 16)
    if not b:
        break
    h.update(b)
open(sys.argv[2], "w").write(h.hexdigest())
' "$ip_b" "$work/file.sum" &
recv_pid=$!
pids+=($recv_pid)
sleep 0.5
ip netns exec $ns_a timeout 30 python3 -c '
import socket, sys
s = socket.create_connection((sys.argv[1], 5202))
s.sendall(open(sys.argv[2], "rb").read())
s.close()
' "$ip_b" "$work/file" || fail "file send"
wait $recv_pid || fail "file receive"
[ "$(cat "$work/file.sum")" = "$want" ] || fail "the file arrived changed"
echo "file of $(stat -c %s "$work/file") bytes arrived whole: ok"

# A broadcast to the virtual network reaches the other member.
ip netns exec $ns_b timeout 15 python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 5599))
open(sys.argv[1], "w").close()
s.settimeout(7)
data, addr = s.recvfrom(100)
print(data.decode(), addr[0])
' "$work/bcast.ready" >"$work/bcast.out" 2>&1 &
listener=$!
# Send only once the listener is bound: a loaded machine can take seconds to start python.
for _ in $(seq 1 50); do [ -e "$work/bcast.ready" ] && break; sleep 0.1; done
for _ in 1 2 3; do
  ip netns exec $ns_a python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(b"hello-members", ("198.51.100.255", 5599))
'
  sleep 0.3
done
wait $listener || fail "broadcast not received"
grep -q "hello-members $ip_a" "$work/bcast.out" || fail "broadcast text"
echo "broadcast: ok"

# The node restarts with its key; both members come back and traffic resumes.
kill "$node_pid"
wait "$node_pid" 2>/dev/null || true
sleep 1
start_node
ok=0
for _ in $(seq 1 40); do
  if ip netns exec $ns_a ping -c 1 -W 1 "$ip_b" >/dev/null 2>&1; then ok=1; break; fi
  sleep 0.5
done
[ $ok = 1 ] || fail "no traffic after the node restarted"
echo "after node restart: ok"
echo "adapter e2e: all checks passed"
