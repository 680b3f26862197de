#!/usr/bin/env bash
# Installs everything, builds, and runs the harness.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)" --target meshward-test
echo "+ meshward-test --help"
"$BUILD_DIR/meshward-test" --help
