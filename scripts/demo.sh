#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job: run both firmware images on the emulated MKL25Z4 and show
# what the demonstration program did to the variable store.
set -euo pipefail
cd "$(dirname "$0")/.."

runner=build/host/emu/nvvars-run
fw=build/fw
for f in "$runner" "$fw/demo_ramflash.elf" "$fw/demo_onchip.elf"; do
  if [ ! -e "$f" ]; then
    echo "demo: $f is missing; 'make demo' builds it" >&2
    exit 1
  fi
done

cat <<'TEXT'
Both images run the same sequence: mount, write ids 2, 7, 3, 12, 15 (byte,
word, double word, double long, string), overwrite each, read them back,
compact, write id 2 again, compact again, then idle. Each line is one store
call made by main, with its result, where its record went, the instructions
it took and the flash commands it issued.

== RAM-backed image: the store keeps its region in a RAM array lent at Mount
TEXT
"$runner" "$fw/demo_ramflash.elf"

cat <<'TEXT'

== On-chip image: the store in the chip's own flash, three runs with resets
   in between; flash is kept, so later runs write behind the kept records
TEXT
# The flash after the three runs stays in build/host/emu/, where docs/tools.md
# dumps it with the nvvars tool.
"$runner" --runs 3 --save-flash build/host/emu/demo_onchip_flash.bin "$fw/demo_onchip.elf"
