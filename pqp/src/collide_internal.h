// The collision query's joint descent, for the query and for a benchmark that records its kernels'
// inputs through a probe; and the query without its clock, for the batches.
#pragma once

#include <cstdint>
#include <type_traits>

#include "box_overlap.h"
#include "descent_lanes.h"
#include "pqp/collide.h"
#include "pqp/model.h"
#include "tri_contact.h"

namespace pqp::detail {

/// The probe of a first-contact test whose caller needs the touching pair's triangles themselves, not
/// only their ids (which AddTri's caller chose, and which need not be unique): shown each reported
/// pair's tri_array indices, and nothing else.
struct PairIndexProbe {
  std::int32_t first_tri = -1;
  std::int32_t second_tri = -1;
  void OnBoxTest(const Mat3& /*R*/, const Vec3& /*T*/, const Vec3& /*a*/, const Vec3& /*b*/) {}
  void OnContactTest(const Vec3 /*p*/[3], const Vec3 /*q*/[3]) {}
  void OnPair(std::int32_t first, std::int32_t second) {
    first_tri = first;
    second_tri = second;
  }
};

/// Whether a probe is shown the poses of child pairs that are apart, so that SplitBoxes must write
/// them; the queries' own probes are not.
template <typename Probe>
constexpr bool kProbeReadsPoses = !std::is_same_v<Probe, NoProbe> && !std::is_same_v<Probe, PairIndexProbe>;

/// The descent below model1's node bv1 and model2's node bv2, whose boxes overlap and whose box frame
/// lies at `node` in bv1's: a leaf pair's triangle test, or both child pairs' poses and box tests at
/// once (SplitBoxes), then the descent into each child pair that overlaps, in order. The tests are
/// counted, and shown to the probe, in the order a one-at-a-time descent makes them. kLimited: stops
/// as soon as result holds max_pairs (> 0) pairs and returns true; otherwise finds every pair and
/// returns false, compiled without the checks. size1 and size2 are the two nodes' Size().
template <bool kLimited, typename Probe>
bool DescendCollisionBelow(PQP_CollideResult& result, const FramePose& node, const PQP_Model& model1, int bv1,
                           Real size1, const PQP_Model& model2, int bv2, Real size2, std::int32_t max_pairs,
                           Probe& probe) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    const Tri& s = model1.tri_array[-A.link - 1];
    const Tri& u = model2.tri_array[-B.link - 1];
    Vec3 q[3];
    MapCorners(result.R, result.T, u, q);
    probe.OnContactTest(s.corner, q);
    if (TrianglesIntersect(s.corner[0], s.corner[1], s.corner[2], q[0], q[1], q[2]) != 1) return false;
    result.AddPair(s.id, u.id);
    if constexpr (std::is_same_v<Probe, PairIndexProbe>) probe.OnPair(-A.link - 1, -B.link - 1);
    return kLimited && result.num_pairs == max_pairs;
  }

  const bool split_first = SplitFirst(A, B, size1, size2);
  const int link = split_first ? A.link : B.link;
  const BV* children = split_first ? &model1.bv_array[link] : &model2.bv_array[link];
  FramePose child[2];
  Real child_size[2];
  const int overlap =
      SplitBoxes(node, children, split_first ? B : A, split_first, child, child_size, kProbeReadsPoses<Probe>);
  for (int k = 0; k < 2; ++k) {
    const int child_bv1 = split_first ? link + k : bv1;
    const int child_bv2 = split_first ? bv2 : link + k;
    result.bv_tests += 1;
    probe.OnBoxTest(child[k].R, child[k].T, model1.bv_array[child_bv1].box_half, model2.bv_array[child_bv2].box_half);
    if ((overlap >> k & 1) != 0 &&
        DescendCollisionBelow<kLimited>(result, child[k], model1, child_bv1, split_first ? child_size[k] : size1,
                                        model2, child_bv2, split_first ? size2 : child_size[k], max_pairs, probe) &&
        kLimited)
      return true;
  }
  return false;
}

