"""The traps a new user walks into, each shut: polygons keep their area, a file is the same mesh by any
path, a pose that is not rigid is refused, clearance 0 means touching, results pickle, batches give the
witnesses the single queries give, and objects that were never built refuse to be used."""

import math
import os
import pathlib
import pickle
import subprocess
import sys

import numpy as np
import pytest

import proximity
from conftest import DATA, ROOT, same_bits
from test_answers import random_poses

I4 = np.eye(4)

# The unit square in z = 0 as one quad, and a small triangle standing across it at (x, y).
SQUARE_OBJ = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"


def post(x, y):
    """A thin triangle through the plane z = 0 at (x, y): it meets the square there and nowhere else."""
    v = np.array([[x - 0.01, y, -0.5], [x + 0.01, y, -0.5], [x, y, 0.5]])
    return proximity.Mesh(v, [[0, 1, 2]])


@pytest.fixture()
def square(tmp_path):
    path = tmp_path / "square.obj"
    path.write_text(SQUARE_OBJ)
    return path


# (where the post stands, the triangle of the fanned quad it meets: (0, 1, 2) below the diagonal y = x,
# (0, 2, 3) above it)
HALVES = [("below the diagonal", (0.7, 0.2), 0), ("above the diagonal", (0.2, 0.7), 1)]


@pytest.mark.parametrize("name,where,triangle", HALVES, ids=[h[0] for h in HALVES])
def test_a_quad_collides_on_both_halves(square, name, where, triangle):
    quad = proximity.Mesh.from_obj(square)
    assert quad.faces.tolist() == [[0, 1, 2], [0, 2, 3]] and quad.face_of_triangle.tolist() == [0, 0]
    stick = post(*where)
    pairs = proximity.collide(quad, I4, stick, I4)
    assert pairs.tolist() == [[triangle, 0]] and quad.face_of_triangle[pairs[0, 0]] == 0
    for contact_first in (True, False):
        assert proximity.distance(quad, I4, stick, I4, contact_first=contact_first).distance == 0
    assert proximity.clearance(quad, I4, stick, I4, 0.0).below


def test_the_viewers_reading_keeps_the_first_three_corners_and_says_so(square):
    with pytest.warns(UserWarning, match=r"square\.obj: 1 faces of more than three corners .* triangulate=True"):
        viewer = proximity.Mesh.from_obj(square, placement="viewer")
    assert viewer.triangle_count == 1
    # Recentred and scaled by 0.01: the second half of the quad is not in the model.
    placed = (np.array([[0.2, 0.7]]) - 0.5) * 0.01
    stick = proximity.Mesh(np.array([[-1e-4, 0, -0.5], [1e-4, 0, -0.5], [0, 0, 0.5]]) + [*placed[0], 0], [[0, 1, 2]])
    assert len(proximity.collide(viewer, I4, stick, I4)) == 0
    fanned = proximity.Mesh.from_obj(square, placement="viewer", triangulate=True)  # no warning asked for
    assert len(proximity.collide(fanned, I4, stick, I4)) == 1


def in_folder(folder, run):
    here = os.getcwd()
    os.chdir(folder)
    try:
        return run()
    finally:
        os.chdir(here)


# Every spelling of data/bunny.obj: (name, the folder it is read from, the path).
SPELLINGS = [
    ("bare name", DATA, "bunny.obj"),
    ("dot slash", DATA, "./bunny.obj"),
    ("relative from the root", ROOT, "data/bunny.obj"),
    ("absolute", "/", os.path.join(DATA, "bunny.obj")),
    ("through ..", DATA, "../data/bunny.obj"),
    ("pathlib", ROOT, pathlib.Path("data") / "bunny.obj"),
    ("bytes", ROOT, b"data/bunny.obj"),
]


def test_every_spelling_of_a_path_reads_the_same_mesh():
    meshes = {name: in_folder(folder, lambda p=path: proximity.Mesh.from_obj(p)) for name, folder, path in SPELLINGS}
    ref = meshes["bare name"]
    for name, mesh in meshes.items():
        assert same_bits(mesh.vertices, ref.vertices), name
        assert np.array_equal(mesh.faces, ref.faces) and np.array_equal(mesh.face_of_triangle, ref.face_of_triangle)
    # The viewer's placement keeps its rule of the bare name "bunny.obj" (scale 0.1, else 0.01): the
    # documented exception, asked for by name.
    bare = in_folder(DATA, lambda: proximity.Mesh.from_obj("bunny.obj", placement="viewer"))
    rooted = in_folder(ROOT, lambda: proximity.Mesh.from_obj("data/bunny.obj", placement="viewer"))
    assert np.allclose(bare.vertices, rooted.vertices * 10, rtol=1e-12, atol=1e-15)


