# shellcheck shell=bash
# Sourced by scripts/package.sh (and its test): reading what apt-get -s says
# it would do.

# Reads an "apt-get -s install" transcript on standard input and prints one
# line for each installed package it would remove ("remove tini 0.19.0-1")
# or downgrade ("downgrade libfoo 2.0-1 to 1.0-1"); nothing when it would
# only add or upgrade packages.
install_problems() {
  local word package old new rest
  while read -r word package old new rest; do
    case $word in
      Remv | Purg)
        # "Remv tini [0.19.0-1+b3]"
        old=${old#[}
        echo "remove $package ${old%]}"
        ;;
      Inst)
        # "Inst pkg [old] (new release [arch])" replaces a version; a new
        # package has no [old].
        [[ $old == \[* ]] || continue
        old=${old#[} old=${old%]} new=${new#(}
        if dpkg --compare-versions "$new" lt "$old"; then
          echo "downgrade $package $old to $new"
        fi
        ;;
    esac
  done
}
