// The point queries against references written here: the distance against a loop of the same
// point-triangle kernel over every triangle (to the bit, tie rule included) on the shipped meshes and
// CGAL's closed meshes; the inside test against an exact brute force (ray parity over all triangles,
// each crossing solved by Cramer's rule in GMP rationals) on lattices that put points exactly on
// corners, edges and faces and rays exactly through them; the batches and the grid against loops of
// single queries at several thread counts; and the refusals.
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "expect.h"
#include "mesh/load_mesh.h"
#include "point_descent.h"
#include "point_triangle.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "stderr_capture.h"

using namespace pqp;

namespace {

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
constexpr Real kInf = std::numeric_limits<Real>::infinity();

bool SameBits(Real a, Real b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(const Vec3& a, const Vec3& b) { return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z); }

// ---------------------------------------------------------------------------------------------
// Fixtures: closed meshes built in code.

// The cube [−1, 1]³, each face split along the diagonal through its centre, normals outward. Rays
// along the axes from the lattice points below pass exactly through those diagonals and the edges.
std::vector<TriCorners> Cube(Real half = 1) {
  auto v = [half](int i) { return Vec3{(i & 1 ? 1 : -1) * half, (i & 2 ? 1 : -1) * half, (i & 4 ? 1 : -1) * half}; };
  const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  std::vector<TriCorners> tris;
  for (const auto& q : quads) {
    tris.push_back(TriCorners{{v(q[0]), v(q[1]), v(q[2])}});
    tris.push_back(TriCorners{{v(q[0]), v(q[2]), v(q[3])}});
  }
  return tris;
}

// |x| + |y| + |z| <= 1, normals outward: its corners lie on the axes, so axis rays hit corners.
std::vector<TriCorners> Octahedron() {
  std::vector<TriCorners> tris;
  for (int s = 0; s < 8; ++s) {
    const Real sx = s & 1 ? -1 : 1, sy = s & 2 ? -1 : 1, sz = s & 4 ? -1 : 1;
    const Vec3 a{sx, 0, 0}, b{0, sy, 0}, c{0, 0, sz};
    if (sx * sy * sz > 0) {
      tris.push_back(TriCorners{{a, b, c}});
    } else {
      tris.push_back(TriCorners{{a, c, b}});
    }
  }
  return tris;
}

std::vector<TriCorners> FromLoaded(const mesh::LoadedMesh& m) {
  std::vector<TriCorners> tris;
  for (std::size_t f = 0; f < m.triangles.size() / 3; ++f) {
    TriCorners t;
    for (int k = 0; k < 3; ++k) {
      const std::size_t v = static_cast<std::size_t>(m.triangles[3 * f + k]);
      t.p[k] = Vec3{m.vertices[3 * v], m.vertices[3 * v + 1], m.vertices[3 * v + 2]};
    }
    tris.push_back(t);
  }
  return tris;
}

// CGAL's closed demo meshes the tests use (1,728 to 6,400 triangles, one of them axis-aligned).
const char* const kCgalClosed[] = {"octahedron.off", "cube-meshed.off", "elephant.off", "knot1.off", "cow.off"};

std::string CgalPath(const char* name) { return std::string(PQP_CGAL_MESHES) + "/" + name; }

bool HaveCgal() { return std::string(PQP_CGAL_MESHES).size() > 0; }

// ---------------------------------------------------------------------------------------------
// References.

// The distance query's oracle: the kernel on every triangle, keeping the first strictly smaller.
struct BruteDistance {
  Real dist_sq = kInf;
  int tri = -1;
  detail::PointTriangleResult best{};
};

BruteDistance BruteNearest(const PQP_Model& model, const Vec3& p, Real max_distance) {
  BruteDistance b;
  for (int i = 0; i < model.tri_count; ++i) {
    const detail::PointTriangleResult r = detail::ClosestPointOnTriangle(p, model.tri_array[i].corner);
    if (!(std::sqrt(r.dist_sq) <= max_distance)) continue;
    if (b.tri < 0 || r.dist_sq < b.dist_sq) {
      b.dist_sq = r.dist_sq;
      b.tri = i;
      b.best = r;
    }
  }
  return b;
}

::testing::AssertionResult MatchesBrute(const PointDistanceResult& r, const PQP_Model& model, const Mat3& R,
                                        const Vec3& T, const Vec3& world, Real max_distance) {
  const BruteDistance b = BruteNearest(model, detail::PointInModel(R, T, world), max_distance);
  if (b.tri < 0) {
    if (r.farther && r.tri == -1 && r.distance == kInf) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected farther than " << max_distance << ", got tri " << r.tri;
  }
  if (r.tri != b.tri) return ::testing::AssertionFailure() << "tri " << r.tri << " expected " << b.tri;
  if (!SameBits(r.distance, std::sqrt(b.dist_sq)))
    return ::testing::AssertionFailure() << "distance " << r.distance << " expected " << std::sqrt(b.dist_sq);
  if (!SameBits(r.closest_model, b.best.closest)) return ::testing::AssertionFailure() << "closest_model differs";
  if (!SameBits(r.closest, MxV(R, b.best.closest) + T)) return ::testing::AssertionFailure() << "closest differs";
  if (r.feature != b.best.feature || r.feature_index != b.best.feature_index)
    return ::testing::AssertionFailure() << "feature differs";
  for (int k = 0; k < 3; ++k)
    if (!SameBits(r.barycentric[k], b.best.barycentric[k]))
      return ::testing::AssertionFailure() << "barycentric " << k << " differs";
  if (r.id != model.tri_array[b.tri].id || r.farther) return ::testing::AssertionFailure() << "id or farther";
  return ::testing::AssertionSuccess();
}

// The exact inside oracle. A rational vector and the few operations it needs.
struct QVec {
  mpq_class x, y, z;
};
QVec Q(const Vec3& v) { return QVec{mpq_class(v.x), mpq_class(v.y), mpq_class(v.z)}; }
QVec Sub(const QVec& a, const QVec& b) { return QVec{a.x - b.x, a.y - b.y, a.z - b.z}; }
mpq_class QDot(const QVec& a, const QVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
QVec QCross(const QVec& a, const QVec& b) {
  return QVec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
mpq_class QDet(const QVec& u, const QVec& v, const QVec& w) { return QDot(u, QCross(v, w)); }

enum class Ref { Outside, Inside, OnSurface, Degenerate };

// Whether q lies on triangle (a, b, c) or, for a triangle without area, on one of its sides: in the
// plane and with barycentric coordinates in [0, 1], solved in rationals.
bool RefOnTriangle(const QVec& q, const QVec& a, const QVec& b, const QVec& c) {
  const QVec e1 = Sub(b, a), e2 = Sub(c, a), s = Sub(q, a);
  const QVec n = QCross(e1, e2);
  const mpq_class nn = QDot(n, n);
  if (nn == 0) {
    const QVec ends[3][2] = {{a, b}, {b, c}, {c, a}};
    for (const auto& e : ends) {
      const QVec d = Sub(e[1], e[0]), w = Sub(q, e[0]);
      const QVec cr = QCross(d, w);
      if (cr.x != 0 || cr.y != 0 || cr.z != 0) continue;
      const mpq_class t = QDot(w, d), len = QDot(d, d);
      if (len == 0 ? (w.x == 0 && w.y == 0 && w.z == 0) : (t >= 0 && t <= len)) return true;
    }
    return false;
  }
  if (QDot(n, s) != 0) return false;
  const mpq_class u = QDot(QCross(s, e2), n), v = QDot(QCross(e1, s), n);
  return u >= 0 && v >= 0 && u + v <= nn;
}

// Parity of the crossings of the ray q + t·d, t > 0, by Cramer's rule on q + t·d = a + u·e1 + v·e2;
// Degenerate when it meets a triangle's boundary ahead of q or runs in a triangle's plane.
Ref RefRay(const std::vector<Tri>& tris, const Vec3& qd, const Vec3& dd) {
  const QVec q = Q(qd), d = Q(dd);
  bool parity = false;
  for (const Tri& t : tris) {
    // An exact reject for axis rays: the ray must reach the triangle's box.
    bool reject = false;
    for (int k = 0; k < 3; ++k) {
      const Real lo = std::min({t.corner[0][k], t.corner[1][k], t.corner[2][k]});
      const Real hi = std::max({t.corner[0][k], t.corner[1][k], t.corner[2][k]});
      if (dd[k] == 0 && (qd[k] < lo || qd[k] > hi)) reject = true;
      if (dd[k] > 0 && hi < qd[k]) reject = true;
      if (dd[k] < 0 && lo > qd[k]) reject = true;
    }
    if (reject) continue;
    const QVec a = Q(t.corner[0]), e1 = Sub(Q(t.corner[1]), a), e2 = Sub(Q(t.corner[2]), a);
    const QVec n = QCross(e1, e2);
    if (n.x == 0 && n.y == 0 && n.z == 0) continue;  // no area: never crossed through an interior
    const QVec s = Sub(q, a);
    const mpq_class D = QDet(d, e1, e2);
    if (D == 0) {
      if (QDot(n, s) == 0) return Ref::Degenerate;  // the ray runs in the triangle's plane
      continue;
    }
    // [d, −e1, −e2]·(t, u, v) = −s.
    const QVec ms{-s.x, -s.y, -s.z};
    const QVec me1{-e1.x, -e1.y, -e1.z}, me2{-e2.x, -e2.y, -e2.z};
    const mpq_class den = QDet(d, me1, me2);
    const mpq_class tt = QDet(ms, me1, me2) / den, u = QDet(d, ms, me2) / den, v = QDet(d, me1, ms) / den;
    if (tt <= 0) continue;  // behind q (q on the triangle is decided before)
    if (u < 0 || v < 0 || u + v > 1) continue;
    if (u == 0 || v == 0 || u + v == 1) return Ref::Degenerate;
    parity = !parity;
  }
  return parity ? Ref::Inside : Ref::Outside;
}

PointSide BruteSide(const std::vector<Tri>& tris, const Vec3& p) {
  const QVec q = Q(p);
  for (const Tri& t : tris) {
    bool far = false;
    for (int k = 0; k < 3; ++k)
      far = far || p[k] < std::min({t.corner[0][k], t.corner[1][k], t.corner[2][k]}) ||
            p[k] > std::max({t.corner[0][k], t.corner[1][k], t.corner[2][k]});
    if (!far && RefOnTriangle(q, Q(t.corner[0]), Q(t.corner[1]), Q(t.corner[2]))) return PointSide::OnSurface;
  }
  // The axes in an order of the oracle's own, then directions of small integers.
  const Vec3 dirs[] = {{0, 0, 1}, {0, -1, 0}, {-1, 0, 0}, {0, 0, -1}, {0, 1, 0}, {1, 0, 0},
                       {3, 5, 7}, {-7, 2, 11}, {13, -3, 5}, {2, 17, -9}};
  for (const Vec3& d : dirs) {
    const Ref r = RefRay(tris, p, d);
    if (r == Ref::Inside) return PointSide::Inside;
    if (r == Ref::Outside) return PointSide::Outside;
  }
  ADD_FAILURE() << "the oracle found no clean ray";
  return PointSide::Undefined;
}

// Points on the lattice of step `step` over [−reach, reach]³: corners, edge points, face points and
// points whose axis rays run through edges and corners of the fixtures.
std::vector<Vec3> Lattice(Real reach, Real step) {
  std::vector<Vec3> points;
  const int n = static_cast<int>(std::lround(2 * reach / step));
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j)
      for (int k = 0; k <= n; ++k) points.push_back(Vec3{-reach + i * step, -reach + j * step, -reach + k * step});
  return points;
}

const char* SideName(PointSide s) {
  switch (s) {
    case PointSide::Inside:
      return "Inside";
    case PointSide::Outside:
      return "Outside";
    case PointSide::OnSurface:
      return "OnSurface";
    case PointSide::Undefined:
      break;
  }
  return "Undefined";
}

// Point sets on a mesh: uniform in its box enlarged by 20%, near the surface (within 1e-6 of the
// diagonal of surface points), its corners exactly, and its edges' midpoints.
std::vector<Vec3> MeshPoints(const PQP_Model& model, std::size_t uniform, std::size_t near, unsigned seed) {
  Vec3 lo = model.tri_array[0].corner[0], hi = lo;
  for (int t = 0; t < model.tri_count; ++t)
    for (const Vec3& c : model.tri_array[t].corner)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], c[k]);
        hi[k] = std::max(hi[k], c[k]);
      }
  const Vec3 ext = hi - lo;
  const Real diag = std::sqrt(Dot(ext, ext));
  std::mt19937 rng(seed);
  std::uniform_real_distribution<Real> u(0, 1);
  std::vector<Vec3> points;
  for (std::size_t i = 0; i < uniform; ++i)
    points.push_back(Vec3{lo.x - 0.1 * ext.x + 1.2 * ext.x * u(rng), lo.y - 0.1 * ext.y + 1.2 * ext.y * u(rng),
                          lo.z - 0.1 * ext.z + 1.2 * ext.z * u(rng)});
  std::uniform_int_distribution<int> pick(0, model.tri_count - 1);
  for (std::size_t i = 0; i < near; ++i) {
    const Tri& t = model.tri_array[pick(rng)];
    Real b0 = u(rng), b1 = u(rng);
    if (b0 + b1 > 1) {
      b0 = 1 - b0;
      b1 = 1 - b1;
    }
    const Vec3 s = t.corner[0] + (t.corner[1] - t.corner[0]) * b0 + (t.corner[2] - t.corner[0]) * b1;
    points.push_back(s + Vec3{u(rng) - 0.5, u(rng) - 0.5, u(rng) - 0.5} * (2e-6 * diag));
  }
  for (int t = 0; t < model.tri_count && points.size() < uniform + near + 400; t += 7) {
    points.push_back(model.tri_array[t].corner[t % 3]);
    points.push_back((model.tri_array[t].corner[0] + model.tri_array[t].corner[1]) * 0.5);
  }
  return points;
}

