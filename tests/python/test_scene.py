"""proximity.Scene and proximity.CollisionManager against loops of the package's pair queries: the
same pairs, distances and states, in a fixed order at every thread count; pickling; bad input."""

import pickle
import threading

import numpy as np
import pytest

import proximity
from conftest import same_bits


def random_poses(rng, n, spread):
    """n (4, 4) poses: seeded rotations (from quaternions) and translations within +-spread."""
    q = rng.normal(size=(n, 4))
    t = rng.uniform(-spread, spread, size=(n, 3))
    return proximity.pose(quaternion=q, translation=t)


@pytest.fixture(scope="module")
def heap(shipped):
    """A seeded heap of twelve bunnies and teapots, every third static, some filtered, two allowed
    pairs, and two objects at the same pose: (scene, objects), objects a list of dicts."""
    bunny, teapot = shipped
    rng = np.random.default_rng(23)
    poses = random_poses(rng, 12, 0.06)
    poses[5] = poses[3]
    objects = []
    scene = proximity.Scene()
    for i in range(12):
        o = {"name": f"{'bunny' if i % 2 == 0 else 'teapot'}{i}", "mesh": bunny if i % 2 == 0 else teapot,
             "pose": poses[i], "group": 2 if i == 7 else 1, "mask": 2 if i == 7 else 0xFFFFFFFF,
             "static": i % 3 == 2}
        objects.append(o)
        scene.add(o["name"], o["mesh"], o["pose"], group=o["group"], mask=o["mask"], static=o["static"])
    scene.allow("bunny0", "teapot1")
    scene.allow("teapot9", "bunny4")
    return scene, objects


def pairs_let_through(scene, objects):
    """The pairs the filters, the allowed pairs and the static flags let through, in the scene's order."""
    pairs = []
    for i, a in enumerate(objects):
        for j in range(i + 1, len(objects)):
            b = objects[j]
            if not (a["group"] & b["mask"] and b["group"] & a["mask"]):
                continue
            if a["static"] and b["static"] or scene.is_allowed(a["name"], b["name"]):
                continue
            pairs.append((i, j))
    return pairs


def test_collide_finds_the_pairs_of_an_all_pairs_loop_of_collide(heap):
    scene, objects = heap
    expected, triangles = [], []
    for i, j in pairs_let_through(scene, objects):
        a, b = objects[i], objects[j]
        found = proximity.collide(a["mesh"], a["pose"], b["mesh"], b["pose"])
        if len(found):
            expected.append((a["name"], b["name"]))
            triangles.append(found)
    assert len(expected) >= 3, "the heap must collide in several pairs to test anything"
    every = scene.collide("triangles")
    assert every.colliding and bool(every) and every.pairs == expected
    for got, want in zip(every.triangles, triangles):
        assert got.dtype == np.int32 and sorted(map(tuple, got.tolist())) == sorted(map(tuple, want.tolist()))
    first = scene.collide("pairs")
    assert first.pairs == expected
    for got, want in zip(first.triangles, triangles):
        assert got.shape == (1, 2) and tuple(got[0]) in set(map(tuple, want.tolist()))
    anyone = scene.collide("any")
    assert anyone.pairs == expected[:1] and len(anyone) == 1
    assert every.broad_phase_pairs >= every.pairs_tested >= len(expected)


def test_distances_and_clearances_are_the_pair_queries(heap):
    scene, objects = heap
    pairs = pairs_let_through(scene, objects)
    d = {(objects[i]["name"], objects[j]["name"]):
         proximity.distance(objects[i]["mesh"], objects[i]["pose"], objects[j]["mesh"], objects[j]["pose"]).distance
         for i, j in pairs}
    closest = scene.min_distance()
    assert closest.found and closest.distance == min(d.values())
    # Ties go to the smallest pair in the scene's order, the order of d.
    assert closest.pair == [k for k in d if d[k] == closest.distance][0]
    within = scene.min_distance(0.02, every_pair=True)
    assert within.pairs == [k for k in d if d[k] <= 0.02]
    assert [d[k] for k in within.pairs] == within.distances.tolist()
    apart = within.distances > 0
    assert apart.any(), "no pair apart to check the points of"
    gaps = np.linalg.norm(within.points_a - within.points_b, axis=1)
    np.testing.assert_allclose(gaps[apart], within.distances[apart], rtol=0, atol=1e-12 * 0.3)
    near = scene.clearance(0.01)
    below = [(objects[i]["name"], objects[j]["name"]) for i, j in pairs
             if proximity.clearance(objects[i]["mesh"], objects[i]["pose"], objects[j]["mesh"], objects[j]["pose"],
                                    0.01).below]
    assert near.below and near.pairs == below and (near.distance < 0.01).all()
    assert scene.clearance(0.01, first_only=True).pairs == below[:1]


