"""What every kind of input gets: the forms a pose or a mesh may take give the same bits, and every
bad input is a ValueError (or OSError) that names the problem, never a crash or a silent conversion."""

import math
import os

import numpy as np
import pytest

import proximity
from conftest import same_bits

# A unit right tetrahedron, and a second one: small enough to reason about, with faces of every
# orientation.
TET_V = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
TET_F = np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]])


@pytest.fixture(scope="module")
def tet():
    return proximity.Mesh(TET_V, TET_F)


def pose(angle=0.3, t=(0.2, 0.1, -0.05)):
    c, s = math.cos(angle), math.sin(angle)
    m = np.eye(4)
    m[:3, :3] = [[c, -s, 0], [s, c, 0], [0, 0, 1]]
    m[:3, 3] = t
    return m


P = pose()
I4 = np.eye(4)


def fortran(a):
    return np.asfortranarray(a)


def strided(a):
    """The same values, every other element of a larger array."""
    big = np.zeros(a.shape[:-1] + (2 * a.shape[-1],))
    big[..., ::2] = a
    return big[..., ::2]


# Each form of one pose, all of which must answer exactly as the (4, 4) C-ordered matrix does.
POSE_FORMS = [
    ("4x4", lambda p: p),
    ("3x4", lambda p: p[:3]),
    ("R, T tuple", lambda p: (p[:3, :3], p[:3, 3])),
    ("Fortran order", fortran),
    ("transposed view", lambda p: np.ascontiguousarray(p.T).T),
    ("strided view", strided),
    ("nested lists", lambda p: p.tolist()),
    ("big-endian", lambda p: p.astype(">f8")),
]


@pytest.mark.parametrize("name,form", POSE_FORMS, ids=[n for n, _ in POSE_FORMS])
def test_every_pose_form_gives_the_same_bits(shipped, name, form):
    bunny, teapot = shipped
    pa, pb = pose(0.7, (0.01, 0.0, 0.0)), pose(-0.4, (-0.005, 0.002, 0.001))
    ref_pairs = proximity.collide(bunny, pa, teapot, pb)
    ref = proximity.distance(bunny, pa, teapot, pb + np.pad(np.full((3, 1), 0.0), ((0, 1), (3, 0))))
    assert len(ref_pairs) > 0
    assert np.array_equal(proximity.collide(bunny, form(pa), teapot, form(pb)), ref_pairs)
    r = proximity.distance(bunny, form(pa), teapot, form(pb))
    assert same_bits(r.distance, ref.distance) and same_bits(r.point_a, ref.point_a)
    batch_a = np.stack([pa, pose(), pa])
    batch_b = np.stack([pb, pb, pose()])
    forms_a = form(batch_a) if name != "R, T tuple" else (batch_a[:, :3, :3], batch_a[:, :3, 3])
    forms_b = form(batch_b) if name != "R, T tuple" else (batch_b[:, :3, :3], batch_b[:, :3, 3])
    assert np.array_equal(proximity.collide_many(bunny, forms_a, teapot, forms_b),
                          proximity.collide_many(bunny, batch_a, teapot, batch_b))


def test_mesh_arrays_in_any_layout_build_the_same_model(shipped):
    bunny, teapot = shipped
    v, f = bunny.vertices, bunny.faces
    ref = proximity.collide(bunny, I4, teapot, I4)
    for vertices, faces in [(fortran(v), f.astype(np.int64)), (strided(v), fortran(f).astype(np.uint32)),
                            (v.astype(">f8"), f.tolist())]:
        again = proximity.Mesh(vertices, faces)
        assert same_bits(again.vertices, v) and np.array_equal(again.faces, f)
        assert np.array_equal(proximity.collide(again, I4, teapot, I4), ref)


