#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Interrupts during flash commands, with the boot_counter image built with
# its SysTick handler in flash: PLAIN without NVVARS_MASK_INTERRUPTS, MASKED
# with it.
#
#   irq.sh image PLAIN.elf MASKED.elf
#       what the images themselves must show: the application's
#       SysTick_Handler is in vector 15 (the start-up's handlers are weak),
#       and only the masked image's RAM-resident command sequence saves
#       PRIMASK, masks (cpsid i) before it launches the command and writes
#       PRIMASK back after the wait
#   irq.sh run RUNNER PLAIN.elf MASKED.elf WORK
#       on the emulator, with flash commands that take a while (--polls): the
#       plain image must fail with the flash fetch of the handler, the masked
#       one must run clean. Skipped (exit 77) while the runner does not
#       deliver SysTick.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

sequence() { # the disassembly of the RAM-resident command sequence
  arm-none-eabi-objdump -d -j .ramfunc "$1" | sed -n '/wflash_command_sequence.*>:$/,/^$/p'
}

case $1 in
image)
  plain=$2 masked=$3
  for elf in "$plain" "$masked"; do
    handler=$(arm-none-eabi-nm "$elf" | awk '$3 == "SysTick_Handler" { print $1 }')
    fallback=$(arm-none-eabi-nm "$elf" | awk '$3 == "Default_Handler" { print $1 }')
    [ -n "$handler" ] || fail "$elf has no SysTick_Handler"
    vector=$(od -An -tx4 -j $((15 * 4)) -N 4 "${elf%.elf}.bin" | tr -d ' ')
    [ $((0x$vector)) -eq $((0x$handler | 1)) ] ||
      fail "$elf: vector 15 is 0x$vector, the application's SysTick_Handler is at 0x$handler"
    [ "$handler" != "$fallback" ] || fail "$elf: SysTick_Handler is still the start-up's Default_Handler"
    [ $((0x$handler)) -lt $((0x1FFFF000)) ] || fail "$elf: the handler is not in flash"
    echo "$(basename "$elf"): vector 15 -> SysTick_Handler at 0x$handler (flash)"
  done
  seq_plain=$(sequence "$plain")
  seq_masked=$(sequence "$masked")
  [ -n "$seq_plain" ] && [ -n "$seq_masked" ] || fail "no wflash_command_sequence in .ramfunc"
  if grep -Eq 'cpsid|primask' <<<"$seq_plain"; then
    fail "the image built without NVVARS_MASK_INTERRUPTS touches PRIMASK"
  fi
  # Line numbers of: PRIMASK read, cpsid i, the launch (the store of CCIF,
  # 0x80, to FSTAT), the write-back of PRIMASK.
  lines=$(awk '/mrs.*(PRIMASK|primask)/ { m = NR } /cpsid/ { c = NR } /msr.*(PRIMASK|primask)/ { r = NR }
               /strb/ && !s && c { s = NR } END { print m + 0, c + 0, s + 0, r + 0 }' <<<"$seq_masked")
  read -r mrs cpsid launch msr <<<"$lines"
  if ! { [ "$mrs" -gt 0 ] && [ "$mrs" -le "$cpsid" ] && [ "$cpsid" -lt "$launch" ] && [ "$launch" -lt "$msr" ]; }; then
    echo "$seq_masked"
    fail "the masked sequence does not save PRIMASK, mask, launch and restore in that order ($lines)"
  fi
  count=$(grep -c 'cpsid' <<<"$seq_masked")
  [ "$count" -eq 1 ] || fail "the masked sequence masks $count times"
  echo "masked image: PRIMASK saved, cpsid i before the launch, PRIMASK restored after CCIF, in .ramfunc"
  ;;
run)
  runner=$2 plain=$3 masked=$4 work=$5
  if ! "$runner" --help 2>&1 | grep -qi 'systick'; then
    echo "SKIP: the emulator runner does not deliver SysTick yet ('nvvars-run --help' names no SysTick);"
    echo "      the images are checked by 'irq.sh image' meanwhile"
    exit 77
  fi
  mkdir -p "$work"
  rm -f "$work"/plain.bin "$work"/masked.bin
  if "$runner" --polls 1000 --flash "$work/plain.bin" "$plain" >"$work/plain.txt" 2>&1; then
    cat "$work/plain.txt"
    fail "the image without NVVARS_MASK_INTERRUPTS ran clean with SysTick firing during flash commands"
  fi
  grep -q 'fetched from flash while a flash command runs' "$work/plain.txt" ||
    { cat "$work/plain.txt"; fail "the plain image failed for another reason"; }
  echo "plain image: $(grep -m1 'fetched from flash' "$work/plain.txt")"
  for n in 1 2 3; do
    "$runner" --polls 1000 --flash "$work/masked.bin" --save-flash "$work/masked.bin" "$masked" >"$work/masked$n.txt" 2>&1 ||
      { cat "$work/masked$n.txt"; fail "the masked image failed in boot $n"; }
    grep -Eq "WriteDoubleWord\(0, $(printf '0x%08X' $n)\) +LIBRARY_OK" "$work/masked$n.txt" ||
      { cat "$work/masked$n.txt"; fail "the masked image did not count boot $n"; }
  done
  echo "masked image: three boots clean with SysTick firing, counter 1, 2, 3"
  ;;
*)
  fail "unknown command $1"
  ;;
esac
