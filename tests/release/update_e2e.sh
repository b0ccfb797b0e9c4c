#!/usr/bin/env bash
# One update from this build's version A to the next, B, through release packages made by
# scripts/package with a key of this run, inside a network namespace that this script creates
# and removes (loopback only). A is installed from its package into a temporary prefix; an
# installation of B killed midway leaves A in place and startable; the installed A, pointed at
# the test configuration server offering B and at a package host, refuses B altered after
# signing (download) and A's own signed package offered as B (install), each time going on as A;
# then it downloads and installs B, ends, and the installer starts B, which reports B and refuses
# A's signed package offered as exactly A (not newer). Last, --uninstall (B still running) removes
# what the installer wrote and nothing else.
# A page of the installed client stays open in headless Chromium throughout (update_page.mjs): it
# is covered by "客户端已退出" when the client ends, and the cover lifts by itself, without a
# reload, when the restarted A and then B answer on the kept address; then it shows B's version.
# After the per-user update and after the system-install update (a group member, the root step
# through a stub pkexec), B run as a throwaway user with only its file capability connects to the
# test node, gets its virtual address and pings another member across the tunnel. The node sits
# on a link 192.0.2.0/24 to a second namespace of this run, where that member runs; the virtual
# network is 198.51.100.0/24.
#
#   ZUL_BUILD_DIR=build ZUL_SOURCE_DIR=. flock /tmp/quorvane-netns.lock \
#     bash tests/release/update_e2e.sh                                     (as root)
set -euo pipefail
src=${ZUL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${ZUL_BUILD_DIR:-$src/build}

[ "$(id -u)" = 0 ] || { echo "SKIP: release update e2e needs root for a network namespace"; exit 77; }
[ -x /usr/bin/chromium ] || { echo "SKIP: release update e2e needs /usr/bin/chromium for the open page"; exit 77; }
[ -d "$src/frontend/node_modules/playwright-core" ] ||
  { echo "SKIP: release update e2e needs frontend/node_modules/playwright-core (npm ci in frontend/)"; exit 77; }
next_bin=$build/tests/release/next/quorvane
node_bin=$build/tests/fixtures/testnode/testnode
for b in "$build/src/quorvane" "$next_bin" "$node_bin" /usr/sbin/getcap; do
  [ -x "$b" ] || { echo "release update e2e: missing $b" >&2; exit 1; }
done

ns=zrel$$
# The user's clients open the TUN device through a node of this run (see user_run).
work=$(mktemp -d)
if ! { mknod "$work/tun" c 10 200 && chmod 0666 "$work/tun"; } 2>/dev/null; then
  rm -rf "$work"
  echo "SKIP: release update e2e cannot make a node of the TUN device (mknod c 10 200)"
  exit 77
fi
# The other member of the virtual network, across the link from the node.
ns_peer=zrel$$p
pids=()
# A root install makes the group quorvane; this run removes it again unless it was there before.
group_existed=
if getent group quorvane >/dev/null; then group_existed=1; fi
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Whatever still runs in the namespace (the clients the installer started) belongs to this run.
  for n in "$ns" "$ns_peer"; do
    for pid in $(ip netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  [ -n "${stalled_group:-}" ] && kill -9 -- "-$stalled_group" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$ns_peer" 2>/dev/null || true
  # The package, the throwaway user of the permission checks, and the group when this run made it.
  if [ -n "${deb_installed:-}" ]; then dpkg --purge quorvane >/dev/null 2>&1 || true; fi
  if [ -n "${created_user:-}" ]; then userdel -r "$created_user" 2>/dev/null || true; fi
  if [ -z "$group_existed" ] && getent group quorvane >/dev/null; then groupdel quorvane || true; fi
  if [ -n "${sysdir:-}" ]; then rm -rf "$sysdir"; fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/home/config/*/logs/* "/home/zrelu$$"/config/*/logs/*; do
    [ -f "$f" ] || continue
    echo "--- $f" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}

# wait_for, from the namespace helpers (its own invoke and field below replace theirs).
source "$src/tests/lib/netns.sh"

app_id=$(sed -n 's/.* kIdentifier = "\([^"]*\)".*/\1/p' "$src/config/app_config.h")
va=$("$build/src/quorvane" --version)
vb=$("$next_bin" --version)
echo "release update e2e: $va -> $vb"

# Without a release key the package script refuses with one line that says how to make a pair.
if refusal=$(env -u ZUL_RELEASE_KEY_FILE bash "$src/scripts/package" --build-dir "$build" \
  --out "$work/none" 2>&1); then
  fail "scripts/package made a package without a key"
fi
[ "$(wc -l <<<"$refusal")" = 1 ] && grep -q 'openssl genpkey -algorithm ed25519' <<<"$refusal" ||
  fail "the refusal without a key is not one line naming the key pair: $refusal"

# The two packages, signed with a key of this run; the client trusts its public half.
openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null
openssl pkey -in "$work/release.pem" -pubout -out "$work/publisher.pem"
chmod 600 "$work/publisher.pem"
export ZUL_RELEASE_KEY_FILE=$work/release.pem
bash "$src/scripts/package" --build-dir "$build" --out "$work/a" >"$work/package-a.out" ||
  fail "scripts/package failed for $va"
bash "$src/scripts/package" --build-dir "$build" --client "$next_bin" --out "$work/b" \
  >"$work/package-b.out" || fail "scripts/package failed for $vb"
unset ZUL_RELEASE_KEY_FILE
pkg_a=$work/a/quorvane-$va-linux-x86_64.run
pkg_b=$work/b/quorvane-$vb-linux-x86_64.run
for f in "$pkg_a" "$pkg_a.sig" "$pkg_b" "$pkg_b.sig"; do [ -f "$f" ] || fail "no $f"; done
[ "$(sed -n 2p "$pkg_b")" = "QUORVANE_VERSION=$vb" ] || fail "B's header: $(sed -n 2p "$pkg_b")"
[ "$(wc -c <"$pkg_b.sig")" = 64 ] || fail "B's signature is not 64 bytes"

ip netns add "$ns"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }
# The link to the other member's namespace: 192.0.2.1 here (the node), 192.0.2.2 there.
ip netns add "$ns_peer"
ip -n "$ns_peer" link set lo up
ip -n "$ns" link add peer0 type veth peer name eth0 netns "$ns_peer"
ip -n "$ns" addr add 192.0.2.1/24 dev peer0
ip -n "$ns" link set peer0 up
ip -n "$ns_peer" addr add 192.0.2.2/24 dev eth0
ip -n "$ns_peer" link set eth0 up

# The user's own files beside the installation's, which --uninstall must leave alone.
prefix=$work/opt/quorvane
data=$work/share
mkdir -p "$data/applications" "$data/icons/hicolor/48x48/apps"
echo "[Desktop Entry]" >"$data/applications/other.desktop"
echo "other" >"$data/icons/hicolor/48x48/apps/other.png"

# The update the client starts writes the desktop entry where its caller names it, never where
# the installation's record says: here, this run's folder rather than /usr/local/share.
export ZUL_INSTALL_DATA_DIR=$data

# A from its package.
in_ns sh "$pkg_a" --prefix "$prefix" --data-dir "$data" --no-start >"$work/install-a.out" 2>&1 ||
  fail "installing $va failed: $(cat "$work/install-a.out")"
[ "$(readlink "$prefix/current")" = "versions/$va" ] || fail "current is $(readlink "$prefix/current")"
entry=$data/applications/$app_id.desktop
desktop-file-validate "$entry" || fail "the installed desktop entry does not validate"
[ "$(sed -n 's/^Exec=//p' "$entry")" = "$prefix/current/bin/quorvane %U" ] ||
  fail "Exec is $(sed -n 's/^Exec=//p' "$entry")"
[ -f "$data/icons/hicolor/scalable/apps/$app_id.svg" ] || fail "no SVG icon in $data"
getcap "$prefix/versions/$va/bin/quorvane" | grep -q cap_net_admin || fail "no cap_net_admin on $va"

# An installation of B killed while it unpacks: a gzip that passes on the first MiB of the
# payload and then stalls stands in for a slow disk.
fakebin=$work/fakebin
mkdir -p "$fakebin"
cat >"$fakebin/gzip" <<EOF
#!/bin/sh
/bin/gzip "\$@" | head -c 1048576
ps -o pgid= -p \$\$ | tr -d ' ' >"$work/stalled.tmp"
mv "$work/stalled.tmp" "$work/stalled"
exec sleep 60
EOF
chmod +x "$fakebin/gzip"
in_ns setsid env PATH="$fakebin:$PATH" sh "$pkg_b" --prefix "$prefix" --no-start \
  >"$work/install-killed.out" 2>&1 &
stalled_pid=$!
wait_for_file() {
  for _ in $(seq 1 $(($2 * 10))); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_for_file "$work/stalled" 30 || fail "the installation of $vb never reached the payload"
# The installer's own process group (setsid made it), never this script's.
stalled_group=$(cat "$work/stalled")
[ -n "$stalled_group" ] && [ "$stalled_group" != "$(ps -o pgid= -p $$ | tr -d ' ')" ] ||
  fail "the stalled installation has no process group of its own"
ls -d "$prefix"/versions/.incoming-* >/dev/null 2>&1 || fail "no unpack under way"
kill -9 -- "-$stalled_group"
wait "$stalled_pid" 2>/dev/null || true
stalled_group=
[ "$(readlink "$prefix/current")" = "versions/$va" ] || fail "after the kill current is $(readlink "$prefix/current")"
[ "$("$prefix/current/bin/quorvane" --version)" = "$va" ] || fail "after the kill $va does not run"
[ ! -e "$prefix/versions/$vb" ] || fail "a half-unpacked $vb took the version's place"

# The configuration server and the package host, inside the namespace.
mkdir -p "$work/ca" "$work/files"
(
  cd "$work/ca"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj '/CN=release update test CA' -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' \
    -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null
) || fail "could not make the test CA"
name_b=${pkg_b##*/}
cp "$pkg_b" "$pkg_b.sig" "$work/files/"
# B with one byte changed after signing, under B's signature.
cp "$pkg_b" "$work/files/altered-$name_b"
printf 'X' | dd of="$work/files/altered-$name_b" bs=1 seek=$(($(wc -c <"$pkg_b") - 100)) conv=notrunc 2>/dev/null
cp "$pkg_b.sig" "$work/files/altered-$name_b.sig"
# A's own signed package, offered as B; and as itself, to B once B runs.
cp "$pkg_a" "$work/files/older-$name_b"
cp "$pkg_a.sig" "$work/files/older-$name_b.sig"
name_a=${pkg_a##*/}
cp "$pkg_a" "$pkg_a.sig" "$work/files/"
node_name=发布测试节点
cat >"$work/nodes.json" <<JSON
{"nodes":[{"server_id":"release-node","server_name":"$node_name","last_updated":"2026-01-01T00:00:00Z",
  "server_ip":"192.0.2.1","server_port":29872,"server_api_port":29873,
  "token":"release-token","password":"release-password"}]}
JSON
in_ns node "$src/tests/fixtures/testconfig/testconfig.mjs" --listen 127.0.0.1:29871 \
  --nodes "$work/nodes.json" --control >"$work/config.out" 2>"$work/config.err" &
pids+=($!)
in_ns "$node_bin" --listen 192.0.2.1:29872 --api-listen 192.0.2.1:29873 --network 198.51.100.0/24 \
  --token release-token --password release-password \
  >"$work/node.out" 2>"$work/node.err" &
pids+=($!)
in_ns node "$src/tests/fixtures/pkghost/pkghost.mjs" --listen 127.0.0.1:29874 \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" --dir "$work/files" \
  >"$work/pkghost.out" 2>"$work/pkghost.err" &
pids+=($!)
wait_for "$work/config.out" '^testconfig: listening' 10
wait_for "$work/pkghost.out" '^pkghost: listening' 10
wait_for "$work/node.out" '^testnode: listening' 10

# The client's own folders, hardware facts and trust: kept by every client the installer starts.
home=$work/home
mkdir -p "$home/config" "$home/cache" "$home/run" "$home/hw/proc" "$home/hw/etc"
chmod 700 "$home/run"
printf 'processor\t: 0\nmodel name\t: Release E2E CPU\n' >"$home/hw/proc/cpuinfo"
echo "RELEASE-E2E-$$" >"$home/hw/etc/machine-id"
client() {
  in_ns env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" ZUL_HARDWARE_ROOT="$home/hw" GSETTINGS_BACKEND=memory \
    ZUL_SERVER_URL=http://127.0.0.1:29871 ZUL_CA_FILE="$work/ca/ca.pem" \
    ZUL_UPDATE_PUBLISHER_KEY_FILE="$work/publisher.pem" no_proxy=127.0.0.1 "$@"
}
# One command (and its arguments) in the running client; its reply's value as JSON.
invoke() {
  client "$prefix/current/bin/quorvane" --invoke "$@" 2>>"$work/invoke.err" |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("value")))'
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(v.get(sys.argv[2]) if isinstance(v, dict) else None)' "$1" "$2"; }
# The configuration server offers version $2 (default B) at package host file $1.
serve_offer() {
  in_ns curl -sf -X POST -H 'content-type: application/json' \
    -d "{\"latest_version\":\"${2:-$vb}\",\"download_url\":\"https://127.0.0.1:29874/p/plain/$1\"}" \
    http://127.0.0.1:29871/__control/latest-version >/dev/null || fail "could not set the offer"
}
offer() {
  serve_offer "$1"
  local check
  check=$(invoke check_for_updates)
  [ "$(field "$check" updateAvailable)" = True ] || fail "no update offered: $check"
}
running_version() { field "$(invoke get_app_runtime_state)" clientVersion; }

client "$prefix/current/bin/quorvane" --browser --listen 127.0.0.1:0 >"$work/client-a.out" 2>"$work/client-a.err" &
client_a=$!
pids+=($client_a)
wait_for "$work/client-a.out" '^ui: http://127\.0\.0\.1:' 20
[ "$(running_version)" = "$va" ] || fail "the installed client reports $(running_version)"

# Its page, open in headless Chromium from here on, on a bound device so that it shows the node
# list with the side menu and its version. It is never reloaded or clicked.
reply=$(invoke config_bind_machine_code '{"deviceName":"release-page"}')
[ "$(field "$reply" code)" = 10000 ] || fail "binding the installed client: $reply"
page_a=$(sed -n 's/^ui: //p' "$work/client-a.out" | head -n 1)
mkdir -p "$work/chromium"
in_ns env -u DISPLAY -u WAYLAND_DISPLAY ZUL_PAGE_URL="$page_a" ZUL_PROFILE="$work/chromium" \
  ZUL_DONE_FILE="$work/page-done" node "$src/tests/release/update_page.mjs" \
  >"$work/page.out" 2>"$work/page.err" &
page_pid=$!
pids+=($page_pid)
# page_seq SECONDS PATTERN...: waits until the page's lines since page_mark match the patterns
# (Python regular expressions) in this order.
page_from=0
page_mark() { page_from=$(wc -l <"$work/page.out"); }
page_seq() {
  local seconds=$1
  shift
  for _ in $(seq 1 $((seconds * 5))); do
    python3 - "$work/page.out" "$page_from" "$@" <<'PY' && return 0
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()[int(sys.argv[2]):]
want = sys.argv[3:]
for line in lines:
    if want and re.search(want[0], line):
        want.pop(0)
sys.exit(1 if want else 0)
PY
    kill -0 "$page_pid" 2>/dev/null || fail "the page's watcher ended"
    sleep 0.2
  done
  fail "the page did not show, in this order: $* (within ${seconds}s)"
}
page_seq 30 "route=#/node-selector cover=- version=版本号 $va same=1 loads=1"

# A restart on the same data folder: the page, left alone, is covered while the client is away
# and finds it again on the kept address and token.
page_mark
invoke app_exit >/dev/null || true
for _ in $(seq 1 100); do kill -0 "$client_a" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_a" 2>/dev/null && fail "client $va did not end on app_exit"
page_seq 15 "cover=客户端已退出 version=.* same=1 loads=1"
# The installer that this client starts later starts B through setsid; here B starts 4 s late, as
# on a loaded machine, so that the page is left without a client longer than its cover waits.
mkdir -p "$work/slowstart"
printf '#!/bin/sh\nsleep 4\nexec /usr/bin/setsid "$@"\n' >"$work/slowstart/setsid"
chmod +x "$work/slowstart/setsid"
PATH=$work/slowstart:$PATH client "$prefix/current/bin/quorvane" --browser >>"$work/client-a.out" \
  2>>"$work/client-a.err" &
client_a=$!
pids+=($client_a)
for _ in $(seq 1 200); do [ "$(grep -c '^ui: ' "$work/client-a.out")" -ge 2 ] && break; sleep 0.1; done
[ "$(sed -n 's/^ui: //p' "$work/client-a.out" | sed -n 2p)" = "$page_a" ] ||
  fail "the restarted client is not at the page's address: $(cat "$work/client-a.out")"
page_seq 20 "cover=客户端已退出" "route=#/node-selector cover=- version=版本号 $va same=1 loads=1"

# B altered after signing: the download refuses it, A goes on.
offer "altered-$name_b"
reply=$(invoke download_update)
[ "$(field "$reply" success)" = False ] || fail "the altered package was accepted: $reply"
kill -0 "$client_a" 2>/dev/null || fail "the client ended after the altered package"
[ "$(running_version)" = "$va" ] || fail "after the altered package the client reports $(running_version)"

# A's signed package offered as B: downloaded (its signature is good), refused at install.
offer "older-$name_b"
reply=$(invoke download_update)
[ "$(field "$reply" success)" = True ] || fail "the older package did not download: $reply"
reply=$(invoke install_update)
[ "$(field "$reply" success)" = False ] || fail "the older package was installed: $reply"
grep -q "不是提供的版本 $vb" <<<"$(field "$reply" error)" || fail "the refusal says: $reply"
sleep 1
kill -0 "$client_a" 2>/dev/null || fail "the client ended after the older package"
[ "$(readlink "$prefix/current")" = "versions/$va" ] || fail "the older package switched current"
[ "$(running_version)" = "$va" ] || fail "after the older package the client reports $(running_version)"

# B itself: the client installs it and ends; the installer waits for it and starts B.
offer "$name_b"
reply=$(invoke download_update)
[ "$(field "$reply" success)" = True ] || fail "B did not download: $reply"
page_mark
reply=$(invoke install_update)
[ "$reply" = '{"success": true}' ] || fail "install_update replied $reply"
for _ in $(seq 1 200); do kill -0 "$client_a" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_a" 2>/dev/null && fail "client $va still runs after install_update"
rc=0
wait "$client_a" || rc=$?
[ "$rc" = 0 ] || fail "client $va ended with $rc"
now=
for _ in $(seq 1 60); do
  now=$(running_version 2>/dev/null || true)
  [ "$now" = "$vb" ] && break
  sleep 1
done
[ "$now" = "$vb" ] || fail "after the update the running client reports '$now'"
[ "$(readlink "$prefix/current")" = "versions/$vb" ] || fail "current is $(readlink "$prefix/current")"
[ "$(readlink "$prefix/previous")" = "versions/$va" ] || fail "previous is $(readlink "$prefix/previous")"
[ -x "$prefix/versions/$va/bin/quorvane" ] || fail "the previous version was not kept"
getcap "$prefix/versions/$vb/bin/quorvane" | grep -q cap_net_admin || fail "no cap_net_admin on $vb"
desktop-file-validate "$entry" || fail "the desktop entry does not validate after the update"
grep -q "installed Quorvane $vb" "$work/client-a.out" || fail "the installer did not report the installation"

# The page of A finds B: the same address and token (kept in the data folder, 0600), and the
# installer's outcome taken and logged by B. The open page was covered while neither ran, and
# lifts its cover by itself to show B's version.
page_seq 30 "cover=客户端已退出 version=版本号 $va same=1" "route=#/node-selector cover=- version=版本号 $vb same=1 loads=1"
touch "$work/page-done"
wait "$page_pid" || fail "the page's watcher failed: $(cat "$work/page.err")"
kept_page=$home/config/$app_id/browser-page
[ "$(stat -c %a "$kept_page")" = 600 ] || fail "browser-page has mode $(stat -c %a "$kept_page")"
[ "$(sed -n 's/^token=//p' "$kept_page")" = "${page_a##*token=}" ] || fail "B's page token is not A's"
in_ns curl -sf -o /dev/null "$page_a" || fail "A's page address $page_a does not reach B"
[ ! -e "$home/config/$app_id/update-outcome" ] || fail "B left the installer's outcome in place"
grep -q "更新安装完成：版本 $vb" "$home"/config/"$app_id"/logs/client.log ||
  fail "B did not log the installer's outcome"
# A package refused at install is gone from the download folder.
[ -z "$(find "$home/cache/quorvane/zul-updates" -name '*older-*')" ] ||
  fail "the refused package stays in the download folder"

# A's signed package offered to B as exactly its own version: not newer, so refused as such,
# never fetched, and B stays.
fetches() { in_ns curl -sf --cacert "$work/ca/ca.pem" https://127.0.0.1:29874/__connections; }
fetched_before=$(fetches) || fail "the package host does not count its connections"
serve_offer "$name_a" "$va"
check=$(invoke check_for_updates)
[ "$(field "$check" updateAvailable)" = False ] && [ "$(field "$check" currentVersion)" = "$vb" ] ||
  fail "$va offered to $vb was taken as an update: $check"
reply=$(invoke download_update)
[ "$(field "$reply" success)" = False ] || fail "$va offered to $vb downloaded: $reply"
grep -q "没有可用的更新" <<<"$(field "$reply" error)" || fail "the download's refusal says: $reply"
reply=$(invoke install_update)
[ "$(field "$reply" success)" = False ] || fail "$va offered to $vb was installed: $reply"
grep -q "没有已下载的更新安装包" <<<"$(field "$reply" error)" || fail "the install's refusal says: $reply"
[ "$(fetches)" = $((fetched_before + 1)) ] || fail "$va's package was fetched though not newer"
[ "$(readlink "$prefix/current")" = "versions/$vb" ] || fail "the offer of $va switched current"
[ "$(running_version)" = "$vb" ] || fail "after the offer of $va the client reports $(running_version)"

# --uninstall, with B still running: B is asked to end, the installation's files go, the user's
# own stay.
client sh "$pkg_b" --uninstall --prefix "$prefix" >"$work/uninstall.out" 2>&1 ||
  fail "--uninstall failed: $(cat "$work/uninstall.out")"
[ -z "$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$prefix/*" 2>/dev/null)" ] ||
  fail "a client of the installation still runs after --uninstall"
[ ! -e "$prefix" ] || fail "left in $prefix: $(find "$prefix" | head)"
left=$(find "$data" -name "$app_id*")
[ -z "$left" ] || fail "--uninstall left $left"
[ -f "$data/applications/other.desktop" ] && [ -f "$data/icons/hicolor/48x48/apps/other.png" ] ||
  fail "--uninstall removed files it did not install"

# ---- The other member of the virtual network: a client of this build, as root in the namespace
# across the link, started on the node directly (there is no configuration server there).
peer_home=$work/peer
mkdir -p "$peer_home/config" "$peer_home/cache" "$peer_home/hw/proc" "$peer_home/hw/etc"
printf 'processor\t: 0\nmodel name\t: Release E2E Peer CPU\n' >"$peer_home/hw/proc/cpuinfo"
echo "RELEASE-E2E-PEER-$$" >"$peer_home/hw/etc/machine-id"
peer() {
  ip netns exec "$ns_peer" env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$peer_home/config" \
    XDG_CACHE_HOME="$peer_home/cache" ZUL_HARDWARE_ROOT="$peer_home/hw" GSETTINGS_BACKEND=memory \
    ZUL_SERVER_URL=http://127.0.0.1:29871 "$build/src/quorvane" "$@"
}
peer --browser >"$work/peer.out" 2>"$work/peer.err" &
pids+=($!)
wait_for "$work/peer.out" '^ui: http://127\.0\.0\.1:' 20
reply=$(peer --invoke start_wexo '{"request":{"deviceName":"release-peer","token":"release-token",
  "serverIp":"192.0.2.1","serverPort":29872,"password":"release-password"}}' 2>>"$work/invoke.err" |
  python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("value")))')
[ "$(field "$reply" success)" = True ] || fail "the other member did not connect: $reply"
peer_ip=$(field "$reply" ip)
[[ $peer_ip == 198.51.100.* ]] || fail "the other member's virtual address is '$peer_ip'"

# ---- Who may run the capability, and the grant at updates: a throwaway user of this run (not
# in the group quorvane), stub pkexecs (one that refuses, one that runs its command as root,
# usable by that user only), a system install and a per-user one.
user=zrelu$$
useradd -m -d "/home/$user" -s /bin/sh "$user" || fail "cannot create the user $user"
created_user=$user
uhome=/home/$user
as_user() { setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$uhome" \
  PATH="$1:/usr/bin:/bin" XDG_CONFIG_HOME="$uhome/config" XDG_CACHE_HOME="$uhome/cache" "${@:2}"; }
# setpriv execs its command before the capabilities go: env is that command, so that what it
# runs is checked as the user's.
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups env "$@"; }
# Its home open to others, so that only the installation's own mode keeps them out.
chmod 0755 "$uhome"
install -d -o "$user" -g "$user" "$uhome/pkg" "$uhome/config/$app_id" "$uhome/refuse" "$uhome/grant"
mkdir -p "$uhome/hw/proc" "$uhome/hw/etc"
printf 'processor\t: 0\nmodel name\t: Release E2E User CPU\n' >"$uhome/hw/proc/cpuinfo"
echo "RELEASE-E2E-USER-$$" >"$uhome/hw/etc/machine-id"
install -o "$user" -m 0644 "$pkg_a" "$pkg_b" "$uhome/pkg/"
upkg_a=$uhome/pkg/${pkg_a##*/}
upkg_b=$uhome/pkg/${pkg_b##*/}
printf '#!/bin/sh\nexit 126\n' >"$uhome/refuse/pkexec"
chmod 0755 "$uhome/refuse/pkexec"
printf '%s\n' '#include <stdio.h>' '#include <stdlib.h>' '#include <unistd.h>' \
  'int main(int c, char **v) { char u[16]; if (c < 2) return 127;' \
  ' snprintf(u, sizeof u, "%u", (unsigned)getuid()); setenv("PKEXEC_UID", u, 1);' \
  ' if (setgid(0) || setuid(0)) return 127; execv(v[1], v + 1); return 127; }' >"$work/pkexec.c"
cc -o "$uhome/grant/pkexec" "$work/pkexec.c" || fail "cannot build the granting pkexec stub"
chown "root:$user" "$uhome/grant/pkexec"
chmod 4750 "$uhome/grant/pkexec"

# A per-user install: its folder is its owner's alone, linked on PATH; without polkit it still
# installs and says how to grant.
uprefix=$uhome/.local/opt/quorvane
as_user /nonexistent sh "$upkg_a" --no-start >"$work/user-a.out" 2>&1 ||
  fail "the per-user install failed: $(cat "$work/user-a.out")"
[ "$(stat -c %a "$uprefix")" = 700 ] || fail "the per-user folder has mode $(stat -c %a "$uprefix")"
[ "$(readlink "$uhome/.local/bin/quorvane")" = "$uprefix/current/bin/quorvane" ] ||
  fail "no ~/.local/bin/quorvane link"
[ "$(grep -c 'sudo setcap cap_net_admin+ep' "$work/user-a.out")" = 1 ] ||
  fail "the first install does not say in one line how to grant: $(cat "$work/user-a.out")"
as_nobody "$uprefix/current/bin/quorvane" --version >/dev/null 2>&1 &&
  fail "another user runs the per-user install"
setcap cap_net_admin+ep "$uprefix/versions/$va/bin/quorvane"

# Its update to B, started as the client starts it: a refused grant stays on A, with the outcome
# left for the next client; a granted one gives B with the capability.
update_user() {
  as_user "$1" sh "$upkg_b" --update-of "$uprefix/versions/$va/bin/quorvane" --no-start \
    >"$work/user-update.out" 2>&1
}
for stub in /nonexistent "$uhome/refuse"; do
  update_user "$stub" && fail "the update without a grant ($stub) succeeded"
  [ "$(readlink "$uprefix/current")" = "versions/$va" ] || fail "a refused grant switched to $(readlink "$uprefix/current")"
  outcome=$uhome/config/$app_id/update-outcome
  grep -qx 'result=failed' "$outcome" || fail "no failed outcome ($stub): $(cat "$outcome" 2>&1)"
  grep -q "^message=.*CAP_NET_ADMIN.*$va stays installed" "$outcome" || fail "the outcome says: $(cat "$outcome")"
done
# user_run EXE ARGS...: EXE as the user in the namespace, with their folders and hardware facts,
# and /dev/net/tun as a desktop has it: this run's node of that device (0666) is bound over it in
# the mount namespace that `ip netns exec` makes for the one command, so the machine's own node
# (root's alone on some machines) stays as it is.
user_run() {
  in_ns sh -c 'mount --bind "$1" /dev/net/tun && shift && exec "$@"' sh "$work/tun" \
    setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="$uhome" PATH=/usr/bin:/bin \
    XDG_CONFIG_HOME="$uhome/config" XDG_CACHE_HOME="$uhome/cache" ZUL_SERVER_URL=http://127.0.0.1:29871 \
    ZUL_HARDWARE_ROOT="$uhome/hw" no_proxy=127.0.0.1 "$@"
}
user_client() { user_run "$uprefix/current/bin/quorvane" "$@"; }
user_invoke() {
  user_run "$1" --invoke "${@:2}" 2>>"$work/invoke.err" |
    python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("value"), ensure_ascii=False))'
}
# connects_as_user EXE WHAT: B from EXE, run by the user (the process: the user's ids, and no
# capability but the file's CAP_NET_ADMIN), binds, connects to the node through its bridge, is
# connected with a virtual address and pings the other member through the tunnel; then it ends
# and its adapter goes.
connects_as_user() {
  local exe=$1 what=$2 pid= p reply ip state
  user_run "$exe" --browser >"$work/user-b.out" 2>"$work/user-b.err" &
  pids+=($!)
  wait_for "$work/user-b.out" '^ui: http://127\.0\.0\.1:' 20
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$(readlink -f "$exe")" ] && pid=${p#/proc/} && break
  done
  [ -n "$pid" ] || fail "$what: no process of $exe"
  grep -qxE "Uid:\s+$(id -u "$user")\s+$(id -u "$user")\s+$(id -u "$user")\s+$(id -u "$user")" "/proc/$pid/status" &&
    grep -qx 'CapEff:\s*0000000000001000' "/proc/$pid/status" ||
    fail "$what: B runs with $(grep -E '^(Uid|CapEff)' "/proc/$pid/status" | tr '\n' ' ')"
  [ "$(field "$(user_invoke "$exe" get_app_runtime_state)" clientVersion)" = "$vb" ] || fail "$what: not $vb"
  reply=$(user_invoke "$exe" config_bind_machine_code '{"deviceName":"release-user"}')
  [ "$(field "$reply" code)" = 10000 ] || fail "$what: binding: $reply"
  reply=$(user_invoke "$exe" connect_to_server "{\"request\":{\"serverName\":\"$node_name\",\"deviceName\":\"release-user\"}}")
  [ "$(field "$reply" success)" = True ] || fail "$what: connect_to_server: $reply"
  ip=$(field "$reply" ip)
  [[ $ip == 198.51.100.* ]] && [ "$ip" != "$peer_ip" ] || fail "$what: virtual address '$ip'"
  state=$(user_invoke "$exe" get_app_runtime_state)
  [ "$(field "$state" isConnected)" = True ] && [ "$(field "$state" wexoConnectedStatus)" = connected ] &&
    [ "$(field "$state" connectedIp)" = "$ip" ] || fail "$what: the record after connecting: $state"
  in_ns ip link show Quorvane >/dev/null 2>&1 || fail "$what: no adapter Quorvane while connected"
  in_ns ping -c 3 -i 0.2 -W 2 "$peer_ip" >"$work/ping.out" 2>&1 ||
    fail "$what: no answer from the other member $peer_ip through the tunnel: $(cat "$work/ping.out")"
  user_invoke "$exe" app_exit >/dev/null || true
  for _ in $(seq 1 100); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
  [ ! -d "/proc/$pid" ] || fail "$what: B did not end"
  ! in_ns ip link show Quorvane >/dev/null 2>&1 || fail "$what: the adapter stays after B ended"
  echo "release update e2e: $what: B as $user connected at $ip and reached $peer_ip"
}
# The client that runs next, A as the user, takes that outcome and reports the failure.
user_client --browser >"$work/client-user.out" 2>"$work/client-user.err" &
client_user=$!
pids+=($client_user)
wait_for "$work/client-user.out" '^ui: http://127\.0\.0\.1:' 20
status=$(user_client --invoke get_update_status 2>>"$work/invoke.err" |
  python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("value")))')
