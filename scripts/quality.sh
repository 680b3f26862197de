#!/usr/bin/env bash
# Quality gates beyond the normal test run:
#   clang-format  every C++ source of the project formatted as .clang-format
#                 says (check only, nothing rewritten)
#   clang-tidy    .clang-tidy's checks over the sources of src/ and lab/ as
#                 CMake compiles them (preset tidy, build-tidy: configured,
#                 not built)
# and each build in a directory of its own, made with the CMake preset of
# the same name (CMakePresets.json):
#   asan  ASan+UBSan (gcc): every unit and integration test (not the
#         local lab, label e2e)
#   tsan  TSan (gcc): the tests labelled tsan, those that run scenarios and
#         SSH calls on several threads
#   fuzz  libFuzzer (clang 16, ASan+UBSan): every fuzz target that CMake
#         lists in build-fuzz/fuzz/targets.txt for FUZZ_SECONDS (default 60)
# Needs root like scripts/test.sh (the tests create their own namespaces).
# Any format or tidy finding, sanitizer report, failing test or fuzzer
# finding fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}

# shellcheck source=scripts/phases.sh
source scripts/phases.sh
WORK=$(mktemp -d /tmp/meshward-quality.XXXXXX)
# Run from scripts/test.sh (MW_PHASE_TIMES set), the phases show in its table.
trap 'rm -rf "$WORK"; [[ -n ${MW_PHASE_TIMES:-} ]] || phase_table "${MW_PHASES[@]}"' EXIT

# scripts/test.sh installed the packages already (MW_SETUP_DONE set).
if [[ -z ${MW_SETUP_DONE:-} ]]; then
  phase "packages" scripts/setup.sh
fi
# Each build here is made from scratch: in batches (see MW_UNITY in
# cmake/StandardSettings.cmake), or file by file where ccache can reuse another
# clone's compilations (cmake/Ccache.cmake); MW_UNITY=ON/OFF decides.
if [[ -z ${MW_UNITY:-} ]] && command -v ccache >/dev/null; then
  UNITY=OFF
else
  UNITY=${MW_UNITY:-ON}
fi

# The C++ sources of every folder that holds any.
format_check() {
  find src lab tests fuzz bench -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
    sort -z | xargs -0 clang-format --dry-run --Werror
}
phase "clang-format: every C++ source" format_check

# clang-tidy 16 (14 cannot read libstdc++ 12's <expected>) over the compile
# commands of a unity configuration: a batch of 8 files shares one pass over
# the heavy headers, which is most of the time clang-tidy takes per file
# (one file of src/scenarios alone took 40 CPU seconds, its batch of 8 17).
# Only src/ and lab/ (and the programs' mains): the tests' batches cost as
# much again for findings in test code. bugprone-suspicious-include would
# name every batch's includes of its .cpp files. Any finding fails.
# A batch that takes longer than TIDY_BATCH_SECONDS (default 900; each
# takes under a minute) fails the gate with its name: some checks'
# analyses can grow without bound on a function, and would hold CI to its end.
TIDY_BATCH_SECONDS=${TIDY_BATCH_SECONDS:-900}
tidy_check() {
  cat >"$WORK/clang-tidy" <<EOF
#!/bin/sh
timeout $TIDY_BATCH_SECONDS clang-tidy-16 "\$@"
status=\$?
if [ \$status -eq 124 ]; then
  echo "error: clang-tidy took over $TIDY_BATCH_SECONDS s on: \$*" >&2
fi
exit \$status
EOF
  chmod +x "$WORK/clang-tidy"
  cmake --preset tidy >/dev/null &&
    run-clang-tidy-16 -clang-tidy-binary "$WORK/clang-tidy" -p build-tidy -j"$JOBS" -quiet \
      -checks=-bugprone-suspicious-include \
      "^$PWD/build-tidy/(src|lab|CMakeFiles)/|^$PWD/(src|lab)/" >"$WORK/tidy.log" 2>&1 || {
    cat "$WORK/tidy.log"
    return 1
  }
  # Warnings do not change clang-tidy's status: a finding is any line that names one.
  if grep -E '(warning|error): ' "$WORK/tidy.log"; then
    return 1
  fi
}
phase "clang-tidy: src/ and lab/" tidy_check

# The sanitizer options (abort on the first report, so that ctest sees it)
# are the test presets' environment.
asan_build() {
  cmake --preset asan -DMW_UNITY="$UNITY" >/dev/null &&
    cmake --build --preset asan -j"$JOBS"
}
tsan_build() {
  cmake --preset tsan -DMW_UNITY="$UNITY" >/dev/null &&
    cmake --build --preset tsan -j"$JOBS"
}
fuzz_build() {
  cmake --preset fuzz -DMW_UNITY="$UNITY" >/dev/null &&
    cmake --build --preset fuzz -j"$JOBS"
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
  ctest --preset asan -j"$JOBS" || asan_tests=$?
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

phase "TSan: the tests labelled tsan" ctest --preset tsan -j"$JOBS"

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
# The targets fuzz/CMakeLists.txt builds, a name a line.
fuzz_all() {
  xargs -P "$JOBS" -I{} bash -c 'fuzz_one {}' <build-fuzz/fuzz/targets.txt
}
phase "fuzz: ${FUZZ_SECONDS} s per target, ${JOBS} at a time" fuzz_all

echo "== all quality gates passed"