def test_non_finite_poses_answer_as_the_library_does(tet):
    bad = P.copy()
    bad[0, 3] = np.nan
    rot = P.copy()
    rot[1, 1] = np.inf
    # An infinite rotation is no rotation: refused unless check=False (a row of BAD_CALLS), it then
    # answers as the library does.
    for b in (bad, rot):
        assert proximity.collide(tet, I4, tet, b, check=False).shape == (0, 2)
        r = proximity.distance(tet, I4, tet, b, check=False)
        assert math.isnan(r.distance) and np.isnan(r.point_a).all() and (r.bv_tests, r.tri_tests) == (0, 0)
        c = proximity.clearance(tet, I4, tet, b, 1.0, check=False)
        assert not c.below and math.isnan(c.distance) and (c.face_a, c.face_b) == (-1, -1) and c.point_a is None
    many = np.stack([P, bad, P])
    assert proximity.collide_many(tet, I4, tet, many).tolist() == [len(proximity.collide(tet, I4, tet, P)), 0,
                                                                    len(proximity.collide(tet, I4, tet, P))]
    assert np.isnan(proximity.distance_many(tet, I4, tet, many).distance[1])


def test_a_cache_left_by_a_nan_pose_is_unchanged(tet):
    cache = proximity.DistanceCache()
    proximity.distance(tet, I4, tet, pose(0.1, (2, 0, 0)), cache=cache)
    before = (cache.tri_a, cache.tri_b)
    bad = P.copy()
    bad[2, 3] = np.nan
    proximity.distance(tet, I4, tet, bad, cache=cache)
    assert (cache.tri_a, cache.tri_b) == before


def test_empty_batches_give_empty_answers(tet):
    none = np.empty((0, 4, 4))
    for poses_a, poses_b in [(none, none), (none, I4), (I4, np.empty((0, 3, 4)))]:
        assert proximity.collide_many(tet, poses_a, tet, poses_b).shape == (0,)
        assert proximity.clearance_many(tet, poses_a, tet, poses_b, 0.1).dtype == np.bool_
        r = proximity.distance_many(tet, poses_a, tet, poses_b, chain_length=5)
        assert len(r) == 0 and r.point_a.shape == (0, 3)


def test_a_single_pose_is_used_for_every_pose_of_the_other_side(tet):
    many = np.stack([pose(0.1 * k, (0.3 * k, 0, 0)) for k in range(6)])
    one_side = proximity.collide_many(tet, P, tet, many)
    both = proximity.collide_many(tet, np.repeat(P[None], 6, axis=0), tet, many)
    assert np.array_equal(one_side, both) and one_side.max() > 0 and one_side.min() == 0
    assert proximity.collide_many(tet, P, tet, P).shape == (1,)


def changed(a, where, value):
    a = a.copy()
    a[where] = value
    return a


