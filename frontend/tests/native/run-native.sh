#!/usr/bin/env bash
# The page against the real native side: the client in browser transport mode, the test
# configuration server, the test node and a second member (the engine driver on a TUN adapter of
# its own, in a namespace of its own), and a second full client in a third namespace; the
# namespaces are created and removed by this script and linked by a bridge in 192.0.2.0/24. The virtual network is
# 172.23.0.0/24, the range the notification service takes nudges and private messages from.
# Chromium drives the page the client serves (native.mjs): a new device binds under a name,
# sees the node list, connects, sees its address and the other member and the node's published
# services, nudges the second client and sends it a private message (which its page, driven by
# peer.mjs, shows as toasts, with no notification server; it nudges back), picks the SOCKS5
# outlet (microsocks on the other member's virtual address) on the proxy page, starts and stops
# the local proxy through it (the system-proxy store holds the user's values again after the
# stop), changes settings, disconnects. The second client is ended with SIGINT and its page says
# "客户端已退出" within a few seconds. The settings are in settings.json, and a restarted client
# shows them, offers a newer version, downloads its signed package with progress, refuses it
# once altered on disk and installs it restored (the client ends, its page says the installer
# was started, the package's marker).
#
#   ZUL_BUILD_DIR=build bash frontend/tests/native/run-native.sh     (as root)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${ZUL_SOURCE_DIR:-$(cd "$here/../../.." && pwd)}
build=${ZUL_BUILD_DIR:-$src/build}

[ "$(id -u)" = 0 ] || {
  echo "SKIP: page native e2e needs root for a network namespace and TUN adapters"
  exit 77
}
client_bin=$build/src/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
driver_bin=$build/bin/wexo-driver
config_bin=$src/tests/fixtures/testconfig/testconfig
for b in "$client_bin" "$node_bin" "$driver_bin" "$config_bin" /usr/bin/chromium; do
  [ -x "$b" ] || { echo "page native e2e: missing $b" >&2; exit 1; }
done
[ -d "$src/frontend/node_modules/playwright-core" ] || {
  echo "page native e2e: frontend/node_modules missing (run scripts/setup)" >&2
  exit 1
}

# shellcheck source=/dev/null
source "$src/tests/lib/netns.sh"
# The hub holds the node, the configuration server and the first client; the second client and
# the engine driver's member each have a namespace of their own, so every namespace has one TUN
# adapter and its packets for the virtual network leave through that one.
tag=zp$$
ns=$tag-n
ns2=$tag-a
ns3=$tag-b
work=$(mktemp -d)
pids=()

cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 20); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  # Anything still inside the namespace (a browser child, say) was started by this run too.
  for n in "$ns2" "$ns3" "$ns"; do
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$n" 2>/dev/null || true
  done
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 25 "$f" >&2
  done
  exit 1
}

wait_for() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$pattern' in $file after ${seconds}s"
}

netns_hub "$tag"

cat >"$work/nodes.json" <<JSON
{"nodes":[{"server_id":"page-node","server_name":"页面 节点","last_updated":"2026-01-01T00:00:00Z",
  "server_ip":"192.0.2.1","server_port":29872,"server_api_port":29873,
  "token":"page-token","password":"page-password"}]}
JSON
echo '{"services":[]}' >"$work/catalogue.json"
ip netns exec "$ns" "$node_bin" --listen 192.0.2.1:29872 --api-listen 192.0.2.1:29873 \
  --network 172.23.0.0/24 --token page-token --password page-password --key-bits 1024 \
  --catalogue "$work/catalogue.json" \
  >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
ip netns exec "$ns" "$config_bin" --listen 192.0.2.1:29871 --nodes "$work/nodes.json" --control \
  >"$work/config.out" 2>"$work/config.err" &
pids+=($!)
wait_for "$work/node.out" '^testnode: listening' 10
wait_for "$work/config.out" '^testconfig: listening' 10

# The other member, registered before the page connects so that it is listed; with the
# clients' cipher, so that the first client's proxy reaches its outlet through the tunnel.
ip netns exec "$ns3" "$driver_bin" --server tcp://192.0.2.1:29872 --token page-token --name member-b \
  --password page-password --cipher chacha20_poly1305 --secret --lz4 --tun zpmember0 \
  >"$work/driver.out" 2>"$work/driver.err" &
