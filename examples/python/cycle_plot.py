#!/usr/bin/env python3
"""Replays the viewer's animation cycle through the batch queries and plots, against the tick, the
distance between the bunny and the teapot and the number of intersecting triangle pairs.

    examples/python/cycle_plot.py [--out docs/cycle_plot.png] [--ticks 1600] [--poses FILE]

The poses are computed here exactly as the viewer computes them, or read from FILE, as
`proximity frames bunny.obj wt_teapot.obj --poses` prints them ("-": standard input). The
distances are chained as the viewer's frames are: each search starts from the closest triangles of
the tick before.
"""

import argparse
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import proximity  # noqa: E402
import viewer_cycle  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read_pose_lines(stream):
    """Pose pairs of 24 numbers a line (R1 row by row, T1, R2, T2); '#' starts a comment."""
    rows = [line.split("#")[0].replace(",", " ").split() for line in stream]
    numbers = np.array([[float(v) for v in row] for row in rows if row])
    if numbers.ndim != 2 or numbers.shape[1] != 24:
        raise SystemExit("cycle_plot: a pose line holds 24 numbers")
    n = len(numbers)
    poses = np.zeros((2, n, 4, 4))
    for side, offset in enumerate((0, 12)):
        poses[side, :, :3, :3] = numbers[:, offset : offset + 9].reshape(n, 3, 3)
        poses[side, :, :3, 3] = numbers[:, offset + 9 : offset + 12]
        poses[side, :, 3, 3] = 1
    return np.arange(n), poses[0], poses[1]


def load_meshes(data):
    # By bare name from the data folder, as the viewer opens them: "bunny.obj" gets its scale of 0.1.
    here = os.getcwd()
    os.chdir(data)
    try:
        return proximity.Mesh.from_obj("bunny.obj", placement="viewer"), proximity.Mesh.from_obj("wt_teapot.obj", placement="viewer")
    finally:
        os.chdir(here)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "cycle_plot.png"), help="the PNG to write")
    parser.add_argument("--ticks", type=int, default=viewer_cycle.CYCLE_TICKS, help="ticks to replay (1600)")
    parser.add_argument("--poses", help="read the poses from this file ('-': standard input)")
    parser.add_argument("--data", default=os.path.join(ROOT, "data"), help="the folder of the shipped meshes")
    parser.add_argument("--threads", type=int, default=0, help="threads of the batches (0: every core)")
    args = parser.parse_args(argv)

    bunny, teapot = load_meshes(args.data)
    if args.poses is None:
        ticks, poses_a, poses_b = viewer_cycle.viewer_poses(args.ticks)
    elif args.poses == "-":
        ticks, poses_a, poses_b = read_pose_lines(sys.stdin)
    else:
        with open(args.poses) as f:
            ticks, poses_a, poses_b = read_pose_lines(f)

    pairs = proximity.collide_many(bunny, poses_a, teapot, poses_b, threads=args.threads)
    dist = proximity.distance_many(bunny, poses_a, teapot, poses_b, chain_length=len(ticks), threads=args.threads)

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 5.5), constrained_layout=True)
    touching = pairs > 0
    for ax in (top, bottom):
        ax.fill_between(ticks, 0, 1, where=touching, transform=ax.get_xaxis_transform(), color="tab:red",
                        alpha=0.12, linewidth=0, label="intersecting")
        ax.grid(True, alpha=0.3)
    top.plot(ticks, dist.distance * 1000, color="tab:blue", linewidth=1.4)
    top.set_ylabel("distance (× 10⁻³)")
    top.set_title(f"Bunny and teapot over the viewer's {len(ticks) - 1}-tick cycle")
    top.legend(loc="upper right", frameon=False)
    bottom.plot(ticks, pairs, color="tab:red", linewidth=1.2)
    bottom.set_ylabel("intersecting pairs")
    bottom.set_xlabel("tick")
    bottom.set_xlim(ticks[0], ticks[-1])
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    fig.savefig(args.out, dpi=110)

    apart = dist.distance[~touching]
    print(f"{len(ticks)} poses, {np.count_nonzero(touching)} intersecting (at most {pairs.max()} pairs), "
          f"nearest apart {apart.min() if len(apart) else float('nan'):.6g}, farthest {dist.distance.max():.6g}")
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
