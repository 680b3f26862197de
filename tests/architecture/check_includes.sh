#!/usr/bin/env bash
# Checks every `#include "…"` of the C++ files under src/ and lab/ against
# the rooms and their allowed includes in rooms.txt (beside this script).
# Usage: check_includes.sh [SOURCE_DIR [RULES]]. Prints each forbidden
# include as FILE:LINE: FROM -> TO ("include") and exits 1 when there is any.
#
# An include is looked for as the compiler does for the project's quoted
# includes: beside the including file, then under src/ and lab/ (the include
# directories). One found nowhere belongs to the room its first folder names
# under src/ or lab/ (a room that does not exist yet).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
rules=${2:-$(dirname "$0")/rooms.txt}
cd "$root"

declare -A allowed=() exceptions=() used=()
rooms=()
while read -r first rest; do
  [[ -z $first || $first == \#* ]] && continue
  if [[ $first == allow ]]; then
    read -r file room _ <<<"$rest"
    exceptions["$file $room"]=1
    continue
  fi
  rooms+=("$first")
  allowed[$first]=$rest
done <"$rules"

# room_of PATH: sets ROOM to the longest room PATH lies in (empty when none).
room_of() {
  local path=$1 room
  ROOM=
  for room in "${rooms[@]}"; do
    if [[ $path == "$room"/* && ${#room} -gt ${#ROOM} ]]; then
      ROOM=$room
    fi
  done
}

# may FROM TO: whether room FROM may include room TO.
may() {
  local from=$1 to=$2 word pattern ok=1
  [[ $from == "$to" ]] && return 0
  for word in ${allowed[$from]}; do
    if [[ $word == !* ]]; then
      pattern=${word#!}
      # shellcheck disable=SC2053 # the rule's word is a pattern
      [[ $to == $pattern ]] && ok=1
    else
      # shellcheck disable=SC2053
      [[ $to == $word ]] && ok=0
    fi
  done
  return "$ok"
}

# target_of FILE INCLUDE: sets ROOM to the room an include of FILE points to.
target_of() {
  local file=$1 include=$2 candidate room
  for candidate in "${file%/*}/$include" "src/$include" "lab/$include"; do
    if [[ -f $candidate ]]; then
      [[ $candidate == */../* ]] && candidate=$(realpath -m --relative-to=. "$candidate")
      room_of "$candidate"
      return
    fi
  done
  ROOM=
  for room in "src/${include%%/*}" "lab/${include%%/*}"; do
    if [[ -n ${allowed[$room]+set} ]]; then
      ROOM=$room
      return
    fi
  done
}

failures=0
checked=0
while IFS= read -r -d '' file; do
  room_of "$file"
  from=$ROOM
  [[ -n $from ]] || continue
  line=0
  while IFS= read -r text; do
    line=$((line + 1))
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    include=${BASH_REMATCH[1]}
    checked=$((checked + 1))
    target_of "$file" "$include"
    to=$ROOM
    [[ -n $to ]] || continue
    may "$from" "$to" && continue
    if [[ -n ${exceptions["$file $to"]+set} ]]; then
      used["$file $to"]=1
      continue
    fi
    echo "$file:$line: $from -> $to (\"$include\") is not allowed"
    failures=$((failures + 1))
  done <"$file"
done < <(find src lab -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)

for entry in "${!exceptions[@]}"; do
  if [[ -z ${used[$entry]+set} ]]; then
    echo "note: rooms.txt allows ${entry/ / -> } but no such include is left: the entry can go"
  fi
done
if ((checked == 0)); then
  echo "no include found under src/ and lab/ of $root" >&2
  exit 1
fi
if ((failures > 0)); then
  echo "$failures forbidden include(s) of $checked; the rules: $rules"
  exit 1
fi
echo "$checked includes, every one allowed by $rules"
