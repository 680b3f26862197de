#!/usr/bin/env bash
# The suite's own cost: CPU time and peak resident memory of
# `meshward-suite ping` beside `meshward-test ping` on the same lab, each run
# RUNS times (default 3) in turn, medians reported. The difference is what the
# suite adds (run folder, progress view, reports) over the scenario itself.
# Brings a lab up and takes it down; needs root and a build (BUILD_DIR,
# default build). Hold the lab lock around it: flock /tmp/meshward-lab.lock.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
RUNS=${RUNS:-3}
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
HARNESS=$(realpath "$BUILD_DIR/meshward-test")
SUITE=$(realpath "$BUILD_DIR/meshward-suite")
WORK=$(mktemp -d /tmp/meshward-suite-bench.XXXXXX)
trap '"$LAB" down >/dev/null; rm -rf "$WORK"' EXIT

"$LAB" up >/dev/null
eval "$("$LAB" env)"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure NAME COMMAND...: appends "user+sys wall rss" of one run to $WORK/NAME.
measure() {
  local name=$1
  shift
  /usr/bin/time -f '%U %S %e %M' -o "$WORK/time" "$@" >"$WORK/out" 2>/dev/null || true
  read -r user sys wall rss <"$WORK/time"
  awk -v u="$user" -v s="$sys" -v w="$wall" -v r="$rss" 'BEGIN { print u + s, w, r }' >>"$WORK/$name"
}

for ((i = 1; i <= RUNS; i++)); do
  measure test bash -c 'cd "$1" && TMPDIR="$1" exec "$2" ping' _ "$WORK" "$HARNESS"
  grep -qx true "$WORK/out" || { echo "meshward-test ping failed" >&2; exit 1; }
  measure suite "$SUITE" ping --out "$WORK/run-$i"
  grep -q '^\[1/1\] ping true' "$WORK/out" || { echo "meshward-suite ping failed" >&2; exit 1; }
done

printf '%-15s %-10s %-10s %-14s\n' command cpu_s wall_s peak_rss_kib
for name in test suite; do
  cpu=$(cut -d' ' -f1 "$WORK/$name" | median)
  wall=$(cut -d' ' -f2 "$WORK/$name" | median)
  rss=$(cut -d' ' -f3 "$WORK/$name" | median)
  printf '%-15s %-10s %-10s %-14s\n' "meshward-$name" "$cpu" "$wall" "$rss"
done