Mat3 SomePose(std::mt19937& rng, Vec3& T) {
  std::uniform_real_distribution<Real> u(-2, 2);
  T = Vec3{u(rng), u(rng), u(rng)};
  return RandomRotation(rng);
}

// ---------------------------------------------------------------------------------------------
// The kernel.

struct KernelCase {
  const char* name;
  Vec3 p;
  PointFeature feature;
  int index;
  Vec3 closest;
};
// Triangle (0,0,0), (2,0,0), (0,2,0): one case in each of the seven regions, and one above the face.
const KernelCase kKernelCases[] = {
    {"beyond corner 0", {-1, -1, 1}, PointFeature::Vertex, 0, {0, 0, 0}},
    {"beyond corner 1", {3, -0.5, 0}, PointFeature::Vertex, 1, {2, 0, 0}},
    {"beyond corner 2", {-0.5, 3, 2}, PointFeature::Vertex, 2, {0, 2, 0}},
    {"beside edge 0", {1, -1, 0.5}, PointFeature::Edge, 0, {1, 0, 0}},
    {"beside edge 1", {2, 2, 0}, PointFeature::Edge, 1, {1, 1, 0}},
    {"beside edge 2", {-3, 0.5, 0}, PointFeature::Edge, 2, {0, 0.5, 0}},
    {"above the face", {0.5, 0.5, 4}, PointFeature::Face, 0, {0.5, 0.5, 0}},
};

