#!/usr/bin/env bash
# Builds the Debian package from a finished build, checks it with lintian,
# installs it, runs the installed programs from /usr/bin, finds the manual
# page, and removes the package again with whatever its installation pulled
# in, and nothing else. The install is simulated first: when it would remove
# or downgrade any installed package, the script stops before installing. So
# is the purge: when it would remove any other package, the script stops and
# leaves the system as it is. Needs root. Usage: scripts/package.sh
# [BUILD_DIR] (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/apt_changes.sh
. scripts/apt_changes.sh
BUILD_DIR=$(realpath "${1:-${BUILD_DIR:-build}}")
PACKAGE=meshward-test

if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q 'ok installed'; then
  echo "package.sh: $PACKAGE is installed already; it would be replaced and removed." >&2
  echo "package.sh: remove it first (apt-get purge $PACKAGE)." >&2
  exit 1
fi

echo "== Debian package"
rm -f "$BUILD_DIR"/"$PACKAGE"_*.deb
(cd "$BUILD_DIR" && cpack -G DEB)
debs=("$BUILD_DIR"/"$PACKAGE"_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "package.sh: expected one ${PACKAGE}_*.deb in $BUILD_DIR" >&2
  exit 1
fi
deb=${debs[0]}
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"
# The Depends CPack wrote holds every package of packaging/depends.
depends=$(dpkg-deb -f "$deb" Depends)
while read -r wanted; do
  [[ -z $wanted || $wanted == \#* ]] && continue
  if ! grep -Eq "(^|, )$wanted( |,|$)" <<<"$depends"; then
    echo "package.sh: the package's Depends lacks $wanted (packaging/depends): $depends" >&2
    exit 1
  fi
done <packaging/depends

echo "== lintian"
lintian --fail-on error --info "$deb"

echo "== simulated install"
# What installing would change, before anything is: no installed package may
# be removed or downgraded for it.
if ! simulated=$(DEBIAN_FRONTEND=noninteractive apt-get install -s --no-install-recommends "$deb" 2>&1); then
  echo "package.sh: apt-get cannot simulate installing $deb:" >&2
  echo "$simulated" >&2
  exit 1
fi
grep -E '^(Inst|Remv|Purg) ' <<<"$simulated" || true
problems=$(install_problems <<<"$simulated")
if [[ -n $problems ]]; then
  echo "package.sh: installing $deb would change installed packages:" >&2
  while read -r problem; do
    echo "package.sh:   $problem" >&2
  done <<<"$problems"
  echo "package.sh: nothing was installed or removed" >&2
  exit 1
fi

echo "== install, run, remove"
before=$(mktemp /tmp/meshward-packages.XXXXXX)
dpkg-query -W -f='${Package}\n' | sort >"$before"
# Purges exactly the packages named (one a line), after simulating it: when
# the purge would remove any other package (one that came to depend on them
# meanwhile), it stops and leaves the system as it is.
purge_only() {
  local wanted=$1 simulated extra
  # shellcheck disable=SC2086 # one word per package
  if ! simulated=$(DEBIAN_FRONTEND=noninteractive apt-get -s purge $wanted); then
    echo "package.sh: apt-get cannot simulate purging:" "${wanted//$'\n'/ }" >&2
    return 1
  fi
  extra=$(comm -23 \
    <(awk '$1 == "Purg" || $1 == "Remv" { sub(/:.*/, "", $2); print $2 }' <<<"$simulated" | sort -u) \
    <(sort -u <<<"$wanted"))
  if [[ -n $extra ]]; then
    echo "package.sh: purging what the installation added would also remove:" "${extra//$'\n'/ }" >&2
    echo "package.sh: nothing was removed; still installed:" "${wanted//$'\n'/ }" >&2
    return 1
  fi
  # shellcheck disable=SC2086 # one word per package
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $wanted >/dev/null
}

cleanup() {
  trap - EXIT
  local added
  added=$(comm -13 "$before" <(dpkg-query -W -f='${Package}\n' | sort))
  rm -f "$before"
  if [[ -n $added ]]; then
    purge_only "$added"
  fi
}
trap cleanup EXIT

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
# From a directory that has nothing of the project in it.
cd /
/usr/bin/meshward-test --help >/dev/null
/usr/bin/meshward-lab --help >/dev/null
/usr/bin/meshward-lab --version
/usr/bin/meshward-suite --help >/dev/null
/usr/bin/meshward-suite --version
for program in meshward-test meshward-lab meshward-suite; do
  man -w "$program"
done
cleanup
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q 'ok installed'; then
  echo "package.sh: $PACKAGE is still installed" >&2
  exit 1
fi
echo "package: built, lintian clean of errors, installed, ran, removed"
