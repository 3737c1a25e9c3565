import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("TARNWICK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


@pytest.fixture(scope="session")
def source_dir():
    return SOURCE_DIR


@pytest.fixture(scope="session")
def sample_log():
    return str(SOURCE_DIR / "data" / "sample.log")


@pytest.fixture(scope="session")
def cli():
    """The command-line tool of the same build, when the build has it."""
    path = os.environ.get("TARNWICK_CLI")
    if not path:
        pytest.skip("TARNWICK_CLI is not set (ctest sets it)")
    return path


@pytest.fixture()
def laser():
    import tarnwick
    return tarnwick.Laser(scan_size=12, scan_rate_hz=5.5, detection_angle_degrees=180,
                          distance_no_detection_mm=4000)