/// One step of QueryCollision's joint descent over model1's node bv1 and model2's node bv2, whose box
/// frame lies at `node` in bv1's: their box test, then DescendCollisionBelow. Appends the
/// intersecting leaf pairs below them to result, in the descent's order, and counts the tests. The
/// triangles themselves are compared under the query-wide pose in result.R and result.T, so every
/// leaf pair sees the same mapped corners whatever path led to it.
template <bool kLimited, typename Probe>
bool DescendCollisionUpTo(PQP_CollideResult& result, const FramePose& node, const PQP_Model& model1, int bv1,
                          const PQP_Model& model2, int bv2, std::int32_t max_pairs, Probe& probe) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  result.bv_tests += 1;
  probe.OnBoxTest(node.R, node.T, A.box_half, B.box_half);
  if (BoxSeparatingAxis(node.R, node.T, A.box_half, B.box_half) != 0) return false;
  return DescendCollisionBelow<kLimited>(result, node, model1, bv1, A.Size(), model2, bv2, B.Size(), max_pairs, probe);
}

/// The descent below the node pair: every pair for max_pairs = 0, else the first max_pairs pairs
/// (returning true when it stopped there).
template <typename Probe>
bool DescendCollision(PQP_CollideResult& result, const FramePose& node, const PQP_Model& model1, int bv1,
                      const PQP_Model& model2, int bv2, std::int32_t max_pairs, Probe& probe) {
  if (max_pairs == 0) return DescendCollisionUpTo<false>(result, node, model1, bv1, model2, bv2, 0, probe);
  return DescendCollisionUpTo<true>(result, node, model1, bv1, model2, bv2, max_pairs, probe);
}

/// The descent that finds every pair below the node pair, as QueryCollision runs it.
template <typename Probe>
void DescendCollision(PQP_CollideResult& result, const FramePose& node, const PQP_Model& model1, int bv1,
                      const PQP_Model& model2, int bv2, Probe& probe) {
  DescendCollisionUpTo<false>(result, node, model1, bv1, model2, bv2, 0, probe);
}

/// QueryCollision without its two clock reads: the same checks, pairs, counters and relative pose,
/// query_seconds left as it was. A batch has no duration to report, and at a pose where the models lie
/// far apart the clock would be most of the query's time.
ResultCode QueryCollisionUntimed(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                 const Mat3& R2, const Vec3& T2, const PQP_Model& model2);

/// The pair-limited QueryCollision without its two clock reads, as above; the same refusal and message
/// for a negative max_pairs.
ResultCode QueryCollisionUntimed(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                 const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
                                 const CollideRequest& request);

/// The touching pair a first-contact test found, by the triangles' indices in each model's tri_array.
struct FirstContact {
  bool found = false;
  std::int32_t first_tri = -1;
  std::int32_t second_tri = -1;
};

/// The first-contact collision test (QueryCollisionUntimed with max_pairs 1) on Built models, the pair
/// also reported by its tri_array indices. result holds what that query leaves: pairs, counters and
/// relative pose.
FirstContact FindFirstContact(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                              const Mat3& R2, const Vec3& T2, const PQP_Model& model2);

/// Whether one triangle crosses the other model as the collision query sees the pair: whether some
/// triangle of the other model meets it under the query's own leaf test (the first model's corners as
/// they are, the second's mapped by the relative pose (R, T), as the query's result holds it). holder
/// 0: `tri` indexes the first model's tri_array and the second model's hierarchy is descended; 1: the
/// other way round. Stops at the first triangle met. The descent drops a node only when the triangle
/// lies outside its box along one of the box's axes or the box lies off the triangle's plane, each by
/// more than a margin far above the rounding of the frames it forms, so it reaches every leaf whose
/// triangle the leaf test could report and answers true for any triangle that the full query lists
/// in a pair (and for a pair whose boxes the full query's inflated test calls apart by rounding
/// alone, should there be one). `leaf_tests` counts the leaf tests run. Built models only.
bool TriangleCrossesModel(const Mat3& R, const Vec3& T, const PQP_Model& model1, const PQP_Model& model2, int holder,
                          std::int32_t tri, std::int64_t& leaf_tests);

}  // namespace pqp::detail
