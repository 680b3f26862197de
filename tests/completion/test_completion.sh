#!/usr/bin/env bash
# The bash completions of the three programs: a few completions written out
# as a user sees them, and every command and option of each program's --help
# (and every lab fault and server operation the lab knows) offered by its
# completion, so that a new command is not forgotten there.
#
# Usage: test_completion.sh COMPLETIONS_DIR SOURCE_DIR MESHWARD_TEST MESHWARD_SUITE MESHWARD_LAB
set -uo pipefail
completions=$1 source=$2 harness=$3 suite=$4 lab=$5
failures=0
# The completions ask the programs for their commands, as installed ones would.
PATH="$(dirname "$harness"):$(dirname "$suite"):$(dirname "$lab"):$PATH"

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for program in meshward-test meshward-suite meshward-lab; do
  # shellcheck disable=SC1090
  source "$completions/$program" || fail "$program: the script does not load"
done

# Completes the command line "$*"; the last word is the one being completed
# (give '' for an empty one). Prints the offers sorted, on one line.
complete_line() {
  local program=$1
  local function
  function=$(complete -p "$program" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$function" "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | paste -sd' ' -
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  [[ $got == "$want" ]] || fail "'$*': got '$got', want '$want'"
}

# Every word of the list "$2" is among the offers for the line "${@:3}".
offered() {
  local what=$1 list=$2
  shift 2
  local got word
  got=" $(complete_line "$@") "
  for word in $list; do
    [[ $got == *" $word "* ]] || fail "'$*': $what '$word' is not offered"
  done
}

# --- a few completions, as a user sees them
expect "peerUpdate ping" meshward-test p
expect "ingress internetGateway" meshward-test --debug i
expect "--server" meshward-test peerUpdate --se
expect "" meshward-test ping --se
expect "clean dataplane deleteEgressSnapshot egress getapi getmasterkey ingress internetGateway peerUpdate ping relay" \
  meshward-test help ''
expect "" meshward-test -n ''
expect "getapi getmasterkey" meshward-suite ping get
expect "--repeat" meshward-suite --rep
expect "" meshward-suite --repeat ''
expect "down" meshward-lab "do"
expect "ee env" meshward-lab e
expect "--delay --dir" meshward-lab up --d
expect "false true" meshward-lab up --ee ''
expect "agent-stop" meshward-lab fault relay ag
expect "agent-stop drop-peer icmp-leak interface-down leak loss mtu no-forward no-nat sshd-stop" \
  meshward-lab --name lab2 fault relay ''
expect "node-gateway node-ingress" meshward-lab fault relay leak node
expect "1280 1400 576" meshward-lab fault relay mtu ''
expect "" meshward-lab fault relay mtu 1400 ''
expect "ignore refuse strip-peer" meshward-lab fault api ''
expect "extclientfile" meshward-lab fault api strip-peer ''
expect "--out" meshward-lab matrix --o
expect "createextclient creategateway createingress createinternetgateway createrelay" \
  meshward-lab fault api refuse create
expect "api" meshward-lab heal a
expect "node-gateway node-ingress" meshward-lab heal node
expect "false true" meshward-lab ee ''

# Folders and files, names with blanks kept whole.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/run folder"
touch "$scratch/run file.yaml"
expect "$scratch/run folder" meshward-suite --out "$scratch/run"
expect "$scratch/run folder" meshward-suite --explain "$scratch/run"
expect "$scratch/run file.yaml $scratch/run folder" meshward-test ping --config "$scratch/run"
expect "$scratch/run file.yaml $scratch/run folder" meshward-test ping --known-hosts "$scratch/run"
expect "$scratch/run file.yaml $scratch/run folder" meshward-suite --known-hosts "$scratch/run"
expect "$scratch/run folder" meshward-lab status --dir "$scratch/r"

# --- meshward-test: its commands and options, from its help
help=$("$harness" --help) || fail "meshward-test --help failed"
commands=$(sed -n '/^Available Commands:/,/^$/{/^  [A-Za-z]/s/^  \([A-Za-z]*\).*/\1/p}' <<<"$help")
[[ -n $commands ]] || fail "meshward-test --help lists no commands"
offered command "$commands" meshward-test ''
flags=$(sed -n '/^Flags:/,/^$/p' <<<"$help" | grep -oE -- '(^|[ ,])--?[A-Za-z_][A-Za-z_-]*' | tr -d ' ,')
offered option "$flags" meshward-test ping -
peer=$("$harness" peerUpdate --help | sed -n '/^Flags:/,/^$/p' | grep -oE -- '(^|[ ,])--?[A-Za-z_][A-Za-z_-]*' |
  tr -d ' ,')
[[ $peer == *--server* ]] || fail "meshward-test peerUpdate --help shows no --server"
offered option "$peer" meshward-test peerUpdate -

# --- meshward-suite: its options and scenarios, from its help
help=$("$suite" --help) || fail "meshward-suite --help failed"
flags=$(grep -oE -- '(^|[ ,])--?[A-Za-z_][A-Za-z_-]*' <<<"$help" | tr -d ' ,' | sort -u)
offered option "$flags" meshward-suite -
scenarios=$(tr '\n' ' ' <<<"$help" | grep -oE 'default: [^)]*\)' | tr -s ' ;:)' ' ' |
  sed 's/default //; s/also //' | tr ' ' '\n' | sort -u)
[[ $scenarios == *internetGateway* ]] || fail "meshward-suite --help lists no scenarios"
offered scenario "$scenarios" meshward-suite ''

# --- meshward-lab: commands and options from its help; faults and server
# operations from the lab's own lists
help=$("$lab" --help) || fail "meshward-lab --help failed"
commands=$(sed -n '/^Commands:/,/^$/{/^  [a-z]/s/^  \([a-z]*\).*/\1/p}' <<<"$help")
[[ $commands == *fault* ]] || fail "meshward-lab --help lists no commands"
offered command "$commands" meshward-lab ''
for command in $commands; do
  flags=$(grep -E "^  $command( |$)" <<<"$help" | grep -oE -- '--[a-z-]+')
  offered "$command option" "$flags" meshward-lab "$command" -
done
flags=$(grep -oE -- '--(dir|version)' <<<"$help" | sort -u)
offered option "$flags" meshward-lab status -
kinds=$(sed -n '/kFaultKinds = {/,/};/p' "$source/lab/lab/machine_faults.cpp" | grep -oE '"[a-z-]+"' | tr -d '"')
[[ $kinds == *agent-stop* ]] || fail "no fault kinds found in lab/lab/machine_faults.cpp"
offered "fault kind" "$kinds" meshward-lab fault relay ''
operations=$(grep -oE '\{ApiOperation::[A-Za-z]+, "[a-z_]+"\}' "$source/lab/fake_server/api_faults.cpp" |
  grep -oE '"[a-z_]+"' | tr -d '"')
[[ $operations == *getextclient* ]] || fail "no operations found in lab/fake_server/api_faults.cpp"
offered "server operation" "$operations" meshward-lab fault api refuse ''

if ((failures > 0)); then
  echo "$failures completion checks failed" >&2
  exit 1
fi
echo "completion: every check passed"
