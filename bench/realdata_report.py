#!/usr/bin/env python3
"""Gathers the runs of bench/realdata.sh into bench/REALDATA.md.

realdata_report.py WORK BENCH_DIR: WORK holds one folder NAME-SEED per run
with summary.txt, stderr.txt (with /usr/bin/time -v's figures),
relations.txt and odometry.txt (from `tarnwick evaluate --relations`) and
the map files.
"""
import os
import re
import sys

LOGS = ["intel", "aces", "fr079", "mit-csail", "fr-clinic"]
# The sequential front end's goals, and those with loop closure.
GOALS = {"intel": 0.22, "aces": 0.17, "fr079": 0.05, "mit-csail": 0.11, "fr-clinic": 0.43}
LOOP_GOALS = {"intel": 0.04, "aces": 0.05, "fr079": 0.045, "mit-csail": 0.05, "fr-clinic": 0.15}
SEEDS = [42, 7]


def relations(path):
    """{group: (matched, total, t_mean, t_std, r_mean, r_std, t2_mean, r2_mean)} from evaluate's output."""
    groups = {}
    if not os.path.exists(path):
        return groups
    current = None
    for line in open(path):
        m = re.match(r"relations (all|short|long).*?(\d+) of (\d+) matched", line)
        if m:
            current = m.group(1)
            groups[current] = {"matched": int(m.group(2)), "total": int(m.group(3))}
            continue
        m = re.match(r"\s+(translation squared|translation|rotation squared|rotation)\s+([-\d.e+]+) \+- ([-\d.e+]+)", line)
        if m and current:
            groups[current][m.group(1)] = (float(m.group(2)), float(m.group(3)))
    return groups


def summary(folder):
    text = open(os.path.join(folder, "summary.txt")).read()
    stderr = open(os.path.join(folder, "stderr.txt")).read()
    out = {}
    m = re.search(r"speed\s+([\d.]+) sweeps per second", text)
    out["speed"] = float(m.group(1)) if m else float("nan")
    m = re.search(r"guards\s+(\d+) sweeps searched again, (\d+) kept", text)
    out["retried"], out["fallback"] = (int(m.group(1)), int(m.group(2))) if m else (0, 0)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", stderr)
    out["peak_mb"] = int(m.group(1)) / 1024 if m else float("nan")
    m = re.search(r"sweeps\s+(\d+)", text)
    out["sweeps"] = int(m.group(1)) if m else 0
    out["map_mb"] = os.path.getsize(os.path.join(folder, "map.pgm")) / 1e6
    m = re.search(r"written (\d+) x (\d+)", text)
    out["map_px"] = f"{m.group(1)}×{m.group(2)}" if m else "?"
    m = re.search(r"loops\s+(\d+) accepted of (\d+)", text)
    out["loops"] = f"{m.group(1)}/{m.group(2)}" if m else "–"
    m = re.search(r"real time\s+([\d.]+) times", text)
    out["real_time"] = f"{float(m.group(1)):.0f}×" if m else "–"
    return out


