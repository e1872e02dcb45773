#!/usr/bin/python3
"""What the Python package costs over the C++ calls it wraps, measured in one run.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_bench.py [--quick]

The C++ side of each comparison is timed in the benchmark's own extension, proximity_timing, built next
to the package when the benchmarks are (bench/python_timing.cpp): the same library build and the same
kernel copies as the package, called from C++ with the GIL released, so both sides run the same code on
the same inputs, here and now. Prints one Markdown table; every figure is the median of repetitions.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import proximity
import proximity_timing as _timing

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples", "python"))

import chain_sweep  # noqa: E402
import sweep  # noqa: E402
import viewer_cycle  # noqa: E402


def median_of(repeats, run):
    return statistics.median(run() for _ in range(repeats))


def refine(mesh, levels):
    """Each triangle split into four at its edges' midpoints, `levels` times, as the benchmark's
    scenes refine the shipped meshes: (a + b) * 0.5 per coordinate, a triangle soup of 4^levels times
    the triangles in the same order."""
    tris = mesh.vertices[mesh.faces]  # (m, 3 corners, 3)
    for _ in range(levels):
        p0, p1, p2 = tris[:, 0], tris[:, 1], tris[:, 2]
        m01, m12, m20 = (p0 + p1) * 0.5, (p1 + p2) * 0.5, (p2 + p0) * 0.5
        tris = np.stack([np.stack(t, axis=1) for t in ((p0, m01, m20), (m01, p1, m12), (m20, m12, p2),
                                                       (m01, m12, m20))], axis=1).reshape(-1, 3, 3)
    return tris.reshape(-1, 3), np.arange(3 * len(tris)).reshape(-1, 3)


def scene_of_107(bunny, teapot):
    """A robot of 7 links (teapots about 20 cm long, a chain at seeded joint angles) among 100
    obstacles (bunnies and teapots of 5 to 30 cm at seeded poses in a 2 m cube), no two touching:
    a CollisionManager of them, and the meshes and (4, 4) transforms it holds, in its order."""
    rng = np.random.default_rng(107)
    manager, meshes, transforms = proximity.CollisionManager(), [], []
    sizes = {id(bunny): bunny.bounds[1] - bunny.bounds[0], id(teapot): teapot.bounds[1] - teapot.bounds[0]}
    scaled = {}

    def place(name, mesh, transform):
        if manager.in_collision_single(mesh, transform):
            return False
        manager.add_object(name, mesh, transform)
        meshes.append(mesh)
        transforms.append(transform)
        return True

    while len(meshes) < 7:
        angles = rng.uniform(-0.8, 0.8, size=7)
        manager, meshes, transforms = proximity.CollisionManager(), [], []
        key = ("link", 0.2)
        if key not in scaled:
            s = 0.2 / sizes[id(teapot)].max()
            scaled[key] = proximity.Mesh(teapot.vertices * s, teapot.faces)
        for k, pose in enumerate(chain_sweep.chain_poses(angles)):
            if not place(f"link{k}", scaled[key], np.vstack([pose, [0, 0, 0, 1]])):
                break
    while len(meshes) < 107:
        base = bunny if rng.uniform() < 0.5 else teapot
        size = round(float(rng.uniform(0.05, 0.3)), 2)
        key = (id(base), size)
        if key not in scaled:
            s = size / sizes[id(base)].max()
            scaled[key] = proximity.Mesh(base.vertices * s, base.faces)
        transform = proximity.pose(quaternion=rng.normal(size=4), translation=rng.uniform(-1, 1, size=3))
        place(f"obstacle{len(meshes) - 7}", scaled[key], transform)
    return manager, meshes, np.array(transforms)


def row(case, python, cpp, unit):
    scale = {"ns": 1e9, "µs": 1e6, "ms": 1e3, "s": 1}[unit]
    return f"| {case} | {python * scale:,.2f} {unit} | {cpp * scale:,.2f} {unit} | {python / cpp:.2f}× |"


def run_sweep(args):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "python", "sweep.py"), "--json", *args],
                         env=env, capture_output=True, text=True, check=True).stdout
    figures = json.loads(out)
    if figures["mismatches"]:
        raise SystemExit(f"sweep {args}: {figures['mismatches']} answers differ from the serial query")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    args = parser.parse_args()
    quick = args.quick

    here = os.getcwd()
    os.chdir(os.path.join(ROOT, "data"))
    bunny = proximity.Mesh.from_obj("bunny.obj", placement="viewer")
    teapot = proximity.Mesh.from_obj("wt_teapot.obj", placement="viewer")
    os.chdir(here)
    info = proximity.build_info()
    print(f"proximity {proximity.__version__} from {os.path.dirname(proximity.__file__)}, "
          f"{os.cpu_count()} cores, lanes {' '.join(info['selected'])} of {' '.join(info['lanes'])}, "
          f"oneTBB {'on' if info['tbb'] else 'off'}", file=sys.stderr)
    lines = ["| case | Python | C++ | ratio (Python / C++) |", "|---|---:|---:|---:|"]

    # One collide call at the viewer's start, where the meshes are apart: the root boxes separate, so
    # the call is almost all overhead.
    _, pa, pb = viewer_cycle.viewer_poses(0)
    pose_a, pose_b = pa[0], pb[0]
    assert len(proximity.collide(bunny, pose_a, teapot, pose_b)) == 0
    calls = 20_000 if quick else 200_000

    def python_collide():
        start = time.perf_counter()
        for _ in range(calls):
            proximity.collide(bunny, pose_a, teapot, pose_b)
        return (time.perf_counter() - start) / calls

    py_call = median_of(5, python_collide)
    cpp_call = median_of(5, lambda: _timing.collide_seconds(bunny, pose_a, teapot, pose_b, calls))
    lines.append(row("collide, one call, far apart (shipped meshes)", py_call, cpp_call, "ns"))

    # A mesh from numpy arrays: the refined ×3 bunny (235,136 triangles).
    vertices, faces = refine(bunny, 1 if quick else 3)
    big = proximity.Mesh(vertices, faces)

    def python_build():
        start = time.perf_counter()
        proximity.Mesh(vertices, faces)
        return time.perf_counter() - start

    py_build = median_of(3, python_build)
    cpp_build = median_of(3, lambda: _timing.build_seconds(big))
    lines.append(row(f"Mesh from arrays, refined bunny ({big.triangle_count:,} triangles)", py_build, cpp_build,
                     "ms"))

    # collide_many over random poses against CollideBatch on the same poses, at the same thread count.
    n = 10_000 if quick else 100_000
    poses = sweep.chunk_poses(7, 0, n)
    for threads in (1, 4, 0):
        def python_batch():
            start = time.perf_counter()
            proximity.collide_many(bunny, np.eye(4), teapot, poses, threads=threads)
            return time.perf_counter() - start

        py_batch = median_of(3, python_batch)
        cpp_batch = median_of(3, lambda: _timing.collide_batch_seconds(bunny, np.eye(4), teapot, poses,
                                                                       threads=threads))
        label = f"{threads} thread{'s' if threads > 1 else ''}" if threads else f"every core ({os.cpu_count()})"
        lines.append(row(f"collide_many, {n:,} random poses, {label}", py_batch, cpp_batch, "ms"))
    # The 107-object scene: CollisionManager.in_collision_internal() against Scene::Collide(Any) on the
    # same objects, every one moving as in a trimesh manager, at a free state, so every call runs the
    # whole broad phase and every pair it lets through.
    manager, meshes, transforms = scene_of_107(bunny, teapot)
    assert manager.in_collision_internal() is False
    calls = 200 if quick else 2_000

    def python_internal():
        start = time.perf_counter()
        for _ in range(calls):
            manager.in_collision_internal()
        return (time.perf_counter() - start) / calls

    py_scene = median_of(5, python_internal)
    cpp_scene = median_of(5, lambda: _timing.scene_collide_seconds(meshes, transforms, calls)[0])
    assert _timing.scene_collide_seconds(meshes, transforms, 1)[1] is False
    lines.append(row("CollisionManager.in_collision_internal(), 107 objects, free", py_scene, cpp_scene, "µs"))
    print("\n".join(lines))

    # The sweep: processes against one process, and Dask against the process pool.
    count = "20000" if quick else "200000"
    one = run_sweep(["--poses", count, "--workers", "1"])
    four = run_sweep(["--poses", count, "--workers", "4"])
    print()
    print("| sweep (collide, random poses) | poses per second | speed-up over 1 worker |")
    print("|---|---:|---:|")
    print(f"| ProcessPoolExecutor, 1 worker, {int(count):,} poses | {one['poses_per_second']:,.0f} | 1.00× |")
    print(f"| ProcessPoolExecutor, 4 workers | {four['poses_per_second']:,.0f} | "
          f"{four['poses_per_second'] / one['poses_per_second']:.2f}× |")
    try:
        import dask.distributed  # noqa: F401
    except ImportError:
        print("| Dask local, 4 workers | not run: dask.distributed is not installed | |")
    else:
        dask = run_sweep(["--poses", count, "--workers", "4", "--dask", "local"])
        print(f"| Dask local, 4 workers | {dask['poses_per_second']:,.0f} | "
              f"{dask['poses_per_second'] / one['poses_per_second']:.2f}× |")


if __name__ == "__main__":
    main()
