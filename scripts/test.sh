#!/usr/bin/env bash
# Installs everything, builds, checks the Debian package (scripts/package.sh),
# and runs every test: the unit and integration
# tests, the end-to-end tests against the local lab, and the quality gates
# (sanitizer builds and fuzzers, scripts/quality.sh). Needs root: the tests
# create their own network namespaces and start a real sshd inside them; the
# end-to-end tests bring the local lab up and take it down again.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"
# The Debian package: built, checked, installed, run from /usr/bin, removed.
scripts/package.sh "$BUILD_DIR"
# CTest takes the end-to-end tests' labs down after them; this covers a run
# that is cut short.
down_labs() {
  local lab
  for lab in $(grep -o '"id": "[a-z0-9]*"' "$BUILD_DIR/tests/e2e/labs.json" 2>/dev/null | cut -d'"' -f4); do
    "$BUILD_DIR/lab/lab/meshward-lab" down --name "$lab" >/dev/null 2>&1 || true
  done
}
trap down_labs EXIT

ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" -LE e2e

# The end-to-end tests mostly wait (for pings and the scenarios' fixed
# pauses), so they run alongside the quality gates' builds.
E2E_LOG=$(mktemp /tmp/meshward-e2e.XXXXXX)
# They spread over the labs CTest brings up, a test per lab at a time.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" -L e2e >"$E2E_LOG" 2>&1 &
e2e=$!
quality=0
scripts/quality.sh || quality=$?
e2e_status=0
wait "$e2e" || e2e_status=$?
echo "== end-to-end tests against the local lab"
cat "$E2E_LOG"
rm -f "$E2E_LOG"
if ((quality != 0 || e2e_status != 0)); then
  echo "failed: quality gates $quality, end-to-end tests $e2e_status" >&2
  exit 1
fi
