#!/usr/bin/env bash
# The desktop window under Xvfb: the window "main" appears at 1000 x 600, the page renders (the
# screenshot is not blank), the page's close hides it to the tray, a second start (also one with an
# argument the client does not read) hands over to the first and shows the window again, opening
# the exported tray menu refreshes its lines, and app_exit ends the client with exit code 0. The
# tray notification: with no notification server on the bus only the fallback line is logged;
# with the test's recording server it arrives with its summary and body, and no log carries it.
#
# The session bus is the test's own: its configuration names only a service folder of the
# test's, so no notification daemon installed on the machine (dunst, a desktop's own) is started.
#
# usage: shell_desktop.sh PATH/TO/quorvane
set -euo pipefail
BIN=$(readlink -f "$1")
HERE=$(dirname "$(readlink -f "$0")")

if [[ -z ${ZUL_E2E_UNDER_XVFB:-} ]]; then
  BUS=$(mktemp -d /tmp/zul-shell-desktop-bus.XXXXXX)
  trap 'rm -rf "$BUS"' EXIT
  # shellcheck source=/dev/null
  source "$HERE/../lib/private_bus.sh"
  private_bus_config "$BUS"
  CODE=0
  timeout 80 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" \
    dbus-run-session --config-file="$BUS/session.conf" -- \
    env ZUL_E2E_UNDER_XVFB=1 bash "$0" "$@" || CODE=$?
  exit "$CODE"
fi

WORK=$(mktemp -d /tmp/zul-shell-desktop.XXXXXX)
PID=
RECORDER=
cleanup() {
  if [[ -n $PID ]] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  if [[ -n $RECORDER ]]; then kill "$RECORDER" 2>/dev/null || true; fi
  # The web view's helper may still be writing its shader cache for a moment after the client.
  rm -rf "$WORK" 2>/dev/null || { sleep 1 && rm -rf "$WORK"; } || true
}
trap cleanup EXIT

bus_call() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"
}
NOTIFICATIONS=org.freedesktop.Notifications

export XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache XDG_DATA_HOME=$WORK/data
export ZUL_CLIENT_LOG_DIR=$WORK/logs
# Info lines are in client.log: standard output keeps the ui: line and what needs acting on.
LOG=$ZUL_CLIENT_LOG_DIR/client.log
mkdir -p "$XDG_CONFIG_HOME/com.brimvale.quorvane-desk"
# The local notification service is switched off so the test binds no fixed port.
echo '{"httpServerEnabled": false}' >"$XDG_CONFIG_HOME/com.brimvale.quorvane-desk/settings.json"

fail() {
  echo "FAIL: $*" >&2
  echo "--- client output" >&2
  cat "$WORK/out" >&2 || true
  exit 1
}

"$BIN" >"$WORK/out" 2>&1 &
PID=$!

# The window "main": class name is the identifier, title the product name, mapped. GTK may
# create and drop helper windows of the same class while it starts, so look until one is shown.
WIN=
GEOMETRY=
for _ in $(seq 1 100); do
  for id in $(xwininfo -root -tree 2>/dev/null |
    awk '/"Quorvane": \("com.brimvale.quorvane-desk"/ {print $1}'); do
    INFO=$(xwininfo -id "$id" 2>/dev/null) || continue
    grep -q "Map State: IsViewable" <<<"$INFO" || continue
    WIN=$id
    GEOMETRY=$(awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}' <<<"$INFO")
  done
  [[ -n $WIN ]] && break
  kill -0 "$PID" 2>/dev/null || fail "client ended before its window appeared"
  sleep 0.2
done
[[ -n $WIN ]] || fail "no window"
[[ $GEOMETRY == 1000x600 ]] || fail "window is $GEOMETRY, not 1000x600"

# The page has rendered once the window shows more than a handful of colours.
RENDERED=
for _ in $(seq 1 60); do
  import -window "$WIN" "$WORK/shot.png" 2>/dev/null || true
  if [[ -s $WORK/shot.png ]]; then
    COLOURS=$(convert "$WORK/shot.png" -format '%k' info:)
    SPREAD=$(convert "$WORK/shot.png" -format '%[fx:standard_deviation>0.02]' info:)
    if ((COLOURS >= 16)) && [[ $SPREAD == 1 ]]; then
      RENDERED=1
      break
    fi
  fi
  sleep 0.25
done
[[ -n $RENDERED ]] || fail "the page did not render (screenshot blank: ${COLOURS:-0} colours)"

map_state() { xwininfo -id "$WIN" 2>/dev/null | awk '/Map State:/ {print $3}'; }
wait_map_state() {
  for _ in $(seq 1 50); do
    [[ $(map_state) == "$1" ]] && return 0
    sleep 0.1
  done
  return 1
}

# The page's close goes to the tray (the default close behaviour); with no notification server
# on the session bus only the fact is logged (never a notification's texts, which may be a peer's
# private message). The notification thread logs it when libnotify gives up.
TRAY_SUMMARY=Quorvane
TRAY_BODY="窗口已最小化到托盘，可通过托盘图标恢复。"
bus_call NameHasOwner $NOTIFICATIONS | grep -q true &&
  fail "$NOTIFICATIONS is already owned on the test's bus"
bus_call ListActivatableNames | grep -qF "'$NOTIFICATIONS'" &&
  fail "$NOTIFICATIONS can be started on the test's bus"
REPLY=$(timeout 15 "$BIN" --invoke close_window) || fail "close_window: $REPLY"
[[ $REPLY == '{"id":1,"ok":true,"value":{"success":true}}' ]] || fail "close_window replied $REPLY"
wait_map_state IsUnMapped || fail "window still shown after close_window"
for _ in $(seq 1 40); do
  grep -q "一条通知未能显示" "$WORK/out" "$LOG" && break
  sleep 0.5
