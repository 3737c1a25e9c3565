#!/usr/bin/env python3
"""Maps a laser log with tarnwick and plots the map and trajectory to a PNG.

    python3 examples/map_and_plot.py data/sample.log sample.png [--seed 7] [--auto-size]
"""
import argparse
import os

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402

import tarnwick  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="our plain log or a CARMEN log")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--seed", type=int, default=tarnwick.SlamSettings().seed)
    parser.add_argument("--auto-size", action="store_true", help="a map sized for the log")
    parser.add_argument("--max-range-m", type=float, help="CARMEN: readings at this range are no echo")
    args = parser.parse_args()

    log = tarnwick.read_log(args.log, max_range_m=args.max_range_m)
    for warning in log.warnings:
        print("warning:", warning)
    trajectory, loop = tarnwick.slam(log, seed=args.seed, auto_size=args.auto_size)
    print(f"{len(log)} sweeps, {loop.points} points, {loop.loop_stats.accepted} loops closed, map "
          f"{loop.map_size_pixels} pixels of {loop.mm_per_pixel:g} mm; search {loop.times.search_s:.2f} s")

    figure, ax = plt.subplots(figsize=(8, 8))
    tarnwick.plot_map(ax, loop.map_image(), loop.mm_per_pixel, trajectory, loops=tarnwick.loop_pairs(loop))
    ax.set_title(f"{os.path.basename(args.log)}: {len(log)} sweeps")
    figure.savefig(args.png, dpi=100, bbox_inches="tight")
    print("wrote", args.png)


if __name__ == "__main__":
    main()
