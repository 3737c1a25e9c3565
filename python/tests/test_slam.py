"""The SLAM library, the readers and the evaluation from Python, against the
command-line tool on the bundled log."""
import math
import re
import subprocess

import numpy as np
import pytest

import tarnwick


@pytest.fixture(scope="module")
def log(sample_log):
    return tarnwick.read_log(sample_log)


def test_the_log_as_arrays(log):
    assert log.format == "tarnwick" and len(log) == len(log.sweeps) > 100
    assert log.distances.shape == (len(log), log.laser.scan_size) and log.distances.dtype == np.int32
    assert log.odometry.shape == (len(log), 3)
    assert np.array_equal(log.distances[7], log.sweeps[7].distances_mm)
    assert log.timestamps[3] == log.sweeps[3].timestamp_s


@pytest.mark.parametrize("cli_options, options", [
    ([], {}),
    (["--classic"], {"classic": True}),
    (["--seed", "7", "--quality", "70", "--span", "2", "--searches", "2", "--poor-match-ratio", "3", "--threads", "1"],
     {"seed": 7, "quality": 70, "span": 2, "searches": 2, "poor_match_ratio": 3.0, "threads": 4}),
    (["--auto-size", "--max-jump-degrees", "20", "--grid-degrees", "8"],
     {"auto_size": True, "max_jump_degrees": 20.0, "grid_half_turn_degrees": 8.0}),
    (["--fixed-size", "--map-pixels", "900"], {"fixed_size": True, "map_size_pixels": 900}),
    (["--no-loop-closure", "--seed", "5"], {"loop_closure": False, "seed": 5}),
    (["--local-icp-sweeps", "6", "--local-icp-spacing-mm", "300", "--local-icp-spacing-degrees", "8",
      "--local-icp-hold", "30", "--local-icp-score-tolerance", "0.1"],
     {"local_icp_sweeps": 6, "local_icp_spacing_mm": 300.0, "local_icp_spacing_degrees": 8.0, "local_icp_hold": 30.0,
      "local_icp_score_tolerance": 0.1}),
    (["--loop-min-score", "0.7", "--loop-keyframe-distance-m", "0.4", "--loop-alternate-passes", "0",
      "--max-skipped-sweeps", "2"],
     {"loop_min_score": 0.7, "loop_keyframe_distance_m": 0.4, "loop_alternate_passes": False,
      "max_skipped_sweeps": 2}),
])
def test_the_loop_gives_the_tools_files_byte_for_byte(cli, sample_log, tmp_path, cli_options, options):
    subprocess.run([cli, "slam", sample_log, "--out", str(tmp_path / "cli"), "--quiet", *cli_options],
                   check=True, stdout=subprocess.DEVNULL)
    trajectory, loop = tarnwick.slam(sample_log, out=str(tmp_path / "python"), **options)
    written = sorted(p.name for p in (tmp_path / "cli").iterdir())
    assert written == sorted(p.name for p in (tmp_path / "python").iterdir())
    for name in written:
        assert (tmp_path / "cli" / name).read_bytes() == (tmp_path / "python" / name).read_bytes(), name
    assert np.array_equal(tarnwick.read_trajectory(str(tmp_path / "cli" / "trajectory.csv")), trajectory)


def test_every_key_of_the_conf_is_a_setting_with_its_default(source_dir):
    conf = dict(re.findall(r"^\s*([a-z_]+)\s*=\s*(\S+)\s*$",
                           (source_dir / "slam" / "slam_defaults.conf").read_text(), re.M))
    front_end, back_end = tarnwick.SlamSettings(), tarnwick.LoopClosureSettings()
    assert set(conf) <= set(front_end.names()) | set(back_end.names())
    for key, value in conf.items():
        settings = front_end if key in front_end.names() else back_end
        assert getattr(settings, key) == float(value), key


