#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite; tests that open a window run under
# Xvfb when there is no display. Options:
#   --sanitize        build and run under AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/)
#   -L <label>        only tests with that label: unit, model or display (passed on to ctest); with
#                     only "-L unit" the models are not fetched, so the unit tests run offline
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_flag=()
dir="$root/build"
if [ "${1:-}" = "--sanitize" ]; then
  build_flag=(--sanitize)
  dir="$root/build-sanitize"
  shift
  # Leaks inside third-party libraries are listed in tests/lsan.supp; the slow unwinder gives the full
  # stacks those suppressions need (plugins loaded and unloaded by OpenCV have no names of their own).
  export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
  export ASAN_OPTIONS="fast_unwind_on_malloc=0:detect_leaks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
setup_flag=()
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [ "${args[i]}" = "-L" ]; then
    if [ "${args[i + 1]:-}" = "unit" ]; then setup_flag=(--no-models); else setup_flag=(); break; fi
  fi
done
"$root/scripts/setup.sh" "${setup_flag[@]}"
"$root/scripts/build.sh" "${build_flag[@]}"
cd "$dir"
ctest_cmd=(ctest --output-on-failure -j"$(nproc)" "$@")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${ctest_cmd[@]}"
fi
exec "${ctest_cmd[@]}"
