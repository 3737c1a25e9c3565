#!/usr/bin/env bash
# The one test command; CI runs exactly this (.ci/run). It installs what is
# missing, then runs four stages and says how long each took. The times
# below were measured from a clean tree on the shared 15-core development
# machine, with TARNWICK_JOBS=6 while other builds kept it busy (load 25);
# on an idle machine with every core they are shorter, and rebuilds are
# much shorter. Stages 1, 2 and 4: about 14 minutes there.
#
#   1. main build (build/): both record layouts, the Octave modules, the
#      tool and the benchmarks, and every ctest test: the labels unit,
#      octave, tools and install. 5.5 min, of which the tests take 6 s.
#   2. sanitizer build (build-sanitize/): the same tests but Octave's, under
#      AddressSanitizer and UndefinedBehaviorSanitizer. 8 min, tests 6 s.
#   3. clang sanitizer build: scripts/sanitize-clang.sh, the same tests
#      built with clang at -O2 (it checks float-cast-overflow where GCC
#      cannot); not measured here yet.
#   4. fuzzing (build-fuzz/): scripts/fuzz.sh builds the libFuzzer targets
#      with clang and runs the six (three fuzzers, two record layouts) side
#      by side, TARNWICK_FUZZ_SECONDS each. About 1 min with the default
#      20 s (35 s when the fuzzers are built already).
#
# Environment:
#   TARNWICK_JOBS          build and test jobs (default: the number of processors)
#   TARNWICK_FUZZ_SECONDS  seconds per fuzzer in stage 4 (default 20)
#
# Narrower runs: `ctest --test-dir build -L unit` (or octave, tools, install)
# runs one tier of a built tree; `scripts/fuzz.sh` alone is the long fuzzing
# run (300 s per fuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${TARNWICK_JOBS:-$(nproc)}
strict=OFF
[ -n "${CI:-}" ] && strict=ON

# stage NAME: ends the stage before (with its time) and starts NAME.
stage_name=""
stage() {
  if [ -n "$stage_name" ]; then
    echo "== $stage_name: done in $((SECONDS - stage_started)) s"
  fi
  stage_name=$1
  stage_started=$SECONDS
  if [ -n "$stage_name" ]; then
    echo "== $stage_name"
  fi
}

stage "1. main build and every ctest test"
cmake -S . -B build -DTARNWICK_WARNINGS_AS_ERRORS=$strict
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

stage "2. sanitizer build and its tests"
cmake -S . -B build-sanitize -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_OCTAVE=OFF \
  -DTARNWICK_BUILD_BENCHMARKS=OFF -DTARNWICK_WARNINGS_AS_ERRORS=$strict
cmake --build build-sanitize -j "$jobs"
ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

stage "3. clang sanitizer build at -O2 and its tests (scripts/sanitize-clang.sh)"
scripts/sanitize-clang.sh

stage "4. fuzzing, ${TARNWICK_FUZZ_SECONDS:-20} s per fuzzer, side by side (the long run: scripts/fuzz.sh)"
TARNWICK_FUZZ_SECONDS=${TARNWICK_FUZZ_SECONDS:-20} TARNWICK_FUZZ_JOBS=$jobs scripts/fuzz.sh

stage ""
echo "== every stage passed in $SECONDS s"
