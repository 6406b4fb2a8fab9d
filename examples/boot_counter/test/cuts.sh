#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
#
# cuts.sh RUNNER IMAGE.elf TOOL WORKDIR MODES SEEDS [tally]
#
# The boot_counter image's compacting boot (boot 255, the first whose write
# finds the half full) cut at each of its flash commands, in each tear mode
# of the comma-separated MODES (every: all the simulator's modes) that acts
# on that command, with seeds 1 to SEEDS (one seed for the modes that leave
# nothing to chance: none, complete, erase_unchanged). Each cut boot is
# followed, in the same runner call (so that cells left in between stay so
# and read afresh at every reset), by five more boots: the first of them
# must read the old count (254) or the new one (255), each later one the
# count its predecessor wrote, no boot may program a longword that is not
# erased at the user margin, and the tool must call the saved region sound.
# Prints one line per mode and a total; exits 1 on the first failure, or with
# "tally" counts the failures and prints the first of each kind (the binary
# modes, where a torn header can read as another sound one).
set -euo pipefail
runner=$1 image=$2 tool=$3 work=$4 modes=$5 seeds=$6 tally=${7:-}

declare -A kinds examples
failed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
note() { # note KIND WHERE: a failure, fatal unless tallied
  if [ -z "$tally" ]; then cat "$out" "$work/check.txt" 2>/dev/null | tail -30; fail "$2: $1"; fi
  kinds[$1]=$((${kinds[$1]:-0} + 1))
  [ -n "${examples[$1]:-}" ] || examples[$1]=$2
  failed=1
}
mkdir -p "$work"
base=$work/boot254.bin
rm -f "$base"
"$runner" --quiet --runs 254 --save-flash "$base" "$image" >"$work/boots.txt" 2>&1 ||
  { tail -5 "$work/boots.txt"; fail "boots 1 to 254 did not all reach the idle loop"; }
commands=$("$runner" --count-commands --flash "$base" "$image" | sed -nE 's/^ *run 1: ([0-9]+) flash commands$/\1/p')
[ -n "$commands" ] || fail "no command count for boot 255"
[ "$modes" != every ] ||
  modes=none,complete,partial,erase_unchanged,erase_bits,erase_words,erase_leading,erase_trailing,program_late,erase_sparse,weak_program,weak_erase
# What each command is (prog, erase, or cmd for a check), as the runner names
# the command it cuts.
declare -a kind
for ((k = 0; k < commands; ++k)); do
  kind[k]=$("$runner" --quiet --cut-at "$k" --flash "$base" "$image" | sed -nE 's/.*power cut at flash command [0-9]+ \(([a-z]+) .*/\1/p')
done
acts() { # acts MODE KIND: whether the mode tears a command of that kind
  case $1 in
  none | complete) true ;;
  partial | program_late | weak_program) [ "$2" = prog ] ;;
  *) [ "$2" = erase ] ;;
  esac
}

total=0
for mode in ${modes//,/ }; do
  cuts=0
  case $mode in none | complete | erase_unchanged) n=1 ;; *) n=$seeds ;; esac
  for ((k = 0; k < commands; ++k)); do
    acts "$mode" "${kind[k]}" || continue
    for ((seed = 1; seed <= n; ++seed)); do
      out=$work/cut.txt saved=$work/cut.bin
      "$runner" --runs 6 --cut-at "$k" --tear "$mode" --seed "$seed" --flash "$base" --save-flash "$saved" "$image" \
        >"$out" 2>&1 || { tail -20 "$out"; fail "$mode at command $k, seed $seed: a boot failed"; }
      where="$mode at command $k of boot 255, seed $seed"
      grep -q "not erased at the user margin" "$out" && note "a program over cells not erased" "$where"
      # The count each of boots 256 to 260 reads, in order.
      reads=$(awk '/^run [0-9]+ of 6/ { run = $2 } run >= 2 && /TryReadDoubleWord\(0, &value\)/ { print $4, $5 }' "$out")
      expect=""
      while read -r status value; do
        if [ "$status" != LIBRARY_OK ]; then
          note "the count reads $status" "$where"
        elif [ -z "$expect" ] && [ $((value)) -ne 254 ] && [ $((value)) -ne 255 ]; then
          note "the count reads neither 254 nor 255" "$where"
        elif [ -n "$expect" ] && [ $((value)) -ne "$expect" ]; then
          note "a later boot reads another count" "$where"
        fi
        [ "$status" != LIBRARY_OK ] || expect=$((value + 1))
      done <<<"$reads"
      [ "$(wc -l <<<"$reads")" -eq 5 ] || note "not five later boots that read the count" "$where"
      if ! "$tool" --region 0x19000:4096 check "$saved" >"$work/check.txt"; then
        note "the tool calls the saved region $(head -c 60 "$work/check.txt")" "$where"
      fi
      cuts=$((cuts + 1))
    done
  done
  echo "$mode: $cuts cuts of boot 255 (the commands of its $commands that it acts on x $n seeds), 5 later boots each"
  total=$((total + cuts))
done
echo "boot_counter cuts: $total, each followed by 5 boots"
[ "$failed" -eq 0 ] && exit 0
for kind in "${!kinds[@]}"; do
  echo "  ${kinds[$kind]} x $kind, first: ${examples[$kind]}"
done
exit 1
