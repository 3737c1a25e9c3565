#!/usr/bin/env bash
# The Octave path through the SLAM library (examples/tarnwick_slam.m over
# mex_tarnwick_slam) and `tarnwick slam` on the bundled log, with the same
# options: the same files byte for byte (every pose bit for bit, the same
# map), for the classic loop, the defaults and other settings, the back
# end's among them (the tuned run on one thread for the tool and three for
# Octave: no result may differ).
#   octave_matches_cli.sh TARNWICK OCTAVE_CLI MODULE_DIR LAYOUT SOURCE_DIR WORK_DIR
set -euo pipefail
tarnwick=$1 octave=$2 module_dir=$3 layout=$4 source_dir=$5 work=$6
rm -rf "$work"
mkdir -p "$work"

# name | tool options | the same as Octave name/value pairs
runs=(
  "classic|--classic|'classic', true"
  "defaults||"
  "tuned|--seed 7 --quality 70 --iterations 400 --span 2 --hole-width-mm 500 --searches 2 --max-jump-mm 800 --grid-mm 300 --threads 1|'seed', 7, 'quality', 70, 'iteration_limit', 400, 'span', 2, 'hole_width_mm', 500, 'searches', 2, 'max_jump_mm', 800, 'grid_half_width_mm', 300, 'threads', 3"
  "auto-size|--auto-size --seed 3|'auto_size', true, 'seed', 3"
  "front-end|--no-loop-closure --seed 5|'loop_closure', false, 'seed', 5"
  "fixed-size|--fixed-size --map-meters 40 --map-pixels 1000|'fixed_size', true, 'map_size_meters', 40, 'map_size_pixels', 1000"
  "below-the-pixel|--subpixel-levels 2 --subpixel-pixels 0.8 --subpixel-degrees 0.7 --retry-with-prior 0 --max-map-pixels 600|'subpixel_levels', 2, 'subpixel_reach_pixels', 0.8, 'subpixel_reach_degrees', 0.7, 'retry_with_prior', false, 'max_map_pixels', 600"
  "local-icp|--local-icp-sweeps 6 --local-icp-spacing-mm 300 --local-icp-spacing-degrees 8 --local-icp-hold 30 --local-icp-score-tolerance 0.1|'local_icp_sweeps', 6, 'local_icp_spacing_mm', 300, 'local_icp_spacing_degrees', 8, 'local_icp_hold', 30, 'local_icp_score_tolerance', 0.1"
  "loop-closure|--loop-min-score 0.7 --loop-keyframe-distance-m 0.4 --loop-alternate-passes 0 --retry-deviation-factor 3|'loop_min_score', 0.7, 'loop_keyframe_distance_m', 0.4, 'loop_alternate_passes', false, 'retry_deviation_factor', 3"
  "odometry-trust|--odometry-trust-blocks 4 --odometry-trust-sweeps 5 --odometry-trust-turn-factor 3 --odometry-trust-turn-floor-degrees 2 --odometry-trust-prior-factor 1.5 --odometry-trust-prior-floor-degrees 0.2 --odometry-trust-prior-per-turn 0.2 --odometry-trust-loose-degrees 3 --odometry-burst-degrees 8 --odometry-trust-along-factor 3 --odometry-trust-along-floor-pixels 0.25|'odometry_trust_blocks', 4, 'odometry_trust_sweeps', 5, 'odometry_trust_turn_factor', 3, 'odometry_trust_turn_floor_degrees', 2, 'odometry_trust_prior_factor', 1.5, 'odometry_trust_prior_floor_degrees', 0.2, 'odometry_trust_prior_per_turn', 0.2, 'odometry_trust_loose_degrees', 3, 'odometry_burst_degrees', 8, 'odometry_trust_along_factor', 3, 'odometry_trust_along_floor_pixels', 0.25"
)
for run in "${runs[@]}"; do
  IFS='|' read -r name cli_options octave_options <<< "$run"
  # shellcheck disable=SC2086  # the options are words
  "$tarnwick" slam "$source_dir/data/sample.log" --out "$work/$name/cli" --quiet $cli_options > "$work/$name.cli.txt"
  status=0
  "$octave" --no-gui --norc --quiet --eval "
    addpath('$module_dir'); addpath('$source_dir/toolbox'); addpath('$source_dir/examples');
    tarnwick_slam('$source_dir/data/sample.log', 'out', '$work/$name/octave', 'quiet', true ${octave_options:+, $octave_options});
  " > "$work/$name.octave.txt" 2>&1 || status=$?
  # Octave 7 may print a harmless notice while it exits; show the rest.
  grep -v "ignoring const execution_exception" "$work/$name.octave.txt" || true
  [ "$status" -eq 0 ] || { echo "$name: octave-cli failed with status $status"; exit 1; }
  # Every file of the tool's, and no other.
  [ "$(ls "$work/$name/cli")" = "$(ls "$work/$name/octave")" ] || { echo "$name: other files"; exit 1; }
  files=()
  for path in "$work/$name/cli"/*; do
    file=$(basename "$path")
    cmp "$path" "$work/$name/octave/$file"
    files+=("$file")
  done
  echo "$name: ${files[*]} the same, byte for byte ($(($(wc -l < "$work/$name/cli/trajectory.csv") - 1)) poses)"
done
# The back end's settings changed its loops (so they reached both).
if cmp -s "$work/defaults/cli/loops.csv" "$work/loop-closure/cli/loops.csv"; then
  echo "loop-closure: the same loops as with the defaults"
  exit 1
fi

# A log of three fans by turns (the grid's; one a beam short, its beams half
# a beam off the grid's directions; one of the grid's count turned by half a
# beam), as ROBOTLASER1 lines state them, made from the bundled log: the
# sweeps' own beams reach the loop through Octave's log struct as well.
mixed="$work/mixed-fans.clf"
awk 'NF > 300 && $1 ~ /^[0-9.]+$/ {
  pi = 3.141592653589793; step = 270 / 359; n = 360; start = -135
  fan = k++ % 3
  if (fan == 1) { n = 359; start = -135 + step / 2 }
  if (fan == 2) { start = -135 + step / 2 }
  x = $2 / 1000; y = $3 / 1000; th = $4 * pi / 180
  printf "ROBOTLASER1 0 %.12f %.12f %.12f 10.0 0.01 0 %d", start * pi / 180, (n - 1) * step * pi / 180, step * pi / 180, n
  for (i = 5; i < 5 + n; i++) printf " %.3f", $i / 1000
  printf " 0 %.6f %.6f %.9f %.6f %.6f %.9f 0 0 0 0 0 %s host %s\n", x, y, th, x, y, th, $1, $1
}' "$source_dir/data/sample.log" > "$mixed"
"$tarnwick" slam "$mixed" --out "$work/mixed-fans/cli" --quiet 2> "$work/mixed-fans.cli.txt"
grep -q "sweeps of another beam count or start angle" "$work/mixed-fans.cli.txt" || { echo "mixed-fans: not mixed"; exit 1; }
status=0
"$octave" --no-gui --norc --quiet --eval "
  addpath('$module_dir'); addpath('$source_dir/toolbox'); addpath('$source_dir/examples');
  tarnwick_slam('$mixed', 'out', '$work/mixed-fans/octave', 'quiet', true);
" > "$work/mixed-fans.octave.txt" 2>&1 || status=$?
grep -v "ignoring const execution_exception\|sweeps of another beam count" "$work/mixed-fans.octave.txt" || true
[ "$status" -eq 0 ] || { echo "mixed-fans: octave-cli failed with status $status"; exit 1; }
for path in "$work/mixed-fans/cli"/*; do cmp "$path" "$work/mixed-fans/octave/$(basename "$path")"; done
echo "mixed-fans: $(ls "$work/mixed-fans/cli" | tr '\n' ' ')the same, byte for byte"
