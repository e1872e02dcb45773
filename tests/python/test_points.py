"""The point queries from Python and from `proximity points` and `proximity sdf`: distances against a
numpy loop over every triangle, inside and outside against known answers and a winding-number
reference on CGAL's closed meshes, the signed distance and the grid as the other answers put together,
refusals of bad input, and the memory a large batch holds."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import proximity
from conftest import BUILD, DATA, SANITIZED, same_bits

CGAL_MESHES = os.path.join(BUILD, "cgal-data", "data", "meshes")
PROGRAM = os.path.join(BUILD, "tools", "proximity")
INSIDE, OUTSIDE, SURFACE, UNDEFINED = 1, 0, 2, -1


def cube(half=1.0):
    """The closed cube [-half, half]^3, 12 triangles wound outwards."""
    v = np.array([[x, y, z] for x in (-half, half) for y in (-half, half) for z in (-half, half)], dtype=np.float64)
    f = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
                  [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
    return v, f


def cgal_mesh(name):
    path = os.path.join(CGAL_MESHES, name)
    if not os.path.exists(path):
        pytest.skip(f"{path}: CGAL's demo meshes (libcgal-demo) are not in this build")
    v, f, report = proximity.load_mesh(path)
    return v, f, report


def closest_on_segments(p, a, b):
    """The closest point to p on each segment [a[k], b[k]]; a segment of length 0 is its point."""
    ab = b - a
    length_sq = np.einsum("ij,ij->i", ab, ab)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = np.where(length_sq > 0, np.einsum("ij,ij->i", p - a, ab) / length_sq, 0.0)
    return a + np.clip(t, 0, 1)[:, None] * ab


def closest_on_triangles(p, a, b, c):
    """The closest point to p on each triangle (a[k], b[k], c[k]): the foot of the perpendicular when it
    falls inside the triangle, else the closest point of its three sides. Written independently of the
    library's region walk, and exact in its choice for degenerate triangles (a repeated corner, three
    corners on a line), which have no inside."""
    best = None
    for u, w in ((a, b), (b, c), (c, a)):
        q = closest_on_segments(p, u, w)
        if best is None:
            best = q
        else:
            closer = np.linalg.norm(q - p, axis=1) < np.linalg.norm(best - p, axis=1)
            best[closer] = q[closer]
    n = np.cross(b - a, c - a)
    n_sq = np.einsum("ij,ij->i", n, n)
    with np.errstate(divide="ignore", invalid="ignore"):
        foot = p - (np.einsum("ij,ij->i", p - a, n) / n_sq)[:, None] * n
        # The foot is inside when it lies on the inner side of all three edges.
        inside = n_sq > 0
        for u, w in ((a, b), (b, c), (c, a)):
            inside &= np.einsum("ij,ij->i", np.cross(w - u, foot - u), n) >= 0
    best[inside] = foot[inside]
    return best


def brute_distance(v, f, points):
    """Per point the least distance over every triangle, and that triangle."""
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    best, face = np.empty(len(points)), np.empty(len(points), dtype=np.int64)
    for i, p in enumerate(points):
        q = closest_on_triangles(np.broadcast_to(p, a.shape), a, b, c)
        d = np.linalg.norm(q - p, axis=1)
        face[i] = int(np.argmin(d))
        best[i] = d[face[i]]
    return best, face


def winding_numbers(v, f, points):
    """The generalised winding number of each point (1 inside, 0 outside away from the surface), from
    the triangles' solid angles (Van Oosterom and Strackee, 1983)."""
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    out = np.empty(len(points))
    for i, p in enumerate(points):
        x, y, z = a - p, b - p, c - p
        lx, ly, lz = (np.linalg.norm(u, axis=1) for u in (x, y, z))
        det = np.einsum("ij,ij->i", x, np.cross(y, z))
        div = lx * ly * lz + np.einsum("ij,ij->i", x, y) * lz + np.einsum("ij,ij->i", y, z) * lx + \
            np.einsum("ij,ij->i", z, x) * ly
        out[i] = np.sum(2 * np.arctan2(det, div)) / (4 * np.pi)
    return out


