#!/usr/bin/env python3
"""Moves a closed pair of meshes along the viewer's animation cycle and plots, against the tick, their
certified signed distance (minus the penetration depth where they overlap) with its interval, beside the
unsigned distance and the deepest-vertex estimate.

    examples/python/penetration_cycle.py [--out docs/penetration_cycle.png] [--ticks 1600] [--every 4]
                                         [--tolerance 1e-4] [--meshes FOLDER] [--first elephant.off]
                                         [--second cow.off] [--threads N]

The shipped teapot is not closed, so it has no inside and no depth; the pair here is CGAL's elephant
and cow (Debian's libcgal-demo, extracted into a build folder, or found through $PQP_CGAL_MESHES), each
recentred and scaled to a longest side of 0.05, the size of the shipped bunny, and posed as the viewer
poses the bunny and the teapot. The tolerance is relative to that size. Consecutive poses form one
trajectory, so each query starts from the witness of the one before. The script checks what it draws:
every interval within the tolerance and holding its value, the apart values equal to the distance to
the bit, and the depth never below the deepest vertex's.
"""

import argparse
import glob
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import proximity  # noqa: E402
import viewer_cycle  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIZE = 0.05


def default_folder():
    folders = [os.environ.get("PQP_CGAL_MESHES", "")] + sorted(glob.glob(os.path.join(ROOT, "build", "*", "cgal-data",
                                                                                      "data", "meshes")))
    for folder in folders:
        if folder and os.path.exists(os.path.join(folder, "elephant.off")):
            return folder
    raise SystemExit("penetration_cycle: no CGAL demo meshes found; give --meshes FOLDER")


def placed_mesh(path):
    """The mesh recentred on its box's centre and scaled to a longest side of SIZE, and its vertices."""
    vertices, faces, report = proximity.load_mesh(path)
    if not report["closed"]:
        raise SystemExit(f"penetration_cycle: {path} is not closed, so it has no inside")
    lo, hi = vertices.min(0), vertices.max(0)
    vertices = (vertices - (lo + hi) / 2) * (SIZE / (hi - lo).max())
    return proximity.Mesh(vertices, faces), vertices


