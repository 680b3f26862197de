# shellcheck shell=bash
# Phase times for scripts/test.sh and scripts/quality.sh (sourced, not run).
#
#   phase NAME COMMAND...   runs COMMAND, prints "== NAME" before it and its
#                           times after it, and records them; the status is
#                           the command's
#   timed FILE COMMAND...   runs COMMAND and writes "wall user sys" (seconds)
#                           of it and its children to FILE
#   phase_record NAME FILE STATUS   records the times of a timed command
#   phase_table             prints the recorded phases as a table
#
# Wall time is noise on a shared machine; CPU time (user+sys) is what a
# change to the build moves. With MW_PHASE_TIMES set to a file, the phases are
# appended there too (name, wall, CPU, status separated by tabs), so that
# scripts/test.sh shows the phases of scripts/quality.sh in its table.

MW_PHASES=()

timed() {
  local out=$1
  shift
  (
    TIMEFORMAT='%R %U %S'
    exec 4>&2
    { time "$@" 2>&4 4>&-; } 2>"$out"
  )
}

phase_record() {
  local name=$1 file=$2 status=$3 wall user sys cpu
  read -r wall user sys <"$file" || true
  cpu=$(awk -v u="${user:-0}" -v s="${sys:-0}" 'BEGIN { printf "%.0f", u + s }')
  wall=$(awk -v w="${wall:-0}" 'BEGIN { printf "%.0f", w }')
  MW_PHASES+=("$name"$'\t'"$wall"$'\t'"$cpu"$'\t'"$status")
  if [[ -n ${MW_PHASE_TIMES:-} ]]; then
    printf '%s\t%s\t%s\t%s\n' "$name" "$wall" "$cpu" "$status" >>"$MW_PHASE_TIMES"
  fi
}

phase() {
  local name=$1 file status=0
  shift
  echo "== $name"
  file=$(mktemp /tmp/meshward-phase.XXXXXX)
  timed "$file" "$@" || status=$?
  phase_record "$name" "$file" "$status"
  rm -f "$file"
  echo "== $name: $(cut -f2 <<<"${MW_PHASES[-1]}") s, CPU $(cut -f3 <<<"${MW_PHASES[-1]}") s" \
    "$( ((status == 0)) && echo ok || echo "failed ($status)")"
  return "$status"
}

phase_table() {
  local line name wall cpu status
  printf '\n%-58s %7s %7s  %s\n' "phase" "wall s" "CPU s" "result"
  for line in "$@"; do
    IFS=$'\t' read -r name wall cpu status <<<"$line"
    printf '%-58s %7s %7s  %s\n' "$name" "$wall" "$cpu" \
      "$( ((status == 0)) && echo ok || echo "failed ($status)")"
  done
}
