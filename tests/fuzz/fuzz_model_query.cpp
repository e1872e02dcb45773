// Fuzz target: two models built from arbitrary triangles (NaN, infinities, 1e300, 1e-300, repeated and
// degenerate corners) and queried under arbitrary poses. For every input the build must keep every
// triangle in one leaf, every reported pair must really touch, and the distance must be that of a
// real triangle pair. Where every number is finite and both poses are rotations, the collision pairs
// must hold every all-pairs contact of two proper triangles and the distance must be the all-pairs
// minimum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brute_collide.h"
#include "brute_distance.h"
#include "distance_internal.h"
#include "fuzz_support.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::detail::PosedTriangleDistance;

namespace {

constexpr int kMaxTris = 40;
// The oracles are held to the exact answers only where no intermediate overflows: the triangle
// distance squares the length of a cross product, a fourth power of the coordinates.
constexpr Real kExactRange = 1e75;

// A triangle that the box test can resolve: its height over its longest edge is at least 1e-7 of the
// scene's size. The descent composes frames with errors of some ulps of the scene's size, and the
// boxes are widened only by 1e-6 of their own extents; a box around a point, a segment or a sliver
// is too thin for that widening to cover the rounding, on the face axes and on the cross products.
bool IsProper(const Tri& t, Real scene_size) {
  const Vec3 e1 = t.corner[1] - t.corner[0];
  const Vec3 e2 = t.corner[2] - t.corner[1];
  const Vec3 e3 = t.corner[0] - t.corner[2];
  const Vec3 n = Cross(e1, e2);
  const Real longest_sq = std::max({Dot(e1, e1), Dot(e2, e2), Dot(e3, e3)});
  const Real min_height = 1e-7 * scene_size;
  const Real height_sq = Dot(n, n) / longest_sq;
  return std::isfinite(height_sq) && height_sq >= min_height * min_height;
}

struct ModelPair {
  PQP_Model model[2];
  std::vector<Tri> added[2];
  bool finite = true;  // every corner finite
  Real extent = 0;     // largest coordinate magnitude of any corner
};

void BuildFromInput(FuzzedDataProvider& in, ModelPair& scene) {
  for (int m = 0; m < 2; ++m) {
    const int n = in.ConsumeIntegralInRange<int>(1, kMaxTris);
    std::vector<Vec3> used;
    for (int i = 0; i < n; ++i) {
      const Vec3 p1 = fuzz::PickCorner(in, used);
      const Vec3 p2 = fuzz::PickCorner(in, used);
      const Vec3 p3 = fuzz::PickCorner(in, used);
      for (const Vec3& p : {p1, p2, p3}) {
        scene.finite = scene.finite && fuzz::IsFinite(p);
        if (fuzz::IsFinite(p)) scene.extent = std::max(scene.extent, fuzz::MaxAbs(p));
      }
      FUZZ_CHECK(scene.model[m].AddTri(p1, p2, p3, i) == ResultCode::Ok, "AddTri");
      scene.added[m].push_back(Tri{{p1, p2, p3}, i});
    }
    StderrCapture capture;
    const ResultCode built = scene.model[m].EndModel();
    const std::string said = capture.Take();
    FUZZ_CHECK(built == ResultCode::Ok, "EndModel returned " + std::to_string(static_cast<int>(built)));
    FUZZ_CHECK(fuzz::OnlyEigenMessages(said), "EndModel wrote: " + said);
    fuzz::CheckBuilt(scene.model[m], scene.added[m]);
  }
}

// Largest coordinate magnitude in play: corners and both translations.
Real SceneSize(const ModelPair& scene, const fuzz::Pose& a, const fuzz::Pose& b) {
  return scene.extent + fuzz::MaxAbs(a.T) + fuzz::MaxAbs(b.T);
}

void CheckCollision(ModelPair& scene, const fuzz::Pose& a, const fuzz::Pose& b, bool exact) {
  const PQP_Model& m1 = scene.model[0];
  const PQP_Model& m2 = scene.model[1];
  PQP_CollideResult result;
  const ResultCode rc = QueryCollision(result, a.R, a.T, m1, b.R, b.T, m2);
  FUZZ_CHECK(rc == ResultCode::Ok, "QueryCollision returned " + std::to_string(static_cast<int>(rc)));
  FUZZ_CHECK(result.num_pairs >= 0 && result.num_pairs <= result.pair_capacity, "num_pairs");
  FUZZ_CHECK(result.bv_tests >= 1 && result.tri_tests >= result.num_pairs, "counters");
  FUZZ_CHECK(result.tri_tests <= m1.tri_count * m2.tri_count, "more triangle tests than pairs");

  std::vector<std::pair<int, int>> found;
  for (int k = 0; k < result.num_pairs; ++k) found.emplace_back(result.pairs[k].first_id, result.pairs[k].second_id);
  std::sort(found.begin(), found.end());
  FUZZ_CHECK(std::adjacent_find(found.begin(), found.end()) == found.end(), "a pair reported twice");

  const std::vector<std::pair<int, int>> all = AllPairsCollide(a.R, a.T, m1, b.R, b.T, m2);
  // The leaf test sees the same mapped corners as the oracle, so a reported pair is a real contact
  // whatever the pose; only pruning can make the two differ.
  FUZZ_CHECK(std::includes(all.begin(), all.end(), found.begin(), found.end()), "a reported pair does not touch");
  if (!exact) return;
  const Real size = SceneSize(scene, a, b);
  // Every contact of two proper triangles must be found. A degenerate triangle (a point or a segment)
  // has no normal and no in-plane edge normals, so the contact test cannot always separate it from
  // its neighbours and the oracle reports pairs that do not touch; its box is flat or a point, which
  // the box test's inflation cannot widen. Pairs with one are held only to the inclusion above.
  std::vector<bool> proper1(static_cast<std::size_t>(m1.tri_count)), proper2(static_cast<std::size_t>(m2.tri_count));
  std::vector<int> slot1, slot2;  // id -> index in tri_array (ids are 0 .. n - 1 here)
  slot1.resize(proper1.size());
  slot2.resize(proper2.size());
  for (int i = 0; i < m1.tri_count; ++i) slot1[m1.tri_array[i].id] = i;
  for (int i = 0; i < m2.tri_count; ++i) slot2[m2.tri_array[i].id] = i;
  for (const auto& [i, j] : all) {
    if (!IsProper(m1.tri_array[slot1[i]], size) || !IsProper(m2.tri_array[slot2[j]], size)) continue;
    FUZZ_CHECK(std::binary_search(found.begin(), found.end(), std::make_pair(i, j)),
               "missed the contact of proper triangles " + std::to_string(i) + " and " + std::to_string(j));
  }
}

void CheckDistance(ModelPair& scene, const fuzz::Pose& a, const fuzz::Pose& b, bool exact, Real rel, Real abs) {
  PQP_Model& m1 = scene.model[0];
  PQP_Model& m2 = scene.model[1];
  PQP_DistanceReport report;
  const ResultCode rc = QueryDistance(report, a.R, a.T, m1, b.R, b.T, m2, rel, abs);
  FUZZ_CHECK(rc == ResultCode::Ok, "QueryDistance returned " + std::to_string(static_cast<int>(rc)));
  FUZZ_CHECK(report.bv_tests % 2 == 0 && report.bv_tests >= 0, "bv_tests");
  FUZZ_CHECK(report.tri_tests >= 0 && report.tri_tests <= m1.tri_count * m2.tri_count, "tri_tests");
  FUZZ_CHECK(m1.closest_tri >= m1.tri_array && m1.closest_tri < m1.tri_array + m1.tri_count, "closest_tri 1");
  FUZZ_CHECK(m2.closest_tri >= m2.tri_array && m2.closest_tri < m2.tri_array + m2.tri_count, "closest_tri 2");

  // A pose that is not finite has no distance: NaN, with nothing measured and nothing remembered.
  bool finite_pose = std::isfinite(report.T.x) && std::isfinite(report.T.y) && std::isfinite(report.T.z);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) finite_pose = finite_pose && std::isfinite(report.R[i][j]);
  if (!finite_pose) {
    FUZZ_CHECK(std::isnan(report.distance), "a non-finite pose gave a distance");
    FUZZ_CHECK(report.bv_tests == 0 && report.tri_tests == 0, "a non-finite pose was descended");
    return;
  }

