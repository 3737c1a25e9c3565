#!/usr/bin/env bash
# The Octave package as a user installs it: pkg install into a temporary
# prefix (mkoctfile builds both modules), pkg load, help, and the example,
# whose files must be those of `tarnwick slam` byte for byte; then the log
# localised on that map, whose files must be those of `tarnwick localize`.
#   install_test.sh OCTAVE_CLI TARBALL TARNWICK SOURCE_DIR WORK_DIR
set -euo pipefail
octave=$1 tarball=$2 tarnwick=$3 source_dir=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
"$tarnwick" slam "$source_dir/data/sample.log" --out "$work/cli" --quiet > /dev/null
"$tarnwick" localize --map "$work/cli/map.yaml" "$source_dir/data/sample.log" --out "$work/cli_localized" \
  --global --quiet > /dev/null
status=0
"$octave" --no-gui --norc --quiet --eval "
  pkg('prefix', '$work/prefix', '$work/prefix/arch');
  pkg('local_list', '$work/packages');
  pkg('install', '$tarball');
  pkg('load', 'tarnwick');
  for name = {'mex_tarnwick', 'mex_tarnwick_slam', 'TarnwickSlam', 'tarnwick_slam', 'TarnwickLocalizer', 'tarnwick_localize'}
    where = which(name{1});
    if isempty(strfind(where, '$work/prefix'))
      error('%s comes from %s, not from the installed package', name{1}, where);
    end
  end
  text = evalc('help mex_tarnwick');
  if isempty(strfind(text, 'Map_free')) || isempty(strfind(evalc('help mex_tarnwick_slam'), 'Slam_run')) ...
     || isempty(strfind(evalc('help mex_tarnwick_slam'), 'Localize_run'))
    error('help mex_tarnwick gives no command list: %s', text);
  end
  tarnwick_slam('$source_dir/data/sample.log', 'out', '$work/octave', 'quiet', true);
  tarnwick_localize('$work/cli/map.yaml', '$source_dir/data/sample.log', 'global', 'out', '$work/octave_localized');
  printf('installed: %s\n', which('mex_tarnwick'));
" > "$work/octave.txt" 2>&1 || status=$?
grep -v "ignoring const execution_exception" "$work/octave.txt" || true
[ "$status" -eq 0 ] || { echo "octave-cli failed with status $status"; exit 1; }
for file in trajectory.csv trajectory.tum trajectory_sequential.csv loops.csv map.pgm map.yaml map.png; do
  cmp "$work/cli/$file" "$work/octave/$file"
done
for file in trajectory.csv map.png; do
  cmp "$work/cli_localized/$file" "$work/octave_localized/$file"
done
echo "the installed package's example and localisation give the tool's files byte for byte"