def random_soup(rng, count):
    """Triangles with corners in a unit box, a few of them degenerate (a repeated corner, a line)."""
    v = rng.uniform(-1, 1, size=(3 * count, 3))
    f = np.arange(3 * count).reshape(count, 3)
    v[3] = v[4]  # triangle 1 has two equal corners
    v[8] = 0.5 * (v[6] + v[7])  # triangle 2 is a segment
    return v, f


def rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    return proximity.pose(quaternion=q, translation=rng.uniform(-2, 2, size=3))


# ---- closest_points --------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", [1, 2, 3])
def test_closest_points_equal_the_loop_over_every_triangle(seed):
    rng = np.random.default_rng(seed)
    v, f = random_soup(rng, 40)
    mesh = proximity.Mesh(v, f)
    pose = rotation(rng)
    points_model = np.concatenate([rng.uniform(-1.5, 1.5, size=(150, 3)), v[:20], 0.5 * (v[0:40:2] + v[1:41:2])])
    points = points_model @ pose[:3, :3].T + pose[:3, 3]
    distance, closest, faces = proximity.closest_points(mesh, points, pose=pose)
    expected, expected_face = brute_distance(v, f, points_model)
    np.testing.assert_allclose(distance, expected, rtol=1e-12, atol=1e-14)
    # The named triangle is as close as the closest one (a tie may name another of equal distance).
    assert faces.dtype == np.int32 and np.all((faces >= 0) & (faces < len(f)))
    a, b, c = (v[f[faces, k]] for k in range(3))
    on_face = closest_on_triangles(points_model, a, b, c)
    np.testing.assert_allclose(np.linalg.norm(on_face - points_model, axis=1), expected, rtol=1e-12, atol=1e-14)
    # The closest point is in the world, at the reported distance from its point.
    np.testing.assert_allclose(np.linalg.norm(closest - points, axis=1), distance, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(closest, on_face @ pose[:3, :3].T + pose[:3, 3], atol=1e-12)


def test_closest_points_are_the_same_bits_at_every_thread_count_and_in_any_order():
    v, f, _ = cgal_mesh("elephant.off")
    mesh = proximity.Mesh(v, f)
    rng = np.random.default_rng(7)
    points = rng.uniform(v.min(axis=0) - 0.1, v.max(axis=0) + 0.1, size=(20000, 3))
    one = proximity.closest_points(mesh, points, threads=1)
    order = rng.permutation(len(points))
    for threads in (0, 2, 5):
        many = proximity.closest_points(mesh, points, threads=threads)
        assert all(same_bits(x, y) for x, y in zip(one[:2], many[:2])) and np.array_equal(one[2], many[2])
    shuffled = proximity.closest_points(mesh, points[order])
    assert same_bits(shuffled[0], one[0][order]) and same_bits(shuffled[1], one[1][order])


def test_max_distance_leaves_near_points_as_they_were_and_marks_far_ones():
    rng = np.random.default_rng(11)
    v, f = random_soup(rng, 30)
    mesh = proximity.Mesh(v, f)
    points = rng.uniform(-3, 3, size=(500, 3))
    full = proximity.closest_points(mesh, points)
    bound = float(np.median(full[0]))
    near = full[0] <= bound
    d, p, faces = proximity.closest_points(mesh, points, max_distance=bound)
    assert same_bits(d[near], full[0][near]) and same_bits(p[near], full[1][near])
    assert np.array_equal(faces[near], full[2][near])
    assert np.all(np.isposinf(d[~near])) and np.all(np.isnan(p[~near])) and np.all(faces[~near] == -1)
    assert 100 < np.count_nonzero(near) < 400


def test_a_point_that_is_not_finite_gets_nan_and_leaves_the_others_alone():
    v, f = cube()
    mesh = proximity.Mesh(v, f)
    points = np.array([[3.0, 0.5, 0.25], [np.nan, 0, 0], [0.1, -0.2, 0.3], [np.inf, 1, 1], [0, 0, -2.5]])
    d, p, faces = proximity.closest_points(mesh, points)
    alone = proximity.closest_points(mesh, points[[0, 2, 4]])
    assert same_bits(d[[0, 2, 4]], alone[0]) and same_bits(p[[0, 2, 4]], alone[1])
    assert np.all(np.isnan(d[[1, 3]])) and np.all(np.isnan(p[[1, 3]])) and np.all(faces[[1, 3]] == -1)
    np.testing.assert_array_equal(d[[0, 2, 4]], [2.0, 0.7, 1.5])
    sd = proximity.signed_distance(mesh, points)
    assert np.all(np.isnan(sd[[1, 3]])) and same_bits(sd[[0, 2, 4]], [2.0, -0.7, 1.5])
    sides = proximity.contains(mesh, points, return_side=True)
    np.testing.assert_array_equal(sides, [OUTSIDE, UNDEFINED, INSIDE, UNDEFINED, OUTSIDE])


# ---- contains and signed_distance -------------------------------------------------------------------

def test_contains_on_the_cube_at_known_points_on_faces_edges_and_corners():
    v, f = cube()
    mesh = proximity.Mesh(v, f)
    rng = np.random.default_rng(5)
    pose = rotation(rng)
    # A grid of step 0.5 over [-1.5, 1.5]^3: inside where every |coordinate| < 1, on the surface where
    # the largest is exactly 1; the rays of many of these points run along faces and through edges.
    axis = np.arange(-3, 4) * 0.5
    model_points = np.array(np.meshgrid(axis, axis, axis, indexing="ij")).reshape(3, -1).T
    largest = np.max(np.abs(model_points), axis=1)
    expected = np.where(largest < 1, INSIDE, np.where(largest == 1, SURFACE, OUTSIDE))
    sides = proximity.contains(mesh, model_points, return_side=True)
    assert sides.dtype == np.int8
    np.testing.assert_array_equal(sides, expected)
    inside = proximity.contains(mesh, model_points)
    assert inside.dtype == np.bool_ and np.array_equal(inside, expected == INSIDE)
    # Posed: points strictly inside or outside by a margin keep their side after the rounding of the pose.
    clear = np.abs(largest - 1) >= 0.5
    world = model_points @ pose[:3, :3].T + pose[:3, 3]
    np.testing.assert_array_equal(proximity.contains(mesh, world[clear], pose=pose, return_side=True),
                                  expected[clear])


@pytest.mark.parametrize("name", ["anchor.off", "elephant.off", "knot1.off"])
def test_contains_agrees_with_the_winding_number_on_cgal_meshes(name):
    v, f, report = cgal_mesh(name)
    assert report["closed"]
    mesh = proximity.Mesh(v, f)
    rng = np.random.default_rng(3)
    lo, hi = v.min(axis=0), v.max(axis=0)
    points = rng.uniform(lo - 0.1 * (hi - lo), hi + 0.1 * (hi - lo), size=(600, 3))
    # Points at the mesh's vertices as well: exactly on the surface.
    points = np.concatenate([points, v[rng.choice(len(v), 50, replace=False)]])
    sides = proximity.contains(mesh, points, return_side=True)
    assert np.all(sides[600:] == SURFACE)
    d = proximity.closest_points(mesh, points[:600])[0]
    diagonal = np.linalg.norm(hi - lo)
    clear = d > 1e-4 * diagonal
    w = winding_numbers(v, f, points[:600][clear])
    # Outward or inward winding: the volume's sign says which (CGAL's meshes are outward but one).
    inside_by_winding = np.abs(w) > 0.5
    assert np.all((np.abs(w) < 1e-6) | (np.abs(np.abs(w) - 1) < 1e-6))
    np.testing.assert_array_equal(sides[:600][clear] == INSIDE, inside_by_winding)
    assert 0 < np.count_nonzero(inside_by_winding) < len(w)


def test_signed_distance_is_the_distance_with_the_exact_sign():
    v, f, _ = cgal_mesh("camel.off")
    mesh = proximity.Mesh(v, f)
    rng = np.random.default_rng(9)
    points = np.concatenate([rng.uniform(v.min(axis=0), v.max(axis=0), size=(3000, 3)), v[:200]])
    sd = proximity.signed_distance(mesh, points)
    d = proximity.closest_points(mesh, points)[0]
    sides = proximity.contains(mesh, points, return_side=True)
    expected = np.where(sides == INSIDE, -d, np.where(sides == SURFACE, 0.0, d))
    assert same_bits(sd, expected)
    assert np.count_nonzero(sd < 0) > 100 and np.all(sd[3000:] == 0)
    # Beyond max_distance the sign is still decided.
    bounded = proximity.signed_distance(mesh, points, max_distance=0.01)
    far = np.abs(sd) > 0.01
    assert np.all(np.isinf(bounded[far])) and np.array_equal(bounded[far] < 0, sd[far] < 0)
    assert same_bits(bounded[~far], sd[~far])


def test_threads_sharing_a_new_mesh_get_the_serial_answers():
    # The first signed query of a mesh makes its closedness check with the GIL released; threads that
    # reach it together must each get the answer one thread alone gets.
    import threading

    v, f, _ = cgal_mesh("camel.off")
    rng = np.random.default_rng(12)
    points = rng.uniform(v.min(axis=0), v.max(axis=0), size=(20000, 3))
    expected = proximity.signed_distance(proximity.Mesh(v, f), points, threads=1)
    for _ in range(3):
        shared = proximity.Mesh(v, f)
        answers = [None] * 6
        gate = threading.Barrier(len(answers))

        def work(k):
            gate.wait()
            answers[k] = proximity.signed_distance(shared, points, threads=1 + k % 2)

        workers = [threading.Thread(target=work, args=(k,)) for k in range(len(answers))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert all(same_bits(a, expected) for a in answers)


@pytest.mark.parametrize("name", ["bunny.obj", "wt_teapot.obj"])
def test_shipped_meshes_are_answered_if_closed_and_refused_with_the_reason_if_not(name):
    v, f, report = proximity.load_mesh(os.path.join(DATA, name))
    mesh = proximity.Mesh(v, f)
    points = np.array([[0.0, 0.0, 0.0], [100.0, 0.0, 0.0]])
    if report["closed"]:
        assert proximity.contains(mesh, points)[1] == False  # noqa: E712
        return
    for query in (lambda: proximity.contains(mesh, points), lambda: proximity.signed_distance(mesh, points),
                  lambda: proximity.sdf_grid(mesh, v.min(axis=0), v.max(axis=0), (2, 2, 2))):
        with pytest.raises(ValueError, match="closed mesh.*(boundary|non-manifold|inconsistent)"):
            query()
    # The unsigned query needs no closed mesh.
    assert np.isfinite(proximity.closest_points(mesh, points)[0]).all()


def test_an_open_box_is_refused_naming_its_boundary_edges():
    v, f = cube()
    mesh = proximity.Mesh(v, f[:-1])
    with pytest.raises(ValueError, match="3 boundary edges"):
        proximity.contains(mesh, np.zeros((1, 3)))


# ---- sdf_grid ----------------------------------------------------------------------------------------

def test_sdf_grid_is_the_signed_distance_at_its_points_in_c_order():
    v, f, _ = cgal_mesh("anchor.off")
    mesh = proximity.Mesh(v, f)
    lower, upper = v.min(axis=0) - 0.05, v.max(axis=0) + 0.05
    shape = (7, 5, 9)
    grid = proximity.sdf_grid(mesh, lower, upper, shape)
    assert grid.shape == shape and grid.dtype == np.float64 and grid.flags.c_contiguous

    def axis(k):
        n, i = shape[k], np.arange(shape[k], dtype=np.float64)
        axis = (lower[k] * (n - 1 - i) + upper[k] * i) / (n - 1)
        axis[0], axis[-1] = lower[k], upper[k]
        return axis

    xs, ys, zs = np.meshgrid(axis(0), axis(1), axis(2), indexing="ij")
    points = np.stack([xs, ys, zs], axis=-1).reshape(-1, 3)
    assert points[0].tolist() == lower.tolist() and points[-1].tolist() == upper.tolist()
    assert same_bits(grid.reshape(-1), proximity.signed_distance(mesh, points))
    assert same_bits(proximity.sdf_grid(mesh, lower, upper, shape, threads=1), grid)
    # A side of one point sits at lower.
    flat = proximity.sdf_grid(mesh, lower, upper, (1, 1, 3))
    assert same_bits(flat.reshape(-1), proximity.signed_distance(mesh, np.array(
        [[lower[0], lower[1], z] for z in (lower[2], 0.5 * lower[2] + 0.5 * upper[2], upper[2])])))


@pytest.mark.parametrize("shape, message", [
    ((0, 4, 4), "every side must be 1 or more"),
    ((4, -1, 4), "every side must be 1 or more"),
    ((2**40, 2**40, 2**40), "more values than memory can address"),
    ((2**62, 4, 1), "more values than memory can address"),
    ((100000, 100000, 100000), "more than this machine's memory"),
    ((4, 4), "three integers"),
    ("abc", "three integers"),
])
def test_sdf_grid_refuses_shapes_before_allocating(shape, message):
    v, f = cube()
    with pytest.raises(ValueError, match=message):
        proximity.sdf_grid(proximity.Mesh(v, f), [-2, -2, -2], [2, 2, 2], shape)


# ---- refusals -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("points, message", [
    (np.zeros((4, 3), dtype=np.float32), "float64"),
    (np.zeros((4, 2)), r"shape \(n, 3\), got \(4, 2\)"),
    (np.zeros(3), r"shape \(n, 3\), got \(3,\)"),
    (np.zeros((2, 4, 3)), r"shape \(n, 3\)"),
    ("points", "array of numbers|float64"),
])
@pytest.mark.parametrize("query", ["closest_points", "contains", "signed_distance"])
def test_bad_points_are_value_errors_naming_them(query, points, message):
    v, f = cube()
    with pytest.raises(ValueError, match="points: .*" + message):
        getattr(proximity, query)(proximity.Mesh(v, f), points)


