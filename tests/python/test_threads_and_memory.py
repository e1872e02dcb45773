"""The GIL is released while the library searches, and repeated calls hold on to no memory."""

import pickle
import threading
import time

import numpy as np
import pytest

import proximity
from test_answers import random_poses


def best_of(tries, run):
    return min(run() for _ in range(tries))


def test_four_threads_run_collide_many_side_by_side(shipped):
    bunny, teapot = shipped
    pa, pb = random_poses(600, 3, spread=0.02), random_poses(600, 4, spread=0.02)

    def one_call():
        proximity.collide_many(bunny, pa, teapot, pb, threads=1)

    def alone():
        start = time.perf_counter()
        one_call()
        return time.perf_counter() - start

    def four_at_once():
        workers = [threading.Thread(target=one_call) for _ in range(4)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        return time.perf_counter() - start

    one = best_of(3, alone)
    four = best_of(3, four_at_once)
    # Holding the GIL would serialise the four calls: 4 times one call's time at least. Released,
    # they overlap on separate cores; the margin allows for a busy machine.
    assert four < 2.5 * one, f"four threads took {four:.3f} s, one {one:.3f} s"


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_a_hundred_thousand_calls_hold_no_memory():
    tet_v = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    tet_f = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])
    a = proximity.Mesh(tet_v, tet_f)
    near = np.eye(4)
    near[:3, 3] = [0.2, 0.2, 0.2]  # overlapping: every collide call returns pairs
    poses = np.stack([near, np.eye(4), near])
    cache = proximity.DistanceCache()

    def calls(n):
        for k in range(n):
            step = k % 10
            if step < 3:
                proximity.collide(a, np.eye(4), a, near)
            elif step < 5:
                proximity.distance(a, np.eye(4), a, near, cache=cache).point_a
            elif step == 5:
                proximity.clearance(a, np.eye(4), a, near, 0.5).local_b
            elif step == 6:
                proximity.collide_many(a, poses, a, poses)
            elif step == 7:
                proximity.distance_many(a, poses, a, np.eye(4), chain_length=2).point_b
            elif step == 8:
                with pytest.raises(ValueError):
                    proximity.collide(a, np.eye(3), a, near)
            else:
                pickle.loads(pickle.dumps(a))

    calls(5_000)  # allocator pools and caches reach their size
    before = resident_bytes()
    calls(100_000)
    grown = resident_bytes() - before
    assert grown < 4 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MB"
