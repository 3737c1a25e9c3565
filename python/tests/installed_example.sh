#!/usr/bin/env bash
# The Python package installed from the build into a temporary prefix, as a
# user installs it, imported from there (not from the build tree), runs the
# example, which maps the bundled log and plots it to a PNG.
#   installed_example.sh CMAKE BUILD_DIR PYTHON SITE_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
cmake=$1 build=$2 python=$3 site=$4 source_dir=$5 work=$6
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --component python --prefix "$work/prefix" > "$work/install.txt"
export PYTHONPATH="$work/prefix/$site" MPLBACKEND=Agg
cd "$work"
where=$("$python" -c "import tarnwick; print(tarnwick.__file__)")
case "$where" in
  "$work/prefix/"*) echo "tarnwick imported from the install: $where" ;;
  *) echo "tarnwick was imported from $where, not from the install"; exit 1 ;;
esac
"$python" "$source_dir/examples/map_and_plot.py" "$source_dir/data/sample.log" "$work/sample.png"
[ -s "$work/sample.png" ] || { echo "the example wrote no PNG"; exit 1; }
"$python" -c "
import matplotlib.image as image
picture = image.imread('$work/sample.png')
assert picture.shape[0] > 200 and picture.shape[1] > 200, picture.shape
print('sample.png: %d x %d pixels' % (picture.shape[1], picture.shape[0]))
"
