#!/usr/bin/env bash
# The harness against labs of growing size: for each N of SIZES (default
# "9 50 100"; N counts the mesh hosts, so `up --hosts N-7`), brings the lab
# up, runs the default `meshward-suite` list against it, takes it down, and
# prints two Markdown tables with one row per N, ready for the README:
#
# - the lab and the run: cores (nproc), the time `up` took and what it cost
#   the machine (the drop of MemAvailable, and the PSS of the lab's processes
#   once it is up), the time `down` took, each scenario's time and result
#   (from the suite's progress lines), the whole run's time, the harness's
#   CPU (user + sys) and peak resident memory (`/usr/bin/time` on
#   meshward-suite);
# - convergence: for each entry of the list and change, p50 / p95 of the
#   machines' arrivals and, when some never showed it, how many (the run's
#   summary.md, which the suite computes from the figures of
#   convergence.json: nearest rank over the machines that showed it).
#
# Settings (environment): SIZES; LAB_NAME, a lab name of its own (default:
# the default lab); BUILD_DIR (default build; built with the default preset
# when a program is missing); JOBS for that build (default 4); SUITE_ARGS,
# extra arguments for meshward-suite (e.g. "--wait fixed"); OUT, where the
# run folders and the tables are kept (default a new folder under /tmp).
# `down` is checked to leave nothing (tests/e2e/lab_left_nothing.sh).
# Needs root and /usr/bin/time. The memory figures are the machine's:
# other work on it at the same time shows in them.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$(pwd)

die() {
  echo "scale_bench.sh: $*" >&2
  exit 1
}

((EUID == 0)) || die "needs root (meshward-lab up makes namespaces, links and firewall tables)"
[[ -x /usr/bin/time ]] || die "needs /usr/bin/time (apt-get install time)"

SIZES=${SIZES:-9 50 100}
LAB_NAME=${LAB_NAME:-}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-4}
read -r -a suite_args <<<"${SUITE_ARGS:-}"
for n in $SIZES; do
  if ! [[ $n =~ ^[1-9][0-9]*$ ]] || ((n < 7)); then
    die "SIZES: $n is not a number of mesh hosts of 7 or more"
  fi
done

if [[ ! -x $BUILD_DIR/lab/lab/meshward-lab || ! -x $BUILD_DIR/meshward-suite ]]; then
  command -v cmake >/dev/null || die "no build in $BUILD_DIR and no cmake to make one"
  echo "building meshward-lab and meshward-suite in $BUILD_DIR" >&2
  if [[ $BUILD_DIR == build ]]; then
    cmake --preset default >&2
  else
    cmake -S . -B "$BUILD_DIR" >&2
  fi
  cmake --build "$BUILD_DIR" -j"$JOBS" --target meshward-lab meshward-suite >&2
fi
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
SUITE=$(realpath "$BUILD_DIR/meshward-suite")

OUT=${OUT:-$(mktemp -d /tmp/meshward-scale-bench.XXXXXX)}
mkdir -p "$OUT"
lab_args=()
[[ -z $LAB_NAME ]] || lab_args=(--name "$LAB_NAME")
if [[ -z $LAB_NAME ]]; then
  ns_prefix=mwlab- lab_dir=/run/meshward-lab
else
  ns_prefix=mw-$LAB_NAME- lab_dir=/run/meshward-lab-$LAB_NAME
fi
up=false
trap '$up && "$LAB" down "${lab_args[@]}" >/dev/null 2>&1 || true' EXIT

available_kib() { awk '/^MemAvailable:/ {print $2}' /proc/meminfo; }

# KiB: the PSS of every process in the lab's namespaces (the echo service
# among them) and of its servers.
lab_pss_kib() {
  local pids total=0 pss pid
  pids=$({
    for ns in $(ip netns list | awk '{print $1}' | grep "^$ns_prefix"); do ip netns pids "$ns"; done
    pgrep -f "meshward-lab serve --dir $lab_dir\$" || true
  } | sort -u)
  for pid in $pids; do
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${pss:-0}))
  done
  echo "$total"
}

seconds_since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

