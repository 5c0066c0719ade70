#!/usr/bin/env bash
# Checks the Debian package the way a player gets it. It installs and removes the package and a
# throwaway user, so run it as root on a test machine or in a container, not on a machine that has
# gesture-detector installed for real; it is not part of the test suite.
#
#   1. builds the packages (cpack -G DEB in build/) and runs lintian on both: no error may remain;
#   2. checks that the packaged program is stripped and that the debug package holds its symbols;
#   3. installs both, and finds the manual page with man -w;
#   4. creates a normal user and runs the installed program as that user from /, on the recorded
#      webcam frames through the fakecam shim: the record must land in that user's home;
#   5. purges both packages and checks that none of their files is left.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
fail() {
  echo "package_check: $*" >&2
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes the package and a user"
if dpkg-query -W -f='${Status}' gesture-detector 2>/dev/null | grep -q 'installed'; then
  fail "gesture-detector is installed already; this check would remove it (apt purge it first)"
fi

"$root/scripts/setup.sh"
missing=()
for p in lintian man-db file binutils; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
"$root/scripts/build.sh"

work=$(mktemp -d)
user=""
cleanup() {
  if [ -n "$user" ]; then userdel -r "$user" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== packages"
(cd "$root/build" && rm -f ./*.deb ./*.ddeb && cpack -G DEB >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$root"/build/gesture-detector_*.deb)
ddeb=$(ls "$root"/build/gesture-detector-dbgsym_*.ddeb)
ls -l "$deb" "$ddeb"

echo "== lintian"
# lintian runs as an unprivileged user, as it asks to; the packages are readable to all.
chmod a+r "$deb" "$ddeb"
lintian_out="$work/lintian.txt"
runuser -u nobody -- lintian --pedantic --display-info "$deb" "$ddeb" >"$lintian_out" 2>&1 || true
cat "$lintian_out"
if grep -q '^E: ' "$lintian_out"; then fail "lintian reports errors"; fi
count() { grep -c "^$1: " "$lintian_out" || true; }
echo "lintian: no errors; $(count W) warnings, $(count I) informational and $(count P) pedantic tags"

echo "== stripped"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$ddeb" "$work/ddeb"
program="$work/deb/usr/bin/gesture_detector"
file "$program"
file "$program" | grep -q ', stripped' || fail "the packaged gesture_detector is not stripped"
build_id=$(readelf -n "$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
debug="usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
[ -f "$work/ddeb/$debug" ] || fail "the debug package has no /$debug for the program"
echo "gesture_detector: $(stat -c %s "$program") bytes packaged, $(stat -c %s \
  "$root/build/app/gesture_detector") bytes in the build; symbols in /$debug"

echo "== install"
apt-get install -y -qq "$deb" "$ddeb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "install failed"; }
files=$(dpkg -L gesture-detector gesture-detector-dbgsym)
man_page=$(man -w gesture_detector) || fail "man -w gesture_detector finds no manual page"
echo "man -w gesture_detector: $man_page"

echo "== a normal user runs it from /"
user="gdcheck$$"
useradd -m -s /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
# The shim and the frames where the new user can read them.
mkdir "$work/run"
cp "$root/build/tools/libfakecam.so" "$work/run/"
cp "$root"/tests/data/hands/sequences/webcam_a/frame_0*.jpg "$work/run/"
chmod -R a+rX "$work"
status=0
(cd / && runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" QT_QPA_PLATFORM=offscreen \
   FAKECAM="$work/run/frame_%03d.jpg" LD_PRELOAD="$work/run/libfakecam.so" \
   gesture_detector </dev/null >"$work/out" 2>"$work/err") || status=$?
cat "$work/out"
[ "$status" -eq 0 ] || { cat "$work/err" >&2; fail "gesture_detector ended with status $status"; }
grep -qx "Target File: $home/minecraft_gestures.json" "$work/out" || fail "the target is not in $home"
[ -f "$home/minecraft_gestures.json" ] || fail "no record in $home"
echo "record in $home, owned by $(stat -c %U "$home/minecraft_gestures.json"): $(cat "$home/minecraft_gestures.json")"
[ "$(stat -c %U "$home/minecraft_gestures.json")" = "$user" ] || fail "the record is not the user's"

echo "== purge"
apt-get purge -y -qq gesture-detector gesture-detector-dbgsym >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "purge failed"; }
left=()
while IFS= read -r f; do
  case "$f" in
    /. | /usr | /usr/bin | /usr/lib | /usr/lib/debug | /usr/lib/debug/.build-id | /usr/share | \
      /usr/share/doc | /usr/share/man | /usr/share/man/man1) ;;  # the system's own folders
    *)
      # A folder other packages still fill is theirs; an empty one would be left by this one.
      if [ -L "$f" ] || [ -f "$f" ] || { [ -d "$f" ] && [ -z "$(ls -A "$f")" ]; }; then
        left+=("$f")
      fi
      ;;
  esac
done <<<"$files"
if dpkg-query -W gesture-detector >/dev/null 2>&1; then left+=("dpkg's record of gesture-detector"); fi
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
echo "purge left nothing of the $(wc -l <<<"$files") paths the packages had"
echo "package_check: all checks passed"
