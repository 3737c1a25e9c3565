#!/usr/bin/env python3
"""Which pass draws a wall twice: the scans of chosen sweep ranges, laid at a
trajectory's poses, as coloured points in a PNG of one part of the map.

    bench/scan_passes.py LOG.clf TRAJECTORY.csv --sweeps 5500-5745,5980-6150 \\
        --box 36,58,60,68 --out passes.png [--cell-m 0.025] [--max-range-m 15]

LOG is a plain (not gzipped) log with FLASER lines; TRAJECTORY is a
trajectory.csv of `tarnwick slam` run on it (one row a sweep, matched to the
scans by time stamp). The ranges are sweep numbers (rows of the trajectory),
drawn in the order red, blue, green, black, orange, purple: where two colours
lie side by side, those passes disagree. A map can look doubled where every
pass near the place agrees and a far one, looking down a long corridor,
lands its far points a little off; so include the whole log in some range
before blaming the nearest passes. The field of view is 180 degrees over the
scan's readings, from the robot's right to its left.
"""

import argparse
import bisect
import csv
import math
import struct
import zlib

COLOURS = [(255, 0, 0), (0, 0, 255), (0, 160, 0), (0, 0, 0), (220, 140, 0), (150, 0, 150)]


def read_scans(path):
    scans = []  # (time stamp, ranges)
    with open(path) as log:
        for line in log:
            if not line.startswith("FLASER"):
                continue
            fields = line.split()
            count = int(fields[1])
            ranges = [float(r) for r in fields[2:2 + count]]
            # ... x y theta odom_x odom_y odom_theta timestamp host logger_timestamp
            scans.append((float(fields[-3]), ranges))
    scans.sort(key=lambda s: s[0])
    return scans


def write_png(path, width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(row) for row in rows)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw)))
        out.write(chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("log")
    parser.add_argument("trajectory")
    parser.add_argument("--sweeps", required=True, help="first-last[,first-last...] sweep ranges")
    parser.add_argument("--box", required=True, help="x0,y0,x1,y1 in metres")
    parser.add_argument("--out", required=True)
    parser.add_argument("--cell-m", type=float, default=0.025)
    parser.add_argument("--max-range-m", type=float, default=15.0)
    args = parser.parse_args()

    ranges = [tuple(int(v) for v in part.split("-")) for part in args.sweeps.split(",")]
    if len(ranges) > len(COLOURS):
        parser.error("at most %d ranges" % len(COLOURS))
    x0, y0, x1, y1 = (float(v) for v in args.box.split(","))
    with open(args.trajectory) as f:
        poses = list(csv.DictReader(f))
    scans = read_scans(args.log)
    stamps = [s[0] for s in scans]
    width = int((x1 - x0) / args.cell_m)
    height = int((y1 - y0) / args.cell_m)
    image = [[255] * (3 * width) for _ in range(height)]
    unmatched = 0
    for colour, (first, last) in zip(COLOURS, ranges):
        for i in range(max(0, first), min(last, len(poses) - 1) + 1):
            row = poses[i]
            t = float(row["timestamp_s"])
            k = bisect.bisect_left(stamps, t)
            nearest = min((j for j in (k - 1, k) if 0 <= j < len(scans)), key=lambda j: abs(stamps[j] - t))
            if abs(stamps[nearest] - t) > 1e-3:
                unmatched += 1
                continue
            x = float(row["x_mm"]) / 1000.0
            y = float(row["y_mm"]) / 1000.0
            theta = math.radians(float(row["theta_degrees"]))
            readings = scans[nearest][1]
            for n, r in enumerate(readings):
                if not 0.05 < r < args.max_range_m:
                    continue
                angle = theta - math.pi / 2 + math.pi * n / max(1, len(readings) - 1)
                column = int((x + r * math.cos(angle) - x0) / args.cell_m)
                line = height - 1 - int((y + r * math.sin(angle) - y0) / args.cell_m)
                if 0 <= column < width and 0 <= line < height:
                    image[line][3 * column:3 * column + 3] = colour
    write_png(args.out, width, height, image)
    if unmatched:
        print("scan_passes: %d sweeps had no scan at their time stamp" % unmatched)


if __name__ == "__main__":
    main()
