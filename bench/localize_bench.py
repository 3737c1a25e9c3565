#!/usr/bin/env python3
"""Localisation on the public benchmark logs: each log is mapped by
`tarnwick slam`, then localised on that map by `tarnwick localize`, from the
known start and by global initialisation from random starting sweeps; then
the same on the map of the log's first sweeps alone, which holds no drift
that loop closure would have to remove.

Reports, per log: the mean translational relations error of the SLAM
trajectory and of the localisation (the benchmark's metric, by `tarnwick
evaluate --relations`), the sweeps per second of
the localisation, the lost sweeps and recoveries, and how many global
initialisations ended within 0.5 m and 10 degrees of the SLAM run's pose at
that sweep (the map was drawn from those poses).

Usage: bench/localize_bench.py [--tarnwick build/tools/tarnwick] [--logs aces,intel]
                               [--cache DIR] [--parts whole,first] [--seed N]
                               [--localize-seeds 1,2,3]
With --cache, the decompressed logs and the SLAM runs are kept in DIR and
reused by later runs (delete DIR after changing `tarnwick slam`). --seed
goes to both `tarnwick slam` and `tarnwick localize` (default: theirs).
--localize-seeds runs the known start again on the same map with each of
those localiser seeds and reports the spread of the relations error: on a
vaguely drawn map one loss more or less moves a single run's figure by
tenths of a metre, so a change is judged on the spread, not on one run.
Reads the logs from ../shared/datasets/freiburg relative to the repository
root and skips cleanly (exit 0, a note) when they are absent. Standard
library only.
"""

import argparse
import csv
import gzip
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATASETS = os.path.join(ROOT, "..", "shared", "datasets", "freiburg")
LOGS = {
    "aces": ("aces", "aces.rebuilt.clf.gz", "aces.relations"),
    "intel": ("intel", "intel-sorted.rebuilt.clf.gz", "intel.relations"),
}
GLOBAL_STARTS = 10
PREFIX_SWEEPS = 1500  # the part of each log mapped without revisits
GLOBAL_SWEEPS = 150  # sweeps localised after each random start
SUCCESS_M, SUCCESS_DEGREES = 0.5, 10.0


SEED = None  # --seed, for both tarnwick slam and tarnwick localize
LOCALIZE_SEEDS = []  # --localize-seeds: more known-start runs on the same map


def seed_option():
    return [] if SEED is None else ["--seed", str(SEED)]


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), result.stderr))
    return result.stdout


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def laser_offset_m(log_path):
    with open(log_path) as f:
        for line in f:
            if line.startswith("PARAM robot_frontlaser_offset"):
                return float(line.split()[2])
            if line.startswith(("FLASER", "ROBOTLASER1")):
                break
    return 0.0


def relations_error(tarnwick, trajectory_csv, offset_m, relations_path):
    """Mean translational relations error (m) by `tarnwick evaluate
    --relations`, and how many relations both ends of which the trajectory
    holds."""
    out = run([tarnwick, "evaluate", trajectory_csv, "--relations", relations_path,
               "--laser-offset-m", repr(offset_m)])
    matched = re.search(r"^relations all\s+([0-9]+) of", out, re.M)
    mean = re.search(r"^\s+translation\s+([0-9.]+) \+- ", out, re.M)
    if not matched or not mean:
        sys.exit("cannot read the evaluation:\n" + out)
    return float(mean.group(1)), int(matched.group(1))


def speed(output):
    found = re.search(r"speed\s+([0-9.]+) sweeps per second", output)
    return float(found.group(1)) if found else float("nan")


def field(output, name):
    found = re.search(r"^%s\s+([0-9]+)" % name, output, re.M)
    return int(found.group(1)) if found else -1


def cut_log(source, target, sweeps):
    """The log's lines up to its sweeps-th laser line."""
    seen = 0
    with open(source) as src, open(target, "w") as dst:
        for line in src:
            dst.write(line)
            if line.startswith(("FLASER", "ROBOTLASER1")):
                seen += 1
                if seen >= sweeps:
                    break


