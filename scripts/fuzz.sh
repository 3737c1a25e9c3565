#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs them side by side, each
# for a bounded time, from its seed corpus in tests/fuzz/corpus/<fuzzer>/.
# Three fuzzers (gateway, core, log readers), each built once per record
# layout: six runs, at most TARNWICK_FUZZ_PARALLEL at a time.
#
# Fails on any finding: the input that found it is left as
# build-fuzz/findings/<fuzzer>_<layout>/crash-* (or leak-*, timeout-*, oom-*),
# to become a corpus file and a test; the run's log is beside it.
#
#   scripts/fuzz.sh                           the long run: 300 s per fuzzer
#   TARNWICK_FUZZ_SECONDS=20 scripts/fuzz.sh  the short run scripts/test.sh makes
#
#   TARNWICK_FUZZ_SECONDS   seconds per fuzzer and layout (default 300)
#   TARNWICK_FUZZ_PARALLEL  fuzzers running at once (default: 6, at most the processors)
#   TARNWICK_FUZZ_JOBS      build jobs (default: the number of processors)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${TARNWICK_FUZZ_SECONDS:-300}
jobs=${TARNWICK_FUZZ_JOBS:-$(nproc)}
parallel=${TARNWICK_FUZZ_PARALLEL:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}
build=build-fuzz
fuzzers=(gateway_fuzzer core_fuzzer log_reader_fuzzer)
variants=(linux macos)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWICK_BUILD_FUZZERS=ON -DTARNWICK_BUILD_OCTAVE=OFF -DTARNWICK_BUILD_BENCHMARKS=OFF > /dev/null
targets=()
for fuzzer in "${fuzzers[@]}"; do
  for variant in "${variants[@]}"; do
    targets+=("${fuzzer}_${variant}")
  done
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

# One run: its output in findings/<target>.log, its verdict in findings/<target>.status.
fuzz_one() {
  local target=$1 fuzzer=${1%_*}
  local corpus="$build/corpus/$target" findings="$build/findings/$target"
  local log="$build/findings/$target.log"
  mkdir -p "$corpus" "$findings"
  # A fuzzer's dictionary, when it has one, sits beside its source.
  local dictionary=()
  [ -f "tests/fuzz/$fuzzer.dict" ] && dictionary=(-dict="tests/fuzz/$fuzzer.dict")
  # New inputs go to the build tree's corpus; the committed seeds are read only.
  if "$build/tests/fuzz/$target" "$corpus" "tests/fuzz/corpus/$fuzzer" "${dictionary[@]}" \
      -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=8192 -len_control=10 \
      -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1; then
    echo ok > "$build/findings/$target.status"
  else
    echo FAILED > "$build/findings/$target.status"
  fi
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $parallel at a time"
mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  rm -f "$build/findings/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  fuzz_one "$target" &
done
wait

failed=0
for target in "${targets[@]}"; do
  log="$build/findings/$target.log"
  status=$(cat "$build/findings/$target.status" 2>/dev/null || echo FAILED)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$target: $runs executions, $status"
  if [ "$status" != ok ]; then
    failed=1
    tail -n 60 "$log"
  fi
done

if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a problem: see $build/findings/"
  exit 1
fi
