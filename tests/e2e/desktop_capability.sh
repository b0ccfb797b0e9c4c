#!/usr/bin/env bash
# The desktop client run as an ordinary user from a copy that carries cap_net_admin+ep, as an
# installed client does once the capability is granted. The capability makes the kernel run it
# with AT_SECURE (read back from /proc/PID/auxv, with CAP_NET_ADMIN in effect), and GLib then
# ignores DBUS_SESSION_BUS_ADDRESS and takes the session bus at $XDG_RUNTIME_DIR/bus alone.
# In both cases DBUS_SESSION_BUS_ADDRESS names a working bus of the test's own, with a tray
# watcher and a notification recorder on it that must get nothing.
#
#   bus at $XDG_RUNTIME_DIR/bus: the tray item registers with the watcher there (Id, Title,
#     Status read back from it) and a peer's nudge reaches the recorder there with its summary
#     and body; no log line about a missing bus, nothing kept for the window.
#   no bus there: client.log has exactly one line saying why the tray and the notifications are
#     missing, and the nudge is kept and shown in the window's notice column.
#
# Runs in a network namespace of its own (loopback only), so the nudge service's fixed port
# cannot meet another run's. The throwaway user and its folder are removed on exit.
#
# usage: desktop_capability.sh PATH/TO/quorvane PATH/TO/quorvane-desktop.so [SCREENSHOT_DIR]
# (with SCREENSHOT_DIR, the window with the notice is kept there as window-capability-notice.png)
set -euo pipefail

skip() {
  echo "desktop capability e2e: $*"
  exit 77
}

