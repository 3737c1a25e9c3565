#!/usr/bin/env bash
# Runs the benchmark suite and writes bench/RESULTS.md: every fast path's speed
# as a ratio to its plain implementation, both measured in this one run, and
# the threaded search's scaling over the machine's cores and over two of them.
#
#   bench/run.sh [build-dir] [repetitions]
#
# build-dir defaults to build-bench (configured here as a release build with
# debug information); repetitions (default 5) are interleaved at random, and
# each ratio is that of the medians, so that a noisy machine moves both sides
# of a ratio alike. The machine's load is recorded before and after, since
# other work on it slows threads more than it slows one.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
repetitions=${2:-5}
json="$build/bench-results.json"
json_two="$build/bench-results-two-cores.json"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_OCTAVE=OFF \
    -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_TOOLS=OFF >/dev/null
fi
cmake --build "$build" --target tarnwick_bench -j "$(nproc)" >/dev/null

run() {
  "$@" \
    --benchmark_repetitions="$repetitions" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.2 \
    --benchmark_out_format=json >/dev/null
}

# The two processors that were idlest over one second, from /proc/stat:
# "cpu2,cpu7", or nothing where it cannot tell.
idlest_pair() {
  [ -r /proc/stat ] || return 0
  local first second
  first=$(grep -E '^cpu[0-9]+ ' /proc/stat)
  sleep 1
  second=$(grep -E '^cpu[0-9]+ ' /proc/stat)
  paste -d' ' <(echo "$first") <(echo "$second") | awk '{
    n = NF / 2; idle = $(n + 5) - $5 + $(n + 6) - $6  # idle and iowait, both lines
    print idle, substr($1, 4) }' | sort -k1,1nr | head -2 | awk '{print $2}' | paste -sd, -
}