def rotation(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])


def posed(R, t=(0.0, 0.0, 0.0)):
    m = np.eye(4)
    m[:3, :3] = R
    m[:3, 3] = t
    return m


CUBE_V = np.array([[x, y, z] for x in (0.0, 1) for y in (0.0, 1) for z in (0.0, 1)])
CUBE_F = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                   [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])

# (name, a rotation part that is not rigid, its error as RotationError measures it)
NOT_RIGID = [
    ("scaled by 2", 2 * rotation(0.4), 7.0),  # det 8
    ("skewed", np.array([[1, 0.5, 0], [0, 1, 0], [0, 0, 1.0]]), 0.5),
    ("mirrored", np.diag([1.0, 1, -1]), 2.0),
    ("off by 1e-5", rotation(0.3) * (1 + 1e-5), None),
]


@pytest.mark.parametrize("name,R,error", NOT_RIGID, ids=[c[0] for c in NOT_RIGID])
def test_a_rotation_that_is_not_rigid_is_refused_naming_the_pose(name, R, error):
    cube = proximity.Mesh(CUBE_V, CUBE_F)
    bad = posed(R, (3, 0, 0))
    calls = [
        ("pose_b", lambda **k: proximity.distance(cube, I4, cube, bad, **k)),
        ("pose_a", lambda **k: proximity.collide(cube, bad, cube, I4, **k)),
        ("pose_a", lambda **k: proximity.clearance(cube, (bad[:3, :3], bad[:3, 3]), cube, I4, 0.5, **k)),
        ("poses_b[17]", lambda **k: proximity.collide_many(cube, I4, cube, np.stack([I4] * 17 + [bad]), **k)),
        ("poses_a[2]", lambda **k: proximity.distance_many(cube, np.stack([I4, I4, bad]), cube, I4, **k)),
        ("poses_a[1]", lambda **k: proximity.clearance_many(cube, np.stack([I4[:3], bad[:3]]), cube, I4, 0.1, **k)),
    ]
    for what, call in calls:
        with pytest.raises(ValueError) as caught:
            call()
        message = str(caught.value)
        assert message.startswith(what + ": the rotation is not rigid: its error "), message
        if error is not None:
            reported = float(message.split("its error ")[1].split(" ")[0])
            assert math.isclose(reported, error, rel_tol=1e-12)
        assert "check=False" in message
        call(check=False)  # the opt-out takes it as given


def test_check_false_answers_as_the_library_does_with_any_matrix():
    # The first cube scaled by 2 in its pose: in the world it spans x in [0, 2] and the second cube,
    # 3 along x, is 1 away. The library takes R1 as a rotation (its transpose as its inverse) and
    # measures 5: the wrong answer the check refuses.
    cube = proximity.Mesh(CUBE_V, CUBE_F)
    big = proximity.Mesh(CUBE_V * 2, CUBE_F)
    apart = posed(np.eye(3), (3, 0, 0))
    assert proximity.distance(big, I4, cube, apart).distance == 1.0
    with pytest.raises(ValueError, match="pose_a: the rotation is not rigid"):
        proximity.distance(cube, posed(2 * np.eye(3)), cube, apart)
    assert proximity.distance(cube, posed(2 * np.eye(3)), cube, apart, check=False).distance == 5.0


def test_rotations_within_the_tolerance_pass():
    cube = proximity.Mesh(CUBE_V, CUBE_F)
    nearly = posed(rotation(0.3) * (1 + 1e-7), (3, 0, 0))
    assert proximity.distance(cube, I4, cube, nearly).distance > 0
    assert len(proximity.collide_many(cube, I4, cube, random_poses(50, 9))) == 50


# Known quaternions and their rotation matrices: (name, wxyz, R)
QUATERNIONS = [
    ("identity", [1, 0, 0, 0], np.eye(3)),
    ("90 degrees about z", [math.sqrt(0.5), 0, 0, math.sqrt(0.5)], [[0, -1, 0], [1, 0, 0], [0, 0, 1]]),
    ("180 degrees about x", [0, 1, 0, 0], [[1, 0, 0], [0, -1, 0], [0, 0, -1]]),
    ("the same, negated", [-0.0, -1, 0, 0], [[1, 0, 0], [0, -1, 0], [0, 0, -1]]),
    ("120 degrees about (1, 1, 1), length 2", [1, 1, 1, 1], [[0, 0, 1], [1, 0, 0], [0, 1, 0]]),
]


