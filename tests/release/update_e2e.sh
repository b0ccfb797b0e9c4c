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
#
#   ZUL_BUILD_DIR=build ZUL_SOURCE_DIR=. flock /tmp/quorvane-netns.lock \
#     bash tests/release/update_e2e.sh                                     (as root)
set -euo pipefail
src=${ZUL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${ZUL_BUILD_DIR:-$src/build}

[ "$(id -u)" = 0 ] || { echo "SKIP: release update e2e needs root for a network namespace"; exit 77; }
next_bin=$build/tests/release/next/quorvane
for b in "$build/src/quorvane" "$next_bin" /usr/sbin/getcap; do
  [ -x "$b" ] || { echo "release update e2e: missing $b" >&2; exit 1; }
done

ns=zrel$$
work=$(mktemp -d)
pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Whatever still runs in the namespace (the clients the installer started) belongs to this run.
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  [ -n "${stalled_group:-}" ] && kill -9 -- "-$stalled_group" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work"/home/config/*/logs/*; do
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

# The user's own files beside the installation's, which --uninstall must leave alone.
prefix=$work/opt/quorvane
data=$work/share
mkdir -p "$data/applications" "$data/icons/hicolor/48x48/apps"
echo "[Desktop Entry]" >"$data/applications/other.desktop"
echo "other" >"$data/icons/hicolor/48x48/apps/other.png"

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
echo '{"nodes":[]}' >"$work/nodes.json"
in_ns node "$src/tests/fixtures/testconfig/testconfig.mjs" --listen 127.0.0.1:29871 \
  --nodes "$work/nodes.json" --control >"$work/config.out" 2>"$work/config.err" &
pids+=($!)
in_ns node "$src/tests/fixtures/pkghost/pkghost.mjs" --listen 127.0.0.1:29874 \
  --cert "$work/ca/server.pem" --key "$work/ca/server.key" --dir "$work/files" \
  >"$work/pkghost.out" 2>"$work/pkghost.err" &
pids+=($!)
wait_for "$work/config.out" '^testconfig: listening' 10
wait_for "$work/pkghost.out" '^pkghost: listening' 10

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
# One command in the running client; its reply's value as JSON.
invoke() {
  client "$prefix/current/bin/quorvane" --invoke "$1" 2>>"$work/invoke.err" |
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
echo "release update e2e: all checks passed"