grep -q "更新安装失败：the administrator's permission to grant CAP_NET_ADMIN to $vb was refused" \
  <<<"$(field "$status" installFailure)" || fail "the next client's update status: $status"
[ ! -e "$outcome" ] || fail "the next client left the outcome in place"
user_client --invoke app_exit >/dev/null 2>&1 || true
for _ in $(seq 1 100); do kill -0 "$client_user" 2>/dev/null || break; sleep 0.1; done
kill -0 "$client_user" 2>/dev/null && fail "the user's client did not end"
update_user "$uhome/grant" || fail "the granted update failed: $(cat "$work/user-update.out")"
[ "$(readlink "$uprefix/current")" = "versions/$vb" ] || fail "the granted update left current at $(readlink "$uprefix/current")"
getcap "$uprefix/versions/$vb/bin/quorvane" | grep -q cap_net_admin || fail "B has no capability"
grep -qx 'result=installed' "$uhome/config/$app_id/update-outcome" || fail "no installed outcome"
connects_as_user "$uprefix/current/bin/quorvane" "per-user update"
as_user /nonexistent sh "$upkg_b" --uninstall >"$work/user-uninstall.out" 2>&1 ||
  fail "the per-user --uninstall failed: $(cat "$work/user-uninstall.out")"
[ ! -e "$uprefix" ] && [ ! -e "$uhome/.local/bin/quorvane" ] || fail "the per-user --uninstall left files"

