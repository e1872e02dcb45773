// Both queries answer the same at every size. Scaling both models and both translations by 2^k
// scales every sum, difference, product and quotient the queries form by an exact power of two, and
// leaves every comparison between two such quantities as it was; so the same collision pairs must
// come back in the same order, and the distance and both closest points must be exactly 2^k times
// the unscaled ones. A constant with the dimension of a length (or of an area, or a fourth power)
// compared with the geometry breaks this for some k, and the sweeps below find it.
//
// The small fixtures at the end show the fault such a constant made: triangles apart that the
// distance query reported touching.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brute_distance.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "test_math.h"
#include "tri_distance.h"

using namespace pqp;
using pqp::detail::TrianglePairDistance;

namespace {

// Every power of two from 2^-40 to 2^40: sub-micrometre to a million kilometres for a mesh of unit
// size, all well inside the range where no product of coordinates overflows or underflows.
constexpr int kMinExponent = -40;
constexpr int kMaxExponent = 40;

Vec3 Scaled(const Vec3& v, int k) { return {std::ldexp(v.x, k), std::ldexp(v.y, k), std::ldexp(v.z, k)}; }

std::vector<TriCorners> Scaled(std::vector<TriCorners> tris, int k) {
  for (TriCorners& t : tris)
    for (Vec3& p : t.p) p = Scaled(p, k);
  return tris;
}

// Everything both queries answer at one pose that must scale: the collision pairs and counters, the
// distance and the closest points.
struct PoseAnswer {
  std::vector<std::int32_t> pair_ids;  // first_id, second_id, first_id, ... in the order found
  std::int32_t collide_bv_tests = 0;
  std::int32_t collide_tri_tests = 0;
  Real distance = 0;
  Vec3 closest1 = {0, 0, 0};
  Vec3 closest2 = {0, 0, 0};
};

// Both models built from the triangles scaled by 2^k, and both queries at every pose with the
// translations scaled the same way. Each distance query starts from the models as built.
std::vector<PoseAnswer> AnswersAtScale(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second,
                                       const std::vector<PosePair>& poses, int k) {
  const std::unique_ptr<PQP_Model> m1 = ModelFromTriangles(Scaled(first, k));
  const std::unique_ptr<PQP_Model> m2 = ModelFromTriangles(Scaled(second, k));
  std::vector<PoseAnswer> answers;
  PQP_CollideResult contacts;
  for (const PosePair& p : poses) {
    const Vec3 T1 = Scaled(p.T1, k), T2 = Scaled(p.T2, k);
    PoseAnswer a;
    EXPECT_EQ(QueryCollision(contacts, p.R1, T1, *m1, p.R2, T2, *m2), ResultCode::Ok);
    for (std::int32_t i = 0; i < contacts.num_pairs; ++i) {
      a.pair_ids.push_back(contacts.pairs[i].first_id);
      a.pair_ids.push_back(contacts.pairs[i].second_id);
    }
    a.collide_bv_tests = contacts.bv_tests;
    a.collide_tri_tests = contacts.tri_tests;

    ResetClosest(*m1, *m2);
    PQP_DistanceReport report;
    EXPECT_EQ(QueryDistance(report, p.R1, T1, *m1, p.R2, T2, *m2, 0, 0), ResultCode::Ok);
    a.distance = report.distance;
    a.closest1 = report.closest1;
    a.closest2 = report.closest2;
    answers.push_back(a);
  }
  return answers;
}

// Whether `scaled` is exactly `base` at scale 2^k, naming the first pose and answer that is not.
::testing::AssertionResult ScaleExactly(const std::vector<PoseAnswer>& base, const std::vector<PoseAnswer>& scaled,
                                        int k) {
  for (std::size_t i = 0; i < base.size(); ++i) {
    const PoseAnswer& b = base[i];
    const PoseAnswer& s = scaled[i];
    auto fail = [&](const char* what) {
      return ::testing::AssertionFailure() << "k = " << k << ", pose " << i << ": " << what;
    };
    if (s.pair_ids != b.pair_ids) return fail("collision pairs differ");
    if (s.collide_bv_tests != b.collide_bv_tests || s.collide_tri_tests != b.collide_tri_tests)
      return fail("collision counters differ");
    if (!(s.distance == std::ldexp(b.distance, k)))
      return fail("distance") << " " << s.distance << ", want " << std::ldexp(b.distance, k);
    if (!SameBits(s.closest1, Scaled(b.closest1, k))) return fail("closest1 is not scaled exactly");
    if (!SameBits(s.closest2, Scaled(b.closest2, k))) return fail("closest2 is not scaled exactly");
  }
  return ::testing::AssertionSuccess();
}

void ExpectExactAtEveryScale(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second,
                             const std::vector<PosePair>& poses) {
  const std::vector<PoseAnswer> base = AnswersAtScale(first, second, poses, 0);
  // The poses must hold both kinds of answer, or half of the claim goes untested.
  int touching = 0, apart = 0;
  for (const PoseAnswer& a : base) {
    if (!a.pair_ids.empty()) ++touching;
    if (a.distance > 0) ++apart;
  }
  ASSERT_GE(touching, 4);
  ASSERT_GE(apart, 4);
  for (int k = kMinExponent; k <= kMaxExponent; ++k) {
    if (k == 0) continue;
    ASSERT_TRUE(ScaleExactly(base, AnswersAtScale(first, second, poses, k), k));
  }
}

// --- The sweeps ------------------------------------------------------------------------------------

TEST(ScaleInvariance, ShippedMeshesAnswerExactlyScaled) {
  const std::vector<TriCorners> bunny = MeshTriangles(*LoadShippedMesh("bunny.obj"));
  const std::vector<TriCorners> teapot = MeshTriangles(*LoadShippedMesh("wt_teapot.obj"));
  // The viewer's cycle (contact, near misses, the far start), then general poses: the meshes are
  // about 0.08 across, so translations within 0.025 give overlaps and gaps alike.
  std::vector<PosePair> poses = ViewerPoseSweep(16);
  std::mt19937 rng(31);
  for (const PosePair& p : RandomPoses(rng, 8, 0.025)) poses.push_back(p);
  ExpectExactAtEveryScale(bunny, teapot, poses);
}

// A sliver: corner c lies off the segment [a, b] by `width` times its length, near its interior, so
// the corner angles straddle the face step's degeneracy threshold as `width` ranges over
// 1e-10..1e-5.
TriCorners Sliver(std::mt19937& rng) {
  std::uniform_real_distribution<Real> coord(-0.5, 0.5), along(0.1, 0.9), exponent(-10, -5);
  const Vec3 a = {coord(rng), coord(rng), coord(rng)}, b = {coord(rng), coord(rng), coord(rng)};
  const Vec3 e = b - a;
  Vec3 side = Cross(e, Vec3{coord(rng), coord(rng), coord(rng)});
  side = side * (std::sqrt(Dot(e, e)) / std::sqrt(Dot(side, side)));
  return {{a, b, a + along(rng) * e + std::pow(10.0, exponent(rng)) * side}};
}

std::vector<TriCorners> SoupWithSlivers(std::mt19937& rng, int n) {
  std::vector<TriCorners> tris = RandomSoup(rng, n, 1.0);
  for (std::size_t i = 0; i < tris.size(); i += 3) tris[i] = Sliver(rng);
  return tris;
}

TEST(ScaleInvariance, RandomSoupsWithSliversAnswerExactlyScaled) {
  struct SoupCase {
    unsigned seed;
    int first_count, second_count;
  };
  const SoupCase cases[] = {{41, 120, 90}, {42, 60, 200}};
  for (const SoupCase& c : cases) {
    SCOPED_TRACE(c.seed);
    std::mt19937 rng(c.seed);
    const std::vector<TriCorners> first = SoupWithSlivers(rng, c.first_count);
    const std::vector<TriCorners> second = SoupWithSlivers(rng, c.second_count);
    // Unit-cube soups placed within 1 of the origin: overlapping and apart alike.
    ExpectExactAtEveryScale(first, second, RandomPoses(rng, 16, 1.0));
  }
}

// --- The fault at small sizes ----------------------------------------------------------------------

// The distance between two triangles by the independent reference, over all pairs of a mesh and one
// triangle.
Real ReferenceMeshDistance(const std::vector<TriCorners>& mesh, const TriCorners& t) {
  Real best = std::numeric_limits<Real>::infinity();
  for (const TriCorners& m : mesh) best = std::fmin(best, ReferenceTriangleDistance(m.p, t.p));
  return best;
}

// A right triangle with legs `leg` and, `gap` above it, one with legs leg/2 over its middle, both
// turned by one general rotation. Each triangle's vertices project inside the other or not at all, so
// only a face step shows them apart. Their normals' squared lengths, leg^4 and leg^4/16, were below the
// face step's former absolute threshold of 1e-15 for every leg here, and the kernel answered 0.
struct HoverCase {
  std::string name;
  Real leg, gap;
  Real before;  // the answer while the threshold was absolute
};

std::vector<HoverCase> HoverCases() {
  std::vector<HoverCase> cases = {{"legs 1e-4, 1e-5 apart", 1e-4, 1e-5, 0}};
  for (int n = 13; n <= 40; ++n) {
    const Real leg = std::ldexp(1.0, -n);
    cases.push_back({"legs 2^-" + std::to_string(n) + ", a tenth of a leg apart", leg, leg / 10, 0});
  }
  return cases;
}

TEST(ScaleInvariance, SmallParallelTrianglesApartGetTheirGap) {
  const Mat3 R = RotationFromQuaternion(0.9, 0.2, -0.3, 0.25);
  for (const HoverCase& c : HoverCases()) {
    SCOPED_TRACE(c.name);
    const Real L = c.leg, g = c.gap;
    const Vec3 S[3] = {MxV(R, {0, 0, 0}), MxV(R, {L, 0, 0}), MxV(R, {0, L, 0})};
    const Vec3 T[3] = {MxV(R, {0.1 * L, 0.1 * L, g}), MxV(R, {0.6 * L, 0.1 * L, g}), MxV(R, {0.1 * L, 0.6 * L, g})};
    const Real want = ReferenceTriangleDistance(S, T);
    // Rounding of the corners and of both computations, far below the gap.
    const Real tol = 1e-12 * g;
    ASSERT_NEAR(want, g, tol) << "the fixture itself";

    for (bool swapped : {false, true}) {
      SCOPED_TRACE(swapped ? "T first" : "S first");
      Vec3 P, Q;
      const Real d = swapped ? TrianglePairDistance(P, Q, T, S) : TrianglePairDistance(P, Q, S, T);
      EXPECT_NE(d, c.before);
      EXPECT_NEAR(d, want, tol);
      const Vec3 gap = Q - P;
      EXPECT_NEAR(std::sqrt(Dot(gap, gap)), d, tol) << "the closest points are not the distance apart";
    }

    // The queries on one-triangle models: no contact, and the gap.
    const std::unique_ptr<PQP_Model> s = ModelFromTriangles({{{S[0], S[1], S[2]}}});
    const std::unique_ptr<PQP_Model> t = ModelFromTriangles({{{T[0], T[1], T[2]}}});
    PQP_CollideResult contacts;
    ASSERT_EQ(QueryCollision(contacts, Identity3(), {0, 0, 0}, *s, Identity3(), {0, 0, 0}, *t), ResultCode::Ok);
    EXPECT_EQ(contacts.num_pairs, 0);
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, Identity3(), {0, 0, 0}, *s, Identity3(), {0, 0, 0}, *t, 0, 0), ResultCode::Ok);
    EXPECT_NEAR(report.distance, want, tol);
  }
}

