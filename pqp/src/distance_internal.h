// The distance query's joint descent and the pieces of it that its tests reach directly; a benchmark
// records the kernels' inputs through the descent's probe. And the query without its clock, for the
// batches.
#pragma once

#include <cstdint>
#include <type_traits>

#include "descent_lanes.h"
#include "pqp/distance.h"
#include "pqp/math.h"
#include "pqp/model.h"
#include "rect_distance.h"
#include "tri_distance.h"

namespace pqp::detail {

/// Distance between s (first model) and u (second model, mapped by R·x + T into the first model's
/// frame); closest points in P and Q, both in the first model's coordinates.
Real PosedTriangleDistance(const Mat3& R, const Vec3& T, const Tri& s, const Tri& u, Vec3& P, Vec3& Q);

/// Lower bound on the distance between the swept-sphere volumes of X and Y, with Y's rectangle frame
/// at (R, T) in X's.
inline Real VolumeLowerBound(const Mat3& R, const Vec3& T, const BV& X, const BV& Y) {
  const Real d = RectangleDistance(R, T, X.rect_len, Y.rect_len) - (X.radius + Y.radius);
  return d < 0 ? 0 : d;
}

/// Whether a child pair with lower bound d may still hold a pair closer than the best distance so far
/// by more than the tolerances allow; a pair is skipped only when both tolerances permit it.
inline bool WorthVisiting(const PQP_DistanceReport& result, Real d) {
  return d < result.distance - result.abs_tolerance || result.distance > (result.rel_tolerance + 1) * d;
}

/// The cache's two triangles, each index taken as 0 when it lies outside its model.
inline DistanceCache ClampedCache(const DistanceCache& cache, const PQP_Model& model1, const PQP_Model& model2) {
  DistanceCache clamped = cache;
  if (clamped.first_tri < 0 || clamped.first_tri >= model1.tri_count) clamped.first_tri = 0;
  if (clamped.second_tri < 0 || clamped.second_tri >= model2.tri_count) clamped.second_tri = 0;
  return clamped;
}

/// The models' closest_tri as a cache: their positions in tri_array. Both models must be Built.
inline DistanceCache CacheOfModels(const PQP_Model& model1, const PQP_Model& model2) {
  return DistanceCache{static_cast<std::int32_t>(model1.closest_tri - model1.tri_array),
                       static_cast<std::int32_t>(model2.closest_tri - model2.tri_array)};
}

/// Points both models' closest_tri at the cache's triangles, which must lie inside them.
inline void RememberInModels(const DistanceCache& cache, PQP_Model& model1, PQP_Model& model2) {
  model1.closest_tri = &model1.tri_array[cache.first_tri];
  model2.closest_tri = &model2.tri_array[cache.second_tri];
}

/// One step of QueryDistance's joint descent over model1's node bv1 and model2's node bv2, whose
/// rectangle frame lies at `node` in bv1's. Lowers result.distance (with the closest points, in the
/// first model's frame, and the pair's tri_array indices in `closest`) when it finds a strictly closer
/// leaf pair. The models are only read, so descents on shared models may run at once. Leaf triangles
/// are compared under the query-wide pose in result.R and result.T, so every leaf pair gives the same
/// numbers whatever path led to it, and the same as the initial bound for the remembered pair.
/// size1 and size2 are the two nodes' Size().
template <typename Probe>
void DescendDistance(PQP_DistanceReport& result, const FramePose& node, const PQP_Model& model1, int bv1, Real size1,
                     const PQP_Model& model2, int bv2, Real size2, DistanceCache& closest, Probe& probe) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    const Tri& s = model1.tri_array[-A.link - 1];
    const Tri& u = model2.tri_array[-B.link - 1];
    Vec3 v[3];
    MapCorners(result.R, result.T, u, v);
    probe.OnTriangleDistance(s.corner, v);
    Vec3 P, Q;
    const Real d = TrianglePairDistance(P, Q, s.corner, v);
    // Strictly closer only: a tie keeps the pair already remembered.
    if (d < result.distance) {
      result.distance = d;
      result.closest1 = P;
      result.closest2 = Q;
      closest.first_tri = -A.link - 1;
      closest.second_tri = -B.link - 1;
    }
    return;
  }

  const bool split_first = SplitFirst(A, B, size1, size2);
  const int first_bv[2] = {split_first ? A.link : bv1, split_first ? A.link + 1 : bv1};
  const int second_bv[2] = {split_first ? bv2 : B.link, split_first ? bv2 : B.link + 1};
  FramePose child[2];
  Real child_size[2];
  ChildPoses(node, split_first ? &model1.bv_array[A.link] : &model2.bv_array[B.link], split_first, &BV::rect_origin,
             child, child_size);

  result.bv_tests += 2;
  const auto volume_distance = [&](int k) {
    const BV& X = model1.bv_array[first_bv[k]];
    const BV& Y = model2.bv_array[second_bv[k]];
    probe.OnRectangleDistance(child[k].R, child[k].T, X.rect_len, Y.rect_len);
    return VolumeLowerBound(child[k].R, child[k].T, X, Y);
  };
  const auto descend = [&](int k) {
    DescendDistance(result, child[k], model1, first_bv[k], split_first ? child_size[k] : size1, model2, second_bv[k],
                    split_first ? size2 : child_size[k], closest, probe);
  };

  // The nearer pair first, so the best distance drops before the other pair is judged; a tie keeps
  // the first child first.
  Real d[2];
  d[0] = volume_distance(0);
  // A first pair at distance 0 comes first whatever the second pair's distance (never below 0, or
  // NaN), so that distance is needed only once the first pair is done, and not at all if the best
  // distance has come down so far that nothing at or above 0 is worth a visit: WorthVisiting(0)
  // false then rules out every d >= 0 (unless rel_tolerance + 1 < 0, where it rises with d). Only
  // without a probe, which is shown every rectangle distance.
  if (std::is_same_v<Probe, NoProbe> && d[0] == 0 && !(result.rel_tolerance + 1 < 0)) {
    if (WorthVisiting(result, 0)) descend(0);
    if (!WorthVisiting(result, 0)) return;
    d[1] = volume_distance(1);
    if (WorthVisiting(result, d[1])) descend(1);
    return;
  }
  d[1] = volume_distance(1);
  const int order[2] = {d[1] < d[0] ? 1 : 0, d[1] < d[0] ? 0 : 1};
  for (int k : order) {
    if (WorthVisiting(result, d[k])) descend(k);
  }
}

