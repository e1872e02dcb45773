#!/usr/bin/python3
"""A chain of seven links sweeping among scattered obstacles: which states collide, and how close it comes.

    PYTHONPATH=build/dev/python /usr/bin/python3 examples/python/chain_sweep.py [--states N] [--out PNG]

Reads examples/scene/chain.json, the scene file `proximity scene` reads (the links are teapots, the
obstacles bunnies and teapots, all from data/), into a proximity.Scene, sweeps the chain's joints
through N states, asks the scene whether each state collides (Scene.collide_states, on every core)
and measures each state's minimum distance (Scene.min_distance), and plots both into a PNG: the
chain at a few states over the obstacles seen from above, and the sweep's minimum distance with
the colliding states marked. --write-scene writes the scene file again from the seeded layout below.
"""

import argparse
import json
import math
import os
import sys
import time

import numpy as np

import proximity

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCENE = os.path.join(ROOT, "examples", "scene", "chain.json")

LINKS = 7
LINK_LENGTH = 0.2  # metres from joint to joint
LINK_SCALE = 0.0065  # the teapot at this scale is about 0.21 m long: neighbours overlap at the joints
OBSTACLES = 30


def rot_z(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def chain_poses(angles):
    """The (LINKS, 3, 4) poses [R | T] of the links at joint angles `angles`: joint k turns link k
    about z at the end of link k - 1 (the base at the origin), each link centred half a length past
    its joint."""
    R = np.eye(3)
    joint = np.zeros(3)
    poses = np.empty((len(angles), 3, 4))
    for k, angle in enumerate(angles):
        R = R @ rot_z(angle)
        poses[k, :, :3] = R
        poses[k, :, 3] = joint + R @ np.array([LINK_LENGTH / 2, 0.0, 0.0])
        joint = joint + R @ np.array([LINK_LENGTH, 0.0, 0.0])
    return poses


def sweep_angles(n):
    """n joint-angle vectors of a smooth sweep: the base turns once round while every joint swings
    three times, each with its own phase, the outer ones less."""
    t = np.linspace(0.0, 2.0 * math.pi, n, endpoint=False)[:, None]
    k = np.arange(LINKS)[None, :]
    return 0.45 * np.sin(3.0 * t + 0.7 * k) / (1.0 + 0.3 * k) + np.where(k == 0, t, 0.0)


def write_scene(path):
    """The scene file: the links at the straight pose, adjacent links allowed to touch, and the
    obstacles static at seeded places around the chain's reach, none under its base."""
    rng = np.random.default_rng(23)
    objects = []
    for k, pose in enumerate(chain_poses(np.zeros(LINKS))):
        objects.append({"name": f"link{k}", "mesh": "../../data/wt_teapot.obj", "scale": LINK_SCALE,
                        "pose": pose.tolist(), "group": 1, "mask": 3})
    for i in range(OBSTACLES):
        radius, angle = rng.uniform(0.4, 2.0), rng.uniform(0.0, 2.0 * math.pi)
        R = rot_z(rng.uniform(0.0, 2.0 * math.pi))
        T = [radius * math.cos(angle), radius * math.sin(angle), rng.uniform(-0.03, 0.03)]
        bunny = i % 3 != 0
        objects.append({"name": f"obstacle{i:02d}", "mesh": "../../data/" + ("bunny.obj" if bunny else "wt_teapot.obj"),
                        "scale": float(rng.uniform(0.15, 0.35) if bunny else rng.uniform(0.002, 0.005)),
                        "pose": np.column_stack([R, T]).tolist(), "group": 2, "mask": 1, "static": True})
    scene = {"objects": objects, "allowed": [[f"link{k}", f"link{k + 1}"] for k in range(LINKS - 1)]}
    # One object a line, so the file reads as a table.
    lines = ",\n  ".join(json.dumps(o) for o in objects)
    with open(path, "w") as f:
        f.write('{"objects": [\n  ' + lines + '\n ],\n "allowed": ' + json.dumps(scene["allowed"]) + "}\n")


def load_scene(path):
    """A proximity.Scene from a scene file, read as `proximity scene` reads it: mesh paths relative to
    the file, each OBJ file read as the viewer reads it at the object's scale, each (file, scale) once."""
    with open(path) as f:
        description = json.load(f)
    folder = os.path.dirname(path)
    meshes = {}
    scene = proximity.Scene()
    for o in description["objects"]:
        key = (os.path.join(folder, o["mesh"]), o.get("scale"))
        if key not in meshes:
            meshes[key] = proximity.Mesh.from_obj(key[0], placement="viewer", scale=key[1])
        pose = np.array(o.get("pose", np.eye(4)[:3]), dtype=np.float64)
        scene.add(o["name"], meshes[key], pose, group=o.get("group", 1), mask=o.get("mask", 0xFFFFFFFF),
                  static=o.get("static", False))
    for a, b in description.get("allowed", []):
        scene.allow(a, b)
    return scene


def sweep(scene, n, threads=0):
    """Per state: whether it collides (collide_states) and its minimum distance (min_distance after
    set_poses, warm-started from the state before); the scene is left at the last state."""
    states = np.stack([chain_poses(a) for a in sweep_angles(n)])  # (n, LINKS, 3, 4)
    start = time.perf_counter()
    colliding, first = scene.collide_states(states, threads=threads)
    batch_seconds = time.perf_counter() - start
    distance = np.empty(n)
    # Each state starts every pair's search from where the state before left it: the same answers, less work.
    cache = proximity.SceneDistanceCache()
    for i in range(n):
        scene.set_poses(scene.moving, states[i])
        distance[i] = scene.min_distance(cache=cache).distance
    return states, colliding, first, distance, batch_seconds


def plot(scene, states, colliding, distance, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (top, line) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [1, 1.4]})
    for name in scene.names:
        if name in scene.moving:
            continue
        mesh, pose = scene.mesh(name), scene.pose(name)
        world = mesh.vertices @ pose[:3, :3].T + pose[:3, 3]
        top.plot(world[::7, 0], world[::7, 1], ".", ms=1, color="0.45")
    shown = np.linspace(0, len(states) - 1, 6).astype(int)
    for i in shown:
        joints = np.vstack([[0.0, 0.0], [p[:2, 3] + p[:2, 0] * LINK_LENGTH / 2 for p in states[i]]])
        top.plot(joints[:, 0], joints[:, 1], "-o", ms=3, lw=2, color="tab:red" if colliding[i] else "tab:blue")
    top.set_aspect("equal")
    top.set_title("the chain at six states over the obstacles (red: colliding)")
    top.set_xlabel("x (m)")
    top.set_ylabel("y (m)")

    x = np.arange(len(distance))
    line.plot(x, distance, lw=1, color="tab:blue", label="minimum distance of the scene")
    line.fill_between(x, 0, 1, where=colliding, color="tab:red", alpha=0.25, transform=line.get_xaxis_transform(),
                      label="colliding (collide_states)")
    line.set_xlabel("state of the sweep")
    line.set_ylabel("minimum distance (m)")
    line.set_xlim(0, len(distance) - 1)
    line.set_ylim(0, 1.25 * max(distance.max(), 1e-3))
    line.legend(loc="upper right")
    line.set_title(f"{len(distance)} states: {int(colliding.sum())} colliding")
    fig.tight_layout()
    fig.savefig(out, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scene", default=SCENE, help="the scene file (default: examples/scene/chain.json)")
    parser.add_argument("--states", type=int, default=720, help="states of the sweep (default 720)")
    parser.add_argument("--threads", type=int, default=0, help="collide_states' threads (default 0: every core)")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "chain_sweep.png"), help="the PNG to write")
    parser.add_argument("--write-scene", action="store_true", help="write the scene file from the seeded layout")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON object, no plot")
    args = parser.parse_args()
    if args.write_scene:
        write_scene(args.scene)
    scene = load_scene(args.scene)
    states, colliding, first, distance, seconds = sweep(scene, args.states, args.threads)
    # A state collides exactly when its minimum distance is 0: the two queries agree.
    mismatches = int(np.count_nonzero(colliding != (distance == 0)))
    figures = {"objects": len(scene), "moving": len(scene.moving), "states": args.states,
               "colliding": int(colliding.sum()), "mismatches": mismatches,
               "min_distance": float(distance.min()), "first_pairs": sorted({p for p in first if p is not None}),
               "states_per_second": args.states / seconds if seconds > 0 else float("inf")}
    if args.json:
        print(json.dumps(figures))
        return 0 if mismatches == 0 else 1
    plot(scene, states, colliding, distance, args.out)
    print(f"{args.states} states, {figures['colliding']} colliding, minimum distance {figures['min_distance']:.4g} m, "
          f"{figures['states_per_second']:,.0f} states/s in collide_states; wrote {args.out}")
    return 0 if mismatches == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