TEST(PointTriangle, EachRegionGivesItsFeature) {
  const Vec3 t[3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
  for (const KernelCase& c : kKernelCases) {
    SCOPED_TRACE(c.name);
    const detail::PointTriangleResult r = detail::ClosestPointOnTriangle(c.p, t);
    EXPECT_EQ(r.feature, c.feature);
    EXPECT_EQ(r.feature_index, c.index);
    EXPECT_TRUE(ExpectVecNear(r.closest, c.closest, 1e-15));
    const Vec3 d = c.p - c.closest;
    EXPECT_NEAR(r.dist_sq, Dot(d, d), 1e-14);
  }
}

TEST(PointTriangle, ClosestPointIsNearestOnRandomAndDegenerateTriangles) {
  // Rounding of squared distances of a few units, slivers (2e-9 wide) included.
  constexpr Real kTolerance = 1e-12;
  // Self-consistency on soups with degenerate triangles: the closest point is the barycentric
  // combination, no sampled point of the triangle is nearer, and the feature matches the
  // coordinates (a corner has a 1, an edge a 0 off it).
  std::mt19937 rng(31);
  const std::vector<TriCorners> soup = RandomSoupWithSlivers(rng, 400, 2.0, Vec3{0, 0, 0});
  std::uniform_real_distribution<Real> u(-2, 2), w(0, 1);
  for (const TriCorners& t : soup) {
    for (int trial = 0; trial < 10; ++trial) {
      const Vec3 p{u(rng), u(rng), u(rng)};
      const detail::PointTriangleResult r = detail::ClosestPointOnTriangle(p, t.p);
      ASSERT_TRUE(std::isfinite(r.dist_sq));
      const Vec3 combo = t.p[0] * r.barycentric[0] + t.p[1] * r.barycentric[1] + t.p[2] * r.barycentric[2];
      ASSERT_TRUE(ExpectVecNear(r.closest, combo, 1e-12));
      for (int k = 0; k < 3; ++k) ASSERT_GE(r.barycentric[k], -1e-12);
      ASSERT_NEAR(r.barycentric[0] + r.barycentric[1] + r.barycentric[2], 1, 1e-12);
      if (r.feature == PointFeature::Vertex) {
        ASSERT_EQ(r.barycentric[r.feature_index], 1);
      }
      if (r.feature == PointFeature::Edge) {
        ASSERT_EQ(r.barycentric[(r.feature_index + 2) % 3], 0);
      }
      for (int s = 0; s < 20; ++s) {
        Real b1 = w(rng), b2 = w(rng);
        if (b1 + b2 > 1) {
          b1 = 1 - b1;
          b2 = 1 - b2;
        }
        const Vec3 q = t.p[0] + (t.p[1] - t.p[0]) * b1 + (t.p[2] - t.p[0]) * b2;
        const Vec3 d = p - q;
        ASSERT_LE(r.dist_sq, Dot(d, d) + kTolerance)
            << std::hexfloat << "p " << p.x << " " << p.y << " " << p.z << " corners " << t.p[0].x << " " << t.p[0].y
            << " " << t.p[0].z << ", " << t.p[1].x << " " << t.p[1].y << " " << t.p[1].z << ", " << t.p[2].x << " "
            << t.p[2].y << " " << t.p[2].z << " feature " << int(r.feature) << int(r.feature_index);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The distance query.

void ExpectDistanceMatchesBrute(const PQP_Model& model, const std::vector<Vec3>& model_points, unsigned seed) {
  std::mt19937 rng(seed);
  Vec3 T;
  const Mat3 R = SomePose(rng, T);
  PointCache cache;
  int failures = 0;
  for (std::size_t i = 0; i < model_points.size() && failures < 5; ++i) {
    const Vec3 world = MxV(R, model_points[i]) + T;
    PointDistanceResult r;
    ASSERT_EQ(QueryPointDistance(r, R, T, model, world, PointRequest(), cache), ResultCode::Ok);
    const ::testing::AssertionResult same = MatchesBrute(r, model, R, T, world, kInf);
    if (!same) {
      ++failures;
      ADD_FAILURE() << "point " << i << ": " << same.message();
    }
    EXPECT_EQ(cache.tri, r.tri);
  }
}

TEST(PointDistance, EqualsAllTrianglesLoopOnShippedMeshes) {
  for (const char* name : {"bunny.obj", "wt_teapot.obj"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<mesh::ObjModel> obj = LoadShippedMesh(name);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(MeshTriangles(*obj));
    ExpectDistanceMatchesBrute(*model, MeshPoints(*model, 5000, 4600, 11), 12);
  }
}

TEST(PointDistance, EqualsAllTrianglesLoopOnCgalMeshes) {
  if (!HaveCgal()) GTEST_SKIP() << "libcgal-demo is not installed";
  for (const char* name : kCgalClosed) {
    SCOPED_TRACE(name);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(FromLoaded(mesh::LoadMesh(CgalPath(name))));
    ExpectDistanceMatchesBrute(*model, MeshPoints(*model, 5000, 4600, 21), 22);
  }
}

TEST(PointDistance, TiesGoToTheSmallestIndexWhateverTheCache) {
  // The lattice on the meshed cube is equidistant from many triangles at once (corners shared by
  // six, centres of the cube's faces, points on the axes). Each warm start, including every
  // triangle of a tie, must give the brute force's choice.
  const std::vector<TriCorners> tris = Cube();
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
  const Mat3 R = Identity3();
  const Vec3 T{0, 0, 0};
  for (const Vec3& p : Lattice(2, 0.5)) {
    for (int start = 0; start < model->tri_count; ++start) {
      PointCache cache{start};
      PointDistanceResult r;
      ASSERT_EQ(QueryPointDistance(r, R, T, *model, p, PointRequest(), cache), ResultCode::Ok);
      ASSERT_TRUE(MatchesBrute(r, *model, R, T, p, kInf)) << p.x << " " << p.y << " " << p.z << " start " << start;
    }
  }
}

TEST(PointDistance, MaxDistanceStopsAtTheBoundAndOtherwiseChangesNothing) {
  const std::unique_ptr<mesh::ObjModel> obj = LoadShippedMesh("wt_teapot.obj");
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(MeshTriangles(*obj));
  const std::vector<Vec3> points = MeshPoints(*model, 1500, 500, 5);
  std::mt19937 rng(6);
  Vec3 T;
  const Mat3 R = SomePose(rng, T);
  int farther = 0, within = 0;
  for (const Vec3& mp : points) {
    const Vec3 world = MxV(R, mp) + T;
    PointCache free_cache;
    PointDistanceResult unbounded;
    ASSERT_EQ(QueryPointDistance(unbounded, R, T, *model, world, PointRequest(), free_cache), ResultCode::Ok);
    // A bound just above, exactly at, and just below the answer.
    const Real d = unbounded.distance;
    for (Real bound : {d * 2, d, std::nextafter(d, 0.0), d * 0.5}) {
      PointCache cache;
      PointDistanceResult r;
      ASSERT_EQ(QueryPointDistance(r, R, T, *model, world, PointRequest(bound), cache), ResultCode::Ok);
      ASSERT_TRUE(MatchesBrute(r, *model, R, T, world, bound));
      if (r.farther) {
        ++farther;
        EXPECT_EQ(cache.tri, 0) << "a query that finds nothing leaves the cache";
      } else {
        ++within;
        EXPECT_EQ(r.tri, unbounded.tri);
        EXPECT_TRUE(SameBits(r.distance, unbounded.distance));
        EXPECT_LE(r.tri_tests, unbounded.tri_tests + 1);
      }
    }
  }
  EXPECT_GT(farther, 0);
  EXPECT_GT(within, 0);
}

TEST(PointDistance, WarmStartAlongACoherentRunVisitsLessAndAnswersTheSame) {
  // A scan line across the bunny: each query started from the last point's triangle does less work
  // in total than cold starts, with the same answers.
  const std::unique_ptr<mesh::ObjModel> obj = LoadShippedMesh("bunny.obj");
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(MeshTriangles(*obj));
  const Mat3 R = Identity3();
  const Vec3 T{0, 0, 0};
  const Vec3 a = model->tri_array[0].corner[0] + Vec3{-0.05, 0.02, 0.01};
  const Vec3 b = model->tri_array[model->tri_count / 2].corner[1] + Vec3{0.05, -0.02, 0.03};
  long warm_work = 0, cold_work = 0;
  PointCache warm;
  for (int i = 0; i <= 500; ++i) {
    const Vec3 p = a + (b - a) * (i / 500.0);
    PointDistanceResult rw, rc;
    PointCache cold;
    QueryPointDistance(rw, R, T, *model, p, PointRequest(), warm);
    QueryPointDistance(rc, R, T, *model, p, PointRequest(), cold);
    ASSERT_EQ(rw.tri, rc.tri);
    ASSERT_TRUE(SameBits(rw.distance, rc.distance));
    warm_work += rw.bv_tests + rw.tri_tests;
    cold_work += rc.bv_tests + rc.tri_tests;
  }
  EXPECT_LT(warm_work, cold_work);
}

// ---------------------------------------------------------------------------------------------
// Closedness.

TEST(CheckClosed, AgreesWithTheMeshReportOnCgalMeshes) {
  if (!HaveCgal()) GTEST_SKIP() << "libcgal-demo is not installed";
  const char* const names[] = {"cube.off",      "octahedron.off", "tetrahedron.off", "elephant.off",
                               "cube-ouvert.off", "hole.off",     "fold.off",        "mpi.off",
                               "knot1.off",     "holes.off",      "blob.off",        "star.off"};
  int closed_count = 0, open_count = 0;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const mesh::LoadedMesh m = mesh::LoadMesh(CgalPath(name));
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(FromLoaded(m));
    ClosedMesh closed;
    StderrCapture capture;
    const ResultCode code = CheckClosed(closed, *model);
    const std::string message = capture.Take();
    EXPECT_EQ(closed.closed(), m.report.closed);
    EXPECT_EQ(code, m.report.closed ? ResultCode::Ok : ResultCode::InvalidArgument);
    if (m.report.degenerate_faces == 0) {
      EXPECT_EQ(closed.boundary_edges, m.report.boundary_edges);
      EXPECT_EQ(closed.non_manifold_edges, m.report.non_manifold_edges);
      EXPECT_EQ(closed.inconsistent_edges, m.report.inconsistent_edges);
    }
    if (m.report.closed) {
      ++closed_count;
      EXPECT_EQ(message, "");
    } else {
      ++open_count;
      EXPECT_NE(message.find("not closed"), std::string::npos) << message;
    }
  }
  EXPECT_GT(closed_count, 2);
  EXPECT_GT(open_count, 2);
}

struct OpenCase {
  const char* name;
  std::vector<TriCorners> tris;
  const char* reason;
};

TEST(CheckClosed, RefusesOpenNonManifoldAndInconsistentMeshesNamingWhy) {
  std::vector<TriCorners> missing = Cube();
  missing.pop_back();
  std::vector<TriCorners> fin = Cube();
  fin.push_back(TriCorners{{{1, -1, -1}, {1, 1, 1}, {3, 0, 0}}});  // a third triangle on a face diagonal
  std::vector<TriCorners> flipped = Cube();
  std::swap(flipped[3].p[1], flipped[3].p[2]);
  std::vector<TriCorners> two_cubes = Cube();
  for (TriCorners t : Cube()) {
    for (Vec3& c : t.p) c.x += 2;  // shares the face x = 1: its edges are used four times
    two_cubes.push_back(t);
  }
  const OpenCase cases[] = {
      {"a missing triangle", missing, "3 boundary edges (used by one triangle)"},
      {"a fin on a diagonal", fin, "2 boundary edges (used by one triangle), 1 non-manifold edge"},
      {"one triangle flipped", flipped, "3 inconsistent edges (two triangles traverse it the same way)"},
      {"two cubes sharing a face", two_cubes, "non-manifold edges (used by three or more triangles)"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(c.tris);
    ClosedMesh closed;
    StderrCapture capture;
    EXPECT_EQ(CheckClosed(closed, *model), ResultCode::InvalidArgument);
    const std::string message = capture.Take();
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_NE(closed.Reason().find(c.reason), std::string::npos) << closed.Reason();
    EXPECT_FALSE(closed.closed());
    // Every signed query refuses the mesh, names the reason, and writes nothing.
    ContainsResult cr;
    cr.rays = 77;
    StderrCapture capture2;
    EXPECT_EQ(QueryContains(cr, Identity3(), Vec3{0, 0, 0}, *model, closed, Vec3{0, 0, 0}),
              ResultCode::InvalidArgument);
    EXPECT_EQ(cr.rays, 77);
    SignedDistanceResult sr;
    sr.signed_distance = 5;
    PointCache cache;
    EXPECT_EQ(QuerySignedDistance(sr, Identity3(), Vec3{0, 0, 0}, *model, closed, Vec3{0, 0, 0}, PointRequest(),
                                  cache),
              ResultCode::InvalidArgument);
    EXPECT_EQ(sr.signed_distance, 5);
    Real out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(SignedDistanceGrid(*model, closed, Vec3{-1, -1, -1}, Vec3{1, 1, 1}, 2, 2, 2, out),
              ResultCode::InvalidArgument);
    EXPECT_EQ(out[0], 1);
    const std::string refusals = capture2.Take();
    EXPECT_NE(refusals.find("QueryContains(): the mesh is refused for inside tests, not closed"), std::string::npos)
        << refusals;
    EXPECT_NE(refusals.find(c.reason), std::string::npos) << refusals;
  }
}

TEST(CheckClosed, RefusesUnbuiltModelsAndMeshesOfAnotherModel) {
  PQP_Model fresh;
  ClosedMesh closed;
  EXPECT_EQ(CheckClosed(closed, fresh), ResultCode::ModelNotBuilt);
  EXPECT_FALSE(closed.closed());

  const std::unique_ptr<PQP_Model> cube = ModelFromTriangles(Cube());
  const std::unique_ptr<PQP_Model> octa = ModelFromTriangles(Octahedron());
  ClosedMesh of_cube;
  ASSERT_EQ(CheckClosed(of_cube, *cube), ResultCode::Ok);
  ContainsResult r;
  EXPECT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, fresh, of_cube, Vec3{0, 0, 0}), ResultCode::ModelNotBuilt);
  StderrCapture capture;
  EXPECT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, *octa, of_cube, Vec3{0, 0, 0}), ResultCode::InvalidArgument);
  EXPECT_NE(capture.Take().find("made for another model"), std::string::npos);
  // A default ClosedMesh is refused as unchecked.
  ClosedMesh never;
  StderrCapture capture2;
  EXPECT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, *cube, never, Vec3{0, 0, 0}), ResultCode::InvalidArgument);
  EXPECT_NE(capture2.Take().find("not checked"), std::string::npos);
  // Moving keeps it usable.
  ClosedMesh moved = std::move(of_cube);
  EXPECT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, *cube, moved, Vec3{0, 0, 0}), ResultCode::Ok);
  EXPECT_EQ(r.side, PointSide::Inside);
}

