#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# What an existing firmware project meets when it takes in the store, tried on
# the objects of a consumer build (consumer.sh build WORK NAME).
#
#   integration.sh headers WORK
#       an application whose vendor SDK target brings its own MKL25Z4.h,
#       main.h and system_MKL25Z4.h, linked after nvvars::store and
#       nvvars::startup, builds and gets its own headers
#   integration.sh region WORK NAME TOOL RUNNER
#       code or data inside the storage region: with nvvars_region.ld in the
#       linker script the link fails and names the region; with a script
#       without it (an SDK script whose flash runs to the end of the part),
#       the runner and `nvvars check` refuse the ELF and name the section
#   integration.sh ramfunc WORK NAME RUNNER
#       a start-up that does not copy .ramfunc to RAM: the runner stops at the
#       first instruction run from it and names the likely cause; the
#       sequence placed inside .data instead runs clean
#   integration.sh provision WORK NAME TOOL RUNNER
#       a count set into the application's own HEX file, and into a
#       whole-flash BIN made from its ELF, boots from that file on the runner
#       and reads one more afterwards
set -euo pipefail
cmd=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
flags="-mcpu=cortex-m0plus -mthumb --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections -nostartfiles"

# objects_of DIR: the application's and the start-up's objects and the store's
# libraries of a consumer build.
objects_of() {
  local dir=$1
  find "$dir" \( -path '*boot_counter.dir*' -o -path '*nvvars_startup.dir*' \) -name '*.obj' | sort
  find "$dir" -name 'libnvvars_store.a' -o -name 'libnvvars_store_flash.a' | sort
}

case $cmd in
headers)
  work=$2
  app=$work/sdk_app
  rm -rf "$app" && mkdir -p "$app/vendor"
  cat >"$app/vendor/MKL25Z4.h" <<'H'
/* A vendor SDK's device header: not the store's. */
#define VENDOR_DEVICE_HEADER 1
typedef struct { volatile unsigned PCR[32]; } PORT_Type;
#define PORTB ((PORT_Type *)0x4004A000u)
H
  printf '#define VENDOR_MAIN_H 1\n' >"$app/vendor/main.h"
  printf '#define VENDOR_SYSTEM_H 1\n' >"$app/vendor/system_MKL25Z4.h"
  cat >"$app/main.c" <<'C'
#include "nvvars.h"

#include "MKL25Z4.h"
#include "main.h"
#include "system_MKL25Z4.h"

#if !defined(VENDOR_DEVICE_HEADER) || !defined(VENDOR_MAIN_H) || !defined(VENDOR_SYSTEM_H)
#error "the store's include folders hid the application's own headers"
#endif

int main(void)
{
    (void)Mount();
    (void)WriteByte(1, (uint8_t)PORTB->PCR[0]);
    for (;;) {
    }
}
C
  cat >"$app/CMakeLists.txt" <<M
cmake_minimum_required(VERSION 3.25)
project(sdk_app C)
add_subdirectory(\${NVVARS_SOURCE_DIR} nvvars)
add_library(vendor_sdk INTERFACE)
target_include_directories(vendor_sdk INTERFACE \${CMAKE_CURRENT_SOURCE_DIR}/vendor)
add_executable(sdk_app main.c)
target_compile_options(sdk_app PRIVATE -Wall -Wextra -Werror)
target_link_libraries(sdk_app PRIVATE nvvars::store nvvars::startup vendor_sdk)
M
  dir=$work/build-sdk_app
  rm -rf "$dir"
  cmake -S "$app" -B "$dir" -G Ninja -DNVVARS_SOURCE_DIR="$work/nvvars" \
    -DCMAKE_TOOLCHAIN_FILE="$work/app/cmake/arm-none-eabi.cmake" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; fail "configure of the SDK application failed"; }
  cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "the SDK application does not build"; }
  echo "vendor SDK headers: the application's own MKL25Z4.h, main.h and system_MKL25Z4.h, built"
  ;;
