#!/usr/bin/env bash
# Installs the Debian 12 packages this node builds, tests and fuzzes with.
# Idempotent and non-interactive; run as root on a fresh machine.
set -euo pipefail

packages=(
  build-essential cmake git pkg-config
  libboost-fiber1.74-dev libboost-context1.74-dev libboost-filesystem1.74-dev
  libboost-program-options1.74-dev libboost-system1.74-dev libboost1.74-dev
  libleveldb-dev libsnappy-dev
  protobuf-compiler libprotobuf-dev
  libjsoncpp-dev
  libgoogle-glog-dev libgflags-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  curl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