# A system install asked for by that user (sudo): root:quorvane 0750 with the capability, the user
# in the group, others kept out; the user's update of it runs its root part through pkexec.
sysdir=$(mktemp -d /tmp/zrelsys.XXXXXX)
chmod 0755 "$sysdir"
sprefix=$sysdir/quorvane
SUDO_USER=$user sh "$pkg_a" --prefix "$sprefix" --data-dir "$sysdir/share" --no-start \
  >"$work/sys-a.out" 2>&1 || fail "the system install failed: $(cat "$work/sys-a.out")"
sexe=$sprefix/versions/$va/bin/quorvane
[ "$(stat -c '%U:%G %a' "$sexe")" = "root:quorvane 750" ] || fail "the executable is $(stat -c '%U:%G %a' "$sexe")"
id -nG "$user" | tr ' ' '\n' | grep -qx quorvane || fail "$user was not added to the group"
grep -q 'usermod -a -G quorvane' "$work/sys-a.out" || fail "the install does not say how to add users"
as_nobody "$sexe" --version >/dev/null 2>&1 && fail "a user outside the group runs the system install"
[ "$(as_user /nonexistent "$sprefix/current/bin/quorvane" --version)" = "$va" ] ||
  fail "the group member cannot run the system install"
as_user "$uhome/refuse" sh "$upkg_b" --prefix "$sprefix" --data-dir "$sysdir/share" --no-start \
  >"$work/sys-update.out" 2>&1 &&
  fail "the system update with a refused pkexec succeeded"
