"""The examples run, at a small size, and check themselves; the package installs with pip, offline."""

import json
import os
import subprocess
import sys

import pytest

import proximity
from conftest import BUILD, EXAMPLES, ROOT

ENV = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))


def run_example(*args):
    done = subprocess.run([sys.executable, *args], env=ENV, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.slow
@pytest.mark.parametrize("query", ["collide", "distance"])
def test_sweep_over_two_processes_agrees_with_the_serial_query(query):
    out = run_example(os.path.join(EXAMPLES, "sweep.py"), "--poses", "20000", "--workers", "2", "--chunk", "3000",
                      "--query", query, "--json")
    figures = json.loads(out)
    assert figures["poses"] == 20000 and figures["checked"] == 300 and figures["mismatches"] == 0
    assert 0 < figures["touching"] < 20000 and figures["poses_per_second"] > 0


@pytest.mark.slow
def test_sweep_on_a_local_dask_cluster():
    pytest.importorskip("dask.distributed", reason="dask.distributed (python3-distributed) is not installed")
    out = run_example(os.path.join(EXAMPLES, "sweep.py"), "--poses", "20000", "--workers", "2", "--dask", "local",
                      "--query", "clearance", "--json")
    figures = json.loads(out)
    assert figures["backend"] == "Dask (local)" and figures["mismatches"] == 0 and figures["touching"] > 0


@pytest.mark.slow
def test_cycle_plot_draws_a_png_from_the_programs_poses(tmp_path, cli):
    poses = tmp_path / "poses.txt"
    poses.write_text(cli("frames", "bunny.obj", "wt_teapot.obj", "--poses", "--ticks", "300", json_lines=False))
    out = tmp_path / "plot.png"
    text = run_example(os.path.join(EXAMPLES, "cycle_plot.py"), "--poses", str(poses), "--out", str(out))
    computed = run_example(os.path.join(EXAMPLES, "cycle_plot.py"), "--ticks", "300", "--out",
                           str(tmp_path / "again.png"))
    assert text.splitlines()[0] == computed.splitlines()[0]  # the program's poses and the computed ones
    assert text.startswith("301 poses, ") and " intersecting (at most " in text
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 10_000


@pytest.mark.slow
def test_pip_installs_the_package_offline_with_the_same_answers(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    install = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                              os.path.join(ROOT, "python")], capture_output=True, text=True, timeout=900)
    assert install.returncode == 0, install.stdout + install.stderr
    # The same queries in the installed package and in the build's: the same bits, printed as hex.
    script = (
        "import os, sys, numpy as np, proximity, viewer_cycle\n"
        "os.chdir(sys.argv[1])\n"
        "a, b = proximity.Mesh.from_obj('bunny.obj'), proximity.Mesh.from_obj('wt_teapot.obj')\n"
        "_, pa, pb = viewer_cycle.viewer_poses(1600, 16)\n"
        "d = proximity.distance_many(a, pa, b, pb, chain_length=len(pa))\n"
        "print(proximity.__file__)\n"
        "print(proximity.collide_many(a, pa, b, pb).tolist(), [x.hex() for x in d.distance.tolist()],\n"
        "      d.local_a.tobytes().hex(), d.bv_tests.tolist(), proximity.collide(a, pa[25], b, pb[25]).tolist())\n"
        "print(proximity.build_info())\n"
        "print(sorted(os.listdir(os.path.dirname(proximity.__file__))))\n"
    )
    outputs = []
    for python, env in ((venv / "bin" / "python", dict(os.environ, PYTHONPATH=EXAMPLES)),
                        (sys.executable, dict(ENV, PYTHONPATH=ENV["PYTHONPATH"] + os.pathsep + EXAMPLES))):
        done = subprocess.run([str(python), "-c", script, os.path.join(ROOT, "data")], env=env,
                              capture_output=True, text=True, cwd=tmp_path, check=True)
        outputs.append(done.stdout.splitlines())
    installed, built = outputs
    assert installed[0].startswith(str(venv)) and built[0].startswith(BUILD)
    assert installed[1] == built[1]
    # Both are the library's default build (pip configures it with the defaults), so the same lanes on
    # this CPU, the same copies taken, oneTBB alike, and the version written once.
    assert installed[2] == built[2]
    assert installed[2].startswith(f"{{'version': '{proximity.__version__}', ")
    # The wheel holds the package alone: no benchmark extension, in the package or next to it.
    assert "timing" not in installed[3]
    site = os.path.dirname(os.path.dirname(installed[0]))
    assert not [name for name in os.listdir(site) if name.startswith("proximity_timing")]


def test_the_readme_example_runs_as_written():
    import re

    readme = open(os.path.join(ROOT, "README.md")).read()
    section = readme[readme.index("## Python") :]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    names = {}
    here = os.getcwd()
    os.chdir(ROOT)  # its paths are from the repository's root
    try:
        exec(compile(code, "README.md", "exec"), names)
    finally:
        os.chdir(here)
    assert len(names["pairs"]) > 0 and names["d"].distance == 0 and names["c"].below
    assert names["counts"].shape == (1000,) and (names["counts"] == len(names["pairs"])).all()
