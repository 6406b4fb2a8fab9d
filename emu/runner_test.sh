#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# runner_test.sh RUNNER IMAGE.elf WORKDIR
#
# The runner's power-cut options over the on-chip demonstration image, whose
# flash command 3 is a longword program: what each tear mode leaves and how
# the cut is reported, that a cut falls in the first run only, and the
# refusal of an unknown mode. Every flash timing option is given explicitly.
set -euo pipefail
runner=$1 image=$2 work=$3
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
echo "runner options: ok"
