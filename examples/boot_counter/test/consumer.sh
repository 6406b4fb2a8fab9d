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
  cp "$src/examples/boot_counter/main.c" "$src/examples/boot_counter/CMakeLists.txt" "$work/app/"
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
