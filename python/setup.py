"""Builds the proximity package through the repository's own CMake build: the module target alone, on
the library's own targets, configured as that build configures them (the same kernels, lane copies
and oneTBB), in setuptools' build_temp, out of the source tree.

    python3 -m pip install --no-build-isolation --no-index ./python

CMake's progress goes to standard output (pip shows it with -v). CMAKE_BUILD_PARALLEL_LEVEL, or
setuptools' build_ext --parallel, sets the number of compile jobs.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


def project_version():
    """The version written once, in the top-level project(... VERSION x.y.z ...)."""
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as cmake_lists:
        found = re.search(r"^\s*project\s*\([^)]*?\bVERSION\s+([0-9][0-9.]*)", cmake_lists.read(), re.M | re.S)
    if found is None:
        raise RuntimeError(f"no project(... VERSION x.y.z ...) in {os.path.join(root, 'CMakeLists.txt')}")
    return found.group(1)


class CMakeExtension(Extension):
    """An extension that is a target of the repository's CMake build."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        config = "Debug" if self.debug else "Release"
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
        build = ["cmake", "--build", build_dir, "--target", ext.target]
        if self.parallel:
            build += ["--parallel", str(self.parallel)]
        for command in (configure, build):
            print(" ".join(command), flush=True)
            subprocess.run(command, check=True)

        # The module is where python/CMakeLists.txt lays out the package; the wheel takes it from there.
        destination = self.get_ext_fullpath(ext.name)
        built = os.path.join(build_dir, "python", *ext.name.split(".")[:-1], os.path.basename(destination))
        if not os.path.isfile(built):
            raise RuntimeError(f"the CMake build made no {built}")
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copyfile(built, destination)


setup(
    name="proximity",
    version=project_version(),
    description="Proximity queries between rigid triangle meshes: collision, distance and clearance",
    packages=["proximity"],
    package_data={"proximity": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("proximity._proximity", target="_proximity")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.8",
    install_requires=["numpy"],
    zip_safe=False,
)
