#!/usr/bin/env python3
"""Localisation's spread over maps: one benchmark log mapped by `tarnwick
slam` with many seeds, each map localised from the known start with many
localiser seeds and by global initialisation from many starting sweeps.

On a vaguely drawn map a single run decides little: one loss more or less
moves a known-start run by tenths of a metre, and a global start near a
look-alike place succeeds on one map and fails on the next. So a change to
the mapping or to the localiser is judged here on counts over every map:

  - known start: the runs within 0.05 m mean relations error (the
    benchmark's metric, by `tarnwick evaluate --relations`), and the gross
    failures, over 0.1 m;
  - global starts: the runs that end within 0.5 m and 10 degrees of the
    SLAM run's pose at that sweep (the map was drawn from those poses), and
    the starting sweeps that fail, with on how many maps.

Usage: bench/localize_spread.py [--tarnwick build/tools/tarnwick] [--log aces]
                                [--map-seeds 1-20] [--localize-seeds 1-10]
                                [--starts 20] [--jobs N] [--cache DIR]
                                [-- tarnwick slam options...]
Options after `--` go to `tarnwick slam`, so two settings of the mapping can
be compared on the same seeds. With --cache the decompressed log and the
maps are kept in DIR and reused (use one DIR per mapping setting). Reads the
logs from ../shared/datasets/freiburg and skips cleanly (exit 0, a note) when
they are absent. Standard library only.
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import localize_bench as bench

GLOBAL_SWEEPS = bench.GLOBAL_SWEEPS
WITHIN_M, GROSS_M = 0.05, 0.1


def seed_list(text):
    """'1-20' or '1,2,5': the seeds, in order."""
    seeds = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            first, last = (int(v) for v in part.split("-", 1))
            seeds.extend(range(first, last + 1))
        else:
            seeds.append(int(part))
    if not seeds:
        raise ValueError("no seeds in %r" % text)
    return seeds


def make_map(tarnwick, log, cache, seed, slam_options):
    out = os.path.join(cache, "slam_seed%d" % seed)
    if not os.path.exists(os.path.join(out, "map.yaml")):
        bench.run([tarnwick, "slam", log, "--out", out, "--quiet", "--seed", str(seed)] + slam_options)
    return out


def known_start(tarnwick, log, relations, offset, slam_dir, start, seed, work):
    out = os.path.join(work, "known_%s_%d" % (os.path.basename(slam_dir), seed))
    bench.run([tarnwick, "localize", "--map", os.path.join(slam_dir, "map.yaml"), log, "--out", out, "--quiet",
               "--start-x-mm", start["x_mm"], "--start-y-mm", start["y_mm"],
               "--start-theta-degrees", start["theta_degrees"], "--seed", str(seed)])
    error, _ = bench.relations_error(tarnwick, os.path.join(out, "trajectory.csv"), offset, relations)
    shutil.rmtree(out, ignore_errors=True)
    return error


def global_start(tarnwick, log, slam_dir, slam_rows, seed, first, work):
    out = os.path.join(work, "global_%s_%d" % (os.path.basename(slam_dir), first))
    bench.run([tarnwick, "localize", "--map", os.path.join(slam_dir, "map.yaml"), log, "--out", out, "--quiet",
               "--global", "--first-sweep", str(first), "--sweeps", str(GLOBAL_SWEEPS), "--seed", str(seed)])
    rows = bench.read_csv(os.path.join(out, "trajectory.csv"))
    shutil.rmtree(out, ignore_errors=True)
    return bench.found_where_mapped(rows, slam_rows, first)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarnwick", default=os.path.join(bench.ROOT, "build", "tools", "tarnwick"))
    parser.add_argument("--log", default="aces", choices=sorted(bench.LOGS))
    parser.add_argument("--map-seeds", default="1-20", help="seeds of tarnwick slam: one map each")
    parser.add_argument("--localize-seeds", default="1-10", help="known-start runs on every map, one per seed")
    parser.add_argument("--starts", type=int, default=20, help="global starts on every map")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--cache", help="keep the log and the maps here and reuse them")
    parser.add_argument("slam_options", nargs="*", help="after --: options of tarnwick slam")
    args = parser.parse_args()
    try:
        map_seeds = seed_list(args.map_seeds)
        localize_seeds = seed_list(args.localize_seeds)
    except ValueError as error:
        parser.error(str(error))
    if args.starts < 1 or args.jobs < 1:
        parser.error("--starts and --jobs must be at least 1")
    if not bench.datasets_ready(args.tarnwick):
        return 0
    folder, log_file, _ = bench.LOGS[args.log]
    if not os.path.exists(os.path.join(bench.DATASETS, folder, log_file)):
        print("%s: skipped, log absent" % args.log)
        return 0

    work = tempfile.mkdtemp(prefix="tarnwick_localize_spread_")
    cache = args.cache or work
    os.makedirs(cache, exist_ok=True)
    try:
        log, relations = bench.decompressed_log(args.log, cache)
        offset = bench.laser_offset_m(log)
        with ThreadPoolExecutor(args.jobs) as pool:
            maps = list(pool.map(lambda s: make_map(args.tarnwick, log, cache, s, args.slam_options), map_seeds))
            slam_rows = {m: bench.read_csv(os.path.join(m, "trajectory.csv")) for m in maps}
            # The same starting sweeps on every map, so a start's failures
            # count how many maps it fails on.
            sweeps = len(slam_rows[maps[0]])
            starts = sorted(random.Random(15).sample(range(sweeps - GLOBAL_SWEEPS), args.starts))
            known = list(pool.map(
                lambda job: known_start(args.tarnwick, log, relations, offset, job[0], slam_rows[job[0]][0], job[1],
                                        work),
                [(m, s) for m in maps for s in localize_seeds]))
            found = list(pool.map(
                lambda job: global_start(args.tarnwick, log, job[0], slam_rows[job[0]], job[1], job[2], work),
                [(m, seed, first) for m, seed in zip(maps, map_seeds) for first in starts]))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    failed = {}
    for index, ok in enumerate(found):
        if not ok:
            first = starts[index % len(starts)]
            failed[first] = failed.get(first, 0) + 1
    options = " ".join(args.slam_options) or "the defaults"
    print("%s: %d maps (tarnwick slam seeds %s, %s)" % (args.log, len(maps), args.map_seeds, options))
    print("  known start, %d runs: %d within %.2f m, %d over %.1f m; median %.4f m" %
          (len(known), sum(1 for e in known if e <= WITHIN_M), WITHIN_M, sum(1 for e in known if e > GROSS_M),
           GROSS_M, statistics.median(known)))
    print("  global starts, %d runs: %d within %.1f m and %.0f degrees" %
          (len(found), sum(found), bench.SUCCESS_M, bench.SUCCESS_DEGREES))
    if failed:
        print("    failing starts (sweep: maps): " +
              ", ".join("%d: %d" % (first, count) for first, count in sorted(failed.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
