# Sourced by the namespace tests and benchmarks.
#
# netns_hub TAG: the namespace TAG-n with a bridge at 192.0.2.1/24, and the members TAG-a
# (192.0.2.2) and TAG-b (192.0.2.3), each linked to the bridge by a veth pair named eth0 on the
# member's side. The caller removes the namespaces (ip netns del) when it is done.
netns_hub() {
  local tag=$1 hub=$1-n i=2 m ns
  ip netns add "$hub"
  ip -n "$hub" link add br0 type bridge
  ip -n "$hub" addr add 192.0.2.1/24 dev br0
  ip -n "$hub" link set br0 up
  ip -n "$hub" link set lo up
  for m in a b; do
    ns=$tag-$m
    ip netns add "$ns"
    ip link add "$tag-h$m" type veth peer name "$tag-p$m"
    ip link set "$tag-h$m" netns "$hub"
    ip link set "$tag-p$m" netns "$ns"
    ip -n "$hub" link set "$tag-h$m" master br0 up
    ip -n "$ns" link set "$tag-p$m" name eth0
    ip -n "$ns" addr add "192.0.2.$i/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
    i=$((i + 1))
  done
}

# netns_teardown NS...: ends the caller's `pids` (TERM, then KILL for any still there half a
# second later) and removes the namespaces NS.
netns_teardown() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for ns in "$@"; do ip netns del "$ns" 2>/dev/null || true; done
}

# wait_for FILE PATTERN SECONDS: waits until FILE holds a line matching PATTERN; else calls the
# caller's `fail`.
wait_for() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq 1 $((seconds * 10))); do
    grep -q "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$pattern' in $file after ${seconds}s"
}

# The helpers below drive full clients with the browser transport; they use the caller's
# $work, $tag and $client_bin, and add each client's pid to its `pids`.

# start_client M [VAR=VALUE ...]: client M in namespace $tag-M with folders and hardware facts of
# its own under $work/client-M (so it has a machine code of its own), pointed at the configuration
# server on 192.0.2.1:29871; waits for its ui: line. The extra variables go to its environment.
start_client() {
  local m=$1 home=$work/client-$1
  shift
  mkdir -p "$home/hw/proc" "$home/hw/sys/class/dmi/id" "$home/hw/etc" "$home/config" "$home/cache"
  printf 'processor\t: 0\nmodel name\t: E2E CPU %s\nphysical id\t: 0\ncore id\t: 0\ncpu cores\t: 1\n\n' \
    "$m" >"$home/hw/proc/cpuinfo"
  echo "E2E Boards" >"$home/hw/sys/class/dmi/id/board_vendor"
  echo "Board $m" >"$home/hw/sys/class/dmi/id/board_name"
  echo "SERIAL-$m-$$" >"$home/hw/etc/machine-id"
  ip netns exec "$tag-$m" env -u DISPLAY -u WAYLAND_DISPLAY XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" ZUL_HARDWARE_ROOT="$home/hw" \
    ZUL_SERVER_URL=http://192.0.2.1:29871 "$@" "$client_bin" --browser \
    >"$work/$m.out" 2>"$work/$m.err" &
  pids+=($!)
  wait_for "$work/$m.out" '^ui: http' 15
}

# invoke M COMMAND [ARGS_JSON]: one bridge call to client M, printing the reply's value (a
# rejected call fails).
invoke() {
  local m=$1 home=$work/client-$1 raw
  shift
  raw=$(ip netns exec "$tag-$m" env XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    "$client_bin" --invoke "$@") || return 1
  python3 -c '
import json, sys
m = json.loads(sys.argv[1])
if not m.get("ok"):
    print(json.dumps(m, ensure_ascii=False), file=sys.stderr)
    sys.exit(1)
print(json.dumps(m["value"], ensure_ascii=False))' "$raw"
}

# field JSON EXPR: EXPR evaluated with the JSON text as v.
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }

# One node behind a configuration server, both in the hub's namespace $ns_node at 192.0.2.1, for
# the tests that take the node away and bring it back. hub_node_network ID NAME TOKEN PASSWORD
# writes the node list ($work/nodes.json) and starts both; start_node and stop_node then restart
# the node alone, which keeps its key ($work/node.key) across restarts as a real one does (the
# clients pin it). Uses $work, $ns_node, $node_bin, $config_bin and the array pids; sets node_pid.
hub_node_network() {
  hub_node_token=$3
  hub_node_password=$4
  cat >"$work/nodes.json" <<JSON
{"nodes":[{"server_id":"$1","server_name":"$2","last_updated":"2026-01-01T00:00:00Z",
  "server_ip":"192.0.2.1","server_port":29872,"server_api_port":29873,
  "token":"$3","password":"$4"}]}
JSON
  start_node
  ip netns exec "$ns_node" "$config_bin" --listen 192.0.2.1:29871 --nodes "$work/nodes.json" \
    >"$work/config.out" 2>"$work/config.err" &
  pids+=($!)
  wait_for "$work/config.out" '^testconfig: listening' 10
}
start_node() {
  ip netns exec "$ns_node" "$node_bin" --listen 192.0.2.1:29872 --api-listen 192.0.2.1:29873 \
    --network 198.51.100.0/24 --token "$hub_node_token" --password "$hub_node_password" \
    --key-file "$work/node.key" >"$work/node.out" 2>>"$work/node.err" &
  node_pid=$!
  wait_for "$work/node.out" '^testnode: listening' 10
}
stop_node() {
  kill -9 "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=
}
