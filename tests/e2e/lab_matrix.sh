#!/usr/bin/env bash
# Runs the must-fail matrix on the lab that CTest handed the test
# (CTEST_RESOURCE_GROUP_0_LAB), or on the lab MESHWARD_LAB_NAME names.
#   lab_matrix.sh MESHWARD_LAB OUT subset   the CI part (below)
#   lab_matrix.sh MESHWARD_LAB OUT subset1  its first half, subset2 the second
#   lab_matrix.sh MESHWARD_LAB OUT full     every cell
# OUT is emptied first; the matrix writes matrix.html and matrix.md there.
# Exit status: the matrix's (1 on any red cell), or 1 when a report is missing.
set -u
lab=$1 out=$2 which=${3:-subset}
# Every scenario and every fault kind at least once: interface-down,
# drop-peer, loss, mtu (ping, where it stays true); every dataplane cell:
# healthy, mtu, leak, icmp-leak, interface-down, drop-peer; api ignore
# (peerUpdate); no-forward (egress); healthy, agent-stop (relay); sshd-stop,
# api strip-peer (ingress); no-nat (internetGateway); api refuse (clean).
subset=(
  ping/interface-down@relayed
  ping/drop-peer@relay
  ping/loss@ingress
  ping/mtu@ingress
  dataplane/healthy
  dataplane/mtu@ingress
  dataplane/leak@node-gateway
  dataplane/icmp-leak@node-gateway
  dataplane/interface-down@relayed
  dataplane/drop-peer@egress
  peerUpdate/api-ignore-updatenode
  egress/no-forward@egress
  relay/healthy
  relay/agent-stop@relayed
  ingress/sshd-stop@extclient
  ingress/api-strip-peer-extclientfile
  internetGateway/no-nat@node-gateway
  clean/api-refuse-deletegateway
)
cells=()
case $which in
  subset) cells=("${subset[@]}") ;;
  subset1) cells=("${subset[@]:0:9}") ;;
  subset2) cells=("${subset[@]:9}") ;;
  full) ;;
  *) echo "lab_matrix.sh: subset or full, not $which" >&2; exit 2 ;;
esac
# CTest hands the lab as "id:NAME,slots:1".
if [[ -n ${CTEST_RESOURCE_GROUP_0_LAB:-} ]]; then
  group=${CTEST_RESOURCE_GROUP_0_LAB#id:}
  export MESHWARD_LAB_NAME=${group%%,*}
fi
rm -rf -- "$out"
start=$(date +%s)
# The scenarios wait for convergence, as meshward-suite does by default; a
# change that never arrives (the faults) ends its wait after 30 s, as long as
# the fixed waits last, so that a must-fail cell's false comes no later.
"$lab" matrix --out "$out" --deadline 30 "${cells[@]}"
status=$?
echo "matrix ($which) took $(($(date +%s) - start)) s; exit status $status"
for report in matrix.html matrix.md; do
  if [[ ! -s $out/$report ]]; then
    echo "the matrix wrote no $report in $out" >&2
    status=1
  fi
done
exit "$status"
