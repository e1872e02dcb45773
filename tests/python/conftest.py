"""Shared fixtures of the Python tests: the shipped meshes, the command-line program, the viewer's poses.

The package and `proximity` come from the build folder PQP_BUILD_DIR (default build/test, where
scripts/test builds): its python/ folder is put first on sys.path, so these tests never pick up a
stale installed copy. A build configured with PQP_SANITIZE is run with the sanitizer's runtime
preloaded (scripts/test shows how); the few tests that cannot mean the same there are skipped, each
with its reason.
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



def _sanitized(build):
    """Whether the build folder was configured with PQP_SANITIZE (AddressSanitizer and UBSan)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("PQP_SANITIZE:"):
                    return line.split("=", 1)[1].strip().upper() in ("ON", "TRUE", "YES", "1")
    except OSError:
        pass
    return False


# A sanitized module needs the sanitizer's runtime loaded before anything else in the interpreter,
# which is not built with it, and the C++ runtime loaded with it, so that the sanitizer finds the
# exception machinery it wraps; without them the import, or the first exception the module throws,
# ends the process with a message that does not say what to do.
SANITIZED = _sanitized(BUILD)
if SANITIZED and "libasan" not in os.environ.get("LD_PRELOAD", ""):
    raise RuntimeError(
        f"{BUILD} is a PQP_SANITIZE build: run the tests with "
        'LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" '
        "and ASAN_OPTIONS=detect_leaks=0, as scripts/test does")

# The tests that cannot mean under the sanitizers what they mean in a plain build; the plain build
# runs each of them.
SANITIZER_SKIPS = {
    "test_pip_installs_the_package_offline_with_the_same_answers":
        "pip compiles a module of its own, without the sanitizers, and compares it with this build's",
    "test_a_hundred_thousand_calls_hold_no_memory":
        "AddressSanitizer keeps freed memory in quarantine, so the resident size measures the quarantine",
}

sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, EXAMPLES)

import proximity  # noqa: E402

if not proximity.__file__.startswith(os.path.join(BUILD, "python")):
    raise RuntimeError(f"proximity imported from {proximity.__file__}, not from the build {BUILD}")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: builds or starts processes; run by scripts/test all the same")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        reason = SANITIZER_SKIPS.get(getattr(item, "originalname", None) or item.name)
        if reason:
            item.add_marker(pytest.mark.skip(reason=f"under the sanitizers: {reason}"))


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
