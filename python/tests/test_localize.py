"""Localisation on a stored map from Python, against `tarnwick localize` on a
simulated world: the simulator's robot maps the built-in world, `tarnwick
slam` writes the map, and a second drive (another route, other noise) is
localised on it from a known and from an unknown start."""
import math
import os
import subprocess

import numpy as np
import pytest

import tarnwick

SECOND_ROUTE = [(5000, 7000), (5000, 9000), (4300, 9800), (5000, 12200), (9000, 11000), (12000, 11000),
                (16000, 11000), (15000, 9000), (15000, 7000), (9800, 7000)]


@pytest.fixture(scope="module")
def world(cli, tmp_path_factory):
    folder = tmp_path_factory.mktemp("world")
    (folder / "route.csv").write_text("x_mm,y_mm\n" + "".join(f"{x},{y}\n" for x, y in SECOND_ROUTE))
    run = lambda *args: subprocess.run([cli, *args], check=True, stdout=subprocess.DEVNULL)
    run("simulate", "--out", str(folder / "mapping.log"), "--truth", str(folder / "mapping.csv"), "--seed", "1",
        "--log-every", "8")
    run("simulate", "--path", str(folder / "route.csv"), "--out", str(folder / "drive.log"), "--truth",
        str(folder / "drive.csv"), "--seed", "2", "--log-every", "6")
    run("slam", str(folder / "mapping.log"), "--out", str(folder / "map"), "--quiet")
    # The simulator's world frame sits in the map's frame where the mapping
    # drive's first true pose went (the run starts with heading 0 on both).
    mapping_truth = tarnwick.read_trajectory(str(folder / "mapping.csv"))
    slam_start = tarnwick.read_trajectory(str(folder / "map" / "trajectory.csv"))[0]
    assert mapping_truth[0, 3] == slam_start[3] == 0
    truth = tarnwick.read_trajectory(str(folder / "drive.csv"))
    truth[:, 1:3] += slam_start[1:3] - mapping_truth[0, 1:3]
    return {"folder": folder, "map": str(folder / "map" / "map.yaml"), "log": str(folder / "drive.log"),
            "truth": truth, "cli": cli}


def localize_with_cli(world, out, *options):
    subprocess.run([world["cli"], "localize", "--map", world["map"], world["log"], "--out", str(out), "--quiet",
                    *options], check=True, stdout=subprocess.DEVNULL)


def start_options(pose):
    return ["--start-x-mm", repr(pose.x_mm), "--start-y-mm", repr(pose.y_mm),
            "--start-theta-degrees", repr(pose.theta_degrees)]


def known_start(world):
    first = world["truth"][0]
    return tarnwick.Position(first[1] + 80.0, first[2] - 60.0, first[3] + 2.0)  # a little off, as a user gives it


