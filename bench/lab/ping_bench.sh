#!/usr/bin/env bash
# Times `meshward-test ping` on labs of 7, 20 and 100 mesh hosts (SIZES to
# choose others; 100 hosts take a while) and compares each
# with its floor: one host's sequence of ping commands (`ping -c 10` to every
# other host, one after the other), which is the least any full-mesh ping run
# can take when hosts work in parallel. Also reports the harness's peak
# resident memory, the time `up` took and the lab's own memory: the
# proportional set size (PSS) of every process of the lab (machines' inits,
# sshd, wireguard-go, the daemon and the echo service) once it is up. Brings labs up and takes the last one down; needs root and
# a build (BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
HARNESS=$(realpath "$BUILD_DIR/meshward-test")
WORK=$(mktemp -d /tmp/meshward-ping-bench.XXXXXX)
trap '"$LAB" down >/dev/null; rm -rf "$WORK"' EXIT

# KiB: the PSS of every process in the lab's namespaces and of its servers.
lab_memory() {
  local pids total=0 pss
  pids=$({
    for ns in $(ip netns list | awk '{print $1}' | grep '^mwlab-'); do ip netns pids "$ns"; done
    pgrep -f 'meshward-lab (serve|echo)'
  } | sort -u)
  for pid in $pids; do
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${pss:-0}))
  done
  echo "$total"
}

printf '%-6s %-8s %-12s %-12s %-10s %-7s %-14s\n' hosts up_s lab_pss_kib harness_s floor_s ratio \
  peak_rss_kib
for hosts in ${SIZES:-7 20 100}; do
  start=$(date +%s.%N)
  "$LAB" up --hosts $((hosts - 7)) >/dev/null
  up=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  memory=$(lab_memory)
  eval "$("$LAB" env)"

  /usr/bin/time -f '%e %M' -o "$WORK/time" \
    bash -c 'cd "$1" && TMPDIR="$1" "$2" ping >"$1/result" 2>/dev/null' _ "$WORK" "$HARNESS"
  read -r harness rss <"$WORK/time"
  if [[ $(cat "$WORK/result") != true ]]; then
    echo "ping printed $(cat "$WORK/result") on $hosts hosts" >&2
    exit 1
  fi

  # The floor: the machine "server" pings every other host's mesh address in turn.
  addresses=$(for ns in $(ip netns list | awk '{print $1}' | grep '^mwlab-' | grep -v -e internet -e extclient -e server); do
    ip -n "$ns" -4 -o addr show meshward | awk '{print $4}' | cut -d/ -f1
  done)
  start=$(date +%s.%N)
  for address in $addresses; do
    ip netns exec mwlab-server ping -c 10 "$address" | grep packet >/dev/null
  done
  floor=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
  ratio=$(awk -v h="$harness" -v f="$floor" 'BEGIN { printf "%.2f", h / f }')
  printf '%-6s %-8s %-12s %-12s %-10.2f %-7s %-14s\n' "$hosts" "$up" "$memory" "$harness" \
    "$floor" "$ratio" "$rss"
done
