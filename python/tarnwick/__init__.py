"""Tarnwick: fast, exact, deterministic 2D laser-scan SLAM.

The core's records as objects (Map, Scan, Laser, Randomizer, Position and
rmhc_position_search), the SLAM loop of ``tarnwick slam`` (SlamLoop with
SlamSettings), the log readers (read_log), trajectories and their
evaluation (read_trajectory, evaluate, read_relations, evaluate_relations),
and localisation on a stored map (localize, Localizer with
LocalizerSettings, StoredMap). Map images are numpy.uint8 arrays
indexed [y, x] with row 0 at y = 0; trajectories are N x 4 arrays of
timestamp_s, x_mm, y_mm, theta_degrees.

Errors are exceptions: ValueError for arguments and settings the core
cannot take, InputError (a ValueError) for a bad log or trajectory file,
CoreError (a RuntimeError) for the core's fatal conditions.

    import tarnwick
    log = tarnwick.read_log("data/sample.log")
    loop = tarnwick.SlamLoop(log.laser, tarnwick.SlamSettings(seed=7))
    trajectory = loop.run(log)
    image = loop.map_image()
"""

from ._tarnwick import (
    CoreError,
    ErrorStats,
    Evaluation,
    InputError,
    Laser,
    LocalizedSweep,
    Localizer,
    LocalizerSettings,
    LocalizerTimes,
    LoopCandidate,
    LoopClosureSettings,
    LoopClosureStats,
    Map,
    MapSizing,
    Position,
    Randomizer,
    RelationsResult,
    RunFinished,
    Scan,
    SlamLoop,
    SlamSettings,
    StageTimes,
    StoredMap,
    Sweep,
    SweepCounts,
    SweepLog,
    SweepResult,
    auto_sized,
    evaluate,
    evaluate_relations,
    explored_sized,
    read_log,
    read_relations,
    read_trajectory,
    rmhc_position_search,
    sized_for_log,
    start_pose,
    write_trajectory,
)
from .plotting import loop_pairs, plot_map
from .session import localize, slam

__all__ = [
    "CoreError", "ErrorStats", "Evaluation", "InputError", "Laser", "LocalizedSweep", "Localizer", "LocalizerSettings",
    "LocalizerTimes", "LoopCandidate", "LoopClosureSettings", "LoopClosureStats", "Map", "MapSizing", "Position", "Randomizer",
    "RelationsResult", "RunFinished", "Scan", "SlamLoop", "SlamSettings", "StageTimes", "StoredMap", "Sweep", "SweepCounts", "SweepLog",
    "SweepResult", "auto_sized", "evaluate", "evaluate_relations", "explored_sized", "localize", "loop_pairs", "plot_map", "read_log",
    "read_relations", "read_trajectory", "rmhc_position_search", "sized_for_log", "slam", "start_pose",
    "write_trajectory",
]