  // Otherwise the answer is the measured distance of some triangle pair, bit for bit.
  bool is_a_pair = false;
  for (int i = 0; i < m1.tri_count && !is_a_pair; ++i) {
    for (int j = 0; j < m2.tri_count && !is_a_pair; ++j) {
      Vec3 P, Q;
      const Real d = PosedTriangleDistance(report.R, report.T, m1.tri_array[i], m2.tri_array[j], P, Q);
      is_a_pair = SameBits(d, report.distance) || (std::isnan(d) && std::isnan(report.distance));
    }
  }
  FUZZ_CHECK(is_a_pair, "the distance is not that of any triangle pair");

  if (!exact) return;
  // The answer is never below the all-pairs minimum, since it is one of the values minimised over.
  // It must not be above the minimum over pairs of proper triangles either: the triangle distance
  // can answer 0 for a degenerate pair that is apart (a point beside a long segment), a pair the
  // descent rightly prunes, so the minimum over all pairs is no upper bound.
  const Real minimum = AllPairsDistance(a.R, a.T, m1, b.R, b.T, m2);
  const Real size = SceneSize(scene, a, b);
  Real proper_minimum = std::numeric_limits<Real>::infinity();
  for (int i = 0; i < m1.tri_count; ++i) {
    if (!IsProper(m1.tri_array[i], size)) continue;
    for (int j = 0; j < m2.tri_count; ++j) {
      if (!IsProper(m2.tri_array[j], size)) continue;
      Vec3 P, Q;
      proper_minimum =
          std::min(proper_minimum, PosedTriangleDistance(report.R, report.T, m1.tri_array[i], m2.tri_array[j], P, Q));
    }
  }
  // Rounding in the bounds and in the frames composed along the descent is a few ulps of the scene's
  // size per level; 1e-9 of it leaves room for that and still catches any real miss.
  const Real slack = 1e-9 * size;
  const std::string numbers = "distance " + std::to_string(report.distance) + ", minimum " + std::to_string(minimum) +
                              ", over proper triangles " + std::to_string(proper_minimum);
  FUZZ_CHECK(!std::isnan(report.distance), numbers);
  FUZZ_CHECK(report.distance >= minimum, numbers);
  FUZZ_CHECK(report.distance <= proper_minimum + abs + slack, numbers);
  FUZZ_CHECK(report.distance <= proper_minimum * (1 + rel) + slack, numbers);
  // The two closest points, each mapped by its own model's pose, are the reported distance apart. At
  // distance 0 they are only the last edge points tried for the touching pair, so nothing is checked.
  if (report.distance == 0) return;
  const Vec3 p = MxV(a.R, report.closest1) + a.T;
  const Vec3 q = MxV(b.R, report.closest2) + b.T;
  const Vec3 gap = p - q;
  FUZZ_CHECK(std::fabs(std::sqrt(Dot(gap, gap)) - report.distance) <= slack, "closest points " + numbers);
}

