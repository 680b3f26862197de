#!/usr/bin/env bash
# Installs every Debian package that meshward-test needs to build, test and run
# its local lab. Safe to run again: apt-get skips what is already there.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi

PACKAGES=(
  # toolchain
  g++ cmake make pkg-config git clang-format clang-tidy
  # fuzzing (libFuzzer) and the sanitizer runs of scripts/quality.sh
  clang-16 libclang-rt-16-dev
  # libraries
  libssh-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev
  libcli11-dev libcpp-httplib-dev libfmt-dev libssl-dev zlib1g-dev
  libbrotli-dev libgtest-dev libgmock-dev libbenchmark-dev
  # manual pages and the Debian package (scripts/package.sh)
  help2man lintian dpkg-dev file man-db
  # test fixtures and the local lab
  openssh-server openssh-client wireguard-go wireguard-tools iproute2
  iputils-ping curl nftables procps util-linux time
  # meshward-suite: its junit.xml, and the browser that renders its report in the tests
  libpugixml-dev chromium
  # each lab machine's init (PID 1 of its PID namespace)
  tini
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
