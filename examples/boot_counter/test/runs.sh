#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# runs.sh RUNNER IMAGE.elf WORKDIR RUNS [TOOL FIRST_SECTOR]
#
# Boots the boot_counter image RUNS times on the emulator runner, flash kept
# in WORKDIR/flash.bin from one boot to the next (starting erased). Boots 1 to
# 3 run one by one and must write the counter values 1, 2 and 3; the others
# run in one runner call, and a last boot must read RUNS - 1 and write RUNS.
# The compaction count the image keeps in id 2 must then be at least
# RUNS / 260 (a half of 2048 bytes holds about 250 counter records).
#
# With TOOL and FIRST_SECTOR, the region of the saved flash (the part's whole
# flash) is read back with the nvvars tool, told by the ELF where the region
# lies and how large the part is (--elf): the counter, the name and a sound
# verdict; the region must start at sector FIRST_SECTOR, and the tool must
# find it in the ELF by itself too.
set -euo pipefail
runner=$1 image=$2 work=$3 runs=$4 tool=${5:-} first=${6:-}

fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work"
flash=$work/flash.bin
rm -f "$flash"

boot() { # boot N [runner options]: one traced boot, output in $work/bootN.txt
  local n=$1; shift
  if ! "$runner" "$@" --flash "$flash" --save-flash "$flash" "$image" >"$work/boot$n.txt" 2>&1; then
    cat "$work/boot$n.txt"
    fail "boot $n did not reach the idle loop"
  fi
}
expect_written() { # expect_written N: boot N wrote the counter value N
  local hex
  hex=$(printf '0x%08X' "$1")
  grep -Eq "WriteDoubleWord\(0, $hex\) +LIBRARY_OK" "$work/boot$1.txt" || {
    cat "$work/boot$1.txt"
    fail "boot $1 did not write the counter $1 ($hex)"
  }
  echo "boot $1: counter $1 written"
}

for n in 1 2 3; do
  boot $n
  expect_written $n
done
grep -Eq 'WriteString\(1, "frdm-kl25z' "$work/boot1.txt" || fail "boot 1 did not store the device name"
grep -Eq 'ReadString\(1, buf, 17\) +LIBRARY_OK' "$work/boot3.txt" || fail "boot 3 did not read the device name"

if [ "$runs" -gt 4 ]; then
  bulk=$((runs - 4))
  "$runner" --quiet --runs "$bulk" --flash "$flash" --save-flash "$flash" "$image" >"$work/bulk.txt" 2>&1 ||
    { tail -20 "$work/bulk.txt"; fail "one of boots 4 to $((runs - 1)) failed"; }
  echo "boots 4 to $((runs - 1)): $bulk runs reached the idle loop"
fi
if [ "$runs" -gt 3 ]; then
  boot "$runs"
  grep -Eq "TryReadDoubleWord\(0, &value\) +LIBRARY_OK $(printf '0x%X' $((runs - 1)))\b" "$work/boot$runs.txt" ||
    { cat "$work/boot$runs.txt"; fail "boot $runs did not read the counter $((runs - 1))"; }
  expect_written "$runs"
  compactions=$(sed -nE 's/.*TryReadDoubleWord\(2, &value\) +LIBRARY_OK (0x[0-9A-F]+).*/\1/p' "$work/boot$runs.txt")
  [ -n "$compactions" ] || { cat "$work/boot$runs.txt"; fail "boot $runs found no compaction count"; }
  want=$((runs / 260))
  [ $((compactions)) -ge "$want" ] || fail "$((compactions)) compactions in $runs boots, expected at least $want"
  echo "boot $runs: counter $runs written after $((compactions)) compactions"
fi

if [ -n "$tool" ]; then
  # The saved flash is the part's whole flash, which says nothing of the
  # region: the firmware's ELF does.
  at=(--elf "$image")
  size=$(stat -c %s "$flash")
  want=$(arm-none-eabi-nm "$image" | awk '$3 == "__program_flash_size" { print $1 }')
  [ -n "$want" ] || fail "$image has no __program_flash_size symbol"
  [ "$size" -eq $((16#$want)) ] || fail "the saved flash is $size bytes, the part's flash $((16#$want))"
  got=$("$tool" "${at[@]}" get "$flash" 0 --as dword)
  [ "$got" = "$(printf '0x%08x (%u)' "$runs" "$runs")" ] || fail "the tool reads the counter as '$got', expected $runs"
  name=$("$tool" "${at[@]}" get "$flash" 1 --as string)
  [[ "$name" == '"frdm-kl25z\0'* ]] || fail "the tool reads the name as $name"
  "$tool" "${at[@]}" check "$flash" || fail "the tool finds the region unsound"
  "$tool" "${at[@]}" dump "$flash" >"$work/dump.txt"
  start=$(printf '%X' $((first * 1024)))
  grep -q "^region .*0x0*$start-" "$work/dump.txt" || { cat "$work/dump.txt"; fail "the dump does not show the region at 0x$start"; }
  "$tool" dump "$image" >"$work/dump-elf.txt"
  grep -q "^region .*0x0*$start-" "$work/dump-elf.txt" ||
    { cat "$work/dump-elf.txt"; fail "the tool did not take the region of $image from its symbols"; }
  echo "region from sector $first: counter $got, name $name, sound; the ELF places it at 0x$start"
fi