def shrink_png(source, target, largest=800):
    """The map image scaled down by an integer step to at most `largest` pixels a side.

    Each block keeps its most telling pixel, so walls and the trajectory
    survive: a coloured one (the trajectory) before grey ones, then the darkest.
    Returns False where Pillow or numpy are missing.
    """
    try:
        import numpy
        from PIL import Image
    except ImportError:
        return False
    Image.MAX_IMAGE_PIXELS = None  # our own maps, not untrusted input
    with Image.open(source) as image:
        pixels = numpy.asarray(image.convert("RGB"), dtype=numpy.int32)
    height, width, _ = pixels.shape
    step = max(1, -(-max(width, height) // largest))
    rows, columns = -(-height // step), -(-width // step)
    # Pad with white to whole blocks; white never wins a block.
    padded = numpy.full((rows * step, columns * step, 3), 255, dtype=numpy.int32)
    padded[:height, :width] = pixels
    blocks = padded.reshape(rows, step, columns, step, 3).transpose(0, 2, 1, 3, 4).reshape(rows, columns, -1, 3)
    grey = (blocks[..., 0] == blocks[..., 1]) & (blocks[..., 1] == blocks[..., 2])
    rank = grey * 1024 + blocks.sum(axis=-1)
    best = rank.argmin(axis=-1)
    chosen = numpy.take_along_axis(blocks, best[..., None, None], axis=2)[:, :, 0, :]
    Image.fromarray(chosen.astype(numpy.uint8), "RGB").save(target, optimize=True)
    return True


def fmt(stats, key, digits):
    if key not in stats:
        return "–"
    mean, std = stats[key]
    return f"{mean:.{digits}f} ± {std:.{digits}f}"


def main():
    work, bench = sys.argv[1], sys.argv[2]
    images = os.path.join(bench, "realdata")
    os.makedirs(images, exist_ok=True)
    rows, detail = [], []
    for name in LOGS:
        for seed in SEEDS:
            folder = os.path.join(work, f"{name}-{seed}")
            if not os.path.exists(os.path.join(folder, "summary.txt")):
                continue
            s = summary(folder)
            r = relations(os.path.join(folder, "relations.txt"))
            o = relations(os.path.join(folder, "odometry.txt"))
            q = relations(os.path.join(folder, "sequential.txt")).get("all", {})
            a = r.get("all", {})
            matched = f"{a.get('matched', 0)}/{a.get('total', 0)}"
            goal = LOOP_GOALS[name] if q else GOALS[name]
            mean = a.get("translation", (float("nan"), 0))[0]
            front = "–"
            if q:
                front_mean = q.get("translation", (float("nan"), 0))[0]
                front = (f"{fmt(q, 'translation', 3)} ({GOALS[name]:g} "
                         f"{'✓' if front_mean <= GOALS[name] else '✗'})")
            rows.append(f"| {name} | {seed} | {fmt(a, 'translation', 3)} | {fmt(a, 'rotation', 2)} | {front} | "
                        f"{fmt(r.get('short', {}), 'translation', 3)} | {fmt(r.get('long', {}), 'translation', 3)} | "
                        f"{fmt(o.get('all', {}), 'translation', 3)} | {goal:g} {'✓' if mean <= goal else '✗'} | "
                        f"{matched} | {s['speed']:.0f} | {s['peak_mb']:.0f} | {s['map_mb']:.1f} ({s['map_px']}) | "
                        f"{s['retried']} | {s['fallback']} | {s['loops']} | {s['real_time']} |")
            detail.append(f"| {name} | {seed} | {fmt(a, 'translation squared', 4)} | {fmt(a, 'rotation squared', 2)} | "
                          f"{fmt(r.get('short', {}), 'rotation', 2)} | {fmt(r.get('long', {}), 'rotation', 2)} | "
                          f"{fmt(o.get('all', {}), 'rotation', 2)} |")
            if seed == SEEDS[0]:
                png = os.path.join(folder, "map.png")
                target = os.path.join(images, f"{name}.png")
                # A small copy for the repository: at most 800 pixels a side.
                if not shrink_png(png, target):
                    print(f"realdata: no small image of {name}'s map (this Python lacks Pillow or numpy)")
    with open(os.path.join(bench, "REALDATA.md"), "w") as out:
        out.write("# Real logs: `tarnwick slam` with its defaults\n\n")
        out.write("Written by `bench/realdata.sh` (the five logs of `../shared/datasets/freiburg/`, seeds 42 and 7; "
                  "the relations metric of the benchmark, robot frame, via `tarnwick evaluate --relations`). "
                  "Translation in m, rotation in degrees, mean ± standard deviation; short relations span under "
                  "10 s, long ones 10 s or more. Speed is the loop's sweeps per second on one core; peak memory "
                  "the process's maximum resident set; the map the cropped map.pgm. With loop closure (the "
                  "default) the first columns are the optimised trajectory and the goal is loop closure's; "
                  "\"front end alone\" is the same run's sequential trajectory (trajectory_sequential.csv, "
                  "what `--no-loop-closure` gives) against the front end's goal; loops are accepted of verified "
                  "candidates; real time is the log's duration over the run's read and loop time.\n\n")
        out.write("| log | seed | translation (all) | rotation (all) | front end alone | translation (short) | "
                  "translation (long) | odometry | goal | matched | sweeps/s | peak MB | map MB (pixels) | retried | "
                  "fallback | loops | real time |\n")
        out.write("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n")
        out.write("\n".join(rows) + "\n\n")
        out.write("Squared forms and rotations apart:\n\n")
        out.write("| log | seed | translation² (m²) | rotation² (deg²) | rotation (short) | rotation (long) | "
                  "odometry rotation |\n|---|---|---|---|---|---|---|\n")
        out.write("\n".join(detail) + "\n\n")
        shown = [n for n in LOGS if os.path.exists(os.path.join(images, f"{n}.png"))]
        out.write("Maps (seed 42): " + ", ".join(f"[{n}](realdata/{n}.png)" for n in shown) + "\n")
    print(f"realdata: wrote {os.path.join(bench, 'REALDATA.md')}")


if __name__ == "__main__":
    main()
