"""Builds the proximity package through the repository's own CMake build: the module target and the
`proximity` program, on the library's own targets, configured as that build configures them (the same
kernels, lane copies and oneTBB), out of the source tree.

    /usr/bin/python3 -m venv --system-site-packages V
    V/bin/python -m pip install --no-build-isolation --no-index ./python

pip hides a build's output unless it is run with -v, so CMake's progress lines also go to the terminal
when there is one. The CMake build lives in the user's cache folder (XDG_CACHE_HOME, else ~/.cache),
one folder per source tree, interpreter and configuration: CMake tracks every source and header, so
an install after a change recompiles what the change touches and nothing else, and deleting the
folder forces a build from scratch. setuptools' own staging (build/, *.egg-info) goes to a temporary
folder that is removed at the end. CMAKE_BUILD_PARALLEL_LEVEL, or setuptools' build_ext --parallel,
sets the number of compile jobs (every core otherwise).
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
DEBIAN_PYTHON = "/usr/bin/python3"
DEBIAN_PACKAGES = "python3-dev, python3-numpy, pybind11-dev, python3-setuptools, python3-wheel and python3-venv"


def check_interpreter():
    """Stops with a message naming this interpreter, what it lacks and the one to use, before any build
    step can fail less clearly (a module CMake skips without numpy, or setuptools' "invalid command
    'bdist_wheel'" without wheel). Runs before setuptools is imported: it may be what is missing."""
    missing = []
    for module, what in (("setuptools", "setuptools"), ("wheel", "wheel (pip's build step needs bdist_wheel)"),
                         ("numpy", "numpy")):
        try:
            __import__(module)
        except ImportError:
            missing.append(what)
    if not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        missing.append(f"Python.h, the development headers ({sysconfig.get_paths()['include']})")
    cmake_dirs = ["/usr/lib/cmake/pybind11", "/usr/share/cmake/pybind11"]
    try:
        import pybind11

        cmake_dirs.insert(0, pybind11.get_cmake_dir())
    except (ImportError, AttributeError):
        pass
    if not any(os.path.isfile(os.path.join(d, "pybind11Config.cmake")) for d in cmake_dirs):
        missing.append("pybind11's CMake files (pybind11Config.cmake)")
    if shutil.which("cmake") is None:
        missing.append("cmake (not on PATH)")
    if not missing:
        return
    interpreter = f"{sys.executable} (Python {sys.version.split()[0]})"
    advice = (f"Build it with Debian's interpreter, {DEBIAN_PYTHON}, and Debian's packages {DEBIAN_PACKAGES} "
              f"(plus cmake and g++), in a virtual environment that sees them:\n"
              f"    {DEBIAN_PYTHON} -m venv --system-site-packages V\n"
              f"    V/bin/python -m pip install --no-build-isolation --no-index ./python")
    in_venv = sys.prefix != getattr(sys, "base_prefix", sys.prefix)
    if in_venv and os.path.realpath(sys.executable).startswith("/usr/bin/") and "numpy" in missing:
        advice += ("\nThis virtual environment is Debian's interpreter but does not see Debian's packages: "
                   "make it again with --system-site-packages.")
    sys.exit(f"error: the proximity package cannot be built for {interpreter}: it lacks "
             f"{'; '.join(missing)}.\n{advice}")


check_interpreter()

from setuptools import Extension, setup  # noqa: E402
from setuptools.command.build_ext import build_ext  # noqa: E402

# The program `proximity`, shipped in the package and run by the console command of the same name
# (proximity/_cli.py).
PROGRAM = os.path.join("bin", "proximity")


def project_version():
    """The version written once, in the top-level project(... VERSION x.y.z ...)."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        found = re.search(r"^\s*project\s*\([^)]*?\bVERSION\s+([0-9][0-9.]*)", cmake_lists.read(), re.M | re.S)
    if found is None:
        raise RuntimeError(f"no project(... VERSION x.y.z ...) in {os.path.join(root, 'CMakeLists.txt')}")
    return found.group(1)


def long_description():
    """The package's manual, docs/python.md, as its description on an index."""
    with open(os.path.join(root, "docs", "python.md"), encoding="utf-8") as manual:
        return manual.read()


def cmake_build_dir(config):
    """The CMake build's folder in the user's cache: one per source tree, interpreter and configuration,
    so that no build of another checkout or Python is ever taken for this one."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    key = "\0".join([os.path.realpath(root), os.path.realpath(sys.executable), sys.version, config])
    digest = hashlib.sha256(key.encode("utf-8", "surrogateescape")).hexdigest()[:16]
    return os.path.join(cache, "pqp-proximity", f"{config.lower()}-py{sys.version_info[0]}{sys.version_info[1]}-{digest}")


def open_terminal():
    """The controlling terminal for writing, or None: no terminal (a CI job, a test), or standard output
    is the terminal already (setup.py run by hand)."""
    if sys.stdout.isatty():
        return None
    try:
        return open("/dev/tty", "w", encoding="utf-8", errors="replace")
    except OSError:
        return None


def run_with_progress(command, terminal):
    """Runs a command with its output on standard output (pip's log, shown with -v or on a failure) and
    its progress lines ("[ 42%] Building ...") on the terminal too, where pip's default view shows them."""
    print(" ".join(command), flush=True)
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as process:
        for line in process.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            if terminal is not None and line.startswith("["):
                # "\r": pip's spinner may have drawn its character at the start of the line.
                terminal.write("\r" + line.rstrip("\n") + "\n")
                terminal.flush()
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)


class CMakeExtension(Extension):
    """An extension that is a target of the repository's CMake build."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def get_outputs(self):
        return super().get_outputs() + [os.path.join(self.build_lib, "proximity", PROGRAM)]

    def build_extension(self, ext):
        config = "Debug" if self.debug else "Release"
        build_dir = cmake_build_dir(config)
        configure = [
            "cmake", "-S", root, "-B", build_dir,
            f"-DCMAKE_BUILD_TYPE={config}",
            "-DPQP_BUILD_PYTHON=ON",
            "-DPQP_BUILD_TESTS=OFF",
            "-DPQP_BUILD_BENCHMARKS=OFF",
            # No viewer: the package needs no OpenGL.
            "-DCMAKE_DISABLE_FIND_PACKAGE_GLUT=ON",
            # The interpreter running this build is the one the module is for.
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        build = ["cmake", "--build", build_dir, "--target", ext.target, "proximity"]
        jobs = self.parallel or (None if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else os.cpu_count())
        if jobs:
            build += ["--parallel", str(jobs)]

        terminal = open_terminal()
        try:
            if terminal is not None:
                terminal.write(f"\nproximity: building with CMake in {build_dir}\n")
                terminal.flush()
            print(f"proximity: building with CMake in {build_dir}", flush=True)
            for command in (configure, build):
                run_with_progress(command, terminal)
        finally:
            if terminal is not None:
                terminal.close()

        # The module is where python/CMakeLists.txt lays out the package; the wheel takes it from there.
        destination = self.get_ext_fullpath(ext.name)
        built = os.path.join(build_dir, "python", *ext.name.split(".")[:-1], os.path.basename(destination))
        program = os.path.join(build_dir, "tools", "proximity")
        for path in (built, program):
            if not os.path.isfile(path):
                raise RuntimeError(f"the CMake build made no {path}")
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copyfile(built, destination)
        shipped = os.path.join(self.build_lib, "proximity", PROGRAM)
        os.makedirs(os.path.dirname(shipped), exist_ok=True)
        shutil.copyfile(program, shipped)
        os.chmod(shipped, 0o755)


# setuptools stages the wheel in build/ and its metadata in *.egg-info beside setup.py by default:
# in the source tree, where files of an earlier install would linger into the next wheel.
staging = tempfile.mkdtemp(prefix="pqp-proximity-setup-")
try:
    setup(
        version=project_version(),
        long_description=long_description(),
        long_description_content_type="text/markdown",
        ext_modules=[CMakeExtension("proximity._proximity", target="_proximity")],
        cmdclass={"build_ext": CMakeBuild},
        options={"build": {"build_base": os.path.join(staging, "build")}, "egg_info": {"egg_base": staging}},
    )
finally:
    shutil.rmtree(staging, ignore_errors=True)