// ---------------------------------------------------------------------------------------------
// The inside test.

void ExpectSidesMatchBrute(const PQP_Model& model, const ClosedMesh& closed, const std::vector<Vec3>& points,
                           int* retried = nullptr, int* on_surface = nullptr) {
  const std::vector<Tri> tris(model.tri_array, model.tri_array + model.tri_count);
  int failures = 0;
  for (const Vec3& p : points) {
    ContainsResult r;
    ASSERT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, model, closed, p), ResultCode::Ok);
    const PointSide expected = BruteSide(tris, p);
    if (r.side != expected && failures++ < 5)
      ADD_FAILURE() << "(" << p.x << ", " << p.y << ", " << p.z << "): " << SideName(r.side) << ", expected "
                    << SideName(expected);
    if (retried != nullptr) *retried += r.rays > 1;
    if (on_surface != nullptr) *on_surface += expected == PointSide::OnSurface;
  }
  EXPECT_EQ(failures, 0);
}

// Points from which the inside test's first ray runs exactly through one of `targets` at a quarter,
// a half and one whole of its length: the ray's coordinates have 22 significant bits and the
// lattice's few, so q + s·d = target holds exactly. The first ray's signs depend on q, so each of the
// eight sign patterns is tried and the points whose first ray it is are kept.
std::vector<Vec3> FirstRayThrough(const ClosedMesh& closed, const std::vector<Vec3>& targets) {
  const Vec3 d0 = pqp::detail::InsideRayDirection(0);
  std::vector<Vec3> points;
  for (const Vec3& v : targets)
    for (const Real s : {0.25, 0.5, 1.0})
      for (int signs = 0; signs < 8; ++signs) {
        const Vec3 d{signs & 1 ? -std::fabs(d0.x) : std::fabs(d0.x), signs & 2 ? -std::fabs(d0.y) : std::fabs(d0.y),
                     signs & 4 ? -std::fabs(d0.z) : std::fabs(d0.z)};
        const Vec3 q{v.x - s * d.x, v.y - s * d.y, v.z - s * d.z};
        EXPECT_TRUE(q.x + s * d.x == v.x && q.y + s * d.y == v.y && q.z + s * d.z == v.z) << "not exact";
        const Vec3 first = pqp::detail::InsideRay(*closed.Data(), q, 0);
        if (first.x == d.x && first.y == d.y && first.z == d.z) points.push_back(q);
      }
  return points;
}

TEST(Contains, LatticeOnCubeAndOctahedronMatchesExactBruteForce) {
  // Step 0.25 over [−1.5, 1.5]³: corners, edge and face points, points in the faces' planes beside
  // them; then the points whose first ray runs exactly through the lattice points on the surface,
  // the corners and edges among them.
  const std::vector<Vec3> lattice = Lattice(1.5, 0.25);
  struct Fixture {
    const char* name;
    std::vector<TriCorners> tris;
    bool is_cube;
  };
  const Fixture fixtures[] = {
      {"cube", Cube(), true}, {"octahedron", Octahedron(), false}, {"small cube", Cube(0.75), true}};
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(f.tris);
    ClosedMesh closed;
    ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
    int retried = 0, on_surface = 0;
    ExpectSidesMatchBrute(*model, closed, lattice, &retried, &on_surface);
    // The lattice reaches the points on the surface.
    EXPECT_GT(on_surface, 20);
    const std::vector<Tri> tris(model->tri_array, model->tri_array + model->tri_count);
    std::vector<Vec3> on;
    for (const Vec3& v : lattice)
      if (BruteSide(tris, v) == PointSide::OnSurface) on.push_back(v);
    int through_retried = 0;
    const std::vector<Vec3> through = FirstRayThrough(closed, on);
    ExpectSidesMatchBrute(*model, closed, through, &through_retried);
    if (f.is_cube) {
      // The rays through corners and edges are given up and cast again.
      EXPECT_GT(through.size(), 100u);
      EXPECT_GT(through_retried, 20);
    } else {
      // Every edge of the octahedron lies in a plane through its centre, and a first ray never
      // heads towards the plane through the centre of the box it starts in: no first ray meets one.
      EXPECT_EQ(through_retried, 0);
    }
  }
}