def test_one_mesh_and_another_scene_against_the_scene(heap, shipped):
    scene, objects = heap
    bunny, _ = shipped
    pose = proximity.pose(translation=[0.01, 0.0, -0.01])
    # The outside mesh's group 1 meets every mask but teapot7's.
    hits = [(None, o["name"]) for o in objects
            if o["mask"] & 1 and len(proximity.collide(bunny, pose, o["mesh"], o["pose"], 1))]
    assert hits and scene.collide_with(bunny, pose).pairs == hits
    # The same mesh as the one object of a scene of its own: (ours, theirs) pairs.
    robot = proximity.Scene()
    robot.add("probe", bunny, pose)
    assert robot.collide_scene(scene).pairs == [("probe", name) for _, name in hits]
    nearest = scene.min_distance_with(bunny, proximity.pose(translation=[0.5, 0, 0]))
    assert nearest.pair[0] is None and nearest.distance == min(
        proximity.distance(bunny, proximity.pose(translation=[0.5, 0, 0]), o["mesh"], o["pose"]).distance
        for o in objects if o["mask"] & 1)
    # With the outside mesh's own filter, only teapot7 is seen.
    only = scene.min_distance_with(bunny, proximity.pose(translation=[0.5, 0, 0]), group=2, mask=2, every_pair=True)
    assert only.pairs == [(None, "teapot7")]


def test_scene_against_scene_pairs_ours_with_theirs(heap, shipped):
    scene, objects = heap
    bunny, teapot = shipped
    robot = proximity.Scene()
    tools = [("gripper", teapot, proximity.pose(translation=[0.05, 0.02, 0])),
             ("probe", bunny, proximity.pose(translation=[0.3, 0, 0]))]
    for name, mesh, pose in tools:
        robot.add(name, mesh, pose)
    # The filters hold across the scenes: the tools' group 1 misses teapot7's mask of 2.
    seen = [o for o in objects if o["mask"] & 1]
    assert len(seen) == len(objects) - 1
    near = [(t, o["name"]) for t, mesh, pose in tools for o in seen
            if proximity.clearance(mesh, pose, o["mesh"], o["pose"], 0.02).below]
    assert near and robot.clearance_scene(scene, 0.02).pairs == near
    d = {(t, o["name"]): proximity.distance(mesh, pose, o["mesh"], o["pose"]).distance
         for t, mesh, pose in tools for o in seen}
    every = robot.min_distance_scene(scene, 0.05, every_pair=True)
    assert every.pairs == [k for k in d if d[k] <= 0.05] and every.distances.tolist() == [d[k] for k in every.pairs]


def test_a_distance_cache_carried_along_a_sweep_changes_no_answer(heap):
    scene, objects = heap
    copy = pickle.loads(pickle.dumps(scene))
    moving = copy.moving
    rng = np.random.default_rng(9)
    start = random_poses(rng, len(moving), 0.1)
    cache = proximity.SceneDistanceCache()
    for step in range(12):
        # Small steps, as along a trajectory: the cache then holds each pair's closest triangles.
        poses = start.copy()
        poses[:, :3, 3] += 0.004 * step
        copy.set_poses(moving, poses)
        warm = copy.min_distance(0.05, every_pair=True, cache=cache)
        cold = copy.min_distance(0.05, every_pair=True)
        assert warm.pairs == cold.pairs and same_bits(warm.distances, cold.distances)
        assert warm.pair == cold.pair and same_bits(warm.distance, cold.distance)
    cache.clear()
    with pytest.raises(TypeError, match="SceneDistanceCache"):
        copy.min_distance(cache=proximity.DistanceCache())


