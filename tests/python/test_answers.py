"""The answers' own consistency: batches against the single queries, world points against the local
ones, the cache, thread counts, the mesh's properties and pickling."""

import math
import pickle

import numpy as np
import pytest

import proximity
from conftest import same_bits


def random_poses(n, seed, spread=0.03):
    """n rotations (from unit quaternions) with translations in a cube of half-width `spread`."""
    rng = np.random.default_rng(seed)
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    m = np.zeros((n, 4, 4))
    m[:, 0, :3] = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)], axis=1)
    m[:, 1, :3] = np.stack([2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)], axis=1)
    m[:, 2, :3] = np.stack([2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)], axis=1)
    m[:, :3, 3] = rng.uniform(-spread, spread, size=(n, 3))
    m[:, 3, 3] = 1
    return m


@pytest.fixture(scope="module")
def sweep():
    return random_poses(200, 1), random_poses(200, 2)


def world(pose, p):
    """R p + T in the library's order of operations, in Python's IEEE doubles."""
    R, T = pose[:3, :3].tolist(), pose[:3, 3].tolist()
    x, y, z = (float(v) for v in p)
    return [R[i][0] * x + R[i][1] * y + R[i][2] * z + T[i] for i in range(3)]


def test_batches_equal_the_single_queries_pose_by_pose(shipped, sweep):
    bunny, teapot = shipped
    pa, pb = sweep
    counts = proximity.collide_many(bunny, pa, teapot, pb)
    first = proximity.collide_many(bunny, pa, teapot, pb, max_pairs=1)
    below = proximity.clearance_many(bunny, pa, teapot, pb, 0.003)
    many = proximity.distance_many(bunny, pa, teapot, pb, rel_tol=0.01, abs_tol=1e-4)
    assert 20 < np.count_nonzero(counts) < 180  # both answers are well represented
    for i in range(len(pa)):
        pairs = proximity.collide(bunny, pa[i], teapot, pb[i])
        assert counts[i] == len(pairs) and first[i] == min(1, len(pairs))
        assert below[i] == proximity.clearance(bunny, pa[i], teapot, pb[i], 0.003).below
        r = proximity.distance(bunny, pa[i], teapot, pb[i], rel_tol=0.01, abs_tol=1e-4)
        assert same_bits(many.distance[i], r.distance)
        assert same_bits(many.point_a[i], r.point_a) and same_bits(many.local_b[i], r.local_b)
        assert (many.face_a[i], many.face_b[i], many.bv_tests[i], many.tri_tests[i]) == (
            r.face_a, r.face_b, r.bv_tests, r.tri_tests)


def test_world_points_are_the_posed_local_points_and_lie_on_the_reported_faces(shipped, sweep):
    bunny, teapot = shipped
    pa, pb = sweep
    for i in range(0, 200, 7):
        r = proximity.distance(bunny, pa[i], teapot, pb[i])
        assert same_bits(r.point_a, world(pa[i], r.local_a)) and same_bits(r.point_b, world(pb[i], r.local_b))
        # At 0 the meshes intersect and the points are one on each of two crossing triangles.
        if r.distance > 0:
            assert math.isclose(np.linalg.norm(r.point_a - r.point_b), r.distance, rel_tol=1e-9)
        for mesh, face, local in ((bunny, r.face_a, r.local_a), (teapot, r.face_b, r.local_b)):
            a, b, c = mesh.vertices[mesh.faces[face]]
            normal = np.cross(b - a, c - a)
            assert abs(np.dot(local - a, normal)) <= 1e-12 * np.linalg.norm(normal)
        c = proximity.clearance(bunny, pa[i], teapot, pb[i], 0.01)
        if c.below:
            assert same_bits(c.point_a, world(pa[i], c.local_a)) and c.distance < 0.01 and c.face_a >= 0