# Of a few pairs of processors, the one whose round trip between its two is
# shortest just now: "0,5", or nothing where none could be measured. Those
# two share a cache, as a two-core machine's cores do.
nearest_pair() {
  local best="" best_ns="" pair ns last=$(( $(nproc) - 1 ))
  for pair in 0,1 0,2 1,2 2,3 0,$last $(( last / 2 )),$(( last / 2 + 1 )) $(( last - 1 )),$last; do
    ns=$(taskset -c "$pair" "$build/bench/tarnwick_bench" --benchmark_filter='^threads/round_trip$' \
           --benchmark_min_time=0.05 --benchmark_format=json 2>/dev/null |
         python3 -c 'import json,sys; print(json.load(sys.stdin)["benchmarks"][0]["real_time"])' 2>/dev/null) || continue
    if [ -z "$best_ns" ] || awk -v a="$ns" -v b="$best_ns" 'BEGIN { exit !(a < b) }'; then
      best=$pair best_ns=$ns
    fi
  done
  echo "$best"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run "$build/bench/tarnwick_bench" --benchmark_out="$json"
load_main=$(cut -d' ' -f1-3 /proc/loadavg)
# Two cores stand in for a two-core machine: the search and the cycle on one
# and on two threads, pinned to two processors: the first two, the two
# idlest at the time (a two-core machine does not share its cores with the
# other work on this one), and the two that share a cache just then (as a
# two-core machine's cores do). The load is recorded after each run.
two_cores=none
two_idle=none
idle_pair=none
load_two=none
load_idle=none
two_near=none
near_pair=none
load_near=none
if command -v taskset >/dev/null && [ "$(nproc)" -ge 2 ]; then
  two_filter='^((search/1000|cycle)/(fast|threads1|threads2)|threads/round_trip)$'
  run taskset -c 0,1 "$build/bench/tarnwick_bench" --benchmark_filter="$two_filter" \
    --benchmark_out="$json_two"
  two_cores=$json_two
  load_two=$(cut -d' ' -f1-3 /proc/loadavg)
  idle_pair=$(idlest_pair)
  if [ -n "$idle_pair" ] && [ "$idle_pair" != "0,1" ] && [ "$idle_pair" != "1,0" ]; then
    run taskset -c "$idle_pair" "$build/bench/tarnwick_bench" --benchmark_filter="$two_filter" \
      --benchmark_out="$build/bench-results-idle-cores.json"
    two_idle=$build/bench-results-idle-cores.json
    load_idle=$(cut -d' ' -f1-3 /proc/loadavg)
  fi
  near_pair=$(nearest_pair)
  if [ -n "$near_pair" ]; then
    run taskset -c "$near_pair" "$build/bench/tarnwick_bench" --benchmark_filter="$two_filter" \
      --benchmark_out="$build/bench-results-near-cores.json"
    two_near=$build/bench-results-near-cores.json
    load_near=$(cut -d' ' -f1-3 /proc/loadavg)
  fi
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ *//' || true)
features=$(grep -o -w -E 'avx2|avx512f' /proc/cpuinfo 2>/dev/null | sort -u | tr '\n' ' ' || true)
python3 - "$json" "$repetitions" "${cpu:-unknown processor}" "${features:-none}" "$(nproc)" \
  "$load_before" "$load_after" "$two_cores" "$load_main" "$load_two" "$two_idle" "$idle_pair" \
  "$load_idle" "$two_near" "$near_pair" "$load_near" > bench/RESULTS.md <<'PY'
import json
import sys

def medians(path):
    with open(path) as f:
        report = json.load(f)
    found = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name") == "median":
            found[b["run_name"]] = b
    return report, found

report, median = medians(sys.argv[1])
repetitions = sys.argv[2]
cpu, features, cores = sys.argv[3], sys.argv[4].strip(), sys.argv[5]
load_before, load_after, two_cores_path = sys.argv[6], sys.argv[7], sys.argv[8]
load_main, load_two, two_idle_path, idle_pair, load_idle = sys.argv[9:14]
two_near_path, near_pair, load_near = sys.argv[14:17]

REFERENCES = ("scalar", "plain")
GOALS = {  # the group whose ratio a goal names, the variant, the ratio wanted
    "distance/5000/on_map": ("avx2", 3.0),
    "map_update/800px/682beams": ("zoned", 2.5),
    "map_update/4000px/1080beams": ("zoned", 2.5),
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

def verdict(ratio, wanted):
    return f'≥ {wanted:g}×: {"reached" if ratio >= wanted else "not reached"}'

ORDER = ("distance", "map_update", "scan_update", "random", "search", "cycle")

def order(group):
    first = group.split("/")[0]
    return (ORDER.index(first) if first in ORDER else len(ORDER), group)

def grouped(found):
    groups = {}
    for name, b in found.items():
        group, _, variant = name.rpartition("/")
        groups.setdefault(group, {})[variant] = b
    return groups

groups = grouped(median)
ctx = report["context"]
print("# Benchmark results")
print()
print("Written by `bench/run.sh`. Every ratio divides one implementation's time by")
print("another's, both medians of", repetitions, "randomly interleaved repetitions")
print("in one run of `tarnwick_bench` on one machine, so they hold on a noisy one; the")
print("absolute times vary from run to run and from machine to machine. Every")
print("benchmark checks its results against the plain implementation before it is timed.")
print()
print(f'Machine: {cpu}, {cores} cores ({ctx.get("num_cpus")} CPUs) at {ctx.get("mhz_per_cpu")} MHz '
      f'(vector features: {features}); run {ctx.get("date")}.')
print(f"Load average (1, 5, 15 min) before the run: {load_before}; after the main run:")
print(f"{load_main}; after the two-core runs: {load_after}. The machine is shared: a load near")
print("the core count leaves the threads less than a core each.")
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
            goal = verdict(ratio, GOALS[group][1])
        label = b.get("label", "")
        fast = variant + (f" ({label})" if label and label != variant else "")
        print(f"| `{group}` | {reference} | {fast} | {time_of(plain)} | {time_of(b)} "
              f"| {ratio:.2f}× | {per_second(b)} | {goal} |")

def threads_of(variant):
    return int(variant[len("threads"):]) if variant.startswith("threads") else None

print()
print("## The threaded search")
print()
print("`plain`: the plain sequential search on the scalar kernel (and, in the cycle,")
print("map_update's plain walk); `fast`: the plain sequential search on the fastest")
print("kernel, as before the threaded search; `threadsN`: the threaded search with")
print("early rejection on N threads. The cycle is scan_update, a 1000-iteration")
print("search and map_update.")
print()
print("| benchmark | variant | time | × plain | × fast | × one thread | goal |")
print("|---|---|---:|---:|---:|---:|---|")
all_threads = max((threads_of(v) or 0) for g in ("search/1000", "cycle") for v in groups.get(g, {}))
for group in ("search/1000", "cycle"):
    variants = groups.get(group, {})
    if "plain" not in variants:
        continue
    plain, fast, one = variants["plain"], variants.get("fast"), variants.get("threads1")
    for variant in sorted(variants, key=lambda v: (threads_of(v) or 0, v)):
        b = variants[variant]
        goal = ""
        if group == "search/1000" and variant == "threads1" and fast:
            goal = verdict(fast["real_time"] / b["real_time"], 1.7) + " (× fast)"
        if group == "cycle" and variant == "threads1":
            goal = verdict(plain["real_time"] / b["real_time"], 6) + " (× plain)"
        if group == "cycle" and threads_of(variant) == all_threads and all_threads > 2:
            goal = verdict(plain["real_time"] / b["real_time"], 12) + " (× plain)"
        cells = [f"{plain['real_time'] / b['real_time']:.2f}×",
                 f"{fast['real_time'] / b['real_time']:.2f}×" if fast else "",
                 f"{one['real_time'] / b['real_time']:.2f}×" if one and threads_of(variant) else ""]
        print(f"| `{group}` | {variant} | {time_of(b)} | " + " | ".join(cells) + f" | {goal} |")

if two_cores_path != "none":
    runs = [("0,1", two_cores_path, load_two)]
    if two_idle_path != "none":
        runs.append((idle_pair, two_idle_path, load_idle))
    if two_near_path != "none":
        runs.append((f"{near_pair} (nearest)", two_near_path, load_near))
    print()
    print("### On two cores")
    print()
    print("The same benchmarks pinned to two processors (`taskset -c`), standing in")
    print("for a two-core machine: what the second thread adds. Once on the first two")
    print("processors, once on the two that were idlest just before (a two-core")
    print("machine has no other engineers' work on its cores), and once on the pair")
    print("of a few tried whose round trip was shortest just before (\"nearest\": a")
    print("two-core machine's cores share a cache); the load average")
    print("is the one after each run. The round trip is `threads/round_trip` in the")
    print("same run: a write to a cache line reaching the other processor and its answer")
    print("coming back. About 100 ns where the two share a cache, some 400 ns where they")
    print("do not (a virtual machine's processors may move between the two from one")
    print("second to the next), and far more where other work takes their time.")
    print()
    print("| processors | load after | round trip | benchmark | one thread | two threads | × from the second thread | goal |")
    print("|---|---|---:|---|---:|---:|---:|---|")
    for cpus, path, load in runs:
        _, two = medians(path)
        two_groups = grouped(two)
        trip = two_groups.get("threads", {}).get("round_trip")
        trip_text = time_of(trip) if trip else ""
        for group in ("search/1000", "cycle"):
            variants = two_groups.get(group, {})
            if "threads1" in variants and "threads2" in variants:
                one, both = variants["threads1"], variants["threads2"]
                ratio = one["real_time"] / both["real_time"]
                print(f"| {cpus} | {load} | {trip_text} | `{group}` | {time_of(one)} | {time_of(both)} | {ratio:.2f}× "
                      f"| {verdict(ratio, 1.6)} |")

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
