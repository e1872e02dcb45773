"""The module is the library's own build: build_info() reports what the C++ build reports, the same
version, lane copies, run-time choice and oneTBB, and a SIMD build carries its lanes (a module compiled
apart from the library would fall back to the scalar path and still give the same bits)."""

import json
import os
import platform
import re
import subprocess

import pytest

import proximity
from conftest import BUILD, ROOT

KEYS = ["version", "lanes", "selected", "tbb"]


def report_of(program, *args, env=None):
    return subprocess.run([program, *args], capture_output=True, text=True, env=env)


def cmake_cache():
    entries = {}
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            found = re.match(r"^([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.strip())
            if found:
                entries[found.group(1)] = found.group(2)
    return entries


def cpu_flags():
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def test_build_info_has_the_keys_and_types_of_the_programs_report():
    info = proximity.build_info()
    assert list(info) == KEYS
    assert isinstance(info["version"], str) and isinstance(info["tbb"], bool)
    assert all(isinstance(lane, str) for lane in info["lanes"] + info["selected"])
    # Every copy taken is one compiled in, in the same order.
    assert [lane for lane in info["lanes"] if lane in info["selected"]] == info["selected"]
    assert proximity.__version__ == info["version"]


def test_version_is_the_projects():
    text = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    version = re.search(r"project\([^)]*\bVERSION\s+([0-9.]+)", text).group(1)
    assert proximity.build_info()["version"] == version


@pytest.mark.parametrize("lanes_env", [None, "sse2"])
def test_module_reports_what_the_cpp_build_reports(lanes_env):
    """The library's own program (tests/python/print_build_info.cpp) against the module, in a process of
    its own each, with and without PQP_LANES=sse2 narrowing the copies taken at run time."""
    env = dict(os.environ)
    env.pop("PQP_LANES", None)
    if lanes_env is not None:
        env["PQP_LANES"] = lanes_env
    program = os.path.join(BUILD, "python", "pqp_print_build_info")
    cpp = report_of(program, env=env)
    assert cpp.returncode == 0, cpp.stderr
    module = report_of("/usr/bin/python3", "-c", "import json, proximity; print(json.dumps(proximity.build_info()))",
                       env=dict(env, PYTHONPATH=os.path.join(BUILD, "python")))
    assert module.returncode == 0, module.stderr
    assert json.loads(module.stdout) == json.loads(cpp.stdout)
    if lanes_env == "sse2":
        assert json.loads(module.stdout)["selected"] in (["sse2"], ["scalar"])


def test_module_reports_what_the_command_line_program_reports():
    program = os.path.join(BUILD, "tools", "proximity")
    done = report_of(program, "--version", "--json")
    if done.returncode == 2 and "unknown command" in done.stderr:
        pytest.skip("this build's proximity has no --version yet")
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    assert len(lines) == 1
    report = json.loads(lines[0])
    assert list(report) == KEYS
    assert report == proximity.build_info()


def test_module_carries_the_lanes_the_build_was_configured_for():
    """From the build's own settings and this CPU's flags, not from the library: a SIMD build on x86-64
    carries SSE2 (never "scalar"), AVX2's box tests and AVX's eigen solves where configured, and takes the
    wider ones where the CPU has them."""
    cache = cmake_cache()
    info = proximity.build_info()
    on = lambda name: cache.get(name, "ON").upper() in ("ON", "1", "TRUE", "YES")  # noqa: E731
    if not (on("PQP_SIMD") and platform.machine() in ("x86_64", "AMD64")):
        assert info["lanes"] == ["scalar"] and info["selected"] == ["scalar"]
        return
    wide = ["avx2", "avx"] if on("PQP_AVX2") else []
    assert info["lanes"] == ["sse2"] + wide
    flags = cpu_flags()
    narrow = os.environ.get("PQP_LANES") == "sse2"
    expected = ["sse2"] + [lane for lane in wide if lane in flags and not narrow]
    assert info["selected"] == expected
    tbb_found = not cache.get("TBB_DIR", "NOTFOUND").endswith("NOTFOUND")
    assert info["tbb"] == (on("PQP_WITH_TBB") and tbb_found)