pids+=($!)
wait_for "$work/driver.out" '"callback":"success"' 15
member_ip=$(grep '"callback":"register"' "$work/driver.out" | tail -n 1 |
  grep -o '"virtual_ip":"[0-9.]*"' | cut -d'"' -f4)
[ -n "$member_ip" ] || fail "the member has no virtual address"
for _ in $(seq 1 20); do
  ip -n "$ns3" addr show zpmember0 | grep -q "inet $member_ip/" && break
  sleep 0.1
done
ip -n "$ns3" addr show zpmember0 | grep -q "inet $member_ip/" || fail "no $member_ip on zpmember0"

# A SOCKS5 outlet on the member's virtual address. The proxy page starts and stops the local
# proxy through it; nothing in the walk sends traffic through it.
ip netns exec "$ns3" microsocks -i "$member_ip" -p 1080 >"$work/microsocks.out" 2>"$work/microsocks.err" &
pids+=($!)
for _ in $(seq 1 50); do
  ip netns exec "$ns3" bash -c "exec 3<>/dev/tcp/$member_ip/1080" 2>/dev/null && break
  sleep 0.1
done
ip netns exec "$ns3" bash -c "exec 3<>/dev/tcp/$member_ip/1080" 2>/dev/null || fail "microsocks does not listen"

# Two services the node publishes: a web page and that SOCKS5 outlet. Peer texts that look like
# markup stay text on the page. The node reads the file on every request.
cat >"$work/catalogue.json.tmp" <<JSON
{"services":[
 {"serverId":"page-node","serverName":"页面 节点","publisherDeviceName":"[service]","publisherZulIp":"$member_ip",
  "serviceId":"outlet","serviceName":"<b>出口</b>","description":"","accessMode":"proxy","endpoints":[],
  "proxy":{"protocol":"socks5","host":"$member_ip","port":1080,"tcp":true,"udp":false},"updatedAt":1765843200000},
 {"serverId":"page-node","serverName":"页面 节点","publisherDeviceName":"打印机","publisherZulIp":"172.23.0.41",
  "serviceId":"web","serviceName":"状态页","description":"打印机的状态页","accessMode":"http",
  "endpoints":["http://172.23.0.41:8080/"],"updatedAt":1765843200000}]}
JSON
mv "$work/catalogue.json.tmp" "$work/catalogue.json"

# A client's settings, cache and hardware facts of its own, so it is a device never seen.
make_home() {
  local home=$1 tag=$2
  mkdir -p "$home/hw/proc" "$home/hw/sys/class/dmi/id" "$home/config" "$home/cache" "$home/hw/etc"
  printf 'processor\t: 0\nmodel name\t: Page E2E CPU %s\nphysical id\t: 0\ncore id\t: 0\ncpu cores\t: 1\n\n' \
    "$tag" >"$home/hw/proc/cpuinfo"
  echo "E2E Boards" >"$home/hw/sys/class/dmi/id/board_vendor"
  echo "Page Board $tag" >"$home/hw/sys/class/dmi/id/board_name"
  echo "PAGE-SERIAL-$tag-$$" >"$home/hw/etc/machine-id"
}
home=$work/client
make_home "$home" a
# The user's own proxy values in the client's system-proxy store: stopping the proxy puts them back.
data_dir=$home/config/com.brimvale.quorvane-desk
proxy_store=$data_dir/system-proxy.json
user_proxy='{"autoConfigUrl":null,"autoDetect":1,"proxyEnable":1,"proxyServer":"user-proxy.example:3128","proxyOverride":"<local>"}'
mkdir -p "$data_dir"
printf '%s' "$user_proxy" >"$proxy_store"
client_env=()
# start_client OUT [NAMESPACE HOME]: no display and no session bus, so no notification server.
start_client() {
  local out=$1 in_ns=${2:-$ns} in_home=${3:-$home}
  ip netns exec "$in_ns" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    "${client_env[@]}" XDG_CONFIG_HOME="$in_home/config" \
    XDG_CACHE_HOME="$in_home/cache" ZUL_HARDWARE_ROOT="$in_home/hw" GSETTINGS_BACKEND=memory \
    ZUL_SERVER_URL=http://192.0.2.1:29871 no_proxy=127.0.0.1,192.0.2.1 "$client_bin" --browser \
    --listen 127.0.0.1:0 >"$work/$out.out" 2>"$work/$out.err" &
  client_pid=$!
  pids+=($client_pid)
  wait_for "$work/$out.out" '^ui: http://127\.0\.0\.1:' 15
  url=$(sed -n 's/^ui: //p' "$work/$out.out" | head -n 1)
}
# The second full client and its page, which takes the first one's messages and nudges back;
# once it says so (peer-done), the client is ended with SIGINT, as Ctrl-C would.
peer_home=$work/peer
make_home "$peer_home" b
start_client peer "$ns2" "$peer_home"
peer_pid=$client_pid
peer_url=$url
peer_profile=$work/chromium-peer
mkdir -p "$peer_profile"
ip netns exec "$ns2" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$peer_profile" XDG_CONFIG_HOME="$peer_profile" \
  XDG_CACHE_HOME="$peer_profile" ZUL_PAGE_URL="$peer_url" ZUL_PROFILE="$peer_profile" \
  ZUL_NODE_NAME="页面 节点" ZUL_NODE_ID=page-node ZUL_PEER_NAME=页面设备 ZUL_DONE_FILE="$work/peer-done" \
  timeout 130 node "$here/peer.mjs" >"$work/peerpage.out" 2>"$work/peerpage.err" &