[ "$(readlink "$sprefix/current")" = "versions/$va" ] || fail "a refused root step switched current"
as_user "$uhome/grant" sh "$upkg_b" --prefix "$sprefix" --data-dir "$sysdir/share" --no-start \
  >"$work/sys-update.out" 2>&1 ||
  fail "the system update through pkexec failed: $(cat "$work/sys-update.out")"
[ "$(readlink "$sprefix/current")" = "versions/$vb" ] || fail "the system update left current at $(readlink "$sprefix/current")"
getcap "$sprefix/versions/$vb/bin/quorvane" | grep -q cap_net_admin || fail "the system update's B has no capability"
[ "$(stat -c '%U:%G %a' "$sprefix/versions/$vb/bin/quorvane")" = "root:quorvane 750" ] ||
  fail "the system update's executable is $(stat -c '%U:%G %a' "$sprefix/versions/$vb/bin/quorvane")"
connects_as_user "$sprefix/current/bin/quorvane" "system-install update"
sh "$pkg_b" --uninstall --prefix "$sprefix" --data-dir "$sysdir/share" >"$work/sys-uninstall.out" 2>&1 ||
  fail "the system --uninstall failed: $(cat "$work/sys-uninstall.out")"
[ ! -e "$sprefix" ] || fail "the system --uninstall left $sprefix"
[ -n "$group_existed" ] || ! getent group quorvane >/dev/null || fail "--uninstall left the group quorvane"

