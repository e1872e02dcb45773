"""load_mesh and Mesh.from_file: STL, PLY and OFF copies of an OBJ file's raw geometry give the same
triangles and, built, the same answers to the bit; the report says what the mesh is; files that cannot
be read are refused as from_obj refuses OBJ files."""

import math
import pickle
import struct

import numpy as np
import pytest

import proximity

OFFSET = np.array([0.25, 0.5, -0.125])
# A unit cube, its quads wound outward; coordinates float32 holds exactly.
CUBE = np.array([OFFSET + [(i & 1), (i >> 1) & 1, (i >> 2) & 1] for i in range(8)], dtype=np.float64)
QUADS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
FANNED = [(q[0], q[i], q[i + 1]) for q in QUADS for i in (1, 2)]


def obj_text():
    return "".join(f"v {x!r} {y!r} {z!r}\n" for x, y, z in CUBE) + "".join(
        "f " + " ".join(str(i + 1) for i in q) + "\n" for q in QUADS
    )


def off_bytes():
    text = "OFF\n8 6 0\n" + "".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in CUBE)
    return (text + "".join("4 " + " ".join(map(str, q)) + "\n" for q in QUADS)).encode()


def ply_bytes(byte_order):
    head = (
        f"ply\nformat binary_{byte_order}_endian 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
        "property float z\nproperty uchar alpha\nelement face 6\nproperty list uchar int vertex_indices\n"
        "end_header\n"
    ).encode()
    e = "<" if byte_order == "little" else ">"
    body = b"".join(struct.pack(e + "fffB", *v, 7) for v in CUBE)
    body += b"".join(struct.pack(e + "B4i", 4, *q) for q in QUADS)
    return head + body


def stl_bytes():
    out = b"solid but binary".ljust(80, b" ") + struct.pack("<I", len(FANNED))
    for t in FANNED:
        out += struct.pack("<3f", 0, 0, 0) + b"".join(struct.pack("<3f", *CUBE[i]) for i in t) + b"\0\0"
    return out


COPIES = [
    ("cube.off", off_bytes, "off", 8, 6),
    ("cube_le.ply", lambda: ply_bytes("little"), "ply-binary-le", 8, 6),
    ("cube_be.ply", lambda: ply_bytes("big"), "ply-binary-be", 8, 6),
    ("cube.stl", stl_bytes, "stl-binary", 36, 0),
]


@pytest.fixture
def cube_obj(tmp_path):
    path = tmp_path / "cube.obj"
    path.write_text(obj_text())
    return path


def triangles(vertices, faces):
    return vertices[faces]


@pytest.mark.parametrize("name, make, fmt, corners, polygons", COPIES)
def test_load_mesh_reads_each_format_with_its_report(tmp_path, name, make, fmt, corners, polygons):
    path = tmp_path / name
    path.write_bytes(make())
    vertices, faces, report = proximity.load_mesh(path)
    assert vertices.dtype == np.float64 and vertices.shape == (8, 3)
    assert faces.dtype == np.int32 and faces.shape == (12, 3)
    # The cube's own triangles, in the fanned order, whatever indices the welding gave them.
    np.testing.assert_array_equal(triangles(vertices, faces), CUBE[np.array(FANNED)])
    assert report == {
        "format": fmt,
        "vertices": 8,
        "triangles": 12,
        "vertices_merged": corners - 8,
        "polygons": polygons,
        "degenerate_faces": 0,
        "duplicate_faces": 0,
        "boundary_edges": 0,
        "non_manifold_edges": 0,
        "inconsistent_edges": 0,
        "components": 1,
        "closed": True,
        "volume": pytest.approx(1.0, rel=1e-15),
    }
    assert pickle.loads(pickle.dumps(report)) == report

    # weld=False keeps every corner the file stores apart; scale multiplies after reading.
    apart, apart_faces, apart_report = proximity.load_mesh(str(path), weld=False)
    assert apart.shape == (corners, 3) and apart_report["vertices_merged"] == 0
    np.testing.assert_array_equal(triangles(apart, apart_faces), CUBE[np.array(FANNED)])
    scaled, scaled_faces, scaled_report = proximity.load_mesh(path, scale=2.0)
    np.testing.assert_array_equal(scaled, 2.0 * vertices)
    assert scaled_report["volume"] == pytest.approx(8.0, rel=1e-15)


