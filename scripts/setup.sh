#!/usr/bin/env bash
# Installs every Debian package that meshward-test needs to build, test and run
# its local lab, and the npm package that checks the CI examples. Safe to run
# again: apt-get and the npm check skip what is already there.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  SUDO=sudo
else
  SUDO=
fi

PACKAGES=(
  # toolchain
  g++ cmake make pkg-config git clang-format clang-tidy
  # the compiler cache every build goes through (cmake/Ccache.cmake)
  ccache
  # the clang-tidy gate of scripts/quality.sh (clang-tidy 14 cannot read <expected>)
  clang-tidy-16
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
  # insmod, which the end-to-end tests try as root inside a lab machine;
  # strace, which traces where the matrix looks for settings
  kmod strace
  # the check of the CI examples (examples/ci): yamllint, and node for the
  # GitHub workflow validator
  yamllint nodejs
)
# The GitHub Actions workflow validator, from npm.
ACTION_VALIDATOR=@action-validator/cli@0.6.0

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}"
# Debian's nodejs comes without npm; a nodejs from elsewhere may bring its own.
if ! command -v npm >/dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi
if ! npm ls -g --depth=0 "${ACTION_VALIDATOR%@*}" 2>/dev/null | grep -q "${ACTION_VALIDATOR##*@}"; then
  $SUDO npm install -g --no-fund --no-audit "$ACTION_VALIDATOR"
fi