def test_the_back_ends_settings_reach_it(log):
    back_end = tarnwick.LoopClosureSettings(loop_min_score=0.7, loop_odometry_edges=True)
    assert back_end.loop_min_score == 0.7 and back_end.loop_odometry_edges and back_end.loop_submap_keyframes == 12
    back_end.loop_max_iterations = 12
    assert back_end.as_dict()["loop_max_iterations"] == 12 and "loop_min_score=0.7" in repr(back_end)
    # numpy's scalars, as settings read from an array come.
    back_end = tarnwick.LoopClosureSettings(loop_submap_keyframes=np.int64(9), loop_min_score=np.float32(0.5))
    assert back_end.loop_submap_keyframes == 9 and back_end.loop_min_score == 0.5
    for wrong, error in [({"loop_min_scor": 1.0}, "loop_min_scor"), ({"loop_min_score": "high"}, "number"),
                         ({"loop_submap_keyframes": 2.5}, "integer"), ({"loop_submap_keyframes": np.float64(2)}, "integer"),
                         ({"loop_odometry_edges": 1}, "True or False")]:
        with pytest.raises(TypeError, match=error):
            tarnwick.LoopClosureSettings(**wrong)
    with pytest.raises(TypeError, match="loop_min_scor"):
        tarnwick.slam(log, loop_min_scor=1.0)
    loops = {}
    for min_score in (0.5, 2.0):  # no match scores 2
        trajectory, loop = tarnwick.slam(log, seed=11, loop_min_score=min_score)
        assert loop.back_end_settings.loop_min_score == min_score and loop.settings.seed == 11
        loops[min_score] = loop.loop_stats.accepted
    assert loops[0.5] > 0 and loops[2.0] == 0
    given = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(seed=11), back_end=tarnwick.LoopClosureSettings(
        loop_min_score=2.0))
    given.run(log)
    given.finish()
    assert given.loop_stats.accepted == 0 and given.loop_stats.candidates > 0


def test_step_by_step_equals_the_whole_log(log):
    settings = tarnwick.SlamSettings(seed=3, iteration_limit=300)
    stepped = tarnwick.SlamLoop(log.laser, settings)
    poses = [stepped.step(sweep) for sweep in log.sweeps[:40]]
    whole = tarnwick.SlamLoop(log.laser, settings)
    trajectory = whole.run(log)
    assert [list(p) for p in poses] == trajectory[:40, 1:].tolist()
    rebuilt = tarnwick.SlamLoop(log.laser, settings)
    for row, sweep in enumerate(log.sweeps[:40]):
        made = tarnwick.Sweep(sweep.timestamp_s, sweep.odometry, log.distances[row].tolist())
        assert rebuilt.step(made) == poses[row]
    assert np.array_equal(stepped.map_image(), rebuilt.map_image())
    assert np.array_equal(stepped.trajectory(), trajectory[:40])
    assert [r.pose for r in stepped.results] == poses
    assert stepped.last_result.pose == poses[-1]
    assert stepped.counts.retried == sum(r.retried for r in stepped.results)


def test_the_thread_count_changes_no_result(log):
    one = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(threads=1))
    four = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(threads=4))
    assert one.thread_count == 1 and four.thread_count == 4
    assert np.array_equal(one.run(log), four.run(log))
    assert np.array_equal(one.map_image(), four.map_image())


def test_the_guards_and_the_classic_loop(log):
    guarded = tarnwick.SlamLoop(log.laser)
    guarded.run(log)
    assert all(r.score >= 0 for r in guarded.results[1:])
    classic = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(classic=True))
    classic.run(log)
    assert all(r.score == -1 and not r.retried for r in classic.results)
    assert not np.array_equal(guarded.trajectory(), classic.trajectory())


def test_settings(log):
    settings = tarnwick.SlamSettings(seed=9, start_x_mm=5000.0)
    assert settings.seed == 9 and settings.start_x_mm == 5000.0 and settings.start_y_mm is None
    assert tarnwick.SlamSettings().map_size_pixels == 800
    with pytest.raises(TypeError, match="seeed"):
        tarnwick.SlamSettings(seeed=1)
    with pytest.raises(ValueError, match="hole width"):
        tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(hole_width_mm=0))
    with pytest.raises(ValueError, match="auto_size"):
        tarnwick.slam(log, auto_size=True, start_x_mm=100.0)
    sized = tarnwick.auto_sized(log, tarnwick.SlamSettings())
    assert sized.map_size_pixels != 800 and sized.start_x_mm is None
    for broken in [tarnwick.Laser(0, 10, 270, 8000), tarnwick.Laser(360, 1e9, 270, 8000),
                   tarnwick.Laser(360, 10, 400, 8000), tarnwick.Laser(360, 10, 270, 8000, detection_margin=180)]:
        with pytest.raises(ValueError, match="the laser"):
            tarnwick.SlamLoop(broken)
    loop = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings())
    with pytest.raises(ValueError, match="distances"):
        loop.step(tarnwick.Sweep(0.0, tarnwick.Position(), [1, 2, 3]))


