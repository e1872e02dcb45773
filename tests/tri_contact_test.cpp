#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "pqp/math.h"
#include "tri_contact.h"

namespace {

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();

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
    {"above the face, below its plane's reach", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0.25, 0.25, 0.5}, {0.25, 0.25, 1}, {2, 2, 0.7}}, 0},
    {"collinear first triangle pierces the second", {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}},
     {{0.5, -1, -1}, {0.5, 1, -1}, {0.5, 0, 1}}, 1},
    {"coplanar in z = 0, overlapping", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0.2, 0.2, 0}, {1.2, 0.2, 0}, {0.2, 1.2, 0}}, 1},
    {"coplanar in z = 0, apart", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0.6, 0.6, 0}, {1.6, 0.6, 0}, {0.6, 1.6, 0}}, 0},
    {"one exactly shared corner", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 0, 0}, {2, 0, 0}, {1, 0, 1}}, 1},
    {"shared corner moved 1e-9 along x", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{1 + 1e-9, 0, 0}, {2 + 1e-9, 0, 0}, {1 + 1e-9, 0, 1}}, 0},
    {"shared edge, folded", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 0, 0}, {1, 0, 0}, {0.3, -0.4, 0.8}}, 1},
    {"parallel planes 1e-12 apart", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{0, 0, 1e-12}, {1, 0, 1e-12}, {0, 1, 1e-12}}, 0},
    {"point inside the second triangle", {{0.3, 0.3, 0}, {0.3, 0.3, 0}, {0.3, 0.3, 0}},
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 1},
    {"point outside the second triangle", {{0.8, 0.8, 0}, {0.8, 0.8, 0}, {0.8, 0.8, 0}},
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 0},
    {"NaN in the first corner of the first triangle", {{kNaN, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{5, 5, 5}, {6, 5, 5}, {5, 6, 5}}, 1},
    {"NaN in the first corner of the second triangle", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{kNaN, 5, 5}, {6, 5, 5}, {5, 6, 5}}, 1},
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

Real Orient(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return Dot(Cross(b - a, c - a), d - a);
}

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

Mat3 RotationFromQuaternion(Real w, Real x, Real y, Real z) {
  const Real len = std::sqrt(w * w + x * x + y * y + z * z);
  w /= len, x /= len, y /= len, z /= len;
  return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
               {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
               {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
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

}  // namespace
