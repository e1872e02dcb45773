#!/usr/bin/env python3
"""The point queries against Open3D's RaycastingScene (Debian's python3-open3d), on the same points and
the same threads: its distance, signed distance and occupancy beside ours from the package.

    PYTHONPATH=build/bench/python /usr/bin/python3 bench/point_bench.py POINTS_DIR OUT.json [--repeat R]
        [--ray-mask-shim LIB]
    /usr/bin/python3 bench/point_bench.py --check-rays [--ray-mask-shim LIB]

POINTS_DIR is what `pqp_point_bench --points-dir` wrote: per mesh and point set the points (NAME.SET.xyz,
float64), CGAL's exact sides (NAME.SET.side, int8: 1 inside, 0 outside, 2 on the surface) and our signed
distances (NAME.SET.sdf). Open3D works in float32 and takes the sign from counting one ray's crossings;
its sign errors are counted against CGAL's sides on every point strictly inside or outside (a point
exactly on the surface has no wrong sign), and ours against the same sides, which must give 0. Times
are medians of R runs (5), every core for both; each run times the six calls of a point set one after
another, so that the load of a shared machine falls on all of them alike.

Debian's Open3D leaves the mask of every ray it gives Debian's Embree at 0, and that Embree is built
with ray masks, so without help every ray misses (see bench/peers/embree_ray_mask.cpp). The script
therefore runs itself again with LD_PRELOAD naming the ray-mask library (LIB, by default the one of
build/bench) and, before timing anything, checks that rays through a triangle and through a box now
meet them. If they do not, it times ours alone and says why it reports no Open3D figures.
--check-rays runs that check alone (exit status 1 if the rays still miss).
"""

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSIDE, OUTSIDE, SURFACE = 1, 0, 2
DEFAULT_SHIM = os.path.join(ROOT, "build", "bench", "bench", "libpqp_embree_ray_mask.so")
# Set in the environment of the second run, so that a library the loader would not preload cannot
# make the script run itself forever.
REEXEC_MARK = "PQP_POINT_BENCH_PRELOADED"
# Open3D's sign errors are also counted on the points farther from the surface than this fraction
# of the diagonal, where the rounding of the point to float32 cannot be the cause.
FAR_FROM_SURFACE = 1e-5


def shim_mapped(path):
    """Whether the library at path is mapped into this process."""
    real = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(" " + real) for line in maps)


def preload_shim(path):
    """Runs this script again with the ray-mask library preloaded, unless it already is. Returns
    None when it is mapped, else why it is not (the caller then reports no Open3D figures)."""
    if shim_mapped(path):
        return None
    if not os.path.exists(path):
        return "the ray-mask library %s is not built (cmake --build build/bench --target pqp_embree_ray_mask)" % path
    if os.environ.get(REEXEC_MARK):
        return "the ray-mask library %s was named in LD_PRELOAD but is not mapped" % path
    env = dict(os.environ)
    env["LD_PRELOAD"] = os.path.realpath(path) + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    env[REEXEC_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, [sys.executable] + sys.orig_argv[1:], env)
    return "unreachable"


def open3d_rays_fail(o3d):
    """Why Open3D's rays are wrong here, or None when a ray straight through a triangle meets it at the
    right distance, one through a closed box crosses it twice and the box's centre is inside it."""
    triangle = o3d.t.geometry.RaycastingScene()
    triangle.add_triangles(o3d.core.Tensor(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], dtype=np.float32)),
                           o3d.core.Tensor(np.array([[0, 1, 2]], dtype=np.uint32)))
    down = o3d.core.Tensor(np.array([[0.25, 0.25, 1, 0, 0, -1]], dtype=np.float32))
    t_hit = float(triangle.cast_rays(down)["t_hit"].numpy()[0])
    if t_hit != 1.0:
        return "a ray straight through a triangle 1 away answers t_hit %r, not 1" % t_hit
    if not bool(triangle.test_occlusions(down).numpy()[0]):
        return "a ray straight through a triangle is not occluded"
    corners = np.array([[x, y, z] for x in (0, 1) for y in (0, 1) for z in (0, 1)], dtype=np.float32)
    # The unit box's faces, two triangles each, wound outwards (corner index = 4x + 2y + z).
    faces = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                      [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]], dtype=np.uint32)
    box = o3d.t.geometry.RaycastingScene()
    box.add_triangles(o3d.core.Tensor(corners), o3d.core.Tensor(faces))
    through = o3d.core.Tensor(np.array([[0.3, 0.6, -1, 0, 0, 1]], dtype=np.float32))
    crossings = int(box.count_intersections(through).numpy()[0])
    if crossings != 2:
        return "a ray straight through a closed box crosses it %d times, not 2" % crossings
    centre = o3d.core.Tensor(np.array([[0.5, 0.4, 0.45]], dtype=np.float32))
    signed = float(box.compute_signed_distance(centre).numpy()[0])
    occupancy = float(box.compute_occupancy(centre).numpy()[0])
    if not (signed < 0 and occupancy == 1):
        return "a point inside a closed box has signed distance %r and occupancy %r" % (signed, occupancy)
    return None