def test_bad_arguments_are_value_errors_and_an_empty_batch_is_empty():
    v, f = cube()
    mesh = proximity.Mesh(v, f)
    for bad in (-1.0, float("nan")):
        with pytest.raises(ValueError, match="max_distance"):
            proximity.closest_points(mesh, np.zeros((1, 3)), max_distance=bad)
    with pytest.raises(ValueError, match="threads"):
        proximity.signed_distance(mesh, np.zeros((1, 3)), threads=-2)
    with pytest.raises(ValueError, match="not rigid"):
        proximity.closest_points(mesh, np.zeros((1, 3)), pose=np.diag([2.0, 1, 1, 1]))
    with pytest.raises(ValueError, match="lower: expected finite"):
        proximity.sdf_grid(mesh, [np.nan, 0, 0], [1, 1, 1], (2, 2, 2))
    d, p, faces = proximity.closest_points(mesh, np.zeros((0, 3)))
    assert d.shape == (0,) and p.shape == (0, 3) and faces.shape == (0,)
    assert proximity.contains(mesh, np.zeros((0, 3))).shape == (0,)
    # Integers exact in float64 are taken as the rest of the module takes them.
    assert proximity.closest_points(mesh, np.array([[3, 0, 0]]))[0].tolist() == [2.0]


