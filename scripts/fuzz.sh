#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a bounded time
# from its seed corpus in tests/fuzz/corpus/<fuzzer>/. Fails on any finding:
# the input that found it is left as build-fuzz/findings/<fuzzer>/crash-*
# (or leak-*, timeout-*, oom-*), to become a corpus file and a test. Each
# fuzzer is built once per record layout, and each build runs on its own.
#   TARNWICK_FUZZ_SECONDS  seconds per fuzzer and layout (default 60)
#   TARNWICK_FUZZ_JOBS     build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${TARNWICK_FUZZ_SECONDS:-60}
jobs=${TARNWICK_FUZZ_JOBS:-$(nproc)}
build=build-fuzz
fuzzers=(gateway_fuzzer core_fuzzer log_reader_fuzzer)
variants=(linux macos)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_BUILD_FUZZERS=ON -DTARNWICK_BUILD_OCTAVE=OFF -DTARNWICK_BUILD_BENCHMARKS=OFF
targets=()
for fuzzer in "${fuzzers[@]}"; do
  for variant in "${variants[@]}"; do
    targets+=("${fuzzer}_${variant}")
  done
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

failed=0
summary=()
for fuzzer in "${fuzzers[@]}"; do
  for variant in "${variants[@]}"; do
    target="${fuzzer}_${variant}"
    corpus="$build/corpus/$target"
    findings="$build/findings/$target"
    mkdir -p "$corpus" "$findings"
    log="$build/findings/$target.log"
    echo "== fuzzing $target for ${seconds}s"
    # A fuzzer's dictionary, when it has one, sits beside its source.
    dictionary=()
    [ -f "tests/fuzz/$fuzzer.dict" ] && dictionary=(-dict="tests/fuzz/$fuzzer.dict")
    # New inputs go to the build tree's corpus; the committed seeds are read only.
    if "$build/tests/fuzz/$target" "$corpus" "tests/fuzz/corpus/$fuzzer" "${dictionary[@]}" \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 -len_control=10 \
        -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
      status=ok
    else
      status=FAILED
      failed=1
      tail -n 60 "$log"
    fi
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    summary+=("$target: $runs executions, $status")
  done
done

printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a problem: see $build/findings/"
  exit 1
fi
