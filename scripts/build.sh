#!/usr/bin/env bash
# Configures and builds into build/ (or build-sanitize/ with --sanitize). Options:
#   --sanitize          build with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/
#   --target NAME       build only that target and what it needs (repeatable); everything by default
#   -DNAME=VALUE        a CMake option for the build folder (repeatable)
# The folder is configured when it is new or when the options differ from its last configuration, so
# a changed option reaches an existing folder too; otherwise the build itself re-runs CMake when a
# CMakeLists.txt changed. A new folder builds with Ninja, which finds an up-to-date program in a few
# milliseconds (make takes a few tenths of a second, on every start through run.sh); a folder made
# with make keeps it. Prints a line per file it compiles or links (the first build takes several
# minutes), nothing when everything is up to date, and the end of the log when something fails.
# build/compile_commands.json is there for clang tools.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize)
      dir="$root/build-sanitize"
      flags+=(-DGD_SANITIZE=ON)
      ;;
    --target)
      [ $# -ge 2 ] || { echo "build: --target needs a target name" >&2; exit 2; }
      targets+=(--target "$2")
      shift
      ;;
    *) options+=("$1") ;;
  esac
  shift
done
flags+=(-DGD_WERROR=ON "${options[@]}")
mkdir -p "$dir"
log="$dir/build.log"
: >"$log"
fail() {
  tail -n 60 "$log" >&2
  echo "build: failed, full log in $log" >&2
  exit 1
}
# The options of the folder's last configuration, one a line.
stamp="$dir/build.sh-options"
wanted=$(printf '%s\n' "$root" "${flags[@]}")
if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
  generator=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "build: configuring $dir (log in $log)"
    generator=(-G Ninja)
  fi
  rm -f "$stamp"
  cmake -S "$root" -B "$dir" "${generator[@]}" "${flags[@]}" >>"$log" 2>&1 || fail
  printf '%s\n' "$wanted" >"$stamp"
fi
# The "[12/140] Building CXX object ..." lines (make's "[ 42%] ...") are the progress; the rest goes
# to the log only.
set +e
cmake --build "$dir" -j"$(nproc)" "${targets[@]}" 2>&1 | tee -a "$log" |
  { grep --line-buffered -E '^\[ *[0-9]+(%|/[0-9]+)\] (Building|Linking)' | sed -u 's/^/build: /'; true; }
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || fail
