#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a libFuzzer target for a bounded time, on one core, over a fresh copy
# of its seed corpus (the committed corpus is never written to).
#
#   fuzz/run.sh <fuzzer binary> [seconds, default 60] [corpus folder, default
#               fuzz/corpus] [largest input, default 4400]
#
# Prints libFuzzer's closing "Done N runs in S second(s)"; on a failure the
# end of the log and the failing input, which lands in <binary dir>/run_<fuzzer>/artifacts/.
set -euo pipefail

fuzzer=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${3:-$root/fuzz/corpus}
max_len=${4:-4400}
work=$(cd "$(dirname "$fuzzer")" && pwd)/run_$(basename "$fuzzer")

rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$corpus"/* "$work/corpus/"

status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" \
  -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
  grep -E 'invariant violated|ERROR:|runtime error|SUMMARY|Test unit written|^Done' "$work/fuzz.log" || tail -n 40 "$work/fuzz.log"
  echo "fuzz: failed (exit $status); input in $work/artifacts/, log in $work/fuzz.log" >&2
  exit "$status"
fi
done_line=$(grep -E '^Done [0-9]+ runs' "$work/fuzz.log" || true)
if [ -z "$done_line" ]; then
  tail -n 20 "$work/fuzz.log"
  echo "fuzz: no closing statistics from libFuzzer" >&2
  exit 1
fi
echo "fuzz: $(basename "$fuzzer"): $done_line"
