#!/usr/bin/env bash
# What package.sh's install check stops on: a transcript of apt-get -s with
# a removal, a downgrade, an upgrade and a new package, then real simulations
# of two small packages, one that conflicts with an installed package (tini)
# and one that only depends on it.
#   test_install_check.sh scripts/apt_changes.sh
set -euo pipefail
# shellcheck source=scripts/apt_changes.sh
. "$1"
failed=0
expect() {
  local name=$1 want=$2 got=$3
  if [[ $got != "$want" ]]; then
    echo "FAIL $name"
    echo "  expected: ${want//$'\n'/ | }"
    echo "  got:      ${got//$'\n'/ | }"
    failed=1
  else
    echo "ok   $name"
  fi
}

transcript='Reading package lists...
The following packages will be REMOVED:
  tini
Remv tini [0.19.0-1+b3]
Inst libfoo [2.0-1] (1.9-3 Debian:12.8/stable [amd64])
Inst libbar [1.0-1] (1.0-2 Debian:12.8/stable [amd64])
Inst meshward-test (0.9.0 local-deb [amd64])
Conf meshward-test (0.9.0 local-deb [amd64])
Purg oldthing [3:1.2]'
expect "a transcript" "remove tini 0.19.0-1+b3
downgrade libfoo 2.0-1 to 1.9-3
remove oldthing 3:1.2" "$(install_problems <<<"$transcript")"
expect "only new and upgraded packages" "" "$(install_problems <<<'Inst libbar [1.0-1] (1.0-2 Debian:12.8/stable [amd64])
Inst meshward-test (0.9.0 local-deb [amd64])')"

# Real simulations, which change nothing.
tini=$(dpkg-query -W -f='${Version}' tini)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fake_deb() {
  local name=$1 relation=$2
  mkdir -p "$work/$name/DEBIAN"
  printf 'Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@example.com>\n%s\nDescription: test\n' \
    "$name" "$relation" >"$work/$name/DEBIAN/control"
  dpkg-deb --build "$work/$name" "$work/$name.deb" >/dev/null
  echo "$work/$name.deb"
}
simulate() {
  DEBIAN_FRONTEND=noninteractive apt-get install -s --no-install-recommends "$1" 2>&1
}
expect "a package that conflicts with tini" "remove tini $tini" \
  "$(simulate "$(fake_deb mw-conflicts-tini 'Conflicts: tini')" | install_problems)"
expect "a package that depends on tini" "" \
  "$(simulate "$(fake_deb mw-needs-tini 'Depends: tini')" | install_problems)"
exit "$failed"
