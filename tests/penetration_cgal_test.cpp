// Penetration depth against the exact translational penetration depth of small closed pairs, convex
// and not: the smallest translation that separates A from B is the distance from the origin to the
// boundary of the Minkowski sum B ⊕ (−A), which CGAL computes exactly on Nef polyhedra. Moving A by t
// carries every point of A's surface inside B out of it, so the depth is never above that distance.
#include <gtest/gtest.h>

#include <CGAL/Exact_predicates_exact_constructions_kernel.h>
#include <CGAL/Nef_polyhedron_3.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/convert_nef_polyhedron_to_polygon_mesh.h>
#include <CGAL/minkowski_sum_3.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "pqp/pqp.h"
#include "scenes.h"

using namespace pqp;

namespace {

using Kernel = CGAL::Exact_predicates_exact_constructions_kernel;
using Nef = CGAL::Nef_polyhedron_3<Kernel>;
using CgalMesh = CGAL::Surface_mesh<Kernel::Point_3>;

// Rounding of the world coordinates the test hands to CGAL against those the query works in.
constexpr Real kRound = 1e-12;

struct IndexedMesh {
  std::vector<Vec3> v;
  std::vector<std::array<int, 3>> f;  // wound outward
};

IndexedMesh Box(const Vec3& lo, const Vec3& hi) {
  IndexedMesh m;
  for (int i = 0; i < 8; ++i) m.v.push_back({(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z});
  const int quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  for (const auto& q : quads) {
    m.f.push_back({q[0], q[1], q[2]});
    m.f.push_back({q[0], q[2], q[3]});
  }
  return m;
}

// The L-shaped hexagon [0, 2]×[0, 1] ∪ [0, 1]×[0, 2], scaled by s, extruded from z = 0 to z = h: not
// convex, its reflex edge at (s, s).
IndexedMesh LPrism(Real s, Real h) {
  const Real xy[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  IndexedMesh m;
  for (int k = 0; k < 2; ++k)
    for (const auto& p : xy) m.v.push_back({s * p[0], s * p[1], k * h});
  // The hexagon fanned from corner 0, counter-clockwise seen from +z: the top as it is, the bottom reversed.
  for (int i = 1; i < 5; ++i) {
    m.f.push_back({6, 6 + i, 6 + i + 1});
    m.f.push_back({0, i + 1, i});
  }
  for (int i = 0; i < 6; ++i) {
    const int j = (i + 1) % 6;
    m.f.push_back({i, j, 6 + j});
    m.f.push_back({i, 6 + j, 6 + i});
  }
  return m;
}

std::vector<TriCorners> Triangles(const IndexedMesh& m) {
  std::vector<TriCorners> tris;
  for (const auto& f : m.f) tris.push_back({{m.v[f[0]], m.v[f[1]], m.v[f[2]]}});
  return tris;
}

// The mesh at pose (R, T) in the world, or its point reflection −(R·x + T), wound outward either way.
CgalMesh InWorld(const IndexedMesh& m, const Mat3& R, const Vec3& T, bool reflected) {
  CgalMesh out;
  std::vector<CgalMesh::Vertex_index> index;
  for (const Vec3& x : m.v) {
    Vec3 w = MxV(R, x) + T;
    if (reflected) w = w * -1.0;
    index.push_back(out.add_vertex(Kernel::Point_3(w.x, w.y, w.z)));
  }
  // A point reflection turns the winding inside out.
  for (const auto& f : m.f)
    out.add_face(index[f[0]], reflected ? index[f[2]] : index[f[1]], reflected ? index[f[1]] : index[f[2]]);
  return out;
}

// The translational penetration depth of A at (Ra, Ta) and B at (Rb, Tb), exactly as CGAL has it,
// rounded to a double.
Real TranslationalDepth(const IndexedMesh& a, const Mat3& Ra, const Vec3& Ta, const IndexedMesh& b, const Mat3& Rb,
                        const Vec3& Tb) {
  Nef nef_b(InWorld(b, Rb, Tb, false));
  Nef nef_minus_a(InWorld(a, Ra, Ta, true));
  const Nef sum = CGAL::minkowski_sum_3(nef_b, nef_minus_a);
  CgalMesh boundary;
  CGAL::convert_nef_polyhedron_to_polygon_mesh(sum, boundary, true);
  const Kernel::Point_3 origin(0, 0, 0);
  bool first = true;
  Kernel::FT best = 0;
  for (const auto face : boundary.faces()) {
    const auto h = boundary.halfedge(face);
    const Kernel::Triangle_3 t(boundary.point(boundary.target(h)), boundary.point(boundary.target(boundary.next(h))),
                               boundary.point(boundary.target(boundary.next(boundary.next(h)))));
    const Kernel::FT d = CGAL::squared_distance(origin, t);
    if (first || d < best) best = d;
    first = false;
  }
  return std::sqrt(CGAL::to_double(best));
}

struct PairCase {
  const char* name;
  IndexedMesh a, b;
  int poses;  // CGAL takes seconds for each sum of two non-convex pieces
};

}  // namespace

// Random overlapping poses of a box and an L-prism and of two L-prisms (the reflex edges let one
// reach into the other's notch): the depth is never above the exact translational depth, and the
// interval is within the tolerance and holds the reported value.
TEST(QueryPenetration, NeverAboveTheExactTranslationalDepthOfSmallPairs) {
  const PairCase cases[] = {
      {"box and L", Box({-0.3, -0.2, -0.25}, {0.3, 0.2, 0.25}), LPrism(0.5, 0.4), 4},
      {"L and L", LPrism(0.6, 0.3), LPrism(0.5, 0.5), 2},
  };
  const Real tolerance = 1e-3;
  std::mt19937 rng(2025);
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ModelFromTriangles(Triangles(c.a));
    auto b = ModelFromTriangles(Triangles(c.b));
    ClosedMesh closed_a, closed_b;
    ASSERT_EQ(CheckClosed(closed_a, *a), ResultCode::Ok);
    ASSERT_EQ(CheckClosed(closed_b, *b), ResultCode::Ok);
    int overlapping = 0;
    for (const PosePair& pose : RandomPoses(rng, c.poses, 0.3)) {
      PenetrationResult r;
      PenetrationCache cache;
      ASSERT_EQ(QueryPenetration(r, pose.R1, pose.T1, *a, closed_a, pose.R2, pose.T2, *b, closed_b, tolerance, cache),
                ResultCode::Ok);
      EXPECT_TRUE(r.lower <= r.signed_distance && r.signed_distance <= r.upper);
      EXPECT_LE(r.upper - r.lower, tolerance);
      if (r.state == PenetrationCase::Apart) continue;
      ++overlapping;
      const Real translational = TranslationalDepth(c.a, pose.R1, pose.T1, c.b, pose.R2, pose.T2);
      EXPECT_GT(translational, 0);
      EXPECT_LE(-r.signed_distance, translational + kRound) << "translational depth " << translational;
      std::printf("%s: depth %.6g, translational depth %.6g\n", c.name, -r.signed_distance, translational);
    }
    EXPECT_GE(overlapping, c.poses / 2);
  }
}
