#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pqp/math.h"
#include "scenes.h"
#include "test_math.h"
#include "tri_contact.h"

using namespace pqp;
using pqp::detail::TrianglesIntersect;

namespace {

struct TriPairCase {
  const char* name;
  Vec3 p[3];
  Vec3 q[3];
  int expected;
};

const TriPairCase kTriPairCases[] = {
    {"identical", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 1},
    {"far apart", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}, 0},
    {"piercing", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0.25, 0.25, -1}, {0.25, 0.25, 1}, {2, 2, 0}}, 1},
    {"above the face, below its plane's reach",
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0.25, 0.25, 0.5}, {0.25, 0.25, 1}, {2, 2, 0.7}},
     0},
    {"collinear first triangle pierces the second",
     {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
     {{0.5, -1, -1}, {0.5, 1, -1}, {0.5, 0, 1}},
     1},
    {"coplanar in z = 0, overlapping",
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0.2, 0.2, 0}, {1.2, 0.2, 0}, {0.2, 1.2, 0}},
     1},
    {"coplanar in z = 0, apart", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0.6, 0.6, 0}, {1.6, 0.6, 0}, {0.6, 1.6, 0}}, 0},
    {"one exactly shared corner", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {2, 0, 0}, {1, 0, 1}}, 1},
    {"shared corner moved 1e-9 along x",
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{1 + 1e-9, 0, 0}, {2 + 1e-9, 0, 0}, {1 + 1e-9, 0, 1}},
     0},
    {"shared edge, folded", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}, {0.3, -0.4, 0.8}}, 1},
    {"parallel planes 1e-12 apart",
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0, 0, 1e-12}, {1, 0, 1e-12}, {0, 1, 1e-12}},
     0},
    {"point inside the second triangle",
     {{0.3, 0.3, 0}, {0.3, 0.3, 0}, {0.3, 0.3, 0}},
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     1},
    {"point outside the second triangle",
     {{0.8, 0.8, 0}, {0.8, 0.8, 0}, {0.8, 0.8, 0}},
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     0},
    {"NaN in the first corner of the first triangle",
     {{kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}},
     1},
    {"NaN in the first corner of the second triangle",
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{kNaN, 5, 5}, {6, 5, 5}, {5, 6, 5}},
     1},
};

TEST(TrianglesIntersect, KnownCases) {
  for (const TriPairCase& c : kTriPairCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrianglesIntersect(c.p[0], c.p[1], c.p[2], c.q[0], c.q[1], c.q[2]), c.expected);
  }
}

// The six orders of a triangle's corners.
const int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};

// An exactly shared corner projects identically in both triples on every axis, whichever corner of
// either triangle it is: all 36 orderings and both argument orders must report contact.
TEST(TrianglesIntersect, ExactlySharedCornerTouchesInEveryOrder) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<Real> coord(-1, 1);
  auto point = [&] { return Vec3{coord(rng), coord(rng), coord(rng)}; };
  for (int trial = 0; trial < 200; ++trial) {
    const Vec3 shared = point();
    // The second triangle points away from the first so that only the shared corner touches.
    const Vec3 p[3] = {shared, point(), point()};
    const Vec3 q[3] = {shared, shared - (p[1] - shared) * 0.7 + point() * 0.1,
                       shared - (p[2] - shared) * 0.6 + point() * 0.1};
    for (const auto& op : kOrders)
      for (const auto& oq : kOrders) {
        SCOPED_TRACE(trial);
        EXPECT_EQ(TrianglesIntersect(p[op[0]], p[op[1]], p[op[2]], q[oq[0]], q[oq[1]], q[oq[2]]), 1);
        EXPECT_EQ(TrianglesIntersect(q[oq[0]], q[oq[1]], q[oq[2]], p[op[0]], p[op[1]], p[op[2]]), 1);
      }
  }
}

Real Orient(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) { return Dot(Cross(b - a, c - a), d - a); }