cores=$(nproc)
scenarios=() # in the order of the first run's progress lines
changes=()   # "label: change", in order of first appearance
declare -A seen
for n in $SIZES; do
  work=$OUT/n$n
  mkdir -p "$work"
  echo "== $n mesh hosts: up" >&2
  before=$(available_kib)
  start=$(date +%s.%N)
  up=true
  "$LAB" up "${lab_args[@]}" --hosts $((n - 7)) >"$work/up.txt" 2>&1 ||
    die "up --hosts $((n - 7)) failed (see $work/up.txt): $(tail -n 3 "$work/up.txt")"
  up_s=$(seconds_since "$start")
  lab_kib=$((before - $(available_kib)))
  pss_kib=$(lab_pss_kib)

  echo "== $n mesh hosts: meshward-suite ${suite_args[*]}" >&2
  (
    eval "$("$LAB" env "${lab_args[@]}")"
    cd "$work"
    /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
      "$SUITE" "${suite_args[@]}" --out "$work/run" >"$work/suite.txt" 2>"$work/suite.err" || true
  )
  # A false scenario makes the suite's status 1: time then writes a line before its own.
  read -r run_s user_s sys_s rss_kib < <(tail -n 1 "$work/time")
  [[ -f $work/run/summary.md ]] ||
    die "meshward-suite wrote no summary.md (see $work/suite.txt, $work/suite.err)"

  echo "== $n mesh hosts: down" >&2
  start=$(date +%s.%N)
  "$LAB" down "${lab_args[@]}" >"$work/down.txt" 2>&1 || die "down failed (see $work/down.txt)"
  up=false
  down_s=$(seconds_since "$start")
  if ! bash "$REPO/tests/e2e/lab_left_nothing.sh" "$LAB_NAME" >"$work/left.txt" 2>&1; then
    die "down left something behind: $(cat "$work/left.txt")"
  fi

  # Each scenario's result and time: "[2/9] ping true 56.9 s", or
  # "[2/9] ping true with 2 ERROR records 56.9 s  ...".
  awk '$1 ~ /^\[[0-9]+\/[0-9]+\]$/ && $3 != "started" {
         time = "-"
         for (i = 3; i < NF; i++) if ($(i + 1) == "s" && $i ~ /^[0-9.]+$/) { time = $i; break }
         print $2 "\t" $3 "\t" time
       }' "$work/suite.txt" >"$work/scenarios.tsv"
  while IFS=$'\t' read -r label _ _; do
    [[ -n ${seen["s $label"]:-} ]] || scenarios+=("$label")
    seen["s $label"]=1
  done <"$work/scenarios.tsv"

  # Per entry and change, p50 / p95 of the arrivals as the suite's summary.md
  # gives them (nearest rank, from the figures of convergence.json):
  # "| egress | egress gateway | 100/100 | 0 | 5.9 s | 8.8 s | 8.9 s |".
  awk -F' [|] ' '/^[|] scenario [|] change [|] arrived / { table = 1; next }
       table && /^[|]---/ { next }
       table && /^[|] / {
         sub(/^[|] /, ""); sub(/ [|]$/, "")
         cell = ($5 == "-") ? "never" : $5 " / " $6
         if ($4 != "0" && $5 != "-") cell = cell ", " $4 " never"
         print $1 ": " $2 "\t" cell
         next
       }
       table { table = 0 }' "$work/run/summary.md" >"$work/convergence.tsv"
  while IFS=$'\t' read -r change _; do
    [[ -n ${seen["c $change"]:-} ]] || changes+=("$change")
    seen["c $change"]=1
  done <"$work/convergence.tsv"

  cpu_s=$(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { printf "%.1f", u + s }')
  run_s=$(awk -v r="$run_s" 'BEGIN { printf "%.1f", r }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$cores" "$up_s" "$(mib "$lab_kib")" \
    "$(mib "$pss_kib")" "$down_s" "$run_s" "$cpu_s" "$(mib "$rss_kib")" >"$work/row.tsv"
  echo "== $n mesh hosts: up ${up_s} s, run ${run_s} s, harness ${cpu_s} s CPU, $(mib "$rss_kib") MiB" >&2
done

{
  printf '| mesh hosts | cores | up | lab memory | lab PSS | down | whole run | harness CPU | harness peak RSS |'
  for s in "${scenarios[@]}"; do printf ' %s |' "$s"; done
  printf '\n|'
  for ((i = 0; i < 9 + ${#scenarios[@]}; i++)); do printf -- '---|'; done
  printf '\n'
  for n in $SIZES; do
    work=$OUT/n$n
    IFS=$'\t' read -r hosts c up_s lab_mib pss_mib down_s run_s cpu_s rss_mib <"$work/row.tsv"
    printf '| %s | %s | %s s | %s MiB | %s MiB | %s s | %s s | %s s | %s MiB |' "$hosts" "$c" \
      "$up_s" "$lab_mib" "$pss_mib" "$down_s" "$run_s" "$cpu_s" "$rss_mib"
    for s in "${scenarios[@]}"; do
      cell=$(awk -F'\t' -v s="$s" '$1 == s { print ($2 == "true" ? "" : $2 " ") $3 (($3 == "-") ? "" : " s") }' \
        "$work/scenarios.tsv")
      printf ' %s |' "${cell:--}"
    done
    printf '\n'
  done
  printf '\nConvergence, p50 / p95 of the machines'"'"' arrivals per change:\n\n'
  printf '| mesh hosts |'
  for ch in "${changes[@]}"; do printf ' %s |' "$ch"; done
  printf '\n|---|'
  for _ in "${changes[@]}"; do printf -- '---|'; done
  printf '\n'
  for n in $SIZES; do
    printf '| %s |' "$n"
    for ch in "${changes[@]}"; do
      cell=$(awk -F'\t' -v c="$ch" '$1 == c { print $2 }' "$OUT/n$n/convergence.tsv")
      printf ' %s |' "${cell:--}"
    done
    printf '\n'
  done
} | tee "$OUT/table.md"
echo "run folders and tables: $OUT" >&2
