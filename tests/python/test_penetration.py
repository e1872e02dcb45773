"""penetration() and penetration_many(): the certified signed distance of two closed meshes."""

import numpy as np
import pytest

import proximity

# A unit box, its faces wound outward.
BOX_V = np.array([[x, y, z] for z in (0.0, 1.0) for y in (0.0, 1.0) for x in (0.0, 1.0)])
BOX_F = np.array([[0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5], [0, 1, 5], [0, 5, 4],
                  [2, 6, 7], [2, 7, 3], [0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6]])
I4 = np.eye(4)


def shifted(x, y=0.0, z=0.0):
    pose = np.eye(4)
    pose[:3, 3] = (x, y, z)
    return pose


@pytest.fixture(scope="module")
def boxes():
    narrow = BOX_V * [1.0, 0.5, 0.5] + [0.0, 0.25, 0.25]
    return proximity.Mesh(BOX_V, BOX_F), proximity.Mesh(narrow, BOX_F)


def test_a_slab_is_its_width_deep_and_apart_is_the_distance(boxes):
    box, narrow = boxes
    for w in (1e-3, 0.125, 0.5):
        r = proximity.penetration(box, I4, narrow, shifted(1 - w), tolerance=1e-4)
        assert r.state == "intersecting"
        assert r.lower - 1e-12 <= -w <= r.upper + 1e-12
        assert r.upper - r.lower <= 1e-4
        assert r.converged
        assert r.signed_distance == r.upper
        assert r.deepest in (1, 2)
        deep, other = (r.point_a, r.point_b) if r.deepest == 1 else (r.point_b, r.point_a)
        assert np.linalg.norm(other - deep) == pytest.approx(-r.signed_distance, abs=1e-12)
        if r.signed_distance < 0:
            assert np.linalg.norm(r.direction) == pytest.approx(1, abs=1e-12)
    apart = proximity.penetration(box, I4, narrow, shifted(1.5, 0.1), tolerance=1e-4)
    d = proximity.distance(box, I4, narrow, shifted(1.5, 0.1))
    assert apart.state == "apart"
    assert apart.signed_distance == d.distance
    assert apart.lower == apart.upper == d.distance
    assert np.array_equal(apart.point_a, d.point_a) and np.array_equal(apart.point_b, d.point_b)


def test_a_search_stopped_by_its_budget_says_so_and_stays_certified(boxes):
    # Touching along a whole face at a tolerance far below the pieces the budget allows: the search stops
    # short, and the wider interval still holds the true value, 0.
    box, narrow = boxes
    r = proximity.penetration(box, I4, narrow, shifted(1.0), tolerance=1e-6)
    assert not r.converged
    assert r.upper - r.lower > 1e-6
    assert r.lower <= 0.0 <= r.upper


def test_the_batch_is_the_single_query_at_every_thread_count(boxes):
    box, narrow = boxes
    xs = np.linspace(0.3, 1.3, 11)
    poses_b = np.stack([shifted(x, 0.05 * x, -0.02) for x in xs])
    single = [proximity.penetration(box, I4, narrow, p, tolerance=1e-3) for p in poses_b]
    for threads in (1, 4, 0):
        many = proximity.penetration_many(box, I4, narrow, poses_b, tolerance=1e-3, threads=threads)
        assert many["state"] == [r.state for r in single]
        assert np.array_equal(many["converged"], [r.converged for r in single])
        for key in ("signed_distance", "lower", "upper"):
            assert np.array_equal(many[key], [getattr(r, key) for r in single]), key
        for key in ("point_a", "point_b", "direction"):
            assert np.array_equal(many[key], np.stack([getattr(r, key) for r in single])), key
        assert np.array_equal(many["face_a"], [r.face_a for r in single])


def test_open_meshes_and_bad_tolerances_are_refused(boxes):
    box, _ = boxes
    open_box = proximity.Mesh(BOX_V, BOX_F[:-1])
    with pytest.raises(ValueError, match="b: the mesh is not closed: 3 boundary edges"):
        proximity.penetration(box, I4, open_box, I4, tolerance=1e-3)
    for bad in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="tolerance"):
            proximity.penetration(box, I4, box, I4, tolerance=bad)
    with pytest.raises(TypeError, match="never initialised"):
        proximity.PenetrationResult.__new__(proximity.PenetrationResult).signed_distance
