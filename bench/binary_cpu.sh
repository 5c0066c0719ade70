#!/usr/bin/env bash
# Measures the real gesture_detector as a player runs it: a camera delivering 30 frames a second (the
# fakecam shim playing the recorded sequences, scaled to the size asked for), the preview window (on
# Xvfb when there is no display), and the tracker. After a few seconds of warm-up it reads the
# process's CPU time, minor page faults and delivered frames over a fixed span from /proc, and prints
# the share of one core, CPU ms per frame and page faults per frame.
#
#   bench/binary_cpu.sh [--no-low-light] [--dark | --heavy-noise] [WIDTHxHEIGHT] [SECONDS]
#                                                                         (640x480, 12 s)
#
# --no-low-light runs the program with that option (--low-light, the default, is accepted and
# passed on too); --dark plays dark copies of the frames (the first darkening of
# tools/dark_frames.h: the exposure cut to a third, with noise and JPEG), --heavy-noise copies at a
# mean luma of 40 under noise of 10 levels on each channel (the eighth), the same on every run.
#
# Needs a build (scripts/build.sh): build/app/gesture_detector, build/bench/loop_bench (writes the
# scaled frames) and build/tools/libfakecam.so. GD_BINARY=PATH measures another gesture_detector (an
# older build, say) on the same frames.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
options=()
darkening=()
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --low-light | --no-low-light) options+=("$1") ;;
    --dark) darkening=(0) ;;
    --heavy-noise) darkening=(7) ;;
    *) break ;;
  esac
  shift
done
size=${1:-640x480}
seconds=${2:-12}
warmup=4
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 2560x1440x24" "$0" "${args[@]}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Enough frames for the warm-up and the span: the sequences hold 161 frames.
repeat=$(( ((warmup + seconds + 2) * 30) / 161 + 1 ))
"$root/build/bench/loop_bench" --write-frames "$size" "$repeat" "$work/frames" "${darkening[@]}"
mkdir "$work/home"
FAKECAM="$work/frames/frame_%05d.jpg" FAKECAM_FPS=30 FAKECAM_COUNT="$work/count" \
  LD_PRELOAD="$root/build/tools/libfakecam.so" HOME="$work/home" \
  "${GD_BINARY:-$root/build/app/gesture_detector}" "${options[@]}" </dev/null >/dev/null 2>"$work/err" &
pid=$!
# utime + stime (clock ticks), minor faults, frames delivered, wall time in ns.
sample() {
  local stat
  read -r -a stat <"/proc/$pid/stat"
  echo "$((stat[13] + stat[14])) ${stat[9]} $(tr -d ' \n' <"$work/count") $(date +%s%N)"
}
sleep "$warmup"
read -r cpu0 faults0 frames0 t0 < <(sample)
sleep "$seconds"
read -r cpu1 faults1 frames1 t1 < <(sample)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
awk -v size="$size" -v options="${options[*]:+ ${options[*]}}" -v frames_kind="${darkening[*]:+, dark frames (darkening ${darkening[*]} of tools/dark_frames.h)}" -v cpu="$((cpu1 - cpu0))" -v hz="$(getconf CLK_TCK)" -v faults="$((faults1 - faults0))" \
    -v frames="$((frames1 - frames0))" -v ns="$((t1 - t0))" 'BEGIN {
  wall = ns / 1e9; cpu_s = cpu / hz
  printf "gesture_detector%s at %s%s, camera at 30 fps, %.1f s measured after %d s:\n", options, size, frames_kind, wall, '"$warmup"'
  printf "  %.1f frames a second, %.1f%% of one core, %.1f CPU ms per frame, %.1f minor page faults per frame\n",
         frames / wall, 100 * cpu_s / wall, 1000 * cpu_s / frames, faults / frames
}'