def test_reader_errors_name_the_file_and_line(tmp_path):
    bad = tmp_path / "bad.log"
    bad.write_text("tarnwick-log 1\nscan_size 2\nscan_rate_hz 10\ndetection_angle_degrees 90\n"
                   "distance_no_detection_mm 4000\ndetection_margin 0\noffset_mm 0\n0 0 0 0 1000\n")
    with pytest.raises(tarnwick.InputError, match="bad.log:8"):
        tarnwick.read_log(str(bad))
    with pytest.raises(tarnwick.InputError):
        tarnwick.read_log(str(tmp_path / "missing.log"))


def test_evaluation(log, tmp_path):
    trajectory, _ = tarnwick.slam(log, iteration_limit=200)
    same = tarnwick.evaluate(trajectory, trajectory)
    assert same.matched == len(log) and same.ate_rmse_mm == 0.0
    shifted = trajectory.copy()
    shifted[:, 1] += 100.0
    assert tarnwick.evaluate(trajectory, shifted, align=False).ate_rmse_mm == pytest.approx(100.0)
    assert tarnwick.evaluate(trajectory, shifted).ate_rmse_mm == pytest.approx(0.0, abs=1e-6)
    path = tmp_path / "t.csv"
    tarnwick.write_trajectory(str(path), trajectory)
    assert np.array_equal(tarnwick.read_trajectory(str(path)), trajectory)
    with pytest.raises(ValueError, match="at least 2"):
        tarnwick.evaluate(trajectory[:1], trajectory[:1])


def test_the_plot_is_in_world_coordinates(log):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    trajectory, loop = tarnwick.slam(log, iteration_limit=100)
    figure, ax = plt.subplots()
    tarnwick.plot_map(ax, loop.map_image(), loop.mm_per_pixel, trajectory, loops=[(0, 100)])
    half = loop.mm_per_pixel / 2000.0
    assert ax.get_xlim() == pytest.approx((-half, (loop.map_size_pixels - 1) * loop.mm_per_pixel / 1000 + half))
    line = ax.lines[1]  # the trajectory, after the loop's line
    assert np.allclose(line.get_xdata(), trajectory[:, 1] / 1000.0)
    plt.close(figure)


def test_carmen_logs_through_the_same_reader(tmp_path):
    carmen = tmp_path / "run.clf"
    carmen.write_text("PARAM robot_front_laser_max 8.0\n"
                      "FLASER 5 1.2 1.3 8.0 1.5 0.02 0.0 0.0 0.0 0.0 0.0 0.0 100.1 host 100.1\n"
                      "FLASER 5 1.1 1.3 7.5 1.4 0.03 0.01 0.0 0.01 0.01 0.0 0.01 100.3 host 100.3\n")
    log = tarnwick.read_log(str(carmen))
    assert log.format == "carmen" and len(log) == 2 and log.laser.scan_size == 5
    assert log.distances[0].tolist() == [1200, 1300, 0, 1500, 20]  # the 8 m maximum: no echo
    assert tarnwick.read_log(str(carmen), max_range_m=7.0).distances[1].tolist() == [1100, 1300, 0, 1400, 30]


def interleaved_log(sample_log, path):
    """The bundled log as ROBOTLASER1 lines in three fans by turns: the
    grid's, one a beam short whose beams lie half a beam off the grid's
    directions, and one of the grid's count turned by half a beam."""
    step = 270.0 / 359.0
    lines = []
    for row in open(sample_log):
        fields = row.split()
        if len(fields) < 300 or not fields[0][0].isdigit():
            continue
        t, x, y, theta = fields[0], float(fields[1]) / 1000, float(fields[2]) / 1000, math.radians(float(fields[3]))
        beams, start = [(360, -135.0), (359, -135.0 + step / 2), (360, -135.0 + step / 2)][len(lines) % 3]
        ranges = " ".join("%.3f" % (int(d) / 1000) for d in fields[4:4 + beams])
        pose = "%.6f %.6f %.9f" % (x, y, theta)
        lines.append("ROBOTLASER1 0 %.12f %.12f %.12f 10.0 0.01 0 %d %s 0 %s %s 0 0 0 0 0 %s host %s\n" % (
            math.radians(start), math.radians((beams - 1) * step), math.radians(step), beams, ranges, pose, pose,
            t, t))
    path.write_text("".join(lines))
    return str(path)


