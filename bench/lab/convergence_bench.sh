#!/usr/bin/env bash
# Waiting for convergence against fixed waits, on one lab side by side: the
# default list of meshward-suite run once with --wait fixed and once with
# --wait converge (in that order, RUNS times, default 1), each with
#   - its wall time, and the ratio converge/fixed (the goal: at most 0.5),
#   - the harness's CPU time (user+sys) and peak memory,
#   - the machines' CPU time during the run, per machine: every process of
#     the lab's machines (the agents, wireguard-go, sshd and the SSH sessions
#     it reaped), read from /proc before and after,
#   - whether every scenario printed true.
# The watching is the difference between what a run costs and what its
# scenarios cost; both modes watch (fixed mode measures during its waits).
# Brings up the lab NAME (MESHWARD_LAB_NAME, default "bench") with HOSTS
# more hosts (default 0) and takes it down again. Needs root and a build
# (BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${RUNS:-1}
HOSTS=${HOSTS:-0}
NAME=${MESHWARD_LAB_NAME:-bench}
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
SUITE=$(realpath "$BUILD_DIR/meshward-suite")
WORK=$(mktemp -d /tmp/meshward-convergence-bench.XXXXXX)
trap '"$LAB" down --name "$NAME" >/dev/null; rm -rf "$WORK"' EXIT

up=(up --name "$NAME")
((HOSTS > 0)) && up+=(--hosts "$HOSTS")
"$LAB" "${up[@]}" >/dev/null
eval "$("$LAB" env --name "$NAME")"
mapfile -t namespaces < <(ip netns list | awk -v p="mw-$NAME-" 'index($1, p) == 1 { print $1 }')
machines=${#namespaces[@]}
((machines > 0)) || { echo "no machine of lab $NAME found" >&2; exit 1; }
ticks=$(getconf CLK_TCK)

# CPU seconds of every process of the lab's machines, their reaped children included.
machines_cpu() {
  local ns pid total=0
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      # Fields 14-17 after the command name: utime stime cutime cstime.
      total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null |
        awk '{ print $12 + $13 + $14 + $15 }' || echo 0)))
    done
  done
  awk -v t="$total" -v k="$ticks" 'BEGIN { printf "%.2f", t / k }'
}

printf '%-9s %-4s %-9s %-13s %-14s %-22s %s\n' mode run wall_s harness_cpu_s harness_rss_kib \
  machines_cpu_s_per_host all_true
for ((i = 1; i <= RUNS; i++)); do
  for mode in fixed converge; do
    before=$(machines_cpu)
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
      "$SUITE" --wait "$mode" --out "$WORK/$mode-$i" >"$WORK/out-$mode-$i" 2>&1 || true
    after=$(machines_cpu)
    read -r wall user sys rss <"$WORK/time"
    all=yes
    grep -Eq '^\[[0-9]+/[0-9]+\] [A-Za-z0-9-]+ (false|not run)' "$WORK/out-$mode-$i" && all=no
    grep -Eq '^\[[0-9]+/[0-9]+\] [A-Za-z0-9-]+ true' "$WORK/out-$mode-$i" || all=no
    echo "$wall" >>"$WORK/wall-$mode"
    awk -v m="$mode" -v i="$i" -v w="$wall" -v u="$user" -v s="$sys" -v r="$rss" \
      -v b="$before" -v a="$after" -v n="$machines" -v all="$all" \
      'BEGIN { printf "%-9s %-4s %-9s %-13.2f %-14s %-22.2f %s\n", m, i, w, u + s, r, (a - b) / n, all }'
  done
done
paste "$WORK/wall-fixed" "$WORK/wall-converge" |
  awk '{ f += $1; c += $2 } END { printf "converge/fixed wall time: %.2f (%d machines)\n", c / f, n }' n="$machines"
