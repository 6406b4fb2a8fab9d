#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# The out-of-tree consumer test: the boot_counter application built in its
# own folder, outside the nvvars tree, against a copy of that tree.
#
#   consumer.sh copy  SOURCE_TREE WORK    copies the tree (the files git knows,
#                                         changed or not) to WORK/nvvars, packs
#                                         it as WORK/nvvars.tar.gz with
#                                         scripts/dist.sh (`make dist`), and makes
#                                         the application folder WORK/app with
#                                         its own copy of the toolchain file
#   consumer.sh build WORK NAME [-DVAR=VALUE ...]
#                                         configures and builds WORK/app in
#                                         WORK/build-NAME with those settings;
#                                         the ELF must exist and hold nothing of
#                                         the C++ run-time
#   consumer.sh demo WORK                 builds the demonstration's calls
#                                         (tests/consumer_demo) in WORK/build-demo
#                                         at a consumer's defaults: no build
#                                         type, no link-time optimisation
#   consumer.sh guards WORK NAME          links the objects of build NAME with a
#                                         linker script that lacks .ramfunc and
#                                         with none: both links must fail
#   consumer.sh own-guards WORK NAME TOOL [-DVAR=VALUE ...]
#                                         build NAME has its own start-up and
#                                         linker script (BOOT_COUNTER_OWN_STARTUP,
#                                         configured with these settings); each
#                                         mistake stops at the build or the tool:
#                                         the script without nvvars_region.ld
#                                         does not link, the build without the
#                                         part size fails, 18 sectors fail at
#                                         configure, `nvvars set` refuses the
#                                         whole-flash BIN without --elf and
#                                         leaves it as it was, `make -n flash`
#                                         starts no programmer; RAM vectors
#                                         set without nvvars::startup warn
set -euo pipefail
cmd=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

case $cmd in
copy)
  src=$(cd "$2" && pwd) work=$3
  rm -rf "$work" && mkdir -p "$work/nvvars" "$work/app/cmake"
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
      tar --null --ignore-failed-read -T - -cf -) 2>/dev/null | tar -xf - -C "$work/nvvars"
  else
    tar -C "$src" --exclude=./build -cf - . | tar -xf - -C "$work/nvvars"
  fi
  [ -f "$work/nvvars/CMakeLists.txt" ] || fail "copy of $src is empty"
  # The release archive as `make dist` makes it, for the FetchContent build.
  "$src/scripts/dist.sh" "$src" "$work/nvvars.tar.gz"
  # The application: its sources and a copy of the toolchain file, which is
  # needed before any project() and so cannot come from the fetched tree.
  cp -r "$src/examples/boot_counter/main.c" "$src/examples/boot_counter/CMakeLists.txt" \
    "$src/examples/boot_counter/own_startup" "$work/app/"
  cp "$src/cmake/arm-none-eabi.cmake" "$work/app/cmake/"
  echo "tree copied to $work/nvvars, application in $work/app"
  ;;
build)
  work=$2 name=$3
  shift 3
  dir=$work/build-$name
  rm -rf "$dir"
  cmake -S "$work/app" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$work/app/cmake/arm-none-eabi.cmake" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; fail "configure of $name failed"; }
  cmake --build "$dir" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "build of $name failed"; }
  grep -i "warning" "$dir.build.log" && fail "the build of $name warns"
  elf=$dir/boot_counter.elf
  [ -f "$elf" ] || fail "no $elf after the build of $name"
  # Only a consumer's own targets: no demonstration image, test or tool.
  if find "$dir" -name 'demo_*.elf' -o -name '*_test' | grep -q .; then
    fail "build $name made targets of the nvvars tree itself"
  fi
  # No C++ run-time: no exception or RTTI support, no unwinder, no
  # static-object registration.
  if arm-none-eabi-nm "$elf" | grep -E '__cxa_|__gxx_|_Unwind_|__aeabi_unwind|_ZTI|_ZTV|operator new' ; then
    fail "$elf links C++ run-time support"
  fi
  exidx=$(arm-none-eabi-size -A "$elf" | awk '$1 == ".ARM.exidx" { print $2 }')
  [ "${exidx:-0}" -le 8 ] || fail "$elf has $exidx bytes of unwind tables"
  echo "$name: $elf built, $(stat -c %s "$dir/boot_counter.bin") bytes of flash image"
  ;;
demo)
  work=$2
  dir=$work/build-demo
  rm -rf "$dir"
  cmake -S "$work/nvvars/tests/consumer_demo" -B "$dir" -G Ninja -DNVVARS_SOURCE_DIR="$work/nvvars" \
    -DCMAKE_TOOLCHAIN_FILE="$work/app/cmake/arm-none-eabi.cmake" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; fail "configure of the demonstration failed"; }
  cmake --build "$dir" >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; fail "build of the demonstration failed"; }
  grep -q -- "-flto" "$dir/build.ninja" && fail "the demonstration's build uses link-time optimisation"
  [ -f "$dir/demo_onchip.elf" ] || fail "no $dir/demo_onchip.elf after the build"
  echo "demonstration built at a consumer's defaults: $dir/demo_onchip.elf"
  ;;