def decompressed_log(name, cache, logs=LOGS):
    """The log, decompressed into cache once, and its relations file (logs:
    name to folder, compressed log and relations file)."""
    folder, log_file, relations_file = logs[name]
    log = os.path.join(cache, name + ".clf")
    if not os.path.exists(log):
        with gzip.open(os.path.join(DATASETS, folder, log_file), "rb") as src, open(log + ".part", "wb") as dst:
            shutil.copyfileobj(src, dst)
        os.replace(log + ".part", log)
    return log, os.path.join(DATASETS, folder, relations_file)


def pose_apart(row, reference):
    """How far apart two trajectory rows are: metres, and degrees of heading."""
    apart_m = math.hypot(float(row["x_mm"]) - float(reference["x_mm"]),
                         float(row["y_mm"]) - float(reference["y_mm"])) / 1000.0
    turn = abs((float(row["theta_degrees"]) - float(reference["theta_degrees"]) + 180.0) % 360.0 - 180.0)
    return apart_m, turn


def found_where_mapped(rows, slam_rows, first):
    """Whether a global start from sweep `first` ended where the SLAM run put
    that sweep, and how far off it ended."""
    apart_m, turn = pose_apart(rows[-1], slam_rows[first + len(rows) - 1])
    return apart_m <= SUCCESS_M and turn <= SUCCESS_DEGREES, apart_m, turn


def datasets_ready(tarnwick):
    """False (with a note) when the benchmark logs are absent; exits when
    there is no tarnwick to run."""
    if not os.path.isdir(DATASETS):
        print("skipped: no benchmark logs at ../shared/datasets/freiburg")
        return False
    if not os.access(tarnwick, os.X_OK):
        sys.exit("no tarnwick at %s: build first or pass --tarnwick" % tarnwick)
    return True


def bench_log(tarnwick, name, work, cache, parts):
    log, relations = decompressed_log(name, cache)
    offset = laser_offset_m(log)
    if "whole" in parts:
        print("%s, the whole log on the map tarnwick slam made of it:" % name)
        localize_on_own_map(tarnwick, name, log, relations, offset, work, cache)
    if "first" in parts:
        # The first sweeps, before the robot comes back to where it has been,
        # give a map without the drift that only loop closure removes: there
        # the localisation's own accuracy shows.
        part = os.path.join(cache, "%s_first_%d.clf" % (name, PREFIX_SWEEPS))
        if not os.path.exists(part):
            cut_log(log, part + ".part", PREFIX_SWEEPS)
            os.replace(part + ".part", part)
        print("%s, its first %d sweeps on the map tarnwick slam made of them:" % (name, PREFIX_SWEEPS))
        localize_on_own_map(tarnwick, name + "_first", part, relations, offset, work, cache)


