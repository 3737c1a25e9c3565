"""A whole log through the SLAM loop in one call, as `tarnwick slam` runs it."""

from ._tarnwick import MapSizing, SlamLoop, SlamSettings, read_log, sized_for_log


def slam(log, settings=None, *, auto_size=False, fixed_size=False, loop_closure=True, out=None, **options):
    """Maps a log (a SweepLog or a path) and returns (trajectory, loop).

    settings: a SlamSettings; options: its fields by name (seed=7, ...).
    The map is sized as the tool sizes it: from what the log explores, or
    auto_size (--auto-size), or fixed_size (--fixed-size: the settings' map).
    loop_closure: the back end as the tool runs it (--no-loop-closure: False).
    Returns the final (with loop closure, optimised) trajectory.
    out: a folder for the tool's files (map.pgm, map.yaml, map.png,
    trajectory.csv, trajectory.tum; trajectory_sequential.csv, loops.csv).
    """
    if isinstance(log, str):
        log = read_log(log)
    settings = SlamSettings() if settings is None else settings
    for name, value in options.items():  # given settings are changed in place
        if not hasattr(settings, name):
            raise TypeError(f"SlamSettings has no setting {name}")
        setattr(settings, name, value)
    if auto_size and fixed_size:
        raise ValueError("auto_size and fixed_size exclude each other")
    sizing = MapSizing.auto_size if auto_size else MapSizing.fixed if fixed_size else MapSizing.explored
    loop = SlamLoop(log.laser, sized_for_log(log, settings, sizing), loop_closure)
    loop.run(log)
    trajectory = loop.finish()
    if out is not None:
        loop.write_outputs(out)
    return trajectory, loop
