"""The examples run, at a small size, and check themselves; the package installs with pip, offline, with its
progress shown, out of the source tree, with its `proximity` command, and a wrong interpreter is told which to use."""

import json
import os
import shlex
import shutil
import subprocess
import sys

import numpy as np
import pytest

import proximity
from conftest import BUILD, DATA, EXAMPLES, ROOT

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
def test_penetration_cycle_draws_a_checked_png_through_every_contact(tmp_path):
    meshes = os.path.join(BUILD, "cgal-data", "data", "meshes")
    if not os.path.exists(os.path.join(meshes, "elephant.off")):
        pytest.skip(f"{meshes}: CGAL's demo meshes (libcgal-demo) are not in this build")
    out = tmp_path / "penetration.png"
    # The script refuses (exit status 1) an interval wider than the tolerance or missing its value, an apart
    # value other than the distance, and a vertex deeper than the certified depth.
    text = run_example(os.path.join(EXAMPLES, "penetration_cycle.py"), "--ticks", "400", "--every", "8", "--meshes",
                       meshes, "--out", str(out), "--threads", "2")
    first = text.splitlines()[0]
    assert first.startswith("51 poses, "), first
    overlapping = int(first.split(", ")[1].split()[0])
    assert 0 < overlapping < 51, first  # both apart and overlapping poses along the way
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 10_000


def copy_of_the_source_tree(destination):
    """The repository's sources without its build folders, its history or the fuzz corpora: a tree the
    packaging tests may install from, change and look into."""
    def skipped(folder, names):
        if os.path.samefile(folder, ROOT):
            return [n for n in names if n.startswith("build") or n == ".git"]
        if os.path.basename(folder) == "fuzz":
            return [n for n in names if n.startswith("corpus-")]
        return [n for n in names if n == "__pycache__"]

    shutil.copytree(ROOT, destination, ignore=skipped, symlinks=True)
    return str(destination)


def files_under(folder):
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, _, names in os.walk(folder) for f in names)


def pip_install(venv, source, env, verbose=False):
    return subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                           *(["-v"] if verbose else []), os.path.join(source, "python")],
                          env=env, capture_output=True, text=True, timeout=900)


