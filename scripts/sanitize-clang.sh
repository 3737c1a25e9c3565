#!/usr/bin/env bash
# Builds the tree with clang at -O2 under AddressSanitizer and
# UndefinedBehaviorSanitizer (float-cast-overflow included, which clang
# checks where GCC's optimiser has already folded the conversion away) in
# build-sanitize-clang, and runs ctest there.
#   TARNWICK_SANITIZE_JOBS  build and test jobs (default: the number of processors)
#   TARNWICK_WARNINGS_AS_ERRORS  ON to fail on any warning (CI sets it)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${TARNWICK_SANITIZE_JOBS:-$(nproc)}
build=build-sanitize-clang
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_BUILD_OCTAVE=OFF -DTARNWICK_BUILD_BENCHMARKS=OFF \
  -DTARNWICK_WARNINGS_AS_ERRORS="${TARNWICK_WARNINGS_AS_ERRORS:-OFF}"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
