#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# gdb_test.sh RUNNER IMAGE.elf WORKDIR
#
# Drives nvvars-run --gdb with gdb-multiarch: a breakpoint at WriteWord, the
# arguments read from r0 (id) and r1 (value) there, a step, then on to the
# end. The first WriteWord of the demonstration image is WriteWord(7, 0x1122).
# Everything is bounded in time; skipped (77) without gdb-multiarch.
set -euo pipefail
runner=$1 image=$2 work=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v gdb-multiarch >/dev/null || { echo "SKIP: gdb-multiarch is not installed (scripts/setup.sh installs it)"; exit 77; }
mkdir -p "$work"
rm -f "$work"/runner.*

timeout 60 "$runner" --gdb 0 "$image" >"$work/runner.out" 2>"$work/runner.err" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*waiting for gdb on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/runner.err")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/runner.err"; fail "the runner did not listen"; }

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
  -ex "continue" >"$work/gdb.out" 2>&1 || { cat "$work/gdb.out"; fail "gdb failed"; }
wait $pid || { cat "$work/runner.err"; fail "the runner failed under gdb"; }
trap - EXIT
cat "$work/gdb.out"

entry=$(arm-none-eabi-nm "$image" | awk '$3 == "WriteWord" { print $1 }')
reset=$(od -An -tx4 -j 4 -N 4 "${image%.elf}.bin" | tr -d ' ')
grep -q "^start pc=0x$(printf '%x' $((0x$reset & ~1)))\$" "$work/gdb.out" || fail "gdb did not start at the reset vector 0x$reset"
grep -q "^at WriteWord pc=0x$(printf '%x' $((0x$entry)))  *r0=7 r1=0x1122\$" "$work/gdb.out" ||
  fail "gdb did not stop at WriteWord (0x$entry) with id 7 and value 0x1122"
step=$(sed -n 's/^after step pc=0x\([0-9a-f]*\)$/\1/p' "$work/gdb.out")
[ -n "$step" ] && [ $((0x$step)) -gt $((0x$entry)) ] && [ $((0x$step)) -le $((0x$entry + 4)) ] ||
  fail "stepi from 0x$entry went to 0x$step"
grep -q "exited normally" "$work/gdb.out" || fail "the image did not run to its end under gdb"
grep -q "WriteWord(7, 0x7744)" "$work/runner.out" || fail "the run after the breakpoint is not the whole run"
echo "gdb: stopped at WriteWord(7, 0x1122), stepped, ran to the end"
