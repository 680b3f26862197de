#!/usr/bin/env bash
# Times `meshward-test dataplane` on labs of 9, 20 and 100 machines (SIZES to
# choose others: the lab's 7 mesh hosts, its server and its external client
# count, so 9 is the lab as it comes up; 100 machines take a while) and
# reports the harness's wall time, its CPU time (user+sys), its peak
# resident memory and how many pairs it probed. Brings labs up and takes the
# last one down; needs root and a build (BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
HARNESS=$(realpath "$BUILD_DIR/meshward-test")
WORK=$(mktemp -d /tmp/meshward-dataplane-bench.XXXXXX)
trap '"$LAB" down >/dev/null; rm -rf "$WORK"' EXIT

printf '%-9s %-7s %-7s %-10s %-10s %-14s %-8s\n' machines pairs up_s harness_s cpu_s \
  peak_rss_kib result
for machines in ${SIZES:-9 20 100}; do
  "$LAB" down >/dev/null 2>&1 || true
  start=$(date +%s.%N)
  "$LAB" up --hosts $((machines - 9)) >/dev/null
  up=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  eval "$("$LAB" env)"
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" \
    bash -c 'cd "$1" && TMPDIR="$1" "$2" dataplane >"$1/result" 2>/dev/null' _ "$WORK" "$HARNESS"
  read -r wall user sys rss <"$WORK/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }')
  pairs=$(grep -c '"msg":"pair probed"' "$WORK/dataplane.log" || true)
  printf '%-9s %-7s %-7s %-10s %-10s %-14s %-8s\n' "$machines" "$pairs" "$up" "$wall" "$cpu" \
    "$rss" "$(cat "$WORK/result")"
done
