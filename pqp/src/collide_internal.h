// The collision query's joint descent, for the query and for a benchmark that records its kernels'
// inputs through a probe.
#pragma once

#include "box_overlap.h"
#include "descent.h"
#include "pqp/collide.h"
#include "pqp/model.h"
#include "tri_contact.h"

namespace pqp::detail {

/// One step of QueryCollision's joint descent over model1's node bv1 and model2's node bv2, whose box
/// frame lies at `node` in bv1's. Appends every intersecting leaf pair below them to result and counts
/// the tests. The triangles themselves are compared under the query-wide pose in result.R and
/// result.T, so every leaf pair sees the same mapped corners whatever path led to it.
template <typename Probe>
void DescendCollision(PQP_CollideResult& result, const FramePose& node, const PQP_Model& model1, int bv1,
                      const PQP_Model& model2, int bv2, Probe& probe) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  result.bv_tests += 1;
  probe.OnBoxTest(node.R, node.T, A.box_half, B.box_half);
  if (BoxSeparatingAxis(node.R, node.T, A.box_half, B.box_half) != 0) return;

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    const Tri& s = model1.tri_array[-A.link - 1];
    const Tri& u = model2.tri_array[-B.link - 1];
    Vec3 q[3];
    MapCorners(result.R, result.T, u, q);
    probe.OnContactTest(s.corner, q);
    if (TrianglesIntersect(s.corner[0], s.corner[1], s.corner[2], q[0], q[1], q[2]) == 1) result.AddPair(s.id, u.id);
    return;
  }

  if (SplitFirst(A, B)) {
    for (int child = A.link; child <= A.link + 1; ++child) {
      const FramePose child_pose = PoseInFirstChild(node, model1.bv_array[child], &BV::box_center);
      DescendCollision(result, child_pose, model1, child, model2, bv2, probe);
    }
  } else {
    for (int child = B.link; child <= B.link + 1; ++child) {
      const FramePose child_pose = PoseOfSecondChild(node, model2.bv_array[child], &BV::box_center);
      DescendCollision(result, child_pose, model1, bv1, model2, child, probe);
    }
  }
}

}  // namespace pqp::detail