def check_rays(shim):
    """Preloads the ray-mask library and checks Open3D's rays; returns why they fail, or None."""
    reason = preload_shim(shim)
    import open3d as o3d
    failure = open3d_rays_fail(o3d)
    if failure is None:
        return None
    why = "Open3D's rays are wrong: %s. Debian's Embree is built with ray masks and Open3D leaves every ray's " \
        "mask 0; the ray-mask library is meant to set it" % failure
    return why + ("; " + reason if reason else " but did not help")


def median_times(repeat, calls):
    """Times every call once per run, the calls one after another; per call its median, the runs and
    the last answer."""
    times = {name: [] for name in calls}
    answers = {}
    for _ in range(repeat):
        for name, run in calls.items():
            start = time.perf_counter()
            answers[name] = run()
            times[name].append(time.perf_counter() - start)
    return {name: (statistics.median(times[name]), times[name], answers[name]) for name in calls}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("points_dir", nargs="?")
    parser.add_argument("out", nargs="?")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--meshes", default=os.environ.get("PQP_CGAL_MESHES", ""),
                        help="the folder of CGAL's demo meshes (default $PQP_CGAL_MESHES)")
    parser.add_argument("--ray-mask-shim", default=DEFAULT_SHIM,
                        help="the library that sets Open3D's ray masks, preloaded (default: build/bench's)")
    parser.add_argument("--check-rays", action="store_true",
                        help="only check that Open3D's rays meet a triangle and a box, with the library preloaded")
    args = parser.parse_args(argv)
    if not args.check_rays and (args.points_dir is None or args.out is None):
        parser.error("POINTS_DIR and OUT.json are needed unless --check-rays is given")
    refused = check_rays(args.ray_mask_shim)
    if args.check_rays:
        print(refused or "Open3D's rays meet a triangle and a box, with %s preloaded" % args.ray_mask_shim,
              file=sys.stderr)
        return 1 if refused else 0
    if refused:
        print("point_bench.py: no Open3D figures: " + refused, file=sys.stderr)
    import open3d as o3d
    import proximity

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
        # The mesh as Open3D holds it, in float32, for the exact sides of the points it is given: its
        # sign errors against those are its ray counting's own, apart from the rounding of its input.
        mesh32 = proximity.Mesh(vertices.astype(np.float32).astype(np.float64), faces)
        try:
            proximity.contains(mesh32, vertices[:1])
        except ValueError as e:  # rounding merged corners: the float32 mesh is no longer closed
            print(f"{name}: no exact sides of Open3D's own input: {e}", file=sys.stderr)
            mesh32 = None
        for point_set in ("uniform", "near", "features"):
            base = os.path.join(args.points_dir, f"{name}.{point_set}")
            if not os.path.exists(base + ".xyz"):
                continue
            points = np.fromfile(base + ".xyz", dtype=np.float64).reshape(-1, 3)
            cgal_side = np.fromfile(base + ".side", dtype=np.int8)
            ours_sdf_cpp = np.fromfile(base + ".sdf", dtype=np.float64)
            query = o3d.core.Tensor(points.astype(np.float32))
            n = len(points)

            calls = {}
            if not refused:
                calls[("open3d", "distance")] = lambda: scene.compute_distance(query, nthreads=0).numpy()
                calls[("open3d", "signed")] = lambda: scene.compute_signed_distance(query, nthreads=0).numpy()
                calls[("open3d", "occupancy")] = lambda: scene.compute_occupancy(query, nthreads=0).numpy()
            calls[("pqp", "distance")] = lambda: proximity.closest_points(mesh, points, threads=0)[0]
            calls[("pqp", "signed")] = lambda: proximity.signed_distance(mesh, points, threads=0)
            calls[("pqp", "occupancy")] = lambda: proximity.contains(mesh, points, threads=0, return_side=True)
            timings = median_times(args.repeat, calls)
            for (impl, what), (median, runs, _) in timings.items():
                rows.append({"mesh": name, "triangles": report["triangles"], "set": point_set, "points": n,
                             "impl": impl, "query": what, "threads": cores, "median_s": median, "runs_s": runs,
                             "via": "python"})
            answer = {key: timing[2] for key, timing in timings.items()}
            ours_distance = answer[("pqp", "distance")]
            ours_signed = answer[("pqp", "signed")]
            ours_side = answer[("pqp", "occupancy")]

            decided = cgal_side != SURFACE
            inside = cgal_side == INSIDE
            check = {
                "mesh": name, "triangles": report["triangles"], "set": point_set, "points": n, "impl": "check",
                "surface_points": int(np.count_nonzero(~decided)),
                "pqp_sign_errors": int(np.count_nonzero(ours_side != cgal_side)),
                # The package runs the C++ batch: the same bits as the C++ run's answers.
                "pqp_same_bits_as_cpp": bool(np.array_equal(ours_signed.view(np.uint64),
                                                            ours_sdf_cpp.view(np.uint64))),
            }
            line = (f"{name:22} {point_set:8} {n:8} points: ours signed {timings[('pqp', 'signed')][0]:.3f}s, "
                    f"sign errors {check['pqp_sign_errors']}")
            if not refused:
                o3d_signed = answer[("open3d", "signed")]
                o3d_occupancy = answer[("open3d", "occupancy")]
                far = decided & (ours_distance > FAR_FROM_SURFACE * diagonal)
                signed_wrong = decided & ((o3d_signed < 0) != inside)
                occupancy_wrong = decided & ((o3d_occupancy > 0.5) != inside)
                if mesh32 is not None:
                    side32 = proximity.contains(mesh32, points.astype(np.float32).astype(np.float64), threads=0,
                                                return_side=True)
                    check["open3d_sign_errors_own_input"] = int(np.count_nonzero(
                        (side32 != SURFACE) & ((o3d_signed < 0) != (side32 == INSIDE))))
                    check["open3d_occupancy_errors_own_input"] = int(np.count_nonzero(
                        (side32 != SURFACE) & ((o3d_occupancy > 0.5) != (side32 == INSIDE))))
                check.update({
                    "open3d_sign_errors": int(np.count_nonzero(signed_wrong)),
                    "open3d_occupancy_errors": int(np.count_nonzero(occupancy_wrong)),
                    "far_points": int(np.count_nonzero(far)),
                    "open3d_sign_errors_far": int(np.count_nonzero(signed_wrong & far)),
                    "open3d_occupancy_errors_far": int(np.count_nonzero(occupancy_wrong & far)),
                    "open3d_distance_error_over_diagonal":
                        float(np.max(np.abs(answer[("open3d", "distance")] - ours_distance))) / diagonal,
                })
                o3d_time = timings[("open3d", "signed")][0]
                line = (f"{name:22} {point_set:8} {n:8} points: Open3D signed {o3d_time:.3f}s, ours "
                        f"{timings[('pqp', 'signed')][0]:.3f}s ({o3d_time / timings[('pqp', 'signed')][0]:.2f}x); "
                        f"Open3D sign errors {check['open3d_sign_errors']} ({check['open3d_sign_errors_far']} far "
                        f"from the surface, {check.get('open3d_sign_errors_own_input', '?')} against its own float32 input), occupancy errors {check['open3d_occupancy_errors']}, ours "
                        f"{check['pqp_sign_errors']}")
            rows.append(check)
            print(line, file=sys.stderr)
    result = {"point_rows": rows, "repeat": args.repeat, "cores": cores, "open3d": o3d.__version__,
              "open3d_far_from_surface": FAR_FROM_SURFACE}
    if refused:
        result["open3d_refused"] = refused
    else:
        result["open3d_ray_mask_shim"] = os.path.realpath(args.ray_mask_shim)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    return 0 if all(r.get("pqp_sign_errors", 0) == 0 and r.get("pqp_same_bits_as_cpp", True) for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
