#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# Interrupts during flash commands, with the boot_counter image built with
# BOOT_COUNTER_SYSTICK (a 1 kHz SysTick and the PIT interrupt, a fill and a
# Defragment at every boot) in five ways: PLAIN (handlers and vectors in
# flash, nothing masked), MASKED (the store built with
# NVVARS_MASK_INTERRUPTS), RAMVEC (NVVARS_RAM_VECTORS and the handlers in
# RAM, BOOT_COUNTER_RAM_HANDLERS), SUSPEND (the store built with
# NVVARS_ERASE_SUSPEND, handlers in flash) and SUSPMASK (the same, with the
# Defragment called with PRIMASK set: BOOT_COUNTER_MASKED_DEFRAGMENT).
#
#   irq.sh image PLAIN.elf MASKED.elf RAMVEC.elf SUSPEND.elf
#       what the images themselves must show: vector 15 of the table in
#       flash holds the application's SysTick_Handler (the start-up's
#       handlers are weak), in flash for PLAIN and MASKED, in RAM for
#       RAMVEC; only the masked image's RAM-resident command sequence saves
#       PRIMASK, masks (cpsid i) before it launches the command and writes
#       PRIMASK back after the wait; only the suspend image has the erase
#       sequence with its interrupt window (cpsie i) in .ramfunc
#   irq.sh run RUNNER PLAIN.elf MASKED.elf RAMVEC.elf SUSPEND.elf SUSPMASK.elf WORK
#       on the emulator at its default settings (typical command times, the
#       reset clock) with the PIT interrupt raised every 100 µs: the plain
#       image must be stopped at a fetch from flash (with SysTick alone too),
#       and the masked one at an NMI's, which PRIMASK does not hold off; the
#       masked one otherwise runs
#       clean and its interrupts wait a whole erase (over 10 ms); the RAM
#       and the suspend ones run clean, take at least 20 SysTick interrupts
#       across Defragment, and none waits more than 200 µs; with PRIMASK set
#       around Defragment no interrupt is taken across it, the erases
#       complete and the interrupts wait the whole Defragment
#   irq.sh checks RUNNER SUSPEND16.elf WORK
#       the suspend image over a 16-sector region, whose halves take eight
#       sectors' checks: two boots with the PIT interrupt every 100 µs; in
#       Mount and in Defragment no interrupt waits more than 200 µs (a Read
#       1s Section over a whole half would hold it 480 µs)
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }

sequence() { # the disassembly of the RAM-resident command sequence
  arm-none-eabi-objdump -d -j .ramfunc "$1" | sed -n '/wflash_command_sequence.*>:$/,/^$/p'
}
symbol() { arm-none-eabi-nm "$1" | awk -v n="$2" '$3 == n { print $1 }'; }

case $1 in
image)
  plain=$2 masked=$3 ramvec=$4 suspend=$5
  for elf in "$plain" "$masked" "$ramvec" "$suspend"; do
    handler=$(symbol "$elf" SysTick_Handler)
    fallback=$(symbol "$elf" Default_Handler)
    [ -n "$handler" ] || fail "$elf has no SysTick_Handler"
    vector=$(od -An -tx4 -j $((15 * 4)) -N 4 "${elf%.elf}.bin" | tr -d ' ')
    [ $((0x$vector)) -eq $((0x$handler | 1)) ] ||
      fail "$elf: vector 15 is 0x$vector, the application's SysTick_Handler is at 0x$handler"
    [ "$handler" != "$fallback" ] || fail "$elf: SysTick_Handler is still the start-up's Default_Handler"
    if [ "$elf" = "$ramvec" ]; then
      [ $((0x$handler)) -ge $((0x1FFFF000)) ] || fail "$elf: the handler is not in RAM"
      [ -n "$(symbol "$elf" gRamVectorTable)" ] || fail "$elf: no vector table in RAM"
      where=RAM
    else
      [ $((0x$handler)) -lt $((0x1FFFF000)) ] || fail "$elf: the handler is not in flash"
      [ -z "$(symbol "$elf" gRamVectorTable)" ] || fail "$elf: a vector table in RAM without NVVARS_RAM_VECTORS"
      where=flash
    fi
    echo "$(basename "$(dirname "$elf")"): vector 15 -> SysTick_Handler at 0x$handler ($where)"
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
  window() { arm-none-eabi-objdump -d -j .ramfunc "$1" | sed -n '/wflash_erase_sequence.*>:$/,/^$/p'; }
  grep -q 'cpsie' <<<"$(window "$suspend")" || fail "the suspend image has no erase sequence that lets interrupts in"
  for elf in "$plain" "$masked" "$ramvec"; do
    [ -z "$(window "$elf")" ] || fail "$elf has the suspending erase sequence without NVVARS_ERASE_SUSPEND"
  done
  echo "suspend image: the erase sequence opens PRIMASK (cpsie i) in .ramfunc"
  ;;
