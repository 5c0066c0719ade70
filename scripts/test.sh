#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; tests that open a window run under
# Xvfb when there is no display. Options:
#   --sanitize        build and run under AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/)
#   -L <label>        only tests with that label: unit, model or display (passed on to ctest)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_flag=()
dir="$root/build"
if [ "${1:-}" = "--sanitize" ]; then
  build_flag=(--sanitize)
  dir="$root/build-sanitize"
  shift
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "${build_flag[@]}"
cd "$dir"
ctest_cmd=(ctest --output-on-failure -j"$(nproc)" "$@")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${ctest_cmd[@]}"
fi
exec "${ctest_cmd[@]}"