@pytest.mark.parametrize("start, cli_options, options", [
    ("known", [], {}),
    ("global", ["--global"], {}),
    ("global", ["--global", "--seed", "7", "--lost-share", "0.4", "--global-candidates", "30", "--settle-sweeps", "12",
                "--settle-lead", "4", "--global-screen-headings", "4", "--global-wall-value", "20000"],
     {"seed": 7, "lost_share": 0.4, "global_candidates": 30, "settle_sweeps": 12, "settle_lead": 4.0,
      "global_screen_headings": 4, "global_wall_value": 20000}),
    ("global", ["--global", "--conflict-weight", "0.5", "--contradiction-margin", "0.2", "--reseed-sweeps", "8",
                "--global-start-candidates", "60", "--rescue-reach-mm", "600", "--rescue-reach-degrees", "4",
                "--rescue-share", "0.3", "--rescue-cost-per-m", "0.2"],
     {"conflict_weight": 0.5, "contradiction_margin": 0.2, "reseed_sweeps": 8, "global_start_candidates": 60,
      "rescue_reach_mm": 600.0, "rescue_reach_degrees": 4.0, "rescue_share": 0.3, "rescue_cost_per_m": 0.2}),
    ("known", ["--drift-reach-mm", "800", "--drift-share", "0.1", "--drift-reach-degrees", "20", "--kidnap-sweeps",
               "30", "--kidnap-travel-mm", "2000", "--kidnap-margin", "0.3"],
     {"drift_reach_mm": 800.0, "drift_share": 0.1, "drift_reach_degrees": 20.0, "kidnap_sweeps": 30,
      "kidnap_travel_mm": 2000.0, "kidnap_margin": 0.3}),
    ("known", ["--trust-share", "0.5", "--trust-hits", "0.4", "--trust-reach-mm", "150", "--trust-reach-degrees", "3",
               "--trust-drift-share", "0.05", "--trust-drift-degrees-per-m", "1", "--trust-drift-factor", "3",
               "--trust-window-mm", "1500", "--trust-windows", "3"],
     {"trust_share": 0.5, "trust_hits": 0.4, "trust_reach_mm": 150.0, "trust_reach_degrees": 3.0, "trust_drift_share": 0.05,
      "trust_drift_degrees_per_m": 1.0, "trust_drift_factor": 3.0, "trust_window_mm": 1500.0, "trust_windows": 3}),
    ("known", ["--ridge-depth-grey", "0"], {"ridge_depth_grey": 0}),
    ("known", ["--match-share", "1", "--doubt-sweeps", "0"], {"match_share": 1.0, "doubt_sweeps": 0}),
    ("known", ["--match-share", "0.5", "--doubt-share", "0.9", "--doubt-sweeps", "3", "--doubt-gain", "0.1",
               "--doubt-reach-mm", "400", "--doubt-reach-share", "0.1"],
     {"match_share": 0.5, "doubt_share": 0.9, "doubt_sweeps": 3, "doubt_gain": 0.1, "doubt_reach_mm": 400.0,
      "doubt_reach_share": 0.1}),
    ("known", ["--ridge-depth-grey", "60", "--ridge-reach-pixels", "1"], {"ridge_depth_grey": 60, "ridge_reach_pixels": 1}),
    ("known", ["--no-recovery", "--first-sweep", "3", "--sweeps", "60", "--iterations", "400",
               "--deviation-theta-degrees", "8", "--prior-weight", "100000", "--prior-sideways-mm", "80"],
     {"recover": False, "first_sweep": 3, "sweeps": 60, "iteration_limit": 400, "deviation_theta_degrees": 8.0,
      "prior_weight": 100000.0, "prior_sideways_mm": 80.0}),
])
def test_the_files_are_the_tools_byte_for_byte(world, tmp_path, start, cli_options, options):
    pose = known_start(world)
    localize_with_cli(world, tmp_path / "cli", *(start_options(pose) if start == "known" else []), *cli_options)
    trajectory, localizer = tarnwick.localize(world["map"], world["log"], "global" if start == "global" else pose,
                                              out=str(tmp_path / "python"), **options)
    for name in ("trajectory.csv", "map.png"):
        assert (tmp_path / "cli" / name).read_bytes() == (tmp_path / "python" / name).read_bytes(), name
    assert sorted(os.listdir(tmp_path / "python")) == ["map.png", "trajectory.csv"]
    assert np.array_equal(tarnwick.read_trajectory(str(tmp_path / "cli" / "trajectory.csv")), trajectory)
    assert len(localizer) == len(trajectory) == options.get("sweeps", len(tarnwick.read_log(world["log"])))


@pytest.mark.parametrize("start", ["known", "global"])
def test_the_drive_is_followed_on_its_truth(world, start):
    settle = tarnwick.LocalizerSettings().settle_sweeps
    trajectory, localizer = tarnwick.localize(world["map"], world["log"],
                                              known_start(world) if start == "known" else "global")
    columns = localizer.columns()
    truth = world["truth"]
    assert np.array_equal(columns["timestamp_s"], truth[:, 0])
    followed = slice(settle, None) if start == "global" else slice(1, None)
    off_mm = np.hypot(*(trajectory[followed, 1:3] - truth[followed, 1:3]).T)
    assert off_mm.max() < 300.0 and off_mm.mean() < 120.0
    turn = (trajectory[followed, 3] - truth[followed, 3] + 180.0) % 360.0 - 180.0
    assert np.abs(turn).max() < 4.0
    expected_states = (["initializing"] * settle if start == "global" else []) + ["tracking"] * (len(truth) - (
        settle if start == "global" else 0))
    assert columns["state"].tolist() == expected_states
    assert columns["hypotheses"][0] > (1 if start == "global" else 0)
    assert localizer.recoveries == 0 and localizer.lost_sweeps == 0
    assert np.all(columns["hits"][followed] > 0.3)
    assert localizer.mean_match == pytest.approx(columns["match"].mean())
    changed = localizer.settings
    changed.seed += 1  # a copy: the localiser keeps the settings it runs with
    assert localizer.settings.seed == tarnwick.LocalizerSettings().seed
    # The track is the same drive in the map's own frame.
    frame = localizer.map.to_world(tarnwick.Position(0, 0, 0))
    assert np.array_equal(localizer.track()[:, 0] + frame.x_mm, trajectory[:, 1])


def test_the_same_seed_gives_the_same_bits_and_step_equals_run(world):
    log = tarnwick.read_log(world["log"])
    settings = tarnwick.LocalizerSettings(seed=5)
    first, _ = tarnwick.localize(world["map"], log, "global", settings)
    again, _ = tarnwick.localize(world["map"], log, "global", settings)
    assert np.array_equal(first, again)
    stepped = tarnwick.Localizer(tarnwick.StoredMap(world["map"]), log.laser, settings)
    stepped.start_global()
    rows = [stepped.step(sweep) for sweep in log.sweeps]
    assert [[r.pose.x_mm, r.pose.y_mm, r.pose.theta_degrees] for r in rows] == first[:, 1:].tolist()
    assert [r.state for r in rows] == stepped.columns()["state"].tolist()


