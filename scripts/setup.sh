#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# setup.sh [GOAL...] — installs the Debian packages a goal needs, when they
# are missing. Fast and silent when everything is present.
#
#   firmware  the firmware images (CMake, Ninja, the Arm cross toolchain)
#   host      the host build: tests, tool, runner, benchmark
#   test      everything `make test` runs (host, clang, clang-tidy,
#             clang-format, Doxygen, gdb-multiarch); the default when no
#             goal is given, which is how the Makefile calls it
#   docs      the API reference (Doxygen)
#   flash     programming a board (openocd only)
#   all       test and flash
#
# Without apt (another distribution), it lists what a goal needs and stops.
set -euo pipefail

firmware=(cmake ninja-build make gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib)
host=("${firmware[@]}" g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libunicorn-dev libelf-dev
  libcli11-dev python3)
docs=(doxygen)
test=("${host[@]}" "${docs[@]}" clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14 gdb-multiarch strace)
flash=(openocd)

goals=("$@")
[ ${#goals[@]} -eq 0 ] && goals=(test)
packages=()
for goal in "${goals[@]}"; do
  case $goal in
  firmware) packages+=("${firmware[@]}") ;;
  host) packages+=("${host[@]}") ;;
  docs) packages+=("${docs[@]}") ;;
  test) packages+=("${test[@]}") ;;
  flash) packages+=("${flash[@]}") ;;
  all) packages+=("${test[@]}" "${flash[@]}") ;;
  *)
    echo "setup: unknown goal '$goal' (firmware, host, test, docs, flash, all)" >&2
    exit 2
    ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: no dpkg here; install the equivalents of these Debian packages: ${packages[*]}" >&2
  exit 1
fi
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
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
