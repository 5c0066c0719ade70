#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize). Quiet unless something fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-sanitize"
  flags+=(-DGD_SANITIZE=ON)
fi
mkdir -p "$dir"
log="$dir/build.log"
if { [ -f "$dir/CMakeCache.txt" ] || cmake -S "$root" -B "$dir" "${flags[@]}" -DGD_WERROR=ON; } >"$log" 2>&1 &&
   cmake --build "$dir" -j"$(nproc)" >>"$log" 2>&1; then
  exit 0
fi
tail -n 60 "$log" >&2
echo "build: failed, full log in $log" >&2
exit 1