def test_a_map_from_an_image_in_memory_localises_as_its_files(world):
    stored = tarnwick.StoredMap(world["map"])
    resolution = float(next(line.split(":")[1] for line in open(world["map"]) if line.startswith("resolution")))
    assert stored.mm_per_pixel == pytest.approx(resolution * 1000.0)
    frame = stored.to_world(tarnwick.Position(0, 0, 0))
    image = stored.image()
    assert image.dtype == np.uint8 and image.shape == (stored.size_pixels,) * 2
    assert stored.size_pixels == max(stored.width, stored.height)
    in_memory = tarnwick.StoredMap.from_image(image, resolution, frame.x_mm, frame.y_mm)
    assert np.array_equal(in_memory.image(), image)
    start = known_start(world)
    from_files, _ = tarnwick.localize(stored, world["log"], start)
    from_image, _ = tarnwick.localize(in_memory, world["log"], start)
    assert np.array_equal(from_files, from_image)
    pose = tarnwick.Position(1234.5, -678.25, 33.0)
    assert in_memory.to_map(in_memory.to_world(pose)) == pose
    with pytest.raises(ValueError):
        tarnwick.StoredMap.from_image(image[:, :-1], resolution)
    with pytest.raises(ValueError):
        tarnwick.StoredMap.from_image(image, 0.0)


def test_every_setting_is_reachable_by_name_and_checked():
    names = tarnwick.LocalizerSettings.names()
    assert len(names) == len(set(names)) and {"lost_share", "recover", "global_cell_mm", "keep_margin"} <= set(names)
    defaults = tarnwick.LocalizerSettings().as_dict()
    assert list(defaults) == names
    for name in names:
        value = defaults[name]
        changed = (not value) if isinstance(value, bool) else value + 3
        settings = tarnwick.LocalizerSettings(**{name: changed})
        assert getattr(settings, name) == changed
        assert {k: v for k, v in settings.as_dict().items() if v != defaults[k]} == {name: changed}
    for wrong in ({"lost_sharee": 0.4}, {"lost_sweeps": 8.5}, {"recover": 1}, {"seed": "7"}):
        with pytest.raises(TypeError):
            tarnwick.LocalizerSettings(**wrong)
    settings = tarnwick.LocalizerSettings()
    with pytest.raises(TypeError):
        settings.typical_sweeps = 2.0
    assert "lost_share=0.3" in repr(settings)


def test_what_cannot_be_localised_is_refused(world):
    log = tarnwick.read_log(world["log"])
    with pytest.raises(ValueError):
        tarnwick.Localizer(world["map"], log.laser, tarnwick.LocalizerSettings(lost_hits=2.0))
    with pytest.raises(tarnwick.InputError):
        tarnwick.Localizer(world["map"] + ".missing", log.laser)
    with pytest.raises(ValueError):
        tarnwick.localize(world["map"], log, "somewhere")
    localizer = tarnwick.Localizer(world["map"], log.laser)
    with pytest.raises(RuntimeError):
        localizer.step(log.sweeps[0])  # no start yet
    localizer.start_at(known_start(world))
    with pytest.raises(ValueError):
        localizer.run(log, first_sweep=len(log))
    short = tarnwick.Sweep(0.0, tarnwick.Position(), [1000] * (log.laser.scan_size - 1))
    with pytest.raises(ValueError):
        localizer.step(short)
    assert len(localizer) == 0
    localizer.run(log, first_sweep=len(log) - 4, sweeps=100)
    assert len(localizer) == 4


def older_set_survives(folder, write):
    """write() into a folder that holds a complete set whose map.png is now
    the full disk: it fails, and the older set is left as it was."""
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    (folder / "map.png").unlink()
    (folder / "map.png").symlink_to("/dev/full")
    with pytest.raises(RuntimeError, match="map.png"):
        write()
    (folder / "map.png").unlink()
    after = {p.name: p.read_bytes() for p in folder.iterdir()}
    del before["map.png"]
    assert after == before  # nothing half-written, no temporary file left


def test_a_failed_write_leaves_the_older_files(world, tmp_path):
    log = tarnwick.read_log(world["log"])
    localizer = tarnwick.Localizer(world["map"], log.laser)
    localizer.start_at(known_start(world))
    localizer.run(log, sweeps=20)
    localizer.write_outputs(str(tmp_path / "localize"))
    localizer.run(log, first_sweep=20)
    older_set_survives(tmp_path / "localize", lambda: localizer.write_outputs(str(tmp_path / "localize")))
    # The SLAM session's files likewise, all eight of them.
    mapping = tarnwick.read_log(str(world["folder"] / "mapping.log"))
    loop = tarnwick.SlamLoop(mapping.laser)
    for sweep in mapping.sweeps[:40]:
        loop.step(sweep)
    loop.write_outputs(str(tmp_path / "slam"))
    assert len(os.listdir(tmp_path / "slam")) == 8
    again = tarnwick.SlamLoop(mapping.laser, tarnwick.SlamSettings(seed=9))
    again.run(mapping)
    older_set_survives(tmp_path / "slam", lambda: again.write_outputs(str(tmp_path / "slam")))
