#!/usr/bin/env bash
# `cmake --install` into a temporary prefix (one with a blank in its name): the executable, the
# window module where the executable finds it, a desktop entry that desktop-file-validate
# accepts and that names the installed executable, the window's class and the icon by the
# application id, and the icon as SVG and PNGs of the sizes they claim.
#
#   ZUL_BUILD_DIR=build ZUL_SOURCE_DIR=. bash tests/release/install_rules.sh
set -euo pipefail
src=${ZUL_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${ZUL_BUILD_DIR:-$src/build}
work=$(mktemp -d)
client_pid=
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

command -v desktop-file-validate >/dev/null || fail "desktop-file-validate is missing (desktop-file-utils)"
app_id=$(sed -n 's/.* kIdentifier = "\([^"]*\)".*/\1/p' "$src/config/app_config.h")
[ -n "$app_id" ] || fail "no kIdentifier in config/app_config.h"
prefix="$work/install root"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}

for f in bin/quorvane lib/quorvane/quorvane-desktop.so "share/applications/$app_id.desktop" \
  "share/icons/hicolor/scalable/apps/$app_id.svg"; do
  [ -f "$prefix/$f" ] || fail "the install lacks $f"
done
[ "$("$prefix/bin/quorvane" --version)" = "$(cat "$build/zul_version.txt")" ] ||
  fail "the installed executable reports $("$prefix/bin/quorvane" --version)"

entry=$prefix/share/applications/$app_id.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry: $(cat "$entry")"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Exec)" = "\"$prefix/bin/quorvane\" %U" ] || fail "Exec is '$(key Exec)'"
[ "$(key Icon)" = "$app_id" ] || fail "Icon is '$(key Icon)'"
[ "$(key StartupWMClass)" = "$app_id" ] || fail "StartupWMClass is '$(key StartupWMClass)'"
[ "$(key Categories)" = "Network;" ] || fail "Categories is '$(key Categories)'"
[ "$(key Terminal)" = false ] || fail "Terminal is '$(key Terminal)'"
[ "$(key Name)" = Quorvane ] || fail "Name is '$(key Name)'"
[ -n "$(key Comment)" ] || fail "no Comment"
# Every PNG is the size its folder names (width and height from the PNG header).
count=0
for png in "$prefix"/share/icons/hicolor/*/apps/"$app_id".png; do
  size=${png%/apps/*}
  size=${size##*/}
  got=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png") ||
    fail "$png is not a PNG"
  [ "$got" = "$size" ] || fail "$png is $got"
  count=$((count + 1))
done
for size in 16x16 24x24 32x32 48x48 64x64 128x128 256x256; do
  [ -f "$prefix/share/icons/hicolor/$size/apps/$app_id.png" ] || fail "no $size icon"
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg" || fail "the SVG icon is no SVG"

# The installed executable opens the window module from lib/quorvane: with a display that cannot
# be reached it gets as far as GTK (and falls back to the browser transport), which a client
# without its module never does.
home=$work/home
mkdir -p "$home/config" "$home/cache" "$home/run" "$home/hw/proc"
chmod 700 "$home/run"
printf 'processor\t: 0\nmodel name\t: Install Rules CPU\n' >"$home/hw/proc/cpuinfo"
env -u WAYLAND_DISPLAY DISPLAY=:9937 XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
  XDG_RUNTIME_DIR="$home/run" ZUL_HARDWARE_ROOT="$home/hw" ZUL_SERVER_URL=http://127.0.0.1:9 \
  ZUL_CLIENT_LOG_DIR="$home/logs" "$prefix/bin/quorvane" >"$work/client.out" 2>"$work/client.err" &
client_pid=$!
for _ in $(seq 1 150); do
  grep -q '^ui: http' "$work/client.out" && break
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^ui: http' "$work/client.out" || fail "the installed client did not start: $(cat "$work/client.err")"
log=$(find "$home/logs" -type f -exec cat {} + 2>/dev/null)
grep -q '无法连接显示器' <<<"$log" || fail "the installed client never reached GTK: $log"
grep -q '无法加载桌面界面' <<<"$log" && fail "the installed client did not find its window module: $log"
echo "install rules: all checks passed ($count icon sizes)"
