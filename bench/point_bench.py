#!/usr/bin/env python3
"""The point queries against Open3D's RaycastingScene (Debian's python3-open3d), on the same points and
the same threads: its distance, signed distance and occupancy beside ours from the package.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/point_bench.py POINTS_DIR OUT.json [--repeat R]

POINTS_DIR is what `pqp_point_bench --points-dir` wrote: per mesh and point set the points (NAME.SET.xyz,
float64), CGAL's exact sides (NAME.SET.side, int8: 1 inside, 0 outside, 2 on the surface) and our signed
distances (NAME.SET.sdf). Open3D works in float32 and takes the sign from counting one ray's crossings;
its sign errors are counted against CGAL's sides on every point strictly inside or outside (a point
exactly on the surface has no wrong sign), and ours against the same sides, which must give 0. Times
are medians of R runs (5), every core for both.
"""

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

import proximity

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSIDE, OUTSIDE, SURFACE = 1, 0, 2


def median_time(repeat, run):
    times, answer = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        answer = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), times, answer


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("points_dir")
    parser.add_argument("out")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--meshes", default=os.environ.get("PQP_CGAL_MESHES", ""),
                        help="the folder of CGAL's demo meshes (default $PQP_CGAL_MESHES)")
    args = parser.parse_args(argv)
    import open3d as o3d

    names = sorted({f.rsplit(".", 2)[0] for f in os.listdir(args.points_dir) if f.endswith(".xyz")},
                   key=lambda n: os.path.getsize(os.path.join(args.meshes, n)))
    rows = []
    cores = os.cpu_count()
    for name in names:
        vertices, faces, report = proximity.load_mesh(os.path.join(args.meshes, name))
        mesh = proximity.Mesh(vertices, faces)
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)), o3d.core.Tensor(faces.astype(np.uint32)))
        diagonal = float(np.linalg.norm(vertices.max(axis=0) - vertices.min(axis=0)))
        for point_set in ("uniform", "near", "features"):
            base = os.path.join(args.points_dir, f"{name}.{point_set}")
            if not os.path.exists(base + ".xyz"):
                continue
            points = np.fromfile(base + ".xyz", dtype=np.float64).reshape(-1, 3)
            cgal_side = np.fromfile(base + ".side", dtype=np.int8)
            ours_sdf_cpp = np.fromfile(base + ".sdf", dtype=np.float64)
            query = o3d.core.Tensor(points.astype(np.float32))
            n = len(points)

            def record(impl, what, timing):
                median, runs, _ = timing
                rows.append({"mesh": name, "triangles": report["triangles"], "set": point_set, "points": n,
                             "impl": impl, "query": what, "threads": cores, "median_s": median, "runs_s": runs})
                return timing[2]

            o3d_distance = record("open3d", "distance", median_time(
                args.repeat, lambda: scene.compute_distance(query, nthreads=0).numpy()))
            o3d_signed = record("open3d", "signed", median_time(
                args.repeat, lambda: scene.compute_signed_distance(query, nthreads=0).numpy()))
            o3d_occupancy = record("open3d", "occupancy", median_time(
                args.repeat, lambda: scene.compute_occupancy(query, nthreads=0).numpy()))
            ours_distance = record("pqp", "distance", median_time(
                args.repeat, lambda: proximity.closest_points(mesh, points, threads=0)[0]))
            ours_signed = record("pqp", "signed", median_time(
                args.repeat, lambda: proximity.signed_distance(mesh, points, threads=0)))
            ours_side = record("pqp", "occupancy", median_time(
                args.repeat, lambda: proximity.contains(mesh, points, threads=0, return_side=True)))

            decided = cgal_side != SURFACE
            inside = cgal_side == INSIDE
            rows.append({
                "mesh": name, "triangles": report["triangles"], "set": point_set, "points": n, "impl": "check",
                "surface_points": int(np.count_nonzero(~decided)),
                "open3d_sign_errors": int(np.count_nonzero(decided & ((o3d_signed < 0) != inside))),
                "open3d_occupancy_errors": int(np.count_nonzero(decided & ((o3d_occupancy > 0.5) != inside))),
                "pqp_sign_errors": int(np.count_nonzero(ours_side != cgal_side)),
                # The package runs the C++ batch: the same bits as the C++ run's answers.
                "pqp_same_bits_as_cpp": bool(np.array_equal(ours_signed.view(np.uint64),
                                                            ours_sdf_cpp.view(np.uint64))),
                "open3d_distance_error_over_diagonal": float(np.max(np.abs(o3d_distance - ours_distance))) / diagonal,
            })
            c = rows[-1]
            print(f"{name:22} {point_set:8} {n:8} points: Open3D signed {rows[-6]['median_s']:.3f}s, ours "
                  f"{rows[-3]['median_s']:.3f}s ({rows[-6]['median_s'] / rows[-3]['median_s']:.2f}x); Open3D sign "
                  f"errors {c['open3d_sign_errors']}, occupancy errors {c['open3d_occupancy_errors']}, ours "
                  f"{c['pqp_sign_errors']}", file=sys.stderr)
    with open(args.out, "w") as f:
        json.dump({"point_rows": rows, "repeat": args.repeat, "cores": cores,
                   "open3d": o3d.__version__}, f, indent=1)
    return 0 if all(r.get("pqp_sign_errors", 0) == 0 and r.get("pqp_same_bits_as_cpp", True) for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
