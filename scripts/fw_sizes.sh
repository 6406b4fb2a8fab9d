#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Size report of one firmware image, printed at build time: the size of each
# output section (arm-none-eabi-size -A) and the bytes each module puts into
# flash and RAM, summed from the linker map's input sections. Fails when the
# raw binary reaches the storage region (0x19000), which would mean it spans
# more than the code area of the flash.
#
# Usage: fw_sizes.sh IMAGE.elf IMAGE.map IMAGE.bin
set -euo pipefail
elf=$1 map=$2 bin=$3
storage_start=$((0x19000))

echo "== $(basename "$elf"): sections"
arm-none-eabi-size -A -x "$elf" | awk 'NF == 3 && $1 ~ /^\./ && $1 !~ /^\.(debug|comment|ARM\.attributes)/'

echo "== $(basename "$elf"): bytes per module (flash, RAM)"
awk '
  function hex(s,   n, i, c) {
    n = 0; s = tolower(s); sub(/^0x/, "", s)
    for (i = 1; i <= length(s); i++) {
      c = index("0123456789abcdef", substr(s, i, 1)) - 1
      n = n * 16 + c
    }
    return n
  }
  function module(path,   m) {
    m = path; sub(/.*\//, "", m); sub(/\.obj\)$/, ")", m); sub(/\.obj$/, "", m)
    return m
  }
  # flash: stays in flash; both: loaded from flash, runs in RAM; ram: RAM only
  function kind(out) {
    if (out ~ /^\.(isr_vector|flash_config|text|rodata|ARM\.extab|ARM\.exidx|preinit_array|init_array|fini_array)$/) return "flash"
    if (out ~ /^\.(data|ramfunc)$/) return "both"
    if (out ~ /^\.bss$/) return "ram"
    return ""
  }
  function add(file, size) {
    if (out_kind == "" || size == 0) return
    m = module(file)
    if (!(m in seen)) { seen[m] = 1; order[++count] = m }
    if (out_kind != "ram") flash[m] += size
    if (out_kind != "flash") ram[m] += size
  }
  /^Linker script and memory map/ { in_map = 1; next }
  !in_map { next }
  /^\.[A-Za-z_]/ { out_kind = kind($1); pending = ""; next }
  /^ \*fill\*/ { next }
  # input section on one line: name, address, size, file
  /^ [.A-Za-z_]/ && NF >= 4 && $2 ~ /^0x/ && $3 ~ /^0x/ { add($4, hex($3)); pending = ""; next }
  # long input section name: address, size and file follow on the next line
  /^ [.A-Za-z_]/ && NF == 1 { pending = $1; next }
  pending != "" && NF >= 3 && $1 ~ /^0x/ && $2 ~ /^0x/ { add($3, hex($2)); pending = ""; next }
  { pending = "" }
  END {
    printf "  %-52s %7s %7s\n", "module", "flash", "RAM"
    for (i = 1; i <= count; i++) {
      m = order[i]
      printf "  %-52s %7d %7d\n", m, flash[m], ram[m]
      tf += flash[m]; tr += ram[m]
    }
    printf "  %-52s %7d %7d\n", "total (without fill, heap and stack)", tf, tr
  }
' "$map"

bin_size=$(stat -c %s "$bin")
if [ "$bin_size" -gt "$storage_start" ]; then
  echo "error: $(basename "$bin") is $bin_size bytes and reaches the storage region at 0x19000" >&2
  exit 1
fi
echo "== $(basename "$bin"): $bin_size bytes from address 0"