if [[ -z ${ZUL_CAP_E2E_NETNS:-} ]]; then
  [[ $# == 2 || $# == 3 ]] ||
    { echo "usage: $0 PATH/TO/quorvane PATH/TO/quorvane-desktop.so [SCREENSHOT_DIR]" >&2; exit 2; }
  [[ $(id -u) == 0 ]] || skip "needs root (a throwaway user and setcap)"
  for tool in useradd userdel setcap getcap setpriv setsid unshare ip Xvfb xauth dbus-daemon \
    xwininfo import convert compare curl; do
    command -v "$tool" >/dev/null || skip "$tool missing"
  done
  # The stubs run on the system's Python, which the Debian D-Bus bindings belong to.
  if ! /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null; then
    skip "python3-dbus or python3-gi missing"
  fi
  [[ -f $1 && -f $2 ]] || { echo "FAIL: no client at $1 or no window module at $2" >&2; exit 1; }
  CODE=0
  timeout 170 unshare --net -- env ZUL_CAP_E2E_NETNS=1 bash "$0" "$@" || CODE=$?
  exit "$CODE"
fi

ip link set lo up
BIN=$(readlink -f "$1")
MODULE=$(readlink -f "$2")
SHOTS=${3:-}
HERE=$(dirname "$(readlink -f "$0")")
# shellcheck source=/dev/null
source "$HERE/../lib/window_shot.sh"
# shellcheck source=/dev/null
source "$HERE/../lib/private_bus.sh"

USER_NAME=zulcap$$
ROOT=$(mktemp -d /tmp/zul-desktop-capability.XXXXXX)
PIDS=()      # for the whole run: Xvfb
CASE_PIDS=() # for one case: its buses and their stubs
CLIENT=
USER_MADE=

cleanup() {
  set +e
  if [[ -n $CLIENT ]]; then kill -KILL -- "-$CLIENT" 2>/dev/null; fi
  local pid
  for pid in "${CASE_PIDS[@]}" "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  if [[ -n $USER_MADE ]]; then
    # The web view's helpers end a moment after the client.
    for _ in $(seq 1 50); do
      userdel "$USER_NAME" 2>/dev/null && break
      sleep 0.1
    done
    getent passwd "$USER_NAME" >/dev/null &&
      echo "desktop capability e2e: user $USER_NAME left behind" >&2
  fi
  rm -rf "$ROOT" 2>/dev/null || { sleep 1 && rm -rf "$ROOT"; }
}
trap cleanup EXIT
trap 'exit 143' TERM INT

OUT=$ROOT/none
fail() {
  echo "FAIL: $*" >&2
  echo "--- client output" >&2
  cat "$OUT/out" >&2 2>/dev/null || true
  echo "--- client.log" >&2
  tail -n 40 "$OUT/logs/client.log" >&2 2>/dev/null || true
  local f
  for f in "$OUT"/*.tray_watcher "$OUT"/*.notification_recorder "$OUT"/*.daemon; do
    [[ -s $f ]] && { echo "--- ${f##*/}" && cat "$f"; } >&2
  done
  exit 1
}

useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
  --user-group "$USER_NAME" || skip "useradd refused to make the user $USER_NAME"
USER_MADE=1
USER_ID=$(id -u "$USER_NAME")
GROUP_ID=$(id -g "$USER_NAME")
# An array, not a function: a function run in the background would be a subshell whose pid is
# not the program's.
AS_USER=(setpriv --reuid="$USER_ID" --regid="$GROUP_ID" --init-groups --)

# The user's own folders; the root of the test stays root's, open only for passing through.
chmod 711 "$ROOT"
HOME_DIR=$ROOT/home
install -d -m 700 -o "$USER_ID" -g "$GROUP_ID" "$HOME_DIR" "$HOME_DIR/bin" "$HOME_DIR/tools"
install -m 755 -o "$USER_ID" -g "$GROUP_ID" "$BIN" "$HOME_DIR/bin/quorvane"
install -m 644 -o "$USER_ID" -g "$GROUP_ID" "$MODULE" "$HOME_DIR/bin/quorvane-desktop.so"
install -m 644 -o "$USER_ID" -g "$GROUP_ID" "$HERE/notification_recorder.py" "$HERE/tray_watcher.py" "$HERE/bus_stub.py" \
  "$HOME_DIR/tools/"
CLIENT_BIN=$HOME_DIR/bin/quorvane

# AT_SECURE (type 23) from a process's auxiliary vector, 64-bit pairs; empty if unreadable.
at_secure() {
  /usr/bin/python3 -c '
import struct, sys
data = open(f"/proc/{sys.argv[1]}/auxv", "rb").read()
print(dict(struct.iter_unpack("QQ", data[: len(data) // 16 * 16])).get(23, 0))
' "$1" 2>/dev/null || true
}
net_admin_effective() {
  local eff
  eff=$(awk '/^CapEff:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [[ -n $eff ]] && (((0x$eff >> 12) & 1))
}

# Whether a file capability takes effect here at all (nosuid, no_new_privs, a bounding set
# without CAP_NET_ADMIN all stop it): a copy of sleep with the same grant, in the same folder.
cp /usr/bin/sleep "$HOME_DIR/bin/probe"
chown "$USER_ID:$GROUP_ID" "$HOME_DIR/bin/probe"
setcap cap_net_admin+ep "$HOME_DIR/bin/probe" 2>/dev/null || skip "setcap refused on $ROOT"
"${AS_USER[@]}" "$HOME_DIR/bin/probe" 10 &
PROBE=$!
PIDS+=("$PROBE")
for _ in $(seq 1 50); do
  [[ $(readlink "/proc/$PROBE/exe" 2>/dev/null) == "$HOME_DIR/bin/probe" ]] && break
  sleep 0.05
done
if [[ $(at_secure "$PROBE") != 1 ]] || ! net_admin_effective "$PROBE"; then
  skip "a file capability does not take effect here (nosuid, no_new_privs or the bounding set)"
fi
kill "$PROBE" 2>/dev/null || true
wait "$PROBE" 2>/dev/null || true
rm -f "$HOME_DIR/bin/probe"

setcap cap_net_admin+ep "$CLIENT_BIN" || fail "setcap on the client"
getcap "$CLIENT_BIN" | grep -q 'cap_net_admin[=+]ep' ||
  fail "the client carries $(getcap "$CLIENT_BIN")"

# The display, readable by the user through its own authority file. The server takes every
# cookie in that file whatever display it names, and its number is known only once it runs.
XAUTH=$HOME_DIR/Xauthority
COOKIE=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
install -m 600 /dev/null "$XAUTH"
xauth -q -f "$XAUTH" add :0 MIT-MAGIC-COOKIE-1 "$COOKIE"
# Without -noreset the server resets each time its last client leaves, as every xwininfo poll
# before the client's window does, and drops a client that connects during the reset.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset -auth "$XAUTH" 3>"$ROOT/display" \
  2>"$ROOT/xvfb.log" &
PIDS+=($!)
for _ in $(seq 1 100); do
  [[ -s $ROOT/display ]] && break
  sleep 0.05
done
[[ -s $ROOT/display ]] || fail "Xvfb did not start: $(cat "$ROOT/xvfb.log")"
DISPLAY=:$(tr -d '\n' <"$ROOT/display")
export DISPLAY
xauth -q -f "$XAUTH" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$COOKIE"
chown "$USER_ID:$GROUP_ID" "$XAUTH"
export XAUTHORITY=$XAUTH

# bus_start SOCKET NAME: a session bus of the user's listening at SOCKET, whose only service
# folder is empty (nothing is started on it), with a tray watcher and a notification recorder
# recording into $CASE/rec/NAME.tray and $CASE/rec/NAME.notifications.
bus_start() {
  local socket=$1 name=$2 conf=$CASE/$2.bus/session.conf stub
  install -d -m 755 "$CASE/$name.bus"
  private_bus_config "$CASE/$name.bus" "unix:path=$socket"
  chmod 644 "$conf"
  "${AS_USER[@]}" dbus-daemon --nofork --nopidfile --config-file="$conf" >"$CASE/$name.daemon" 2>&1 &
  CASE_PIDS+=($!)
  for _ in $(seq 1 100); do
    [[ -S $socket ]] && break
    sleep 0.05
  done
  [[ -S $socket ]] || fail "the bus $name did not start: $(cat "$CASE/$name.daemon")"
  for stub in tray_watcher notification_recorder; do
    local record=$CASE/rec/$name.tray
    [[ $stub == notification_recorder ]] && record=$CASE/rec/$name.notifications
    "${AS_USER[@]}" env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin \
      DBUS_SESSION_BUS_ADDRESS="unix:path=$socket" \
      /usr/bin/python3 "$HOME_DIR/tools/$stub.py" "$record" >"$CASE/$name.$stub" 2>&1 &
    CASE_PIDS+=($!)
    local up=
    for _ in $(seq 1 50); do
      grep -q '^ready' "$CASE/$name.$stub" && up=1 && break
      sleep 0.1
    done
    [[ -n $up ]] || fail "$stub on the bus $name did not start: $(cat "$CASE/$name.$stub")"
  done
}

# The client's environment: DBUS_SESSION_BUS_ADDRESS names the case's working bus elsewhere.
client_env() {
  CLIENT_ENV=(env -i HOME="$HOME_DIR" USER="$USER_NAME" LOGNAME="$USER_NAME" PATH=/usr/bin:/bin
    LANG=C.UTF-8 DISPLAY="$DISPLAY" XAUTHORITY="$XAUTH" XDG_RUNTIME_DIR="$CASE/run"
    XDG_CONFIG_HOME="$CASE/config" XDG_CACHE_HOME="$CASE/cache" XDG_DATA_HOME="$CASE/data"
    ZUL_CLIENT_LOG_DIR="$CASE/logs" DBUS_SESSION_BUS_ADDRESS="unix:path=$CASE/env/bus"
    GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1)
}
# invoke COMMAND [ARGS]: the command run in the running client, from a second start as the user.
invoke() {
  timeout 15 "${AS_USER[@]}" env -i HOME="$HOME_DIR" PATH=/usr/bin:/bin \
    XDG_RUNTIME_DIR="$CASE/run" XDG_CONFIG_HOME="$CASE/config" XDG_CACHE_HOME="$CASE/cache" \
    XDG_DATA_HOME="$CASE/data" ZUL_CLIENT_LOG_DIR="$CASE/invoke-logs" "$CLIENT_BIN" --invoke "$@"
}

# case_start NAME: fresh folders for the user, the bus named by DBUS_SESSION_BUS_ADDRESS, the
# client started as the user, its AT_SECURE checked, its window shown and its nudge service up.
case_start() {
  CASE=$ROOT/$1
  OUT=$CASE
  mkdir "$CASE"
  chmod 711 "$CASE"
  install -d -m 700 -o "$USER_ID" -g "$GROUP_ID" "$CASE/run" "$CASE/env" "$CASE/config" \
    "$CASE/config/com.brimvale.quorvane-desk" "$CASE/cache" "$CASE/data" "$CASE/logs" \
    "$CASE/invoke-logs" "$CASE/rec"
  echo '{"httpServerEnabled": true}' >"$CASE/config/com.brimvale.quorvane-desk/settings.json"
  chown "$USER_ID:$GROUP_ID" "$CASE/config/com.brimvale.quorvane-desk/settings.json"
  bus_start "$CASE/env/bus" env
}

client_start() {
  client_env
  # Its own process group, so that the web view's helpers end with it.
  "${CLIENT_ENV[@]}" setsid "${AS_USER[@]}" "$CLIENT_BIN" >"$CASE/out" 2>&1 &
  CLIENT=$!
  # env, setsid and setpriv each exec the next, so the pid becomes the client's.
  for _ in $(seq 1 150); do
    [[ $(readlink "/proc/$CLIENT/exe" 2>/dev/null) == "$CLIENT_BIN" ]] && break
    kill -0 "$CLIENT" 2>/dev/null || fail "the client did not start"
    sleep 0.1
  done
  [[ $(readlink "/proc/$CLIENT/exe" 2>/dev/null) == "$CLIENT_BIN" ]] ||
    fail "the client did not start within 15 s"
  [[ $(at_secure "$CLIENT") == 1 ]] || fail "the client runs without AT_SECURE"
  net_admin_effective "$CLIENT" || fail "the client runs without CAP_NET_ADMIN in effect"
  [[ $(awk '/^Uid:/ {print $2, $3, $4, $5}' "/proc/$CLIENT/status") == \
    "$USER_ID $USER_ID $USER_ID $USER_ID" ]] || fail "the client does not run as $USER_NAME alone"

  client_window "$CLIENT" 150 || fail "$WINDOW_MISSING"
  local up=
  for _ in $(seq 1 100); do
    grep -q "本地通知服务已启动" "$CASE/out" "$CASE/logs/client.log" 2>/dev/null && up=1 && break
    sleep 0.1
  done
  [[ -n $up ]] || fail "the nudge service did not start"
}

nudge() {
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST \
    -H 'Content-Type: application/json' -d '{"device_name":"Alpha"}' http://127.0.0.1:46285/tap) ||
    fail "the nudge did not reach the service"
  [[ $status == 200 ]] || fail "the nudge was answered $status"
}

client_stop() {
  invoke app_exit >/dev/null || fail "app_exit"
  for _ in $(seq 1 75); do
    kill -0 "$CLIENT" 2>/dev/null || break
    sleep 0.2
  done
  kill -0 "$CLIENT" 2>/dev/null && fail "the client still runs 15 s after app_exit"
  kill -KILL -- "-$CLIENT" 2>/dev/null || true
  CLIENT=
  local pid
  for pid in "${CASE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${CASE_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  CASE_PIDS=()
}

# wait_file FILE SECONDS: until FILE has content, or the time is up.
wait_file() {
  for _ in $(seq 1 $(($2 * 5))); do
    [[ -s $1 ]] && return 0
    sleep 0.2
  done
  return 1
}
# first_line_has FILE KEY=VALUE...: the first JSON line of FILE has each KEY at VALUE.
first_line_has() {
  /usr/bin/python3 -c '
import json, sys
line = json.loads(open(sys.argv[1], encoding="utf-8").readline())
sys.exit(0 if all(line.get(k) == v for k, v in (a.split("=", 1) for a in sys.argv[2:])) else 1)
' "$@"
}
# Nothing of the client's reached the bus that DBUS_SESSION_BUS_ADDRESS names.
nothing_on_env_bus() {
  [[ ! -s $CASE/rec/env.tray ]] ||
    fail "the tray registered on DBUS_SESSION_BUS_ADDRESS: $(cat "$CASE/rec/env.tray")"
  [[ ! -s $CASE/rec/env.notifications ]] ||
    fail "a notification went to DBUS_SESSION_BUS_ADDRESS: $(cat "$CASE/rec/env.notifications")"
}
NUDGE_SUMMARY=拍一拍通知
NUDGE_BODY="Alpha（来自本机，非网络成员） 拍了拍你"
BUS_LINE="查找会话总线"

# --- Case 1: the bus at $XDG_RUNTIME_DIR/bus.
case_start at-runtime-dir
bus_start "$CASE/run/bus" runtime
client_start
wait_file "$CASE/rec/runtime.tray" 15 ||
  fail "no tray item registered with the watcher at \$XDG_RUNTIME_DIR/bus"
first_line_has "$CASE/rec/runtime.tray" Id=zul-main-tray Title=Quorvane Status=Active ||
  fail "the tray item is not Quorvane's: $(cat "$CASE/rec/runtime.tray")"
nudge
wait_file "$CASE/rec/runtime.notifications" 15 ||
  fail "the nudge did not reach the recorder at \$XDG_RUNTIME_DIR/bus"
first_line_has "$CASE/rec/runtime.notifications" "summary=$NUDGE_SUMMARY" "body=$NUDGE_BODY" ||
  fail "the notification recorded is not the nudge: $(cat "$CASE/rec/runtime.notifications")"
KEPT=$(invoke 'page|notices') || fail "page|notices: $KEPT"
[[ $KEPT == '{"id":1,"ok":true,"value":[]}' ]] ||
  fail "a notification shown on the desktop was kept for the window: $KEPT"
nothing_on_env_bus
grep -q "$BUS_LINE" "$CASE/out" "$CASE/logs/client.log" &&
  fail "a missing session bus was logged with the bus in place"
client_stop
echo "case 1: the tray and the nudge's notification at \$XDG_RUNTIME_DIR/bus"

# --- Case 2: no bus at $XDG_RUNTIME_DIR/bus, a working one at DBUS_SESSION_BUS_ADDRESS.
case_start none-at-runtime-dir
client_start
# The page has rendered and settled before the nudge: the notice column is told by a screenshot.
notice_region_shot "$WIN" "$CASE/before.png"
nudge
KEPT=
for _ in $(seq 1 40); do
  KEPT=$(invoke 'page|notices') || fail "page|notices: $KEPT"
  grep -q '拍了拍你' <<<"$KEPT" && break
  sleep 0.25
done
/usr/bin/python3 -c '
import json, sys
v = json.loads(sys.argv[1])["value"]
ok = len(v) == 1 and v[0]["kind"] == "tap" and v[0]["body"] == sys.argv[2]
sys.exit(0 if ok else 1)
' "$KEPT" "$NUDGE_BODY" || fail "the window keeps no such notice: $KEPT"
DIFF=0
for _ in $(seq 1 32); do
  import -window "$WIN" "$CASE/after.png"
  DIFF=$(compare -metric AE -crop "$REGION" "$CASE/before.png" "$CASE/after.png" null: 2>&1 || true)
  DIFF=${DIFF%% *}
  DIFF=${DIFF%.*}
  ((DIFF > 2000)) && break
  sleep 0.25
done
((DIFF > 2000)) || fail "no notice column appeared at the window's right edge ($DIFF pixels changed)"
[[ -z $SHOTS ]] || { mkdir -p "$SHOTS" && cp "$CASE/after.png" "$SHOTS/window-capability-notice.png"; }
LINES=$(grep -c "$BUS_LINE" "$CASE/logs/client.log" || true)
[[ $LINES == 1 ]] || fail "$LINES lines about the session bus in client.log, not 1"
WHY="以文件权能运行时只在 $CASE/run/bus 查找会话总线，该处没有会话总线：托盘与系统通知不可用，"
WHY+="拍一拍与私信显示在窗口中"
grep -qF "$WHY" "$CASE/logs/client.log" ||
  fail "client.log does not say why: $(grep "$BUS_LINE" "$CASE/logs/client.log")"
nothing_on_env_bus
client_stop
echo "case 2: one log line says why, the nudge shown in the window ($DIFF pixels changed)"
echo "PASS: a client with cap_net_admin+ep runs with AT_SECURE; its tray and notifications use" \
  "the bus at \$XDG_RUNTIME_DIR/bus, and without one it says why and shows the nudge in the window"
