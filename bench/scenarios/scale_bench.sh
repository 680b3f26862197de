#!/usr/bin/env bash
# The harness at N scripted machines (build/bench/scenarios/mw_bench_scale):
# `ping` and `egress` as meshward-test runs them and as meshward-suite does
# (run folder, convergence watch, reports), at N = 100, 250 and 1,000
# (SIZES and SCENARIOS to choose: "Ping Egress SuitePing SuiteEgress"), each
# run in a process of its own so that its peak memory is its own; then
# ping's inventory step at 100 and 1,000 hosts (mw_bench_ping_inventory).
# Needs a build (BUILD_DIR, default build) and jq; no root, no lab. Exits 1
# when any run was not `true` (its folder is kept and named).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SCALE=$(realpath "$BUILD_DIR/bench/scenarios/mw_bench_scale")
INVENTORY=$(realpath "$BUILD_DIR/bench/scenarios/mw_bench_ping_inventory")
WORK=$(mktemp -d /tmp/meshward-scale-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
FORMAT='%-12s %-6s %-9s %-7s %-7s %-12s %-8s %-13s %-7s %-9s\n'
status=0

# shellcheck disable=SC2059
printf "$FORMAT" scenario hosts commands wall_s cpu_s cpu_ms/host peak_MB rise_kB/host log_MB report_MB
for scenario in ${SCENARIOS:-Ping Egress SuitePing SuiteEgress}; do
  for hosts in ${SIZES:-100 250 1000}; do
    MW_BENCH_HOSTS=$hosts "$SCALE" --benchmark_filter="^BM_${scenario}/${hosts}/" --benchmark_format=json \
      >"$WORK/run.json" 2>"$WORK/err" || true
    line=$(jq -r --arg s "$scenario" --arg h "$hosts" '
      def r(d): . * d | round / d;
      .benchmarks[0] // {error_occurred: true, error_message: "no such run"} |
      if .error_occurred then "ERROR \(.error_message)"
      else [$s, $h, .commands, (.wall_s|r(1000)), (.cpu_s|r(1000)),
            (.cpu_ms_per_machine|r(1000)), (.peak_MB|r(10)), (.rise_kB_per_machine|r(10)),
            (.log_MB|r(100)), (.report_MB|r(100))] | map(tostring) | join(" ")
      end' "$WORK/run.json" 2>/dev/null || echo "ERROR the benchmark gave no result")
    if [[ $line == ERROR* ]]; then
      echo "$scenario $hosts: ${line#ERROR }" >&2
      status=1
      continue
    fi
    # shellcheck disable=SC2059,SC2086
    printf "$FORMAT" $line
  done
done

echo
"$INVENTORY" --benchmark_min_time=0.5 2>/dev/null || status=1
exit $status
