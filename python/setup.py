"""Builds the proximity package without CMake: the library's sources, the OBJ reader and the binding
compiled into one extension module, with the arithmetic flags the CMake build uses.

    python3 -m pip install --no-build-isolation --no-index ./python
"""

import glob
import os

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)

sources = (
    [os.path.join(here, "src", "module.cpp")]
    + sorted(glob.glob(os.path.join(root, "pqp", "src", "*.cpp")))
    + [os.path.join(root, "mesh", "src", "obj_model.cpp")]
)

# The headers too: a change to one rebuilds the module.
depends = sorted(
    glob.glob(os.path.join(root, "pqp", "include", "pqp", "*.h"))
    + glob.glob(os.path.join(root, "pqp", "src", "*.h"))
    + glob.glob(os.path.join(root, "mesh", "include", "mesh", "*.h"))
)

include_dirs = [
    os.path.join(root, "pqp", "include"),
    os.path.join(root, "pqp", "src"),
    os.path.join(root, "mesh", "include"),
]
try:  # pybind11's Python package, when it is there; Debian's pybind11-dev puts the headers in /usr/include.
    import pybind11

    include_dirs.append(pybind11.get_include())
except ImportError:
    pass

# Batches on every core with oneTBB (libtbb-dev), as the CMake build does; on the caller's thread without it.
have_tbb = os.path.exists("/usr/include/tbb/parallel_for.h") or os.path.exists("/usr/include/oneapi/tbb.h")

extension = Extension(
    "proximity._proximity",
    sources=sources,
    depends=depends,
    include_dirs=include_dirs,
    define_macros=[("PQP_HAVE_TBB", "1")] if have_tbb else [],
    libraries=["tbb"] if have_tbb else [],
    language="c++",
    # Last on the line, so they win over the interpreter's own flags: IEEE arithmetic as written, so
    # the answers are the same bits as the C++ library's.
    extra_compile_args=["-std=c++17", "-O2", "-ffp-contract=off", "-fvisibility=hidden"],
)

setup(
    name="proximity",
    version="0.1.0",
    description="Proximity queries between rigid triangle meshes: collision, distance and clearance",
    packages=["proximity"],
    package_data={"proximity": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    python_requires=">=3.8",
    install_requires=["numpy"],
    zip_safe=False,
)