# ---- What the installer refuses to trust: a prefix of another user, a record that user may
# write, a record naming files outside the installation, payloads with a setuid file or a link
# out of the tree.
fprefix=$work/foreign/quorvane
install -d -o "$user" "$work/foreign" "$fprefix"
sh "$pkg_a" --prefix "$fprefix" --no-start >"$work/foreign.out" 2>&1 && fail "root installed into $user's prefix"
grep -q "refusing the prefix $fprefix: it belongs to $user" "$work/foreign.out" || fail "the refusal says: $(cat "$work/foreign.out")"
[ ! -e "$fprefix/versions/$va" ] || fail "root unpacked into $user's prefix"

rprefix=$work/rec/quorvane
mkdir -p "$work/rec/outside"
echo keep >"$work/rec/outside/victim"
sh "$pkg_a" --prefix "$rprefix" --data-dir "$work/rec/share" --no-start >/dev/null 2>&1 || fail "cannot install into $rprefix"
printf 'file=%s\n' "$work/rec/outside/victim" "$work/rec/share/icons/hicolor/../../../outside/victim" \
  "$work/rec/share/applications/../../outside/victim" >>"$rprefix/.quorvane-install"
chown "$user" "$rprefix/.quorvane-install"
sh "$pkg_a" --uninstall --prefix "$rprefix" --data-dir "$work/rec/share" >"$work/rec.out" 2>&1 &&
  fail "--uninstall trusted a record owned by $user"
