#!/usr/bin/env bash
# The desktop window with no notification server on its session bus: a nudge that reaches the
# local notification service cannot be shown on the desktop, so the window's page keeps it and
# shows it in its notice column (screenshot window-peer-nudge.png). The nudge comes over
# loopback, so the notice marks it as coming from this computer, not from a member.
#
# usage: window_notice.sh PATH/TO/quorvane [ARTIFACT_DIR]
set -euo pipefail
BIN=$(readlink -f "$1")
HERE=$(dirname "$(readlink -f "$0")")
ARTIFACTS=${2:-$HERE/../../frontend/test-artifacts}

for tool in xvfb-run dbus-run-session xwininfo import convert curl; do
  command -v "$tool" >/dev/null || { echo "window notice e2e: $tool missing"; exit 77; }
done

if [[ -z ${ZUL_E2E_UNDER_XVFB:-} ]]; then
  BUS=$(mktemp -d /tmp/zul-window-notice-bus.XXXXXX)
  trap 'rm -rf "$BUS"' EXIT
  # shellcheck source=/dev/null
  source "$HERE/../lib/private_bus.sh"
  private_bus_config "$BUS"
  CODE=0
  timeout 80 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp -noreset" \
    dbus-run-session --config-file="$BUS/session.conf" -- \
    env ZUL_E2E_UNDER_XVFB=1 bash "$0" "$BIN" "$ARTIFACTS" || CODE=$?
  exit "$CODE"
fi

# shellcheck source=/dev/null
source "$HERE/../lib/window_shot.sh"
WORK=$(mktemp -d /tmp/zul-window-notice.XXXXXX)
PID=
cleanup() {
  if [[ -n $PID ]] && kill -0 "$PID" 2>/dev/null; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK" 2>/dev/null || { sleep 1 && rm -rf "$WORK"; } || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- client output" >&2
  cat "$WORK/out" >&2 || true
  echo "--- client.log" >&2
  tail -n 40 "$ZUL_CLIENT_LOG_DIR/client.log" >&2 || true
  exit 1
}

export XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache XDG_DATA_HOME=$WORK/data
export ZUL_CLIENT_LOG_DIR=$WORK/logs
mkdir -p "$XDG_CONFIG_HOME/com.brimvale.quorvane-desk" "$ARTIFACTS"
echo '{"httpServerEnabled": true}' >"$XDG_CONFIG_HOME/com.brimvale.quorvane-desk/settings.json"

"$BIN" >"$WORK/out" 2>&1 &
PID=$!

client_window "$PID" 100 || fail "$WINDOW_MISSING"

# The service listens once the client is up.
for _ in $(seq 1 50); do
  grep -q "本地通知服务已启动" "$WORK/out" "$ZUL_CLIENT_LOG_DIR"/* 2>/dev/null && break
  sleep 0.2
done
# The page has rendered and settled before the nudge: the notice column is told by a screenshot.
notice_region_shot "$WIN" "$WORK/before.png"

STATUS=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST \
  -H 'Content-Type: application/json' -d '{"device_name":"Alpha"}' http://127.0.0.1:46285/tap) ||
  fail "the nudge did not reach the service"
[[ $STATUS == 200 ]] || fail "the nudge was answered $STATUS"

KEPT=
for _ in $(seq 1 40); do
  KEPT=$(timeout 10 "$BIN" --invoke 'page|notices') || fail "page|notices: $KEPT"
  grep -q '拍了拍你' <<<"$KEPT" && break
  sleep 0.25
done
python3 -c '
import json, sys
v = json.loads(sys.argv[1])["value"]
ok = len(v) == 1 and v[0]["kind"] == "tap" and v[0]["body"] == "Alpha（来自本机，非网络成员） 拍了拍你"
sys.exit(0 if ok else 1)
' "$KEPT" || fail "the window keeps no such notice: $KEPT"

# The notice column appears at the window's right edge; the rest of the page stays.
DIFF=0
for _ in $(seq 1 32); do
  import -window "$WIN" "$ARTIFACTS/window-peer-nudge.png"
  DIFF=$(compare -metric AE -crop "$REGION" "$WORK/before.png" "$ARTIFACTS/window-peer-nudge.png" null: 2>&1 || true)
  DIFF=${DIFF%% *}
  DIFF=${DIFF%.*}
  ((DIFF > 2000)) && break
  sleep 0.25
done
((DIFF > 2000)) || fail "no notice column appeared at the window's right edge ($DIFF pixels changed)"

# Dismissed from the window's page, it is gone for every page.
ID=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["value"][0]["id"])' "$KEPT")
timeout 10 "$BIN" --invoke 'page|dismiss-notice' "{\"id\":$ID}" >/dev/null || fail "dismiss"
KEPT=$(timeout 10 "$BIN" --invoke 'page|notices')
[[ $KEPT == '{"id":1,"ok":true,"value":[]}' ]] || fail "still kept after the dismissal: $KEPT"

timeout 15 "$BIN" --invoke app_exit >/dev/null || fail "app_exit"
for _ in $(seq 1 75); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.2
done
PID=
echo "PASS: a nudge with no notification server is kept and shown in the window ($DIFF pixels changed at its right edge)"