@pytest.fixture(scope="module")
def pip_installed(tmp_path_factory):
    """A copy of the sources installed with pip, as docs/python.md says, into a fresh environment that
    sees Debian's packages; pip runs on a terminal of its own (script(1)) and without -v, as a user
    runs it, and the typescript holds what the user saw."""
    base = tmp_path_factory.mktemp("pip")
    source = copy_of_the_source_tree(base / "source")
    venv = base / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = dict(os.environ, XDG_CACHE_HOME=str(base / "cache"))
    env.pop("PYTHONPATH", None)
    before = files_under(source)
    typescript = base / "pip.typescript"
    command = " ".join(shlex.quote(a) for a in [str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                                                 "--no-index", os.path.join(source, "python")])
    done = subprocess.run(["script", "--quiet", "--return", "--command", command, str(typescript)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
    seen = typescript.read_text(errors="replace")
    assert done.returncode == 0, seen[-4000:]
    return {"base": base, "source": source, "venv": venv, "env": env, "seen": seen,
            "tree_before": before, "tree_after": files_under(source)}


@pytest.mark.slow
def test_pip_installs_the_package_offline_with_the_same_answers(pip_installed, tmp_path):
    venv = pip_installed["venv"]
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


@pytest.mark.slow
def test_pip_shows_progress_and_builds_out_of_the_source_tree(pip_installed):
    seen = pip_installed["seen"]
    # Without -v pip hides the build's output; CMake's progress reaches the terminal all the same.
    assert "Building wheel for pqp-proximity" in seen
    assert "proximity: building with CMake in " + os.path.join(str(pip_installed["base"]), "cache", "pqp-proximity")\
        in seen
    for line in ("] Built target pqp", "] Built target _proximity", "] Built target proximity"):
        assert line in seen, line
    # Not a file added, removed or left behind in the tree pip was given (no build/, no *.egg-info).
    assert pip_installed["tree_after"] == pip_installed["tree_before"]


@pytest.mark.slow
def test_pip_installs_the_distribution_and_its_proximity_command(pip_installed):
    venv, env = pip_installed["venv"], pip_installed["env"]
    metadata = subprocess.run(
        [str(venv / "bin" / "python"), "-c",
         "import importlib.metadata as m, json\n"
         "d = m.distribution('pqp-proximity')\n"
         "print(json.dumps({'name': d.metadata['Name'], 'version': d.version, 'requires': d.requires,\n"
         "                  'python': d.metadata['Requires-Python'], 'summary': d.metadata['Summary'],\n"
         "                  'description': d.metadata['Description'] or d.metadata.get_payload(),\n"
         "                  'scripts': {e.name: e.value for e in d.entry_points if e.group == 'console_scripts'},\n"
         "                  'files': [str(f) for f in d.files]}))\n"],
        env=env, capture_output=True, text=True, check=True)
    found = json.loads(metadata.stdout)
    assert found["name"] == "pqp-proximity" and found["version"] == proximity.__version__
    assert found["requires"] == ["numpy"] and found["python"].startswith(">=3")
    assert "rigid triangle meshes" in found["summary"]
    assert found["description"].startswith("# The Python package `proximity`")
    assert found["scripts"] == {"proximity": "proximity._cli:main"}
    assert "proximity/bin/proximity" in found["files"]

    # The command runs the program built from the same sources: the same output, the same exit status,
    # its arguments and working folder passed through, from an activated environment or by its path.
    program = os.path.join(BUILD, "tools", "proximity")
    activated = dict(env, PATH=str(venv / "bin") + os.pathsep + env["PATH"], VIRTUAL_ENV=str(venv))
    cases = [["--version"], ["info", "bunny.obj"], ["collide", "bunny.obj"], ["no-such-command"]]
    for args in cases:
        expected = subprocess.run([program, *args], cwd=DATA, capture_output=True, text=True)
        for command, command_env in (("proximity", activated), (str(venv / "bin" / "proximity"), env)):
            got = subprocess.run([command, *args], cwd=DATA, env=command_env, capture_output=True, text=True)
            assert shutil.which("proximity", path=activated["PATH"]) == str(venv / "bin" / "proximity")
            assert (got.returncode, got.stdout, got.stderr) == \
                (expected.returncode, expected.stdout, expected.stderr), (command, args)
    assert [subprocess.run([program, *args], cwd=DATA, capture_output=True).returncode for args in cases] == \
        [0, 0, 2, 2]


@pytest.mark.slow
def test_pip_rebuilds_a_changed_source_and_only_what_it_touches(pip_installed):
    source, venv, env = pip_installed["source"], pip_installed["venv"], pip_installed["env"]
    changed = os.path.join(source, "tools", "proximity", "version_command.cpp")
    with open(changed, encoding="utf-8") as f:
        text = f.read()
    assert '"proximity %s\\n"' in text
    with open(changed, "w", encoding="utf-8") as f:
        f.write(text.replace('"proximity %s\\n"', '"proximity %s, rebuilt\\n"'))
    again = pip_install(venv, source, env, verbose=True)
    assert again.returncode == 0, again.stdout[-4000:] + again.stderr
    version = subprocess.run([str(venv / "bin" / "proximity"), "--version"], capture_output=True, text=True)
    assert version.stdout == f"proximity {proximity.__version__}, rebuilt\n"
    # -v shows CMake's output in pip's log (on standard error); the one object compiled is the changed file's.
    compiled = [line for line in (again.stdout + again.stderr).splitlines() if "Building CXX object" in line]
    assert len(compiled) == 1 and compiled[0].endswith("version_command.cpp.o"), compiled


def test_a_wrong_interpreter_is_named_with_the_one_to_use(tmp_path):
    # A virtual environment that does not see Debian's packages: pip and setuptools of its own, but no
    # numpy and no wheel, which left alone ends in setuptools' "invalid command 'bdist_wheel'".
    venv = tmp_path / "bare"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache"))
    env.pop("PYTHONPATH", None)
    cases = [
        ("pip", [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", os.path.join(ROOT, "python")],
         ["wheel", "numpy"], True),
        # -S: no site-packages at all, so not even setuptools, which setup.py checks before importing it.
        ("setup.py by hand", [python, "-S", os.path.join(ROOT, "python", "setup.py"), "bdist_wheel"],
         ["setuptools", "wheel", "numpy"], False),
    ]
    for name, command, lacking, in_venv in cases:
        done = subprocess.run(command, env=env, capture_output=True, text=True, cwd=tmp_path, timeout=300)
        said = done.stdout + done.stderr
        assert done.returncode != 0, name
        assert f"cannot be built for {python} (Python " in said, (name, said)
        missing = said[said.index("it lacks "):].split("\n")[0]
        assert [m for m in ("setuptools", "wheel", "numpy") if m in missing] == lacking, (name, missing)
        assert "/usr/bin/python3 -m venv --system-site-packages" in said and "python3-numpy" in said, name
        assert "pybind11-dev" in said and "python3-dev" in said, name
        if in_venv:
            assert "make it again with --system-site-packages" in said, name
        assert "invalid command" not in said, name
        # Stopped before anything was configured or compiled.
        assert not (tmp_path / "cache").exists(), name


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


@pytest.mark.slow
def test_chain_sweep_plots_the_states_and_agrees_with_the_program(tmp_path):
    out = tmp_path / "chain.png"
    text = run_example(os.path.join(EXAMPLES, "chain_sweep.py"), "--states", "120", "--out", str(out))
    assert text.startswith("120 states, ") and " colliding, " in text
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 10_000
    figures = json.loads(run_example(os.path.join(EXAMPLES, "chain_sweep.py"), "--states", "120", "--json"))
    # Some states free, some not, and collide_states agrees with the minimum distance at every one.
    assert figures["objects"] == 37 and figures["moving"] == 7 and figures["mismatches"] == 0
    assert 0 < figures["colliding"] < 120

    # The program reads the same scene file into the same scene: its answer at the file's poses, and
    # its answers at the sweep's states, are the example's.
    import chain_sweep

    scene = chain_sweep.load_scene(chain_sweep.SCENE)
    program = os.path.join(BUILD, "tools", "proximity")
    ran = subprocess.run([program, "scene", chain_sweep.SCENE, "--query", "distance", "--max-distance", "0.3",
                          "--json"], capture_output=True, text=True, check=True)
    lines = [json.loads(line) for line in ran.stdout.splitlines()]
    within = scene.min_distance(0.3, every_pair=True)
    assert [(line["a"], line["b"]) for line in lines[:-1]] == within.pairs
    assert [line["distance"] for line in lines[:-1]] == within.distances.tolist()
    states = np.stack([chain_sweep.chain_poses(a) for a in chain_sweep.sweep_angles(50)])
    rows = "".join(" ".join(repr(x) for p in s for x in [*p[:, :3].ravel(), *p[:, 3]]) + "\n" for s in states)
    ran = subprocess.run([program, "scene", chain_sweep.SCENE, "--states", "-", "--json"], input=rows,
                         capture_output=True, text=True, check=True)
    lines = [json.loads(line) for line in ran.stdout.splitlines()]
    colliding, first = scene.collide_states(states)
    assert [line["colliding"] for line in lines[:-1]] == colliding.tolist()
    assert [(line["a"], line["b"]) if line["colliding"] else None for line in lines[:-1]] == first