def test_an_open_and_an_inward_mesh_are_reported_so(tmp_path):
    quad = tmp_path / "quad.off"
    quad.write_text("OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n")
    _, _, report = proximity.load_mesh(quad)
    assert (report["closed"], report["boundary_edges"], report["volume"], report["polygons"]) == (False, 4, 0.0, 1)
    inward = tmp_path / "inward.off"
    text = "OFF\n8 6 0\n" + "".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in CUBE)
    inward.write_text(text + "".join("4 " + " ".join(map(str, reversed(q))) + "\n" for q in QUADS))
    _, _, report = proximity.load_mesh(inward)
    assert report["closed"] and report["volume"] == pytest.approx(-1.0, rel=1e-15)


@pytest.mark.parametrize("name, make, fmt, corners, polygons", COPIES)
def test_from_file_builds_the_model_from_obj_builds_from_the_same_triangles(tmp_path, cube_obj, name, make, fmt,
                                                                            corners, polygons):
    path = tmp_path / name
    path.write_bytes(make())
    got = proximity.Mesh.from_file(path)
    want = proximity.Mesh.from_obj(cube_obj)
    assert len(got) == len(want) == 12
    np.testing.assert_array_equal(triangles(got.vertices, got.faces), triangles(want.vertices, want.faces))
    # A format with faces maps each triangle to its face as from_obj does; STL stores triangles only.
    expected_faces = want.face_of_triangle if polygons else np.arange(12)
    np.testing.assert_array_equal(got.face_of_triangle, expected_faces)
    assert not got.vertices.flags.writeable
    tet = proximity.Mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1.0]]),
                         np.array([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]))
    c, s = math.cos(0.5), math.sin(0.5)
    R = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1.0]])
    for T in ([2.5, 0.75, 0.375], [0.5, 0.75, 0.125], [1.25, 0.5, 0.25]):
        pose_b = (R, np.array(T))
        a, b = proximity.distance(got, np.eye(4), tet, pose_b), proximity.distance(want, np.eye(4), tet, pose_b)
        assert (a.distance, a.face_a, a.face_b) == (b.distance, b.face_a if polygons else a.face_a, b.face_b)
        np.testing.assert_array_equal(a.point_a, b.point_a)
        np.testing.assert_array_equal(proximity.collide(got, np.eye(4), tet, pose_b),
                                      proximity.collide(want, np.eye(4), tet, pose_b))
    # Scaled as load_mesh scales, and picklable as any mesh.
    big = proximity.Mesh.from_file(path, scale=2.0)
    np.testing.assert_array_equal(big.bounds, 2.0 * got.bounds)
    again = pickle.loads(pickle.dumps(got))
    np.testing.assert_array_equal(again.face_of_triangle, got.face_of_triangle)


def test_files_that_cannot_be_read_are_refused_naming_the_file(tmp_path):
    short = tmp_path / "short.stl"
    short.write_bytes(stl_bytes()[:-10])
    bad_index = tmp_path / "bad.off"
    bad_index.write_text("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n")
    empty = tmp_path / "empty.ply"
    empty.write_bytes(b"")
    folder = tmp_path / "folder.stl"
    folder.mkdir()
    good = tmp_path / "good.off"
    good.write_bytes(off_bytes())
    cases = [
        ("a missing file", lambda: proximity.load_mesh(tmp_path / "missing.stl"), FileNotFoundError, "missing.stl"),
        ("a missing file, from_file", lambda: proximity.Mesh.from_file(tmp_path / "missing.ply"), FileNotFoundError,
         "missing.ply"),
        ("a truncated binary STL", lambda: proximity.load_mesh(short), ValueError, str(short) + ":"),
        ("an index out of range", lambda: proximity.Mesh.from_file(bad_index), ValueError, str(bad_index) + ":"),
        ("an empty file", lambda: proximity.load_mesh(empty), ValueError, str(empty) + ": is empty"),
        ("a directory", lambda: proximity.load_mesh(folder), ValueError, "is a directory"),
        ("a zero scale", lambda: proximity.load_mesh(good, scale=0.0), ValueError, "scale: expected a finite number"),
        ("a negative scale", lambda: proximity.Mesh.from_file(good, scale=-1.0), ValueError, "got -1"),
        ("a NaN scale", lambda: proximity.load_mesh(good, scale=math.nan), ValueError, "got nan"),
        ("an unknown backend", lambda: proximity.load_mesh(good, backend="trimesh"), ValueError, "'trimesh'"),
        ("a path with a NUL", lambda: proximity.load_mesh("/etc/passwd\0.stl"), ValueError, "embedded null byte"),
    ]
    for name, call, error, named in cases:
        with pytest.raises(error) as caught:
            call()
        assert named in str(caught.value), name