# ---- memory -------------------------------------------------------------------------------------------

MEMORY_SCRIPT = r"""
import sys, numpy as np, proximity
n, query = int(sys.argv[1]), sys.argv[2]
v = np.array([[x, y, z] for x in (-1.0, 1.0) for y in (-1.0, 1.0) for z in (-1.0, 1.0)])
f = np.array([[0, 1, 3], [0, 3, 2], [4, 6, 7], [4, 7, 5], [0, 4, 5], [0, 5, 1],
              [2, 3, 7], [2, 7, 6], [0, 2, 6], [0, 6, 4], [1, 5, 7], [1, 7, 3]])
mesh = proximity.Mesh(v, f)
getattr(proximity, query)(mesh, np.zeros((1000, 3)))  # the thread pool and the closed check, before
points = np.random.default_rng(1).uniform(-2, 2, size=(n, 3))
def peak():
    with open("/proc/self/status") as s:
        return next(int(l.split()[1]) * 1024 for l in s if l.startswith("VmHWM:"))
before = peak()
answer = getattr(proximity, query)(mesh, points)
out = sum(a.nbytes for a in answer) if isinstance(answer, tuple) else answer.nbytes
print(peak() - before, out)
"""


@pytest.mark.slow
@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer keeps freed blocks in quarantine and pads every block, so "
                    "a peak size under it says nothing about the module's own memory")