@pytest.mark.parametrize("name,q,R", QUATERNIONS, ids=[c[0] for c in QUATERNIONS])
def test_pose_from_a_quaternion(name, q, R):
    t = [0.5, -2.0, 3.25]
    m = proximity.pose(quaternion=q, translation=t)
    assert m.shape == (4, 4) and m.dtype == np.float64
    assert np.allclose(m[:3, :3], R, rtol=0, atol=1e-15) and m[:3, 3].tolist() == t
    assert m[3].tolist() == [0, 0, 0, 1]
    xyzw = proximity.pose(quaternion=[q[1], q[2], q[3], q[0]], translation=t, order="xyzw")
    assert same_bits(xyzw, m)


def test_quaternion_rows_in_a_batch_are_the_poses_pose_gives():
    bunny, teapot = in_folder(DATA, lambda: (proximity.Mesh.from_obj("bunny.obj", placement="viewer"),
                                             proximity.Mesh.from_obj("wt_teapot.obj", placement="viewer")))
    rng = np.random.default_rng(5)
    q = rng.normal(size=(300, 4))
    t = rng.uniform(-0.03, 0.03, size=(300, 3))
    matrices = proximity.pose(quaternion=q, translation=t)
    assert matrices.shape == (300, 4, 4)
    for i in (0, 17, 299):
        assert same_bits(matrices[i], proximity.pose(quaternion=q[i], translation=t[i]))
    wxyz = np.hstack([t, q])
    xyzw = np.hstack([t, q[:, 1:], q[:, :1]])
    ref = proximity.distance_many(bunny, I4, teapot, matrices)
    for rows, order in ((wxyz, "wxyz"), (xyzw, "xyzw")):
        assert proximity.distance_many(bunny, I4, teapot, rows, order=order) == ref
        assert np.array_equal(proximity.collide_many(bunny, rows, teapot, I4, order=order),
                              proximity.collide_many(bunny, matrices, teapot, I4))
    assert np.count_nonzero(ref.distance == 0) > 10  # the sweep has contacts to compare


@pytest.fixture(scope="module")
def ten_thousand():
    return random_poses(10_000, 11, spread=0.04), random_poses(10_000, 12, spread=0.04)


def test_clearance_zero_is_the_first_contact_at_ten_thousand_poses(shipped, ten_thousand):
    bunny, teapot = shipped
    pa, pb = ten_thousand
    counts, first = proximity.collide_many(bunny, pa, teapot, pb, max_pairs=1, return_first_pair=True)
    at_zero = proximity.clearance_many(bunny, pa, teapot, pb, 0.0, return_witness=True)
    assert 1000 < np.count_nonzero(counts) < 9000  # both answers well represented
    assert np.array_equal(at_zero.below, counts > 0)
    assert np.array_equal(proximity.clearance_many(bunny, pa, teapot, pb, 0.0), counts > 0)
    assert np.array_equal(at_zero.face_a, first[:, 0]) and np.array_equal(at_zero.face_b, first[:, 1])
    for i in range(0, 10_000, 37):
        single = proximity.collide(bunny, pa[i], teapot, pb[i], max_pairs=1)
        c = proximity.clearance(bunny, pa[i], teapot, pb[i], 0.0)
        assert c.below == (len(single) == 1)
        assert (c.face_a, c.face_b) == (tuple(single[0]) if c.below else (-1, -1))


