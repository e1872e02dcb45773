// The rules both joint descents share: the relative pose of the two models, the pose of one node's
// frame in the other's, and which node of a pair is split. The collision query places box frames
// (origin box_center), the distance query rectangle frames (origin rect_origin); both take the
// origin as an argument so that the two descents form every pose with the same operations.
#pragma once

#include <cmath>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// A frame's placement in another: a point x of the frame lies at R·x + T.
struct FramePose {
  Mat3 R;
  Vec3 T;
};

/// The second model's pose in the first model's coordinates, from the models' poses (R1, T1) and
/// (R2, T2) in the world: R = R1ᵀ·R2, T = R1ᵀ·(T2 − T1).
inline FramePose RelativePose(const Mat3& R1, const Vec3& T1, const Mat3& R2, const Vec3& T2) {
  return FramePose{MTxM(R1, R2), MTxV(R1, T2 - T1)};
}

/// The corners of the second model's triangle u in the first model's coordinates, under the relative
/// pose (R, T). Every leaf test, and every all-pairs oracle, maps corners with exactly this.
inline void MapCorners(const Mat3& R, const Vec3& T, const Tri& u, Vec3 mapped[3]) {
  for (int k = 0; k < 3; ++k) mapped[k] = MxV(R, u.corner[k]) + T;
}

/// Whether every number of a relative pose is finite. A NaN or an infinity places the second model
/// nowhere: the distance-like queries then answer NaN instead of descending.
inline bool IsFinitePose(const Mat3& R, const Vec3& T) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(R[i][j])) return false;
  return std::isfinite(T.x) && std::isfinite(T.y) && std::isfinite(T.z);
}

/// Whether the descent over the node pair (A, B), not both leaves, splits A rather than B. The larger
/// node is split so both volumes shrink at a similar rate; on a tie the second model's node is split,
/// a leaf never is, and Size is only evaluated when neither node is a leaf.
inline bool SplitFirst(const BV& A, const BV& B) { return !A.IsLeaf() && (B.IsLeaf() || A.Size() > B.Size()); }

/// SplitFirst for nodes whose Size() the descent already holds: size_a is A.Size(), size_b B.Size().
/// A node's size is formed once, when its parent is split, and passed down with it, rather than at
/// every pair it takes part in.
inline bool SplitFirst(const BV& A, const BV& B, Real size_a, Real size_b) {
  return !A.IsLeaf() && (B.IsLeaf() || size_a > size_b);
}

/// The frame of the second model's root B in the frame of the first model's root A, both with the
/// origin `origin` and the root's R as axes, under the relative pose (R, T). Roots hold model
/// coordinates.
inline FramePose RootPose(const Mat3& R, const Vec3& T, const BV& A, const BV& B, Vec3 BV::*origin) {
  return FramePose{MxM(MTxM(A.R, R), B.R), MTxV(A.R, MxV(R, B.*origin) + T - A.*origin)};
}

/// Descending into K, a child of the first node: the second node's frame, at `node` in the first
/// node's frame, re-expressed in K's frame (K's R and origin are relative to its parent).
inline FramePose PoseInFirstChild(const FramePose& node, const BV& K, Vec3 BV::*origin) {
  return FramePose{MTxM(K.R, node.R), MTxV(K.R, node.T - K.*origin)};
}

/// Descending into K, a child of the second node: K's frame in the first node's frame, given the
/// second node's frame at `node` there.
inline FramePose PoseOfSecondChild(const FramePose& node, const BV& K, Vec3 BV::*origin) {
  return FramePose{MxM(node.R, K.R), MxV(node.R, K.*origin) + node.T};
}

/// The descents call a probe with each kernel's arguments just before the kernel runs. The queries
/// pass this one, which does nothing; a benchmark passes its own to record real inputs.
struct NoProbe {
  void OnBoxTest(const Mat3& /*R*/, const Vec3& /*T*/, const Vec3& /*a*/, const Vec3& /*b*/) {}
  void OnContactTest(const Vec3 /*p*/[3], const Vec3 /*q*/[3]) {}
  void OnRectangleDistance(const Mat3& /*R*/, const Vec3& /*T*/, const Real /*a*/[2], const Real /*b*/[2]) {}
  void OnTriangleDistance(const Vec3 /*S*/[3], const Vec3 /*T*/[3]) {}
};

}  // namespace pqp::detail