peer_page_pid=$!
pids+=($peer_page_pid)
(
  for _ in $(seq 1 1200); do
    [ -f "$work/peer-done" ] && { kill -INT "$peer_pid"; exit 0; }
    kill -0 "$peer_page_pid" 2>/dev/null || exit 0
    sleep 0.1
  done
) &
pids+=($!)

start_client client

# Chromium, inside the namespace too, with a profile of its own.
profile=$work/chromium
mkdir -p "$profile"
ip netns exec "$ns" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$profile" XDG_CONFIG_HOME="$profile" \
  XDG_CACHE_HOME="$profile" ZUL_PAGE_URL="$url" ZUL_PROFILE="$profile" \
  ZUL_NODE_NAME="页面 节点" ZUL_NODE_ID=page-node ZUL_PEER_NAME=member-b ZUL_CLIENT_PEER_NAME=对端设备 \
  ZUL_OUTLET_ADDRESS="$member_ip:1080" ZUL_PROXY_STORE="$proxy_store" ZUL_PROXY_PRIOR="$user_proxy" \
  timeout 130 node "$here/native.mjs" >"$work/page.out" 2>"$work/page.err" &
page_pid=$!
pids+=($page_pid)
page_ok=1
wait $page_pid || page_ok=0
cat "$work/page.out"
peer_ok=1
wait $peer_page_pid || peer_ok=0
cat "$work/peerpage.out"
[ $page_ok = 1 ] || fail "page suite failed"
[ $peer_ok = 1 ] || fail "the second client's page suite failed"
# The second client ended on SIGINT, and its log has the messages but never a private text.
kill -0 "$peer_pid" 2>/dev/null && fail "the second client still runs after SIGINT"
peer_log=$peer_home/config/com.brimvale.quorvane-desk/logs/client.log
grep -q '收到来自 页面设备 (172\.23\.0\.[0-9]*) 的私信通知' "$peer_log" || fail "no private message in $peer_log"
grep -q '你好，来自页面' "$peer_log" && fail "a private message's text was logged"
# Standard output carries the ui: line, warnings and errors only: no info line.
grep -v '^ui: ' "$work/peer.out" | grep -q ' info ' && fail "info lines on standard output: $(head "$work/peer.out")"

# The name bound on the page is the one the other member was told.
grep -q '"name":"页面设备"' "$work/driver.out" || fail "the member never saw the page's device name"
# The disconnect on the page removed the client's adapter; the member's stays.
ip -n "$ns" link show Quorvane >/dev/null 2>&1 && fail "client adapter still there after disconnect"
ip -n "$ns3" link show zpmember0 >/dev/null 2>&1 || fail "the member's adapter is gone"