run)
  runner=$2 plain=$3 masked=$4 ramvec=$5 suspend=$6 suspmask=$7 work=$8
  irq=(--irq 22@50,100)
  mkdir -p "$work"
  rm -f "$work"/*.bin
  if "$runner" "${irq[@]}" --flash "$work/plain.bin" "$plain" >"$work/plain.txt" 2>&1; then
    cat "$work/plain.txt"
    fail "the image with its handlers in flash ran clean with interrupts during flash commands"
  fi
  grep -Eq '(vector at 0x[0-9A-F]+|instruction) fetched from flash.* while a flash command runs' "$work/plain.txt" ||
    { cat "$work/plain.txt"; fail "the plain image failed for another reason"; }
  echo "plain image: $(grep -m1 -o 'run 1 failed: [^(]*' "$work/plain.txt")"
  # With SysTick alone, at the runner's defaults: its vector is fetched
  # during an erase at the latest.
  if "$runner" --flash "$work/plain.bin" "$plain" >"$work/plain-systick.txt" 2>&1; then
    cat "$work/plain-systick.txt"
    fail "the image with its SysTick handler in flash ran clean"
  fi
  grep -q 'SysTick vector at 0x0000003C fetched from flash while a flash command runs' "$work/plain-systick.txt" ||
    { cat "$work/plain-systick.txt"; fail "the plain image was not stopped at the SysTick vector"; }
  echo "plain image, SysTick alone: $(grep -m1 -o 'run 1 failed: [^(]*' "$work/plain-systick.txt")"

  # NMI is not masked by PRIMASK: the masked image that takes one during a
  # command is stopped, the NMI named.
  if "$runner" --irq nmi@0,30 --flash "$work/nmi.bin" "$masked" >"$work/nmi.txt" 2>&1; then
    cat "$work/nmi.txt"
    fail "the masked image ran clean with an NMI every 30 µs"
  fi
  grep -q 'NMI vector at 0x00000008 fetched from flash while a flash command runs' "$work/nmi.txt" ||
    { cat "$work/nmi.txt"; fail "the masked image was not stopped at the NMI vector"; }
  echo "masked image, NMI every 30 µs: $(grep -m1 -o 'run 1 failed: [^(]*' "$work/nmi.txt")"

  wait_us() { sed -nE 's/.*longest interrupt wait ([0-9.]+) µs.*/\1/p' "$1"; }
  stored() { # stored FILE ID: the value of the newest record of ID in the dump
    sed -nE "s/^ +0x[0-9A-F]+ +id $2 +size 8 +(0x[0-9A-F]+)\$/\1/p" "$1" | tail -1
  }
  for kind in masked ramvec suspend suspmask; do
    elf=${!kind}
    for n in 1 2 3; do
      out=$work/$kind$n.txt
      "$runner" "${irq[@]}" --flash "$work/$kind.bin" --save-flash "$work/$kind.bin" "$elf" >"$out" 2>&1 ||
        { cat "$out"; fail "the $kind image failed in boot $n"; }
      grep -Eq "WriteDoubleWord\(0, $(printf '0x%08X' $n)\) +LIBRARY_OK" "$out" ||
        { cat "$out"; fail "the $kind image did not count boot $n"; }
      grep -Eq '^ +[0-9]+ +Defragment\(\) +LIBRARY_OK' "$out" || { cat "$out"; fail "the $kind image did not compact"; }
      w=$(wait_us "$out")
      ticks=$(stored "$out" 4)
      [ -n "$w" ] && [ -n "$ticks" ] || { cat "$out"; fail "no interrupt wait or tick count in boot $n of $kind"; }
      case $kind in
      masked)
        awk -v w="$w" 'BEGIN { exit !(w > 10000) }' || fail "masked boot $n: the longest wait is $w µs, not a whole erase"
        ;;
      suspmask)
        [ $((ticks)) -eq 0 ] || fail "boot $n: $((ticks)) SysTick interrupts across a Defragment called with PRIMASK set"
        awk -v w="$w" 'BEGIN { exit !(w > 28000) }' || fail "boot $n with PRIMASK set: the longest wait is $w µs"
        ;;
      *)
        awk -v w="$w" 'BEGIN { exit !(w <= 200) }' || fail "$kind boot $n: an interrupt waited $w µs"
        [ $((ticks)) -ge 20 ] || fail "$kind boot $n: only $((ticks)) SysTick interrupts across Defragment"
        ;;
      esac
      echo "$kind boot $n: counter $n, $((ticks)) SysTick interrupts across Defragment, longest wait $w µs"
    done
  done
  ;;
checks)
  runner=$2 elf=$3 work=$4
  irq=(--irq 22@50,100)
  mkdir -p "$work"
  rm -f "$work"/checks*.bin
  by_call() { # by_call FILE CALL: the call's longest wait, in µs
    sed -nE "s/.*longest interrupt wait by call:.* $2 ([0-9.]+) µs.*/\1/p" "$1" | tail -1
  }
  for n in 1 2; do
    out=$work/checks$n.txt
    "$runner" "${irq[@]}" --flash "$work/checks.bin" --save-flash "$work/checks.bin" "$elf" >"$out" 2>&1 ||
      { cat "$out"; fail "boot $n of the 16-sector suspend image failed"; }
    mount=$(by_call "$out" Mount)
    defrag=$(by_call "$out" Defragment)
    [ -n "$mount" ] && [ -n "$defrag" ] || { cat "$out"; fail "boot $n: no wait of Mount or Defragment"; }
    for w in "$mount" "$defrag"; do
      awk -v w="$w" 'BEGIN { exit !(w <= 200) }' || { cat "$out"; fail "boot $n: an interrupt waited $w µs"; }
    done
    echo "16-sector suspend image, boot $n: longest wait in Mount $mount µs, in Defragment $defrag µs"
  done
  ;;
*)
  fail "unknown command $1"
  ;;
esac
