#!/usr/bin/env bash
# Checks the Debian package the way a player gets it. It installs and removes the package and a
# throwaway user, so run it as root on a test machine or in a container, not on a machine that has
# gesture-detector installed for real; it is not part of the test suite.
#
#   1. builds the packages (cpack -G DEB in build/) and runs lintian on both: no error may remain;
#   2. checks that the packaged program is stripped and that the debug package holds its symbols;
#   3. checks the desktop entry (desktop-file-validate), its icon and its AppStream file
#      (appstreamcli validate), and that the manual page names the model package whole;
#   4. installs both, and finds the manual page with man -w;
#   5. creates a normal user and runs the installed program as that user from /, on the recorded
#      webcam frames through the fakecam shim: the record must land in that user's home;
#   6. runs it as that user under Xvfb: its window's WM_CLASS must be the entry's StartupWMClass;
#   7. makes device nodes /dev/videoN of modes 600 root:root, 600 root:video and 660 root:video
#      (the null device, not a camera) and starts the program on each as that user: only the last
#      may advise joining a group, and none may name root's;
#   8. damages an installed model and runs the repair command that the program's report gives for
#      a package installed from a file: the model must be whole again;
#   9. purges both packages and checks that none of their files is left.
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
for p in lintian man-db file binutils desktop-file-utils appstream x11-utils; do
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
node=""
cleanup() {
  if [ -n "$user" ]; then userdel -r "$user" 2>/dev/null || true; fi
  if [ -n "$node" ]; then rm -f "$node"; fi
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

echo "== desktop entry, icon and AppStream file"
entries=("$work"/deb/usr/share/applications/*.desktop)
[ ${#entries[@]} -eq 1 ] && [ -f "${entries[0]}" ] ||
  fail "expected one desktop entry in /usr/share/applications, found: ${entries[*]}"
entry=${entries[0]}
id=$(basename "$entry" .desktop)
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $validation"
[ -z "$validation" ] || fail "desktop-file-validate has remarks: $validation"
key() { sed -n "s/^$1=//p" "$entry" | head -n 1; }
[ "$(key Exec)" = gesture_detector ] || fail "$id.desktop: Exec=$(key Exec), expected gesture_detector"
[ "$(key Terminal)" = true ] ||
  fail "$id.desktop: Terminal=$(key Terminal), expected true (the report waits for ENTER on a console)"
icon="$work/deb/usr/share/icons/hicolor/scalable/apps/$(key Icon).svg"
[ -f "$icon" ] || fail "$id.desktop: Icon=$(key Icon), but the package has no /${icon#"$work/deb/"}"
file "$icon" | grep -q 'SVG' || fail "$icon is not an SVG image: $(file -b "$icon")"
metainfo="$work/deb/usr/share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no /usr/share/metainfo/$id.metainfo.xml for the entry $id.desktop"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $id.metainfo.xml"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "$id.metainfo.xml does not launch $id.desktop"
wm_class=$(key StartupWMClass)
[ -n "$wm_class" ] || fail "$id.desktop has no StartupWMClass"
echo "$id: entry, icon and AppStream file valid; StartupWMClass=$wm_class"
# configure_file once swallowed the text between the @ signs of the package's name.
zcat "$work/deb/usr/share/man/man1/gesture_detector.1.gz" | grep -q '@mediapipe/hands@0.4.1675469240' ||
  fail "the manual page does not name the npm package @mediapipe/hands@0.4.1675469240"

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

echo "== the window's class"
# The user's run under Xvfb, two frames a second so that the window stays: the window with the
# program's title, and its WM_CLASS (instance and class).
cat >"$work/run/wm_class.sh" <<'END'
gesture_detector </dev/null >/dev/null 2>&1 &
pid=$!
for _ in $(seq 600); do
  window=$(xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "VYR Gesture Interface".*/\1/p' | head -n 1)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] && xprop -id "$window" WM_CLASS
kill "$pid"
END
chmod a+r "$work/run/wm_class.sh"
shown=$(cd / && runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" \
  FAKECAM="$work/run/frame_%03d.jpg" FAKECAM_FPS=2 LD_PRELOAD="$work/run/libfakecam.so" \
  xvfb-run -a bash "$work/run/wm_class.sh") || true
echo "$shown"
[ "$shown" = "WM_CLASS(STRING) = \"$wm_class\", \"$wm_class\"" ] ||
  fail "the window's WM_CLASS is not the entry's StartupWMClass $wm_class"

echo "== camera advice"
# Device nodes that the user may not open, as a camera's can be set up: the null device under a
# camera's name, which the camera library cannot open either.
for ((n = 200; n < 256; n++)); do [ -e "/dev/video$n" ] || break; done
node="/dev/video$n"
for setup in "600 root root" "600 root video" "660 root video"; do
  read -r mode owner group <<<"$setup"
  rm -f "$node"
  mknod -m "$mode" "$node" c 1 3
  chown "$owner:$group" "$node"
  status=0
  (cd / && runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" \
     gesture_detector --camera "$n" </dev/null >/dev/null 2>"$work/err") || status=$?
  [ "$status" -eq 1 ] || fail "$mode $owner:$group: status $status, expected 1 (the report)"
  advice=$(tail -n 2 "$work/err" | head -n 1)
  echo "$mode $owner:$group:$advice"
  case "$advice" in *"permission denied"*) ;; *) fail "$mode $owner:$group: no permission denied" ;; esac
  case "$advice" in *"usermod -aG root"*) fail "$mode $owner:$group: advises joining root's group" ;; esac
  if [ "$mode" = 660 ]; then
    case "$advice" in *"sudo usermod -aG video"*) ;; *) fail "$mode $owner:$group: no advice to join video" ;; esac
  else
    case "$advice" in *usermod*) fail "$mode $owner:$group: advises joining a group that cannot help" ;; esac
  fi
done
rm -f "$node"
node=""

echo "== model repair"
# A damaged model ends in the report, whose last line says how to repair it; the command given for
# a package installed from a file must restore the model (run here, as root, without its sudo).
model=/usr/share/gesture_detector/models/hand_landmark_full.tflite
published=$(sha256sum "$root/models/hand_landmark_full.tflite" | cut -d' ' -f1)
printf 'damage' | dd of="$model" bs=1 seek=100000 conv=notrunc status=none
(cd / && runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" gesture_detector \
   </dev/null >/dev/null 2>"$work/err") || true
hint=$(tail -n 1 "$work/err")
repair=$(sed -n 's|.*sudo \(apt install --reinstall \./[^ ]*\.deb\) in that file.s folder.*|\1|p' <<<"$hint")
[ -n "$repair" ] || fail "the report gives no repair from the package file: $hint"
echo "$repair (in $(dirname "$deb"))"
read -ra repair_command <<<"$repair"
(cd "$(dirname "$deb")" && "${repair_command[@]}" -y >"$work/apt.log" 2>&1) ||
  { cat "$work/apt.log" >&2; fail "$repair failed"; }
[ "$(sha256sum "$model" | cut -d' ' -f1)" = "$published" ] || fail "$repair left $model damaged"
echo "$model restored"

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