def test_collide_states_answers_as_set_poses_then_collide_at_every_thread_count(heap):
    scene, objects = heap
    copy = pickle.loads(pickle.dumps(scene))
    moving = copy.moving
    assert moving == [o["name"] for o in objects if not o["static"]]
    rng = np.random.default_rng(5)
    states = random_poses(rng, 40 * len(moving), 0.09).reshape(40, len(moving), 4, 4)
    expected = []
    for state in states:
        copy.set_poses(moving, state)
        r = copy.collide("any")
        expected.append(r.pairs[0] if r.colliding else None)
    assert 0 < sum(p is None for p in expected) < len(expected)
    answers = [scene.collide_states(states, threads=t) for t in (1, 3, 0)]
    for colliding, first in answers:
        assert colliding.dtype == np.bool_ and colliding.tolist() == [p is not None for p in expected]
        assert first == expected
    # (N, M, 3, 4) and (N, M * 12) name the same states; the scene's own poses are left alone.
    three = np.ascontiguousarray(states[:, :, :3, :])
    assert scene.collide_states(three)[1] == expected
    assert scene.collide_states(three.reshape(40, -1))[1] == expected
    assert same_bits(scene.pose("bunny0"), objects[0]["pose"])


def test_pickling_keeps_names_meshes_poses_filters_and_allowed_pairs(heap):
    scene, objects = heap
    again = pickle.loads(pickle.dumps(scene, protocol=pickle.HIGHEST_PROTOCOL))
    assert again.names == scene.names and again.moving == scene.moving
    for o in objects:
        assert same_bits(again.pose(o["name"]), scene.pose(o["name"]))
    assert again.is_allowed("teapot1", "bunny0") and not again.is_allowed("bunny0", "teapot3")
    assert again.collide("triangles").pairs == scene.collide("triangles").pairs
    assert again.min_distance(0.05, True).distances.tolist() == scene.min_distance(0.05, True).distances.tolist()
    assert pickle.loads(pickle.dumps(proximity.Scene())).names == []


def test_remove_disallow_and_reused_names(shipped):
    bunny, teapot = shipped
    scene = proximity.Scene()
    scene.add("a", bunny)
    scene.add("b", teapot)
    assert scene.collide().pairs == [("a", "b")]
    scene.allow("a", "b")
    assert not scene.collide()
    scene.disallow("b", "a")
    assert scene.collide().pairs == [("a", "b")]
    scene.remove("a")
    assert "a" not in scene and len(scene) == 1 and not scene.collide()
    # The name again, for a new object added after b: b now comes first.
    scene.add("a", bunny, proximity.pose(translation=[0.001, 0, 0]))
    assert scene.names == ["b", "a"] and scene.collide().pairs == [("b", "a")]
    # Identical poses collide; a mask of 0 tests an object against nothing.
    scene.add("c", teapot, mask=0)
    assert scene.collide().pairs == [("b", "a")]


def test_a_pose_that_is_not_finite_collides_with_nothing(shipped):
    bunny, teapot = shipped
    scene = proximity.Scene()
    scene.add("a", bunny)
    scene.add("b", teapot)
    scene.add("lost", bunny, proximity.pose(translation=[np.nan, 0, 0]))
    assert scene.collide().pairs == [("a", "b")]
    every = scene.min_distance(every_pair=True)
    assert every.pairs[0] == ("a", "b") and every.distance == 0
    assert all(np.isnan(d) for p, d in zip(every.pairs, every.distances) if "lost" in p)