// Smallest and largest nonzero magnitude among the corners and both translations.
std::pair<Real, Real> MagnitudeRange(const ModelPair& scene, const fuzz::Pose& a, const fuzz::Pose& b) {
  Real smallest = std::numeric_limits<Real>::infinity(), largest = 0;
  const auto see = [&](const Vec3& v) {
    for (int j = 0; j < 3; ++j) {
      const Real m = std::fabs(v[j]);
      if (m == 0) continue;
      smallest = std::min(smallest, m);
      largest = std::max(largest, m);
    }
  };
  for (int m = 0; m < 2; ++m)
    for (const Tri& t : scene.added[m])
      for (const Vec3& p : t.corner) see(p);
  see(a.T);
  see(b.T);
  return {smallest, largest};
}

// Power-of-two scaling is exact, so scaling both models and both translations by 2^k must give the
// same collision pairs, in the same order, and a distance 2^k times as large: any difference is a
// constant with a length's dimension somewhere in the queries. Fresh models on both sides, so both
// distance queries start from the same triangles.
void CheckScaleCovariance(const ModelPair& scene, const fuzz::Pose& a, const fuzz::Pose& b, int k) {
  const auto scaled = [k](const Vec3& v) { return Vec3{std::ldexp(v.x, k), std::ldexp(v.y, k), std::ldexp(v.z, k)}; };
  PQP_Model plain[2], big[2];
  for (int m = 0; m < 2; ++m) {
    for (const Tri& t : scene.added[m]) {
      FUZZ_CHECK(plain[m].AddTri(t.corner[0], t.corner[1], t.corner[2], t.id) == ResultCode::Ok, "AddTri");
      FUZZ_CHECK(big[m].AddTri(scaled(t.corner[0]), scaled(t.corner[1]), scaled(t.corner[2]), t.id) == ResultCode::Ok,
                 "AddTri");
    }
    StderrCapture capture;
    FUZZ_CHECK(plain[m].EndModel() == ResultCode::Ok && big[m].EndModel() == ResultCode::Ok, "EndModel");
    capture.Take();
  }
  const Vec3 aT = scaled(a.T), bT = scaled(b.T);

  PQP_CollideResult c1, c2;
  QueryCollision(c1, a.R, a.T, plain[0], b.R, b.T, plain[1]);
  QueryCollision(c2, a.R, aT, big[0], b.R, bT, big[1]);
  FUZZ_CHECK(c1.num_pairs == c2.num_pairs, "scaled by 2^" + std::to_string(k) + ": " + std::to_string(c1.num_pairs) +
                                               " pairs, then " + std::to_string(c2.num_pairs));
  for (int i = 0; i < c1.num_pairs; ++i)
    FUZZ_CHECK(c1.pairs[i].first_id == c2.pairs[i].first_id && c1.pairs[i].second_id == c2.pairs[i].second_id,
               "scaled by 2^" + std::to_string(k) + ": pair " + std::to_string(i) + " differs");

  PQP_DistanceReport d1, d2;
  QueryDistance(d1, a.R, a.T, plain[0], b.R, b.T, plain[1], 0, 0);
  QueryDistance(d2, a.R, aT, big[0], b.R, bT, big[1], 0, 0);
  // The rectangle bound's absolute margin may change which node pairs are opened, and with them which
  // of two pairs within rounding of each other is found first: the slack of CheckDistance, scaled.
  const Real size = SceneSize(scene, a, b);
  const Real expected = std::ldexp(d1.distance, k);
  FUZZ_CHECK(std::fabs(d2.distance - expected) <= std::ldexp(1e-9 * size, k),
             "scaled by 2^" + std::to_string(k) + ": distance " + std::to_string(d1.distance) + ", then " +
                 std::to_string(d2.distance) + " (expected " + std::to_string(expected) + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ModelPair scene;
  BuildFromInput(in, scene);

  for (int round = 0; round < 2; ++round) {
    const fuzz::Pose a = fuzz::PickPose(in);
    const fuzz::Pose b = fuzz::PickPose(in);
    Real rel = 0, abs = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        break;
      case 1:
        rel = in.ConsumeFloatingPointInRange<Real>(0, 1);
        break;
      case 2:
        abs = in.ConsumeFloatingPointInRange<Real>(0, 1);
        break;
      default:  // anything, negative and NaN included: the query must still come back
        rel = fuzz::PickReal(in);
        abs = fuzz::PickReal(in);
        break;
    }
    const bool tolerances_sound = rel >= 0 && abs >= 0 && std::isfinite(rel) && std::isfinite(abs);
    const bool exact = scene.finite && scene.extent <= kExactRange && a.rigid && b.rigid && fuzz::IsFinite(a.T) &&
                       fuzz::IsFinite(b.T) && fuzz::MaxAbs(a.T) <= kExactRange && fuzz::MaxAbs(b.T) <= kExactRange;
    CheckCollision(scene, a, b, exact);
    // A second round starts from the closest triangles the first one left in the models.
    CheckDistance(scene, a, b, exact && tolerances_sound, rel, abs);

    // Within magnitudes where no product of four lengths (nor of four coordinate differences, an ulp
    // of a coordinate at the least) underflows or overflows at either scale.
    const int k = in.ConsumeIntegralInRange<int>(-20, 20);
    const auto [smallest, largest] = MagnitudeRange(scene, a, b);
    constexpr Real kCovariantFrom = 1e-20, kCovariantTo = 1e20;
    if (exact && smallest >= kCovariantFrom && largest <= kCovariantTo && std::ldexp(smallest, k) >= kCovariantFrom &&
        std::ldexp(largest, k) <= kCovariantTo) {
      CheckScaleCovariance(scene, a, b, k);
    }
  }
  return 0;
}
