#!/usr/bin/env bash
# Quality gates beyond the normal test run, each in a build directory of its
# own:
#   build-asan  ASan+UBSan (gcc): every unit and integration test (not the
#               local lab, label e2e)
#   build-tsan  TSan (gcc): the tests that run scenarios and SSH calls on
#               several threads
#   build-fuzz  libFuzzer (clang 16, ASan+UBSan): every fuzz target of fuzz/
#               for FUZZ_SECONDS (default 60) each
# Needs root like scripts/test.sh (the tests create their own namespaces).
# Any sanitizer report, failing test or fuzzer finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc)
# Each build here is made from scratch: in batches (see MW_UNITY in
# cmake/StandardSettings.cmake) unless MW_UNITY=OFF.
UNITY=${MW_UNITY:-ON}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_TARGETS=(models config ip discovery output_checks client_config)

# shellcheck source=scripts/phases.sh
source scripts/phases.sh
WORK=$(mktemp -d /tmp/meshward-quality.XXXXXX)
# Run from scripts/test.sh (MW_PHASE_TIMES set), the phases show in its table.
trap 'rm -rf "$WORK"; [[ -n ${MW_PHASE_TIMES:-} ]] || phase_table "${MW_PHASES[@]}"' EXIT

phase "packages" scripts/setup.sh

# Sanitizer reports stop the process with a non-zero status, so ctest sees them.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

asan_build() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=address \
    -DMW_BUILD_BENCH=OFF -DMW_UNITY="$UNITY" >/dev/null &&
    cmake --build build-asan -j"$JOBS"
}
tsan_build() {
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMW_SANITIZE=thread \
    -DMW_BUILD_BENCH=OFF -DMW_UNITY="$UNITY" >/dev/null &&
    cmake --build build-tsan -j"$JOBS" --target test_scenarios test_remote
}
fuzz_build() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMW_FUZZ=ON -DMW_BUILD_TESTS=OFF -DMW_BUILD_BENCH=OFF -DMW_UNITY="$UNITY" >/dev/null &&
    cmake --build build-fuzz -j"$JOBS" --target "${FUZZ_TARGETS[@]/#/fuzz_}"
}

phase "ASan+UBSan: build" asan_build

# The ASan tests wait on namespaces and sshd about as much as they compute:
# the TSan and fuzz builds fill the idle CPU meanwhile, at a lower priority
# so that it is not the tests' timing that gives way.
other_builds() {
  renice -n "$(($(nice) + 5))" -p "$BASHPID" >/dev/null  # five below this script
  local status=0
  timed "$WORK/tsan.times" tsan_build || status=$?
  echo "$status" >"$WORK/tsan.status"
  ((status == 0)) || return "$status"
  timed "$WORK/fuzz.times" fuzz_build || status=$?
  echo "$status" >"$WORK/fuzz.status"
  return "$status"
}
other_builds >"$WORK/builds.log" 2>&1 &
builds=$!
asan_tests=0
# The local lab (label e2e) is the normal run's; it holds machine-wide names.
phase "ASan+UBSan: every unit and integration test" \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS" -LE e2e || asan_tests=$?
builds_status=0
wait "$builds" || builds_status=$?
# record_build KEY NAME: the phase of a build that ran (its status file written).
record_build() {
  [[ -s $WORK/$1.status ]] || return 0
  phase_record "$2 (alongside the ASan tests)" "$WORK/$1.times" "$(<"$WORK/$1.status")"
}
record_build tsan "TSan: build"
record_build fuzz "fuzz: build"
if ((builds_status != 0)); then
  cat "$WORK/builds.log"
fi
if ((asan_tests != 0 || builds_status != 0)); then
  exit 1
fi

tsan_tests() {
  build-tsan/tests/scenarios/test_scenarios &&
    build-tsan/tests/remote/test_remote --gtest_filter='RunTest.Concurrent*'
}
phase "TSan: the scenario tests, concurrent SSH calls" tsan_tests

# New inputs go to build-fuzz/corpus/<name>; the seeds in fuzz/corpus stay as
# they are. A finding is written to build-fuzz/findings/<name>-*.
mkdir -p build-fuzz/findings build-fuzz/logs
fuzz_one() {
  local name=$1
  mkdir -p "build-fuzz/corpus/$name"
  if "build-fuzz/fuzz/fuzz_$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$name-" \
    "build-fuzz/corpus/$name" "fuzz/corpus/$name" >"build-fuzz/logs/$name.log" 2>&1; then
    echo "fuzz_$name: $(grep -m1 '^stat::number_of_executed_units' "build-fuzz/logs/$name.log" |
      awk '{print $2}') runs, no finding"
  else
    echo "fuzz_$name: FINDING (build-fuzz/logs/$name.log)"
    tail -n 40 "build-fuzz/logs/$name.log"
    return 1
  fi
}
export -f fuzz_one
export FUZZ_SECONDS
fuzz_all() {
  printf '%s\n' "${FUZZ_TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'fuzz_one {}'
}
phase "fuzz: ${FUZZ_SECONDS} s per target, ${JOBS} at a time" fuzz_all

echo "== all quality gates passed"