grep -q "refusing the record" "$work/rec.out" || fail "the refusal says: $(cat "$work/rec.out")"
chown root "$rprefix/.quorvane-install"
sh "$pkg_a" --uninstall --prefix "$rprefix" --data-dir "$work/rec/share" >"$work/rec.out" 2>&1 ||
  fail "--uninstall failed: $(cat "$work/rec.out")"
[ "$(cat "$work/rec/outside/victim")" = keep ] || fail "--uninstall removed a file the record named outside"
[ -z "$(find "$work/rec/share" -name "$app_id*")" ] || fail "--uninstall left its own files"

payload_line=$(sed -n 's/^payload_line=//p' "$pkg_a")
tree=$work/tree
mkdir -p "$tree"
tail -n +"$payload_line" "$pkg_a" | tar -xzf - -C "$tree"
# Package TREE's content as A's installer with its checksum, into FILE.
craft() {
  tar -C "$1" --owner=0 --group=0 --numeric-owner -czf "$work/craft.tgz" .
  head -n $((payload_line - 1)) "$pkg_a" |
    sed "s/^payload_sha256=.*/payload_sha256=$(sha256sum <"$work/craft.tgz" | cut -d' ' -f1)/" >"$2"
  cat "$work/craft.tgz" >>"$2"
}
for bad in setuid link; do
  rm -rf "$work/bad-tree" "$work/bad-prefix"
  cp -a "$tree" "$work/bad-tree"
  case $bad in
    setuid) cp "$tree/bin/quorvane" "$work/bad-tree/bin/helper" && chmod 4755 "$work/bad-tree/bin/helper" ;;
    link) ln -s /etc "$work/bad-tree/share/escape" ;;
  esac
  craft "$work/bad-tree" "$work/bad.run"
  sh "$work/bad.run" --prefix "$work/bad-prefix" --no-start >"$work/bad.out" 2>&1 &&
    fail "the payload with a $bad entry was installed"
  grep -q "refusing the payload" "$work/bad.out" || fail "the $bad refusal says: $(cat "$work/bad.out")"
  [ ! -e "$work/bad-prefix/current" ] && [ -z "$(ls -A "$work/bad-prefix/versions")" ] ||
    fail "the $bad payload left $(ls -A "$work/bad-prefix/versions")"