TEST(Contains, RaysThroughCornersAndEdgesAreCastAgain) {
  // The centre, whose six axis rays all end in corners, and (0.25, 0.25, 0), whose +x ray meets the
  // edge from (1, 0, 0) to (0, 1, 0), beside points on corners, edges and faces.
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Octahedron());
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  const struct {
    Vec3 p;
    PointSide side;
  } cases[] = {{{0, 0, 0}, PointSide::Inside},         {{0.25, 0.25, 0}, PointSide::Inside},
               {{-2, 0, 0}, PointSide::Outside},       {{0, 0.5, 0.5}, PointSide::OnSurface},
               {{0.25, 0.25, 0.5}, PointSide::OnSurface}, {{0, 0, 1}, PointSide::OnSurface},
               {{-3, 0.5, 0.5}, PointSide::Outside}};
  const std::vector<Tri> tris(model->tri_array, model->tri_array + model->tri_count);
  for (const auto& c : cases) {
    ContainsResult r;
    ASSERT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, *model, closed, c.p), ResultCode::Ok);
    EXPECT_EQ(r.side, c.side) << c.p.x << " " << c.p.y << " " << c.p.z;
    ASSERT_EQ(BruteSide(tris, c.p), c.side);
  }
  // Points inside the cube whose first ray meets a corner or an edge exactly (the octahedron's
  // edges lie in its centre planes, which no first ray heads for): each needs a second ray, and
  // gets the brute-force side.
  const std::unique_ptr<PQP_Model> cube = ModelFromTriangles(Cube());
  ClosedMesh cube_closed;
  ASSERT_EQ(CheckClosed(cube_closed, *cube), ResultCode::Ok);
  const std::vector<Tri> cube_tris(cube->tri_array, cube->tri_array + cube->tri_count);
  const std::vector<Vec3> targets = {{1, 1, 1}, {-1, 1, -1}, {1, 1, 0.5}, {-1, 0.5, 1}, {0.25, -1, -1}};
  const std::vector<Vec3> through = FirstRayThrough(cube_closed, targets);
  EXPECT_GE(through.size(), targets.size());
  for (const Vec3& q : through) {
    ContainsResult r;
    ASSERT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, *cube, cube_closed, q), ResultCode::Ok);
    EXPECT_EQ(r.side, PointSide::Inside) << q.x << " " << q.y << " " << q.z;
    EXPECT_EQ(BruteSide(cube_tris, q), PointSide::Inside) << q.x << " " << q.y << " " << q.z;
    EXPECT_GT(r.rays, 1) << q.x << " " << q.y << " " << q.z;
  }
}

TEST(Contains, RayDirectionsAvoidAxesPlanesAndDiagonals) {
  // A direction with a zero coordinate runs along the coordinate planes, one with two coordinates of
  // equal magnitude along their diagonals: where lattice points and machined parts put their edges.
  for (int k = 0; k < pqp::detail::kMaxInsideRays; ++k) {
    const Vec3 d = pqp::detail::InsideRayDirection(k);
    const Real m[3] = {std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)};
    for (int a = 0; a < 3; ++a) {
      ASSERT_GE(m[a], 0.25) << k;
      ASSERT_LT(m[a], 1) << k;
      ASSERT_NE(m[a], m[(a + 1) % 3]) << k;
    }
    const Vec3 again = pqp::detail::InsideRayDirection(k);
    ASSERT_TRUE(again.x == d.x && again.y == d.y && again.z == d.z);
  }
}

TEST(Contains, CgalMeshesMatchExactBruteForce) {
  if (!HaveCgal()) GTEST_SKIP() << "libcgal-demo is not installed";
  for (const char* name : kCgalClosed) {
    SCOPED_TRACE(name);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(FromLoaded(mesh::LoadMesh(CgalPath(name))));
    ClosedMesh closed;
    ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
    int on_surface = 0;
    ExpectSidesMatchBrute(*model, closed, MeshPoints(*model, 600, 300, 41), nullptr, &on_surface);
    EXPECT_GT(on_surface, 0) << "the corners are on the surface";
  }
}

TEST(Contains, PoseMapsThePointAsTheDistanceQueryDoes) {
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Cube());
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  std::mt19937 rng(8);
  std::uniform_real_distribution<Real> u(-1.6, 1.6);
  const std::vector<Tri> tris(model->tri_array, model->tri_array + model->tri_count);
  for (int i = 0; i < 300; ++i) {
    Vec3 T;
    const Mat3 R = SomePose(rng, T);
    const Vec3 world{u(rng), u(rng), u(rng)};
    ContainsResult r;
    ASSERT_EQ(QueryContains(r, R, T, *model, closed, world), ResultCode::Ok);
    EXPECT_EQ(r.side, BruteSide(tris, detail::PointInModel(R, T, world)));
  }
}

// ---------------------------------------------------------------------------------------------
// Signed distance, non-finite points, batches and the grid.

TEST(SignedDistance, IsTheDistanceSignedByTheSide) {
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Octahedron());
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  std::mt19937 rng(3);
  Vec3 T;
  const Mat3 R = SomePose(rng, T);
  int inside = 0, outside = 0, on = 0;
  std::vector<Vec3> points = Lattice(1.25, 0.25);
  for (Vec3& p : points) p = MxV(R, p) + T;
  for (const Vec3& p : points) {
    SignedDistanceResult s;
    PointCache c1, c2;
    ASSERT_EQ(QuerySignedDistance(s, R, T, *model, closed, p, PointRequest(), c1), ResultCode::Ok);
    PointDistanceResult d;
    ContainsResult in;
    QueryPointDistance(d, R, T, *model, p, PointRequest(), c2);
    QueryContains(in, R, T, *model, closed, p);
    ASSERT_EQ(s.side, in.side);
    ASSERT_EQ(s.nearest.tri, d.tri);
    ASSERT_TRUE(SameBits(s.nearest.distance, d.distance));
    ASSERT_TRUE(SameBits(s.nearest.closest, d.closest));
    switch (s.side) {
      case PointSide::Inside:
        ++inside;
        ASSERT_TRUE(SameBits(s.signed_distance, -d.distance));
        break;
      case PointSide::Outside:
        ++outside;
        ASSERT_TRUE(SameBits(s.signed_distance, d.distance));
        break;
      case PointSide::OnSurface:
        ++on;
        ASSERT_EQ(s.signed_distance, 0);
        break;
      case PointSide::Undefined:
        FAIL();
    }
  }
  EXPECT_GT(inside, 0);
  EXPECT_GT(outside, 0);
  static_cast<void>(on);
}

TEST(PointQueries, NonFinitePointsGiveNaNAndLeaveOthersAlone) {
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Cube());
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  const Vec3 bad[] = {{kNaN, 0, 0}, {0, kInf, 0}, {0, 0, -kInf}};
  for (const Vec3& p : bad) {
    PointCache cache{5};
    PointDistanceResult d;
    ASSERT_EQ(QueryPointDistance(d, Identity3(), Vec3{0, 0, 0}, *model, p, PointRequest(), cache), ResultCode::Ok);
    EXPECT_TRUE(std::isnan(d.distance));
    EXPECT_TRUE(std::isnan(d.closest.x));
    EXPECT_EQ(d.tri, -1);
    EXPECT_EQ(d.feature, PointFeature::None);
    EXPECT_EQ(cache.tri, 5);
    ContainsResult c;
    ASSERT_EQ(QueryContains(c, Identity3(), Vec3{0, 0, 0}, *model, closed, p), ResultCode::Ok);
    EXPECT_EQ(c.side, PointSide::Undefined);
    SignedDistanceResult s;
    ASSERT_EQ(QuerySignedDistance(s, Identity3(), Vec3{0, 0, 0}, *model, closed, p, PointRequest(), cache),
              ResultCode::Ok);
    EXPECT_TRUE(std::isnan(s.signed_distance));
  }
  // In a batch, the bad points' entries are NaN and every other entry is its single query's answer.
  std::vector<Real> pts = {0.5, 0.25, 0, kNaN, 1, 1, 3, 0, 0, 0, kInf, 0, -0.5, 2, 0.125};
  const std::size_t n = pts.size() / 3;
  std::vector<Real> dist(n), closest(3 * n);
  std::vector<PointSide> side(n);
  PointBatchOutput out;
  out.distance = dist.data();
  out.closest = closest.data();
  out.side = side.data();
  ASSERT_EQ(SignedDistanceBatch(*model, closed, Identity3(), Vec3{0, 0, 0}, pts.data(), n, PointRequest(), out),
            ResultCode::Ok);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 p{pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]};
    SignedDistanceResult s;
    PointCache cache;
    QuerySignedDistance(s, Identity3(), Vec3{0, 0, 0}, *model, closed, p, PointRequest(), cache);
    EXPECT_TRUE(SameBits(dist[i], s.signed_distance) || (std::isnan(dist[i]) && std::isnan(s.signed_distance)));
    EXPECT_EQ(side[i], s.side);
    EXPECT_EQ(std::isnan(dist[i]), i == 1 || i == 3);
  }
}

