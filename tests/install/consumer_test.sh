#!/bin/sh
# Builds the consumer project against an installed Tarnwick and runs it.
#   consumer_test.sh PREFIX LIBDIR WORK find_package|pkg-config LOG
set -eu
prefix=$1 libdir=$2 work=$3 mode=$4 log=$5
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
if [ "$mode" = pkg-config ]; then
  PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"\
    cmake -S "$here/consumer" -B "$work" -DCONSUMER_WITH_PKG_CONFIG=ON
else
  cmake -S "$here/consumer" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
fi
cmake --build "$work"
"$work/map_a_log" "$log"
"$work/localize_a_log" "$log" "$work/outputs"
"$work/checked_calls"
