#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# runner_test.sh RUNNER FIRMWARE_DIR WORKDIR
#
# The runner's power-cut options over the on-chip demonstration image, whose
# flash command 3 is a longword program: what each tear mode leaves and how
# the cut is reported, that a cut falls in the first run only, and the
# refusal of an unknown mode. Then the PRIMASK probe, whose main writes
# with SysTick firing: a run fails on the vector read during a command
# unless the store masks interrupts. The fault probe: the NVIC warning and
# HardFault. Every flash timing option is given
# explicitly.
set -euo pipefail
runner=$1 firmware=$2 work=$3
image=$firmware/demo_onchip.elf
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir -p "$work"
run() { "$runner" --quiet --polls 0 "$@" "$image"; }

# A cut at the same program, torn or not: different flash, the mode named.
for tear in none partial; do
  rm -f "$work/$tear.bin"
  out=$(run --cut-at 3 --tear "$tear" --save-flash "$work/$tear.bin") || fail "--tear $tear exited $?"
  echo "$out"
  echo "$out" | grep -q "run 1: power cut at flash command 3 (prog lw @0x[0-9A-F]*, $tear, seed 1)" ||
    fail "--tear $tear: the cut and its mode are not reported"
done
if cmp -s "$work/none.bin" "$work/partial.bin"; then
  fail "--tear partial left the same flash as --tear none"
fi

# Three runs, one cut: the first run stops at it, the next two complete.
out=$(run --cut-at 3 --tear partial --runs 3) || fail "--runs 3 exited $?"
echo "$out"
[ "$(echo "$out" | grep -c 'power cut')" -eq 1 ] || fail "--runs 3: not exactly one cut"
echo "$out" | grep -q '^run 1: power cut' || fail "--runs 3: the first run was not cut"
for k in 2 3; do
  echo "$out" | grep -q "^run $k: [0-9]* store calls, main idle" || fail "--runs 3: run $k did not complete"
done

# An unknown mode: exit 2 and a message that names it.
set +e
err=$("$runner" --quiet --polls 0 --cut-at 3 --tear halfway "$image" 2>&1 >/dev/null)
rc=$?
set -e
echo "$err" | head -3
[ $rc -eq 2 ] || fail "--tear halfway exited $rc, not 2"
echo "$err" | grep -q "halfway" || fail "--tear halfway: the message does not name the mode"

# SysTick's vector is read from the table in flash, though its handler is in
# RAM: the plain store fails the run with that reason and address; the
# masked one holds the exception until the command is done.
set +e
err=$("$runner" --quiet --polls 50 "$firmware/primask_probe_unmasked.elf" 2>&1 >/dev/null)
rc=$?
set -e
echo "$err"
[ $rc -eq 1 ] || fail "unmasked probe exited $rc, not 1"
echo "$err" | grep -q "run 1 failed: SysTick vector at 0x0000003C fetched from flash while a flash command runs" ||
  fail "unmasked probe: not failed on the vector read"
echo "$err" | grep -q "address 0x0000003C$" || fail "unmasked probe: the vector's address is not reported"
out=$("$runner" --quiet --polls 50 "$firmware/primask_probe.elf") || fail "masked probe exited $?"
echo "$out"
echo "$out" | grep -q "^run 1: 2 store calls, .* [1-9][0-9]* SysTick interrupts" || fail "masked probe: no SysTick taken"
# At another core clock a command takes the same µs (more core clocks), and
# the longest interrupt wait, SysTick pending while the program runs with
# interrupts masked, is at most that program's 65 µs.
out=$("$runner" --flash-time typical --core-mhz 48 "$firmware/primask_probe.elf") || fail "--core-mhz 48 exited $?"
echo "$out"
echo "$out" | grep -Eq '^ +2  WriteByte\(1, 0x5A\) +LIBRARY_OK +@0x[0-9A-F]+ +[0-9]+ +[0-9.]+ +65\.0 ' ||
  fail "--core-mhz 48: the program does not take 65.0 µs"
wait=$(echo "$out" | sed -n 's/^  run 1: longest interrupt wait \([0-9.]*\) µs (SysTick.*/\1/p')
awk -v w="${wait:-0}" 'BEGIN { exit !(w > 60 && w <= 65) }' ||
  fail "--core-mhz 48: the longest interrupt wait is '${wait}' µs, not within the 65 µs program"

# The fault probe enables IRQ 5, which nothing raises, and faults: a warning
# names the IRQ unless --irq raises it; the fault is taken to the image's
# HardFault handler and reported, or, with --stop-on-fault, stops the run
# at the faulting instruction.
probe=$firmware/fault_probe.elf
for opts in "" "--irq 5@100000" "--stop-on-fault"; do
  set +e
  # shellcheck disable=SC2086
  err=$("$runner" --quiet $opts "$probe" 2>&1 >/dev/null)
  rc=$?
  set -e
  echo "fault probe ${opts:-(no options)}: $err"
  [ $rc -eq 1 ] || fail "fault probe $opts exited $rc, not 1"
  echo "$err" | grep -q "run 1 failed: CPU exception: undefined instruction" || fail "fault probe $opts: not the udf"
  warned=$(echo "$err" | grep -c "warning: IRQ 5 is enabled in the NVIC, but no --irq raises it" || true)
  [ "$warned" -eq $([ "$opts" = "--irq 5@100000" ] && echo 0 || echo 1) ] || fail "fault probe $opts: $warned warnings"
  vectored=$(echo "$err" | grep -c "the core took HardFault, HardFault_Handler at .*; its handler idles" || true)
  [ "$vectored" -eq $([ "$opts" = "--stop-on-fault" ] && echo 0 || echo 1) ] ||
    fail "fault probe $opts: HardFault taken $vectored times"
done
echo "runner options: ok"
