// The collision query's joint descent, for the query and for a benchmark that records its kernels'
// inputs through a probe.
#pragma once

#include <cstdint>

#include "box_overlap.h"
#include "descent.h"
#include "pqp/collide.h"
#include "pqp/model.h"
#include "tri_contact.h"

namespace pqp::detail {

/// One step of QueryCollision's joint descent over model1's node bv1 and model2's node bv2, whose box
/// frame lies at `node` in bv1's. Appends the intersecting leaf pairs below them to result, in the
/// descent's order, and counts the tests. kLimited: it stops as soon as result holds max_pairs (> 0)
/// pairs and returns true. Otherwise it finds every pair and returns false, compiled without the
/// checks, so the full query pays nothing for the limit. The triangles themselves are compared under
/// the query-wide pose in result.R and result.T, so every leaf pair sees the same mapped corners
/// whatever path led to it.
template <bool kLimited, typename Probe>
bool DescendCollisionUpTo(PQP_CollideResult& result, const FramePose& node, const PQP_Model& model1, int bv1,
                          const PQP_Model& model2, int bv2, std::int32_t max_pairs, Probe& probe) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  result.bv_tests += 1;
  probe.OnBoxTest(node.R, node.T, A.box_half, B.box_half);
  if (BoxSeparatingAxis(node.R, node.T, A.box_half, B.box_half) != 0) return false;

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    const Tri& s = model1.tri_array[-A.link - 1];
    const Tri& u = model2.tri_array[-B.link - 1];
    Vec3 q[3];
    MapCorners(result.R, result.T, u, q);
    probe.OnContactTest(s.corner, q);
    if (TrianglesIntersect(s.corner[0], s.corner[1], s.corner[2], q[0], q[1], q[2]) != 1) return false;
    result.AddPair(s.id, u.id);
    return kLimited && result.num_pairs == max_pairs;
  }

  if (SplitFirst(A, B)) {
    for (int child = A.link; child <= A.link + 1; ++child) {
      const FramePose child_pose = PoseInFirstChild(node, model1.bv_array[child], &BV::box_center);
      if (DescendCollisionUpTo<kLimited>(result, child_pose, model1, child, model2, bv2, max_pairs, probe) && kLimited)
        return true;
    }
  } else {
    for (int child = B.link; child <= B.link + 1; ++child) {
      const FramePose child_pose = PoseOfSecondChild(node, model2.bv_array[child], &BV::box_center);
      if (DescendCollisionUpTo<kLimited>(result, child_pose, model1, bv1, model2, child, max_pairs, probe) && kLimited)
        return true;
    }
  }
  return false;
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

}  // namespace pqp::detail