@pytest.mark.parametrize("query", ["closest_points", "contains", "signed_distance"])
def test_a_large_batch_holds_its_output_and_a_constant(query):
    # The peak resident size of a fresh process, measured around one call: it may grow by the answer
    # arrays and a constant, never by a copy of the points or a per-point record. The bound is checked at
    # two sizes, so a cost that grows with n shows at the larger.
    constant = 24 * 2**20
    for n in (1_000_000, 3_000_000):
        done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(n), query], capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python")), check=True)
        grown, out = map(int, done.stdout.split())
        assert grown <= out + constant, f"{query}, {n} points: the peak grew by {grown / 2**20:.1f} MB for " \
                                        f"{out / 2**20:.1f} MB of answers"


# ---- the command line ---------------------------------------------------------------------------------

def run(*args, stdin=None):
    return subprocess.run([PROGRAM, *args], input=stdin, capture_output=True, text=True)


def write_off(path, v, f):
    with open(path, "w") as out:
        out.write(f"OFF\n{len(v)} {len(f)} 0\n")
        out.writelines(" ".join(repr(float(x)) for x in p) + "\n" for p in v)
        out.writelines("3 " + " ".join(str(int(i)) for i in t) + "\n" for t in f)


@pytest.fixture
def cube_file(tmp_path):
    path = tmp_path / "cube.off"
    write_off(path, *cube())
    return str(path)