def test_a_cache_carries_the_warm_start_as_a_chain_does(shipped, cycle):
    bunny, teapot = shipped
    _, pa, pb = cycle
    pa, pb = pa[:300], pb[:300]
    cache = proximity.DistanceCache()
    singles = [proximity.distance(bunny, pa[i], teapot, pb[i], cache=cache) for i in range(300)]
    assert cache != proximity.DistanceCache()  # updated in place
    for chain in (300, 7):
        many = proximity.distance_many(bunny, pa, teapot, pb, chain_length=chain)
        starts = range(0, 300, chain)
        # A run's first pose starts cold; only with one run do all poses match the cached chain.
        cold = [proximity.distance(bunny, pa[i], teapot, pb[i]) for i in starts]
        assert same_bits(many.distance[list(starts)], [r.distance for r in cold])
        assert same_bits(many.bv_tests[list(starts)], [r.bv_tests for r in cold])
    chained = proximity.distance_many(bunny, pa, teapot, pb, chain_length=300)
    assert chained.bv_tests.tolist() == [r.bv_tests for r in singles]
    assert same_bits(chained.distance, [r.distance for r in singles])
    # Warm starts do less work than cold ones along the cycle.
    assert chained.bv_tests.sum() < proximity.distance_many(bunny, pa, teapot, pb).bv_tests.sum()
    # A start given to the batch is where every run begins.
    start = proximity.DistanceCache(cache.tri_a, cache.tri_b)
    warm = proximity.distance_many(bunny, pa[:1], teapot, pb[:1], start=start)
    assert warm.bv_tests[0] == proximity.distance(bunny, pa[0], teapot, pb[0], cache=start).bv_tests
    assert pickle.loads(pickle.dumps(cache)) == cache


def test_answers_do_not_depend_on_the_thread_count(shipped, sweep):
    bunny, teapot = shipped
    pa, pb = sweep
    one = proximity.collide_many(bunny, pa, teapot, pb, threads=1)
    d1 = proximity.distance_many(bunny, pa, teapot, pb, chain_length=9, threads=1)
    for threads in (0, 2, 7, 40):
        assert np.array_equal(proximity.collide_many(bunny, pa, teapot, pb, threads=threads), one)
        d = proximity.distance_many(bunny, pa, teapot, pb, chain_length=9, threads=threads)
        assert same_bits(d.distance, d1.distance) and np.array_equal(d.face_b, d1.face_b)


def test_mesh_properties(shipped):
    bunny, teapot = shipped
    assert (bunny.triangle_count, len(teapot), bunny.vertex_count) == (3674, 992, bunny.vertices.shape[0])
    assert bunny.vertices.dtype == np.float64 and bunny.faces.dtype == np.int32 and bunny.faces.shape == (3674, 3)
    with pytest.raises(ValueError):
        bunny.vertices[0, 0] = 1.0  # read-only: the hierarchy was built from these
    used = bunny.vertices[bunny.faces.ravel()]
    assert same_bits(bunny.bounds, np.stack([used.min(axis=0), used.max(axis=0)]))


def test_a_mesh_keeps_its_own_copy_of_the_arrays():
    v = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0]])
    f = np.array([[0, 1, 2]])
    mesh = proximity.Mesh(v, f)
    v[1, 0] = 5.0
    f[0, 0] = 1
    assert mesh.vertices[1, 0] == 1.0 and mesh.faces[0, 0] == 0


def test_a_mesh_built_from_the_files_arrays_is_the_files_model(shipped, sweep):
    bunny, teapot = shipped
    pa, pb = sweep
    again = proximity.Mesh(bunny.vertices, bunny.faces)
    unpickled = pickle.loads(pickle.dumps(bunny, protocol=pickle.HIGHEST_PROTOCOL))
    assert same_bits(unpickled.vertices, bunny.vertices) and np.array_equal(unpickled.faces, bunny.faces)
    ref = proximity.distance_many(bunny, pa, teapot, pb)
    for mesh in (again, unpickled):
        assert np.array_equal(proximity.collide_many(mesh, pa, teapot, pb),
                              proximity.collide_many(bunny, pa, teapot, pb))
        d = proximity.distance_many(mesh, pa, teapot, pb)
        assert same_bits(d.distance, ref.distance) and same_bits(d.local_a, ref.local_a)
        assert np.array_equal(d.bv_tests, ref.bv_tests) and np.array_equal(d.face_a, ref.face_a)
