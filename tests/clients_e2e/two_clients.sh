#!/usr/bin/env bash
# Two whole clients, each in a network namespace of its own with its own settings folder and
# hardware identity, against the test configuration server and the test node in a third. Each is
# driven through its bridge the way the page drives it: identify, bind, list the nodes, connect.
# Then: each sees the other, a ping crosses the virtual network both ways, A nudges B and sends it
# a private message (B shows them), stop_wexo removes the adapter, and a second connect works.
# Links use 192.0.2.0/24; the virtual network is 172.23.0.0/24, the notification service's
# accepted source range, and exists only inside these namespaces.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$0")/../lib/netns.sh"
build=${ZUL_BUILD_DIR:?}
src=${ZUL_SOURCE_DIR:?}
client_bin=$build/src/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
config_bin=$src/tests/fixtures/testconfig/testconfig
tag=zc$$
ns_node=$tag-n
work=$(mktemp -d)
pids=()

cleanup() {
  netns_teardown "$tag-a" "$tag-b" "$ns_node"
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 25 "$f" >&2
  done
  exit 1
}

netns_hub $tag

cat >"$work/nodes.json" <<JSON
{"nodes":[{"server_id":"e2e-node","server_name":"e2e 节点","last_updated":"2026-01-01T00:00:00Z",
  "server_ip":"192.0.2.1","server_port":29872,"server_api_port":29873,
  "token":"e2e-token","password":"e2e-password"}]}
JSON
ip netns exec $ns_node "$node_bin" --listen 192.0.2.1:29872 --api-listen 192.0.2.1:29873 \
  --network 172.23.0.0/24 --token e2e-token --password e2e-password \
  >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
ip netns exec $ns_node "$config_bin" --listen 192.0.2.1:29871 --nodes "$work/nodes.json" \
  >"$work/config.out" 2>"$work/config.err" &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening' 10
wait_for "$work/config.out" '^testconfig: listening' 10

connect() {
  local m=$1 name=$2 reply
  reply=$(invoke "$m" connect_to_server "{\"request\":{\"serverName\":\"e2e 节点\",\"deviceName\":\"$name\"}}")
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "connect $m: $reply"
  field "$reply" 'v["ip"]'
}

start_client a
start_client b
for m in a b; do
  name=member-$m
  detail=$(invoke $m config_get_machine_code_detail) || fail "machine code detail $m"
  bind=$(invoke $m config_bind_machine_code "{\"deviceName\":\"$name\"}") || fail "bind $m"
  [ "$(field "$bind" 'v["code"]')" = 10000 ] || fail "bind $m: $bind"
  configs=$(invoke $m config_get_all_configs) || fail "node list $m"
  [ "$(field "$configs" 'v["code"]')" = 10000 ] || fail "node list $m: $configs"
  state=$(invoke $m get_app_runtime_state)
  [ "$(field "$state" 'v["deviceName"]')" = "$name" ] || fail "device name $m: $state"
  [ "$(field "$state" 'v["servers"][0]["server_id"]')" = e2e-node ] || fail "servers $m: $state"
done

ip_a=$(connect a member-a)
ip_b=$(connect b member-b)
echo "connected: a=$ip_a b=$ip_b"

# Each sees the other in its engine snapshot.
for pair in "a $ip_b member-b" "b $ip_a member-a"; do
  set -- $pair
  seen=0
  for _ in $(seq 1 30); do
    info=$(invoke "$1" get_wexo_info)
    if [ "$(field "$info" '[d["ip"] for d in v["other_devices"] if d["device_name"]==sys.argv[3]]' "$3" 2>/dev/null)" != "[]" ] &&
      echo "$info" | grep -q "\"$2\""; then
      seen=1
      break
    fi
    sleep 0.5
  done
  [ $seen = 1 ] || fail "client $1 does not see $3: $info"
done
echo "peers listed: ok"

ip netns exec $tag-a ping -c 3 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "ping a -> b"
ip netns exec $tag-b ping -c 3 -i 0.2 -W 2 "$ip_a" >/dev/null || fail "ping b -> a"
echo "ping both ways: ok"

reply=$(invoke a send_tap "{\"request\":{\"peerIp\":\"$ip_b\",\"deviceName\":\"member-a\"}}")
[ "$(field "$reply" 'v["success"]')" = True ] || fail "send_tap: $reply"
reply=$(invoke a send_private_message \
  "{\"request\":{\"peerIp\":\"$ip_b\",\"deviceName\":\"member-a\",\"message\":\"你好，e2e\"}}")
[ "$(field "$reply" 'v["success"]')" = True ] || fail "send_private_message: $reply"
# Member b has no desktop: it logs that each arrived (in its log file; standard output keeps the
# ui: line and warnings), and never a private message's text.
log_b=$work/client-b/config/com.brimvale.quorvane-desk/logs/client.log
wait_for "$log_b" '收到来自 member-a (.*) 的拍一拍通知' 10
wait_for "$log_b" '收到来自 member-a (.*) 的私信通知' 10
wait_for "$log_b" '一条通知未能显示' 10
! grep -q '你好，e2e' "$log_b" "$work/b.out" || fail "a private message's text was logged"
# The browser transport keeps what the desktop could not show, for its pages.
kept=
for _ in $(seq 1 30); do
  kept=$(invoke b 'page|notices') || fail "page|notices: $kept"
  [ "$(field "$kept" 'len(v)')" = 2 ] && break
  sleep 0.2
done
[ "$(field "$kept" '[(n["title"], n["body"]) for n in v]')" = \
  "[('拍一拍通知', 'member-a 拍了拍你'), ('私信来自 member-a', '你好，e2e')]" ] || fail "kept notices: $kept"
echo "nudge and private message received: ok"

reply=$(invoke a stop_wexo)
[ "$(field "$reply" 'v["success"]')" = True ] || fail "stop_wexo: $reply"
gone=0
for _ in $(seq 1 30); do
  if ! ip -n $tag-a link show Quorvane >/dev/null 2>&1; then gone=1; break; fi
  sleep 0.2
done
[ $gone = 1 ] || fail "adapter still there after stop_wexo"
echo "stop removes the adapter: ok"

# Standard output over one connect, nudge, private message and disconnect: the ui: line and what
# the user must act on (warnings and errors of the client), none of the engine's records.
lines=$(wc -l <"$work/a.out")
other=$(grep -v -E '^ui: http|^\[[0-9: .-]+ (warning|error|critical) ' "$work/a.out" || true)
[ -z "$other" ] || fail "standard output carries more than the ui: line and warnings: $other"
[ "$lines" -le 3 ] || fail "standard output has $lines lines: $(cat "$work/a.out")"
echo "standard output: ok ($lines lines)"

ip_a=$(connect a member-a)
ip netns exec $tag-a ping -c 2 -i 0.2 -W 2 "$ip_b" >/dev/null || fail "ping after reconnect"
echo "second connect: ok ($ip_a)"

for m in a b; do invoke $m app_exit >/dev/null || true; done
echo "clients e2e: all checks passed"
