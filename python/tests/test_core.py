"""The core's records from Python: limits checked before the core runs, its
fatal conditions as exceptions, images as numpy.uint8 [y, x]."""
import numpy as np
import pytest

import tarnwick

ROOM = np.array([900, 1000, 1100, 0, 1200, 20, 1300, 1400, 0, 1500, 1600, 1700], dtype=np.int32)


def integrated(laser, position=tarnwick.Position(1600, 1600, 10), hole_width_mm=600):
    scan = tarnwick.Scan(laser)
    scan.update(ROOM, hole_width_mm)
    world = tarnwick.Map(32, 3.2)
    world.update(scan, position, 80, hole_width_mm)
    return world, scan


def test_a_ray_without_error_gradient_raises_and_the_interpreter_lives_on(laser):
    scan = tarnwick.Scan(laser)
    scan.update(ROOM, 600)
    world = tarnwick.Map(32, 3.2)
    with pytest.raises(tarnwick.CoreError, match="hole width"):
        world.update(scan, tarnwick.Position(1600, 1600, 0), 50, 0)
    # The next call works as usual.
    world.update(scan, tarnwick.Position(1600, 1600, 0), 50, 600)
    assert (world.get() != 127).any()


@pytest.mark.parametrize("make, message", [
    (lambda laser: tarnwick.Map(0, 1), "size_pixels"),
    (lambda laser: tarnwick.Map(46341, 1), "size_pixels"),
    (lambda laser: tarnwick.Map(8, float("nan")), "size_meters"),
    (lambda laser: tarnwick.Map(8, -1), "size_meters"),
    (lambda laser: tarnwick.Scan(laser, -1), "span"),
    (lambda laser: tarnwick.Scan(laser, 2**30), "scan_size x span"),
    (lambda laser: tarnwick.Scan(tarnwick.Laser(12, 0.001, 180, 4000)), "scan_rate_hz"),
    (lambda laser: tarnwick.Scan(tarnwick.Laser(12, 5.5, 180, 1e10)), "distance_no_detection_mm"),
    (lambda laser: tarnwick.Scan(tarnwick.Laser(12, 5.5, 180, 4000, detection_margin=-1)), "detection_margin"),
    (lambda laser: tarnwick.Scan(laser).update(ROOM[:11], 600), "scan_size"),
    (lambda laser: tarnwick.Scan(laser).update(ROOM.astype(float), 600), "integers"),
    (lambda laser: tarnwick.Scan(laser).update(ROOM.astype(np.int64) + 2**31, 600), "32 bits"),
    (lambda laser: integrated(laser)[0].update(integrated(laser)[1], tarnwick.Position(), 257, 600), "quality"),
    (lambda laser: tarnwick.Map(8, 1).set(np.zeros((8, 8), dtype=np.float64)), "uint8"),
    (lambda laser: tarnwick.Map(8, 1).set(np.zeros((8, 9), dtype=np.uint8)), "size_pixels"),
    (lambda laser: tarnwick.Map(8, 1).set(np.zeros(64, dtype=np.uint8)), "size_pixels"),
])
def test_what_the_core_cannot_take_is_a_value_error(laser, make, message):
    with pytest.raises(ValueError, match=message):
        make(laser)


def test_images_are_uint8_indexed_y_then_x_and_set_inverts_get(laser):
    world, _ = integrated(laser)
    image = world.get()
    assert image.dtype == np.uint8 and image.shape == (32, 32)
    # The robot stands at (1600, 1600) mm: pixel x = y = 16, swept free.
    assert image[16, 16] > 127
    copy = tarnwick.Map(32, 3.2)
    copy.set(image)
    assert np.array_equal(copy.get(), image)
    drawn = np.tile(np.arange(32, dtype=np.uint8) * 8, (32, 1))  # x grows along each row
    copy.set(drawn)
    assert np.array_equal(copy.get(), drawn)
    copy.set(np.asfortranarray(drawn.T).T)  # any memory order of the same values
    assert np.array_equal(copy.get(), drawn)


def test_the_search_is_deterministic_per_seed(laser):
    world, scan = integrated(laser)
    start = tarnwick.Position(1650, 1570, 14)

    def search(seed, limit=200):
        return tarnwick.rmhc_position_search(start, world, scan, 100, 10, limit, tarnwick.Randomizer(seed))

    assert search(5) == search(5)
    assert search(5) != search(6)
    assert search(5, limit=0) == start
    assert list(search(5)) == [search(5).x_mm, search(5).y_mm, search(5).theta_degrees]


def test_scan_points_and_descriptions(laser):
    scan = tarnwick.Scan(laser, span=2)
    scan.update(ROOM, 600)
    points = scan.points()
    assert points.shape == (scan.point_count, 3)
    assert (points[:, 2] == 0).sum() == scan.obstacle_count
    assert str(scan) == f"{scan.obstacle_count} obstacle points | {scan.point_count - scan.obstacle_count} free points"
    assert str(tarnwick.Map(8, 1.6)) == "size = 8 x 8 pixels | = 1.600000 meters"


def test_an_allocation_that_fails_raises_core_error():
    """The largest map needs 4 GiB of pixels: with the address space limited
    to 1.5 GiB its allocation fails, and Python gets the error."""
    import subprocess
    import sys
    script = (
        "import resource, tarnwick\n"
        "resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))\n"
        "try:\n"
        "    tarnwick.Map(46340, 10.0)\n"
        "except tarnwick.CoreError as error:\n"
        "    print('caught:', error)\n"
        "print('alive:', tarnwick.Map(8, 1.0).get().shape)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "caught: Unable to allocate" in result.stdout
    assert "alive: (8, 8)" in result.stdout
