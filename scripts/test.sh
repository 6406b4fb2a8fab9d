#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# test.sh JOBS FORMAT_CHECK — the steps of `make test` in order, each with
# its own output, then one closing line: every step passed, with the test
# counts and the time taken, or the step that failed. Stops at the first
# failing step.
set -uo pipefail
jobs=$1 format=$2
start=$(date +%s)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
summary=()

elapsed() {
  local s=$(($(date +%s) - start))
  printf '%d min %02d s' $((s / 60)) $((s % 60))
}
step() { # step NAME COMMAND...: runs it, keeps ctest's count
  local name=$1
  shift
  if ! "$@" 2>&1 | tee "$log"; then
    echo "make test: FAILED at $name after $(elapsed)"
    exit 1
  fi
  local count
  count=$(sed -nE 's/^[0-9]+% tests passed, [0-9]+ tests failed out of ([0-9]+)$/\1/p' "$log" | tail -1)
  summary+=("$name${count:+ $count tests}")
}

step build make --no-print-directory host asan docs firmware-debug JOBS="$jobs"
step host ctest --preset host -j "$jobs"
step asan ctest --preset asan -j "$jobs"
step tidy make --no-print-directory tidy JOBS="$jobs"
if [ "$format" = 1 ]; then
  step format make --no-print-directory format-check
fi
step fuzz make --no-print-directory fuzz JOBS="$jobs"
(
  IFS=,
  echo "make test: passed in $(elapsed): ${summary[*]}"
) | sed 's/,/, /g'
