#!/usr/bin/env bash
# The local proxy through two real outlets. Three network namespaces: the test node with the
# test configuration server (hub), client A (`quorvane --browser`, driven through its page
# bridge by bridge.mjs) and peer B (`wexo-driver` on a real TUN adapter). B runs tinyproxy (an
# HTTP CONNECT outlet) and microsocks (a SOCKS5 outlet) on its virtual address, both published
# in the node's service catalogue, and a target with a plain HTTP and a TLS listener under a host
# name of the Steam preset (mapped in both members' /etc/netns hosts files).
#
# Per outlet: A connects, refreshes the catalogue, saves the configuration and starts the proxy;
# the system-proxy store names the PAC address and keeps a backup of the user's values; the PAC
# script, fetched from that address, sends the preset's hosts to the local proxy and the rest
# direct; curl reaches the target through the local proxy in absolute form (http) and through
# CONNECT (https); test_proxy_outlet passes with the target as its test host; stop puts the
# user's values back and removes the backup. Faults: tinyproxy killed (the exact 502 reply and
# lastError), the outlet unpublished (waitingForOutlet), stop_wexo, and A killed with SIGKILL
# while the proxy runs, then restarted (the user's values back, the backup gone).
#
# Links use 192.0.2.0/24, the virtual network 198.51.100.0/24; everything is removed at the end,
# also on failure. ZUL_E2E_KEEP=1 holds a failed run for two minutes before the clean-up, so
# its namespaces and files can be looked at.
set -euo pipefail
# shellcheck source=/dev/null
source "$(dirname "$0")/../lib/netns.sh"
here=$(cd "$(dirname "$0")" && pwd)
build=${ZUL_BUILD_DIR:?}
src=${ZUL_SOURCE_DIR:?}
client_bin=$build/src/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
config_bin=$src/tests/fixtures/testconfig/testconfig
bridge=$here/bridge.mjs
tag=zp$$
ns_node=$tag-n ns_a=$tag-a ns_b=$tag-b
work=$(mktemp -d)
home_a=$work/client-a
data_a=$home_a/config/com.brimvale.quorvane-desk
preset_host=store.steampowered.com
direct_host=download.steampowered.com
pids=()
tinyproxy_pid=

