#!/usr/bin/env bash
# Installs everything, builds, and runs every test. Needs root (the tests
# create their own network namespaces and start a real sshd inside them; the
# end-to-end tests bring the local lab up and take it down again).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)"
# CTest takes the lab down after the end-to-end tests; this covers a run that
# is cut short.
trap '"$BUILD_DIR/lab/lab/meshward-lab" down >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"
