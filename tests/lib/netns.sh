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