/// The descent over model1's node bv1 and model2's node bv2, as above, the two nodes' sizes formed here.
template <typename Probe>
void DescendDistance(PQP_DistanceReport& result, const FramePose& node, const PQP_Model& model1, int bv1,
                     const PQP_Model& model2, int bv2, DistanceCache& closest, Probe& probe) {
  DescendDistance(result, node, model1, bv1, model1.bv_array[bv1].Size(), model2, bv2, model2.bv_array[bv2].Size(),
                  closest, probe);
}

/// The descent seeded by and updating both models' closest_tri instead of a cache, for callers that
/// keep the warm start in the models as QueryDistance does (both models Built).
template <typename Probe>
void DescendDistance(PQP_DistanceReport& result, const FramePose& node, PQP_Model& model1, int bv1, PQP_Model& model2,
                     int bv2, Probe& probe) {
  DistanceCache closest = CacheOfModels(model1, model2);
  DescendDistance(result, node, model1, bv1, model2, bv2, closest, probe);
  RememberInModels(closest, model1, model2);
}

/// DescendDistance as the query runs it, with no probe, for the node pair whose rectangle frames meet
/// at (Rn, Tn), seeded by and updating the models' closest_tri.
void DescendDistance(PQP_DistanceReport& result, const Mat3& Rn, const Vec3& Tn, PQP_Model& model1, int bv1,
                     PQP_Model& model2, int bv2);

/// The QueryDistance on const models without its two clock reads: the same check, answer and cache,
/// query_seconds left as it was. A batch has no duration to report.
ResultCode QueryDistanceUntimed(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                const Mat3& R2, const Vec3& T2, const PQP_Model& model2, const DistanceRequest& request,
                                DistanceCache& cache);

}  // namespace pqp::detail
