#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# gdb_test.sh RUNNER IMAGE.elf FAULTING.elf FAULT_PROBE.elf WORKDIR
#
# Drives nvvars-run --gdb with gdb-multiarch: a breakpoint at WriteWord, the
# arguments read from r0 (id) and r1 (value) there, a step, then on to the
# idle loop, where the run stops for the debugger, and on to the end. The
# first WriteWord of the demonstration image is WriteWord(7, 0x1122). Then
# FAULTING.elf (its flash command sequence runs from flash), which must stop
# at the faulting instruction with its registers; FAULT_PROBE.elf, whose CPU
# fault the core takes to its HardFault handler, where the run stops with
# SIGSEGV and the core's registers (ICSR) read; and a break (Ctrl-C, the
# byte 0x03) sent while the image runs, which must halt it. Everything is
# bounded in time; skipped (77) without gdb-multiarch.
set -euo pipefail
runner=$1 image=$2 faulting=$3 probe=$4 work=$5
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v gdb-multiarch >/dev/null || { echo "SKIP: gdb-multiarch is not installed (scripts/setup.sh installs it)"; exit 77; }
mkdir -p "$work"
rm -f "$work"/runner.*

pid=
trap '[ -z "$pid" ] || kill $pid 2>/dev/null || true' EXIT
start_runner() { # start_runner NAME [options] IMAGE: sets pid and port
  local name=$1; shift
  # Emptied here, not only by the background job's redirection, which may run
  # after the loop below has read a port left by an earlier run.
  : >"$work/$name.err"
  timeout 60 "$runner" --gdb 0 "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*waiting for gdb on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.err")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/$name.err"; fail "the runner did not listen"; }
}

start_runner runner "$image"

timeout 60 gdb-multiarch -batch -nx "$image" \
  -ex "set architecture arm" \
  -ex "target remote 127.0.0.1:$port" \
  -ex 'printf "start pc=0x%x\n", $pc' \
  -ex "break *WriteWord" \
  -ex "continue" \
  -ex 'printf "at WriteWord pc=0x%x r0=%u r1=0x%x\n", $pc, $r0, $r1' \
  -ex "stepi" \
  -ex 'printf "after step pc=0x%x\n", $pc' \
  -ex "delete" \
  -ex "continue" \
  -ex 'printf "idle pc=0x%x\n", $pc' \
  -ex "continue" >"$work/gdb.out" 2>&1 || { cat "$work/gdb.out"; fail "gdb failed"; }
wait $pid || { cat "$work/runner.err"; fail "the runner failed under gdb"; }
pid=
cat "$work/gdb.out"

entry=$(arm-none-eabi-nm "$image" | awk '$3 == "WriteWord" { print $1 }')
reset=$(od -An -tx4 -j 4 -N 4 "${image%.elf}.bin" | tr -d ' ')
grep -q "^start pc=0x$(printf '%x' $((0x$reset & ~1)))\$" "$work/gdb.out" || fail "gdb did not start at the reset vector 0x$reset"
grep -q "^at WriteWord pc=0x$(printf '%x' $((0x$entry)))  *r0=7 r1=0x1122\$" "$work/gdb.out" ||
  fail "gdb did not stop at WriteWord (0x$entry) with id 7 and value 0x1122"
step=$(sed -n 's/^after step pc=0x\([0-9a-f]*\)$/\1/p' "$work/gdb.out")
[ -n "$step" ] && [ $((0x$step)) -gt $((0x$entry)) ] && [ $((0x$step)) -le $((0x$entry + 4)) ] ||
  fail "stepi from 0x$entry went to 0x$step"
idle=$(sed -nE 's/.*main idle at 0x0*([0-9A-F]+) .*/\1/p' "$work/runner.out" | tr 'A-F' 'a-f')
grep -q "main is idle at" "$work/gdb.out" || fail "the run did not stop for gdb at the idle loop"
grep -q "^idle pc=0x$idle\$" "$work/gdb.out" || fail "gdb is not at the idle loop 0x$idle after the run"
grep -q "exited normally" "$work/gdb.out" || fail "the image did not run to its end under gdb"
grep -q "WriteWord(7, 0x7744)" "$work/runner.out" || fail "the run after the breakpoint is not the whole run"
echo "gdb: stopped at WriteWord(7, 0x1122), stepped, stopped at the idle loop 0x$idle, ran to the end"

