#!/usr/bin/env bash
# Runs after `meshward-lab down`: nothing of the lab may be left on the
# machine — no namespace, link, firewall table, folder, mount or process.
set -u
leftovers=()
if ip netns list | grep -q '^mwlab-'; then
  leftovers+=("namespaces: $(ip netns list | grep '^mwlab-' | tr '\n' ' ')")
fi
if ip -o link show | grep -Eq ': (mwlab0|mwlv[0-9]+)[:@]'; then
  leftovers+=("links: $(ip -o link show | grep -Eo ': (mwlab0|mwlv[0-9]+)[:@]' | tr -d ':@' | tr '\n' ' ')")
fi
if nft list table inet mwlab >/dev/null 2>&1; then
  leftovers+=("nftables table inet mwlab")
fi
dir=${MESHWARD_LAB_DIR:-/run/meshward-lab}
if [[ -e $dir ]]; then
  leftovers+=("folder $dir")
fi
# Each machine's init (tini, PID 1 of the machine's own PID namespace) holds
# its PID, mount and UTS namespaces and the machine's mounts (/proc, /tmp,
# /run, /var/tmp, /var/log, /root, /etc/wireguard): none may outlive down.
for type in pid mnt uts; do
  held=$(lsns -n -t "$type" -o NS,COMMAND | grep -F 'tini -- sleep infinity' || true)
  if [[ -n $held ]]; then
    leftovers+=("$type namespaces: $held")
  fi
done
# Every process the lab starts names the lab's folder or runs inside one of
# its namespaces (which are gone, so their processes would show up here).
# The mesh interfaces (also the external client's tunnel) are wireguard-go
# processes for "meshward"; each machine's init is tini with a sleep.
procs=$(pgrep -af -- "$dir|meshward-lab (serve|echo)|wireguard-go meshward|tini -- sleep infinity" |
  grep -v -e "$0" -e pgrep || true)
if [[ -n $procs ]]; then
  leftovers+=("processes: $procs")
fi
if ((${#leftovers[@]})); then
  printf 'left behind: %s\n' "${leftovers[@]}"
  exit 1
fi
echo "nothing of the lab is left"