def test_points_command_answers_what_the_package_answers(tmp_path):
    v, f, _ = cgal_mesh("elephant.off")
    path = os.path.join(CGAL_MESHES, "elephant.off")
    mesh = proximity.Mesh(v, f)
    rng = np.random.default_rng(4)
    points = np.concatenate([rng.uniform(v.min(axis=0), v.max(axis=0), size=(300, 3)), v[:5]])
    text = "# x y z\n\n" + "".join("%r, %r %r\n" % tuple(p) for p in points)
    listing = tmp_path / "points.txt"
    listing.write_text(text)
    distance, closest, faces = proximity.closest_points(mesh, points)
    signed = proximity.signed_distance(mesh, points)
    sides = proximity.contains(mesh, points, return_side=True)
    names = {INSIDE: "inside", OUTSIDE: "outside", SURFACE: "surface"}
    for args, stdin in ((["--points", str(listing)], None), ([], text), (["--points", "-", "--threads", "1"], text)):
        done = run("points", path, *args, "--json", stdin=stdin)
        assert done.returncode == 0, done.stderr
        rows = [json.loads(line) for line in done.stdout.splitlines()]
        assert [r["point"] for r in rows] == list(range(len(points))) and rows[0]["line"] == 3
        assert same_bits([r["distance"] for r in rows], distance)
        assert same_bits([r["closest"] for r in rows], closest)
        assert [r["id"] for r in rows] == faces.tolist()
        assert all(r["feature"] == "vertex" for r in rows[300:])
    rows = [json.loads(line) for line in run("points", path, "--points", str(listing), "--signed", "--json")
            .stdout.splitlines()]
    assert same_bits([r["signed_distance"] for r in rows], signed)
    assert [r["side"] for r in rows] == [names[s] for s in sides]
    done = run("points", path, "--points", str(listing), "--inside")
    assert done.stdout.splitlines()[0].startswith("point=0 line=3 side=")
    assert [line.split("side=")[1] for line in done.stdout.splitlines()] == [names[s] for s in sides]
    far = [json.loads(line) for line in run("points", path, "--points", str(listing), "--max-distance", "0",
                                            "--json").stdout.splitlines()]
    assert far[0]["distance"] is None and far[0]["id"] == -1 and far[300]["distance"] == 0


