#!/usr/bin/env bash
# Installs what is missing, builds the program, and starts gesture_detector with the given arguments
# (--camera N). Once everything is in place and built, it adds a fraction of a second to the start.
#
# Run it as the player: the program writes its record into the home of the user who runs it, where the
# game, run by that user, reads it. Started through sudo, it installs the Debian packages as root and
# then does everything else (the models, the build, the program) as the user who called sudo, with that
# user's home: who that is comes from the account database, checked against SUDO_UID and SUDO_USER.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fail() {
  echo "run.sh: $*" >&2
  exit 1
}

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  [[ "$SUDO_UID" =~ ^[0-9]+$ ]] || fail "SUDO_UID '$SUDO_UID' is not a user id"
  account=$(getent passwd "$SUDO_UID") || fail "no account has the user id $SUDO_UID (SUDO_UID)"
  IFS=: read -r name _ uid _ _ home _ <<<"$account"
  [ "$uid" = "$SUDO_UID" ] && [ "$name" = "${SUDO_USER:-}" ] ||
    fail "SUDO_USER '${SUDO_USER:-}' is not the account with the user id $SUDO_UID ('$name')"
  for dir in "$root" "$root/build" "$root/models"; do
    if [ -e "$dir" ] && ! runuser -u "$name" -- test -w "$dir"; then
      fail "$name may not write to $dir, which the build needs (left by a run as root?): sudo chown -R $name: $dir"
    fi
  done
  "$root/scripts/setup.sh" --packages-only
  session=()
  if [ -d "/run/user/$uid" ]; then session=(XDG_RUNTIME_DIR="/run/user/$uid"); fi
  exec runuser -u "$name" -- env HOME="$home" USER="$name" LOGNAME="$name" "${session[@]}" \
    "$root/scripts/run.sh" "$@"
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "run.sh: running as root, so the record goes to $HOME/minecraft_gestures.json, where a game run" \
       "by another user does not look; start it as the player (sudo scripts/run.sh from the player's" \
       "account is fine)" >&2
fi
"$root/scripts/setup.sh" --quick
# The program and what it needs, not the tests and benchmarks (scripts/test.sh builds those).
"$root/scripts/build.sh" --target gesture_detector
exec "$root/build/app/gesture_detector" "$@"
