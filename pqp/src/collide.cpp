#include "pqp/collide.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "collide_internal.h"
#include "wall_clock.h"

namespace pqp {

namespace {

// Largest pair array SizeTo will allocate. Its size in bytes must fit in 32 bits: beyond that the
// allocation fails as out of memory rather than wrapping to a smaller block that the copy and later
// appends would overrun.
constexpr std::int64_t kMaxPairBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMaxPairs = kMaxPairBytes / static_cast<std::int64_t>(sizeof(ContactPair));

}  // namespace

PQP_CollideResult::~PQP_CollideResult() { delete[] pairs; }

void PQP_CollideResult::AddPair(std::int32_t first_id, std::int32_t second_id) {
  if (num_pairs >= pair_capacity) {
    // Grow in 64 bits: doubling a capacity near the int32 limit must fail as out of memory, not wrap
    // to a negative request that SizeTo would refuse and the store below would then overrun.
    const std::int64_t grown = static_cast<std::int64_t>(pair_capacity) * 2 + 8;
    if (grown > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    SizeTo(static_cast<std::int32_t>(grown));
  }
  pairs[num_pairs].first_id = first_id;
  pairs[num_pairs].second_id = second_id;
  num_pairs += 1;
}

void PQP_CollideResult::SizeTo(std::int32_t n) {
  if (n < num_pairs) {
    std::fprintf(stderr, "PQP Error: Internal error in 'PQP_CollideResult::SizeTo(int n)'\n");
    std::fprintf(stderr, "       n = %d, but num_pairs = %d\n", static_cast<int>(n), static_cast<int>(num_pairs));
    return;
  }
  if (n > kMaxPairs) throw std::bad_alloc();

  // Allocate before releasing anything: if new[] throws, the result keeps its array and its pairs.
  ContactPair* grown = new ContactPair[static_cast<std::size_t>(n)];
  for (std::int32_t i = 0; i < num_pairs; ++i) grown[i] = pairs[i];
  delete[] pairs;
  pairs = grown;
  pair_capacity = n;
}

namespace {

// The descent from the root pair on, once its boxes are not apart along A0 or B0: the root pose formed
// in full from the relative pose in result, the full box test on it, and everything below. Out of
// line, so that a query of models far apart does not save and restore the registers the descent uses.
[[gnu::noinline]] void DescendFromRoots(PQP_CollideResult& result, const PQP_Model& model1, const PQP_Model& model2,
                                        std::int32_t max_pairs) {
  const detail::FramePose root =
      detail::RootPose(result.R, result.T, model1.bv_array[0], model2.bv_array[0], &BV::box_center);
  detail::NoProbe probe;
  detail::DescendCollision(result, root, model1, 0, model2, 0, max_pairs, probe);
}

// The first-contact descent from the root pair on, as DescendFromRoots runs it with max_pairs 1, the
// pair's tri_array indices shown to `probe`.
[[gnu::noinline]] void DescendToFirstContact(PQP_CollideResult& result, const PQP_Model& model1,
                                             const PQP_Model& model2, detail::PairIndexProbe& probe) {
  const detail::FramePose root =
      detail::RootPose(result.R, result.T, model1.bv_array[0], model2.bv_array[0], &BV::box_center);
  detail::DescendCollision(result, root, model1, 0, model2, 0, 1, probe);
}

// Both collision queries after their argument checks, on Built models: pairs, counters and relative
// pose, the first max_pairs pairs only when max_pairs > 0. With a probe, the descent is the first
// contact's (max_pairs must be 1) and the probe is shown the pair's indices.
void FindContacts(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1, const Mat3& R2,
                  const Vec3& T2, const PQP_Model& model2, std::int32_t max_pairs,
                  detail::PairIndexProbe* probe = nullptr) {
  result.bv_tests = 0;
  result.tri_tests = 0;
  result.num_pairs = 0;

  // The second model in the first model's coordinates, which the leaves compare triangles under, and
  // the root pair's box test as far as models far apart need it, counted as the descent counts it.
  if (detail::RelativePoseAndRootsApart(R1, T1, R2, T2, model1.bv_array[0], model2.bv_array[0], result.R, result.T)) {
    result.bv_tests = 1;
    return;
  }
  if (probe != nullptr) {
    DescendToFirstContact(result, model1, model2, *probe);
    return;
  }
  DescendFromRoots(result, model1, model2, max_pairs);
}

}  // namespace

namespace detail {

ResultCode QueryCollisionUntimed(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                 const Mat3& R2, const Vec3& T2, const PQP_Model& model2) {
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  FindContacts(result, R1, T1, model1, R2, T2, model2, 0);
  return ResultCode::Ok;
}

ResultCode QueryCollisionUntimed(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                 const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
                                 const CollideRequest& request) {
  if (request.max_pairs < 0) {
    std::fprintf(stderr, "PQP Error! QueryCollision(): max_pairs must be >= 0, got %d\n",
                 static_cast<int>(request.max_pairs));
    return ResultCode::InvalidArgument;
  }
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  FindContacts(result, R1, T1, model1, R2, T2, model2, request.max_pairs);
  return ResultCode::Ok;
}

FirstContact FindFirstContact(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                              const Mat3& R2, const Vec3& T2, const PQP_Model& model2) {
  PairIndexProbe probe;
  FindContacts(result, R1, T1, model1, R2, T2, model2, 1, &probe);
  FirstContact contact;
  if (result.num_pairs > 0) {
    contact.found = true;
    contact.first_tri = probe.first_tri;
    contact.second_tri = probe.second_tri;
  }
  return contact;
}

namespace {

// Relative to the larger of a box's half-extents and the triangle's coordinates in its frame: the
// frames chained down a hierarchy and the mapped corners carry rounding of a few ulps per level of
// that size, a hundred levels of which stay far below this, while pruning loses nothing that matters.
constexpr Real kCrossingMargin = 1e-9;

// The descent of TriangleCrossesModel over `model`'s hierarchy. p: the triangle's corners in
// model's coordinates, for the pruning; node's box has axes Rn and centre cn there.
class TriangleDescent {
 public:
  TriangleDescent(const Mat3& R, const Vec3& T, const PQP_Model& model1, const PQP_Model& model2, int holder,
                  std::int32_t tri, std::int64_t& leaf_tests)
      : R_(R), T_(T), model1_(model1), model2_(model2), holder_(holder), leaf_tests_(leaf_tests) {
    if (holder == 0) {
      fixed_ = model1.tri_array[tri].corner;
      for (int k = 0; k < 3; ++k) p_[k] = MTxV(R, fixed_[k] - T);
    } else {
      MapCorners(R, T, model2.tri_array[tri], mapped_);
      for (int k = 0; k < 3; ++k) p_[k] = mapped_[k];
    }
    normal_ = Cross(p_[1] - p_[0], p_[2] - p_[0]);
  }

  bool Run() {
    const PQP_Model& model = holder_ == 0 ? model2_ : model1_;
    const BV& root = model.bv_array[0];
    return Visit(0, root.R, root.box_center);
  }

 private:
  bool Visit(std::int32_t node, const Mat3& Rn, const Vec3& cn) {
    const PQP_Model& model = holder_ == 0 ? model2_ : model1_;
    const BV& bv = model.bv_array[node];
    if (Apart(Rn, cn, bv.box_half)) return false;
    if (bv.IsLeaf()) return LeafMeets(-bv.link - 1);
    for (int k = 0; k < 2; ++k) {
      const BV& kid = model.bv_array[bv.link + k];
      // A child's box axes and centre are relative to its parent's box frame.
      if (Visit(bv.link + k, MxM(Rn, kid.R), MxV(Rn, kid.box_center) + cn)) return true;
    }
    return false;
  }

  // Whether the box (axes Rn, centre cn, half-extents h) and the triangle are apart along one of
  // the box's axes or the triangle's normal, by more than the margin.
  bool Apart(const Mat3& Rn, const Vec3& cn, const Vec3& h) const {
    Vec3 local[3];
    Real scale = std::max({h.x, h.y, h.z});
    for (int k = 0; k < 3; ++k) {
      local[k] = MTxV(Rn, p_[k] - cn);
      scale = std::max({scale, std::fabs(local[k].x), std::fabs(local[k].y), std::fabs(local[k].z)});
    }
    const Real margin = kCrossingMargin * scale;
    const Real half[3] = {h.x, h.y, h.z};
    for (int i = 0; i < 3; ++i) {
      const Real a = local[0][i], b = local[1][i], c = local[2][i];
      if (std::min({a, b, c}) > half[i] + margin || std::max({a, b, c}) < -half[i] - margin) return true;
    }
    // Along the triangle's normal as formed, all three corners projected: any axis separates when the
    // projections do, so a sliver's inexact normal costs pruning, never a pair.
    const Vec3 n = MTxV(Rn, normal_);
    const Real reach = h.x * std::fabs(n.x) + h.y * std::fabs(n.y) + h.z * std::fabs(n.z);
    const Real d0 = Dot(n, local[0]), d1 = Dot(n, local[1]), d2 = Dot(n, local[2]);
    const Real widened = reach + margin * (std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z));
    return std::min({d0, d1, d2}) > widened || std::max({d0, d1, d2}) < -widened;
  }

  bool LeafMeets(std::int32_t other_tri) {
    leaf_tests_ += 1;
    if (holder_ == 0) {
      Vec3 q[3];
      MapCorners(R_, T_, model2_.tri_array[other_tri], q);
      return TrianglesIntersect(fixed_[0], fixed_[1], fixed_[2], q[0], q[1], q[2]) == 1;
    }
    const Vec3* s = model1_.tri_array[other_tri].corner;
    return TrianglesIntersect(s[0], s[1], s[2], mapped_[0], mapped_[1], mapped_[2]) == 1;
  }

  const Mat3& R_;
  const Vec3& T_;
  const PQP_Model& model1_;
  const PQP_Model& model2_;
  int holder_;
  std::int64_t& leaf_tests_;
  const Vec3* fixed_ = nullptr;  // holder 0: the first model's corners, as the leaf test takes them
  Vec3 mapped_[3];               // holder 1: the second model's corners mapped into the first's
  Vec3 p_[3];
  Vec3 normal_;
};

}  // namespace

bool TriangleCrossesModel(const Mat3& R, const Vec3& T, const PQP_Model& model1, const PQP_Model& model2, int holder,
                          std::int32_t tri, std::int64_t& leaf_tests) {
  TriangleDescent descent(R, T, model1, model2, holder, tri, leaf_tests);
  return descent.Run();
}

}  // namespace detail

ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2) {
  // The clock starts before anything else, the checks included.
  const detail::WallTime start = detail::ReadWallClock();
  const ResultCode code = detail::QueryCollisionUntimed(result, R1, T1, model1, R2, T2, model2);
  if (code != ResultCode::Ok) return code;
  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2, const CollideRequest& request) {
  // The result has a duration to fill, so this query reads the clock as the full one does.
  const detail::WallTime start = detail::ReadWallClock();
  const ResultCode code = detail::QueryCollisionUntimed(result, R1, T1, model1, R2, T2, model2, request);
  if (code != ResultCode::Ok) return code;
  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

}  // namespace pqp
