"""The package answers what the `proximity` program answers, bit for bit, on the shipped meshes at
the viewer's poses: the single queries against collide/distance/clearance, the batches against
`frames --poses | batch` over the whole cycle."""

import numpy as np
import pytest

import proximity
from conftest import same_bits

# Ticks across the cycle, with the two that stand out: 152 is just before the first contact, 400
# where the meshes' centres cross.
TICKS = sorted(set(range(0, 1601, 100)) | {152, 400})


def pose_options(pa, pb):
    def numbers(values):
        return ",".join(repr(float(v)) for v in values)

    return [
        f"--rot1={numbers(pa[:3, :3].ravel())}",
        f"--pos1={numbers(pa[:3, 3])}",
        f"--rot2={numbers(pb[:3, :3].ravel())}",
        f"--pos2={numbers(pb[:3, 3])}",
    ]


def test_python_cycle_is_the_programs_pose_for_pose(cli, cycle):
    ticks, poses_a, poses_b = cycle
    lines = [line.split("#")[0].split() for line in cli("frames", "bunny.obj", "wt_teapot.obj", "--poses",
                                                        json_lines=False).splitlines()]
    program = np.array([[float(v) for v in line] for line in lines if line])
    assert program.shape == (1601, 24)
    ours = np.concatenate([poses_a[:, :3, :3].reshape(-1, 9), poses_a[:, :3, 3],
                           poses_b[:, :3, :3].reshape(-1, 9), poses_b[:, :3, 3]], axis=1)
    assert same_bits(ours, program)


@pytest.mark.parametrize("tick", TICKS)
def test_single_queries_equal_the_program(shipped, cli, cycle, tick):
    bunny, teapot = shipped
    _, poses_a, poses_b = cycle
    pa, pb = poses_a[tick], poses_b[tick]
    options = pose_options(pa, pb)

    (collide,) = cli("collide", "bunny.obj", "wt_teapot.obj", *options)
    pairs = proximity.collide(bunny, pa, teapot, pb)
    assert pairs.dtype == np.int32 and pairs.shape == (collide["num_pairs"], 2)
    assert pairs.tolist() == [list(p) for p in collide["pairs"]]  # in the program's order
    (limited,) = cli("collide", "bunny.obj", "wt_teapot.obj", "--max-pairs", "3", *options)
    assert proximity.collide(bunny, pa, teapot, pb, max_pairs=3).tolist() == [list(p) for p in limited["pairs"]]

    # The program's models are fresh, so its distance query starts cold, as one without a cache does;
    # the program runs the distance descent alone, as contact_first=False does.
    (dist,) = cli("distance", "bunny.obj", "wt_teapot.obj", *options)
    r = proximity.distance(bunny, pa, teapot, pb, contact_first=False)
    assert same_bits(r.distance, dist["distance"])
    assert same_bits(r.local_a, dist["closest1"]) and same_bits(r.local_b, dist["closest2"])
    assert (r.bv_tests, r.tri_tests) == (dist["bv_tests"], dist["tri_tests"])

    for d in (0.0005, 0.005):
        (clear,) = cli("clearance", "bunny.obj", "wt_teapot.obj", repr(d), *options)
        c = proximity.clearance(bunny, pa, teapot, pb, d)
        assert c.below == clear["below"] and same_bits(c.distance, clear["distance"])
        assert (c.face_a, c.face_b, c.bv_tests, c.tri_tests) == (
            clear["first_id"], clear["second_id"], clear["bv_tests"], clear["tri_tests"])
        if c.below:
            assert same_bits(c.local_a, clear["closest1"]) and same_bits(c.local_b, clear["closest2"])
        else:
            assert c.local_a is None and clear["closest1"] is None


def test_batches_equal_the_programs_batch_over_the_whole_cycle(shipped, cli, cycle):
    bunny, teapot = shipped
    _, poses_a, poses_b = cycle
    poses = cli("frames", "bunny.obj", "wt_teapot.obj", "--poses", json_lines=False)

    counts = [line["num_pairs"] for line in cli("batch", "bunny.obj", "wt_teapot.obj", "--query", "collide",
                                                stdin=poses)]
    ours = proximity.collide_many(bunny, poses_a, teapot, poses_b, threads=3)
    assert ours.dtype == np.int32 and ours.tolist() == counts
    assert sum(c > 0 for c in counts) > 100  # the cycle has contacts to compare

    below = [line["below"] for line in cli("batch", "bunny.obj", "wt_teapot.obj", "--query", "clearance",
                                           "--clearance", "0.002", stdin=poses)]
    assert proximity.clearance_many(bunny, poses_a, teapot, poses_b, 0.002, threads=3).tolist() == below

    # One chain over the whole cycle: each frame's search starts where the frame before left it.
    program = cli("batch", "bunny.obj", "wt_teapot.obj", "--query", "distance", "--chain", "all", stdin=poses)
    r = proximity.distance_many(bunny, poses_a, teapot, poses_b, chain_length=len(poses_a), threads=3,
                                contact_first=False)
    assert len(r) == len(program) == 1601
    assert same_bits(r.distance, [p["distance"] for p in program])
    assert same_bits(r.local_a, [p["closest1"] for p in program])
    assert same_bits(r.local_b, [p["closest2"] for p in program])
    assert r.face_a.tolist() == [p["first_id"] for p in program]
    assert r.face_b.tolist() == [p["second_id"] for p in program]
    assert r.bv_tests.tolist() == [p["bv_tests"] for p in program]
    assert r.tri_tests.tolist() == [p["tri_tests"] for p in program]