def test_sweeps_of_mixed_fans_keep_their_own_beams_into_the_loop(cli, sample_log, tmp_path):
    mixed = interleaved_log(sample_log, tmp_path / "mixed.clf")
    log = tarnwick.read_log(mixed)
    assert log.laser.scan_size == 360 and log.sweeps[0].own_beams is None
    short, turned = log.sweeps[1].own_beams, log.sweeps[2].own_beams
    assert len(short.distances_mm) == 359 and short.step_degrees == pytest.approx(270 / 359)
    assert short.centre_degrees == pytest.approx(0, abs=1e-6)
    assert len(turned.distances_mm) == 360 and turned.centre_degrees == pytest.approx(270 / 359 / 2)
    assert list(turned.distances_mm[:3]) == [int(d) for d in open(sample_log).read().split("\n")[10].split()[4:7]]
    assert log.distances.shape == (len(log), 360)  # the grid's, resampled
    # The tool and a Python loop over the same log: the same files.
    subprocess.run([cli, "slam", mixed, "--out", str(tmp_path / "cli"), "--quiet"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tarnwick.slam(log, out=str(tmp_path / "python"))
    for name in ("trajectory.csv", "map.pgm"):
        assert (tmp_path / "cli" / name).read_bytes() == (tmp_path / "python" / name).read_bytes(), name


def test_the_relations_metric_is_the_tools(cli, sample_log, tmp_path):
    import math
    import re
    truth = tarnwick.read_trajectory(sample_log.replace("sample.log", "sample_truth.csv"))
    lines = []
    for i in range(0, len(truth) - 10, 7):  # the truth's own motions over 10 sweeps
        a, b = truth[i], truth[i + 10]
        heading = math.radians(a[3])
        dx, dy = (b[1] - a[1]) / 1000.0, (b[2] - a[2]) / 1000.0
        x = math.cos(heading) * dx + math.sin(heading) * dy
        y = -math.sin(heading) * dx + math.cos(heading) * dy
        lines.append(f"{a[0]!r} {b[0]!r} {x!r} {y!r} 0 0 0 {math.radians(b[3] - a[3])!r}\n")
    path = tmp_path / "sample.relations"
    path.write_text("".join(lines))
    relations = tarnwick.read_relations(str(path))
    assert relations.shape == (len(lines), 5)
    exact = tarnwick.evaluate_relations(truth, relations)
    assert exact.matched == len(lines) and exact.translation_m.mean < 1e-9

    trajectory, _ = tarnwick.slam(sample_log)
    tarnwick.write_trajectory(str(tmp_path / "estimate.csv"), trajectory)
    result = tarnwick.evaluate_relations(trajectory, relations)
    printed = subprocess.run([cli, "evaluate", str(tmp_path / "estimate.csv"), "--relations", str(path)],
                             check=True, capture_output=True, text=True).stdout
    translation = re.search(r"relations all.*?\n\s+translation\s+([0-9.]+) \+- ([0-9.]+) m", printed, re.S)
    assert result.matched == len(lines) and result.translation_m.mean > 0
    assert result.translation_m.mean == pytest.approx(float(translation.group(1)), abs=1e-6)
    assert result.translation_m.std == pytest.approx(float(translation.group(2)), abs=1e-6)


def test_finishing_closes_loops_and_ends_the_run(log):
    loop = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(seed=11))
    sequential = loop.run(log)
    assert loop.closes_loops and not loop.finished
    front_end_map = loop.map_image()
    final = loop.finish()
    assert loop.finished and np.array_equal(loop.sequential_trajectory(), sequential)
    accepted = [c for c in loop.loops if c.status == "accepted"]
    assert loop.loop_stats.accepted == len(accepted) > 0
    pairs = tarnwick.loop_pairs(loop)
    assert len(pairs) == len(accepted) and all(0 <= a < len(log) and 0 <= b < len(log) for a, b in pairs)
    assert not np.array_equal(final, sequential), "the optimised poses differ from the front end's"
    assert not np.array_equal(loop.map_image(), front_end_map), "the map is drawn again"
    assert np.array_equal(loop.finish(), final), "a second finish changes nothing"
    with pytest.raises(tarnwick.RunFinished):
        loop.step(log.sweeps[0])
    alone = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(seed=11), loop_closure=False)
    assert np.array_equal(alone.run(log), sequential) and np.array_equal(alone.finish(), sequential)
    assert not alone.closes_loops and alone.loops == []
