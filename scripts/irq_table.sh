#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# irq_table.sh RUNNER FIRMWARE_DIR [--write DOC]
#
# The table of the interrupt modes (docs/integration.md, "Interrupts during
# flash commands"), measured on the runner over the interrupt-driven
# application whose PIT handler only counts (firmware/irq_writer.cpp: 300
# writes and the Defragments they need), one image per mode:
# irq_count_ramvec (NONE, the vector table and the handler in RAM),
# irq_count_masked (MASK) and irq_count_suspend (SUSPEND).
#
# Per mode and per command timing (typical, max): the longest time the PIT
# interrupt stayed pending during a store call, raised every 20 µs; and the
# shortest period of a list from 10 µs to 200 ms at which no raise found the
# interrupt still pending from the last one (the runner's "events lost"
# line), that is the shortest period served without losing an event.
#
# Then the longest sector erase of SUSPEND under the interrupt every 20 µs.
# Prints the table as Markdown; with --write DOC it replaces the lines
# between the markers <!-- irq-table --> and <!-- /irq-table --> of DOC;
# with --compare DOC it fails, naming the first line that differs, when
# those lines are not the table measured now (make test runs it so).
set -euo pipefail
runner=$1 dir=$2
doc="" mode=""
case "${3:-}" in
--write | --compare) mode=$3 doc=$4 ;;
"") ;;
*) echo "irq_table.sh: unknown option $3 (--write DOC or --compare DOC)" >&2; exit 2 ;;
esac
periods=(10 20 30 50 70 100 150 200 300 500 700 1000 1500 2000 3000 5000 7000 10000 15000 20000 30000 50000 70000
  100000 150000 200000)

run() { # run IMAGE TIMING PERIOD: the runner's summary lines
  "$runner" --quiet --flash-time "$2" --irq "22@50,$3" "$dir/$1.elf" 2>&1 || true
}
wait_us() { # the longest wait, µs, at a 20 µs period
  local out
  out=$(run "$1" "$2" 20)
  grep -q 'main idle' <<<"$out" || { echo "$1 at $2 times: the run failed" >&2; echo "$out" >&2; exit 1; }
  sed -nE 's/^run 1: longest interrupt wait ([0-9.]+) µs.*/\1/p' <<<"$out"
}
shortest() { # the shortest period of the list with no event lost
  local p out
  for p in "${periods[@]}"; do
    out=$(run "$1" "$2" "$p")
    grep -q 'main idle' <<<"$out" || continue
    if ! grep -q 'events lost' <<<"$out"; then
      echo "$p"
      return
    fi
  done
  echo "over ${periods[-1]}"
}
longest_erase() { # the longest erase of the run, µs, at a 20 µs period
  "$runner" --flash-time "$2" --irq 22@50,20 "$dir/$1.elf" 2>&1 |
    sed -nE 's/.*suspends, longest erase ([0-9.]+) µs.*/\1/p' | sort -g | tail -1
}
fmt() { # µs as µs or ms
  awk -v v="$1" 'BEGIN { if (v ~ /^over/) print v " µs"; else if (v >= 1000) printf "%g ms\n", v / 1000; else printf "%g µs\n", v }'
}

table=$(
  echo "| mode | image | longest wait, typical | longest wait, max | shortest period served, typical | shortest period served, max |"
  echo "|---|---|---|---|---|---|"
  for entry in "NONE, vectors and handler in RAM|irq_count_ramvec" "MASK|irq_count_masked" "SUSPEND|irq_count_suspend"; do
    mode=${entry%%|*} image=${entry##*|}
    row="| $mode | \`$image\`"
    for timing in typical max; do
      row="$row | $(fmt "$(wait_us "$image" "$timing")")"
    done
    for timing in typical max; do
      row="$row | $(fmt "$(shortest "$image" "$timing")")"
    done
    echo "$row |"
  done
  echo
  echo "With \`SUSPEND\` and the interrupt every 20 µs, the longest erase of a sector took" \
    "$(fmt "$(longest_erase irq_count_suspend typical)") at typical times (14 ms alone) and" \
    "$(fmt "$(longest_erase irq_count_suspend max)") at maximum times (114 ms alone)."
)
echo "$table"
if [ -n "$doc" ]; then
  grep -q '^<!-- irq-table -->$' "$doc" || { echo "$doc: no <!-- irq-table --> marker" >&2; exit 1; }
fi
if [ "$mode" = --compare ]; then
  written=$(awk '/^<!-- \/irq-table -->$/ { exit } on { print } /^<!-- irq-table -->$/ { on = 1 }' "$doc")
  if [ "$written" != "$table" ]; then
    diff <(echo "$written") <(echo "$table") | sed -n '1,6p' >&2
    echo "$doc: the interrupt table differs from the one measured now (< written, > measured);" \
      "scripts/irq_table.sh RUNNER FIRMWARE_DIR --write $doc rewrites it" >&2
    exit 1
  fi
elif [ "$mode" = --write ]; then
  awk -v table="$table" '
    /^<!-- irq-table -->$/ { print; print table; skip = 1; next }
    /^<!-- \/irq-table -->$/ { skip = 0 }
    !skip { print }' "$doc" >"$doc.tmp"
  mv "$doc.tmp" "$doc"
fi
