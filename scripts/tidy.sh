#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-tidy with the checked-in .clang-tidy over the project's own sources,
# as the clang build (the `fuzz` preset, configured here) compiles
# them. The GCC build's database does not do: clang rejects GCC-only flags.
# Every finding is an error (WarningsAsErrors); exits 1 on any.
#
# usage: scripts/tidy.sh [-j N] [FILE...]   (default: every C/C++ source in
# the compile database, each once, outside build/)
#
# A file whose source, compile command, project headers, tidy configuration
# and clang-tidy version are unchanged since its last clean run is skipped
# (stamps in build/tidy/).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy: clang-tidy-14 is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

jobs=$(nproc)
case "${1:-}" in
  -j) jobs=$2; shift 2 ;;
  -j*) jobs=${1#-j}; shift ;;
esac

# Configured every run, so that the database lists every current source.
db=build/fuzz
mkdir -p build
cmake --preset fuzz >build/.tidy-configure.log 2>&1 || { cat build/.tidy-configure.log; exit 2; }

# One database entry per file (a source built for two profiles is read in
# the first), project sources only.
list=$(python3 - "$root" "$db/compile_commands.json" "$@" <<'EOF'
import json, os, sys
root, db, wanted = sys.argv[1], sys.argv[2], [os.path.abspath(f) for f in sys.argv[3:]]
seen = {}
for e in json.load(open(db)):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(root + "/") or f.startswith(root + "/build/") or f in seen:
        continue
    seen[f] = e.get("command") or " ".join(e["arguments"])
missing = [f for f in wanted if f not in seen]
if missing:
    sys.exit("tidy: not in the compile database: " + " ".join(missing))
for f in (wanted or sorted(seen)):
    print(f + "\t" + seen[f])
EOF
) || exit 2
mapfile -t entries <<<"$list"

# What every file's result depends on besides its own source and command.
common=$( {
  "$tidy" --version
  find . -name .clang-tidy -not -path './build/*' | sort | xargs cat
  find Sources Includes bench emu fuzz host sim tests tools -name '*.h' 2>/dev/null | sort | xargs cat
} | sha256sum | cut -d' ' -f1)

stamps=build/tidy
mkdir -p $stamps
export tidy db common stamps
check() {
  local file=${1%%$'\t'*} command=${1#*$'\t'}
  local key stamp
  key=$( { echo "$common"; echo "$command"; cat "$file"; } | sha256sum | cut -d' ' -f1)
  stamp=$stamps/$(echo "$file" | sha256sum | cut -c1-16)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ]; then
    return 0
  fi
  local out
  if out=$("$tidy" -p "$db" --quiet "$file" 2>&1); then
    echo "$key" >"$stamp"
  else
    rm -f "$stamp"
    # The findings without clang-tidy's per-file warning counts.
    grep -v -E '^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$' <<<"$out" >&2
    return 1
  fi
}
export -f check

if printf '%s\0' "${entries[@]}" | xargs -0 -r -n 1 -P "$jobs" bash -c 'check "$1"' _; then
  echo "tidy: ${#entries[@]} files clean"
else
  echo "tidy: findings above (.clang-tidy; every finding is an error)" >&2
  exit 1
fi