def test_batch_witnesses_equal_the_single_queries(shipped):
    bunny, teapot = shipped
    pa, pb = random_poses(400, 21, spread=0.03), random_poses(400, 22, spread=0.03)
    counts, first = proximity.collide_many(bunny, pa, teapot, pb, return_first_pair=True, threads=3)
    witness = proximity.clearance_many(bunny, pa, teapot, pb, 0.004, return_witness=True, threads=3)
    many = proximity.distance_many(bunny, pa, teapot, pb, threads=3)
    assert first.dtype == np.int32 and first.shape == (400, 2) and witness.below.dtype == np.bool_
    assert 0 < np.count_nonzero(witness.below) < 400 and 0 < np.count_nonzero(counts) < 400
    for i in range(400):
        pairs = proximity.collide(bunny, pa[i], teapot, pb[i])
        assert counts[i] == len(pairs) and first[i].tolist() == (pairs[0].tolist() if len(pairs) else [-1, -1])
        c = proximity.clearance(bunny, pa[i], teapot, pb[i], 0.004)
        assert witness.below[i] == c.below and same_bits(witness.distance[i], c.distance)
        assert (witness.face_a[i], witness.face_b[i], witness.bv_tests[i], witness.tri_tests[i]) == (
            c.face_a, c.face_b, c.bv_tests, c.tri_tests)
        for field in ("point_a", "point_b", "local_a", "local_b"):
            single = getattr(c, field)
            row = getattr(witness, field)[i]
            assert same_bits(row, single) if c.below else (single is None and np.isnan(row).all())
        d = proximity.distance(bunny, pa[i], teapot, pb[i])
        assert same_bits(many.distance[i], d.distance) and same_bits(many.point_a[i], d.point_a)
        assert (many.face_a[i], many.face_b[i], many.bv_tests[i]) == (d.face_a, d.face_b, d.bv_tests)


def test_contact_first_answers_zero_with_a_touching_pair_and_is_the_descent_apart(shipped):
    bunny, teapot = shipped
    pa, pb = random_poses(300, 31, spread=0.03), random_poses(300, 32, spread=0.03)
    touching = 0
    for i in range(300):
        quick = proximity.distance(bunny, pa[i], teapot, pb[i])
        plain = proximity.distance(bunny, pa[i], teapot, pb[i], contact_first=False)
        pairs = proximity.collide(bunny, pa[i], teapot, pb[i])
        if len(pairs):
            touching += 1
            # The first pair the collision test reports, a point on each of its two triangles (the
            # points need not coincide).
            assert quick.distance == 0 and plain.distance == 0
            assert (quick.face_a, quick.face_b) == tuple(pairs[0])
            for mesh, face, local in ((bunny, quick.face_a, quick.local_a), (teapot, quick.face_b, quick.local_b)):
                a, b, c = mesh.vertices[mesh.faces[face]]
                normal = np.cross(b - a, c - a)
                assert abs(np.dot(local - a, normal)) <= 1e-12 * np.linalg.norm(normal)
        else:
            assert same_bits(quick.distance, plain.distance) and same_bits(quick.point_a, plain.point_a)
            assert (quick.face_a, quick.face_b) == (plain.face_a, plain.face_b)
            assert quick.bv_tests >= plain.bv_tests  # the collision test's work is counted too
    assert 30 < touching < 270


def result_cases(shipped):
    """One result of every type the package returns, the NaN answer among them."""
    bunny, teapot = shipped
    apart = posed(rotation(0.5), (0.2, 0, 0))
    nan = posed(np.eye(3), (math.nan, 0, 0))
    poses = np.stack([apart, I4, apart])
    cache = proximity.DistanceCache()
    proximity.distance(bunny, I4, teapot, apart, cache=cache)
    return [
        ("DistanceResult", proximity.distance(bunny, I4, teapot, apart)),
        ("DistanceResult at contact", proximity.distance(bunny, I4, teapot, I4)),
        ("DistanceResult of a NaN pose", proximity.distance(bunny, I4, teapot, nan)),
        ("ClearanceResult below", proximity.clearance(bunny, I4, teapot, I4, 0.01)),
        ("ClearanceResult not below", proximity.clearance(bunny, I4, teapot, apart, 0.01)),
        ("DistanceManyResult", proximity.distance_many(bunny, I4, teapot, poses)),
        ("ClearanceManyResult", proximity.clearance_many(bunny, I4, teapot, poses, 0.01, return_witness=True)),
        ("DistanceCache", cache),
    ]


def test_every_result_pickles_and_compares_equal(shipped):
    cases = result_cases(shipped)
    for name, result in cases:
        for protocol in (0, 2, pickle.HIGHEST_PROTOCOL):
            again = pickle.loads(pickle.dumps(result, protocol=protocol))
            assert type(again) is type(result) and again == result, name
            assert repr(again) == repr(result), name
    # Equality looks at the answers: results of different poses differ, and other types are not equal.
    values = [r for _, r in cases]
    for i, x in enumerate(values):
        for j, y in enumerate(values):
            assert (x == y) == (i == j), (cases[i][0], cases[j][0])
        assert x != (1, 2) and x != None  # noqa: E711


