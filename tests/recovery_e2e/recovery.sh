#!/usr/bin/env bash
# Two whole clients through the test node, and the faults a tunnel must heal from by itself:
#   1. the node restarts after 3 s: the engine is "connecting" within 2 s of the reset, the
#      tunnel is back within 6 s, and client.log holds the engine's loss and new registration;
#   2. iperf3 fills the tunnel: a send queue shows it was full (data refused or its sender made
#      to wait), no control packet (heartbeat, pong, status) is dropped and both stay connected;
#      the loss of a ping beside it is printed;
# Each check reads only the log lines written after its fault began.
#   3. client a's link is a black hole for 30 s: the tunnel is back within 5 s of its return;
#   4. the node is down for 25 s while a page's reconnect watcher runs on client a: the watcher's
#      reconnect by name (connect_to_server 20 s after the drop) must not cost the engine that is
#      retrying, and the tunnel is back before the watcher's countdown ends.
# Links use 192.0.2.0/24; the virtual network is 198.51.100.0/24, only inside these namespaces.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$0")/../lib/netns.sh"
build=${ZUL_BUILD_DIR:?}
src=${ZUL_SOURCE_DIR:?}
client_bin=$build/src/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
config_bin=$src/tests/fixtures/testconfig/testconfig
tag=zr$$
ns_node=$tag-n
work=$(mktemp -d)
pids=()
node_pid=

cleanup() {
  for pid in "${pids[@]}" $node_pid; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}" $node_pid; do kill -9 "$pid" 2>/dev/null || true; done
  for ns in $tag-a $tag-b $ns_node; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/*.ping; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    grep -vE '^\[[0-9.]+\] 64 bytes' "$f" | tail -n 25 >&2
  done
  exit 1
}

now() { date +%s.%N; }
# Seconds from $1 to $2, one decimal.
elapsed() { python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.1f}")' "$1" "$2"; }
# Whether $1 <= $2 (numbers).
within() { python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= float(sys.argv[2]) else 1)' "$1" "$2"; }
# Standard output keeps only warnings and errors, so the engine's state lines are read from
# client.log, which moves to client.log.1 (and on, where more generations are kept) when full.
# Client $1's log files, the oldest first.
log_files() {
  local dir=$work/client-$1/logs n
  for n in 9 8 7 6 5 4 3 2 1; do [ ! -f "$dir/client.log.$n" ] || echo "$dir/client.log.$n"; done
  echo "$dir/client.log"
}
# A log file's identity: its inode and its first line (an inode is reused once the file it
# named is gone).
file_id() { echo "$(stat -c %i "$1") $(head -n 1 "$1" | md5sum | cut -c1-16)"; }
# Where client $1's log ends now ("INODE FIRST-LINE SIZE" of client.log): the checks of a fault
# read only what was written after the mark taken before it, never what an earlier phase left.
log_mark() {
  local f=$work/client-$1/logs/client.log
  echo "$(file_id "$f") $(stat -c %s "$f")"
}
# Client $1's log lines written after the mark $2, across the file's moves; fails when the
# marked file is gone (moved out of the kept generations).
log_after() {
  local id=${2% *} offset=${2##* } f found=
  for f in $(log_files "$1"); do
    if [ -z "$found" ]; then
      [ "$(file_id "$f" 2>/dev/null)" = "$id" ] || continue
      found=1
      tail -c +$((offset + 1)) "$f"
    else
      cat "$f"
    fi
  done
  [ -n "$found" ] || { echo "client $1's log moved past its mark $2" >&2; return 1; }
}
# The first line of client $1's log after the mark $2 matching $3, waiting up to $4 s.
wait_log() {
  local hit
  for _ in $(seq 1 $(($4 * 10))); do
    # (grep -m1 ends the pipe early, which pipefail would count as a failure.)
    hit=$({ log_after "$1" "$2" || true; } | grep -m1 -- "$3" || true)
    [ -n "$hit" ] && echo "$hit" && return 0
    sleep 0.1
  done
  return 1
}

netns_hub $tag

hub_node_network rec-node 恢复节点 rec-token rec-password

record_status() { field "$(invoke "$1" get_app_runtime_state)" 'v["wexoConnectedStatus"]'; }

connect_request() { echo "{\"request\":{\"serverName\":\"恢复节点\",\"deviceName\":\"member-$1\"}}"; }
connect() {
  local reply
  reply=$(invoke "$1" connect_to_server "$(connect_request "$1")")
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "connect $1: $reply"
  field "$reply" 'v["ip"]'
}

# Waits up to $3 s for client $1's record to read $2; prints the time it was seen.
await_status() {
  local m=$1 want=$2 limit=$3 start
  start=$(now)
  while within "$(elapsed "$start" "$(now)")" "$limit"; do
    if [ "$(record_status "$m")" = "$want" ]; then now; return 0; fi
    sleep 0.1
  done
  fail "client $m not $want within ${limit}s"
}

# A ping of $3 s at 5 a second from client $1 to $2, in the background, into $work/$4.ping;
# its process id in $pinger.
ping_bg() {
  ip netns exec $tag-$1 ping -D -n -i 0.2 -W 1 -w "$3" "$2" >"$work/$4.ping" 2>&1 &
  pinger=$!
}
# Reply times (epoch seconds) of a ping file.
replies() { sed -nE 's/^\[([0-9.]+)\].*bytes from.*/\1/p' "$work/$1.ping"; }
# Longest time without a reply in a ping file between its first and last reply.
longest_gap() {
  replies "$1" | python3 -c '
import sys
t = [float(x) for x in sys.stdin.read().split()]
print(f"{max((b - a for a, b in zip(t, t[1:])), default=0):.1f}")'
}
# Seconds from $2 to the first reply after it.
first_reply_after() {
  replies "$1" | python3 -c '
import sys
mark = float(sys.argv[1])
after = [float(x) for x in sys.stdin.read().split() if float(x) > mark]
print(f"{after[0] - mark:.1f}" if after else "none")' "$2"
}

