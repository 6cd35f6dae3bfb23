#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the tools need.
# Idempotent: runs apt-get only when a package is missing. Needs root (or sudo).
set -euo pipefail

packages=(
  cmake ninja-build pkg-config
  clang-22 clang-tidy-22 libclang-rt-22-dev libfuzzer-22-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtinyxml2-dev libboost-dev
  libsqlite3-dev sqlite3
  libspeexdsp-dev
  libxmlsec1-dev libxmlsec1-openssl xmlsec1 libssl-dev openssl libxml2-dev
  libsndfile1-dev
  libcli11-dev nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
