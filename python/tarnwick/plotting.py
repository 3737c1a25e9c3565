"""The map with the trajectory over it, in world coordinates (matplotlib)."""

import numpy as np


def loop_pairs(loop):
    """The accepted loops of a finished SlamLoop as pairs of pose numbers
    (the poses nearest the loop's two times), for plot_map."""
    times = loop.trajectory()[:, 0]
    nearest = lambda t: int(np.argmin(np.abs(times - t)))  # noqa: E731
    return [(nearest(c.query_time_s), nearest(c.target_time_s)) for c in loop.loops if c.status == "accepted"]


def plot_map(ax, image, mm_per_pixel, trajectory=None, loops=None):
    """Draws the map image and the trajectory on matplotlib axes, in metres.

    image: a map image as numpy.uint8 [y, x] (SlamLoop.map_image, Map.get);
    trajectory: N x 4 (timestamp first) or N x 3; loops: K x 2 pose numbers
    joined by a line. The centre of pixel (0, 0) is the world origin.
    """
    metres = mm_per_pixel / 1000.0
    side = image.shape[0]
    half = metres / 2.0
    ax.imshow(image, cmap="gray", vmin=0, vmax=255, origin="lower",
              extent=(-half, (side - 1) * metres + half, -half, (side - 1) * metres + half))
    if trajectory is not None and len(trajectory) > 0:
        xy = trajectory[:, -3:-1] / 1000.0
        if loops is not None:
            for a, b in loops:
                ax.plot(xy[[a, b], 0], xy[[a, b], 1], "b-", linewidth=0.8)
        ax.plot(xy[:, 0], xy[:, 1], "r-", linewidth=1.0)
        ax.plot(xy[0, 0], xy[0, 1], "go")
        ax.plot(xy[-1, 0], xy[-1, 1], "bo")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_aspect("equal")
    return ax