done
grep -q "一条通知未能显示" "$WORK/out" "$LOG" || fail "no notification fallback line"
grep -rqF "$TRAY_BODY" "$WORK/out" "$ZUL_CLIENT_LOG_DIR" && fail "a notification's text was logged"

# From here a notification server of the test's own records what it is sent. It runs on the
# system's Python, which the Debian D-Bus bindings belong to (a python3 earlier in PATH may lack
# them).
PY=/usr/bin/python3
[[ -x $PY ]] || PY=python3
"$PY" "$HERE/notification_recorder.py" "$WORK/notifications" >"$WORK/recorder.out" 2>&1 &
RECORDER=$!
for _ in $(seq 1 50); do
  grep -q '^ready' "$WORK/recorder.out" && break
  kill -0 "$RECORDER" 2>/dev/null || fail "the notification recorder ended: $(cat "$WORK/recorder.out")"
  sleep 0.2
done
grep -q '^ready' "$WORK/recorder.out" || fail "the notification recorder did not start"

# A second start brings the running window forward and ends at once.
timeout 15 "$BIN" >"$WORK/second" 2>&1 || fail "second start failed: $(cat "$WORK/second")"
for _ in $(seq 1 25); do
  grep -q "检测到第二个客户端实例启动，正在唤起现有窗口" "$WORK/out" "$LOG" && break
  sleep 0.2
done
grep -q "检测到第二个客户端实例启动，正在唤起现有窗口" "$WORK/out" "$LOG" || fail "no hand-over"
wait_map_state IsViewable || fail "the second start did not bring the window back"

# Closed again with the recording server on the bus: it gets the tray notification's summary
# and body, and neither the client's output nor its log carries the body.
REPLY=$(timeout 15 "$BIN" --invoke close_window) || fail "close_window: $REPLY"
wait_map_state IsUnMapped || fail "window still shown after the second close_window"
for _ in $(seq 1 40); do
  [[ -s $WORK/notifications ]] && break
  sleep 0.25
done
[[ -s $WORK/notifications ]] || fail "no notification reached the recording server"
python3 -c '
import json, sys
first = json.loads(open(sys.argv[1], encoding="utf-8").readline())
sys.exit(0 if (first["summary"], first["body"]) == (sys.argv[2], sys.argv[3]) else 1)
' "$WORK/notifications" "$TRAY_SUMMARY" "$TRAY_BODY" ||
  fail "the recorded notification is not ($TRAY_SUMMARY, $TRAY_BODY): $(cat "$WORK/notifications")"
[[ -s $ZUL_CLIENT_LOG_DIR/client.log ]] || fail "no client.log in $ZUL_CLIENT_LOG_DIR"
grep -rqF "$TRAY_BODY" "$WORK/out" "$ZUL_CLIENT_LOG_DIR" && fail "a notification's text was logged"

# A second start with an argument the client does not read (a launcher's %U) hands over as well.
timeout 15 "$BIN" "https://example.invalid/%U" >"$WORK/third" 2>&1 ||
  fail "second start with an argument failed: $(cat "$WORK/third")"
wait_map_state IsViewable || fail "a second start with an argument did not bring the window back"
grep -q "忽略无法识别的命令行参数：https://example.invalid/%U" "$WORK/out" "$WORK/third" "$LOG" ||
  fail "no log line for the ignored argument"

# The tray menu is exported over D-Bus; a panel calls AboutToShow on its root before drawing it,
# and that refreshes the information lines at once.
MENU_PATH=/org/ayatana/NotificationItem/zul_main_tray/Menu
MENU_OWNER=
for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.ListNames | grep -o "':1\.[0-9]*'" | tr -d "'"); do
  if gdbus call --session --dest "$name" --object-path "$MENU_PATH" \
    --method com.canonical.dbusmenu.AboutToShow 0 >/dev/null 2>&1; then
    MENU_OWNER=$name
    break
  fi
done
[[ -n $MENU_OWNER ]] || fail "no tray menu exported at $MENU_PATH"
for _ in $(seq 1 25); do
  grep -q "托盘菜单打开，刷新信息行" "$WORK/out" "$LOG" && break
  sleep 0.2
done
grep -q "托盘菜单打开，刷新信息行" "$WORK/out" "$LOG" || fail "opening the tray menu did not refresh it"
LAYOUT=$(gdbus call --session --dest "$MENU_OWNER" --object-path "$MENU_PATH" \
  --method com.canonical.dbusmenu.GetLayout 0 "int32 -1" "@as []")
grep -q "连接状态：未连接" <<<"$LAYOUT" || fail "tray menu lacks the status line: $LAYOUT"
grep -q "内网 IP：未分配" <<<"$LAYOUT" || fail "tray menu lacks the address line: $LAYOUT"

# The page's own exit command ends the client cleanly.
REPLY=$(timeout 15 "$BIN" --invoke app_exit) || fail "app_exit: $REPLY"
[[ $REPLY == '{"id":1,"ok":true,"value":{"success":true}}' ]] || fail "app_exit replied $REPLY"
CODE=0
for _ in $(seq 1 75); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$PID" 2>/dev/null && fail "client still running 15 s after app_exit"
wait "$PID" || CODE=$?
PID=
[[ $CODE == 0 ]] || fail "client exit code $CODE"
echo "PASS: window 1000x600, page rendered ($COLOURS colours), close to tray (fallback line with no notification server, notification recorded with one), hand-over (also with an argument), tray menu refresh, exit 0"
