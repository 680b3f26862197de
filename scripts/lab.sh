#!/usr/bin/env bash
# Installs everything, builds, brings the local lab up and runs every scenario
# of meshward-test against it, printing each command, its result line and a
# table at the end. The lab stays up afterwards for a closer look
# (meshward-lab status); `meshward-lab down` removes it. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j"$(nproc)" --target meshward-test meshward-lab
LAB=$(realpath "$BUILD_DIR/lab/lab/meshward-lab")
HARNESS=$(realpath "$BUILD_DIR/meshward-test")

echo "+ meshward-lab up"
"$LAB" up
eval "$("$LAB" env)"

# The scenarios' log files and standard error go here, not onto the screen.
LOGS=$(mktemp -d /tmp/meshward-lab-run.XXXXXX)
COMMANDS=(ping peerUpdate getapi getmasterkey egress relay ingress internetGateway clean
  deleteEgressSnapshot)
declare -A RESULTS
failed=0
for command in "${COMMANDS[@]}"; do
  echo "+ meshward-test $command"
  status=0
  result=$(cd "$LOGS" && TMPDIR="$LOGS" "$HARNESS" "$command" 2>"$LOGS/$command.stderr") ||
    status=$?
  if [[ $status -ne 0 ]]; then
    result="$(tail -n 1 "$LOGS/$command.stderr") (exit status $status)"
  fi
  echo "$result"
  RESULTS[$command]=$result
  if [[ $status -ne 0 || $result == false ]]; then
    failed=1
  fi
done

echo
printf '%-22s %s\n' "command" "result"
printf '%-22s %s\n' "-------" "------"
for command in "${COMMANDS[@]}"; do
  printf '%-22s %s\n' "$command" "${RESULTS[$command]}"
done
echo
echo "Logs: $LOGS"
echo "The lab is still up: $LAB status; $LAB down removes it."
exit $failed
