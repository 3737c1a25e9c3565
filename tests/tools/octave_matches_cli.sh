#!/usr/bin/env bash
# The Octave example and `tarnwick slam` on the bundled log: the same
# trajectory file byte for byte (every pose bit for bit) and the same map.
#   octave_matches_cli.sh TARNWICK OCTAVE_CLI MODULE_DIR LAYOUT SOURCE_DIR WORK_DIR
set -euo pipefail
tarnwick=$1 octave=$2 module_dir=$3 layout=$4 source_dir=$5 work=$6
rm -rf "$work"
mkdir -p "$work"
"$tarnwick" slam "$source_dir/data/sample.log" --out "$work/cli" --quiet --classic > "$work/cli.txt"
status=0
"$octave" --no-gui --norc --quiet --eval "
  addpath('$module_dir'); addpath('$source_dir/examples');
  tarnwick_slam('$source_dir/data/sample.log', 'out', '$work/octave', 'layout', '$layout', 'quiet', true);
  octave_map = imread('$work/octave/map.png');
  fid = fopen('$work/cli/map.pgm', 'r');
  header = [fgetl(fid), ' ', fgetl(fid), ' ', fgetl(fid)];
  cli_map = fread(fid, [size(octave_map, 2), size(octave_map, 1)], 'uint8=>uint8').';
  fclose(fid);
  if ~isequal(octave_map, cli_map)
    error('the maps differ in %d of %d bytes', nnz(octave_map ~= cli_map), numel(cli_map));
  end
  printf('maps: the same %d bytes (%s)\n', numel(cli_map), header);
" > "$work/octave.txt" 2>&1 || status=$?
# Octave 7 may print a harmless notice while it exits; show the rest.
grep -v "ignoring const execution_exception" "$work/octave.txt" || true
[ "$status" -eq 0 ] || { echo "octave-cli failed with status $status"; exit 1; }
cmp "$work/cli/trajectory.csv" "$work/octave/trajectory.csv"
echo "trajectories: the same $(($(wc -l < "$work/cli/trajectory.csv") - 1)) poses, bit for bit"