@pytest.mark.parametrize("call, error, said", [
    (lambda s, m: s.add("a", m), ValueError, "already holds an object named 'a'"),
    (lambda s, m: s.add("", m), ValueError, "name"),
    (lambda s, m: s.add("x", None), TypeError, "mesh"),
    (lambda s, m: s.add("x", "bunny.obj"), TypeError, "mesh"),
    (lambda s, m: s.add("x", m, np.eye(3)), ValueError, "pose"),
    (lambda s, m: s.add("x", m, np.diag([2.0, 1, 1, 1])), ValueError, "pose"),
    (lambda s, m: s.add("x", m, group=-1), ValueError, "group"),
    (lambda s, m: s.add("x", m, mask=1 << 32), ValueError, "mask"),
    (lambda s, m: s.remove("nobody"), KeyError, "nobody"),
    (lambda s, m: s.set_pose("nobody", np.eye(4)), KeyError, "nobody"),
    (lambda s, m: s.set_poses(["a", "nobody"], np.stack([np.eye(4)] * 2)), KeyError, "nobody"),
    (lambda s, m: s.set_poses(["a"], np.stack([np.eye(4)] * 2)), ValueError, "one pose per name"),
    (lambda s, m: s.allow("a", "nobody"), KeyError, "nobody"),
    (lambda s, m: s.allow("a", "a"), ValueError, "two different"),
    (lambda s, m: s.collide("some"), ValueError, "mode"),
    (lambda s, m: s.clearance(-1.0), ValueError, "clearance"),
    (lambda s, m: s.min_distance(np.nan), ValueError, "max_distance"),
    (lambda s, m: s.collide_states(np.zeros((3, 5, 3, 4))), ValueError, "moving objects"),
    (lambda s, m: s.collide_states(np.zeros((3, 24), dtype=np.float32)), ValueError, "float64"),
    (lambda s, m: s.collide_states(np.zeros((3, 2, 3, 4))), ValueError, "rotation"),
    (lambda s, m: s.collide_states(np.tile(np.eye(4)[:3], (3, 2, 1, 1)), threads=-1), ValueError, "threads"),
])
def test_bad_input_is_refused_by_name_and_changes_nothing(shipped, call, error, said):
    bunny, teapot = shipped
    scene = proximity.Scene()
    scene.add("a", bunny)
    scene.add("b", teapot, proximity.pose(translation=[1, 0, 0]))
    before = pickle.dumps(scene)
    with pytest.raises(error, match=said.replace("(", r"\(")):
        call(scene, bunny)
    assert pickle.dumps(scene) == before


def test_queries_from_many_python_threads_give_the_answers_of_one(heap):
    scene, _ = heap
    expected = scene.collide("triangles").pairs, scene.min_distance(0.05, True).distances.tolist()
    results, errors = [], []

    def work():
        try:
            for _ in range(20):
                results.append((scene.collide("triangles").pairs, scene.min_distance(0.05, True).distances.tolist()))
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 80 and all(r == expected for r in results)


# ---- CollisionManager ---------------------------------------------------------------------------------

class FakeTrimesh:
    """What add_object reads of a trimesh.Trimesh: its vertices and faces."""

    def __init__(self, mesh):
        self.vertices = np.array(mesh.vertices)
        self.faces = np.array(mesh.faces, dtype=np.int64)


@pytest.fixture(scope="module")
def managers(heap):
    scene, objects = heap
    manager = proximity.CollisionManager()
    for o in objects:
        manager.add_object(o["name"], o["mesh"], o["pose"])
    return manager, objects


def every_pair(objects, collide_pair):
    return {tuple(sorted((a["name"], b["name"]))) for k, a in enumerate(objects) for b in objects[k + 1:]
            if collide_pair(a, b)}


