#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#   1. the main build (both record layouts, the Octave modules, tools, benchmarks) under ctest;
#   2. a build under AddressSanitizer and UndefinedBehaviorSanitizer under ctest;
#   3. the same with clang at -O2 (scripts/sanitize-clang.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
strict=OFF
[ -n "${CI:-}" ] && strict=ON

echo "== main build"
cmake -S . -B build -DTARNWICK_WARNINGS_AS_ERRORS=$strict
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== fuzzing: scripts/fuzz.sh, each fuzzer for TARNWICK_FUZZ_SECONDS (default 60)"
scripts/fuzz.sh

echo "== sanitizer build"
cmake -S . -B build-sanitize -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_OCTAVE=OFF \
  -DTARNWICK_BUILD_BENCHMARKS=OFF -DTARNWICK_WARNINGS_AS_ERRORS=$strict
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

echo "== sanitizer build with clang at -O2 (it checks float-cast-overflow where GCC cannot): scripts/sanitize-clang.sh"
scripts/sanitize-clang.sh
