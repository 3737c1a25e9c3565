"""A whole log in one call: mapped as `tarnwick slam` maps it, or localised
on a stored map as `tarnwick localize` localises it."""

from ._tarnwick import (Localizer, LocalizerSettings, LoopClosureSettings, MapSizing, Position, SlamLoop,
                        SlamSettings, read_log, sized_for_log)


def slam(log, settings=None, *, auto_size=False, fixed_size=False, loop_closure=True, back_end=None, out=None,
         **options):
    """Maps a log (a SweepLog or a path) and returns (trajectory, loop).

    settings: a SlamSettings, back_end: a LoopClosureSettings; options:
    the fields of either by name (seed=7, loop_min_score=0.6, ...).
    The map is sized as the tool sizes it: from what the log explores, or
    auto_size (--auto-size), or fixed_size (--fixed-size: the settings' map).
    loop_closure: the back end as the tool runs it (--no-loop-closure: False).
    Returns the final (with loop closure, optimised) trajectory.
    out: a folder for the tool's files (map.pgm, map.yaml, map.png,
    trajectory.csv, trajectory.tum, odometry.csv; trajectory_sequential.csv,
    loops.csv).
    """
    if isinstance(log, str):
        log = read_log(log)
    settings = SlamSettings() if settings is None else settings
    back_end = LoopClosureSettings() if back_end is None else back_end
    for name, value in options.items():  # given settings are changed in place
        if name in SlamSettings.names():
            setattr(settings, name, value)
        elif name in LoopClosureSettings.names():
            setattr(back_end, name, value)
        else:
            raise TypeError(f"SlamSettings and LoopClosureSettings have no setting {name}")
    if auto_size and fixed_size:
        raise ValueError("auto_size and fixed_size exclude each other")
    sizing = MapSizing.auto_size if auto_size else MapSizing.fixed if fixed_size else MapSizing.explored
    loop = SlamLoop(log.laser, sized_for_log(log, settings, sizing), loop_closure, back_end)
    loop.run(log)
    trajectory = loop.finish()
    if out is not None:
        loop.write_outputs(out)
    return trajectory, loop


def localize(map, log, start, settings=None, *, first_sweep=0, sweeps=None, out=None, **options):
    """Localises a log (a SweepLog or a path) on a stored map, as `tarnwick localize` does.

    map: a StoredMap or the path of its YAML file.
    start: the start pose in the map's world frame (a Position, or
    (x_mm, y_mm[, theta_degrees])), or "global" when it is unknown (--global).
    settings: a LocalizerSettings; options: its fields by name (seed=7,
    recover=False for --no-recovery, ...).
    first_sweep, sweeps: the stretch of the log (--first-sweep, --sweeps).
    out: a folder for the tool's files (trajectory.csv, map.png).
    Returns (trajectory, localizer): the N x 4 trajectory in the world frame
    and the Localizer, whose columns() hold the per-sweep scores.
    """
    if isinstance(log, str):
        log = read_log(log)
    settings = LocalizerSettings() if settings is None else settings
    for name, value in options.items():  # given settings are changed in place
        if name not in LocalizerSettings.names():
            raise TypeError(f"LocalizerSettings has no setting {name}")
        setattr(settings, name, value)
    localizer = Localizer(map, log.laser, settings)
    if isinstance(start, str):
        if start != "global":
            raise ValueError('start is a pose or "global"')
        localizer.start_global()
    elif isinstance(start, Position):
        localizer.start_at(start)
    else:
        localizer.start_at(Position(*start))
    trajectory = localizer.run(log, first_sweep=first_sweep, sweeps=sweeps)
    if out is not None:
        localizer.write_outputs(out)
    return trajectory, localizer
