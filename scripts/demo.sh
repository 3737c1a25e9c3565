#!/usr/bin/env bash
# The main job: installs what is missing, builds the Octave modules and the
# tarnwick tool, runs the Octave SLAM example on the bundled sample log
# (writing the map image and the trajectory), and says where they are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

layout=linux
[ "$(uname -s)" = Darwin ] && layout=macos
out=build/demo

echo "== building"
cmake -S . -B build -DTARNWICK_BUILD_OCTAVE=ON -DTARNWICK_BUILD_TOOLS=ON > /dev/null
cmake --build build -j "$(nproc)" --target mex_tarnwick_octave_$layout mex_tarnwick_slam_octave_$layout tarnwick

echo "== SLAM on data/sample.log with examples/tarnwick_slam.m (Octave)"
rm -rf "$out"
status=0
octave-cli --no-gui --norc --quiet --eval "
  addpath(fullfile(pwd, 'build', 'octave', '$layout')); addpath(fullfile(pwd, 'examples'));
  tarnwick_slam('data/sample.log', 'out', '$out', 'layout', '$layout');" > build/demo.txt 2>&1 || status=$?
# Octave 7 may print a harmless notice while it exits; show the rest.
grep -v "ignoring const execution_exception" build/demo.txt || true
[ "$status" -eq 0 ] || exit "$status"

echo "== its error against the simulator's truth"
build/tools/tarnwick evaluate "$out/trajectory.csv" data/sample_truth.csv

echo
echo "map image:   $out/map.png"
echo "trajectory:  $out/trajectory.csv"