for m in a b; do
  mkdir -p "$work/client-$m/logs"
  start_client $m ZUL_CLIENT_LOG_DIR="$work/client-$m/logs"
done
for m in a b; do
  bind=$(invoke $m config_bind_machine_code "{\"deviceName\":\"member-$m\"}") || fail "bind $m"
  [ "$(field "$bind" 'v["code"]')" = 10000 ] || fail "bind $m: $bind"
done
ip_a=$(connect a)
ip_b=$(connect b)
ip netns exec $tag-a ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "first ping a -> b"
echo "connected: a=$ip_a b=$ip_b"

# --- 1. node restart of 3 s --------------------------------------------------------------------
ping_bg a "$ip_b" 20 restart
sleep 2
reset_mark=$(log_mark a)
reset_at=$(now)
stop_node
sleep "$(python3 -c 'import sys,time; print(max(0.0, 3 - (time.time() - float(sys.argv[1]))))' "$reset_at")"
start_node
# The engine logs the moment it turns connecting, which the record reads from then on (a poll
# of the record may miss a state that lasts a few seconds on a loaded machine).
line=$(wait_log a "$reset_mark" 'wexo::handle::maintain::idle\] 服务端连接断开' 10) ||
  fail "no 'connection lost' line in client a's log 10 s after the reset"
turned=$(python3 -c '
import datetime, sys
stamp = sys.stdin.read()[1:24]
print(datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp())' <<<"$line")
to_connecting=$(elapsed "$reset_at" "$turned")
wait "$pinger" || true
outage=$(longest_gap restart)
echo "node restart: engine connecting after ${to_connecting}s, tunnel gap ${outage}s"
within "$to_connecting" 2 || fail "engine connecting only ${to_connecting}s after the reset"
within "$outage" 6 || fail "a 3 s node restart cost ${outage}s of tunnel"
[ "$(record_status a)" = connected ] || fail "a not connected after the restart"

# The engine's own lines, with their targets, are in client.log beside the client's: after the
# reset, the loss and then a new registration (the first connect's lines are before the mark).
after_reset=$(log_after a "$reset_mark") || fail "client a's log since the reset is gone"
awk '/wexo::handle::maintain::idle\] 服务端连接断开/ { lost = 1 }
     lost && /wexo::handle::recv_data::server\] 注册成功/ { again = 1 }
     END { exit !again }' <<<"$after_reset" ||
  fail "client.log holds no loss followed by a new registration after the reset"
cat $(log_files a) | grep -q 'zul_client_lib' || fail "client.log lost the client's own lines"
echo "client.log holds the engine's reconnect lines: ok"

# --- 2. control packets under bulk load ---------------------------------------------------------
load_mark_a=$(log_mark a)
load_mark_b=$(log_mark b)
ip netns exec $tag-b iperf3 -s -1 -B "$ip_b" -p 5201 >/dev/null 2>&1 &
iperf_srv=$!
sleep 0.5
ping_bg b "$ip_a" 10 load
ip netns exec $tag-a timeout 25 iperf3 -c "$ip_b" -p 5201 -t 10 -P 4 >"$work/iperf.out" 2>&1 ||
  fail "iperf3 through the tunnel: $(tail -3 "$work/iperf.out")"
