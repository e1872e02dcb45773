"""Shared fixtures of the Python tests: the shipped meshes, the command-line program, the viewer's poses.

The package and `proximity` come from the build folder PQP_BUILD_DIR (default build/test, where
scripts/test builds): its python/ folder is put first on sys.path, so these tests never pick up a
stale installed copy.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("PQP_BUILD_DIR", os.path.join(ROOT, "build", "test")))
DATA = os.path.join(ROOT, "data")
EXAMPLES = os.path.join(ROOT, "examples", "python")

sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, EXAMPLES)

import proximity  # noqa: E402

if not proximity.__file__.startswith(os.path.join(BUILD, "python")):
    raise RuntimeError(f"proximity imported from {proximity.__file__}, not from the build {BUILD}")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: builds or starts processes; run by scripts/test all the same")


@pytest.fixture(scope="session")
def shipped():
    """The bunny and the teapot read as the viewer reads them: by bare name, from data/, so that the
    bunny gets its default scale of 0.1."""
    here = os.getcwd()
    os.chdir(DATA)
    try:
        return proximity.Mesh.from_obj("bunny.obj", placement="viewer"), proximity.Mesh.from_obj("wt_teapot.obj", placement="viewer")
    finally:
        os.chdir(here)


@pytest.fixture(scope="session")
def cli():
    """Runs `proximity ARGS --json` from data/ and returns its JSON lines, parsed with Python's float
    (which reads %.17g back to the same double); with json=False, its standard output as text."""
    program = os.path.join(BUILD, "tools", "proximity")
    if not os.access(program, os.X_OK):
        raise RuntimeError(f"no proximity program at {program}")

    def run(*args, stdin=None, json_lines=True):
        out = subprocess.run(
            [program, *args] + (["--json"] if json_lines else []),
            cwd=DATA, input=stdin, capture_output=True, text=True, check=True,
        ).stdout
        if not json_lines:
            return out
        return [json.loads(line, parse_float=float) for line in out.splitlines() if line.strip()]

    return run


def same_bits(x, y):
    """Equal to the last bit, the sign of zero and NaNs included."""
    x = np.ascontiguousarray(x, dtype=np.float64)
    y = np.ascontiguousarray(y, dtype=np.float64)
    return x.shape == y.shape and np.array_equal(x.view(np.uint64), y.view(np.uint64))


@pytest.fixture(scope="session")
def cycle():
    """The viewer's whole cycle: (ticks, poses_a, poses_b)."""
    import viewer_cycle

    return viewer_cycle.viewer_poses()