region)
  work=$2 name=$3 tool=$4 runner=$5
  dir=$work/build-$name out=$work/region-$name
  rm -rf "$out" && mkdir -p "$out"
  mapfile -t objs < <(objects_of "$dir")
  script=$(find "$dir" -name 'nvvars_startup.ld')
  start=$(sed -nE 's/^__storage_region_start = (.*);$/\1/p' "$script")
  start=$((start))
  printf '__attribute__((used, section(".apptable"))) const unsigned gAppTable[4] = {1, 2, 3, 4};\n' >"$out/table.c"
  printf 'const unsigned char gBigTable[%u] = {1};\n' $((start + 0x1000)) >"$out/big.c"
  for src in table big; do
    arm-none-eabi-gcc $flags -Os -c "$out/$src.c" -o "$out/$src.o"
  done
  at=$(printf '0x%X' "$start")
  inside=$(printf '0x%X' $((start + 0x100)))
  link() { # link OUT SCRIPT OBJECTS...: the consumer's objects and these
    local out=$1 ld=$2
    shift 2
    # shellcheck disable=SC2086
    arm-none-eabi-gcc $flags -T"$ld" "${objs[@]}" "$@" -o "$out/$elf.elf" >"$out/$elf.log" 2>&1
  }
  refused() { # refused ELF SECTION: the runner and the tool refuse it, naming the section
    local prog msg rc
    for prog in "$runner --quiet" "$tool check"; do
      set +e
      # shellcheck disable=SC2086
      msg=$($prog "$1" 2>&1)
      rc=$?
      set -e
      [ $rc -eq 2 ] || fail "$prog accepted $1 (exit $rc): $msg"
      echo "$msg" | grep -q "section $2 .*inside the storage region" || fail "$prog: $msg"
    done
    echo "$(basename "$1") refused by the runner and the tool: ${msg#*: }"
  }
  table=("$out/table.o" -Wl,--undefined=gAppTable)
  big=("$out/big.o" -Wl,--undefined=gBigTable)
  # The store's linker script includes nvvars_region.ld: a section placed
  # inside the region, and code that grows into it, fail the link, which
  # names the region's section.
  # An SDK-style script, whose flash runs to the end of the part, with it.
  sed -E 's/(FLASH \(rx\) *: *ORIGIN = 0x00000000, LENGTH = ).*/\10x20000/; /__flash_image_end <= __storage_region_start/,+1d' \
    "$script" >"$out/sdk.ld"
  for case in "placed|$script|${table[*]} -Wl,--section-start=.apptable=$inside" "big|$out/sdk.ld|${big[*]}"; do
    IFS='|' read -r elf ld extra <<<"$case"
    # shellcheck disable=SC2086
    if link "$out" "$ld" $extra; then
      fail "$elf links with nvvars_region.ld"
    fi
    grep -q "overlaps section .*\.storage_region\|section \.storage_region .*overlaps" "$out/$elf.log" ||
      { cat "$out/$elf.log"; fail "the failed link of $elf does not name the region"; }
    echo "$elf: link refused: $(grep -o 'section .*overlaps.*' "$out/$elf.log" | head -1)"
  done
  # A section that starts exactly where the region does links (ld takes
  # sections of one start address for overlays and checks none of them):
  # the runner and the tool refuse the image.
  elf=at_start
  link "$out" "$script" "${table[@]}" -Wl,--section-start=.apptable="$at" ||
    { cat "$out/$elf.log"; fail "$elf does not link"; }
  refused "$out/$elf.elf" .apptable
  # The SDK script without the fragment's reservation and symbols, but
  # with the symbol the store links against defined by hand (a script
  # without it does not link at all, consumer.sh own-startup): both link,
  # and the runner and the tool refuse them.
  sed -E '/^__storage_/d; /^\.storage_region/,/^}/d; /nvvars: the load image/d; /LOADADDR\(\.data\) \+ SIZEOF/d;
    /^ASSERT\(DEFINED\(__nvvars_flash_end\)/,+1d; /^ASSERT\(__storage_region_end <=/,+1d' \
    "$out/sdk.ld" >"$out/sdk_plain.ld"
  grep -q '__nvvars_region_reserved = 1;' "$out/sdk_plain.ld" || fail "no __nvvars_region_reserved in $out/sdk.ld"
  for case in "placed_plain|.apptable|${table[*]} -Wl,--section-start=.apptable=$at" "big_plain|.text|${big[*]}"; do
    IFS='|' read -r elf section extra <<<"$case"
    # shellcheck disable=SC2086
    link "$out" "$out/sdk_plain.ld" $extra || { cat "$out/$elf.log"; fail "$elf does not link"; }
    refused "$out/$elf.elf" "$section"
  done
  ;;
ramfunc)
  work=$2 name=$3 runner=$4
  dir=$work/build-$name out=$work/ramfunc-$name
  rm -rf "$out" && mkdir -p "$out"
  mapfile -t objs < <(objects_of "$dir")
  script=$(find "$dir" -name 'nvvars_startup.ld')
  # The start-up copies __ramfunc_start to __ramfunc_end: an empty range.
  sed -E 's/__ramfunc_end = \.;/__ramfunc_end = __ramfunc_start;/' "$script" >"$out/nocopy.ld"
  grep -q '__ramfunc_end = __ramfunc_start;' "$out/nocopy.ld" || fail "no __ramfunc_end in $script"
  # shellcheck disable=SC2086
  arm-none-eabi-gcc $flags -T"$out/nocopy.ld" "${objs[@]}" -o "$out/nocopy.elf" >"$out/link.log" 2>&1 ||
    { cat "$out/link.log"; fail "the image does not link"; }
  set +e
  msg=$("$runner" --quiet "$out/nocopy.elf" 2>&1)
  rc=$?
  set -e
  [ $rc -eq 1 ] || fail "the runner ran the image (exit $rc): $msg"
  echo "$msg" | grep -q "the start-up did not copy .ramfunc to RAM" || fail "no hint: $msg"
  echo "start-up without the .ramfunc copy: ${msg##*: run 1 failed: }"
  # The variant many projects have: the driver's sequence inside .data, which
  # the start-up copies anyway.
  sed -E 's/\*\(\.data \.data\.\* /*(.ramfunc .ramfunc.*) &/' "$script" >"$out/indata.ld"
  grep -q '(.ramfunc .ramfunc.\*) \*(.data' "$out/indata.ld" || fail "no .data input in $script"
  # shellcheck disable=SC2086
  arm-none-eabi-gcc $flags -T"$out/indata.ld" "${objs[@]}" -o "$out/indata.elf" >"$out/link.log" 2>&1 ||
    { cat "$out/link.log"; fail "the .data variant does not link"; }
  "$runner" --quiet --runs 2 "$out/indata.elf" >"$out/indata.txt" 2>&1 || { cat "$out/indata.txt"; fail "the .data variant fails"; }
  echo ".ramfunc inside .data: two boots run clean"
  ;;
provision)
  work=$2 name=$3 tool=$4 runner=$5
  dir=$work/build-$name out=$work/provision-$name
  rm -rf "$out" && mkdir -p "$out"
  elf=$dir/boot_counter.elf
  cp "$dir/boot_counter.hex" "$out/app.hex"
  # A whole-flash BIN of the part: the image padded with erased bytes.
  size=$((16#$(arm-none-eabi-nm "$elf" | awk '$3 == "__program_flash_size" { print $1 }')))
  arm-none-eabi-objcopy -O binary --gap-fill 0xff --pad-to "$size" "$elf" "$out/app.bin"
  [ "$(stat -c %s "$out/app.bin")" -eq "$size" ] || fail "app.bin is not the part's $size bytes"
  for file in app.hex app.bin; do
    "$tool" --elf "$elf" set "$out/$file" 0 --as dword 41 >/dev/null
    "$runner" --flash "$out/$file" --save-flash "$out/$file" "$elf" >"$out/$file.run" 2>&1 ||
      { cat "$out/$file.run"; fail "boot from $file failed"; }
    grep -Eq 'TryReadDoubleWord\(0, &value\) +LIBRARY_OK 0x29\b' "$out/$file.run" ||
      { cat "$out/$file.run"; fail "the boot from $file did not read 41"; }
    got=$("$tool" --elf "$elf" get "$out/$file" 0 --as dword)
    [ "$got" = "0x0000002a (42)" ] || fail "$file reads $got after the boot, expected 42"
    echo "$file: 41 set with the tool, booted on the runner, reads $got"
  done
  head -c 4 "$out/app.hex" | grep -q '^:' || fail "app.hex is no longer Intel HEX"
  ;;
*)
  fail "unknown command $cmd"
  ;;
esac