// Every output of a batch, as bytes, for comparing runs.
struct BatchBytes {
  std::vector<Real> distance, closest, closest_model, barycentric;
  std::vector<std::int32_t> id, tri;
  std::vector<PointFeature> feature;
  std::vector<std::int8_t> feature_index;
  std::vector<PointSide> side;

  explicit BatchBytes(std::size_t n)
      : distance(n), closest(3 * n), closest_model(3 * n), barycentric(3 * n), id(n), tri(n), feature(n),
        feature_index(n), side(n) {}
  PointBatchOutput Output() {
    PointBatchOutput o;
    o.distance = distance.data();
    o.closest = closest.data();
    o.closest_model = closest_model.data();
    o.barycentric = barycentric.data();
    o.id = id.data();
    o.tri = tri.data();
    o.feature = feature.data();
    o.feature_index = feature_index.data();
    o.side = side.data();
    return o;
  }
  bool operator==(const BatchBytes& o) const {
    auto same = [](const auto& a, const auto& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    return same(distance, o.distance) && same(closest, o.closest) && same(closest_model, o.closest_model) &&
           same(barycentric, o.barycentric) && same(id, o.id) && same(tri, o.tri) && same(feature, o.feature) &&
           same(feature_index, o.feature_index) && same(side, o.side);
  }
};

TEST(PointBatches, SameBitsAtEveryThreadCountAndChainAsSingleQueries) {
  const std::unique_ptr<mesh::ObjModel> obj = LoadShippedMesh("bunny.obj");
  const std::unique_ptr<PQP_Model> bunny = ModelFromTriangles(MeshTriangles(*obj));
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Subdivide(Octahedron(), 3));
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  std::mt19937 rng(77);
  Vec3 T;
  const Mat3 R = SomePose(rng, T);
  std::vector<Real> pts;
  for (const Vec3& p : MeshPoints(*model, 3000, 1500, 9)) {
    const Vec3 w = MxV(R, p) + T;
    pts.insert(pts.end(), {w.x, w.y, w.z});
  }
  const std::size_t n = pts.size() / 3;
  // The single queries on the caller's thread.
  BatchBytes single(n), single_unsigned(n);
  std::vector<PointSide> single_sides(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 p{pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]};
    PointCache cache;
    SignedDistanceResult s;
    QuerySignedDistance(s, R, T, *model, closed, p, PointRequest(), cache);
    single.distance[i] = s.signed_distance;
    single.side[i] = s.side;
    single_sides[i] = s.side;
    for (BatchBytes* b : {&single, &single_unsigned}) {
      for (int k = 0; k < 3; ++k) {
        b->closest[3 * i + k] = s.nearest.closest[k];
        b->closest_model[3 * i + k] = s.nearest.closest_model[k];
        b->barycentric[3 * i + k] = s.nearest.barycentric[k];
      }
      b->id[i] = s.nearest.id;
      b->tri[i] = s.nearest.tri;
      b->feature[i] = s.nearest.feature;
      b->feature_index[i] = s.nearest.feature_index;
    }
    single_unsigned.distance[i] = s.nearest.distance;
  }
  for (int threads : {1, 4, 0}) {
    for (std::size_t chain : {std::size_t(1), std::size_t(256)}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, chain " << chain);
      PointBatchOptions options(threads);
      options.chain_length = chain;
      BatchBytes signed_out(n), unsigned_out(n);
      ASSERT_EQ(SignedDistanceBatch(*model, closed, R, T, pts.data(), n, PointRequest(), signed_out.Output(), options),
                ResultCode::Ok);
      EXPECT_TRUE(signed_out == single);
      ASSERT_EQ(PointDistanceBatch(*model, R, T, pts.data(), n, PointRequest(), unsigned_out.Output(), options),
                ResultCode::Ok);
      unsigned_out.side = single_unsigned.side;  // the distance batch writes no side
      EXPECT_TRUE(unsigned_out == single_unsigned);
      std::vector<PointSide> sides(n);
      ASSERT_EQ(ContainsBatch(*model, closed, R, T, pts.data(), n, sides.data(), options), ResultCode::Ok);
      EXPECT_TRUE(sides == single_sides);
      // Another model at the same time: the bunny, open, through the distance batch.
      BatchBytes bunny_out(64);
      ASSERT_EQ(PointDistanceBatch(*bunny, R, T, pts.data(), 64, PointRequest(), bunny_out.Output(), options),
                ResultCode::Ok);
      for (std::size_t i = 0; i < 64; ++i) {
        PointDistanceResult r;
        PointCache cache;
        QueryPointDistance(r, R, T, *bunny, Vec3{pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]}, PointRequest(), cache);
        ASSERT_TRUE(SameBits(bunny_out.distance[i], r.distance));
      }
    }
  }
}

// The batches visit their points block by block in an order of their own (along a curve through the
// block's box), carrying the warm start along it: every point must still get its single query's
// answer, written at its own index, once. The points are shuffled so that the order the batch makes
// differs from theirs; one thread sorts them as one block, more threads cut several blocks and a
// short last one. Among them: one point repeated (equal places on the curve), points that are not
// finite, and a tail of points on one plane with two of coordinate ±1e300 among them (a box of no
// depth, and one too wide to measure, whose points all share the curve's first cells).
TEST(PointBatches, CurveOrderedBlocksGiveEveryPointItsSingleQueryAnswer) {
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Subdivide(Octahedron(), 3));
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  std::mt19937 rng(31);
  Vec3 T;
  const Mat3 R = SomePose(rng, T);
  std::vector<Vec3> model_points = MeshPoints(*model, 30000, 30000, 5);
  std::shuffle(model_points.begin(), model_points.end(), rng);
  for (int k = 0; k < 40; ++k) model_points.insert(model_points.begin() + 1000 + 97 * k, model_points[17]);
  std::vector<Real> pts;
  for (const Vec3& p : model_points) {
    const Vec3 w = MxV(R, p) + T;
    pts.insert(pts.end(), {w.x, w.y, w.z});
  }
  const std::size_t bad[] = {3, 40000, 40001, 59000};
  for (std::size_t i : bad) pts[3 * i + i % 3] = i % 2 == 0 ? kNaN : -kInf;
  std::uniform_real_distribution<Real> u(-1.5, 1.5);
  for (int k = 0; k < 9000; ++k) pts.insert(pts.end(), {T.x + u(rng), T.y + u(rng), T.z + 0.25});
  pts[pts.size() - 3000] = 1e300;
  pts[pts.size() - 6001] = -1e300;
  const std::size_t n = pts.size() / 3;

  BatchBytes single(n), single_unsigned(n);
  std::vector<PointSide> single_sides(n);
  for (std::size_t i = 0; i < n; ++i) {
    PointCache cache;
    SignedDistanceResult s;
    ASSERT_EQ(QuerySignedDistance(s, R, T, *model, closed, Vec3{pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]},
                                  PointRequest(), cache),
              ResultCode::Ok);
    single.distance[i] = s.signed_distance;
    single_unsigned.distance[i] = s.nearest.distance;
    single.side[i] = single_sides[i] = s.side;
    for (BatchBytes* b : {&single, &single_unsigned}) {
      for (int k = 0; k < 3; ++k) {
        b->closest[3 * i + k] = s.nearest.closest[k];
        b->closest_model[3 * i + k] = s.nearest.closest_model[k];
        b->barycentric[3 * i + k] = s.nearest.barycentric[k];
      }
      b->id[i] = s.nearest.id;
      b->tri[i] = s.nearest.tri;
      b->feature[i] = s.nearest.feature;
      b->feature_index[i] = s.nearest.feature_index;
    }
  }
  for (std::size_t i : bad) ASSERT_TRUE(std::isnan(single.distance[i]));
  // The plane passes 0.25 from the octahedron's centre: some of its points are inside, most outside.
  const auto tail_inside = std::count(single_sides.end() - 9000, single_sides.end(), PointSide::Inside);
  EXPECT_GT(tail_inside, 0);
  EXPECT_LT(tail_inside, 4500);
  // Filled with bytes no answer has, so that a point the batch skipped shows.
  auto spoiled = [n] {
    BatchBytes b(n);
    auto fill = [](auto& v) { std::memset(v.data(), 0xA5, v.size() * sizeof(v[0])); };
    fill(b.distance), fill(b.closest), fill(b.closest_model), fill(b.barycentric), fill(b.id), fill(b.tri);
    fill(b.feature), fill(b.feature_index), fill(b.side);
    return b;
  };
  for (int threads : {1, 3, 0}) {
    for (std::size_t chain : {std::size_t(0), std::size_t(5), std::size_t(256), static_cast<std::size_t>(-1)}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, chain " << chain);
      PointBatchOptions options(threads);
      options.chain_length = chain;
      BatchBytes signed_out = spoiled(), unsigned_out = spoiled();
      ASSERT_EQ(SignedDistanceBatch(*model, closed, R, T, pts.data(), n, PointRequest(), signed_out.Output(), options),
                ResultCode::Ok);
      EXPECT_TRUE(signed_out == single);
      ASSERT_EQ(PointDistanceBatch(*model, R, T, pts.data(), n, PointRequest(), unsigned_out.Output(), options),
                ResultCode::Ok);
      unsigned_out.side = single_unsigned.side;  // the distance batch writes no side
      EXPECT_TRUE(unsigned_out == single_unsigned);
      std::vector<PointSide> sides(n, static_cast<PointSide>(0x5A));
      ASSERT_EQ(ContainsBatch(*model, closed, R, T, pts.data(), n, sides.data(), options), ResultCode::Ok);
      EXPECT_TRUE(sides == single_sides);
    }
  }
}

