#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ clang clang-14 libclang-rt-14-dev clang-format pkg-config
  # libraries
  libssl-dev zlib1g-dev libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libfmt-dev
  ca-certificates
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libhiredis-dev
  # real peers started by the tests
  redis-server redis-tools dante-server tinyproxy microsocks openssl iproute2 util-linux mount
  python3
  # the profile tests read the agent's profiles with `go tool pprof`
  golang-go
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
script_name=install-deps
source "$(dirname "$0")/local-peers.sh"
apt_install_quietly "${missing[@]}"
