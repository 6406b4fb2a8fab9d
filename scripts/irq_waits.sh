#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# irq_waits.sh RUNNER IMAGE.elf...
#
# The interrupt waits per store call (docs/integration.md, "Measuring the
# interrupt waits"), for boot_counter images built
# with BOOT_COUNTER_SYSTICK: on the runner at its default settings, with the
# PIT interrupt (IRQ 22) raised every 100 µs beside the image's 1 kHz
# SysTick, two boots from erased flash, then a boot whose compaction a power
# cut stops (at flash command 515, inside the copy) and the boot after it,
# whose Mount repairs the region. Prints, per image, the longest interrupt
# wait by store call of each boot, the SysTick interrupts taken across
# Defragment (id 4 of the region) and the erases' suspends, or the reason
# the run was stopped.
set -euo pipefail
runner=$1; shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
irq=(--irq 22@50,100)
for elf in "$@"; do
  echo "== $elf"
  for boot in 1 2; do
    if ! "$runner" "${irq[@]}" --flash "$work/f.bin" --save-flash "$work/f.bin" "$elf" >"$work/out" 2>&1; then
      echo "  boot $boot: $(grep -o 'failed: [^(]*' "$work/out" | head -1)"
      continue 2
    fi
    echo "  boot $boot:$(sed -nE 's/.*longest interrupt wait by call:(.*)/\1/p' "$work/out")"
    echo "    SysTick across Defragment: $(( $(sed -nE 's/^ +0x[0-9A-F]+ +id 4 +size 8 +(0x[0-9A-F]+)$/\1/p' "$work/out" | tail -1) ))" \
      "$(grep -o '[0-9]* suspends, longest erase [0-9.]* µs' "$work/out" || true)"
  done
  rm -f "$work/f.bin" "$work/c.bin"
  "$runner" --quiet --runs 2 --cut-at 515 --tear complete "${irq[@]}" --flash "$work/c.bin" "$elf" >"$work/out" 2>&1 || true
  echo "  after a cut compaction:$(sed -nE 's/^run 2: longest interrupt wait by call:(.*)/\1/p' "$work/out")"
  rm -f "$work/f.bin" "$work/c.bin"
done