// Independent oracle for two triangles in general position (no four corners coplanar): they meet
// exactly when an edge of one crosses the other. Returns -1 when some orientation is too close to 0
// for its sign to be trusted.
int EdgeCrossingOracle(const Vec3 p[3], const Vec3 q[3]) {
  constexpr Real kSignFloor = 1e-9;
  bool uncertain = false;
  auto sign = [&](Real v) {
    if (std::fabs(v) < kSignFloor) uncertain = true;
    return v > 0 ? 1 : -1;
  };
  auto edge_crosses = [&](const Vec3& a, const Vec3& b, const Vec3 t[3]) {
    const int sa = sign(Orient(t[0], t[1], t[2], a));
    const int sb = sign(Orient(t[0], t[1], t[2], b));
    const int s0 = sign(Orient(a, b, t[0], t[1]));
    const int s1 = sign(Orient(a, b, t[1], t[2]));
    const int s2 = sign(Orient(a, b, t[2], t[0]));
    return sa != sb && s0 == s1 && s1 == s2;
  };
  bool meet = false;
  for (int i = 0; i < 3; ++i) {
    meet = edge_crosses(p[i], p[(i + 1) % 3], q) || meet;
    meet = edge_crosses(q[i], q[(i + 1) % 3], p) || meet;
  }
  if (uncertain) return -1;
  return meet ? 1 : 0;
}

// Random triangle pairs in general position: the answer matches the edge-crossing oracle and does not
// change when corners are reordered, the triangles are swapped, or both move by one rigid motion.
TEST(TrianglesIntersect, AgreesWithEdgeCrossingAndIsInvariant) {
  std::mt19937 rng(424242);
  std::uniform_real_distribution<Real> coord(0, 1);
  std::normal_distribution<Real> normal(0, 1);
  auto point = [&] { return Vec3{coord(rng), coord(rng), coord(rng)}; };
  int touching = 0, apart = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    SCOPED_TRACE(trial);
    const Vec3 p[3] = {point(), point(), point()};
    const Vec3 q[3] = {point(), point(), point()};
    const int expected = EdgeCrossingOracle(p, q);
    if (expected < 0) continue;
    (expected == 1 ? touching : apart) += 1;
    ASSERT_EQ(TrianglesIntersect(p[0], p[1], p[2], q[0], q[1], q[2]), expected);

    const auto& op = kOrders[trial % 6];
    const auto& oq = kOrders[(trial / 6) % 6];
    EXPECT_EQ(TrianglesIntersect(q[oq[0]], q[oq[1]], q[oq[2]], p[op[0]], p[op[1]], p[op[2]]), expected);

    const Mat3 M = RotationFromQuaternion(normal(rng), normal(rng), normal(rng), normal(rng));
    const Vec3 shift = {normal(rng) * 10, normal(rng) * 10, normal(rng) * 10};
    Vec3 mp[3], mq[3];
    for (int k = 0; k < 3; ++k) {
      mp[k] = MxV(M, p[k]) + shift;
      mq[k] = MxV(M, q[k]) + shift;
    }
    EXPECT_EQ(TrianglesIntersect(mp[0], mp[1], mp[2], mq[0], mq[1], mq[2]), expected);
  }
  EXPECT_GT(touching, 1000);
  EXPECT_GT(apart, 1000);
}

// ---------------------------------------------------------------------------------------------------
// Degenerate triangles: a point or a segment has a zero normal and zero in-plane edge normals, so it
// must be separated by axes of its own.

