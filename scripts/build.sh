#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize). Further arguments are CMake
# options (-DNAME=VALUE) for the build folder. The folder is configured on every run with these
# options, so a changed option reaches an existing folder too. Prints a line per file it compiles or
# links (the first build takes several minutes), nothing when everything is up to date, and the end of
# the log when something fails. build/compile_commands.json is there for clang tools.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir="$root/build-sanitize"
  flags+=(-DGD_SANITIZE=ON)
  shift
fi
flags+=(-DGD_WERROR=ON "$@")
mkdir -p "$dir"
log="$dir/build.log"
: >"$log"
fail() {
  tail -n 60 "$log" >&2
  echo "build: failed, full log in $log" >&2
  exit 1
}
[ -f "$dir/CMakeCache.txt" ] || echo "build: configuring $dir (log in $log)"
cmake -S "$root" -B "$dir" "${flags[@]}" >>"$log" 2>&1 || fail
# Make's "[ 42%] Building CXX object ..." lines are the progress; the rest goes to the log only.
set +e
cmake --build "$dir" -j"$(nproc)" 2>&1 | tee -a "$log" |
  { grep --line-buffered -E '^\[ *[0-9]+%\] (Building|Linking)' | sed -u 's/^/build: /'; true; }
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || fail