cleanup() {
  netns_teardown "$ns_a" "$ns_b" "$ns_node"
  rm -rf "/etc/netns/$ns_a" "/etc/netns/$ns_b" "$work"
}
trap cleanup EXIT
# A time-out's SIGTERM still removes the namespaces and the hosts files.
trap 'exit 143' TERM INT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/*.log "$work"/events; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 25 "$f" >&2
  done
  [ -n "${ZUL_E2E_KEEP:-}" ] && sleep 120
  exit 1
}

# A Python expression over the JSON text $1 (as v); extra arguments are sys.argv[3:].
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$@"; }

# One bridge call to client A, printing the reply's value (a rejected call fails).
invoke() {
  local raw
  raw=$(ip netns exec $ns_a node "$bridge" call "$ui_url" "$@") || {
    echo "bridge call $1 failed: $raw" >&2
    return 1
  }
  field "$raw" 'json.dumps(v["value"], ensure_ascii=False)'
}

# Polls get_proxy_runtime_state until the Python condition over it (as v) holds.
wait_state() {
  local cond=$1 seconds=$2 what=$3 state=
  shift 3
  for _ in $(seq 1 $((seconds * 5))); do
    state=$(invoke get_proxy_runtime_state) || fail "get_proxy_runtime_state"
    [ "$(field "$state" "bool($cond)" "$@")" = True ] && return 0
    sleep 0.2
  done
  fail "$what: runtime state $state"
}

# Waits until the events file holds a proxy-runtime-state-updated payload meeting the condition.
wait_event() {
  local cond=$1 seconds=$2 what=$3
  for _ in $(seq 1 $((seconds * 5))); do
    if python3 - "$work/events" "$cond" <<'PY'; then return 0; fi
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    m = json.loads(line)
    if m.get("event") == "proxy-runtime-state-updated":
        v = m["payload"]
        if eval(sys.argv[2]):
            sys.exit(0)
sys.exit(1)
PY
    sleep 0.2
  done
  fail "$what: no such proxy-runtime-state-updated event"
}

# --- the namespaces, the node and the configuration server
netns_hub $tag

ip netns exec $ns_node "$node_bin" --listen 192.0.2.1:29950 --api-listen 192.0.2.1:29951 \
  --network 198.51.100.0/24 --token e2e-token --password e2e-password \
  --catalogue "$work/catalogue.json" >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
cat >"$work/nodes.json" <<JSON
{"nodes":[{"server_id":"e2e-node","server_name":"e2e 节点","last_updated":"2026-01-01T00:00:00Z",
  "server_ip":"192.0.2.1","server_port":29950,"server_api_port":29951,
  "token":"e2e-token","password":"e2e-password"}]}
JSON
ip netns exec $ns_node "$config_bin" --listen 192.0.2.1:29949 --nodes "$work/nodes.json" \
  >"$work/config.out" 2>"$work/config.err" &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening' 10
wait_for "$work/config.out" '^testconfig: listening' 10

# --- peer B: the engine on a real adapter, then its outlets and the target on its address
ip netns exec $ns_b "$driver_bin" --server tcp://192.0.2.1:29950 --token e2e-token \
  --name outlet-b --password e2e-password --cipher chacha20_poly1305 --secret --lz4 \
  --tun wexo-b >"$work/b.out" 2>"$work/b.err" &
pids+=($!)
wait_for "$work/b.out" '"callback":"success"' 15
ip_b=$(grep '"callback":"register"' "$work/b.out" | tail -n 1 |
  grep -o '"virtual_ip":"[0-9.]*"' | cut -d'"' -f4)
[ -n "$ip_b" ] || fail "B has no virtual address"
for _ in $(seq 1 10); do
  ip -n $ns_b addr show | grep -q "inet $ip_b/" && break
  sleep 0.2
done
echo "peer B: $ip_b"

for ns in $ns_a $ns_b; do
  mkdir -p "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n%s %s %s\n' "$ip_b" "$preset_host" "$direct_host" \
    >"/etc/netns/$ns/hosts"
done

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$preset_host" \
  -addext "subjectAltName=DNS:$preset_host" -keyout "$work/target.key" \
  -out "$work/target.pem" >/dev/null 2>&1 || fail "test certificate"
ip netns exec $ns_b python3 "$here/target.py" "$ip_b" 80 443 "$work/target.pem" \
  "$work/target.key" >"$work/target.out" 2>"$work/target.err" &
pids+=($!)
wait_for "$work/target.out" '^target: ready' 10

# No ConnectPort line: CONNECT to any port, as a public outlet allows.
cat >"$work/tinyproxy.conf" <<CONF
Port 8888
Listen $ip_b
Timeout 60
MaxClients 20
Allow 198.51.100.0/24
DisableViaHeader Yes
LogLevel Info
CONF
start_tinyproxy() {
  ip netns exec $ns_b tinyproxy -d -c "$work/tinyproxy.conf" >>"$work/tinyproxy.log" 2>&1 &
  tinyproxy_pid=$!
  pids+=($tinyproxy_pid)
  for _ in $(seq 1 50); do
    ip netns exec $ns_b bash -c "exec 3<>/dev/tcp/$ip_b/8888" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "tinyproxy does not listen"
}
start_tinyproxy
ip netns exec $ns_b microsocks -i "$ip_b" -p 1080 >"$work/microsocks.log" 2>&1 &
pids+=($!)

# The catalogue with the outlets given (http, socks5).
publish() {
  python3 - "$ip_b" "$@" >"$work/catalogue.json.tmp" <<'PY'
import json, sys
ip = sys.argv[1]
kinds = {"http": ("http-outlet", "HTTP 出口", "http", 8888),
         "socks5": ("socks-outlet", "SOCKS5 出口", "socks5", 1080)}
services = []
for k in sys.argv[2:]:
    sid, name, proto, port = kinds[k]
    services.append({"serverId": "e2e-node", "serverName": "e2e 节点",
                     "publisherDeviceName": "outlet-b", "publisherZulIp": ip,
                     "serviceId": sid, "serviceName": name, "description": "",
                     "accessMode": "proxy", "endpoints": [],
                     "proxy": {"protocol": proto, "host": ip, "port": port,
                               "tcp": True, "udp": False},
                     "updatedAt": 1765843200000})
print(json.dumps({"services": services}, ensure_ascii=False))
PY
  mv "$work/catalogue.json.tmp" "$work/catalogue.json"
}
publish http socks5
http_id='e2e-node|outlet-b|http-outlet'
socks_id='e2e-node|outlet-b|socks-outlet'

# --- client A, with the user's own proxy values in its system-proxy store
user_values='{"autoConfigUrl":null,"autoDetect":1,"proxyEnable":1,"proxyServer":"user-proxy.example:3128","proxyOverride":"<local>"}'
mkdir -p "$home_a/hw/proc" "$home_a/hw/sys/class/dmi/id" "$data_a" "$home_a/cache"
printf 'processor\t: 0\nmodel name\t: E2E CPU a\nphysical id\t: 0\ncore id\t: 0\ncpu cores\t: 1\n\n' \
  >"$home_a/hw/proc/cpuinfo"
echo "E2E Boards" >"$home_a/hw/sys/class/dmi/id/board_vendor"
echo "Board a" >"$home_a/hw/sys/class/dmi/id/board_name"
echo "SERIAL-proxy-a-$$" >"$home_a/hw/sys/class/dmi/id/board_serial"
printf '%s' "$user_values" >"$data_a/system-proxy.json"

start_client() {
  : >"$work/a.out"
  # GSETTINGS_BACKEND=memory: the desktop layer never touches this machine's own settings.
  ip netns exec $ns_a env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$home_a/config" \
    XDG_CACHE_HOME="$home_a/cache" ZUL_HARDWARE_ROOT="$home_a/hw" GSETTINGS_BACKEND=memory \
    ZUL_SERVER_URL=http://192.0.2.1:29949 ZUL_OUTLET_TEST_HOST=$preset_host \
    "$client_bin" --browser >>"$work/a.out" 2>>"$work/a.err" &
  client_pid=$!
  pids+=($client_pid)
  wait_for "$work/a.out" '^ui: http' 15
  ui_url=$(grep -m1 '^ui: ' "$work/a.out" | cut -c5-)
  ip netns exec $ns_a node "$bridge" events "$ui_url" "$work/events" >"$work/events.out" 2>&1 &
  pids+=($!)
  wait_for "$work/events.out" 'listening for events' 10
}
start_client

# The store's current values and its backup, as compact JSON ("none" when the file is missing).
store() { python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])),separators=(",",":")))' "$data_a/system-proxy.json"; }
backup() { [ -f "$data_a/system-proxy-backup.json" ] && cat "$data_a/system-proxy-backup.json" || echo none; }
same_json() { python3 -c 'import json,sys; sys.exit(json.loads(sys.argv[1])!=json.loads(sys.argv[2]))' "$1" "$2"; }
expect_restored() {
  same_json "$(store)" "$user_values" || fail "$1: store not restored: $(store)"
  [ "$(backup)" = none ] || fail "$1: backup left behind: $(backup)"
}

connect_a() {
  local reply
  reply=$(invoke connect_to_server '{"request":{"serverName":"e2e 节点","deviceName":"member-a"}}') ||
    fail "connect_to_server"
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "connect: $reply"
  ip_a=$(field "$reply" 'v["ip"]')
  ok=0
  for _ in $(seq 1 30); do
    ip netns exec $ns_a ping -c 1 -W 1 "$ip_b" >/dev/null 2>&1 && { ok=1; break; }
    sleep 0.3
  done
  [ $ok = 1 ] || fail "no ping from A ($ip_a) to B ($ip_b)"
}

refresh() {
  local reply
  reply=$(invoke refresh_service_catalog) || fail "refresh_service_catalog"
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "refresh: $reply"
  echo "$reply"
}

bind=$(invoke config_bind_machine_code '{"deviceName":"member-a"}') || fail "bind"
[ "$(field "$bind" 'v["code"]')" = 10000 ] || fail "bind: $bind"
configs=$(invoke config_get_all_configs) || fail "node list"
[ "$(field "$configs" 'v["code"]')" = 10000 ] || fail "node list: $configs"
connect_a
echo "A connected: $ip_a, B reachable over the tunnel"

# Both outlets answer over the tunnel before the client is involved.
ip netns exec $ns_a curl -sS -m 10 --proxy "http://$ip_b:8888" "http://$preset_host/" |
  grep -q "proxy-e2e-target http" || fail "tinyproxy not reachable over the tunnel"
ip netns exec $ns_a curl -sS -m 10 --proxy "socks5h://$ip_b:1080" "http://$preset_host/" |
  grep -q "proxy-e2e-target http" || fail "microsocks not reachable over the tunnel"
echo "outlets reachable over the tunnel: ok"

catalogue=$(refresh)
[ "$(field "$catalogue" 'len(v["services"])')" = 2 ] || fail "catalogue: $catalogue"
state=$(invoke get_app_runtime_state)
[ "$(field "$state" 'sorted(s["serviceId"] for s in v["publishedServices"])')" = \
  "['http-outlet', 'socks-outlet']" ] || fail "published services: $state"
echo "catalogue published: ok"

state=$(invoke get_proxy_runtime_state)
same_json "$state" '{"status":"stopped","matchedConnections":0}' || fail "initial state: $state"

save() {
  local reply
  reply=$(invoke save_proxy_config \
    "{\"config\":{\"enabled\":false,\"outletId\":\"$1\",\"presetIds\":[\"steam-non-download\"]}}") ||
    fail "save_proxy_config"
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "save: $reply"
}

start() {
  local reply
  save "$1"
  reply=$(invoke start_proxy) || fail "start_proxy"
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "start $1: $reply"
  wait_state "v['status']=='running' and v['activeOutletId']==sys.argv[3] and v['activeOutlet']['id']==sys.argv[3]" \
    5 "running on $1" "$1"
  pac_url=$(field "$(store)" 'v["autoConfigUrl"]')
  [[ $pac_url =~ ^http://127\.0\.0\.1:[0-9]+/zul-proxy\.pac\?source=zul$ ]] ||
    fail "store does not name the PAC address: $(store)"
  same_json "$(backup)" "$user_values" || fail "backup is not the user's values: $(backup)"
}

stop() {
  local reply
  reply=$(invoke stop_proxy) || fail "stop_proxy"
  [ "$(field "$reply" 'v["success"]')" = True ] || fail "stop: $reply"
  state=$(invoke get_proxy_runtime_state)
  same_json "$state" '{"status":"stopped","matchedConnections":0}' || fail "after stop: $state"
  expect_restored "stop"
}

# The PAC script's verdicts for a host, evaluated in node with the two helpers a PAC host gives.
pac_verdict() {
  node -e '
const [script, host] = process.argv.slice(1);
const isPlainHostName = (h) => !h.includes(".");
const dnsDomainIs = (h, d) => h.length >= d.length && h.slice(-d.length) === d;
eval(script);
console.log(FindProxyForURL(`http://${host}/`, host));' "$1" "$2"
}

for outlet in "$http_id" "$socks_id"; do
  start "$outlet"
  script=$(ip netns exec $ns_a curl -sS -m 5 "$pac_url") || fail "PAC fetch $pac_url"
  verdict=$(pac_verdict "$script" "$preset_host")
  [[ $verdict =~ ^PROXY\ 127\.0\.0\.1:([0-9]+)\;\ DIRECT$ ]] || fail "PAC for $preset_host: $verdict"
  proxy=127.0.0.1:${BASH_REMATCH[1]}
  for host in "$direct_host" example.org intranet; do
    [ "$(pac_verdict "$script" "$host")" = DIRECT ] || fail "PAC for $host: not DIRECT"
  done
  echo "[$outlet] PAC routes the preset's hosts to $proxy, the rest direct: ok"

  body=$(ip netns exec $ns_a curl -sS -m 10 --proxy "http://$proxy" "http://$preset_host/") ||
    fail "curl absolute form via $outlet"
  [ "$body" = "proxy-e2e-target http $preset_host" ] || fail "absolute form: '$body'"
  body=$(ip netns exec $ns_a curl -sS -m 10 --proxy "http://$proxy" --cacert "$work/target.pem" \
    "https://$preset_host/") || fail "curl CONNECT via $outlet"
  [ "$body" = "proxy-e2e-target https $preset_host" ] || fail "CONNECT: '$body'"
  echo "[$outlet] curl reaches the target (absolute form, CONNECT): ok"

  reply=$(invoke test_proxy_outlet "{\"outletId\":\"$outlet\"}") || fail "test_proxy_outlet"
  [ "$(field "$reply" 'v["success"] and v["outlet"]["id"]==sys.argv[3]' "$outlet")" = True ] ||
    fail "test_proxy_outlet $outlet: $reply"
  echo "[$outlet] test_proxy_outlet: ok"

  wait_state "v['status']=='running' and v['matchedConnections']>=2" 6 "matched connections"
  stop
  config=$(invoke get_proxy_config)
  [ "$(field "$config" 'v["enabled"]')" = False ] || fail "config after stop: $config"
  echo "[$outlet] stop restores the system-proxy store: ok"
done
wait_event "v['status']=='running' and v.get('activeOutletId')=='$socks_id'" 2 "running event"
wait_event "v['status']=='stopped'" 2 "stopped event"

# --- fault: the HTTP outlet's proxy dies
start "$http_id"
kill "$tinyproxy_pid"
wait "$tinyproxy_pid" 2>/dev/null || true
proxy_port=$(ip netns exec $ns_a curl -sS -m 5 "$pac_url" | grep -o "PROXY 127.0.0.1:[0-9]*" | cut -d: -f2)
[ -n "$proxy_port" ] || fail "no proxy address in the PAC script"
cat >"$work/raw_get.py" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=15)
s.sendall(f"GET http://{sys.argv[2]}/ HTTP/1.1\r\nHost: {sys.argv[2]}\r\n\r\n".encode())
data = b""
while True:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
sys.stdout.write(repr(data))
PY
ip netns exec $ns_a python3 "$work/raw_get.py" "$proxy_port" "$preset_host" >"$work/502.txt" ||
  fail "no answer from the local proxy with the outlet down"
want="b'HTTP/1.1 502 Bad Gateway\\r\\nContent-Length: 16\\r\\nConnection: close\\r\\n\\r\\n502 Bad Gateway\\n'"
[ "$(cat "$work/502.txt")" = "$want" ] || fail "outlet down: reply $(cat "$work/502.txt")"
failure='本地代理：转发请求失败，请检查代理出口或目标服务状态'
wait_state "v['status']=='running' and v.get('lastError')==sys.argv[3]" 6 "lastError" "$failure"
wait_event "v.get('lastError')=='$failure'" 2 "lastError event"
echo "outlet down: exact 502 and lastError: ok"
start_tinyproxy
stop

# --- fault: the running outlet is unpublished
start "$socks_id"
publish http
refresh >/dev/null
offline='代理：已选择的代理出口离线，请刷新出口后重新选择'
wait_state "v['status']=='waitingForOutlet' and v.get('activeOutletId')==sys.argv[3] and 'activeOutlet' not in v and v.get('lastError')==sys.argv[4]" \
  5 "outlet unpublished" "$socks_id" "$offline"
expect_restored "outlet unpublished"
echo "outlet unpublished: waitingForOutlet, store restored: ok"
publish http socks5
refresh >/dev/null
stop

# --- fault: the engine is stopped under the running proxy
start "$http_id"
reply=$(invoke stop_wexo) || fail "stop_wexo"
[ "$(field "$reply" 'v["success"]')" = True ] || fail "stop_wexo: $reply"
wait_state "v['status']=='stopped'" 5 "after stop_wexo"
expect_restored "stop_wexo"
config=$(invoke get_proxy_config)
[ "$(field "$config" 'v["enabled"]')" = False ] || fail "config after stop_wexo: $config"
echo "stop_wexo stops the proxy and restores the store: ok"

# --- fault: A killed while the proxy runs, then started again
connect_a
refresh >/dev/null
start "$socks_id"
kill -9 "$client_pid"
wait "$client_pid" 2>/dev/null || true
[[ $(field "$(store)" 'v["autoConfigUrl"]') == *zul-proxy.pac* ]] || fail "store after the kill: $(store)"
[ "$(backup)" != none ] || fail "no backup after the kill"
start_client
expect_restored "restart after SIGKILL"
state=$(invoke get_proxy_runtime_state)
[ "$(field "$state" 'v["status"]')" = stopped ] || fail "state after restart: $state"
echo "A killed and restarted: user's values back, backup gone: ok"

invoke app_exit >/dev/null || true
echo "proxy e2e: all checks passed"