# (name, call, exception, words the message must hold)
BAD_CALLS = [
    ("float32 vertices", lambda t: proximity.Mesh(TET_V.astype(np.float32), TET_F), ValueError,
     "vertices: expected float64 numbers, got dtype float32"),
    ("vertices of shape (n, 2)", lambda t: proximity.Mesh(TET_V[:, :2], TET_F), ValueError,
     "vertices: expected shape (n, 3), got (4, 2)"),
    ("flat vertices", lambda t: proximity.Mesh(TET_V.ravel(), TET_F), ValueError, "got (12,)"),
    ("a NaN vertex", lambda t: proximity.Mesh(changed(TET_V, (1, 0), np.nan), TET_F), ValueError,
     "vertices: vertex 1 is not finite"),
    ("an infinite vertex", lambda t: proximity.Mesh(changed(TET_V, (3, 2), -np.inf), TET_F), ValueError,
     "vertices: vertex 3 is not finite"),
    ("integer vertices beyond 2**53", lambda t: proximity.Mesh(np.array([[2**53 + 1, 0, 0]] * 4), TET_F),
     ValueError, "9007199254740993 is not exact as a float64"),
    ("complex vertices", lambda t: proximity.Mesh(TET_V.astype(complex), TET_F), ValueError, "complex128"),
    ("ragged vertices", lambda t: proximity.Mesh([[0, 0, 0], [1, 0]], TET_F), ValueError,
     "vertices: expected an array of numbers"),
    ("float faces", lambda t: proximity.Mesh(TET_V, TET_F.astype(float)), ValueError,
     "faces: expected integer indices, got dtype float64"),
    ("boolean faces", lambda t: proximity.Mesh(TET_V, TET_F > 0), ValueError, "got dtype bool"),
    ("faces of four corners", lambda t: proximity.Mesh(TET_V, np.hstack([TET_F, TET_F[:, :1]])), ValueError,
     "faces: expected shape (m, 3), got (4, 4)"),
    ("a face index of -1", lambda t: proximity.Mesh(TET_V, changed(TET_F, (3, 1), -1)), ValueError,
     "faces: -1 lies outside the 4 vertices"),
    ("a face index of n", lambda t: proximity.Mesh(TET_V, changed(TET_F, (2, 2), 4)), ValueError,
     "faces: 4 lies outside the 4 vertices"),
    ("an index past int32", lambda t: proximity.Mesh(TET_V, changed(TET_F, (0, 0), 2**40)), ValueError,
     "faces: 1099511627776 lies outside"),
    ("a huge unsigned index", lambda t: proximity.Mesh(TET_V, np.full((1, 3), 2**64 - 1, np.uint64)),
     ValueError, "faces: 18446744073709551615 lies outside"),
    ("no faces", lambda t: proximity.Mesh(TET_V, np.empty((0, 3), int)), ValueError, "the mesh has no faces"),
    ("no vertices", lambda t: proximity.Mesh(np.empty((0, 3)), TET_F), ValueError, "outside the 0 vertices"),
    ("a (3, 3) pose", lambda t: proximity.collide(t, np.eye(3), t, I4), ValueError,
     "pose_a: a pose is a (4, 4) homogeneous matrix, a (3, 4) matrix [R | T] or a tuple (R, T); got shape (3, 3)"),
    ("a (4, 3) pose", lambda t: proximity.collide(t, I4, t, I4[:, :3]), ValueError, "pose_b: a pose is"),
    ("a wrong bottom row", lambda t: proximity.collide(t, I4 * 2, t, I4), ValueError,
     "pose_a: the bottom row of a (4, 4) pose must be 0 0 0 1, got 0 0 0 2"),
    ("a NaN in the bottom row", lambda t: proximity.distance(t, I4, t, changed(I4, (3, 3), np.nan)), ValueError,
     "pose_b: the bottom row of a (4, 4) pose must be 0 0 0 1, got 0 0 0 nan"),
    ("a wrong bottom row in a batch", lambda t: proximity.collide_many(t, I4, t, np.stack([I4, changed(I4, (3, 0), 1)])),
     ValueError, "poses_b[1]: the bottom row of a (4, 4) pose must be 0 0 0 1, got 1 0 0 1"),
    ("a batch to a single query", lambda t: proximity.collide(t, np.stack([I4, I4]), t, I4), ValueError,
     "got shape (2, 4, 4); the *_many functions take batches"),
    ("float32 pose", lambda t: proximity.collide(t, I4.astype(np.float32), t, I4), ValueError,
     "pose_a: expected float64 numbers, got dtype float32"),
    ("a string pose", lambda t: proximity.collide(t, "eye", t, I4), ValueError, "got dtype <U3"),
    ("an (R, T) of wrong shapes", lambda t: proximity.collide(t, (np.eye(3), np.zeros(4)), t, I4), ValueError,
     "(R, T) takes R of shape (3, 3) and T of (3,), or (N, 3, 3) and (N, 3); got (3, 3) and (4,)"),
    ("mismatched batch sizes", lambda t: proximity.collide_many(t, np.stack([I4] * 3), t, np.stack([I4] * 4)),
     ValueError, "poses_a holds 3 poses and poses_b 4"),
    ("an (R, T) batch of two sizes",
     lambda t: proximity.distance_many(t, (np.stack([np.eye(3)] * 2), np.zeros((3, 3))), t, I4), ValueError,
     "got (2, 3, 3) and (3, 3)"),
    ("a batch of (N, 4)", lambda t: proximity.collide_many(t, np.zeros((5, 4)), t, I4), ValueError,
     "and a batch N of them; got shape (5, 4)"),
    ("negative threads", lambda t: proximity.collide_many(t, I4, t, I4, threads=-1), ValueError,
     "threads: expected 0 (every core) or a positive count, got -1"),
    ("negative max_pairs", lambda t: proximity.collide(t, I4, t, I4, max_pairs=-2), ValueError,
     "max_pairs: expected 0 (every pair) or a positive limit, got -2"),
    ("a negative clearance", lambda t: proximity.clearance(t, I4, t, I4, -1e-9), ValueError,
     "clearance: expected a number >= 0, got -1.0000000000000001e-09"),
    ("a NaN clearance", lambda t: proximity.clearance_many(t, I4, t, I4, math.nan), ValueError, "got nan"),
    ("a NaN tolerance", lambda t: proximity.distance(t, I4, t, I4, rel_tol=math.nan), ValueError,
     "rel_tol: expected a number >= 0, got nan"),
    ("a negative tolerance", lambda t: proximity.distance_many(t, I4, t, I4, abs_tol=-1), ValueError,
     "abs_tol: expected a number >= 0, got -1"),
    ("a negative chain", lambda t: proximity.distance_many(t, I4, t, I4, chain_length=-1), ValueError,
     "chain_length: expected 0 or more, got -1"),
    ("a non-mesh", lambda t: proximity.collide(TET_V, I4, t, I4), TypeError, "incompatible function arguments"),
    ("a missing file", lambda t: proximity.Mesh.from_obj("/nonexistent/x.obj"), FileNotFoundError,
     "No such file or directory: '/nonexistent/x.obj'"),
    ("a zero scale", lambda t: proximity.Mesh.from_obj("bunny.obj", scale=0.0), ValueError,
     "scale: expected a finite number above 0, got 0"),
    ("a NaN scale", lambda t: proximity.Mesh.from_obj("bunny.obj", scale=math.nan), ValueError, "got nan"),
    ("a raw read with a scale", lambda t: proximity.Mesh.from_obj("bunny.obj", scale=1.0, raw=True), ValueError,
     "raw: from_obj reads coordinates as written unless placement='viewer' is given"),
    ("raw=False", lambda t: proximity.Mesh.from_obj("bunny.obj", raw=False), ValueError,
     "write placement='viewer' where raw=False was meant"),
    ("an unknown placement", lambda t: proximity.Mesh.from_obj("bunny.obj", placement="raw"), ValueError,
     "placement: expected None (coordinates as written) or 'viewer' (the viewer's placement), got 'raw'"),
    ("a path with a NUL", lambda t: proximity.Mesh.from_obj("/etc/passwd\0.obj"), ValueError, "embedded null byte"),
    ("an infinite rotation", lambda t: proximity.distance(t, I4, t, changed(I4, (1, 1), np.inf)), ValueError,
     "pose_b: the rotation is not rigid: its error inf"),
    ("a NaN rotation", lambda t: proximity.collide_many(t, changed(I4, (0, 2), np.nan), t, I4), ValueError,
     "poses_a: the rotation is not rigid: its error nan"),
    ("a (7,) pose to a single query", lambda t: proximity.collide(t, np.zeros(7), t, I4), ValueError,
     "proximity.pose(quaternion=..., translation=..., order=...) makes one from a quaternion, got shape (7,)"),
    ("(N, 7) poses with no order", lambda t: proximity.collide_many(t, np.zeros((2, 7)), t, I4), ValueError,
     "poses_a: a pose of [tx, ty, tz] and a quaternion, 7 numbers, needs order='wxyz'"),
    ("an unknown order", lambda t: proximity.distance_many(t, np.zeros((2, 7)), t, I4, order="zyxw"), ValueError,
     "order: expected 'wxyz' (scalar first) or 'xyzw' (scalar last), got 'zyxw'"),
    ("a zero quaternion in a batch", lambda t: proximity.clearance_many(
        t, np.array([[0, 0, 0, 1, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0.0]]), t, I4, 0.1, order="wxyz"), ValueError,
     "poses_a[1]: the quaternion [0, 0, 0, 0] has length 0; a rotation needs a finite length above 0"),
    ("a zero quaternion to pose()", lambda t: proximity.pose(quaternion=[0, 0, 0, 0]), ValueError,
     "quaternion: the quaternion [0, 0, 0, 0] has length 0"),
    ("an infinite quaternion", lambda t: proximity.pose(quaternion=[[1, 0, 0, 0], [np.inf, 0, 0, 0]]), ValueError,
     "quaternion[1]: the quaternion [inf, 0, 0, 0] has length inf"),
    ("a quaternion of 3", lambda t: proximity.pose(quaternion=[1, 0, 0]), ValueError,
     "quaternion: expected shape (4,) or (N, 4), got (3,)"),
    ("pose() batches of two sizes", lambda t: proximity.pose(quaternion=np.eye(4)[:2], translation=np.zeros((3, 3))),
     ValueError, "quaternion holds 2 rotations and translation 3: they pair one to one"),
    ("None for a mesh", lambda t: proximity.distance(None, I4, t, I4), TypeError, "incompatible function arguments"),
    ("a non-cache", lambda t: proximity.distance(t, I4, t, I4, cache=(0, 0)), TypeError,
     "cache: expected a proximity.DistanceCache or None"),
]