guards)
  work=$2 name=$3
  dir=$work/build-$name
  objs=$(find "$dir" -path '*boot_counter.dir*' -name '*.obj' -o -path '*nvvars_startup.dir*' -name '*.obj')
  libs="$(find "$dir" -name 'libnvvars_store.a') $(find "$dir" -name 'libnvvars_store_flash.a')"
  script=$(find "$dir" -name 'nvvars_startup.ld')
  flags="-mcpu=cortex-m0plus -mthumb --specs=nano.specs --specs=nosys.specs -Wl,--gc-sections"
  # A script of one's own that has no .ramfunc section in RAM.
  grep -v '__nvvars_ramfunc_in_ram' "$script" | sed '/\.ramfunc :/,/> RAM AT> FLASH/d' >"$dir/own.ld"
  # shellcheck disable=SC2086
  if arm-none-eabi-gcc $flags -nostartfiles -T"$dir/own.ld" $objs $libs -o "$dir/own.elf" >"$dir/own.log" 2>&1; then
    fail "a linker script without .ramfunc in RAM links the flash driver"
  fi
  grep -q "undefined reference to \`__nvvars_ramfunc_in_ram'" "$dir/own.log" ||
    { cat "$dir/own.log"; fail "the link without .ramfunc fails for another reason"; }
  echo "own linker script without .ramfunc: refused (undefined __nvvars_ramfunc_in_ram)"
  # The store alone, without nvvars::startup (the toolchain's default script).
  app=$(find "$dir" -path '*boot_counter.dir*' -name '*.obj')
  # shellcheck disable=SC2086
  if arm-none-eabi-gcc $flags $app $libs -o "$dir/bare.elf" >"$dir/bare.log" 2>&1; then
    fail "the store links without the start-up code"
  fi
  grep -q "__nvvars_ramfunc_in_ram" "$dir/bare.log" || { cat "$dir/bare.log"; fail "the bare link fails for another reason"; }
  echo "store without nvvars::startup: refused (undefined __nvvars_ramfunc_in_ram)"
  ;;