@pytest.mark.parametrize("args, stdin, message", [
    (["--points", "{dir}/bad.txt"], None, "{dir}/bad.txt:2: expected 3 numbers, got 2"),
    ([], "0 0 0\n1 2 x\n", "points:2: malformed number \"x\""),
    ([], "0,,0 0\n", "points:1: a comma must stand between two numbers"),
    (["--points", "{dir}/missing.txt"], None, "{dir}/missing.txt: cannot open"),
    (["--points", "{dir}"], None, "{dir}: is a directory"),
    (["--max-distance", "-1"], "0 0 0\n", "option --max-distance: expected a distance of 0 or more"),
    (["--signed", "--inside"], "0 0 0\n", "options --signed and --inside exclude each other"),
    (["--threads", "-1"], "0 0 0\n", "option --threads"),
])
def test_points_command_refuses_bad_input_naming_where(cube_file, tmp_path, args, stdin, message):
    (tmp_path / "bad.txt").write_text("0 0 0\n1 2\n")
    args = [a.format(dir=tmp_path) for a in args]
    done = run("points", cube_file, *args, stdin=stdin)
    assert done.returncode == 2 and done.stdout == ""
    assert message.format(dir=tmp_path) in done.stderr


def test_signed_commands_refuse_an_open_mesh_with_the_reason(tmp_path):
    v, f = cube()
    path = tmp_path / "open.off"
    write_off(path, v, f[:-1])
    for args in (["points", str(path), "--signed"], ["sdf", str(path), "--shape", "2,2,2", "--out",
                                                    str(tmp_path / "g.npy")]):
        done = run(*args, stdin="0 0 0\n")
        assert done.returncode == 2 and "not a closed mesh" in done.stderr and "3 boundary edges" in done.stderr
        assert not (tmp_path / "g.npy").exists()
    # The unsigned distance needs no closed mesh.
    assert run("points", str(path), stdin="0 0 3\n").stdout.startswith("point=0 line=1 distance=2 ")


def test_sdf_command_writes_a_grid_numpy_loads_with_the_packages_bits(tmp_path):
    v, f, _ = cgal_mesh("anchor.off")
    mesh = proximity.Mesh(v, f)
    out = tmp_path / "grid.npy"
    done = run("sdf", os.path.join(CGAL_MESHES, "anchor.off"), "--shape", "6,4,5", "--pad", "0.125", "--out", str(out),
               "--json")
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)
    grid = np.load(out)
    assert grid.shape == (6, 4, 5) and grid.dtype == np.dtype("<f8") and not np.isfortran(grid)
    lower, upper = np.array(record["lower"]), np.array(record["upper"])
    assert same_bits(lower, mesh.bounds[0] - 0.125) and same_bits(upper, mesh.bounds[1] + 0.125)
    assert same_bits(grid, proximity.sdf_grid(mesh, lower, upper, (6, 4, 5)))
    assert record["min"] == grid.min() and record["max"] == grid.max() and record["inside"] == np.sum(grid < 0)
    # The header is padded so that the values start at a multiple of 64 bytes, as numpy writes it.
    raw = out.read_bytes()
    header_length = int.from_bytes(raw[8:10], "little")
    assert raw[:8] == b"\x93NUMPY\x01\x00" and (10 + header_length) % 64 == 0
    assert len(raw) == 10 + header_length + grid.size * 8


