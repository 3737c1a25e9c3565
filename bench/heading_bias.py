#!/usr/bin/env python3
"""Offsets along the robot's heading, measured against a simulation's truth.

    heading_bias.py TRUTH.csv TRAJECTORY.csv [LOOPS.csv]

TRUTH.csv is what `tarnwick simulate --truth` writes (the laser's true pose
at every sweep), TRAJECTORY.csv what `tarnwick slam` writes
(trajectory.csv or trajectory_sequential.csv). Fits

    estimate = R(phi) truth + t + R(theta_true + phi) b

over all sweeps (phi, t: the frame of the map; b: a constant offset in the
laser's own frame) and prints b as forward and left in mm with the rms of
what is left. With LOOPS.csv, the accepted loop edges' errors against the
true relative pose, in the query's frame, split into edges between poses
that face the same way and those that face opposite ways: a constant offset
in the robot's frame shows twice on the latter.
"""
import csv
import math
import sys


def load(path):
    poses = {}
    with open(path) as f:
        rows = csv.reader(f)
        next(rows)
        for row in rows:
            poses[round(float(row[0]), 4)] = (float(row[1]), float(row[2]), math.radians(float(row[3])))
    return poses


def solve(a, y):
    n = len(y)
    m = [a[i][:] + [y[i]] for i in range(n)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                for k in range(c, n + 1):
                    m[r][k] -= f * m[c][k]
    return [m[i][n] / m[i][i] for i in range(n)]


def fit(pairs, phi):
    """Least squares of t and b for a frame rotation phi; the rms left."""
    c, s = math.cos(phi), math.sin(phi)
    rows = []
    for (tx, ty, tth), (ex, ey, _) in pairs:
        ch, sh = math.cos(tth + phi), math.sin(tth + phi)
        rows.append(([1.0, 0.0, ch, -sh], ex - (c * tx - s * ty)))
        rows.append(([0.0, 1.0, sh, ch], ey - (s * tx + c * ty)))
    ata = [[sum(r[0][i] * r[0][j] for r in rows) for j in range(4)] for i in range(4)]
    aty = [sum(r[0][i] * r[1] for r in rows) for i in range(4)]
    x = solve(ata, aty)
    rss = sum((r[1] - sum(r[0][i] * x[i] for i in range(4))) ** 2 for r in rows)
    return x, math.sqrt(rss / len(pairs))


def body_offset(truth, estimate):
    pairs = [(truth[k], estimate[k]) for k in sorted(estimate) if k in truth]
    turns = [e[2] - t[2] for t, e in pairs]
    phi = math.atan2(sum(math.sin(a) for a in turns), sum(math.cos(a) for a in turns))
    # The rms is smooth in phi near its minimum: a fine scan of a degree.
    best = min((fit(pairs, phi + k * 2e-4) + (phi + k * 2e-4,) for k in range(-44, 45)), key=lambda f: f[1])
    (_, _, forward, left), rms, phi = best
    return len(pairs), math.degrees(phi), forward, left, rms


def relative(a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    c, s = math.cos(a[2]), math.sin(a[2])
    return c * dx + s * dy, -s * dx + c * dy, math.atan2(math.sin(b[2] - a[2]), math.cos(b[2] - a[2]))


def loop_edges(truth, path):
    groups = {"same way": [], "opposite ways": []}
    with open(path) as f:
        for row in csv.DictReader(f):
            if row["status"] != "accepted":
                continue
            query = truth[round(float(row["query_time_s"]), 4)]
            target = truth[round(float(row["target_time_s"]), 4)]
            x, y, turn = relative(target, query)
            ex = float(row["measured_x_mm"]) - x
            ey = float(row["measured_y_mm"]) - y
            et = math.radians(float(row["measured_theta_degrees"])) - turn
            c, s = math.cos(turn), math.sin(turn)
            group = "opposite ways" if abs(turn) > math.pi / 2 else "same way"
            groups[group].append((c * ex + s * ey, -s * ex + c * ey, math.degrees(math.atan2(math.sin(et), math.cos(et)))))
    return groups


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    truth = load(sys.argv[1])
    n, phi, forward, left, rms = body_offset(truth, load(sys.argv[2]))
    print("%s: %d poses, forward %.1f mm, left %.1f mm, rms %.1f mm (frame turned %.3f degrees)"
          % (sys.argv[2], n, forward, left, rms, phi))
    if len(sys.argv) == 4:
        for name, edges in loop_edges(truth, sys.argv[3]).items():
            if not edges:
                continue
            k = len(edges)
            print("  loop edges facing %s: %d, forward %.1f mm (rms %.1f), left %.1f mm, heading %.3f degrees"
                  % (name, k, sum(e[0] for e in edges) / k, math.sqrt(sum(e[0] ** 2 for e in edges) / k),
                     sum(e[1] for e in edges) / k, sum(e[2] for e in edges) / k))


if __name__ == "__main__":
    main()