own-guards)
  work=$2 name=$3 tool=$4
  shift 4
  dir=$work/build-$name out=$work/guards-$name
  rm -rf "$out" && mkdir -p "$out"
  elf=$dir/boot_counter.elf
  [ -f "$elf" ] || fail "no $elf"
  # Without the fragment: the objects and libraries of the build, linked
  # with the application's script less its INCLUDE.
  script=$(sed -nE 's/^BOOT_COUNTER_LINKER_SCRIPT:FILEPATH=(.*)/\1/p' "$dir/CMakeCache.txt")
  [ -f "$script" ] || fail "no linker script in $dir/CMakeCache.txt"
  grep -v 'INCLUDE nvvars_region.ld' "$script" >"$out/nofragment.ld"
  objs=$(find "$dir" -path '*boot_counter.dir*' -name '*.obj')
  libs="$(find "$dir" -name 'libnvvars_store.a') $(find "$dir" -name 'libnvvars_store_flash.a')"
  flags="-mcpu=cortex-m0plus -mthumb --specs=nano.specs --specs=nosys.specs -nostartfiles -Wl,--gc-sections"
  # shellcheck disable=SC2086
  if arm-none-eabi-gcc $flags -T"$out/nofragment.ld" $objs $libs -o "$out/nofragment.elf" >"$out/nofragment.log" 2>&1; then
    fail "a linker script without nvvars_region.ld links the store"
  fi
  grep -q "undefined reference to \`__nvvars_region_reserved'" "$out/nofragment.log" ||
    { cat "$out/nofragment.log"; fail "the link without the fragment fails for another reason"; }
  echo "script without nvvars_region.ld: refused (undefined __nvvars_region_reserved)"
  # Without the part size, and with 18 sectors: the same settings less
  # NVVARS_PFLASH_SIZE, and with NVVARS_FLASH_COUNT_SECTOR=18.
  common=(-G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_TOOLCHAIN_FILE="$work/app/cmake/arm-none-eabi.cmake")
  nopart=()
  for setting in "$@"; do
    case $setting in -DNVVARS_PFLASH_SIZE=*) ;; *) nopart+=("$setting") ;; esac
  done
  cmake -S "$work/app" -B "$out/nopart" "${common[@]}" "${nopart[@]}" >"$out/nopart.log" 2>&1 ||
    { cat "$out/nopart.log"; fail "the configure without the part size failed"; }
  if cmake --build "$out/nopart" >>"$out/nopart.log" 2>&1; then
    fail "the build without NVVARS_PFLASH_SIZE links a region past the part's flash"
  fi
  grep -q "nvvars: the storage region ends past __nvvars_flash_end" "$out/nopart.log" ||
    { cat "$out/nopart.log"; fail "the build without the part size fails for another reason"; }
  echo "no NVVARS_PFLASH_SIZE: link refused ($(grep -o 'the storage region ends past [^:]*' "$out/nopart.log" | head -1))"
  if cmake -S "$work/app" -B "$out/sectors18" "${common[@]}" "$@" -DNVVARS_FLASH_COUNT_SECTOR=18 >"$out/sectors18.log" 2>&1; then
    fail "18 sectors configure"
  fi
  grep -q "NVVARS_FLASH_COUNT_SECTOR=18 must be even, 2 to 16" "$out/sectors18.log" ||
    { cat "$out/sectors18.log"; fail "the configure of 18 sectors fails for another reason"; }
  echo "18 sectors: refused at configure ($(grep -o 'must be even, 2 to 16' "$out/sectors18.log" | head -1))"
  # RAM vectors are nvvars::startup's: set with a start-up of one's own, the
  # configure says what that start-up must do; with nvvars::startup, nothing.
  cmake -S "$work/app" -B "$out/ramvec" "${common[@]}" "$@" -DNVVARS_RAM_VECTORS=ON >"$out/ramvec.log" 2>&1 ||
    { cat "$out/ramvec.log"; fail "the configure with NVVARS_RAM_VECTORS failed"; }
  grep -q "NVVARS_RAM_VECTORS=ON, but no target links nvvars::startup" "$out/ramvec.log" &&
    grep -q "256-byte-aligned block of RAM" "$out/ramvec.log" ||
    { cat "$out/ramvec.log"; fail "no warning of RAM vectors without nvvars::startup"; }
  cmake -S "$work/app" -B "$out/ramvec-startup" "${common[@]}" "${nopart[@]}" -DBOOT_COUNTER_OWN_STARTUP=OFF \
    -DNVVARS_RAM_VECTORS=ON >"$out/ramvec-startup.log" 2>&1 ||
    { cat "$out/ramvec-startup.log"; fail "the configure with nvvars::startup and NVVARS_RAM_VECTORS failed"; }
  if grep -q "NVVARS_RAM_VECTORS=ON, but" "$out/ramvec-startup.log"; then
    fail "RAM vectors warned of with nvvars::startup linked"
  fi
  echo "NVVARS_RAM_VECTORS without nvvars::startup: configure warns what the start-up must do"
  # The tool on the part's whole flash: nothing in a BIN says where the
  # region is; the ELF does.
  size=$((16#$(arm-none-eabi-nm "$elf" | awk '$3 == "__program_flash_size" { print $1 }')))
  arm-none-eabi-objcopy -O binary --gap-fill 0xff --pad-to "$size" "$elf" "$out/app.bin"
  cp "$out/app.bin" "$out/app.bin.orig"
  if "$tool" set "$out/app.bin" 0 7 --as dword >"$out/set.log" 2>&1; then
    fail "nvvars set wrote a whole-flash BIN without --elf: $(cat "$out/set.log")"
  fi
  cmp -s "$out/app.bin" "$out/app.bin.orig" || fail "the refused set changed $out/app.bin"
  grep -q -- "--elf FIRMWARE.elf" "$out/set.log" || { cat "$out/set.log"; fail "the refusal names no way out"; }
  "$tool" --elf "$elf" set "$out/app.bin" 0 7 --as dword >"$out/set-elf.log" 2>&1 ||
    { cat "$out/set-elf.log"; fail "nvvars --elf set failed"; }
  got=$("$tool" --elf "$elf" get "$out/app.bin" 0 --as dword 2>/dev/null)
  [ "$got" = "0x00000007 (7)" ] || fail "the set value reads $got"
  echo "whole-flash BIN: set refused without --elf, file unchanged; with --elf: $(grep -o 'region .*' "$out/set-elf.log" | head -1)"
  # make -n flash with a stand-in programmer that records its calls.
  printf '#!/bin/sh\necho "$*" >>"%s"\n' "$out/programmed" >"$out/programmer"
  chmod +x "$out/programmer"
  make -C "$work/nvvars" -n flash OPENOCD="$out/programmer" APP="$dir/boot_counter.hex" >"$out/flash-n.log" 2>&1 ||
    { cat "$out/flash-n.log"; fail "make -n flash failed"; }
  [ ! -e "$out/programmed" ] || fail "make -n flash ran the programmer: $(cat "$out/programmed")"
  make -C "$work/nvvars" --no-print-directory flash OPENOCD="$out/programmer" APP="$dir/boot_counter.hex" \
    >"$out/flash.log" 2>&1 || { cat "$out/flash.log"; fail "make flash failed"; }
  grep -q "program $dir/boot_counter.hex" "$out/programmed" || fail "make flash did not run the stand-in programmer"
  echo "make -n flash: no programmer call; make flash: one"
  ;;
same-store)
  # consumer.sh same-store WORK A B: the store library of builds A and B has
  # the same code size.
  work=$2
  sizes=()
  for name in "$3" "$4"; do
    lib=$(find "$work/build-$name" -name 'libnvvars_store.a')
    sizes+=("$(arm-none-eabi-size -t "$lib" | awk '/TOTALS/ { print $1 }')")
  done
  [ "${sizes[0]}" = "${sizes[1]}" ] || fail "the store's .text is ${sizes[0]} bytes in $3, ${sizes[1]} in $4"
  echo "store .text ${sizes[0]} bytes in $3 and in $4"
  ;;
*)
  fail "unknown command $cmd"
  ;;
esac