def test_a_mesh_pickles_with_its_face_map(square):
    quad = proximity.Mesh.from_obj(square)
    again = pickle.loads(pickle.dumps(quad))
    assert again.face_of_triangle.tolist() == [0, 0] and np.array_equal(again.faces, quad.faces)
    # A pickle of a mesh that kept no face map (vertices and faces only) still loads.
    state = (quad.vertices, quad.faces)
    old = proximity.Mesh.__new__(proximity.Mesh)
    old.__setstate__(state)
    assert old.face_of_triangle.tolist() == [0, 1]


CLASSES = [proximity.Mesh, proximity.DistanceCache, proximity.DistanceResult, proximity.ClearanceResult,
           proximity.DistanceManyResult, proximity.ClearanceManyResult]


def uses(obj):
    """Every way the package reads an object of obj's class."""
    tet = proximity.Mesh(CUBE_V, CUBE_F)
    uses = [repr, pickle.dumps, lambda o: pickle.dumps(o, protocol=0)]
    if "__eq__" in vars(type(obj)):
        uses.append(lambda o: o == o)
    for name in dir(type(obj)):
        if isinstance(getattr(type(obj), name), property):
            uses.append(lambda o, n=name: getattr(o, n))
    if isinstance(obj, proximity.Mesh):
        uses += [len, lambda o: proximity.collide(o, I4, tet, I4), lambda o: proximity.distance(tet, I4, o, I4),
                 lambda o: proximity.clearance_many(o, I4, tet, I4, 0.1)]
    if isinstance(obj, proximity.DistanceCache):
        uses += [lambda o: o.reset(), lambda o: setattr(o, "tri_a", 1),
                 lambda o: proximity.distance(tet, I4, tet, I4, cache=o),
                 lambda o: proximity.distance_many(tet, I4, tet, I4, start=o)]
    if isinstance(obj, (proximity.DistanceManyResult, proximity.ClearanceManyResult)):
        uses.append(len)
    if isinstance(obj, proximity.ClearanceResult):
        uses.append(bool)
    return uses


# Unpickling streams that make an object and never give it a state: (name, the bytes after the class).
NO_STATE = [
    ("cut after the object opcode", b")\x81."),  # EMPTY_TUPLE NEWOBJ STOP
    ("a None state", b")\x81Nb."),  # ... NONE BUILD STOP
    ("an empty tuple state", b")\x81)b."),
]


@pytest.mark.parametrize("cls", CLASSES, ids=[c.__name__ for c in CLASSES])
def test_objects_never_initialised_refuse_every_use(cls):
    made = [cls.__new__(cls)]
    global_op = b"cproximity._proximity\n" + cls.__name__.encode() + b"\n"
    for name, tail in NO_STATE:
        try:
            made.append(pickle.loads(global_op + tail))
        except (TypeError, ValueError):
            pass  # refused on unpickling: as good as refused on use
    assert len(made) >= 2  # the cut stream gives an object: it must be the one refusing
    for obj in made:
        for use in uses(obj):
            with pytest.raises(TypeError, match="never initialised"):
                use(obj)


def test_a_none_state_is_refused_on_unpickling():
    for cls in CLASSES:
        with pytest.raises(TypeError):
            pickle.loads(b"cproximity._proximity\n" + cls.__name__.encode() + b"\n)\x81Nb.")


FIFO_SCRIPT = """
import os, sys, threading
import proximity
fifo = sys.argv[1]
os.mkfifo(fifo)
def write():
    with open(fifo, "w") as f:  # blocks until from_obj opens the other end
        f.write("v 0 0 0\\nv 1 0 0\\nv 1 1 0\\nv 0 1 0\\nf 1 2 3 4\\n")
threading.Thread(target=write).start()
print(proximity.Mesh.from_obj(fifo).faces.tolist())
"""


def test_from_obj_reads_a_fifo_written_by_another_thread(tmp_path):
    # In a process of its own: were the GIL held while the open waits for the writer, the writer's
    # thread could never run, and only the timeout would end it.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(proximity.__file__)))
    try:
        done = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(tmp_path / "pipe.obj")], env=env,
                              capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("from_obj held the GIL while it waited for the FIFO's writer")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[[0, 1, 2], [0, 2, 3]]"


def test_a_path_with_a_nul_is_refused_as_open_refuses_it(tmp_path):
    real = tmp_path / "a.obj"
    real.write_text(SQUARE_OBJ)
    for path in (str(real) + "\0.obj", os.fsencode(real) + b"\0x"):
        with pytest.raises(ValueError, match="embedded null byte"):
            open(path)
        with pytest.raises(ValueError, match="embedded null byte"):
            proximity.Mesh.from_obj(path)