TEST(SignedDistanceGrid, COrderWithExactBoxFacesAndSameBitsAtEveryThreadCount) {
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Subdivide(Octahedron(), 2));
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  const Vec3 lower{-1.3, -1.1, -0.7}, upper{1.2, 1.0, 1.4};
  const std::size_t nx = 7, ny = 5, nz = 9;
  std::vector<Real> reference(nx * ny * nz);
  for (int threads : {1, 4, 0}) {
    std::vector<Real> grid(nx * ny * nz, -123);
    ASSERT_EQ(SignedDistanceGrid(*model, closed, lower, upper, nx, ny, nz, grid.data(), PointBatchOptions(threads)),
              ResultCode::Ok);
    if (threads == 1) {
      for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j)
          for (std::size_t k = 0; k < nz; ++k) {
            // The box's faces are grid planes exactly; the interior points follow the blend.
            const Real x = i == 0 ? lower.x : i == nx - 1 ? upper.x : (lower.x * (nx - 1 - i) + upper.x * i) / (nx - 1);
            const Real y = j == 0 ? lower.y : j == ny - 1 ? upper.y : (lower.y * (ny - 1 - j) + upper.y * j) / (ny - 1);
            const Real z = k == 0 ? lower.z : k == nz - 1 ? upper.z : (lower.z * (nz - 1 - k) + upper.z * k) / (nz - 1);
            SignedDistanceResult s;
            PointCache cache;
            QuerySignedDistance(s, Identity3(), Vec3{0, 0, 0}, *model, closed, Vec3{x, y, z}, PointRequest(), cache);
            const Real got = grid[(i * ny + j) * nz + k];
            ASSERT_TRUE(SameBits(got, s.signed_distance)) << i << " " << j << " " << k;
          }
      reference = grid;
    } else {
      EXPECT_EQ(std::memcmp(grid.data(), reference.data(), grid.size() * sizeof(Real)), 0);
    }
  }
}

