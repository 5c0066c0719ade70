#!/usr/bin/env bash
# Installs what the project needs on Debian 12 and fetches the hand models. Idempotent: when everything
# is in place it prints nothing and changes nothing. With --no-models it leaves the models alone (the
# unit tests need none), so that it needs no network once the packages are there.
#
# The models come from the npm package @mediapipe/hands@0.4.1675469240: the two hand landmark models are
# plain files in it; the palm models and handedness.txt are byte ranges of hands_solution_packed_assets.data
# (offsets from hands_solution_packed_assets_loader.js). Each file is checked against its sha256.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
models="$root/models"
want_models=1
[ "${1:-}" = "--no-models" ] && want_models=0

packages=(g++ cmake make pkg-config libopencv-dev libxnnpack-dev libpthreadpool-dev libflatbuffers-dev
          libfp16-dev nlohmann-json3-dev libgtest-dev libgmock-dev xvfb xauth libx11-dev libxcb1-dev libssl-dev
          dpkg-dev)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then missing+=("$p"); fi
done
if [ "$want_models" -eq 1 ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# name, sha256, source inside the package: "file:<path>" or "range:<path>:<start>:<end>"
model_table=(
  "palm_detection_full.tflite 2f25e740121983f68ffc05f99991d524dc0ea812134f6316a26125816941ee85 range:hands_solution_packed_assets.data:11:2341291"
  "palm_detection_lite.tflite e9a4aaddf90dda56a87235303cf00e4c2d3fb28725f68fd88772997dac905c18 range:hands_solution_packed_assets.data:2341291:4326731"
  "hand_landmark_full.tflite 8c026882c9ec059ce0f8e75266bee5a9a23c341a40e0000df755374d3d1b9b68 file:hand_landmark_full.tflite"
  "hand_landmark_lite.tflite d7fde8ac11f8ce03f8663775bfc323f4fc9f2a38062b4f4efa142874ef5b2a48 file:hand_landmark_lite.tflite"
  "handedness.txt 3b82f0246870fec456c8632d455a4e1d5648d2836a7a513a271781144f525916 range:hands_solution_packed_assets.data:0:11"
)

sha() { sha256sum "$1" | cut -d' ' -f1; }

[ "$want_models" -eq 1 ] || exit 0
need_fetch=0
for row in "${model_table[@]}"; do
  read -r name sum _ <<<"$row"
  if [ ! -f "$models/$name" ] || [ "$(sha "$models/$name")" != "$sum" ]; then need_fetch=1; fi
done
[ "$need_fetch" -eq 0 ] && exit 0

echo "Fetching the hand models from @mediapipe/hands@0.4.1675469240 with npm pack"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# npm prints the archive's name on standard output and its errors on standard error.
if ! (cd "$work" && npm pack --loglevel=error @mediapipe/hands@0.4.1675469240 >/dev/null); then
  echo "setup: npm pack @mediapipe/hands@0.4.1675469240 failed (npm's error above). Without the" \
       "network, place the model files in $models by hand: see the README, Troubleshooting." >&2
  exit 1
fi
tar -xzf "$work"/mediapipe-hands-0.4.1675469240.tgz -C "$work"
mkdir -p "$models"
for row in "${model_table[@]}"; do
  read -r name sum source <<<"$row"
  out="$work/$name"
  case "$source" in
    file:*) cp "$work/package/${source#file:}" "$out" ;;
    range:*)
      IFS=: read -r _ file start end <<<"$source"
      dd if="$work/package/$file" of="$out" iflag=skip_bytes,count_bytes skip="$start" \
         count="$((end - start))" bs=1M status=none
      ;;
  esac
  got=$(sha "$out")
  if [ "$got" != "$sum" ]; then
    echo "setup: $name: sha256 $got, expected $sum" >&2
    exit 1
  fi
  mv "$out" "$models/$name"
done
echo "Models are in $models"
