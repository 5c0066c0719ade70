#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy on the given files (by default every C++ source of
# the project), with the compile commands of build/ (scripts/build.sh writes them). Prints the
# warnings and their count; status 1 when there is any. Not part of the test suite: run it by hand before sending a change.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) ||
  { echo "tidy: clang-tidy not found (apt-get install clang-tidy-14)" >&2; exit 1; }
[ -f build/compile_commands.json ] || scripts/build.sh
files=("$@")
[ ${#files[@]} -gt 0 ] ||
  files=(app/*.cc gesture/*.cc gamelink/*.cc inference/*.cc tools/*.cc bench/*.cc tests/*.cc tests/fuzz/*.cc)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$tidy" -p build --quiet >"$out" 2>/dev/null || true
cat "$out"
count=$(grep -c ': warning: \|: error: ' "$out" || true)
echo "tidy: $count warnings in ${#files[@]} files"
[ "$count" -eq 0 ]
