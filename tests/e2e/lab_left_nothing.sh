#!/usr/bin/env bash
# Runs after `meshward-lab down` of every lab named on the command line (no
# name: the default lab): nothing of them may be left on the machine — no
# namespace, link, firewall table, folder, lock, mount, cgroup or process.
# Other labs may be running on the same host: what belongs to them is not
# counted.
#
# A lab's names (as meshward-lab gives them): the default lab has namespaces
# mwlab-MACHINE, the bridge mwlab0, links mwlvN, the tables inet mwlab and
# bridge mwlab and the folder /run/meshward-lab; lab NAME has mw-NAME-MACHINE,
# mw-NAME, mw-NAME-N, inet and bridge mw_NAME and /run/meshward-lab-NAME.
# A lab's cgroup is meshward-lab (meshward-lab-NAME), with one per machine
# in it: at the top of cgroup v2, or below the cgroup of whoever ran up in
# the memory and pids hierarchies of v1; its folder is a tmpfs of its own.
set -u
labs=("$@")
((${#labs[@]})) || labs=("")
leftovers=()
checked_dirs=()

for lab in "${labs[@]}"; do
  if [[ -z $lab ]]; then
    ns_re='^mwlab-' link_re='^(mwlab0|mwlv[0-9]+)$' table=mwlab
    dir=${MESHWARD_LAB_DIR:-/run/meshward-lab} lock=/run/meshward-lab.lock title='the default lab'
  else
    ns_re="^mw-$lab-" link_re="^mw-$lab(-[0-9]+)?$" table=mw_$lab
    dir=/run/meshward-lab-$lab lock=/run/meshward-lab-$lab.lock title="lab $lab"
  fi
  checked_dirs+=("$dir")
  namespaces=$(ip netns list | cut -d' ' -f1 | grep -E "$ns_re" | tr '\n' ' ')
  [[ -z $namespaces ]] || leftovers+=("$title: namespaces $namespaces")
  links=$(ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | grep -E "$link_re" | tr '\n' ' ')
  [[ -z $links ]] || leftovers+=("$title: links $links")
  for family in inet bridge; do
    if nft list table "$family" "$table" >/dev/null 2>&1; then
      leftovers+=("$title: nftables table $family $table")
    fi
  done
  [[ ! -e $dir ]] || leftovers+=("$title: folder $dir")
  cgroup=meshward-lab${lab:+-$lab}
  while read -r folder; do
    leftovers+=("$title: cgroup $folder")
  done < <(find /sys/fs/cgroup -maxdepth 8 -type d -name "$cgroup" 2>/dev/null)
  # Mount points as mountinfo writes them (field 5); lab folders have no blanks.
  while read -r point; do
    leftovers+=("$title: mount $point")
  done < <(awk -v dir="$dir" '$5 == dir || index($5, dir "/") == 1 {print $5}' /proc/self/mountinfo)
  [[ ! -e $lock ]] || leftovers+=("$title: lock file $lock")
done
[[ ! -e /run/meshward-lab.blocks.lock ]] || leftovers+=("lock file /run/meshward-lab.blocks.lock")

# Whether a process may be one of the checked labs': not when it lives in a
# network namespace that is still there (another lab's: the checked labs have
# none left), nor when its command line names another lab's folder. A process
# of a removed namespace, or in the host's, that runs a lab program counts.
mine() {
  local pid=$1 ns args
  ns=$(ip netns identify "$pid" 2>/dev/null)
  [[ -z $ns ]] || return 1
  args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  local folder_re='/run/meshward-lab(-[a-z0-9]+)?( |/|$)'
  if [[ $args =~ $folder_re ]]; then
    local named=${BASH_REMATCH[0]%[ /]}
    local d
    for d in "${checked_dirs[@]}"; do
      [[ $named != "$d" ]] || return 0
    done
    return 1
  fi
  return 0
}

# Each machine's init (tini, PID 1 of the machine's own PID namespace) holds
# its PID, mount and UTS namespaces and the machine's mounts (/proc, /tmp,
# /run, /var/tmp, /var/log, /root, /etc/wireguard): none may outlive down.
for type in pid mnt uts; do
  while read -r ns pid command; do
    if mine "$pid"; then
      leftovers+=("$type namespace $ns of pid $pid: $command")
    fi
  done < <(lsns -n -t "$type" -o NS,PID,COMMAND | grep -F 'tini -- sleep infinity')
done
# Every process a lab starts names its folder, or runs inside one of its
# namespaces: the lab's servers and echo service, the mesh interfaces (also
# the external client's tunnel: wireguard-go for "meshward"), each machine's
# init (tini with a sleep).
dirs_re=$(printf '%s( |/|$)|' "${checked_dirs[@]}")
while read -r pid command; do
  if [[ $pid != "$$" ]] && mine "$pid"; then
    leftovers+=("process $pid: $command")
  fi
done < <(pgrep -af -- "${dirs_re}meshward-lab (serve|echo)|wireguard-go meshward|tini -- sleep infinity" |
  grep -v -e "$0" -e pgrep)

if ((${#leftovers[@]})); then
  printf 'left behind: %s\n' "${leftovers[@]}"
  exit 1
fi
echo "nothing of the labs is left"