// The teapot shrunk to 3.6 mm (2^-4 of its shipped size), and over each of 200 of its faces a triangle
// of half the face's size hovering 1e-6 above its middle. Catches the face step skipped on small faces,
// which made the distance query answer 0 for most of these.
TEST(ScaleInvariance, TrianglesHoveringOverASmallTeapotGetTheirDistance) {
  const std::vector<TriCorners> teapot = Scaled(MeshTriangles(*LoadShippedMesh("wt_teapot.obj")), -4);
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(teapot);
  constexpr int kFaces = 200;
  constexpr Real kHover = 1e-6;
  // Rounding, relative to the hover height.
  constexpr Real kTol = 1e-6 * kHover;
  int apart = 0;
  for (int i = 0; i < kFaces; ++i) {
    const TriCorners& f = teapot[static_cast<std::size_t>(i) * teapot.size() / kFaces];
    const Vec3 n = Cross(f.p[1] - f.p[0], f.p[2] - f.p[0]);
    const Real n_len = std::sqrt(Dot(n, n));
    if (n_len == 0) continue;  // a degenerate face has no "above"
    const Vec3 middle = (1.0 / 3) * (f.p[0] + f.p[1] + f.p[2]);
    TriCorners hover;
    for (int k = 0; k < 3; ++k) hover.p[k] = middle + 0.5 * (f.p[k] - middle) + (kHover / n_len) * n;
    const std::unique_ptr<PQP_Model> small = ModelFromTriangles({hover});

    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, Identity3(), {0, 0, 0}, *model, Identity3(), {0, 0, 0}, *small, 0, 0),
              ResultCode::Ok);
    // A few of the triangles cross a neighbouring part of the mesh (the lid's rim, the spout), and then
    // 0 is the answer.
    const Real want = ReferenceMeshDistance(teapot, hover);
    EXPECT_NEAR(report.distance, want, kTol) << "face " << i;
    if (want > 0) ++apart;
  }
  EXPECT_GE(apart, kFaces * 3 / 4);
}

}  // namespace