@pytest.mark.parametrize("name,call,error,words", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_inputs_are_refused_with_the_problem_named(tet, name, call, error, words):
    with pytest.raises(error) as caught:
        call(tet)
    assert words in str(caught.value)


# (name, text, what follows the file name in the message: read as written, read as the viewer does)
BAD_FILES = [
    ("a face index past the vertices", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", ":4:", ":4:"),
    ("a corner it cannot read", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 x\n", ":4:", ":4:"),
    # As written, the reader keeps the number as it is; the package names the vertex by its index.
    ("a vertex that is not finite", "v 0 0 0\nv nan 0 0\nv 0 1 0\nf 1 2 3\n", ": vertex 2 is not finite", ":2:"),
    ("no vertices at all", "# nothing\n", ": ", ": "),
]


@pytest.mark.parametrize("name,text,where,where_viewer", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_unreadable_files_name_the_file_and_line(tmp_path, name, text, where, where_viewer):
    path = tmp_path / "bad.obj"
    path.write_text(text)
    for placement, expected in ((None, where), ("viewer", where_viewer)):
        with pytest.raises(ValueError) as caught:
            proximity.Mesh.from_obj(path, placement=placement)
        assert str(caught.value).startswith(str(path) + expected)


def test_a_directory_is_refused_by_name(tmp_path):
    with pytest.raises((OSError, ValueError)) as caught:
        proximity.Mesh.from_obj(tmp_path)
    assert str(tmp_path) in str(caught.value)


def test_file_scale_and_placement_reads(tmp_path):
    path = tmp_path / "tri.obj"
    path.write_text("v 0 0 0\nv 2 0 0\nv 0 2 0\nv 0 0 2\nscale 3\nf 1 2 3 4\n")  # a quad
    written = proximity.Mesh.from_obj(os.fspath(path))
    assert written.vertices.tolist() == [[0, 0, 0], [2, 0, 0], [0, 2, 0], [0, 0, 2]]  # no scale line, no centring
    assert written.faces.tolist() == [[0, 1, 2], [0, 2, 3]] and written.face_of_triangle.tolist() == [0, 0]
    halved = proximity.Mesh.from_obj(path, scale=0.5)  # as written, every coordinate times the scale
    assert same_bits(halved.vertices, written.vertices * 0.5) and np.array_equal(halved.faces, written.faces)
    with pytest.warns(UserWarning, match=r"tri\.obj: 1 faces of more than three corners read as their first three"):
        viewer = proximity.Mesh.from_obj(path, placement="viewer")
    # The viewer's reading: the scale line, recentred, the quad's first three corners.
    assert np.allclose(viewer.vertices, (written.vertices - written.vertices.mean(axis=0)) * 3, rtol=0, atol=1e-15)
    assert viewer.faces.tolist() == [[0, 1, 2]] and viewer.triangle_count == 1
    placed = proximity.Mesh.from_obj(str(path).encode(), placement="viewer", scale=0.5, triangulate=True)
    assert np.allclose(placed.vertices, (written.vertices - written.vertices.mean(axis=0)) * 0.5, rtol=0, atol=1e-15)
    assert placed.faces.tolist() == [[0, 1, 2], [0, 2, 3]]