def localize_on_own_map(tarnwick, name, log, relations, offset, work, cache):
    # The map is the one `tarnwick slam` makes of the log with its defaults
    # (its sizing and loop closure included) and the localiser's seed: fixed from then on.
    slam_dir = os.path.join(cache, name + "_slam" + ("" if SEED is None else "_seed%d" % SEED))
    if not os.path.exists(os.path.join(slam_dir, "map.yaml")):
        run([tarnwick, "slam", log, "--out", slam_dir, "--quiet"] + seed_option())
    slam_csv = os.path.join(slam_dir, "trajectory.csv")
    slam_rows = read_csv(slam_csv)
    slam_error, count = relations_error(tarnwick, slam_csv, offset, relations)
    map_yaml = os.path.join(slam_dir, "map.yaml")

    start = slam_rows[0]
    known_dir = os.path.join(work, name + "_known")
    out = run([tarnwick, "localize", "--map", map_yaml, log, "--out", known_dir, "--quiet",
               "--start-x-mm", start["x_mm"], "--start-y-mm", start["y_mm"],
               "--start-theta-degrees", start["theta_degrees"]] + seed_option())
    known_error, _ = relations_error(tarnwick, os.path.join(known_dir, "trajectory.csv"), offset, relations)
    tracking_only = read_speed_tracking(out)

    # The same start and map, other localiser seeds (the map stays the one
    # made with --seed).
    spread = [known_error]
    for seed in LOCALIZE_SEEDS:
        seed_dir = os.path.join(work, "%s_known_seed%d" % (name, seed))
        run([tarnwick, "localize", "--map", map_yaml, log, "--out", seed_dir, "--quiet",
             "--start-x-mm", start["x_mm"], "--start-y-mm", start["y_mm"],
             "--start-theta-degrees", start["theta_degrees"], "--seed", str(seed)])
        spread.append(relations_error(tarnwick, os.path.join(seed_dir, "trajectory.csv"), offset, relations)[0])

    successes = 0
    failures = []
    chooser = random.Random(15)
    last_start = len(slam_rows) - GLOBAL_SWEEPS
    for first in sorted(chooser.sample(range(last_start), GLOBAL_STARTS)):
        global_dir = os.path.join(work, "%s_global_%d" % (name, first))
        run([tarnwick, "localize", "--map", map_yaml, log, "--out", global_dir, "--quiet", "--global",
             "--first-sweep", str(first), "--sweeps", str(GLOBAL_SWEEPS)] + seed_option())
        found, apart_m, turn = found_where_mapped(read_csv(os.path.join(global_dir, "trajectory.csv")), slam_rows,
                                                  first)
        if found:
            successes += 1
        else:
            failures.append("sweep %d: %.2f m, %.1f deg off" % (first, apart_m, turn))

    print("  %d sweeps, %d relations" % (len(slam_rows), count))
    print("  relations error, SLAM trajectory          %.3f m" % slam_error)
    print("  relations error, localised on its map     %.3f m" % known_error)
    if LOCALIZE_SEEDS:
        print("    over %d localiser seeds                 mean %.3f, median %.3f, worst %.3f m; %d within 0.05 m"
              % (len(spread), sum(spread) / len(spread), statistics.median(spread), max(spread),
                 sum(1 for e in spread if e <= 0.05)))
    print("  localisation speed                        %.0f sweeps/s (tracking alone %.0f)" %
          (speed(out), tracking_only))
    print("  lost sweeps, recoveries                   %d, %d" % (field(out, "lost"), field(out, "recoveries")))
    print("  global initialisation                     %d of %d starts" % (successes, GLOBAL_STARTS))
    for failure in failures:
        print("    missed at " + failure)


def read_speed_tracking(output):
    """Sweeps per second of scan_update plus tracking, from the time line."""
    sweeps = field(output, "sweeps")
    scan = re.search(r"scan_update ([0-9.]+) s", output)
    track = re.search(r"tracking ([0-9.]+) s", output)
    if sweeps <= 0 or not scan or not track:
        return float("nan")
    seconds = float(scan.group(1)) + float(track.group(1))
    return sweeps / seconds if seconds > 0 else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarnwick", default=os.path.join(ROOT, "build", "tools", "tarnwick"))
    parser.add_argument("--logs", default="aces,intel")
    parser.add_argument("--cache", help="keep the logs and SLAM runs here and reuse them")
    parser.add_argument("--parts", default="whole,first", help="whole: the whole logs; first: their first sweeps")
    parser.add_argument("--seed", type=int, help="seed of both tarnwick slam and tarnwick localize")
    parser.add_argument("--localize-seeds", default="",
                        help="more known-start runs on the same map with these localiser seeds (comma separated)")
    args = parser.parse_args()
    global SEED, LOCALIZE_SEEDS
    SEED = args.seed
    try:
        LOCALIZE_SEEDS = [int(seed) for seed in args.localize_seeds.split(",") if seed.strip()]
    except ValueError:
        parser.error("--localize-seeds takes whole numbers separated by commas")
    if not datasets_ready(args.tarnwick):
        return 0
    work = tempfile.mkdtemp(prefix="tarnwick_localize_bench_")
    cache = args.cache or work
    os.makedirs(cache, exist_ok=True)
    parts = args.parts.split(",")
    try:
        for name in args.logs.split(","):
            folder, log_file, _ = LOGS[name]
            if not os.path.exists(os.path.join(DATASETS, folder, log_file)):
                print("%s: skipped, log absent" % name)
                continue
            bench_log(args.tarnwick, name, work, cache, parts)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