@pytest.mark.parametrize("args, message", [
    (["--shape", "0,4,4"], "option --shape"),
    (["--shape", "4,4"], "expected three sides NX,NY,NZ, got 2"),
    (["--shape", "4000000,4000000,4000000", "--out", "{dir}/g.npy"], "holds more values than memory can address"),
    (["--shape", "100000,100000,100000", "--out", "{dir}/g.npy"], "more than this machine's memory"),
    (["--shape", "4,4,4"], "sdf needs --out GRID.npy"),
    (["--out", "{dir}/g.npy"], "sdf needs --shape NX,NY,NZ"),
    (["--shape", "2,2,2", "--pad", "-1", "--out", "{dir}/g.npy"], "option --pad"),
    (["--shape", "2,2,2", "--out", "{dir}/no/such/folder/g.npy"], "{dir}/no/such/folder/g.npy: cannot write"),
])
def test_sdf_command_refuses_bad_arguments(cube_file, tmp_path, args, message):
    done = run("sdf", cube_file, *[a.format(dir=tmp_path) for a in args])
    assert done.returncode == 2 and done.stdout == "" and message.format(dir=tmp_path) in done.stderr


# ---- the examples -------------------------------------------------------------------------------------

def run_example(*args):
    from conftest import EXAMPLES

    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, args[0]), *args[1:]], capture_output=True, text=True,
                          timeout=600, env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python")))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.slow
def test_sdf_slice_draws_a_png_of_a_checked_grid(tmp_path):
    cgal_mesh("elephant.off")
    out = tmp_path / "slice.png"
    figures = run_example("sdf_slice.py", "--mesh", os.path.join(CGAL_MESHES, "elephant.off"), "--shape", "40",
                          "--out", str(out), "--json")
    assert figures["mismatches"] == 0 and figures["checked"] == 500 and max(figures["shape"]) == 40
    assert 0 < figures["inside"] < np.prod(figures["shape"])
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and out.stat().st_size > 10_000


def shape_folder(tmp_path):
    folder = tmp_path / "meshes"
    folder.mkdir()
    for name in ("anchor.off", "elephant.off", "knot1.off"):
        cgal_mesh(name)
        os.symlink(os.path.join(CGAL_MESHES, name), folder / name)
    v, f = cube()
    write_off(folder / "open_box.off", v, f[:-1])
    return folder


@pytest.mark.slow
@pytest.mark.parametrize("backend", [[], ["--dask", "local"]])
def test_shape_dataset_writes_checked_files_over_processes_or_a_local_dask_cluster(tmp_path, backend):
    if backend:
        pytest.importorskip("dask.distributed", reason="dask.distributed (python3-distributed) is not installed")
    folder, out = shape_folder(tmp_path), tmp_path / "out"
    figures = run_example("shape_dataset.py", str(folder), str(out), "--grid", "12", "--samples", "2000", "--workers",
                          "2", *backend, "--json")
    assert figures["backend"] == ("Dask (local)" if backend else "ProcessPoolExecutor")
    assert figures["written"] == ["anchor", "elephant", "knot1"] and figures["mismatches"] == []
    assert "3 boundary edges" in figures["skipped"]["open_box"]
    data = np.load(out / "elephant.npz")
    assert data["grid"].shape == (12, 12, 12) and data["points"].shape == (2000, 3)
    assert np.array_equal(data["inside"], data["sdf"] < 0) and 0 < np.count_nonzero(data["inside"]) < 2000
