#!/usr/bin/env bash
# Builds the model fuzzer (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, clang 14)
# into build-fuzz/ and runs it on one core.
#
#   scripts/fuzz.sh [SECONDS]   open-ended fuzzing for SECONDS (60): from the seed models, the
#                               committed corpus (tests/fuzz/corpus), the saved crash inputs
#                               (tests/fuzz/crashes) and what earlier runs found (build-fuzz/corpus).
#   scripts/fuzz.sh --ci [RUNS] the check CI runs: RUNS inputs (500000) with a fixed seed from the
#                               committed corpus and the saved crash inputs, nothing else, with address
#                               randomisation off. Its verdict, run count and coverage depend only on
#                               the commit, not on the machine or its speed: two runs print the same
#                               line. It has no time limit; GD_FUZZ_CI_MINUTES=N sets one, for a
#                               person who would rather see a hanging input named than wait.
#   scripts/fuzz.sh --merge     minimises the committed corpus together with build-fuzz/corpus into a
#                               fresh tests/fuzz/corpus (commit the result).
#
# A crash stops the fuzzer with status 1 and leaves the input in build-fuzz/crashes/; fix the fault,
# then copy the input into tests/fuzz/crashes/ so that every build replays it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
usage() {
  echo "usage: scripts/fuzz.sh [SECONDS] | --ci [RUNS] | --merge" >&2
  exit 2
}
mode=time
count=60
case "${1:-}" in
  --ci) mode=ci; count=${2:-500000} ;;
  --merge) mode=merge; [ $# -eq 1 ] || usage ;;
  "") ;;
  *) count=$1 ;;
esac
[[ "$count" =~ ^[1-9][0-9]*$ ]] || usage

# The fixed check needs no models; open-ended fuzzing runs the same setup as the other scripts.
if [ "$mode" = ci ]; then "$root/scripts/setup.sh" --no-models; else "$root/scripts/setup.sh"; fi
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

corpus="$root/tests/fuzz/corpus"
saved="$root/tests/fuzz/crashes"
fuzzer="$dir/tests/fuzz/model_fuzzer"
# Leaks inside third-party libraries are listed in tests/lsan.supp, as for the sanitizer suite.
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
# The fixed check has no time limit per input (-timeout=0), so that its verdict cannot depend on the
# machine's speed; open-ended fuzzing stops an input that runs past 120 s.
common=(-rss_limit_mb=2048 -max_len=4096)
if [ "$mode" != ci ]; then common+=(-timeout=120 -artifact_prefix="$dir/crashes/"); fi
mkdir -p "$dir/corpus" "$dir/crashes"

if [ "$mode" = merge ]; then
  fresh="$dir/merged"
  rm -rf "$fresh" && mkdir -p "$fresh"
  "$fuzzer" -merge=1 "${common[@]}" "$fresh" "$corpus" "$dir/corpus" >"$dir/merge.log" 2>&1 || {
    tail -n 30 "$dir/merge.log" >&2
    exit 1
  }
  rm -rf "$corpus" && mv "$fresh" "$corpus"
  echo "fuzz: tests/fuzz/corpus holds $(ls "$corpus" | wc -l) inputs ($(du -sh "$corpus" | cut -f1))"
  exit 0
fi

status=0
if [ "$mode" = ci ]; then
  # The inputs in a fixed order, given as a list: libFuzzer would take a folder's files in the order
  # the file system lists them. No output folder, and no reloading of one.
  cd "$root"
  find tests/fuzz/corpus tests/fuzz/crashes -type f | LC_ALL=C sort | paste -sd, \
    >build-fuzz/ci-inputs.txt
  minutes=${GD_FUZZ_CI_MINUTES:-}
  echo "Fuzzing the model reader and runner: $count inputs from tests/fuzz${minutes:+, at most $minutes minutes}" \
    "(build-fuzz/fuzz.log)"
  # The same run in every clone and every shell. libFuzzer takes the values the program compares,
  # addresses among them, as material for new inputs, and hashes code addresses into the features
  # it counts: so address randomisation is off (setarch -R), and the program gets the same stack,
  # its arguments and environment alike: paths relative to the repository, and no environment but
  # the suppressions and a fixed PATH (for the symbolizer). No time limit, for the step or per input
  # (-timeout=0), so that the verdict never depends on the machine's speed, unless one is asked for.
  limit=()
  if [ -n "$minutes" ]; then limit=(timeout --kill-after=60 "${minutes}m"); fi
  "${limit[@]}" setarch "$(uname -m)" -R \
    env -i PATH=/usr/bin:/bin LSAN_OPTIONS="suppressions=tests/lsan.supp:print_suppressions=0" \
    build-fuzz/tests/fuzz/model_fuzzer -seed=1 -runs="$count" -reload=0 \
    -seed_inputs=@build-fuzz/ci-inputs.txt "${common[@]}" -timeout=0 \
    -artifact_prefix=build-fuzz/crashes/ -print_final_stats=1 >"$dir/fuzz.log" 2>&1 || status=$?
  if [ -n "$minutes" ] && { [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; }; then
    tail -n 20 "$dir/fuzz.log" >&2
    echo "fuzz: the fixed check did not finish within $minutes minutes (GD_FUZZ_CI_MINUTES): an" \
      "input hangs the reader or the runner (the last lines of build-fuzz/fuzz.log show how far it" \
      "got), or the machine is slower than the limit allows" >&2
    exit 1
  fi
else
  rm -rf "$dir/seeds"
  "$dir/tests/fuzz/model_fuzz_seeds" "$dir/seeds"
  echo "Fuzzing the model reader and runner for $count s (build-fuzz/fuzz.log)"
  "$fuzzer" -max_total_time="$count" "${common[@]}" -print_final_stats=1 \
    "$dir/corpus" "$dir/seeds" "$corpus" "$saved" >"$dir/fuzz.log" 2>&1 || status=$?
fi
if [ "$status" -ne 0 ]; then
  tail -n 60 "$dir/fuzz.log" >&2
  echo "fuzz: the fuzzer found a fault (status $status); the input is in $dir/crashes/" >&2
  exit 1
fi
# The last status line: runs, coverage (cov), features (ft) and corpus size, without the speed and
# memory figures that differ from machine to machine.
last=$(grep -E '^#[0-9]+' "$dir/fuzz.log" | tail -n 1 | sed -E 's/ (lim|exec\/s|rss):.*//')
if [ "$mode" = ci ]; then
  echo "fuzz: $last"
  echo "fuzz: no crash in $count inputs"
else
  echo "fuzz: $last"
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$dir/fuzz.log" || true
  echo "fuzz: no crash in $count s"
fi
