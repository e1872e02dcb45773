#!/usr/bin/env python3
"""Computes a signed-distance grid of a closed mesh and draws one slice of it, with the mesh's
outline (the zero level) and the points the slice finds inside.

    examples/python/sdf_slice.py [--mesh FILE] [--shape 160] [--axis x|y|z] [--out docs/sdf_slice.png]

The mesh defaults to CGAL's elephant (Debian's libcgal-demo, extracted into a build folder, or
found through $PQP_CGAL_MESHES). The grid covers the mesh's box grown by a tenth of its longest side,
shape points along its longest axis and proportionally fewer along the others; the slice is the
middle one across --axis (by default the box's shortest axis, so the slice shows the mesh's profile). A sample of the grid is checked against signed_distance() at the same
points, to the bit, and the figures printed.
"""

import argparse
import glob
import json
import os
import sys
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import proximity  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_mesh():
    folders = [os.environ.get("PQP_CGAL_MESHES", "")] + sorted(glob.glob(os.path.join(ROOT, "build", "*", "cgal-data",
                                                                                      "data", "meshes")))
    for folder in folders:
        path = os.path.join(folder, "elephant.off")
        if folder and os.path.exists(path):
            return path
    raise SystemExit("sdf_slice: no CGAL demo meshes found; give --mesh FILE (a closed mesh)")


def grid_axes(lower, upper, shape):
    """The grid's coordinates along each axis, as sdf_grid places them: both faces of the box exactly."""
    axes = []
    for k, n in enumerate(shape):
        i = np.arange(n, dtype=np.float64)
        if n == 1:
            axes.append(np.array([lower[k]]))
            continue
        axis = (lower[k] * (n - 1 - i) + upper[k] * i) / (n - 1)
        axis[0], axis[-1] = lower[k], upper[k]
        axes.append(axis)
    return axes


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mesh", help="a closed mesh file (default: CGAL's elephant.off)")
    parser.add_argument("--shape", type=int, default=160, help="grid points along the box's longest side (160)")
    parser.add_argument("--axis", choices="xyz", help="the slice is across this axis (the box's shortest)")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "sdf_slice.png"), help="the PNG to write")
    parser.add_argument("--threads", type=int, default=0, help="threads (0: every core)")
    parser.add_argument("--json", action="store_true", help="one JSON line of figures, nothing else")
    args = parser.parse_args(argv)
    if args.shape < 2:
        parser.error("--shape takes 2 or more")

    path = args.mesh or default_mesh()
    vertices, faces, report = proximity.load_mesh(path)
    if not report["closed"]:
        raise SystemExit(f"sdf_slice: {path} is not closed ({report['boundary_edges']} boundary edges, "
                         f"{report['non_manifold_edges']} non-manifold): it has no inside")
    mesh = proximity.Mesh(vertices, faces)
    lo, hi = mesh.bounds
    pad = 0.1 * np.max(hi - lo)
    lower, upper = lo - pad, hi + pad
    size = upper - lower
    shape = tuple(int(max(2, round(args.shape * s / np.max(size)))) for s in size)

    start = time.perf_counter()
    grid = proximity.sdf_grid(mesh, lower, upper, shape, threads=args.threads)
    seconds = time.perf_counter() - start

    # The grid is signed_distance() at its points: checked on a sample, bit for bit.
    axes = grid_axes(lower, upper, shape)
    rng = np.random.default_rng(0)
    index = np.stack([rng.integers(0, n, size=500) for n in shape], axis=1)
    points = np.stack([axes[k][index[:, k]] for k in range(3)], axis=1)
    expected = proximity.signed_distance(mesh, points)
    got = grid[index[:, 0], index[:, 1], index[:, 2]]
    mismatches = int(np.count_nonzero(got.view(np.uint64) != expected.view(np.uint64)))

    k = "xyz".index(args.axis) if args.axis else int(np.argmin(size))
    middle = shape[k] // 2
    piece = np.take(grid, middle, axis=k)
    across = [a for a in range(3) if a != k]
    extent = [lower[across[0]], upper[across[0]], lower[across[1]], upper[across[1]]]
    # Blue outside and red inside, each side of 0 on its own scale: the inside is much thinner.
    norm = matplotlib.colors.TwoSlopeNorm(vmin=min(float(piece.min()), -1e-12), vcenter=0.0,
                                          vmax=max(float(piece.max()), 1e-12))
    figure, axis = plt.subplots(figsize=(7, 7 * size[across[1]] / size[across[0]] + 0.6), dpi=110)
    image = axis.imshow(piece.T, origin="lower", extent=extent, cmap="RdBu", norm=norm)
    axis.contour(axes[across[0]], axes[across[1]], piece.T, levels=[0.0], colors="black", linewidths=1.2)
    figure.colorbar(image, ax=axis, shrink=0.8, label="signed distance (negative inside)")
    axis.set_xlabel("xyz"[across[0]])
    axis.set_ylabel("xyz"[across[1]])
    axis.set_title(f"{os.path.basename(path)} ({report['triangles']:,} triangles): {shape[0]}×{shape[1]}×{shape[2]} "
                   f"grid, slice {'xyz'[k]} = {axes[k][middle]:.4g}", fontsize=10)
    figure.tight_layout()
    figure.savefig(args.out)
    plt.close(figure)

    figures = {"mesh": os.path.basename(path), "triangles": report["triangles"], "shape": list(shape),
               "seconds": seconds, "points_per_second": grid.size / seconds,
               "inside": int(np.count_nonzero(grid < 0)), "checked": len(points), "mismatches": mismatches,
               "out": args.out}
    if args.json:
        print(json.dumps(figures))
    else:
        print(f"{figures['mesh']}: a {shape[0]}×{shape[1]}×{shape[2]} grid ({grid.size:,} points) in {seconds:.3f} s, "
              f"{figures['points_per_second']:,.0f} points per second; {figures['inside']:,} inside")
        print(f"checked {len(points)} grid points against signed_distance(): "
              f"{'all equal' if mismatches == 0 else f'{mismatches} differ'}; slice written to {args.out}")
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
