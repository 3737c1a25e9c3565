#!/bin/sh
# Builds the .deb from this build tree with CPack, checks that it holds the
# listed files, and runs the tool out of the unpacked package; with
# OCTAVE_MODULE_DIR (relative to /usr) and OCTAVE_CLI set, Octave makes a map
# with the packaged module.
#   deb_test.sh BUILD_DIR WORK VERSION FILE...
set -eu
build=$1 work=$2 version=$3
shift 3
rm -rf "$work"
mkdir -p "$work"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" > "$work/cpack.log" ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/tarnwick_*.deb)
dpkg-deb -c "$deb" | awk '{print $NF}' > "$work/contents"
status=0
for file in "$@"; do
  grep -qxF "./usr/$file" "$work/contents" || { echo "the .deb lacks /usr/$file"; status=1; }
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "the .deb is not version $version"; status=1; }
dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/bin/tarnwick" --version | grep -qxF "tarnwick $version" ||
  { echo "the packaged tool does not say its version"; status=1; }
if [ -n "${OCTAVE_MODULE_DIR:-}" ]; then
  "$OCTAVE_CLI" --no-gui --norc --no-history --eval \
    "addpath('$work/root/usr/$OCTAVE_MODULE_DIR'); map = mex_tarnwick('Map_init', 8, 1); exit(numel(mex_tarnwick('Map_get', map)) != 64)" ||
    { echo "Octave cannot use the packaged module"; status=1; }
fi
exit $status
