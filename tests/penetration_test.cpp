// Penetration depth: analytic cases (boxes along a face and at a corner, concentric icosahedra, a thin
// plate through a box, touching, apart), the translational depth of boxes as an upper bound, dense
// sampling as a lower bound, continuity through contact, batches and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "expect.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;

namespace {

// Rounding of distances between points of unit-sized meshes at these poses: far above the queries'
// few ulps, far below any tolerance asked for.
constexpr Real kRound = 1e-12;

// A model with its closedness check, built from triangles in code.
struct ClosedModel {
  std::unique_ptr<PQP_Model> model;
  ClosedMesh closed;
};

ClosedModel MakeClosed(const std::vector<TriCorners>& tris) {
  ClosedModel m;
  m.model = ModelFromTriangles(tris);
  EXPECT_EQ(CheckClosed(m.closed, *m.model), ResultCode::Ok);
  return m;
}

// The box [lo, hi], each face two triangles wound outward.
std::vector<TriCorners> BoxTris(const Vec3& lo, const Vec3& hi) {
  auto v = [&](int i) { return Vec3{(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z}; };
  // Each face's corners counter-clockwise seen from outside.
  const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  std::vector<TriCorners> tris;
  for (const auto& f : faces) {
    tris.push_back({{v(f[0]), v(f[1]), v(f[2])}});
    tris.push_back({{v(f[0]), v(f[2]), v(f[3])}});
  }
  return tris;
}

// An icosahedron of circumradius `radius` about `centre`, its faces split `levels` times and pushed
// out to the sphere, wound outward.
std::vector<TriCorners> Icosphere(int levels, Real radius, const Vec3& centre = {0, 0, 0}) {
  const Real phi = (1 + std::sqrt(Real(5))) / 2;
  const Vec3 v[12] = {{-1, phi, 0},  {1, phi, 0},  {-1, -phi, 0}, {1, -phi, 0}, {0, -1, phi},  {0, 1, phi},
                      {0, -1, -phi}, {0, 1, -phi}, {phi, 0, -1},  {phi, 0, 1},  {-phi, 0, -1}, {-phi, 0, 1}};
  const int f[20][3] = {{0, 11, 5},  {0, 5, 1},  {0, 1, 7},  {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                        {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                        {3, 8, 9},   {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  std::vector<TriCorners> tris;
  for (const auto& t : f) tris.push_back({{v[t[0]], v[t[1]], v[t[2]]}});
  tris = Subdivide(tris, levels);
  for (TriCorners& t : tris)
    for (Vec3& p : t.p) p = p * (radius / std::sqrt(Dot(p, p))) + centre;
  return tris;
}

// The distance from the centre of a polyhedron with these faces (a convex one about the origin) to
// its nearest face plane.
Real Inradius(const std::vector<TriCorners>& tris) {
  Real h = kInf;
  for (const TriCorners& t : tris) {
    Vec3 n = Cross(t.p[1] - t.p[0], t.p[2] - t.p[0]);
    n = n * (1 / std::sqrt(Dot(n, n)));
    h = std::min(h, Dot(n, t.p[0]));
  }
  return h;
}

struct Placed {
  Mat3 R;
  Vec3 T;
};

// One rigid motion of the whole scene: a model placed at (R, T) in the scene is at (M·R, M·T + t).
Placed Move(const Placed& motion, const Mat3& R, const Vec3& T) {
  return {MxM(motion.R, R), MxV(motion.R, T) + motion.T};
}

const Placed kMotions[] = {
    {kIdentity, {0, 0, 0}},
    {RotationFromQuaternion(0.9, 0.2, -0.3, 0.25), {0.3, -1.7, 2.5}},
    {RotationFromQuaternion(-0.1, 0.7, 0.5, -0.4), {-4, 0.5, 0.125}},
};

PenetrationResult Penetration(const ClosedModel& a, const Placed& pa, const ClosedModel& b, const Placed& pb,
                              Real tolerance, PenetrationCache* cache = nullptr) {
  PenetrationCache fresh;
  PenetrationResult r;
  EXPECT_EQ(QueryPenetration(r, pa.R, pa.T, *a.model, a.closed, pb.R, pb.T, *b.model, b.closed, tolerance,
                             cache != nullptr ? *cache : fresh),
            ResultCode::Ok);
  return r;
}

// What every answer must satisfy: the interval within the tolerance and holding the reported value;
// the witnesses on their triangles' models, mapped to the world by their poses; the reported depth the
// point query's distance from the deepest point, which lies inside (or on) the other mesh; the
// direction the unit vector between them.
::testing::AssertionResult CheckAnswer(const PenetrationResult& r, const ClosedModel& a, const Placed& pa,
                                       const ClosedModel& b, const Placed& pb, Real tolerance) {
  if (!(r.lower <= r.signed_distance && r.signed_distance <= r.upper))
    return ::testing::AssertionFailure() << "signed distance " << r.signed_distance << " outside [" << r.lower << ", "
                                         << r.upper << "]";
  if (!r.converged) return ::testing::AssertionFailure() << "the piece budget ran out after " << r.pieces << " pieces";
  if (!(r.upper - r.lower <= tolerance))
    return ::testing::AssertionFailure() << "interval width " << r.upper - r.lower << " above " << tolerance;
  if (!SameBits(r.point1, MxV(pa.R, r.point1_model) + pa.T) || !SameBits(r.point2, MxV(pb.R, r.point2_model) + pb.T))
    return ::testing::AssertionFailure() << "a world witness is not its model point at its pose";
  if (r.tri1 < 0 || r.tri1 >= a.model->tri_count || r.tri2 < 0 || r.tri2 >= b.model->tri_count ||
      r.id1 != a.model->tri_array[r.tri1].id || r.id2 != b.model->tri_array[r.tri2].id)
    return ::testing::AssertionFailure() << "witness triangles " << r.tri1 << ", " << r.tri2 << " or ids wrong";
  const Real gap = std::sqrt(Dot(r.point2 - r.point1, r.point2 - r.point1));
  if (r.state == PenetrationCase::Apart) {
    if (!(r.lower == r.upper && r.signed_distance >= 0 && r.deepest == 0))
      return ::testing::AssertionFailure() << "apart but an interval or a deepest mesh";
    if (std::fabs(gap - r.signed_distance) > kRound)
      return ::testing::AssertionFailure() << "apart witnesses " << gap << " apart, distance " << r.signed_distance;
    return ::testing::AssertionSuccess();
  }
  if (r.deepest != 1 && r.deepest != 2) return ::testing::AssertionFailure() << "deepest " << int(r.deepest);
  const bool first = r.deepest == 1;
  const ClosedModel& other = first ? b : a;
  const Placed& other_pose = first ? pb : pa;
  const Vec3 p = first ? r.point1 : r.point2;
  const Vec3 q = first ? r.point2 : r.point1;
  SignedDistanceResult s;
  PointCache pc;
  if (QuerySignedDistance(s, other_pose.R, other_pose.T, *other.model, other.closed, p, PointRequest{}, pc) !=
      ResultCode::Ok)
    return ::testing::AssertionFailure() << "the point query refused the witness";
  // With nothing found inside the answer is 0, its witness the point measured nearest the other
  // surface, on either side, within the tolerance of it; any other witness lies inside.
  const bool contact = r.signed_distance == 0 && s.nearest.distance <= tolerance;
  if (s.side == PointSide::Outside && !contact)
    return ::testing::AssertionFailure() << "the deepest point lies outside, " << s.nearest.distance
                                         << " from the other surface; signed distance " << r.signed_distance;
  const Real depth = s.side == PointSide::Inside && !contact ? s.nearest.distance : 0;
  if (!SameBits(-depth, r.signed_distance) && !(depth == 0 && r.signed_distance == 0))
    return ::testing::AssertionFailure() << "depth " << -r.signed_distance << " but the point query gives " << depth;
  if (std::fabs(gap - (contact ? s.nearest.distance : depth)) > kRound)
    return ::testing::AssertionFailure() << "witnesses " << gap << " apart, depth " << depth;
  if (depth > 0) {
    const Vec3 unit = (q - p) * (1 / gap);
    if (!ExpectVecNear(r.direction, unit, kRound)) return ::testing::AssertionFailure() << "direction wrong";
  }
  return ::testing::AssertionSuccess();
}

// Whether the true value lies in the interval, allowing the distances' rounding.
::testing::AssertionResult Holds(const PenetrationResult& r, Real expected) {
  if (r.lower - kRound <= expected && expected <= r.upper + kRound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << expected << " outside [" << r.lower << ", " << r.upper
                                       << "], signed distance " << r.signed_distance;
}

// Every field the same bits.
::testing::AssertionResult SameAnswer(const PenetrationResult& a, const PenetrationResult& b) {
  const bool same = a.state == b.state && SameBits(a.signed_distance, b.signed_distance) &&
                    SameBits(a.lower, b.lower) && SameBits(a.upper, b.upper) && a.deepest == b.deepest &&
                    SameBits(a.point1_model, b.point1_model) && SameBits(a.point2_model, b.point2_model) &&
                    SameBits(a.point1, b.point1) && SameBits(a.point2, b.point2) && a.tri1 == b.tri1 &&
                    a.tri2 == b.tri2 && a.id1 == b.id1 && a.id2 == b.id2 && SameBits(a.direction, b.direction) &&
                    a.pieces == b.pieces && a.point_queries == b.point_queries &&
                    a.converged == b.converged;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answers differ: " << a.signed_distance << " [" << a.lower << ", " << a.upper
                                       << "] and " << b.signed_distance << " [" << b.lower << ", " << b.upper << "]";
}

}  // namespace

// A box pushed into another along a face by a slab of width w: the depth is w, and the translational
// depth is w too, so the value can be neither above nor below it. Cross-sections equal (the side
// faces coplanar, the hardest sides to decide) and smaller, each at three rigid motions, both orders.
TEST(QueryPenetration, BoxesOverlappingAlongAFaceBySlabsOfEveryWidth) {
  const ClosedModel unit = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel same = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel narrow = MakeClosed(BoxTris({0, 0.25, 0.25}, {1, 0.75, 0.75}));
  // The search splits the surfaces along the curves where they cross down to about the tolerance, so
  // a slab far thinner than the tolerance costs (curve length) / tolerance pieces.
  const Real tolerance = 2e-3;
  const Real widths[] = {1e-9, 1e-7, 1e-5, 1e-3, 0.01, 0.1, 0.25, 0.4, 0.5};
  for (const ClosedModel* pusher : {&same, &narrow}) {
    for (const Placed& motion : {kMotions[0], kMotions[1]}) {
      for (const Real w : widths) {
        SCOPED_TRACE(testing::Message() << (pusher == &same ? "same" : "narrow") << " w = " << w);
        const Placed pa = Move(motion, kIdentity, {0, 0, 0});
        const Placed pb = Move(motion, kIdentity, {1 - w, 0, 0});
        const PenetrationResult r = Penetration(unit, pa, *pusher, pb, tolerance);
        EXPECT_EQ(r.state, PenetrationCase::Intersecting);
        EXPECT_TRUE(CheckAnswer(r, unit, pa, *pusher, pb, tolerance));
        EXPECT_TRUE(Holds(r, -w));
        EXPECT_GE(r.signed_distance, -w - kRound) << "above the translational depth";
        const PenetrationResult swapped = Penetration(*pusher, pb, unit, pa, tolerance);
        EXPECT_TRUE(CheckAnswer(swapped, *pusher, pb, unit, pa, tolerance));
        EXPECT_TRUE(Holds(swapped, -w));
        EXPECT_GE(swapped.signed_distance, -w - kRound);
      }
    }
  }
}

// Crossing by far less than the tolerance costs about (curve length) / tolerance pieces; a budget
// stops the search sooner with the interval still holding the true depth, only wider, and says so.
TEST(QueryPenetration, APieceBudgetStopsShortWithACertifiedWiderInterval) {
  const ClosedModel unit = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel narrow = MakeClosed(BoxTris({0, 0.25, 0.25}, {1, 0.75, 0.75}));
  const Real tolerance = 1e-4;
  const Real w = 1e-9;
  for (const Placed& motion : {kMotions[0], kMotions[1]}) {
    const Placed pa = Move(motion, kIdentity, {0, 0, 0});
    const Placed pb = Move(motion, kIdentity, {1 - w, 0, 0});
    for (const std::int32_t budget : {1, 40, 400, 4000}) {
      SCOPED_TRACE(testing::Message() << "budget " << budget);
      PenetrationCache cache;
      PenetrationResult r;
      ASSERT_EQ(QueryPenetration(r, pa.R, pa.T, *unit.model, unit.closed, pb.R, pb.T, *narrow.model, narrow.closed,
                                 tolerance, cache, budget),
                ResultCode::Ok);
      EXPECT_EQ(r.state, PenetrationCase::Intersecting);
      EXPECT_FALSE(r.converged);
      EXPECT_GT(r.upper - r.lower, tolerance) << "stopped short, yet the interval is within the tolerance";
      EXPECT_LE(r.pieces, budget + 4) << "a split adds four pieces at most";
      EXPECT_TRUE(Holds(r, -w));
      EXPECT_TRUE(r.lower <= r.signed_distance && r.signed_distance <= r.upper);
    }
    // Enough pieces: the tolerance is reached and the answer is the default budget's, to the bit.
    PenetrationCache c1, c2;
    PenetrationResult enough, by_default;
    ASSERT_EQ(QueryPenetration(enough, pa.R, pa.T, *unit.model, unit.closed, pb.R, pb.T, *narrow.model,
                               narrow.closed, 1e-2, c1, 1000000),
              ResultCode::Ok);
    ASSERT_EQ(QueryPenetration(by_default, pa.R, pa.T, *unit.model, unit.closed, pb.R, pb.T, *narrow.model,
                               narrow.closed, 1e-2, c2),
              ResultCode::Ok);
    EXPECT_TRUE(CheckAnswer(enough, unit, pa, narrow, pb, 1e-2));
    EXPECT_TRUE(SameAnswer(enough, by_default));
    EXPECT_TRUE(Holds(enough, -w));
  }
  // The batch passes its budget to every query.
  const PosePair pose = {kIdentity, kZero, kIdentity, {1 - w, 0, 0}};
  PenetrationResult single, batched;
  PenetrationCache cache;
  ASSERT_EQ(QueryPenetration(single, kIdentity, kZero, *unit.model, unit.closed, kIdentity, pose.T2, *narrow.model,
                             narrow.closed, tolerance, cache, 300),
            ResultCode::Ok);
  ASSERT_EQ(PenetrationBatch(*unit.model, unit.closed, *narrow.model, narrow.closed, &pose, 1, tolerance, &batched,
                             BatchOptions(1), 300),
            ResultCode::Ok);
  EXPECT_FALSE(batched.converged);
  EXPECT_TRUE(SameAnswer(single, batched));
}

// Boxes overlapping at a corner by (a, b, c) along the axes: the deepest points are the two corners
// inside the other box, at the smallest extent, which is also the translational depth.
TEST(QueryPenetration, BoxesOverlappingAtACornerByTheSmallestExtent) {
  struct CornerCase {
    const char* name;
    Vec3 overlap;
  };
  const CornerCase cases[] = {
      {"even", {0.2, 0.2, 0.2}},
      {"x smallest", {0.05, 0.3, 0.4}},
      {"z smallest", {0.45, 0.3, 1e-3}},
      {"y smallest", {0.5, 0.001, 0.5}},
  };
  const ClosedModel a = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel b = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const Real tolerance = 1e-4;
  for (const CornerCase& c : cases) {
    for (const Placed& motion : kMotions) {
      SCOPED_TRACE(c.name);
      const Real expected = std::min({c.overlap.x, c.overlap.y, c.overlap.z});
      const Placed pa = Move(motion, kIdentity, {0, 0, 0});
      const Placed pb = Move(motion, kIdentity, Vec3{1, 1, 1} - c.overlap);
      const PenetrationResult r = Penetration(a, pa, b, pb, tolerance);
      EXPECT_EQ(r.state, PenetrationCase::Intersecting);
      EXPECT_TRUE(CheckAnswer(r, a, pa, b, pb, tolerance));
      EXPECT_TRUE(Holds(r, -expected));
      EXPECT_GE(r.signed_distance, -expected - kRound);
    }
  }
}

// An icosahedron inside a copy of itself scaled by s about the same centre: every point of the inner
// surface is (1 − s)·h from the outer one (h the outer inradius: its own face is the nearest, every
// other face plane farther), so the depth is exactly that. Both orders, the inner one reported.
TEST(QueryPenetration, ConcentricIcosahedraTheInnerWhollyInside) {
  const std::vector<TriCorners> outer_tris = Icosphere(0, 1);
  const Real h = Inradius(outer_tris);
  const ClosedModel outer = MakeClosed(outer_tris);
  const Real tolerance = 1e-6;
  for (const Real s : {0.3, 0.9, 0.999}) {
    std::vector<TriCorners> inner_tris = outer_tris;
    for (TriCorners& t : inner_tris)
      for (Vec3& p : t.p) p = p * s;
    const ClosedModel inner = MakeClosed(inner_tris);
    for (const Placed& motion : kMotions) {
      SCOPED_TRACE(testing::Message() << "s = " << s);
      const Placed pose = Move(motion, kIdentity, {0, 0, 0});
      const PenetrationResult r = Penetration(inner, pose, outer, pose, tolerance);
      EXPECT_EQ(r.state, PenetrationCase::FirstInsideSecond);
      EXPECT_EQ(r.deepest, 1);
      EXPECT_TRUE(CheckAnswer(r, inner, pose, outer, pose, tolerance));
      EXPECT_TRUE(Holds(r, -(1 - s) * h));
      const PenetrationResult swapped = Penetration(outer, pose, inner, pose, tolerance);
      EXPECT_EQ(swapped.state, PenetrationCase::SecondInsideFirst);
      EXPECT_EQ(swapped.deepest, 2);
      EXPECT_TRUE(CheckAnswer(swapped, outer, pose, inner, pose, tolerance));
      EXPECT_TRUE(Holds(swapped, -(1 - s) * h));
    }
  }
}

// A plate of half-thickness t pushed through the middle of the box [-1, 1]³: no corner of either lies
// inside the other (the deepest-vertex estimate is 0), but the plate's centre is 1 − t from the box's
// surface. Moving the plate out takes 1 + t, never less.
TEST(QueryPenetration, ThinPlateThroughABoxIsHalfTheBoxDeepThoughNoVertexIsInside) {
  const ClosedModel box = MakeClosed(BoxTris({-1, -1, -1}, {1, 1, 1}));
  const Real tolerance = 1e-4;
  for (const Real t : {0.01, 0.1}) {
    const ClosedModel plate = MakeClosed(BoxTris({-2, -2, -t}, {2, 2, t}));
    for (const Placed& motion : kMotions) {
      SCOPED_TRACE(testing::Message() << "t = " << t);
      const Placed pa = Move(motion, kIdentity, {0, 0, 0});
      const PenetrationResult r = Penetration(plate, pa, box, pa, tolerance);
      EXPECT_EQ(r.state, PenetrationCase::Intersecting);
      EXPECT_TRUE(CheckAnswer(r, plate, pa, box, pa, tolerance));
      EXPECT_TRUE(Holds(r, -(1 - t)));
      EXPECT_GE(r.signed_distance, -(1 + t));
      // The estimate this improves on: every vertex of each lies outside the other.
      for (const auto* pair : {&plate, &box}) {
        const ClosedModel& other = pair == &plate ? box : plate;
        for (std::int32_t i = 0; i < pair->model->tri_count; ++i) {
          ContainsResult c;
          ASSERT_EQ(QueryContains(c, pa.R, pa.T, *other.model, other.closed,
                                  MxV(pa.R, pair->model->tri_array[i].corner[0]) + pa.T),
                    ResultCode::Ok);
          EXPECT_EQ(c.side, PointSide::Outside);
        }
      }
    }
  }
}

// Apart, the answer is the exact distance query's on const models, to the bit, with its points and
// triangles; touching (a face on a face), it is 0 with an empty interval around it.
TEST(QueryPenetration, ApartIsTheDistanceQueryToTheBitAndTouchingIsZero) {
  const ClosedModel box = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel ball = MakeClosed(Icosphere(2, 0.6));
  std::mt19937 rng(25);
  int apart = 0;
  for (const PosePair& pose : RandomPoses(rng, 60, 1.6)) {
    const Placed pa = {pose.R1, pose.T1};
    const Placed pb = {pose.R2, pose.T2};
    PenetrationCache cache;
    const PenetrationResult r = Penetration(box, pa, ball, pb, 1e-3, &cache);
    ASSERT_TRUE(CheckAnswer(r, box, pa, ball, pb, 1e-3));
    if (r.state != PenetrationCase::Apart) continue;
    ++apart;
    PQP_DistanceReport report;
    DistanceCache dc;
    ASSERT_EQ(QueryDistance(report, pa.R, pa.T, *box.model, pb.R, pb.T, *ball.model, DistanceRequest{}, dc),
              ResultCode::Ok);
    EXPECT_TRUE(SameBits(r.signed_distance, report.distance));
    EXPECT_TRUE(SameBits(r.lower, report.distance) && SameBits(r.upper, report.distance));
    EXPECT_TRUE(ExpectSameBits(r.point1_model, report.closest1));
    EXPECT_TRUE(ExpectSameBits(r.point2_model, report.closest2));
    EXPECT_EQ(r.tri1, dc.first_tri);
    EXPECT_EQ(r.tri2, dc.second_tri);
    EXPECT_EQ(cache.distance.first_tri, dc.first_tri);
    EXPECT_EQ(cache.distance.second_tri, dc.second_tri);
  }
  EXPECT_GT(apart, 10) << "too few apart poses to test";

  const ClosedModel other = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  for (const Vec3& offset : {Vec3{1, 0, 0}, Vec3{0, -1, 0}, Vec3{0.5, 0.25, 1}}) {
    const PenetrationResult r = Penetration(box, {kIdentity, {0, 0, 0}}, other, {kIdentity, offset}, 1e-3);
    EXPECT_TRUE(CheckAnswer(r, box, {kIdentity, {0, 0, 0}}, other, {kIdentity, offset}, 1e-3));
    EXPECT_EQ(r.signed_distance, 0);
    EXPECT_TRUE(Holds(r, 0));
  }
}

// Sliding a box through first touch, along a tilted axis, in steps of 1e-3: the signed distance is
// the gap before and minus the overlap after, so it passes through 0 without a jump.
TEST(QueryPenetration, ContinuousThroughFirstTouch) {
  const ClosedModel a = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel b = MakeClosed(BoxTris({0, 0.1, 0.2}, {1, 0.8, 0.9}));
  const Real tolerance = 2e-4;
  const Placed motion = kMotions[1];
  PenetrationCache cache;
  Real previous = kNaN;
  for (int i = -20; i <= 20; ++i) {
    const Real shift = 1 + 1e-3 * (i + 0.5);
    SCOPED_TRACE(testing::Message() << "shift " << shift);
    const Placed pa = Move(motion, kIdentity, {0, 0, 0});
    const Placed pb = Move(motion, kIdentity, {shift, 0, 0});
    const PenetrationResult r = Penetration(a, pa, b, pb, tolerance, &cache);
    EXPECT_TRUE(CheckAnswer(r, a, pa, b, pb, tolerance));
    EXPECT_TRUE(Holds(r, shift - 1));
    EXPECT_EQ(r.state, shift > 1 ? PenetrationCase::Apart : PenetrationCase::Intersecting);
    if (i > -20) {
      EXPECT_LE(std::fabs(r.signed_distance - previous), 1e-3 + tolerance + kRound);
    }
    previous = r.signed_distance;
  }
}

// Two boxes of different sizes at random poses: for convex polytopes the translational depth is the
// smallest overlap over the face normals of both and the cross products of their edges, and the depth
// is never above it.
TEST(QueryPenetration, NeverAboveTheTranslationalDepthOfTwoBoxes) {
  const Vec3 half_a = {0.5, 0.3, 0.2};
  const Vec3 half_b = {0.25, 0.6, 0.35};
  const ClosedModel a = MakeClosed(BoxTris(Vec3{0, 0, 0} - half_a, half_a));
  const ClosedModel b = MakeClosed(BoxTris(Vec3{0, 0, 0} - half_b, half_b));
  const Real tolerance = 1e-3;
  std::mt19937 rng(7);
  int overlapping = 0;
  for (const PosePair& pose : RandomPoses(rng, 80, 0.5)) {
    const Placed pa = {pose.R1, pose.T1};
    const Placed pb = {pose.R2, pose.T2};
    const PenetrationResult r = Penetration(a, pa, b, pb, tolerance);
    ASSERT_TRUE(CheckAnswer(r, a, pa, b, pb, tolerance));
    if (r.state == PenetrationCase::Apart) continue;
    ++overlapping;
    std::vector<Vec3> axes;
    for (int i = 0; i < 3; ++i) {
      axes.push_back(Column(pa.R, i));
      axes.push_back(Column(pb.R, i));
      for (int j = 0; j < 3; ++j) axes.push_back(Cross(Column(pa.R, i), Column(pb.R, j)));
    }
    Real translational = kInf;
    const Vec3 d = pb.T - pa.T;
    for (Vec3 u : axes) {
      const Real len = std::sqrt(Dot(u, u));
      if (len < 1e-9) continue;
      u = u * (1 / len);
      Real reach = 0;
      for (int i = 0; i < 3; ++i) {
        reach += (&half_a.x)[i] * std::fabs(Dot(Column(pa.R, i), u));
        reach += (&half_b.x)[i] * std::fabs(Dot(Column(pb.R, i), u));
      }
      translational = std::min(translational, reach - std::fabs(Dot(d, u)));
    }
    EXPECT_GE(r.signed_distance, -translational - kRound);
    EXPECT_LE(r.lower, 0);
  }
  EXPECT_GT(overlapping, 20);
}

// Many points of both surfaces, each measured by the point query: the depth of the deepest one that
// lies inside is a lower bound of the true depth, so the certified interval must reach it, and the
// reported value must be within the tolerance of it or deeper.
TEST(QueryPenetration, TheIntervalHoldsTheDeepestOfDenseSamples) {
  const ClosedModel ball = MakeClosed(Icosphere(2, 0.5));
  const ClosedModel box = MakeClosed(BoxTris({-0.4, -0.3, -0.2}, {0.4, 0.3, 0.2}));
  const Real tolerance = 1e-4;
  std::mt19937 rng(11);
  std::uniform_real_distribution<Real> unit(0, 1);
  int checked = 0;
  for (const PosePair& pose : RandomPoses(rng, 12, 0.35)) {
    const Placed pa = {pose.R1, pose.T1};
    const Placed pb = {pose.R2, pose.T2};
    const PenetrationResult r = Penetration(ball, pa, box, pb, tolerance);
    ASSERT_TRUE(CheckAnswer(r, ball, pa, box, pb, tolerance));
    if (r.state == PenetrationCase::Apart) continue;
    ++checked;
    Real sampled = 0;
    for (const ClosedModel* holder : {&ball, &box}) {
      const ClosedModel& other = holder == &ball ? box : ball;
      const Placed& hp = holder == &ball ? pa : pb;
      const Placed& op = holder == &ball ? pb : pa;
      PointCache pc;
      for (std::int32_t i = 0; i < holder->model->tri_count; ++i) {
        const Tri& t = holder->model->tri_array[i];
        for (int k = 0; k < 40; ++k) {
          Real u = unit(rng), v = unit(rng);
          if (u + v > 1) u = 1 - u, v = 1 - v;
          const Vec3 p = t.corner[0] + (t.corner[1] - t.corner[0]) * u + (t.corner[2] - t.corner[0]) * v;
          SignedDistanceResult s;
          ASSERT_EQ(
              QuerySignedDistance(s, op.R, op.T, *other.model, other.closed, MxV(hp.R, p) + hp.T, PointRequest{}, pc),
              ResultCode::Ok);
          if (s.side == PointSide::Inside) sampled = std::max(sampled, s.nearest.distance);
        }
      }
    }
    EXPECT_LE(r.lower, -sampled + kRound);
    EXPECT_LE(r.signed_distance, -sampled + tolerance + kRound);
  }
  EXPECT_GT(checked, 4);
}

// Along a trajectory the cache starts each query from the last witness: the answers stay certified and
// within the tolerance of the cold ones.
TEST(QueryPenetration, TheCacheAlongATrajectoryKeepsTheAnswersCertified) {
  const ClosedModel ball = MakeClosed(Icosphere(2, 0.5));
  const ClosedModel plate = MakeClosed(BoxTris({-0.8, -0.8, -0.05}, {0.8, 0.8, 0.05}));
  const Real tolerance = 1e-4;
  PenetrationCache cache;
  for (int i = 0; i < 30; ++i) {
    const Placed pa = {RotationFromQuaternion(1, 0.01 * i, 0.02, 0), {0.02 * i - 0.3, 0, 0.01 * i}};
    const Placed pb = {RotationFromQuaternion(1, 0, 0.3, 0.01 * i), {0, 0.1, 0}};
    const PenetrationResult warm = Penetration(ball, pa, plate, pb, tolerance, &cache);
    const PenetrationResult cold = Penetration(ball, pa, plate, pb, tolerance);
    ASSERT_TRUE(CheckAnswer(warm, ball, pa, plate, pb, tolerance));
    ASSERT_TRUE(CheckAnswer(cold, ball, pa, plate, pb, tolerance));
    // Both intervals hold the true value, so they meet.
    EXPECT_LE(std::max(warm.lower, cold.lower), std::min(warm.upper, cold.upper));
    EXPECT_EQ(cache.holder, warm.deepest);
    EXPECT_EQ(cache.tri, warm.deepest == 1 ? warm.tri1 : warm.tri2);
  }
}

// Along a trajectory the cache carries the parts the last search left, each bound grown by how far
// the models moved since; the answers must be certified as the cold ones are, at every pose, whatever
// newly crosses. Two trajectories: the box [-h, h]³ sliding into a plate of half-thickness t through
// the plate's end face x = 3, away from every corner and centre of the plate's triangles (so a
// triangle's crossing alone says the plate's face reaches inside; the depth is known: with the box's
// centre at x = c, 3 + h − c for c >= 3, max(h − t, c + h − 3) for 3 − h <= c <= 3, h − t below, the
// distance c − 3 − h apart); and a ball turning and sliding through a box in steps of 1e-3, the interval
// holding the deepest of dense samples. Warm and cold intervals meet; the warm ones bound fewer
// pieces.
TEST(QueryPenetration, AlongATrajectoryTheLastPartsKeepEveryAnswerCertified) {
  const Real t = 0.05;
  const Real h = 0.5;
  const ClosedModel plate = MakeClosed(BoxTris({-3, -3, -t}, {3, 3, t}));
  const ClosedModel cube = MakeClosed(BoxTris({-h, -h, -h}, {h, h, h}));
  const ClosedModel ball = MakeClosed(Icosphere(2, 0.5));
  const ClosedModel box = MakeClosed(BoxTris({-0.4, -0.3, -0.2}, {0.4, 0.3, 0.2}));
  struct Trajectory {
    const char* name;
    const ClosedModel* a;
    const ClosedModel* b;
    int poses;
    Real tolerance;
  };
  // The box's faces parallel to the plate's cross it along long edges, where the depth nearly ties the
  // deepest: 1e-3 keeps the cold search there within its budget.
  const Trajectory trajectories[] = {{"box into a plate", &plate, &cube, 130, 1e-3},
                                     {"ball through a box", &ball, &box, 120, 1e-4}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<Real> unit(0, 1);
  for (const Trajectory& trajectory : trajectories) {
    SCOPED_TRACE(trajectory.name);
    const Real tolerance = trajectory.tolerance;
    const bool sliding_box = trajectory.a == &plate;
    PenetrationCache cache;
    std::int64_t warm_pieces = 0, cold_pieces = 0;
    int reused = 0;
    for (int i = 0; i < trajectory.poses; ++i) {
      Placed pa, pb;
      Real expected = kNaN;
      if (sliding_box) {
        const Real c = 3 + h + 0.053 - 0.01 * i;
        pa = Move(kMotions[1], kIdentity, {0, 0, 0});
        pb = Move(kMotions[1], kIdentity, {c, -2, 0});
        expected = c > 3 + h ? c - 3 - h : c >= 3 ? -(3 + h - c) : c >= 3 - h ? -std::max(h - t, c + h - 3) : -(h - t);
      } else {
        pa = {RotationFromQuaternion(1, 1e-3 * i, 0.02, 0), {1e-3 * i - 0.06, 0.01, 5e-4 * i}};
        pb = {RotationFromQuaternion(1, 0, 0.3, 1e-3 * i), {0, 0.1, 0}};
      }
      SCOPED_TRACE(i);
      reused += !cache.parts.empty();
      const PenetrationResult warm = Penetration(*trajectory.a, pa, *trajectory.b, pb, tolerance, &cache);
      const PenetrationResult cold = Penetration(*trajectory.a, pa, *trajectory.b, pb, tolerance);
      ASSERT_TRUE(CheckAnswer(warm, *trajectory.a, pa, *trajectory.b, pb, tolerance));
      ASSERT_TRUE(CheckAnswer(cold, *trajectory.a, pa, *trajectory.b, pb, tolerance));
      EXPECT_LE(std::max(warm.lower, cold.lower), std::min(warm.upper, cold.upper) + kRound);
      EXPECT_EQ(cache.parts.empty(), warm.state != PenetrationCase::Intersecting);
      warm_pieces += warm.pieces;
      cold_pieces += cold.pieces;
      if (sliding_box) {
        EXPECT_TRUE(Holds(warm, expected));
        EXPECT_TRUE(Holds(cold, expected));
        continue;
      }
      if (i % 6 != 0 || warm.state == PenetrationCase::Apart) continue;
      Real sampled = 0;
      for (const ClosedModel* holder : {trajectory.a, trajectory.b}) {
        const ClosedModel& other = holder == trajectory.a ? *trajectory.b : *trajectory.a;
        const Placed& hp = holder == trajectory.a ? pa : pb;
        const Placed& op = holder == trajectory.a ? pb : pa;
        PointCache pc;
        for (std::int32_t k = 0; k < holder->model->tri_count; ++k) {
          const Tri& tri = holder->model->tri_array[k];
          for (int n = 0; n < 30; ++n) {
            Real u = unit(rng), v = unit(rng);
            if (u + v > 1) u = 1 - u, v = 1 - v;
            const Vec3 p = tri.corner[0] + (tri.corner[1] - tri.corner[0]) * u + (tri.corner[2] - tri.corner[0]) * v;
            SignedDistanceResult sd;
            ASSERT_EQ(QuerySignedDistance(sd, op.R, op.T, *other.model, other.closed, MxV(hp.R, p) + hp.T,
                                          PointRequest{}, pc),
                      ResultCode::Ok);
            if (sd.side == PointSide::Inside) sampled = std::max(sampled, sd.nearest.distance);
          }
        }
      }
      EXPECT_LE(warm.lower, -sampled + kRound);
      EXPECT_LE(warm.signed_distance, -sampled + tolerance + kRound);
    }
    EXPECT_GT(reused, trajectory.poses / 2);
    // Without the parts the warm queries bound as many pieces as the cold ones.
    EXPECT_LT(warm_pieces * 4, cold_pieces * 3) << "warm " << warm_pieces << ", cold " << cold_pieces;
  }
}

// The parts a cache carries belong to the models they were left on: with other models, the same
// models in the other order, or a model built again, they are passed over, and the answer is the one
// of the same cache without them, to the bit.
TEST(QueryPenetration, TheLastPartsServeOnlyTheModelsTheyWereLeftOn) {
  const ClosedModel ball = MakeClosed(Icosphere(2, 0.5));
  const ClosedModel box = MakeClosed(BoxTris({-0.4, -0.3, -0.2}, {0.4, 0.3, 0.2}));
  const ClosedModel other_ball = MakeClosed(Icosphere(1, 0.45));
  const Placed pa = {RotationFromQuaternion(1, 0.1, 0.02, 0), {0.3, 0.01, 0.05}};
  const Placed pb = {RotationFromQuaternion(1, 0, 0.3, 0.1), {0, 0.1, 0}};
  PenetrationCache left;
  ASSERT_EQ(Penetration(ball, pa, box, pb, 1e-4, &left).state, PenetrationCase::Intersecting);
  ASSERT_FALSE(left.parts.empty());
  const Real tolerance = 1e-4;
  struct Case {
    const char* name;
    const ClosedModel* a;
    const ClosedModel* b;
  };
  for (const Case& c : {Case{"another first model", &other_ball, &box}, Case{"the models swapped", &box, &ball}}) {
    SCOPED_TRACE(c.name);
    PenetrationCache with_parts = left, without_parts = left;
    without_parts.parts.clear();
    const PenetrationResult r = Penetration(*c.a, pa, *c.b, pb, tolerance, &with_parts);
    EXPECT_TRUE(CheckAnswer(r, *c.a, pa, *c.b, pb, tolerance));
    EXPECT_TRUE(SameAnswer(r, Penetration(*c.a, pa, *c.b, pb, tolerance, &without_parts)));
  }
  {
    // The same model object built again from other triangles.
    ClosedModel rebuilt = MakeClosed(Icosphere(2, 0.5));
    PenetrationCache cache;
    ASSERT_EQ(Penetration(rebuilt, pa, box, pb, tolerance, &cache).state, PenetrationCase::Intersecting);
    ASSERT_FALSE(cache.parts.empty());
    rebuilt.model->BeginModel();
    ASSERT_EQ(AddTriangles(*rebuilt.model, Icosphere(1, 0.45)), ResultCode::Ok);
    ASSERT_EQ(rebuilt.model->EndModel(), ResultCode::Ok);
    ASSERT_EQ(CheckClosed(rebuilt.closed, *rebuilt.model), ResultCode::Ok);
    PenetrationCache without_parts = cache;
    without_parts.parts.clear();
    const PenetrationResult r = Penetration(rebuilt, pa, box, pb, tolerance, &cache);
    EXPECT_TRUE(CheckAnswer(r, rebuilt, pa, box, pb, tolerance));
    EXPECT_TRUE(SameAnswer(r, Penetration(rebuilt, pa, box, pb, tolerance, &without_parts)));
  }
}

// The batch answers as a loop of single queries, chained as it chains them, the same bits at one, four
// and every thread; poses apart, crossing and one inside the other among them, and one not finite.
TEST(PenetrationBatch, AnswersAsTheSingleQueriesAtEveryThreadCountAndChain) {
  const ClosedModel ball = MakeClosed(Icosphere(1, 0.5));
  const ClosedModel box = MakeClosed(BoxTris({-0.9, -0.8, -0.7}, {0.9, 0.8, 0.7}));
  std::mt19937 rng(3);
  std::vector<PosePair> poses = RandomPoses(rng, 40, 0.8);
  poses[5].T2 = poses[5].T1;  // the ball well inside the box
  poses[5].R2 = poses[5].R1;
  poses[9].T1.y = kNaN;
  const Real tolerance = 1e-4;
  for (const std::size_t chain : {std::size_t(1), std::size_t(6)}) {
    std::vector<PenetrationResult> expected(poses.size());
    PenetrationCache cache;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      if (i % chain == 0) cache = PenetrationCache{};
      const PosePair& p = poses[i];
      ASSERT_EQ(QueryPenetration(expected[i], p.R1, p.T1, *ball.model, ball.closed, p.R2, p.T2, *box.model, box.closed,
                                 tolerance, cache),
                ResultCode::Ok);
    }
    EXPECT_EQ(expected[5].state, PenetrationCase::FirstInsideSecond);
    EXPECT_EQ(expected[9].state, PenetrationCase::Undefined);
    EXPECT_TRUE(std::isnan(expected[9].signed_distance));
    for (const int threads : {1, 4, 0}) {
      SCOPED_TRACE(testing::Message() << "chain " << chain << ", threads " << threads);
      BatchOptions options(threads);
      options.chain_length = chain;
      std::vector<PenetrationResult> answers(poses.size());
      ASSERT_EQ(PenetrationBatch(*ball.model, ball.closed, *box.model, box.closed, poses.data(), poses.size(),
                                 tolerance, answers.data(), options),
                ResultCode::Ok);
      for (std::size_t i = 0; i < poses.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(SameAnswer(answers[i], expected[i]));
      }
    }
  }
}

// Refusals, each with its code and a message naming the cause; the result and the cache untouched.
TEST(QueryPenetration, RefusesOpenMeshesBadTolerancesAndUnbuiltModels) {
  const ClosedModel box = MakeClosed(BoxTris({0, 0, 0}, {1, 1, 1}));
  const ClosedModel other = MakeClosed(BoxTris({0.5, 0, 0}, {1.5, 1, 1}));
  std::vector<TriCorners> open_tris = BoxTris({0, 0, 0}, {1, 1, 1});
  open_tris.pop_back();
  const auto open = ModelFromTriangles(open_tris);
  ClosedMesh open_closed;
  {
    StderrCapture quiet;
    EXPECT_EQ(CheckClosed(open_closed, *open), ResultCode::InvalidArgument);
  }
  PQP_Model unbuilt;
  ClosedMesh unchecked;
  struct RefusalCase {
    const char* name;
    const PQP_Model* m1;
    const ClosedMesh* c1;
    const PQP_Model* m2;
    const ClosedMesh* c2;
    Real tolerance;
    ResultCode code;
    const char* message;
    std::int32_t budget = kPenetrationPieceBudget;
  };
  const RefusalCase cases[] = {
      {"zero tolerance", box.model.get(), &box.closed, other.model.get(), &other.closed, 0, ResultCode::InvalidArgument,
       "tolerance"},
      {"negative tolerance", box.model.get(), &box.closed, other.model.get(), &other.closed, -1e-3,
       ResultCode::InvalidArgument, "tolerance"},
      {"NaN tolerance", box.model.get(), &box.closed, other.model.get(), &other.closed, kNaN,
       ResultCode::InvalidArgument, "tolerance"},
      {"infinite tolerance", box.model.get(), &box.closed, other.model.get(), &other.closed, kInf,
       ResultCode::InvalidArgument, "tolerance"},
      {"no piece budget", box.model.get(), &box.closed, other.model.get(), &other.closed, 1e-3,
       ResultCode::InvalidArgument, "piece_budget must be at least 1, got 0", 0},
      {"negative piece budget", box.model.get(), &box.closed, other.model.get(), &other.closed, 1e-3,
       ResultCode::InvalidArgument, "piece_budget must be at least 1, got -5", -5},
      {"open first", open.get(), &open_closed, other.model.get(), &other.closed, 1e-3, ResultCode::InvalidArgument,
       "first model is refused: "},
      {"open second", box.model.get(), &box.closed, open.get(), &open_closed, 1e-3, ResultCode::InvalidArgument,
       "second model is refused: "},
      {"unchecked", box.model.get(), &box.closed, other.model.get(), &unchecked, 1e-3, ResultCode::InvalidArgument,
       "second model is refused"},
      {"another model's", box.model.get(), &other.closed, other.model.get(), &other.closed, 1e-3,
       ResultCode::InvalidArgument, "made for another model"},
      {"unbuilt, with another's mesh", &unbuilt, &box.closed, other.model.get(), &other.closed, 1e-3,
       ResultCode::InvalidArgument, "made for another model"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    PenetrationResult r;
    r.signed_distance = 42;
    PenetrationCache cache;
    cache.tri = 7;
    ResultCode code = ResultCode::Ok;
    const std::string message = StderrOf([&] {
      code = QueryPenetration(r, kIdentity, kZero, *c.m1, *c.c1, kIdentity, kZero, *c.m2, *c.c2, c.tolerance, cache,
                              c.budget);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(message.find("PQP Error! QueryPenetration(): "), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(r.signed_distance, 42);
    EXPECT_EQ(cache.tri, 7);
    std::vector<PenetrationResult> answers(1);
    const PosePair pose = {kIdentity, kZero, kIdentity, kZero};
    const std::string batch_message =
        StderrOf([&] {
      code = PenetrationBatch(*c.m1, *c.c1, *c.m2, *c.c2, &pose, 1, c.tolerance, answers.data(), {}, c.budget);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_NE(batch_message.find(c.message), std::string::npos) << batch_message;
  }
  // The open mesh's refusal says what is open.
  const std::string message = StderrOf([&] {
    PenetrationResult r;
    PenetrationCache cache;
    QueryPenetration(r, kIdentity, kZero, *open, open_closed, kIdentity, kZero, *box.model, box.closed, 1e-3, cache);
  });
  EXPECT_NE(message.find("boundary"), std::string::npos) << message;

  // The batch's own arguments come first.
  std::vector<PenetrationResult> answers(1);
  const PosePair pose = {kIdentity, kZero, kIdentity, kZero};
  const std::string threads_message = StderrOf([&] {
    EXPECT_EQ(PenetrationBatch(*box.model, box.closed, *other.model, other.closed, &pose, 1, 0, answers.data(),
                               BatchOptions(-1)),
              ResultCode::InvalidArgument);
  });
  EXPECT_NE(threads_message.find("threads = -1"), std::string::npos) << threads_message;
  const std::string null_message = StderrOf([&] {
    EXPECT_EQ(PenetrationBatch(*box.model, box.closed, *other.model, other.closed, nullptr, 1, 1e-3, answers.data()),
              ResultCode::InvalidArgument);
  });
  EXPECT_NE(null_message.find("null pose array"), std::string::npos) << null_message;
  EXPECT_EQ(PenetrationBatch(*box.model, box.closed, *other.model, other.closed, nullptr, 0, 1e-3, nullptr),
            ResultCode::Ok);
}
