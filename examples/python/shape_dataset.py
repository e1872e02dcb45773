#!/usr/bin/env python3
"""Turns a folder of meshes into a shape dataset: per closed mesh, a signed-distance grid and point
samples with their signed distances, one .npz file each, over worker processes.

    examples/python/shape_dataset.py MESHES OUT [--grid 64] [--samples 100000] [--workers N]
                                     [--dask ADDRESS|local] [--json]

Every mesh file LoadMesh reads (STL, PLY, OFF, OBJ, glTF) is a task. Each task reads its mesh on the
worker, normalises it into the unit cube [-0.5, 0.5]^3 (centred, scaled by its longest side), and
writes OUT/NAME.npz holding: grid (G, G, G) over [-0.55, 0.55]^3; points (S, 3), half uniform in
that cube and half within 0.01 of the surface (a uniform point of an area-weighted triangle, moved
along its normal); sdf (S,) and inside (S,) for them. Meshes that are not closed have no inside and
are skipped with their reason. By default the tasks go to a concurrent.futures.ProcessPoolExecutor of
N workers; --dask sends them to a dask.distributed cluster (--dask local starts a LocalCluster of N
workers here), as examples/python/sweep.py does. Each worker queries on one thread, so the workers
are the parallelism. Afterwards a sample of every file is checked against the serial queries, bit for
bit, here.
"""

import argparse
import concurrent.futures
import json
import multiprocessing
import os
import sys
import time

import numpy as np

import proximity

EXTENSIONS = (".stl", ".ply", ".off", ".obj", ".gltf", ".glb")
BOX = 0.55  # the grid's and the uniform samples' half-width, around the unit cube the mesh is fitted to
NEAR = 0.01  # near-surface samples lie within this of the surface


def normalised(path):
    """The mesh of `path` fitted into [-0.5, 0.5]^3, its report, and the scale it took."""
    vertices, faces, report = proximity.load_mesh(path)
    lo, hi = vertices.min(axis=0), vertices.max(axis=0)
    scale = 1.0 / float(np.max(hi - lo))
    return (vertices - 0.5 * (lo + hi)) * scale, faces, report