const TriPairCase kDegenerateCases[] = {
    {"points apart", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, 0},
    {"points 1e-9 apart",
     {{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}},
     {{0.5, 0.5, 0.5 + 1e-9}, {0.5, 0.5, 0.5 + 1e-9}, {0.5, 0.5, 0.5 + 1e-9}},
     0},
    {"equal points",
     {{0.3, 0.7, -0.2}, {0.3, 0.7, -0.2}, {0.3, 0.7, -0.2}},
     {{0.3, 0.7, -0.2}, {0.3, 0.7, -0.2}, {0.3, 0.7, -0.2}},
     1},
    {"point inside a segment", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {{0, 0, 0}, {2, 2, 2}, {2, 2, 2}}, 1},
    {"point at a segment's end", {{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, {{0, 0, 0}, {2, 2, 2}, {0, 0, 0}}, 1},
    {"point beside a segment", {{1, 2, 1}, {1, 2, 1}, {1, 2, 1}}, {{0, 0, 0}, {2, 2, 2}, {2, 2, 2}}, 0},
    {"point on a segment's line, past its end",
     {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}},
     {{0, 0, 0}, {2, 2, 2}, {1, 1, 1}},
     0},
    {"point past the end of a segment whose middle corner comes first",
     {{1, 0, 0}, {0, 0, 0}, {2, 0, 0}},
     {{3, 0, 0}, {3, 0, 0}, {3, 0, 0}},
     0},
    {"point inside a segment whose middle corner comes first",
     {{1, 0, 0}, {0, 0, 0}, {2, 0, 0}},
     {{1.5, 0, 0}, {1.5, 0, 0}, {1.5, 0, 0}},
     1},
    {"parallel segments side by side", {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}}, {{0, 1, 0}, {4, 1, 0}, {4, 1, 0}}, 0},
    {"parallel segments, opposite directions, skew offset",
     {{0, 0, 0}, {2, 2, 0}, {0, 0, 0}},
     {{3, 3, 1}, {-1, -1, 1}, {3, 3, 1}},
     0},
    {"collinear segments apart", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {{2, 0, 0}, {3, 0, 0}, {2.5, 0, 0}}, 0},
    {"collinear segments overlapping", {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}}, {{1.5, 0, 0}, {3, 0, 0}, {3, 0, 0}}, 1},
    {"collinear segments meeting end to end", {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}}, {{1, 1, 1}, {3, 3, 3}, {2, 2, 2}}, 1},
    {"segments crossing", {{-1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {{0, -1, 0}, {0, 1, 0}, {0, 1, 0}}, 1},
    {"coplanar segments, one short of the other",
     {{-1, 0, 0}, {1, 0, 0}, {1, 0, 0}},
     {{0, 0.5, 0}, {0, 2, 0}, {0, 2, 0}},
     0},
    {"coplanar segments whose lines cross outside both",
     {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}},
     {{2, 1, 0}, {2, 2, 0}, {2, 2, 0}},
     0},
    {"skew segments", {{-1, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {{0, -1, 1}, {0, 1, 1}, {0, 1, 1}}, 0},
    {"segment inside a triangle, in its plane",
     {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}},
     {{1, 1, 0}, {2, 1, 0}, {1.5, 1, 0}},
     1},
    {"segment in a triangle's plane, past its apex",
     {{0, 0, 0}, {1, 0.2, 0}, {0.5, 1, 0}},
     {{-5, 1.1, 0}, {5, 1.1, 0}, {0, 1.1, 0}},
     0},
    {"segment in a triangle's plane, past its apex, integer corners",
     {{0, 0, 0}, {4, 1, 0}, {2, 4, 0}},
     {{-10, 5, 0}, {10, 5, 0}, {0, 5, 0}},
     0},
    {"segment in a triangle's plane, through its apex",
     {{0, 0, 0}, {4, 1, 0}, {2, 4, 0}},
     {{-10, 4, 0}, {10, 4, 0}, {0, 4, 0}},
     1},
    {"segment in a triangle's plane, across an edge",
     {{0, 0, 0}, {4, 0, 0}, {0, 4, 0}},
     {{-1, 1, 0}, {1, 1, 0}, {-1, 1, 0}},
     1},
    {"segment in a tilted triangle's plane, through its corner",
     {{0, 0, 0}, {2, 0, 2}, {0, 2, 2}},
     {{-3, 3, 0}, {3, -3, 0}, {0, 0, 0}},
     1},
    {"segment in a tilted triangle's plane, beside its corner",
     {{0, 0, 0}, {2, 0, 2}, {0, 2, 2}},
     {{-3, 2, -1}, {2, -3, -1}, {-3, 2, -1}},
     0},
    {"segment piercing a triangle",
     {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}},
     {{0.5, 0.5, -1}, {0.5, 0.5, 1}, {0.5, 0.5, 1}},
     1},
    {"segment ending on a triangle's face",
     {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}},
     {{0.5, 0.5, 0}, {0.5, 0.5, 1}, {0.5, 0.5, 1}},
     1},
    {"segment passing beside a triangle", {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}, {{3, 3, -1}, {3, 3, 1}, {3, 3, 1}}, 0},
    {"segment above a triangle, parallel to its plane",
     {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}},
     {{0.5, 0.5, 1}, {1, 0.5, 1}, {0.5, 0.5, 1}},
     0},
    {"NaN in a point far from another",
     {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
     {{kNaN, 5, 5}, {kNaN, 5, 5}, {kNaN, 5, 5}},
     1},
    {"NaN in a segment's corner", {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, {{5, 5, 5}, {6, 5, 5}, {6, kNaN, 5}}, 1},
};

// Every case under all 36 corner orders and both argument orders: a point or segment has no
// preferred corner, and which shape comes first must not matter.
TEST(TrianglesIntersect, DegenerateCasesInEveryOrder) {
  for (const TriPairCase& c : kDegenerateCases) {
    SCOPED_TRACE(c.name);
    for (const auto& op : kOrders)
      for (const auto& oq : kOrders) {
        const Vec3 p[3] = {c.p[op[0]], c.p[op[1]], c.p[op[2]]};
        const Vec3 q[3] = {c.q[oq[0]], c.q[oq[1]], c.q[oq[2]]};
        EXPECT_EQ(TrianglesIntersect(p[0], p[1], p[2], q[0], q[1], q[2]), c.expected);
        EXPECT_EQ(TrianglesIntersect(q[0], q[1], q[2], p[0], p[1], p[2]), c.expected);
      }
  }
}

// An independent decision, in long double, of whether the hulls of two triangles touch: the squared
// distance between a point, a segment or a triangle and another, from closest-point formulas.
using Wide = long double;
struct WVec {
  Wide x, y, z;
};
WVec Widen(const Vec3& v) { return {v.x, v.y, v.z}; }
WVec operator-(const WVec& a, const WVec& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
WVec operator+(const WVec& a, const WVec& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
WVec operator*(const WVec& a, Wide s) { return {a.x * s, a.y * s, a.z * s}; }
Wide WDot(const WVec& a, const WVec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
WVec WCross(const WVec& a, const WVec& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Wide Clamp01(Wide t) { return t < 0 ? 0 : (t > 1 ? 1 : t); }

Wide PointSegmentSq(const WVec& p, const WVec& a, const WVec& b) {
  const WVec d = b - a;
  const Wide len_sq = WDot(d, d);
  const Wide t = len_sq > 0 ? Clamp01(WDot(p - a, d) / len_sq) : 0;  // a point when a == b
  const WVec gap = p - (a + d * t);
  return WDot(gap, gap);
}

// The closest pair lies at an end of one segment, or inside both, where it is the foot of the
// lines' common perpendicular.
Wide SegmentSegmentSq(const WVec& a1, const WVec& b1, const WVec& a2, const WVec& b2) {
  Wide best = std::min(std::min(PointSegmentSq(a1, a2, b2), PointSegmentSq(b1, a2, b2)),
                       std::min(PointSegmentSq(a2, a1, b1), PointSegmentSq(b2, a1, b1)));
  const WVec d1 = b1 - a1, d2 = b2 - a2, r = a1 - a2;
  const Wide a = WDot(d1, d1), b = WDot(d1, d2), e = WDot(d2, d2), c = WDot(d1, r), f = WDot(d2, r);
  const Wide denom = a * e - b * b;
  if (denom > 0) {
    const Wide s = (b * f - c * e) / denom, t = (a * f - b * c) / denom;
    if (s >= 0 && s <= 1 && t >= 0 && t <= 1) {
      const WVec gap = (a1 + d1 * s) - (a2 + d2 * t);
      best = std::min(best, WDot(gap, gap));
    }
  }
  return best;
}

// True when p, projected on the plane of the proper triangle t, falls inside it or on its boundary.
bool ProjectsInside(const WVec& p, const WVec t[3]) {
  const WVec normal = WCross(t[1] - t[0], t[2] - t[0]);
  for (int i = 0; i < 3; ++i)
    if (WDot(WCross(t[(i + 1) % 3] - t[i], p - t[i]), normal) < 0) return false;
  return true;
}

Wide PointTriangleSq(const WVec& p, const WVec t[3]) {
  const WVec normal = WCross(t[1] - t[0], t[2] - t[0]);
  if (ProjectsInside(p, t)) {
    const Wide height = WDot(p - t[0], normal);
    return height * height / WDot(normal, normal);
  }
  return std::min({PointSegmentSq(p, t[0], t[1]), PointSegmentSq(p, t[1], t[2]), PointSegmentSq(p, t[2], t[0])});
}

// Zero when the segment crosses the triangle's plane inside it; otherwise the closest pair has an
// end of the segment or a point of the triangle's boundary.
Wide SegmentTriangleSq(const WVec& a, const WVec& b, const WVec t[3]) {
  const WVec normal = WCross(t[1] - t[0], t[2] - t[0]);
  const Wide ha = WDot(a - t[0], normal), hb = WDot(b - t[0], normal);
  if ((ha <= 0 && hb >= 0) || (ha >= 0 && hb <= 0)) {
    if (ha != hb && ProjectsInside(a + (b - a) * (ha / (ha - hb)), t)) return 0;
  }
  Wide best = std::min(PointTriangleSq(a, t), PointTriangleSq(b, t));
  for (int i = 0; i < 3; ++i) best = std::min(best, SegmentSegmentSq(a, b, t[i], t[(i + 1) % 3]));
  return best;
}

// The two farthest corners of a triangle whose corners are collinear: its hull.
void HullSegment(const Vec3 t[3], WVec& a, WVec& b) {
  int best_i = 0, best_j = 1;
  Wide best = -1;
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const WVec d = Widen(t[j]) - Widen(t[i]);
      if (WDot(d, d) > best) best = WDot(d, d), best_i = i, best_j = j;
    }
  a = Widen(t[best_i]), b = Widen(t[best_j]);
}

bool Collinear(const Vec3 t[3]) {
  const WVec n = WCross(Widen(t[1]) - Widen(t[0]), Widen(t[2]) - Widen(t[0]));
  return n.x == 0 && n.y == 0 && n.z == 0;
}

// Squared distance between the hulls of two triangles of which at least the first is collinear.
Wide DegenerateHullDistanceSq(const Vec3 p[3], const Vec3 q[3]) {
  WVec a, b;
  HullSegment(p, a, b);
  if (!Collinear(q)) {
    const WVec t[3] = {Widen(q[0]), Widen(q[1]), Widen(q[2])};
    return SegmentTriangleSq(a, b, t);
  }
  WVec c, d;
  HullSegment(q, c, d);
  return SegmentSegmentSq(a, b, c, d);
}

// Random degenerate configurations with small integer corners, so that every sum and product in the
// test is exact and the answer must be exactly right. Between two integer shapes a non-zero squared
// distance is a fraction with a small denominator, far above the long double rounding of a zero one.
class IntegerScenes {
 public:
  explicit IntegerScenes(unsigned seed) : rng_(seed) {}

  int Small(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  Vec3 Point(int r) { return Vec3{Real(Small(-r, r)), Real(Small(-r, r)), Real(Small(-r, r))}; }
  Vec3 Direction() {
    Vec3 d;
    do d = Point(2);
    while (d.x == 0 && d.y == 0 && d.z == 0);
    return d;
  }

  // A point, a segment with two equal corners, or three collinear corners a + i·d.
  void Degenerate(const Vec3& a, const Vec3& d, Vec3 t[3]) {
    switch (Small(0, 2)) {
      case 0:
        t[0] = t[1] = t[2] = a;
        break;
      case 1:
        t[0] = t[2] = a, t[1] = a + d * Real(Small(1, 3));
        break;
      default:
        t[0] = a, t[1] = a + d * Real(Small(-3, 3)), t[2] = a + d * Real(Small(-3, 3));
        break;
    }
  }

  // A proper triangle with corners o + i·u + j·v.
  void ProperInPlane(const Vec3& o, const Vec3& u, const Vec3& v, Vec3 t[3]) {
    do {
      for (int k = 0; k < 3; ++k) t[k] = o + u * Real(Small(-2, 2)) + v * Real(Small(-2, 2));
    } while (Collinear(t));
  }

  void Proper(Vec3 t[3]) {
    do {
      for (int k = 0; k < 3; ++k) t[k] = Point(3);
    } while (Collinear(t));
  }

  Vec3 InPlane(const Vec3& o, const Vec3& u, const Vec3& v) {
    return o + u * Real(Small(-2, 2)) + v * Real(Small(-2, 2));
  }

  void PlaneBasis(Vec3& o, Vec3& u, Vec3& v) {
    o = Point(2);
    do u = Direction(), v = Direction();
    while (Cross(u, v).x == 0 && Cross(u, v).y == 0 && Cross(u, v).z == 0);
  }

 private:
  std::mt19937 rng_;
};

enum class SceneKind {
  DegenerateVsProper,
  DegenerateInProperPlane,
  DegenerateVsDegenerate,
  DegenerateInOnePlane,
  Parallel
};
struct SceneKindName {
  SceneKind kind;
  const char* name;
};
const SceneKindName kSceneKinds[] = {
    {SceneKind::DegenerateVsProper, "point or segment against a triangle"},
    {SceneKind::DegenerateInProperPlane, "point or segment in a triangle's plane"},
    {SceneKind::DegenerateVsDegenerate, "two points or segments"},
    {SceneKind::DegenerateInOnePlane, "two points or segments in one plane"},
    {SceneKind::Parallel, "parallel or collinear segments"},
};

void MakeScene(IntegerScenes& g, SceneKind kind, Vec3 p[3], Vec3 q[3]) {
  Vec3 o, u, v;
  switch (kind) {
    case SceneKind::DegenerateVsProper:
      g.Degenerate(g.Point(3), g.Direction(), p);
      g.Proper(q);
      break;
    case SceneKind::DegenerateInProperPlane:
      g.PlaneBasis(o, u, v);
      g.Degenerate(g.InPlane(o, u, v), g.InPlane(Vec3{0, 0, 0}, u, v), p);
      g.ProperInPlane(o, u, v, q);
      break;
    case SceneKind::DegenerateVsDegenerate:
      g.Degenerate(g.Point(1), g.Direction(), p);
      g.Degenerate(g.Point(1), g.Direction(), q);
      break;
    case SceneKind::DegenerateInOnePlane:
      g.PlaneBasis(o, u, v);
      g.Degenerate(g.InPlane(o, u, v), g.InPlane(Vec3{0, 0, 0}, u, v), p);
      g.Degenerate(g.InPlane(o, u, v), g.InPlane(Vec3{0, 0, 0}, u, v), q);
      break;
    case SceneKind::Parallel: {
      const Vec3 a = g.Point(2), d = g.Direction();
      g.Degenerate(a, d, p);
      // On the first segment's line, or moved off it by a small step.
      const Vec3 b = a + d * Real(g.Small(-4, 4)) + (g.Small(0, 1) == 0 ? Vec3{0, 0, 0} : g.Point(1));
      g.Degenerate(b, d * Real(g.Small(1, 2) * (g.Small(0, 1) == 0 ? 1 : -1)), q);
      break;
    }
  }
}

// Exact inputs: the test must agree with the distance oracle on every configuration, in every corner
// order and argument order.
TEST(TrianglesIntersect, DegenerateIntegerScenesAgreeWithDistanceOracle) {
  constexpr Wide kZeroSq = 1e-12L;  // long double rounding of a zero distance stays many orders below
  IntegerScenes g(20240607);
  for (const SceneKindName& kind : kSceneKinds) {
    SCOPED_TRACE(kind.name);
    int touching = 0, apart = 0;
    for (int trial = 0; trial < 4000; ++trial) {
      SCOPED_TRACE(trial);
      Vec3 p[3], q[3];
      MakeScene(g, kind.kind, p, q);
      const int expected = DegenerateHullDistanceSq(p, q) < kZeroSq ? 1 : 0;
      (expected == 1 ? touching : apart) += 1;
      const auto& op = kOrders[trial % 6];
      const auto& oq = kOrders[(trial / 6) % 6];
      ASSERT_EQ(TrianglesIntersect(p[op[0]], p[op[1]], p[op[2]], q[oq[0]], q[oq[1]], q[oq[2]]), expected)
          << "p " << p[0].x << " " << p[0].y << " " << p[0].z << " / " << p[1].x << " " << p[1].y << " " << p[1].z
          << " / " << p[2].x << " " << p[2].y << " " << p[2].z << "; q " << q[0].x << " " << q[0].y << " " << q[0].z
          << " / " << q[1].x << " " << q[1].y << " " << q[1].z << " / " << q[2].x << " " << q[2].y << " " << q[2].z;
      ASSERT_EQ(TrianglesIntersect(q[oq[0]], q[oq[1]], q[oq[2]], p[op[0]], p[op[1]], p[op[2]]), expected);
    }
    // The generator must exercise both answers, each in at least one scene in a hundred.
    EXPECT_GT(touching, 40);
    EXPECT_GT(apart, 40);
  }
}

// Points and segments with real corners, moved by a rigid motion: two equal corners stay equal, so
// the normal stays exactly zero. Agreement is required except within rounding of contact.
TEST(TrianglesIntersect, DegenerateRealScenesAgreeWithDistanceOracle) {
  constexpr Wide kUndecidedSq = 1e-20L;  // distances below 1e-10 are left to rounding
  std::mt19937 rng(777);
  std::uniform_real_distribution<Real> coord(-1, 1);
  std::normal_distribution<Real> normal(0, 1);
  std::uniform_int_distribution<int> shape(0, 2);
  auto point = [&] { return Vec3{coord(rng), coord(rng), coord(rng)}; };
  // A point, a segment given as two equal corners and a third, or a proper triangle.
  auto make = [&](int kind, Vec3 t[3]) {
    t[0] = point(), t[1] = point(), t[2] = point();
    if (kind == 0) t[1] = t[2] = t[0];
    if (kind == 1) t[2] = t[0];
  };
  int touching = 0, apart = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    SCOPED_TRACE(trial);
    Vec3 p[3], q[3];
    make(shape(rng) % 2, p);
    make(shape(rng), q);
    const Mat3 M = RotationFromQuaternion(normal(rng), normal(rng), normal(rng), normal(rng));
    const Vec3 shift = {normal(rng), normal(rng), normal(rng)};
    for (int k = 0; k < 3; ++k) {
      p[k] = MxV(M, p[k]) + shift;
      q[k] = MxV(M, q[k]) + shift;
    }
    // Proper random triangles are never collinear; the oracle takes the degenerate shape first.
    const Wide dist_sq = DegenerateHullDistanceSq(p, q);
    if (dist_sq > 0 && dist_sq < kUndecidedSq) continue;
    const int expected = dist_sq == 0 ? 1 : 0;
    (expected == 1 ? touching : apart) += 1;
    const auto& op = kOrders[trial % 6];
    const auto& oq = kOrders[(trial / 6) % 6];
    ASSERT_EQ(TrianglesIntersect(p[op[0]], p[op[1]], p[op[2]], q[oq[0]], q[oq[1]], q[oq[2]]), expected);
    ASSERT_EQ(TrianglesIntersect(q[oq[0]], q[oq[1]], q[oq[2]], p[op[0]], p[op[1]], p[op[2]]), expected);
  }
  EXPECT_GT(touching, 100);
  EXPECT_GT(apart, 100);
}

// The plain seventeen-axis test, written out again: the answer for triangles with two non-zero normals
// must be this one to the last bit, rounding included; the axes for degenerate triangles may only turn
// its contacts into separations, and only when a normal is exactly zero.
struct PlainAnswer {
  int touching;
  bool zero_normal;
};
PlainAnswer SeventeenAxes(const Vec3 P[3], const Vec3 Q[3]) {
  const Vec3 p[3] = {P[0] - P[0], P[1] - P[0], P[2] - P[0]};
  const Vec3 q[3] = {Q[0] - P[0], Q[1] - P[0], Q[2] - P[0]};
  Vec3 e[3], f[3];
  for (int i = 0; i < 3; ++i) e[i] = p[(i + 1) % 3] - p[i], f[i] = q[(i + 1) % 3] - q[i];
  const Vec3 n = Cross(e[0], e[1]), m = Cross(f[0], f[1]);
  auto zero = [](const Vec3& v) { return v.x == 0 && v.y == 0 && v.z == 0; };
  std::vector<Vec3> axes = {n, m};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) axes.push_back(Cross(e[i], f[j]));
  for (int i = 0; i < 3; ++i) axes.push_back(Cross(e[i], n));
  for (int j = 0; j < 3; ++j) axes.push_back(Cross(f[j], m));
  int touching = 1;
  for (const Vec3& L : axes) {
    const Real dp[3] = {Dot(p[0], L), Dot(p[1], L), Dot(p[2], L)};
    const Real dq[3] = {Dot(q[0], L), Dot(q[1], L), Dot(q[2], L)};
    Real min_p = dp[0], max_p = dp[0], min_q = dq[0], max_q = dq[0];
    for (int k = 1; k < 3; ++k) {
      if (dp[k] < min_p) min_p = dp[k];
      if (dp[k] > max_p) max_p = dp[k];
      if (dq[k] < min_q) min_q = dq[k];
      if (dq[k] > max_q) max_q = dq[k];
    }
    if (min_p > max_q || min_q > max_p) {
      touching = 0;
      break;
    }
  }
  return {touching, zero(n) || zero(m)};
}

// Slivers whose normal is rounding noise, coplanar pairs moved off the coordinate planes (where
// rounding decides), points and segments, and ordinary pairs: every one is checked against the plain
// test.
TEST(TrianglesIntersect, DegenerateAxesChangeOnlyContactsOfZeroNormalPairs) {
  std::mt19937 rng(31337);
  std::uniform_real_distribution<Real> coord(-1, 1);
  std::normal_distribution<Real> normal(0, 1);
  std::uniform_int_distribution<int> shape(0, 4);
  auto point = [&] { return Vec3{coord(rng), coord(rng), coord(rng)}; };
  auto make = [&](int kind, Vec3 t[3]) {
    t[0] = point(), t[1] = point(), t[2] = point();
    switch (kind) {
      case 0:  // a point
        t[1] = t[2] = t[0];
        break;
      case 1:  // two equal corners
        t[2] = t[0];
        break;
      case 2:  // collinear corners by interpolation: a sliver after the motion below
        t[2] = t[0] + (t[1] - t[0]) * 0.375;
        break;
      case 3:  // in the plane z = 0, which the motion below tilts
        t[0].z = t[1].z = t[2].z = 0;
        break;
      default:
        break;
    }
  };
  int changed = 0, plain_kept = 0;
  for (int trial = 0; trial < 40000; ++trial) {
    SCOPED_TRACE(trial);
    Vec3 p[3], q[3];
    const int kind_p = shape(rng), kind_q = shape(rng);
    make(kind_p, p);
    make(kind_q, q);
    const Mat3 M = RotationFromQuaternion(normal(rng), normal(rng), normal(rng), normal(rng));
    const Vec3 shift = {normal(rng) * 0.1, normal(rng) * 0.1, normal(rng) * 0.1};
    for (int k = 0; k < 3; ++k) {
      p[k] = MxV(M, p[k]) * 0.5 + shift;
      q[k] = MxV(M, q[k]) * 0.5;
    }
    const PlainAnswer plain = SeventeenAxes(p, q);
    const int mended = TrianglesIntersect(p[0], p[1], p[2], q[0], q[1], q[2]);
    if (!plain.zero_normal) {
      ASSERT_EQ(mended, plain.touching);
      ++plain_kept;
    } else {
      ASSERT_LE(mended, plain.touching);
      if (mended != plain.touching) ++changed;
    }
  }
  EXPECT_GT(changed, 100);
  EXPECT_GT(plain_kept, 10000);
}

}  // namespace
