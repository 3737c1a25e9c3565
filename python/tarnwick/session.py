"""A whole log through the SLAM loop in one call, as `tarnwick slam` runs it."""

from ._tarnwick import SlamLoop, SlamSettings, auto_sized, read_log


def slam(log, settings=None, *, auto_size=False, out=None, **options):
    """Maps a log (a SweepLog or a path) and returns (trajectory, loop).

    settings: a SlamSettings; options: its fields by name (seed=7, ...).
    auto_size: a map large enough for the log (--auto-size).
    out: a folder for map.pgm, map.yaml, map.png and trajectory.csv.
    """
    if isinstance(log, str):
        log = read_log(log)
    settings = SlamSettings() if settings is None else settings
    for name, value in options.items():  # given settings are changed in place
        if not hasattr(settings, name):
            raise TypeError(f"SlamSettings has no setting {name}")
        setattr(settings, name, value)
    if auto_size:
        if settings.start_x_mm is not None or settings.start_y_mm is not None:
            raise ValueError("auto_size puts the start at the map's centre; drop start_x_mm and start_y_mm")
        settings = auto_sized(log, settings)
    loop = SlamLoop(log.laser, settings)
    trajectory = loop.run(log)
    if out is not None:
        import os
        os.makedirs(out, exist_ok=True)
        loop.write_outputs(out, trajectory)
    return trajectory, loop
