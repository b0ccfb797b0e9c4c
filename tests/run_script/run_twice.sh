#!/usr/bin/env bash
# scripts/run run twice by a user who cannot write the build folder (nobody), then with a build
# it cannot make, then with the bundled network's ports held by another program.
#
# usage: run_twice.sh BUILD_DIR
set -euo pipefail
BUILD=$(readlink -f "$1")
ROOT=$(readlink -f "$(dirname "$0")/../..")
[[ $(id -u) == 0 ]] || { echo "SKIP: needs root to run as another user"; exit 77; }
for port in 29871 29872 29873; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "SKIP: port $port is in use (another run of the bundled network?); rerun later"
    exit 77
  fi
done

WORK=$(mktemp -d /tmp/zul-run-script.XXXXXX)
chmod 0755 "$WORK"
FIRST=
HOLDER=
cleanup() {
  [[ -n $FIRST ]] && kill -TERM "$FIRST" 2>/dev/null && wait "$FIRST" 2>/dev/null || true
  [[ -n $HOLDER ]] && kill "$HOLDER" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.out "$WORK"/cache/quorvane-local-network/*.out; do
    [[ -f $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Runs scripts/run as nobody with folders of its own; no display, so the browser transport.
# It replaces the (sub)shell it runs in, so a background run's $! is the script itself.
as_nobody() {
  local cache=$1
  shift
  exec setpriv --reuid=65534 --regid=65534 --clear-groups \
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK" XDG_CONFIG_HOME="$WORK/config" \
    XDG_CACHE_HOME="$cache" ZUL_CLIENT_LOG_DIR="$WORK/logs" "$@"
}
mkdir -p "$WORK/config" "$WORK/cache" "$WORK/cache2" "$WORK/logs"
chown -R 65534:65534 "$WORK"/config "$WORK"/cache "$WORK"/cache2 "$WORK"/logs

# A checkout or build in a private folder (a clone under `mktemp -d`, a home folder of mode 0700)
# cannot be reached by nobody: then the test runs a copy of what scripts/run uses, in its own
# folder, with the build's programs and its log stamp (times kept, so the copy is up to date
# exactly when the build is).
if ! setpriv --reuid=65534 --regid=65534 --clear-groups \
  test -r "$ROOT/scripts/run" -a -r "$ROOT/tests/fixtures/testconfig/testconfig" \
  -a -x "$BUILD/src/quorvane" -a -x "$BUILD/tests/fixtures/testnode/testnode"; then
  echo "note: nobody cannot reach $ROOT or $BUILD; running a copy in $WORK/checkout"
  COPY=$WORK/checkout
  for part in scripts CMakeLists.txt cmake config engine platform src tests/fixtures \
    frontend/src frontend/index.html frontend/package.json; do
    [[ -e $ROOT/$part ]] || continue
    mkdir -p "$COPY/$(dirname "$part")"
    cp -a "$ROOT/$part" "$COPY/$part"
  done
  for part in src/quorvane tests/fixtures/testnode/testnode .ninja_log; do
    [[ -e $BUILD/$part ]] || continue
    mkdir -p "$COPY/build/$(dirname "$part")"
    cp -a "$BUILD/$part" "$COPY/build/$part"
  done
  chmod -R a+rX "$COPY"
  ROOT=$COPY
  BUILD=$COPY/build
fi

# First run: the build is up to date and not writable by nobody, so it is used as it is.
as_nobody "$WORK/cache" env ZUL_BUILD_DIR="$BUILD" bash "$ROOT/scripts/run" --browser \
  >"$WORK/first.out" 2>&1 &
FIRST=$!
for _ in $(seq 1 150); do
  grep -q '^ui: http://127.0.0.1:' "$WORK/first.out" && break
  kill -0 "$FIRST" 2>/dev/null || fail "the first run ended"
  sleep 0.2
done
UI=$(grep -m1 '^ui: ' "$WORK/first.out") || fail "no ui: line from the first run"
grep -q "is not writable by nobody; using its up-to-date build" "$WORK/first.out" ||
  fail "the first run did not say it uses the build as it is"
grep -q "CMake" "$WORK/first.out" && fail "the first run shows CMake output"
grep -q "sudo setcap cap_net_admin+ep" "$WORK/first.out" || fail "no hint how to grant CAP_NET_ADMIN"
# The browser transport never loads the desktop's libraries (WebKitGTK, GTK).
CLIENT_PID=$(pgrep -u 65534 -f "^$BUILD/src/quorvane --browser" | head -1)
[[ -n $CLIENT_PID ]] || fail "no client process"
grep -qE "libwebkit2gtk|libgtk-3|quorvane-desktop" "/proc/$CLIENT_PID/maps" &&
  fail "the browser client loaded the desktop libraries"

# Second run while the first runs: it finds the network and the client, and prints the same ui:.
START=$(date +%s)
(as_nobody "$WORK/cache" env ZUL_BUILD_DIR="$BUILD" timeout 30 bash "$ROOT/scripts/run" --browser) \
  >"$WORK/second.out" 2>&1 || fail "the second run failed"
(($(date +%s) - START < 10)) || fail "the second run took $(($(date +%s) - START)) s"
grep -q "local network already running" "$WORK/second.out" || fail "the second run restarted the network"
grep -qxF "$UI" "$WORK/second.out" || fail "the second run did not print the running $UI"
STATE=$WORK/cache/quorvane-local-network
[[ $(grep -c '^=== run' "$STATE/testnode.out") == 1 ]] || fail "the second run wrote a new log header"
grep -q '^testnode: listening' "$STATE/testnode.out" || fail "the first run's testnode log is gone"
kill -0 "$FIRST" 2>/dev/null || fail "the first run ended with the second"

kill -TERM "$FIRST"
wait "$FIRST" 2>/dev/null || true
FIRST=
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/29871) 2>/dev/null || break
  sleep 0.1
done
(exec 3<>/dev/tcp/127.0.0.1/29871) 2>/dev/null && fail "the first run left its network running"

# A build folder it can neither use nor write: one line saying what to do, no CMake errors.
mkdir "$WORK/nobuild"
CODE=0
(as_nobody "$WORK/cache" env ZUL_BUILD_DIR="$WORK/nobuild" bash "$ROOT/scripts/run") \
  >"$WORK/nobuild.out" 2>&1 || CODE=$?
[[ $CODE == 1 ]] || fail "run with an unusable build folder exited $CODE"
[[ $(wc -l <"$WORK/nobuild.out") == 1 ]] || fail "more than one line: $(cat "$WORK/nobuild.out")"
grep -q "run 'bash scripts/build' as root, or set ZUL_BUILD_DIR" "$WORK/nobuild.out" ||
  fail "no advice: $(cat "$WORK/nobuild.out")"

# The bundled network's port held by another program: say what holds it.
node -e "require('net').createServer().listen(29871, '127.0.0.1')" &
HOLDER=$!
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/29871) 2>/dev/null && break
  sleep 0.1
done
CODE=0
(as_nobody "$WORK/cache2" env ZUL_BUILD_DIR="$BUILD" timeout 30 bash "$ROOT/scripts/run" --browser) \
  >"$WORK/held.out" 2>&1 || CODE=$?
[[ $CODE == 1 ]] || fail "run with a held port exited $CODE"
grep -q "port(s) 29871 of the bundled network are held by another program" "$WORK/held.out" ||
  fail "no word on the held port: $(cat "$WORK/held.out")"
echo "PASS: second run found the running network and client ($UI), no rebuild as nobody, one-line advice, held port named"