// A side carried from the last point asks for twice the margin the argument needs, and nothing of a
// distance that is 0, not finite, or eaten by the slack; thin triangles count their height in the slack.
TEST(SignedDistance, SideCarriesOnlyWellInsideTheEmptyBall) {
  struct Case {
    Real distance, step, slack;
    bool carries;
  };
  const Case cases[] = {{1, 0.49, 0, true},   {1, 0.51, 0, false},   {1, 0.1, 0.7, true}, {1, 0.2, 0.7, false},
                        {0, 0, 0, false},     {kInf, 0.1, 0, false}, {kNaN, 0, 0, false}, {1e-300, 0, 0, false},
                        {1e-3, 4e-4, 0, true}};
  for (const Case& c : cases) {
    const Vec3 p{0.25, -0.5, 0.125};
    EXPECT_EQ(detail::SideCarries(p, c.distance, p + Vec3{0, c.step, 0}, c.slack), c.carries)
        << c.distance << " " << c.step << " " << c.slack;
  }
  const TriCorners fat{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
  const TriCorners thin{{{0, 0, 0}, {1, 0, 0}, {0.5, 1e-4, 0}}};
  EXPECT_LT(detail::SideSlack(NumberedTris({fat}).data(), 1), 1e-7);
  EXPECT_GE(detail::SideSlack(NumberedTris({fat, thin}).data(), 2), 1e-4);
}

// The signed batches carry a point's side to the next one along their order where the empty ball
// about it reaches; every carried side must be the inside test's. A slab 1e-3 thin crossed by rows
// of points 1e-4 apart, and (with CGAL's data) the slivers of a machined part with points crowded
// about them: the grid and the batch against single queries, with the carried steps counted so that
// the path is known to run.
TEST(SignedDistance, CarriedSidesAreTheInsideTestsOnThinSlabsAndSlivers) {
  std::vector<TriCorners> slab = Cube();
  for (TriCorners& t : slab)
    for (Vec3& c : t.p) c.z *= 5e-4;
  std::vector<std::pair<std::string, std::vector<TriCorners>>> meshes = {{"slab", slab}};
  if (HaveCgal()) meshes.push_back({"anchor", FromLoaded(mesh::LoadMesh(CgalPath("anchor.off")))});
  for (const auto& [name, tris] : meshes) {
    SCOPED_TRACE(name);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
    ClosedMesh closed;
    ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
    const Real slack = detail::SideSlack(model->tri_array, model->tri_count);
    // Around the thinnest triangle: its box grown by its longest side.
    int thinnest = 0;
    Real least = kInf;
    for (int i = 0; i < model->tri_count; ++i) {
      const Vec3* c = model->tri_array[i].corner;
      const Vec3 n = Cross(c[1] - c[0], c[2] - c[0]);
      const Real a = Dot(c[1] - c[0], c[1] - c[0]), b = Dot(c[2] - c[0], c[2] - c[0]);
      const Real sin_sq = Dot(n, n) / (a * b);
      if (sin_sq < least) least = sin_sq, thinnest = i;
    }
    const Vec3* c = model->tri_array[thinnest].corner;
    Vec3 lower = c[0], upper = c[0];
    for (int k = 1; k < 3; ++k) {
      lower = Vec3{std::min(lower.x, c[k].x), std::min(lower.y, c[k].y), std::min(lower.z, c[k].z)};
      upper = Vec3{std::max(upper.x, c[k].x), std::max(upper.y, c[k].y), std::max(upper.z, c[k].z)};
    }
    Real side = 0;
    for (int k = 0; k < 3; ++k) side = std::max(side, std::sqrt(Dot(c[(k + 1) % 3] - c[k], c[(k + 1) % 3] - c[k])));
    if (name == "slab") {
      lower = Vec3{-1.01, -1.01, -2e-3};
      upper = Vec3{1.01, 1.01, 3e-3};
    } else {
      lower = lower - Vec3{side, side, side};
      upper = upper + Vec3{side, side, side};
    }
    const std::size_t nx = 9, ny = 9, nz = name == "slab" ? 50 : 64;
    std::vector<Real> grid(nx * ny * nz);
    ASSERT_EQ(SignedDistanceGrid(*model, closed, lower, upper, nx, ny, nz, grid.data(), PointBatchOptions(1)),
              ResultCode::Ok);
    // The grid's coordinates: the box's faces at the ends (the slab's box ends at 0.003, which the blend
    // 0.003·49/49 does not give back), the blend between them.
    auto coord = [](Real lo, Real hi, std::size_t i, std::size_t n) {
      return i == 0 ? lo : i == n - 1 ? hi : (lo * static_cast<Real>(n - 1 - i) + hi * static_cast<Real>(i)) /
                                                 static_cast<Real>(n - 1);
    };
    std::size_t carried = 0, signs = 0;
    for (std::size_t i = 0; i < nx; ++i)
      for (std::size_t j = 0; j < ny; ++j) {
        Vec3 last{0, 0, 0};
        for (std::size_t k = 0; k < nz; ++k) {
          const Vec3 q{coord(lower.x, upper.x, i, nx), coord(lower.y, upper.y, j, ny), coord(lower.z, upper.z, k, nz)};
          SignedDistanceResult s;
          PointCache cache;
          ASSERT_EQ(QuerySignedDistance(s, Identity3(), Vec3{0, 0, 0}, *model, closed, q, PointRequest(), cache),
                    ResultCode::Ok);
          ASSERT_TRUE(SameBits(grid[(i * ny + j) * nz + k], s.signed_distance))
              << i << " " << j << " " << k << ": " << grid[(i * ny + j) * nz + k] << " against " << s.signed_distance;
          if (k > 0 && detail::SideCarries(q, s.nearest.distance, last, slack)) ++carried;
          signs += s.side == PointSide::Inside ? 1 : 0;
          last = q;
        }
      }
    EXPECT_GT(carried, nx * ny * nz / 4) << "the rows should carry most sides";
    EXPECT_GT(signs, 0u);
    // Points crowded about the thinnest triangle, 1e-9 to 1e-3 of its side off its plane on both
    // sides, through the batch (in its curve order).
    const Vec3 normal = Cross(c[1] - c[0], c[2] - c[0]) * (1 / std::sqrt(Dot(Cross(c[1] - c[0], c[2] - c[0]),
                                                                               Cross(c[1] - c[0], c[2] - c[0]))));
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<Real> u(0, 1);
    std::vector<Real> points;
    for (int n = 0; n < 4000; ++n) {
      const Real a = u(rng), b = u(rng) * (1 - a);
      const Vec3 on = c[0] + (c[1] - c[0]) * a + (c[2] - c[0]) * b;
      const Real off = (n % 2 == 0 ? 1 : -1) * side * std::pow(10.0, -9 + 6 * u(rng));
      const Vec3 p = on + normal * off;
      points.insert(points.end(), {p.x, p.y, p.z});
    }
    const std::size_t count = points.size() / 3;
    std::vector<Real> distance(count);
    std::vector<PointSide> sides(count);
    PointBatchOutput out;
    out.distance = distance.data();
    out.side = sides.data();
    ASSERT_EQ(SignedDistanceBatch(*model, closed, Identity3(), Vec3{0, 0, 0}, points.data(), count, PointRequest(), out,
                                  PointBatchOptions(1)),
              ResultCode::Ok);
    for (std::size_t n = 0; n < count; ++n) {
      ContainsResult r;
      ASSERT_EQ(QueryContains(r, Identity3(), Vec3{0, 0, 0}, *model, closed,
                              Vec3{points[3 * n], points[3 * n + 1], points[3 * n + 2]}),
                ResultCode::Ok);
      ASSERT_EQ(sides[n], r.side) << n;
    }
  }
}

TEST(PointQueries, RefuseBadArgumentsBeforeWritingAnything) {
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(Cube());
  ClosedMesh closed;
  ASSERT_EQ(CheckClosed(closed, *model), ResultCode::Ok);
  PQP_Model unbuilt;
  const Mat3 R = Identity3();
  const Vec3 T{0, 0, 0};
  const Real pts[6] = {0, 0, 0, 2, 0, 0};
  Real dist[2] = {7, 7};
  PointBatchOutput out;
  out.distance = dist;
  PointSide sides[2] = {PointSide::Inside, PointSide::Inside};
  Real grid[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  struct Misuse {
    const char* name;
    ResultCode expected;
    const char* message;
    ResultCode code;
  };
  StderrCapture capture;
  PointDistanceResult r;
  r.tri = 99;
  PointCache cache{3};
  const Misuse cases[] = {
      {"negative max_distance", ResultCode::InvalidArgument, "max_distance must be a number >= 0, got -1",
       QueryPointDistance(r, R, T, *model, Vec3{0, 0, 0}, PointRequest(-1), cache)},
      {"NaN max_distance", ResultCode::InvalidArgument, "got nan",
       QueryPointDistance(r, R, T, *model, Vec3{0, 0, 0}, PointRequest(kNaN), cache)},
      {"unbuilt model", ResultCode::ModelNotBuilt, "",
       QueryPointDistance(r, R, T, unbuilt, Vec3{0, 0, 0}, PointRequest(), cache)},
      {"negative threads", ResultCode::InvalidArgument, "threads = -2 is negative",
       PointDistanceBatch(*model, R, T, pts, 2, PointRequest(), out, PointBatchOptions(-2))},
      {"null points", ResultCode::InvalidArgument, "2 points but a null point array",
       PointDistanceBatch(*model, R, T, nullptr, 2, PointRequest(), out)},
      {"null sides", ResultCode::InvalidArgument, "2 points but a null side array",
       ContainsBatch(*model, closed, R, T, pts, 2, nullptr)},
      {"batch on unbuilt", ResultCode::ModelNotBuilt, "", ContainsBatch(unbuilt, closed, R, T, pts, 2, sides)},
      {"signed batch bad max", ResultCode::InvalidArgument, "SignedDistanceBatch(): max_distance",
       SignedDistanceBatch(*model, closed, R, T, pts, 2, PointRequest(-3), out)},
      {"grid side 0", ResultCode::InvalidArgument, "grid shape 2 x 0 x 2 has a side of 0",
       SignedDistanceGrid(*model, closed, Vec3{-1, -1, -1}, Vec3{1, 1, 1}, 2, 0, 2, grid)},
      {"grid too large", ResultCode::InvalidArgument, "more values than memory can hold",
       SignedDistanceGrid(*model, closed, Vec3{-1, -1, -1}, Vec3{1, 1, 1}, std::size_t(1) << 22,
                          std::size_t(1) << 22, std::size_t(1) << 22, grid)},
      {"grid null out", ResultCode::InvalidArgument, "a null output array",
       SignedDistanceGrid(*model, closed, Vec3{-1, -1, -1}, Vec3{1, 1, 1}, 2, 2, 2, nullptr)},
      {"grid box not finite", ResultCode::InvalidArgument, "the box's corners must be finite",
       SignedDistanceGrid(*model, closed, Vec3{-1, kNaN, -1}, Vec3{1, 1, 1}, 2, 2, 2, grid)},
      {"grid unbuilt", ResultCode::ModelNotBuilt, "",
       SignedDistanceGrid(unbuilt, closed, Vec3{-1, -1, -1}, Vec3{1, 1, 1}, 2, 2, 2, grid)},
  };
  const std::string messages = capture.Take();
  for (const Misuse& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, c.expected);
    if (c.message[0] != '\0') {
      EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
  }
  EXPECT_EQ(r.tri, 99);
  EXPECT_EQ(cache.tri, 3);
  EXPECT_EQ(dist[0], 7);
  EXPECT_EQ(sides[0], PointSide::Inside);
  EXPECT_EQ(grid[0], 7);
  // The count a caller checks before allocating; an overflowing product is caught, not wrapped.
  std::size_t count = 5;
  EXPECT_EQ(GridPointCount(128, 128, 128, count), ResultCode::Ok);
  EXPECT_EQ(count, std::size_t(128) * 128 * 128);
  StderrCapture quiet;
  EXPECT_EQ(GridPointCount(std::size_t(1) << 40, std::size_t(1) << 40, 1, count), ResultCode::InvalidArgument);
  EXPECT_EQ(GridPointCount(std::size_t(1) << 60, 1, 1, count), ResultCode::InvalidArgument);
  EXPECT_EQ(GridPointCount(0, 1, 1, count), ResultCode::InvalidArgument);
  EXPECT_EQ(count, std::size_t(128) * 128 * 128);
  // n = 0 is Ok, with null arrays.
  EXPECT_EQ(PointDistanceBatch(*model, R, T, nullptr, 0, PointRequest(), PointBatchOutput()), ResultCode::Ok);
  EXPECT_EQ(ContainsBatch(*model, closed, R, T, nullptr, 0, nullptr), ResultCode::Ok);
}

}  // namespace
