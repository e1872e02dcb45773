#!/usr/bin/python3
"""numpy-stl (Debian's python3-stl) loading the benchmark's binary STL files, without welding.

    /usr/bin/python3 bench/stl_load_bench.py DIR OUT.json [--repetitions N]

DIR holds the files pqp_bench wrote with PQP_BENCH_MESH_DIR=DIR (Shipped.stl, Mesh1M.stl): the same
bytes that LoadMesh and Assimp read in the same run. Each file is loaded as a user loads one,
stl.mesh.Mesh.from_file(path), which also computes the facet normals, and with calculate_normals=False,
which only reads. OUT.json holds the medians and coefficients of variation in Google Benchmark's JSON
form, as cases "Load/<file>/numpy_stl" and "Load/<file>/numpy_stl_no_normals", for
scripts/bench_table.py to put beside the C++ cases.
"""

import argparse
import json
import os
import statistics
import sys
import time
import warnings


def timed(run, repetitions):
    run()  # the first load pays for the page cache and the imports alone
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return times


def entries(name, times, triangles):
    median = statistics.median(times)
    mean = statistics.fmean(times)
    cv = statistics.stdev(times) / mean if len(times) > 1 and mean > 0 else 0.0
    common = {"run_name": name, "run_type": "aggregate", "repetitions": len(times), "threads": 1,
              "iterations": 1, "time_unit": "s", "triangles": triangles}
    return [dict(common, name=name + "_median", aggregate_name="median", real_time=median, cpu_time=median,
                 time_per_tri=median / triangles),
            dict(common, name=name + "_cv", aggregate_name="cv", aggregate_unit="percentage", real_time=cv,
                 cpu_time=cv)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir")
    parser.add_argument("out")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    try:
        with warnings.catch_warnings():
            # numpy-stl's import spells a dtype in a way numpy now warns about; not ours to fix.
            warnings.simplefilter("ignore", FutureWarning)
            from stl import mesh as stl_mesh
    except ImportError:
        sys.exit("stl_load_bench.py: numpy-stl is not installed (Debian's python3-stl)")

    results = []
    for name in ("Shipped", "Mesh1M"):
        path = os.path.join(args.dir, name + ".stl")
        if not os.path.exists(path):
            print("stl_load_bench.py: no %s (run pqp_bench with PQP_BENCH_MESH_DIR first), left out" % path,
                  file=sys.stderr)
            continue
        loaded = stl_mesh.Mesh.from_file(path)
        triangles = len(loaded.vectors)
        expected = (os.path.getsize(path) - 84) // 50
        if triangles != expected:
            sys.exit("stl_load_bench.py: numpy-stl read %d triangles of %d in %s" % (triangles, expected, path))
        results += entries("Load/%s/numpy_stl" % name,
                           timed(lambda: stl_mesh.Mesh.from_file(path), args.repetitions), triangles)
        results += entries("Load/%s/numpy_stl_no_normals" % name,
                           timed(lambda: stl_mesh.Mesh.from_file(path, calculate_normals=False), args.repetitions),
                           triangles)
    with open(args.out, "w") as f:
        json.dump({"context": {"executable": "numpy-stl"}, "benchmarks": results}, f, indent=1)


if __name__ == "__main__":
    main()