done

# ---- The Debian package: it builds, passes lintian (when present), installs with dpkg -i (the
# group, root:quorvane 0750 with the capability through dpkg-statoverride), its client leaves
# updates to the package manager, and dpkg --purge leaves nothing.
dpkg-query -W quorvane >/dev/null 2>&1 && fail "a quorvane package is installed on this machine already"
bash "$src/scripts/package" --deb --build-dir "$build" --out "$work/deb" >"$work/package-deb.out" 2>&1 ||
  fail "scripts/package --deb failed: $(cat "$work/package-deb.out")"
deb=$work/deb/quorvane_${va/-/\~}_amd64.deb
[ -f "$deb" ] || fail "no $deb"
grep -q libcap2-bin <<<"$(dpkg-deb -f "$deb" Depends)" || fail "the package does not depend on libcap2-bin"
contents=$(dpkg-deb -c "$deb")
grep -q "usr/share/applications/$app_id.desktop" <<<"$contents" || fail "the package has no desktop entry"
grep -q "usr/share/icons/hicolor/scalable/apps/$app_id.svg" <<<"$contents" || fail "the package has no icon"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$work/lintian.out" 2>&1 || fail "lintian: $(cat "$work/lintian.out")"
fi
deb_installed=1
dpkg -i "$deb" >"$work/dpkg-i.out" 2>&1 || fail "dpkg -i failed: $(cat "$work/dpkg-i.out")"
[ "$(stat -c '%U:%G %a' /usr/bin/quorvane)" = "root:quorvane 750" ] ||
  fail "the packaged executable is $(stat -c '%U:%G %a' /usr/bin/quorvane)"
