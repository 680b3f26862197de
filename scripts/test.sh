#!/usr/bin/env bash
# Installs everything, builds, and runs every test, the quick checks first so
# that a fault stops the run early: the CI examples' check, the build, the
# unit and integration tests, the Debian package (scripts/package.sh), then
# the end-to-end tests against the local lab alongside the quality gates
# (clang-format, clang-tidy, sanitizer builds and fuzzers, scripts/quality.sh). Prints each phase's
# wall and CPU time at the end, also when a phase failed. Needs root: the
# tests create their own network namespaces and start a real sshd inside
# them; the end-to-end tests bring the local lab up and take it down again.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/phases.sh
source scripts/phases.sh

# The build is CMake's preset default (CMakePresets.json), in build/; with
# BUILD_DIR set, the same configuration in that folder instead.
BUILD_DIR=${BUILD_DIR:-build}
if [[ $BUILD_DIR == build ]]; then
  BUILD_AT=(--preset default)
else
  BUILD_AT=("$BUILD_DIR")
fi
QUALITY_TIMES=$(mktemp /tmp/meshward-quality-times.XXXXXX)
started=$SECONDS
finish() {
  # CTest takes the end-to-end tests' labs down after them; this covers a
  # run that is cut short.
  local lab
  for lab in $(grep -o '"id": "[a-z0-9]*"' "$BUILD_DIR/tests/e2e/labs.json" 2>/dev/null | cut -d'"' -f4); do
    "$BUILD_DIR/lab/lab/meshward-lab" down --name "$lab" >/dev/null 2>&1 || true
  done
  echo
  echo "== phase times (CPU: user+sys of every process of the phase)"
  local gates=()
  if [[ -s $QUALITY_TIMES ]]; then
    mapfile -t gates < <(sed 's/^/  quality: /' "$QUALITY_TIMES")
  fi
  phase_table "${MW_PHASES[@]}" "${gates[@]}"
  echo "total wall time: $((SECONDS - started)) s"
  rm -f "$QUALITY_TIMES"
}
trap finish EXIT

phase "setup (packages)" scripts/setup.sh
# scripts/quality.sh leaves the packages as they are now.
export MW_SETUP_DONE=1
# Without ccache, fresh builds compile in batches (see MW_UNITY in
# cmake/StandardSettings.cmake), which costs the least CPU; with it (setup
# installs it), file by file, so that this clone reuses what another clone of
# the same sources compiled (cmake/Ccache.cmake). MW_UNITY=ON/OFF decides.
if [[ -z ${MW_UNITY:-} ]] && command -v ccache >/dev/null; then
  UNITY=OFF
else
  UNITY=${MW_UNITY:-ON}
fi
# scripts/quality.sh builds the same way.
export MW_UNITY=$UNITY

check_examples() {
  yamllint --strict -c examples/ci/yamllint.yml examples/ci &&
    action-validator examples/ci/github-actions.yml
}
phase "CI examples: yamllint, action-validator" check_examples

build() {
  cmake --preset default -B "$BUILD_DIR" -DMW_UNITY="$UNITY" &&
    cmake --build "${BUILD_AT[@]}" -j"$(nproc)"
}
phase "build" build

# Most of these wait (on sshd in namespaces, on the harness's own waits)
# rather than compute: two per core.
phase "unit and integration tests" \
  ctest --preset default --test-dir "$BUILD_DIR" -j"$(($(nproc) * 2))"

# The Debian package: built, checked, installed, run from /usr/bin, removed.
phase "package" scripts/package.sh "$BUILD_DIR"

# The end-to-end tests mostly wait (for pings and the scenarios' fixed
# pauses), so they run alongside the quality gates' builds.
E2E_LOG=$(mktemp /tmp/meshward-e2e.XXXXXX)
E2E_TIMES=$(mktemp /tmp/meshward-e2e-times.XXXXXX)
echo "== end-to-end tests, in the background"
# They spread over the labs CTest brings up, a test per lab at a time.
timed "$E2E_TIMES" ctest --preset e2e --test-dir "$BUILD_DIR" -j"$(nproc)" >"$E2E_LOG" 2>&1 &
e2e=$!
quality=0
# The builds take the CPU the labs leave: at a lower priority, so that a
# lab's machines apply the server's changes and answer the harness on time.
phase "quality gates (alongside the end-to-end tests)" \
  nice -n 10 env MW_PHASE_TIMES="$QUALITY_TIMES" scripts/quality.sh || quality=$?
e2e_status=0
wait "$e2e" || e2e_status=$?
phase_record "end-to-end tests" "$E2E_TIMES" "$e2e_status"
echo "== end-to-end tests against the local lab"
cat "$E2E_LOG"
rm -f "$E2E_LOG" "$E2E_TIMES"
if ((quality != 0 || e2e_status != 0)); then
  echo "failed: quality gates $quality, end-to-end tests $e2e_status" >&2
  exit 1
fi
