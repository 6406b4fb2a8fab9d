#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dist.sh SOURCE_TREE ARCHIVE — the release archive: every file git knows in
# the tree (as it is on disk), under one folder nvvars-VERSION/, as a .tar.gz
# that CMake's FetchContent takes (URL file:// or https://).
set -euo pipefail
src=$(cd "$1" && pwd) out=$2
version=$(sed -nE 's/^#define NVVARS_VERSION_STRING "(.*)"/\1/p' "$src/Sources/nvvars.h")
[ -n "$version" ] || { echo "dist: no NVVARS_VERSION_STRING in $src/Sources/nvvars.h" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
(cd "$src" && git ls-files -z --cached --others --exclude-standard |
  tar --null --ignore-failed-read -T - --transform "s,^,nvvars-$version/," -czf - ) >"$out.tmp" 2>/dev/null
mv "$out.tmp" "$out"
echo "dist: $out (nvvars $version)"