getcap /usr/bin/quorvane | grep -q cap_net_admin || fail "the packaged executable has no capability"
dpkg-statoverride --list /usr/bin/quorvane >/dev/null || fail "no dpkg-statoverride for /usr/bin/quorvane"
as_nobody /usr/bin/quorvane --version >/dev/null 2>&1 && fail "a user outside the group runs the packaged client"
desktop-file-validate "/usr/share/applications/$app_id.desktop" || fail "the packaged desktop entry does not validate"
client /usr/bin/quorvane --browser --listen 127.0.0.1:0 >"$work/client-deb.out" 2>"$work/client-deb.err" &
client_deb=$!
pids+=($client_deb)
wait_for "$work/client-deb.out" '^ui: http://127\.0\.0\.1:' 20
deb_invoke() { client /usr/bin/quorvane --invoke "$1" 2>>"$work/invoke.err" |
  python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin).get("value")))'; }
[ "$(field "$(deb_invoke get_update_status)" systemPackage)" = True ] ||
  fail "the packaged client does not say that the package manager updates it"
reply=$(deb_invoke download_update)
grep -q '软件包管理器' <<<"$(field "$reply" error)" || fail "the packaged client's download says: $reply"
reply=$(deb_invoke install_update)
grep -q '软件包管理器' <<<"$(field "$reply" error)" || fail "the packaged client's install says: $reply"
deb_invoke app_exit >/dev/null || true
for _ in $(seq 1 100); do kill -0 "$client_deb" 2>/dev/null || break; sleep 0.1; done
kill "$client_deb" 2>/dev/null || true
dpkg --purge quorvane >"$work/dpkg-purge.out" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg-purge.out")"
deb_installed=
[ ! -e /usr/bin/quorvane ] && [ ! -e /usr/lib/quorvane ] && [ ! -e /usr/share/doc/quorvane ] &&
  [ ! -e "/usr/share/applications/$app_id.desktop" ] || fail "dpkg --purge left files"
! dpkg-statoverride --list /usr/bin/quorvane >/dev/null || fail "dpkg --purge left the statoverride"
[ -n "$group_existed" ] || ! getent group quorvane >/dev/null || fail "dpkg --purge left the group quorvane"

echo "release update e2e: all checks passed"