# gdb_at_failure NAME IMAGE COMMAND: runs IMAGE under gdb to the stop of its
# failing run, runs COMMAND there and kills it; the run must end with 1.
# gdb's output is in $work/gdb-NAME.out.
gdb_at_failure() {
  local name=$1 elf=$2 command=$3 status=0
  start_runner "$name" "$elf"
  timeout 60 gdb-multiarch -batch -nx "$elf" \
    -ex "set architecture arm" \
    -ex "target remote 127.0.0.1:$port" \
    -ex "continue" \
    -ex "$command" \
    -ex "kill" >"$work/gdb-$name.out" 2>&1 || { cat "$work/gdb-$name.out"; fail "gdb failed on $name"; }
  wait $pid || status=$?
  pid=
  [ "$status" -eq 1 ] || { cat "$work/$name.err"; fail "the $name run ended with $status, not 1"; }
}

# A fault stops for the debugger at the faulting instruction.
gdb_at_failure fault "$faulting" 'printf "fault pc=0x%x sp=0x%x\n", $pc, $sp'
cat "$work/gdb-fault.out"
at=$(sed -nE 's/.*failed: instruction fetched from flash.*; pc 0x0*([0-9A-F]+).*/\1/p' "$work/fault.err" | tr 'A-F' 'a-f')
[ -n "$at" ] || { cat "$work/fault.err"; fail "the faulting image failed for another reason"; }
grep -q "SIGSEGV" "$work/gdb-fault.out" || fail "gdb was not told of the fault"
grep -q "fetched from flash while a flash command runs" "$work/gdb-fault.out" || fail "gdb was not told what the fault was"
grep -Eq "^fault pc=0x$at sp=0x(1fff|2000)" "$work/gdb-fault.out" || fail "gdb is not at the faulting instruction 0x$at"
echo "gdb: stopped at the fault, pc 0x$at"

# A CPU fault taken to HardFault: the stop is SIGSEGV, in the handler, and
# ICSR's VECTACTIVE says HardFault (3).
gdb_at_failure probe "$probe" 'printf "icsr=0x%x\n", *(unsigned int *)0xE000ED04'
grep -q "SIGSEGV" "$work/gdb-probe.out" || { cat "$work/gdb-probe.out"; fail "gdb was not told of the CPU fault as SIGSEGV"; }
grep -q "undefined instruction (the core took HardFault" "$work/gdb-probe.out" ||
  { cat "$work/gdb-probe.out"; fail "gdb was not told what the fault was"; }
icsr=$(sed -n 's/^icsr=//p' "$work/gdb-probe.out")
[ -n "$icsr" ] && [ $((icsr & 0x3F)) -eq 3 ] ||
  { cat "$work/gdb-probe.out"; fail "gdb cannot read ICSR, or the core is not in HardFault"; }
echo "gdb: the CPU fault stops in HardFault with SIGSEGV, $(grep '^icsr=' "$work/gdb-probe.out")"

# A break while the image runs halts it: raw packets, so that nothing waits
# on gdb's own handling of Ctrl-C. The commands take their maximum time at
# 100 MHz: seconds of emulation.
start_runner break --flash-time max --core-mhz 100 "$image"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '$c#63' >&3
sleep 0.5
printf '\x03' >&3
reply=
IFS= read -r -t 20 -d '#' reply <&3 || true
printf '+$k#6b' >&3
exec 3>&-
status=0
wait $pid || status=$?
pid=
trap - EXIT
[[ "$reply" == *'$S02' ]] || fail "the break got '$reply', not a stop with SIGINT"
[ "$status" -eq 1 ] || fail "the run killed after the break ended with $status"
grep -q "killed by the debugger" "$work/break.err" || { cat "$work/break.err"; fail "the run did not end at the kill"; }
echo "gdb: a break halted the running image, the kill ended it"
