#!/usr/bin/env python3
"""The SLAM figures' spread over seeds: each benchmark log mapped by
`tarnwick slam` with many seeds, and per log the mean translational
relations error (the benchmark's metric, by `tarnwick evaluate --relations`)
of the front end alone and of the loop-closed trajectory: its mean, median,
lowest and highest over the seeds, and on how many seeds it meets the goal.

bench/realdata.sh reports two seeds, and on some logs (the hospital's front
end above all) which of the two meets a goal is chance: the figure of one
seed swings by a factor of two with the next. A change to the mapping is
judged here on the spread instead.

Usage: bench/slam_spread.py [--tarnwick build/tools/tarnwick]
                            [--logs intel,aces,fr079,mit-csail,fr-clinic]
                            [--seeds 42,7,1,3,5,11,13,17,19,23,29,31]
                            [--jobs N] [-- tarnwick slam options...]
Options after `--` go to `tarnwick slam` (with --no-loop-closure only the
front end is reported). The front end alone is the run's sequential
trajectory (trajectory_sequential.csv), as in bench/REALDATA.md. Reads the
logs from ../shared/datasets/freiburg and skips cleanly (exit 0, a note) when
they are absent. Standard library only.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import localize_bench as bench
from localize_spread import seed_list
from realdata_report import GOALS, LOOP_GOALS

# As bench/realdata.sh runs them: name to folder, log, relations, and the
# laser's offset ahead of the robot (m) that the relations are scored with.
LOGS = {
    "intel": ("intel", "intel.rebuilt.clf.gz", "intel.relations", 0.0),
    "aces": ("aces", "aces.rebuilt.clf.gz", "aces.relations", 0.0),
    "fr079": ("fr079", "fr079.rebuilt.clf.gz", "fr079.relations", 0.04),
    "mit-csail": ("mit-csail", "mit-csail.clf.gz", "mit-csail.relations", 0.0),
    "fr-clinic": ("fr-clinic", "fr-clinic.rebuilt.clf.gz", "fr-clinic.relations", 0.22),
}
DEFAULT_SEEDS = "42,7,1,3,5,11,13,17,19,23,29,31"


def one_run(tarnwick, name, log, relations, offset, seed, slam_options, work):
    """(front end alone, loop closed or None) for one seed."""
    out = os.path.join(work, "%s_seed%d" % (name, seed))
    bench.run([tarnwick, "slam", log, "--out", out, "--quiet", "--seed", str(seed)] + slam_options)
    try:
        trajectory = os.path.join(out, "trajectory.csv")
        sequential = os.path.join(out, "trajectory_sequential.csv")
        if not os.path.exists(sequential):  # the front end alone ran
            return bench.relations_error(tarnwick, trajectory, offset, relations)[0], None
        return (bench.relations_error(tarnwick, sequential, offset, relations)[0],
                bench.relations_error(tarnwick, trajectory, offset, relations)[0])
    finally:
        shutil.rmtree(out, ignore_errors=True)


def spread(errors, goal):
    return "mean %.3f, median %.3f, %.3f to %.3f; %d of %d within %g" % (
        statistics.mean(errors), statistics.median(errors), min(errors), max(errors),
        sum(1 for e in errors if e <= goal), len(errors), goal)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tarnwick", default=os.path.join(bench.ROOT, "build", "tools", "tarnwick"))
    parser.add_argument("--logs", default=",".join(LOGS), help="comma separated, of " + ", ".join(LOGS))
    parser.add_argument("--seeds", default=DEFAULT_SEEDS, help="'1-12' or '42,7,1': one run each")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("slam_options", nargs="*", help="after --: options of tarnwick slam")
    args = parser.parse_args()
    names = [n for n in args.logs.split(",") if n]
    unknown = [n for n in names if n not in LOGS]
    if unknown or not names:
        parser.error("unknown logs: %s (known: %s)" % (", ".join(unknown) or "none given", ", ".join(LOGS)))
    try:
        seeds = seed_list(args.seeds)
    except ValueError as error:
        parser.error(str(error))
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if not bench.datasets_ready(args.tarnwick):
        return 0
    present = [n for n in names if os.path.exists(os.path.join(bench.DATASETS, LOGS[n][0], LOGS[n][1]))]
    for n in names:
        if n not in present:
            print("%s: skipped, log absent" % n)

    work = tempfile.mkdtemp(prefix="tarnwick_slam_spread_")
    try:
        tables = {n: LOGS[n][:3] for n in present}
        logs = {n: bench.decompressed_log(n, work, tables) for n in present}
        jobs = [(n, s) for n in present for s in seeds]
        with ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(
                lambda job: one_run(args.tarnwick, job[0], logs[job[0]][0], logs[job[0]][1], LOGS[job[0]][3],
                                    job[1], args.slam_options, work), jobs))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    options = " ".join(args.slam_options) or "the defaults"
    print("tarnwick slam over seeds %s (%s); mean translational relations error, m" %
          (",".join(str(s) for s in seeds), options))
    for n in present:
        mine = [r for (name, _), r in zip(jobs, results) if name == n]
        front = [r[0] for r in mine]
        closed = [r[1] for r in mine if r[1] is not None]
        print("%s" % n)
        print("  front end alone  %s" % spread(front, GOALS[n]))
        print("    by seed        %s" % " ".join("%d:%.3f" % (s, e) for s, e in zip(seeds, front)))
        if closed:
            print("  loop closed      %s" % spread(closed, LOOP_GOALS[n]))
            print("    by seed        %s" % " ".join("%d:%.3f" % (s, e) for s, e in zip(seeds, closed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