# The proxy page's stop put the user's values back into the store and left no backup.
node -e '
  const fs = require("fs");
  const [file, prior] = process.argv.slice(1);
  require("assert").deepStrictEqual(JSON.parse(fs.readFileSync(file, "utf8")), JSON.parse(prior));
  if (fs.existsSync(file.replace(/system-proxy\.json$/, "system-proxy-backup.json"))) process.exit(2);
' "$proxy_store" "$user_proxy" || fail "system-proxy store not back to the user's values: $(cat "$proxy_store")"

# The settings the page changed are in the settings file, and a restarted client shows them.
settings_file=$(find "$home/config" -name settings.json | head -n 1)
[ -n "$settings_file" ] || fail "no settings.json under $home/config"
node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const want = { theme: "dark", connectionLostNotificationEnabled: false, connectionSuccessNotificationEnabled: false };
  for (const [k, v] of Object.entries(want)) if (s[k] !== v) { console.error(k, JSON.stringify(s[k])); process.exit(1); }
' "$settings_file" || fail "settings.json lacks the page's changes: $(cat "$settings_file")"
kill "$client_pid"
for _ in $(seq 1 100); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_pid" 2>/dev/null && fail "the client did not end on SIGTERM"

# A newer version for the restarted client: a signed package on an HTTPS host with a CA and a
# publisher key of this run. The package writes a marker beside itself when it runs.
up=$work/update
mkdir -p "$up/ca" "$up/files"
(
  cd "$up/ca"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj '/CN=page update test CA' -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null
  openssl genpkey -algorithm ed25519 -out publisher.key 2>/dev/null
  openssl pkey -in publisher.key -pubout -out publisher.pem 2>/dev/null
  chmod 600 publisher.pem
) || fail "could not make the update CA and keys"
printf '#!/bin/sh\nQUORVANE_VERSION=0.5.0\necho installed >marker.txt\n' >"$up/files/install.run"
openssl pkeyutl -sign -inkey "$up/ca/publisher.key" -rawin -in "$up/files/install.run" \
  -out "$up/files/install.run.sig" || fail "could not sign the package"
ip netns exec "$ns" node "$src/tests/fixtures/pkghost/pkghost.mjs" --listen 127.0.0.1:29874 \
  --cert "$up/ca/server.pem" --key "$up/ca/server.key" --dir "$up/files" --slow-ms 1500 \
  >"$work/pkghost.out" 2>"$work/pkghost.err" &
pids+=($!)
wait_for "$work/pkghost.out" '^pkghost: listening' 10
ip netns exec "$ns" curl -sf -X POST -H 'content-type: application/json' \
  -d '{"latest_version":"0.5.0","download_url":"https://127.0.0.1:29874/p/slow/install.run"}' \
  http://192.0.2.1:29871/__control/latest-version >/dev/null || fail "could not set the latest version"

client_env=(ZUL_CA_FILE="$up/ca/ca.pem" ZUL_UPDATE_PUBLISHER_KEY_FILE="$up/ca/publisher.pem")
start_client client2
ip netns exec "$ns" env -u DISPLAY -u WAYLAND_DISPLAY HOME="$profile" XDG_CONFIG_HOME="$profile" \
  XDG_CACHE_HOME="$profile" ZUL_PAGE_URL="$url" ZUL_PROFILE="$profile" ZUL_PAGE_PHASE=restart \
  ZUL_UPDATE_ROOT="$home/cache" \
  ZUL_NODE_NAME="页面 节点" ZUL_NODE_ID=page-node ZUL_PEER_NAME=member-b \
  timeout 60 node "$here/native.mjs" >"$work/page2.out" 2>"$work/page2.err" &
page_pid=$!
pids+=($page_pid)
if ! wait $page_pid; then
  cat "$work/page2.out"
  fail "page suite after the restart failed"
fi
cat "$work/page2.out"

# The installation ends the client with 0, and the package ran in its own folder.
for _ in $(seq 1 100); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_pid" 2>/dev/null && fail "the client still runs after the installation"
client_rc=0
wait "$client_pid" || client_rc=$?
[ "$client_rc" = 0 ] || fail "the client ended with $client_rc after the installation"
marker=$(find "$home/cache" -name marker.txt | head -n 1)
[ -n "$marker" ] && grep -q '^installed$' "$marker" || fail "the installer left no marker"
echo "page native e2e: all checks passed"
