#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages this project builds and tests with, when they
# are missing. Fast and silent when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libgtest-dev libgmock-dev libbenchmark-dev
  libunicorn-dev libelf-dev libcli11-dev
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14 python3
  doxygen
  gdb-multiarch strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "setup: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
