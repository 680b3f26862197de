#!/usr/bin/env bash
# Installs everything, builds, brings the local lab up and runs every scenario
# against it with meshward-suite, which ends with the summary table and the
# path of its report. `getapi`, `getmasterkey` and `deleteEgressSnapshot` run
# through meshward-test first. The lab stays up afterwards for a closer look
# (meshward-lab status); `meshward-lab down` removes it. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# CMake's preset default (CMakePresets.json) in build/, or in BUILD_DIR.
BUILD_DIR=${BUILD_DIR:-build}
if [[ $BUILD_DIR == build ]]; then
  BUILD_AT=(--preset default)
else
  BUILD_AT=("$BUILD_DIR")
fi
# A fresh build compiles in batches (MW_UNITY, cmake/StandardSettings.cmake).
cmake --preset default -B "$BUILD_DIR" -DMW_UNITY="${MW_UNITY:-ON}"
cmake --build "${BUILD_AT[@]}" -j"$(nproc)" --target meshward-test meshward-suite meshward-lab
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
HARNESS=$(realpath "$BUILD_DIR/meshward-test")
SUITE=$(realpath "$BUILD_DIR/meshward-suite")

echo "+ meshward-lab up"
"$LAB" up
eval "$("$LAB" env)"

# meshward-test's log files and standard error go here, not onto the screen.
LOGS=$(mktemp -d /tmp/meshward-lab-run.XXXXXX)
failed=0
for command in getapi getmasterkey deleteEgressSnapshot; do
  echo "+ meshward-test $command"
  status=0
  result=$(cd "$LOGS" && TMPDIR="$LOGS" "$HARNESS" "$command" 2>"$LOGS/$command.stderr") ||
    status=$?
  if [[ $status -ne 0 ]]; then
    echo "$(tail -n 1 "$LOGS/$command.stderr") (exit status $status; $LOGS/$command.stderr)"
    failed=1
  else
    echo "$result"
  fi
done

echo "The lab stays up afterwards: $LAB status; $LAB down removes it."
echo "+ meshward-suite"
status=0
"$SUITE" || status=$?
if [[ $status -ne 0 ]]; then
  exit "$status"
fi
exit $failed