def test_manager_in_collision_has_trimesh_return_shapes_and_the_pair_loops_answers(managers, shipped):
    manager, objects = managers
    bunny, _ = shipped
    names = every_pair(objects, lambda a, b: len(proximity.collide(a["mesh"], a["pose"], b["mesh"], b["pose"], 1)))
    assert manager.in_collision_internal() is True
    hit, got = manager.in_collision_internal(return_names=True)
    assert hit is True and got == names
    hit, data = manager.in_collision_internal(return_data=True)
    hit, got, data_too = manager.in_collision_internal(return_names=True, return_data=True)
    assert got == names and len(data) == len(data_too) > len(names)
    for d in data:
        a, b = sorted(d.names)
        pair = proximity.collide(*[(o["mesh"], o["pose"]) for o in objects if o["name"] == a][0],
                                 *[(o["mesh"], o["pose"]) for o in objects if o["name"] == b][0])
        assert (d.index(a), d.index(b)) in set(map(tuple, pair.tolist())) and d.distance == 0 and d.point(a) is None
    far = proximity.pose(translation=[3, 0, 0])
    assert manager.in_collision_single(bunny, far) is False
    assert manager.in_collision_single(bunny, far, return_names=True) == (False, set())
    single = {o["name"] for o in objects if len(proximity.collide(bunny, np.eye(4), o["mesh"], o["pose"], 1))}
    assert manager.in_collision_single(FakeTrimesh(bunny), return_names=True) == (True, single)
    other = proximity.CollisionManager()
    other.add_object("probe", bunny)
    assert manager.in_collision_other(other, return_names=True) == (True, {(n, "probe") for n in single})
    with pytest.raises(KeyError):
        data[0].index("nobody")


def test_manager_min_distance_has_trimesh_return_shapes_and_the_pair_loops_answers(managers, shipped):
    manager, objects = managers
    bunny, _ = shipped
    where = proximity.pose(translation=[0.4, 0.1, 0])
    d = {o["name"]: proximity.distance(bunny, where, o["mesh"], o["pose"]).distance for o in objects}
    nearest = min(d, key=lambda k: (d[k], [o["name"] for o in objects].index(k)))
    assert manager.min_distance_single(bunny, where) == d[nearest]
    distance, name = manager.min_distance_single(bunny, where, return_name=True)
    assert (distance, name) == (d[nearest], nearest)
    distance, name, data = manager.min_distance_single(bunny, where, return_name=True, return_data=True)
    assert data.names == {"__external", nearest} and data.distance == distance
    assert np.linalg.norm(data.point("__external") - data.point(nearest)) == pytest.approx(distance, abs=1e-12)
    assert manager.min_distance_internal() == 0.0
    distance, names = manager.min_distance_internal(return_names=True)
    assert distance == 0.0 and names == tuple(sorted(names)) and len(names) == 2
    other = proximity.CollisionManager()
    other.add_object("probe", bunny, where)
    distance, names = manager.min_distance_other(other, return_names=True)
    # This manager's object first: the pair query with the meshes in that order, to the bit.
    o = [o for o in objects if o["name"] == nearest][0]
    assert (distance, names) == (proximity.distance(o["mesh"], o["pose"], bunny, where).distance, (nearest, "probe"))
    assert distance == pytest.approx(d[nearest], rel=1e-14)
    assert proximity.CollisionManager().min_distance_internal() == float("inf")


def test_manager_replaces_removes_and_refuses_unknown_names_with_value_error(shipped):
    bunny, teapot = shipped
    manager = proximity.CollisionManager()
    manager.add_object("a", bunny)
    manager.add_object("b", teapot)
    assert manager.in_collision_internal()
    # Added again under its name, an object is replaced, as trimesh does.
    manager.add_object("b", teapot, proximity.pose(translation=[1, 0, 0]))
    assert len(manager) == 2 and not manager.in_collision_internal()
    manager.set_transform("b", np.eye(4))
    assert manager.in_collision_internal(return_names=True) == (True, {("a", "b")})
    manager.remove_object("a")
    assert not manager.in_collision_internal()
    for call in (lambda: manager.remove_object("a"), lambda: manager.set_transform("zz", np.eye(4))):
        with pytest.raises(ValueError, match="not in collision manager"):
            call()
    with pytest.raises(ValueError, match="transform"):
        manager.set_transform("b", np.eye(3))
    with pytest.raises(ValueError, match="transform"):
        manager.add_object("c", bunny, np.ones((4, 4)))
    # A bad replacement leaves the object it would have replaced.
    with pytest.raises(ValueError, match="transform"):
        manager.add_object("b", bunny, np.ones((4, 4)))
    assert len(manager) == 1 and manager.min_distance_single(teapot, return_name=True) == (0.0, "b")