def deepest_vertex(mesh_a, vertices_a, poses_a, mesh_b, vertices_b, poses_b):
    """Per pose, the largest depth of a vertex of either mesh inside the other (0 if none is inside)."""
    depth = np.zeros(len(poses_a))
    for i, (pa, pb) in enumerate(zip(poses_a, poses_b)):
        world_a = vertices_a @ pa[:3, :3].T + pa[:3, 3]
        world_b = vertices_b @ pb[:3, :3].T + pb[:3, 3]
        inside_b = -proximity.signed_distance(mesh_b, world_a, pose=pb, threads=1).min()
        inside_a = -proximity.signed_distance(mesh_a, world_b, pose=pa, threads=1).min()
        depth[i] = max(0.0, inside_a, inside_b)
    return depth


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "penetration_cycle.png"), help="the PNG to write")
    parser.add_argument("--ticks", type=int, default=viewer_cycle.CYCLE_TICKS, help="ticks to replay (1600)")
    parser.add_argument("--every", type=int, default=4, help="keep every K-th tick (4)")
    parser.add_argument("--tolerance", type=float, default=1e-4, help="relative to the meshes' size (1e-4)")
    parser.add_argument("--meshes", help="the folder of CGAL's demo meshes")
    parser.add_argument("--first", default="elephant.off", help="the mesh posed as the viewer's bunny")
    parser.add_argument("--second", default="cow.off", help="the mesh posed as the viewer's teapot")
    parser.add_argument("--threads", type=int, default=0, help="threads of the batches (0: every core)")
    args = parser.parse_args(argv)

    folder = args.meshes or default_folder()
    a, vertices_a = placed_mesh(os.path.join(folder, args.first))
    b, vertices_b = placed_mesh(os.path.join(folder, args.second))
    ticks, poses_a, poses_b = viewer_cycle.viewer_poses(args.ticks, args.every)
    ticks = np.asarray(ticks)
    tolerance = args.tolerance * SIZE

    pen = proximity.penetration_many(a, poses_a, b, poses_b, tolerance=tolerance, chain_length=len(ticks),
                                     threads=args.threads)
    dist = proximity.distance_many(a, poses_a, b, poses_b, chain_length=len(ticks), threads=args.threads).distance
    vertex = deepest_vertex(a, vertices_a, poses_a, b, vertices_b, poses_b)

    signed, lower, upper = pen["signed_distance"], pen["lower"], pen["upper"]
    apart = np.array([s == "apart" for s in pen["state"]])
    rounding = 1e-12 * SIZE
    if not (np.all(lower <= signed) and np.all(signed <= upper) and np.all(upper - lower <= tolerance)):
        raise SystemExit("penetration_cycle: an interval is wider than the tolerance or misses its value")
    if not np.array_equal(signed[apart], dist[apart]):
        raise SystemExit("penetration_cycle: apart, the signed distance is not the distance")
    if np.any(lower[~apart] > -vertex[~apart] + rounding):
        raise SystemExit("penetration_cycle: a vertex lies deeper than the certified depth")
    # Continuity: between kept ticks no surface point moves farther than the slides and spins carry it.
    jump = np.abs(np.diff(signed)).max() if len(ticks) > 1 else 0.0

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 6), constrained_layout=True,
                                      gridspec_kw={"height_ratios": [3, 1]})
    for ax in (top, bottom):
        ax.fill_between(ticks, 0, 1, where=~apart, transform=ax.get_xaxis_transform(), color="tab:red", alpha=0.1,
                        linewidth=0, label="overlapping" if ax is top else None)
        ax.grid(True, alpha=0.3)
    scale = 1000 / SIZE
    top.fill_between(ticks, lower * scale, upper * scale, color="tab:blue", alpha=0.35, linewidth=0,
                     label=f"certified interval (width ≤ {args.tolerance:g})")
    top.plot(ticks, dist * scale, color="tab:gray", linewidth=1.2, linestyle="--", label="unsigned distance")
    top.plot(ticks, np.where(apart, dist, -vertex) * scale, color="tab:orange", linewidth=1.2,
             label="deepest vertex (minus its depth)")
    top.plot(ticks, signed * scale, color="tab:blue", linewidth=1.0, label="signed distance")
    top.axhline(0, color="black", linewidth=0.6)
    # The contacts are the point of the plot: the far apart stretches run off the top.
    deepest_shown = max(-signed.min() * scale, 1.0)
    top.set_ylim(-1.3 * deepest_shown, 2.0 * deepest_shown)
    top.set_ylabel("× 10⁻³ of the meshes' size")
    top.set_title(f"{args.first} and {args.second} along the viewer's {args.ticks}-tick cycle")
    top.legend(loc="upper center", frameon=False, fontsize=8, ncol=3)
    bottom.plot(ticks, (upper - lower) * scale, color="tab:blue", linewidth=1.0)
    bottom.axhline(tolerance * scale, color="tab:red", linewidth=0.8, linestyle=":", label="tolerance")
    bottom.set_ylim(0, 1.5 * tolerance * scale)
    bottom.legend(loc="upper right", frameon=False, fontsize=8)
    bottom.set_ylabel("interval width")
    bottom.set_xlabel("tick")
    bottom.set_xlim(ticks[0], ticks[-1])
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    fig.savefig(args.out, dpi=110)

    deepest = -signed.min()
    print(f"{len(ticks)} poses, {np.count_nonzero(~apart)} overlapping, deepest {deepest:.6g} "
          f"(deepest vertex {vertex.max():.6g}), widest interval {(upper - lower).max():.3g} "
          f"of tolerance {tolerance:.3g}, largest step {jump:.3g}")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