def samples(vertices, faces, count, seed):
    """count points: half uniform in the box, half near the surface; the same for the same seed."""
    rng = np.random.default_rng(seed)
    uniform = rng.uniform(-BOX, BOX, size=(count - count // 2, 3))
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    normal = np.cross(b - a, c - a)
    area = np.linalg.norm(normal, axis=1)
    keep = area > 0
    pick = rng.choice(np.flatnonzero(keep), size=count // 2, p=area[keep] / area[keep].sum())
    r1, r2 = rng.uniform(size=(2, count // 2, 1))
    fold = (r1 + r2 > 1)[:, 0]
    r1[fold], r2[fold] = 1 - r1[fold], 1 - r2[fold]
    on = a[pick] + r1 * (b[pick] - a[pick]) + r2 * (c[pick] - a[pick])
    near = on + rng.uniform(-NEAR, NEAR, size=(count // 2, 1)) * normal[pick] / area[pick][:, None]
    return np.concatenate([uniform, near])


def make_shape(path, out_dir, grid_side, count, seed):
    """One task: the file of one mesh, written on the worker; returns its figures (or why it was
    skipped)."""
    name = os.path.splitext(os.path.basename(path))[0]
    start = time.perf_counter()
    try:
        vertices, faces, report = normalised(path)
    except ValueError as e:
        return {"name": name, "skipped": str(e)}
    if not report["closed"]:
        return {"name": name, "skipped": f"not closed: {report['boundary_edges']} boundary edges, "
                                         f"{report['non_manifold_edges']} non-manifold, "
                                         f"{report['inconsistent_edges']} inconsistent"}
    mesh = proximity.Mesh(vertices, faces)
    grid = proximity.sdf_grid(mesh, [-BOX] * 3, [BOX] * 3, (grid_side,) * 3, threads=1)
    points = samples(vertices, faces, count, seed)
    sdf = proximity.signed_distance(mesh, points, threads=1)
    inside = proximity.contains(mesh, points, threads=1)
    np.savez(os.path.join(out_dir, name + ".npz"), grid=grid, points=points, sdf=sdf, inside=inside,
             vertices=vertices, faces=faces)
    return {"name": name, "triangles": report["triangles"], "seconds": time.perf_counter() - start,
            "inside_fraction": float(np.mean(grid < 0))}


def run_pool(tasks, args):
    # spawn: the workers start clean, as they would on another machine.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=context) as pool:
        futures = [pool.submit(make_shape, *t) for t in tasks]
        return [f.result() for f in futures]


def run_dask(tasks, args):
    from dask.distributed import Client, LocalCluster

    cluster = None
    if args.dask == "local":
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    else:
        client = Client(args.dask)
    try:
        return client.gather([client.submit(make_shape, *t, pure=False) for t in tasks])
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def check(path, out_dir, name, grid_side, count, seed, sample=200):
    """Whether a sample of the written file equals the serial queries here, bit for bit."""
    data = np.load(os.path.join(out_dir, name + ".npz"))
    vertices, faces, _ = normalised(path)
    mesh = proximity.Mesh(vertices, faces)
    rng = np.random.default_rng(seed + 1)
    pick = rng.choice(count, size=min(sample, count), replace=False)
    points = samples(vertices, faces, count, seed)
    same = np.array_equal(points, data["points"])
    expected = proximity.signed_distance(mesh, points[pick], threads=1)
    same = same and np.array_equal(expected.view(np.uint64), data["sdf"][pick].view(np.uint64))
    same = same and np.array_equal(proximity.contains(mesh, points[pick], threads=1), data["inside"][pick])
    ijk = rng.integers(0, grid_side, size=(sample, 3))
    axis = (-BOX * (grid_side - 1 - np.arange(grid_side)) + BOX * np.arange(grid_side)) / (grid_side - 1)
    expected = proximity.signed_distance(mesh, axis[ijk], threads=1)
    got = data["grid"][ijk[:, 0], ijk[:, 1], ijk[:, 2]]
    return same and np.array_equal(expected.view(np.uint64), got.view(np.uint64))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("meshes", help="a folder of mesh files")
    parser.add_argument("out", help="the folder the .npz files go to (made if missing)")
    parser.add_argument("--grid", type=int, default=64, help="grid points a side (64)")
    parser.add_argument("--samples", type=int, default=100_000, help="point samples a mesh (100,000)")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="worker processes (every core)")
    parser.add_argument("--dask", metavar="ADDRESS", help="a dask.distributed scheduler, or 'local'")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--json", action="store_true", help="one JSON line of figures, nothing else")
    args = parser.parse_args(argv)
    if args.grid < 2 or args.samples < 2 or args.workers < 1:
        parser.error("--grid and --samples take 2 or more, --workers 1 or more")
    os.makedirs(args.out, exist_ok=True)
    files = sorted(f for f in os.listdir(args.meshes) if f.lower().endswith(EXTENSIONS))
    tasks = [(os.path.join(args.meshes, f), args.out, args.grid, args.samples, args.seed + i)
             for i, f in enumerate(files)]
    start = time.perf_counter()
    results = (run_dask if args.dask else run_pool)(tasks, args)
    seconds = time.perf_counter() - start
    made = [r for r in results if "skipped" not in r]
    wrong = [r["name"] for r, t in zip(results, tasks) if "skipped" not in r and not check(t[0], args.out, r["name"],
                                                                                           args.grid, args.samples,
                                                                                           t[4])]
    figures = {"backend": f"Dask ({args.dask})" if args.dask else "ProcessPoolExecutor", "workers": args.workers,
               "meshes": len(files), "written": [r["name"] for r in made],
               "skipped": {r["name"]: r["skipped"] for r in results if "skipped" in r}, "seconds": seconds,
               "grid": args.grid, "samples": args.samples, "mismatches": wrong}
    if args.json:
        print(json.dumps(figures))
    else:
        print(f"{len(made)} of {len(files)} meshes written to {args.out} in {seconds:.2f} s on {args.workers} "
              f"{figures['backend']} workers ({args.grid}³ grid and {args.samples:,} samples each)")
        for name, why in figures["skipped"].items():
            print(f"  skipped {name}: {why}")
        print(f"checked a sample of each file against the serial queries: "
              f"{'all equal' if not wrong else 'differ: ' + ', '.join(wrong)}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
