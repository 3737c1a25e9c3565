#!/usr/bin/env bash
# Runs the benchmark suite and writes bench/RESULTS.md: every fast path's speed
# as a ratio to its plain implementation, both measured in this one run.
#
#   bench/run.sh [build-dir] [repetitions]
#
# build-dir defaults to build-bench (configured here as a release build with
# debug information); repetitions (default 5) are interleaved at random, and
# each ratio is that of the medians, so that a noisy machine moves both sides
# of a ratio alike.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
repetitions=${2:-5}
json="$build/bench-results.json"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_OCTAVE=OFF \
    -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target tarnwick_bench -j "$(nproc)" >/dev/null

"$build/bench/tarnwick_bench" \
  --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 \
  --benchmark_out="$json" --benchmark_out_format=json >/dev/null

cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ *//' || true)
features=$(grep -o -w -E 'avx2|avx512f' /proc/cpuinfo 2>/dev/null | sort -u | tr '\n' ' ' || true)
python3 - "$json" "$repetitions" "${cpu:-unknown processor}" "${features:-none}" > bench/RESULTS.md <<'PY'
import json
import sys

with open(sys.argv[1]) as f:
    report = json.load(f)
repetitions = sys.argv[2]
cpu, features = sys.argv[3], sys.argv[4].strip()

# Medians by name; a name's last part is its variant.
median = {}
for b in report["benchmarks"]:
    if b.get("aggregate_name") == "median":
        median[b["run_name"]] = b

REFERENCES = ("scalar", "plain")
GOALS = {  # the group whose ratio a goal names, the variant, the ratio wanted
    "distance/5000/on_map": ("avx2", 3.0),
    "map_update/800px/682beams": ("zoned", 1.5),
    "cycle": ("fast", 2.0),
}

def per_second(b):
    for counter in ("pixels_per_s", "points_per_s", "draws_per_s"):
        if counter in b:
            return f"{b[counter] / 1e6:,.1f} M {counter[:-6]}/s"
    return ""

def time_of(b):
    unit = b["time_unit"]
    return f'{b["real_time"]:,.1f} {unit}'

ORDER = ("distance", "map_update", "scan_update", "random", "search", "cycle")

def order(group):
    first = group.split("/")[0]
    return (ORDER.index(first) if first in ORDER else len(ORDER), group)

groups = {}
for name, b in median.items():
    group, _, variant = name.rpartition("/")
    groups.setdefault(group, {})[variant] = b

ctx = report["context"]
print("# Benchmark results")
print()
print("Written by `bench/run.sh`. Every ratio divides the plain implementation's time by")
print("the fast path's, both medians of", repetitions, "randomly interleaved repetitions")
print("in one run of `tarnwick_bench` on one machine, so they hold on a noisy one; the")
print("absolute times vary from run to run and from machine to machine.")
print()
print(f'Machine: {cpu}, {ctx.get("num_cpus")} CPUs at {ctx.get("mhz_per_cpu")} MHz '
      f'(vector features: {features}); run {ctx.get("date")}.')
print()
print("## Fast paths against their plain implementations")
print()
print("| benchmark | plain | fast path | plain time | fast time | ratio | rate (fast) | goal |")
print("|---|---|---|---:|---:|---:|---:|---|")
for group in sorted(groups, key=order):
    variants = groups[group]
    reference = next((v for v in REFERENCES if v in variants), None)
    if reference is None:
        continue
    plain = variants[reference]
    for variant, b in sorted(variants.items()):
        if variant == reference:
            continue
        ratio = plain["real_time"] / b["real_time"]
        goal = ""
        if group in GOALS and GOALS[group][0] == variant:
            wanted = GOALS[group][1]
            goal = f'≥ {wanted:g}×: {"reached" if ratio >= wanted else "not reached"}'
        label = b.get("label", "")
        fast = variant + (f" ({label})" if label and label != variant else "")
        print(f"| `{group}` | {reference} | {fast} | {time_of(plain)} | {time_of(b)} "
              f"| {ratio:.2f}× | {per_second(b)} | {goal} |")
print()
print("## Paths without a separate fast path")
print()
print("| benchmark | time | rate |")
print("|---|---:|---:|")
for group in sorted(groups, key=order):
    variants = groups[group]
    if any(v in variants for v in REFERENCES):
        continue
    for variant, b in sorted(variants.items()):
        print(f"| `{group}/{variant}` | {time_of(b)} | {per_second(b)} |")
PY
echo "wrote bench/RESULTS.md"