wait "$iperf_srv" 2>/dev/null || true
wait "$pinger" || true
loss=$(sed -nE 's/.* ([0-9.]+)% packet loss.*/\1/p' "$work/load.ping")
echo "under load: $(grep -E 'receiver' "$work/iperf.out" | tail -1 | awk '{print $(NF-2), $(NF-1)}'), ping loss ${loss}%"
# The load must first have filled a send queue: data refused, or the adapter's sender made to
# wait. Data may be refused then (the ping's answers among it); control packets (heartbeats,
# pongs, status) may not, nor may the server connection or a route suffer. The queue logs each
# kind it refuses at once, at most once a second, with its count so far.
# The highest count of the queue line $1 in $during (0: none logged).
count() {
  { grep -oE "通道已满，$1 累计=[0-9]+" <<<"$during" || true; } |
    sed -E 's/.*累计=//' | sort -n | tail -n 1 | grep . || echo 0
}
full=0
for m in a b; do
  mark_var=load_mark_$m
  during=$(log_after $m "${!mark_var}") || fail "client $m's log since the load is gone"
  data=$(count '丢弃data包') waited=$(count '等待发送')
  echo "client $m under load: data refused ${data}+, sender waited ${waited}+ times"
  [ "$data" = 0 ] && [ "$waited" = 0 ] || full=1
  for kind in ping pong punch addr service error other; do
    n=$(count "丢弃${kind}包")
    [ "$n" = 0 ] || fail "client $m dropped $n+ $kind packets under load"
  done
  if grep -E 'heartbeat.*通道已满|服务端连接断开|route Timeout|tcp_read' <<<"$during"; then
    fail "client $m lost control traffic under load"
  fi
  [ "$(record_status $m)" = connected ] || fail "client $m lost its connection under load"
done
[ "$full" = 1 ] || fail "the load never filled a send queue: nothing was shown under pressure"
echo "no control packet dropped under load: ok"

# --- 3. a black hole of 30 s on client a's link -----------------------------------------------
ip netns exec $tag-a nft -f - <<'NFT'
table inet blackhole {
  chain in { type filter hook input priority 0; policy accept; iifname "eth0" drop; }
  chain out { type filter hook output priority 0; policy accept; oifname "eth0" drop; }
}
NFT
sleep 30
ping_bg a "$ip_b" 15 blackhole
back_at=$(now)
ip netns exec $tag-a nft delete table inet blackhole
wait "$pinger" || true
healed=$(first_reply_after blackhole "$back_at")
echo "black hole of 30 s: tunnel back ${healed}s after the link"
[ "$healed" != none ] || fail "no ping through the tunnel within 15 s of the link's return"
within "$healed" 5 || fail "the tunnel came back only ${healed}s after the link"

# --- 4. node down 25 s with the page's reconnect watcher ----------------------------------------
# The watcher's schedule: a countdown of 30 s from the drop, a reconnect by name when 10 s are
# left, the final disconnect at 0 s unless the record reads connected again.
down_at=$(now)
stop_node
dropped=$(await_status a connecting 4)
(
  sleep "$(python3 -c 'import sys; print(max(0.0, 20 - (float(sys.argv[2]) - float(sys.argv[1]))))' \
    "$dropped" "$(now)")"
  invoke a connect_to_server "$(connect_request a)" >"$work/watcher.reply" 2>&1 || true
) &
watcher=$!
sleep "$(python3 -c 'import sys; print(max(0.0, 25 - (float(sys.argv[2]) - float(sys.argv[1]))))' \
  "$down_at" "$(now)")"
start_node
countdown_end=$(python3 -c 'import sys; print(float(sys.argv[1]) + 30)' "$dropped")
state=none
while within "$(now)" "$countdown_end"; do
  state=$(record_status a)
  [ "$state" = connected ] && break
  sleep 0.2
done
[ "$state" = connected ] || fail "client a not connected when the watcher's countdown ended"
echo "node down 25 s with the watcher: a connected $(elapsed "$down_at" "$(now)")s after the stop"
wait "$watcher" || true
reply=$(cat "$work/watcher.reply")
[ "$(field "$reply" 'v["success"]')" = True ] || fail "the watcher's reconnect by name: $reply"
[ "$(field "$reply" 'v["previousConnectionStopped"]')" = False ] ||
  fail "the reconnect by name replaced the retrying engine: $reply"
await_status b connected 10 >/dev/null
ip netns exec $tag-a ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "ping after the node's return"
echo "reconnect by name keeps the retrying engine: ok"

for m in a b; do invoke $m app_exit >/dev/null || true; done
echo "recovery e2e: all checks passed"
