#!/usr/bin/env bash
# Builds the model fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, clang 14)
# into build-fuzz/ and runs it for a fixed time on one core. Usage: scripts/fuzz.sh [SECONDS] (60).
#
# The fuzzer starts from the seed models (written afresh each run), the saved crash inputs in
# tests/fuzz/crashes and what earlier runs found (build-fuzz/corpus). A crash stops it with status 1
# and leaves the input in build-fuzz/crashes/; fix the fault, then copy the input into
# tests/fuzz/crashes/ so that every build replays it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]" >&2
  exit 2
fi

"$root/scripts/setup.sh"
missing=()
for p in clang-14 libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then missing+=("$p"); fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "Installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

dir="$root/build-fuzz"
mkdir -p "$dir"
log="$dir/build.log"
if ! { { [ -f "$dir/CMakeCache.txt" ] ||
         CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DGD_FUZZ=ON -DGD_BUILD_TESTS=OFF -DGD_WERROR=ON; } &&
       cmake --build "$dir" -j"$(nproc)" --target model_fuzzer model_fuzz_seeds; } >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "fuzz: build failed, full log in $log" >&2
  exit 1
fi

rm -rf "$dir/seeds"
"$dir/tests/fuzz/model_fuzz_seeds" "$dir/seeds"
mkdir -p "$dir/corpus" "$dir/crashes"
# Leaks inside third-party libraries are listed in tests/lsan.supp, as for the sanitizer suite.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
echo "Fuzzing the model reader and runner for $seconds s (build-fuzz/fuzz.log)"
status=0
"$dir/tests/fuzz/model_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -artifact_prefix="$dir/crashes/" \
  "$dir/corpus" "$dir/seeds" "$root/tests/fuzz/crashes" >"$dir/fuzz.log" 2>&1 || status=$?
# The coverage and speed of the last status line, then the final statistics.
grep -E '^#[0-9]+' "$dir/fuzz.log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$dir/fuzz.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$dir/fuzz.log" >&2
  echo "fuzz: the fuzzer found a fault (status $status); the input is in $dir/crashes/" >&2
  exit 1
fi
echo "fuzz: no crash in $seconds s"
