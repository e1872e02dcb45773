#!/usr/bin/env python3
"""A sweep of random poses of the teapot against the bunny, in chunks over worker processes.

    examples/python/sweep.py [--poses 1000000] [--workers N] [--dask ADDRESS|local] [--query collide]

By default the chunks go to a concurrent.futures.ProcessPoolExecutor of N workers; --dask sends
them to a dask.distributed cluster instead (--dask local starts a LocalCluster of N workers here).
The meshes travel to each worker once, pickled (their arrays; each worker rebuilds the hierarchy),
and every chunk makes its own poses from the seed and its index, so only answers come back. Prints
the poses per second, then checks a sample of the answers against the serial single query.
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

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLEARANCE = 0.002  # the distance clearance queries ask about
SPREAD = 0.045  # translations lie in a cube of this half-width: about a third of the poses touch


def chunk_poses(seed, index, count):
    """Chunk `index`'s poses: the bunny at rest, the teapot turned by a uniform random rotation
    (from a unit quaternion) and moved in the cube. The same for the same seed and index."""
    rng = np.random.default_rng([seed, index])
    q = rng.normal(size=(count, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    m = np.zeros((count, 4, 4))
    m[:, 0, :3] = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], axis=1)
    m[:, 1, :3] = np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], axis=1)
    m[:, 2, :3] = np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], axis=1)
    m[:, :3, 3] = rng.uniform(-SPREAD, SPREAD, size=(count, 3))
    m[:, 3, 3] = 1
    return m


def answer_chunk(bunny, teapot, query, seed, index, count):
    """One chunk's answers, on the worker's own thread: pair counts, below flags or distances."""
    poses = chunk_poses(seed, index, count)
    rest = np.eye(4)
    if query == "collide":
        return proximity.collide_many(bunny, rest, teapot, poses, threads=1)
    if query == "clearance":
        return proximity.clearance_many(bunny, rest, teapot, poses, CLEARANCE, threads=1)
    return proximity.distance_many(bunny, rest, teapot, poses, threads=1).distance


def serial_answer(bunny, teapot, query, pose):
    rest = np.eye(4)
    if query == "collide":
        return len(proximity.collide(bunny, rest, teapot, pose))
    if query == "clearance":
        return proximity.clearance(bunny, rest, teapot, pose, CLEARANCE).below
    return proximity.distance(bunny, rest, teapot, pose).distance


# The meshes of a pool's worker process, set once by its initializer.
_worker_meshes = None


def _init_worker(bunny, teapot):
    global _worker_meshes
    _worker_meshes = (bunny, teapot)


def _pool_chunk(query, seed, index, count):
    return answer_chunk(*_worker_meshes, query, seed, index, count)


def load_meshes(data):
    here = os.getcwd()
    os.chdir(data)  # by bare name, as the viewer opens them: "bunny.obj" gets its scale of 0.1
    try:
        return proximity.Mesh.from_obj("bunny.obj", placement="viewer"), proximity.Mesh.from_obj("wt_teapot.obj", placement="viewer")
    finally:
        os.chdir(here)


def chunks_of(total, size):
    return [(i, min(size, total - i * size)) for i in range((total + size - 1) // size)]


def run_pool(bunny, teapot, args, chunks):
    # spawn: the workers start clean and receive the meshes pickled, as they would on another machine.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=context, initializer=_init_worker,
                                                initargs=(bunny, teapot)) as pool:
        # Start-up (processes, imports, the meshes' rebuild) is not part of the sweep's rate.
        list(pool.map(_pool_chunk, [args.query] * args.workers, [args.seed] * args.workers,
                      range(args.workers), [1] * args.workers))
        start = time.perf_counter()
        futures = [pool.submit(_pool_chunk, args.query, args.seed, i, n) for i, n in chunks]
        answers = [f.result() for f in futures]
        return answers, time.perf_counter() - start


def run_dask(bunny, teapot, args, chunks):
    from dask.distributed import Client, LocalCluster, wait

    cluster = None
    if args.dask == "local":
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    else:
        client = Client(args.dask)
    try:
        # Scattered once to every worker; each task then gets the worker's own copy.
        meshes = client.scatter([bunny, teapot], broadcast=True)
        warm = [client.submit(answer_chunk, *meshes, args.query, args.seed, i, 1, pure=False)
                for i in range(args.workers)]
        wait(warm)
        start = time.perf_counter()
        futures = [client.submit(answer_chunk, *meshes, args.query, args.seed, i, n, pure=False) for i, n in chunks]
        answers = client.gather(futures)
        return answers, time.perf_counter() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--poses", type=int, default=1_000_000, help="poses in the sweep (1,000,000)")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="worker processes (every core)")
    parser.add_argument("--chunk", type=int, default=10_000, help="poses per chunk (10,000)")
    parser.add_argument("--dask", metavar="ADDRESS", help="a dask.distributed scheduler, or 'local'")
    parser.add_argument("--query", choices=("collide", "clearance", "distance"), default="collide")
    parser.add_argument("--check", type=int, default=300, help="answers checked against the serial query")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--json", action="store_true", help="one JSON line of figures, nothing else")
    parser.add_argument("--data", default=os.path.join(ROOT, "data"), help="the folder of the shipped meshes")
    args = parser.parse_args(argv)
    if args.poses < 1 or args.workers < 1 or args.chunk < 1:
        parser.error("--poses, --workers and --chunk take counts of 1 or more")

    bunny, teapot = load_meshes(args.data)
    chunks = chunks_of(args.poses, args.chunk)
    runner = run_dask if args.dask else run_pool
    answers, seconds = runner(bunny, teapot, args, chunks)
    flat = np.concatenate(answers)
    assert len(flat) == args.poses

    rng = np.random.default_rng(args.seed)
    wrong = 0
    for k in rng.choice(args.poses, size=min(args.check, args.poses), replace=False):
        index, offset = divmod(int(k), args.chunk)
        pose = chunk_poses(args.seed, index, chunks[index][1])[offset]
        expected = serial_answer(bunny, teapot, args.query, pose)
        got = flat[k]
        same = (np.float64(got).view(np.uint64) == np.float64(expected).view(np.uint64)
                if args.query == "distance" else got == expected)
        wrong += 0 if same else 1
    figures = {
        "backend": f"Dask ({args.dask})" if args.dask else "ProcessPoolExecutor",
        "workers": args.workers,
        "poses": args.poses,
        "query": args.query,
        "seconds": seconds,
        "poses_per_second": args.poses / seconds,
        "touching": int(np.count_nonzero(flat if args.query != "distance" else flat == 0)),
        "checked": min(args.check, args.poses),
        "mismatches": wrong,
    }
    if args.json:
        print(json.dumps(figures))
    else:
        print(f"{args.poses:,} poses ({args.query}) on {args.workers} {figures['backend']} workers: "
              f"{seconds:.3f} s, {figures['poses_per_second']:,.0f} poses per second; "
              f"{figures['touching']:,} touching")
        print(f"checked {figures['checked']} answers against the serial query: "
              f"{'all equal' if wrong == 0 else f'{wrong} differ'}")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
