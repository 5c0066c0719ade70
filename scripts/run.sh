#!/usr/bin/env bash
# Installs what is missing, builds, and starts gesture_detector with the given arguments (--camera N).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$root/build/app/gesture_detector" "$@"
