#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-format (the checked-in .clang-format) over every C/C++ source of the
# project: the files git tracks or would track, build/ aside.
#
# usage: scripts/format.sh [--check] [FILE...]
#   formats the files in place; --check changes nothing, lists the files that
#   deviate and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "format: clang-format-14 is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

if [ $# -gt 0 ]; then
  files=("$@")
else
  pattern='\.(c|cc|cpp|h|hpp)$'
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard | grep -E "$pattern" | grep -v '^build/' | sort -u)
  else
    mapfile -t files < <(find . -path ./build -prune -o -type f -print | sed 's|^\./||' | grep -E "$pattern" | sort)
  fi
fi
# Deleted but not yet committed files are listed by git; skip them.
present=()
for f in "${files[@]}"; do
  [ -f "$f" ] && present+=("$f")
done

if [ $check -eq 0 ]; then
  "$format" -i "${present[@]}"
  exit 0
fi

deviating=()
for f in "${present[@]}"; do
  if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then
    deviating+=("$f")
  fi
done
if [ ${#deviating[@]} -eq 0 ]; then
  echo "format: ${#present[@]} files as .clang-format lays them out"
  exit 0
fi
echo "format: ${#deviating[@]} of ${#present[@]} files deviate from .clang-format (scripts/format.sh fixes them):" >&2
printf '  %s\n' "${deviating[@]}" >&2
exit 1
