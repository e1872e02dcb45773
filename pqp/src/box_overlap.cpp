#include "box_overlap.h"

#include <cmath>

#include "lanes.h"

namespace pqp::detail {

// Separating-axis test of two oriented boxes (Ericson, Real-Time Collision Detection, 4.4.1). Departs
// from the book in the order of the face axes: A0, B0, A1, A2, B1, B2, then the nine edge-edge cross
// products with the first box's axis as the outer index. Axes are left unnormalised: t and s of one
// test carry the same length factor, so no square root is needed.
int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b) {
  Real B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[i][j] = std::fabs(R[i][j]) + kReachInflation;

  Real t, s;

  // A0, B0: shared with the collision query's root test, which forms only the numbers these two read.
  if (SeparatedAlongA0(Vec3{R[0][0], R[0][1], R[0][2]}, T.x, a, b)) return 1;
  if (SeparatedAlongB0(Column(R, 0), T, a, b)) return 2;

  // A1
  t = std::fabs(T.y);
  s = a.y + b.x * B[1][0] + b.y * B[1][1] + b.z * B[1][2];
  if (Separates(t, s)) return 3;

  // A2
  t = std::fabs(T.z);
  s = a.z + b.x * B[2][0] + b.y * B[2][1] + b.z * B[2][2];
  if (Separates(t, s)) return 4;

  // B1
  t = std::fabs(T.x * R[0][1] + T.y * R[1][1] + T.z * R[2][1]);
  s = b.y + a.x * B[0][1] + a.y * B[1][1] + a.z * B[2][1];
  if (Separates(t, s)) return 5;

  // B2
  t = std::fabs(T.x * R[0][2] + T.y * R[1][2] + T.z * R[2][2]);
  s = b.z + a.x * B[0][2] + a.y * B[1][2] + a.z * B[2][2];
  if (Separates(t, s)) return 6;

  // A0 x B0
  t = std::fabs(T.z * R[1][0] - T.y * R[2][0]);
  s = a.y * B[2][0] + a.z * B[1][0] + b.y * B[0][2] + b.z * B[0][1];
  if (Separates(t, s)) return 7;

  // A0 x B1
  t = std::fabs(T.z * R[1][1] - T.y * R[2][1]);
  s = a.y * B[2][1] + a.z * B[1][1] + b.x * B[0][2] + b.z * B[0][0];
  if (Separates(t, s)) return 8;

  // A0 x B2
  t = std::fabs(T.z * R[1][2] - T.y * R[2][2]);
  s = a.y * B[2][2] + a.z * B[1][2] + b.x * B[0][1] + b.y * B[0][0];
  if (Separates(t, s)) return 9;

  // A1 x B0
  t = std::fabs(T.x * R[2][0] - T.z * R[0][0]);
  s = a.x * B[2][0] + a.z * B[0][0] + b.y * B[1][2] + b.z * B[1][1];
  if (Separates(t, s)) return 10;

  // A1 x B1
  t = std::fabs(T.x * R[2][1] - T.z * R[0][1]);
  s = a.x * B[2][1] + a.z * B[0][1] + b.x * B[1][2] + b.z * B[1][0];
  if (Separates(t, s)) return 11;

  // A1 x B2
  t = std::fabs(T.x * R[2][2] - T.z * R[0][2]);
  s = a.x * B[2][2] + a.z * B[0][2] + b.x * B[1][1] + b.y * B[1][0];
  if (Separates(t, s)) return 12;

  // A2 x B0
  t = std::fabs(T.y * R[0][0] - T.x * R[1][0]);
  s = a.x * B[1][0] + a.y * B[0][0] + b.y * B[2][2] + b.z * B[2][1];
  if (Separates(t, s)) return 13;

  // A2 x B1
  t = std::fabs(T.y * R[0][1] - T.x * R[1][1]);
  s = a.x * B[1][1] + a.y * B[0][1] + b.x * B[2][2] + b.z * B[2][0];
  if (Separates(t, s)) return 14;

  // A2 x B2
  t = std::fabs(T.y * R[0][2] - T.x * R[1][2]);
  s = a.x * B[1][2] + a.y * B[0][2] + b.x * B[2][1] + b.y * B[2][0];
  if (Separates(t, s)) return 15;

  return 0;
}

#if PQP_LANES_SSE2

namespace {

// s >= t in each lane: the test passes; false for a NaN, as Separates has it.
[[gnu::always_inline]] inline Lanes Passes(Lanes t, Lanes s) { return _mm_cmpge_pd(s, t); }

// The fifteen tests of BoxSeparatingAxis for two box pairs at once, lane k for pair k, each t and s
// formed as there. Whether a pair overlaps does not depend on which axis separates it first, so the
// tests are not decided one by one: all fifteen verdicts are combined and read once, after the face
// axes (which reject most pairs that are apart) and after the edge axes. Returns the lanes that pass all.
[[gnu::always_inline]] inline int BoxesOverlapInLanes(const PoseLanes& p, const Lanes a[3], const Lanes b[3]) {
  const Lanes(&R)[3][3] = p.R;
  const Lanes* T = p.T;
  const Lanes inflation = Broadcast(kReachInflation);
  Lanes B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[i][j] = Abs(R[i][j]) + inflation;

  // A0, A1, A2, then B0, B1, B2.
  Lanes pass = Passes(Abs(T[0]), a[0] + b[0] * B[0][0] + b[1] * B[0][1] + b[2] * B[0][2]);
  pass = _mm_and_pd(pass, Passes(Abs(T[1]), a[1] + b[0] * B[1][0] + b[1] * B[1][1] + b[2] * B[1][2]));
  pass = _mm_and_pd(pass, Passes(Abs(T[2]), a[2] + b[0] * B[2][0] + b[1] * B[2][1] + b[2] * B[2][2]));
  for (int j = 0; j < 3; ++j)
    pass = _mm_and_pd(pass, Passes(Abs(T[0] * R[0][j] + T[1] * R[1][j] + T[2] * R[2][j]),
                                   b[j] + a[0] * B[0][j] + a[1] * B[1][j] + a[2] * B[2][j]));
  if (_mm_movemask_pd(pass) == 0) return 0;

  // Ai x Bj; p and q are the two axes of the second box other than j, in order.
  for (int j = 0; j < 3; ++j) {
    const int p_of_j = j == 0 ? 1 : 0;
    const int q_of_j = j == 2 ? 1 : 2;
    const Lanes bp = b[p_of_j], bq = b[q_of_j];
    pass = _mm_and_pd(pass, Passes(Abs(T[2] * R[1][j] - T[1] * R[2][j]),
                                   a[1] * B[2][j] + a[2] * B[1][j] + bp * B[0][q_of_j] + bq * B[0][p_of_j]));
    pass = _mm_and_pd(pass, Passes(Abs(T[0] * R[2][j] - T[2] * R[0][j]),
                                   a[0] * B[2][j] + a[2] * B[0][j] + bp * B[1][q_of_j] + bq * B[1][p_of_j]));
    pass = _mm_and_pd(pass, Passes(Abs(T[1] * R[0][j] - T[0] * R[1][j]),
                                   a[0] * B[1][j] + a[1] * B[0][j] + bp * B[2][q_of_j] + bq * B[2][p_of_j]));
  }
  return _mm_movemask_pd(pass);
}

// Each half-extent in both lanes: the node kept in both, or the split node's two children.
[[gnu::always_inline]] inline void HalfLanes(const Vec3& h, Lanes out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = Broadcast(h[i]);
}
[[gnu::always_inline]] inline void HalfLanes(const BV children[2], Lanes out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = LanesOf(children[0].box_half[i], children[1].box_half[i]);
}

// SplitBoxes in lanes, inlined into each of its compiled copies.
[[gnu::always_inline]] inline int SplitBoxesInLanes(const FramePose& node, const BV children[2], const BV& other,
                                                    bool split_first, FramePose child[2], Real child_size[2],
                                                    bool every_pose) {
  Lanes a[3], b[3];
  PoseLanes p;
  if (split_first) {
    p = PoseLanesInFirstChildren(node, children, &BV::box_center);
    HalfLanes(children, a);
    HalfLanes(other.box_half, b);
  } else {
    p = PoseLanesOfSecondChildren(node, children, &BV::box_center);
    HalfLanes(other.box_half, a);
    HalfLanes(children, b);
  }
  // When both child pairs are apart nothing reads their poses: the 16 stores are made only when a
  // pair is to be descended (or a probe reads them).
  const int overlap = BoxesOverlapInLanes(p, a, b);
  if (every_pose || overlap != 0) {
    StorePoseLanes(p, child);
    SizeLanes(children, child_size);
  }
  return overlap;
}

int SplitBoxesSse2(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
                   Real child_size[2], bool every_pose) {
  return SplitBoxesInLanes(node, children, other, split_first, child, child_size, every_pose);
}

#if PQP_LANES_AVX2
PQP_TARGET_AVX2 int SplitBoxesAvx2(const FramePose& node, const BV children[2], const BV& other, bool split_first,
                                   FramePose child[2], Real child_size[2], bool every_pose) {
  return SplitBoxesInLanes(node, children, other, split_first, child, child_size, every_pose);
}
#endif

}  // namespace

int SplitBoxes(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
               Real child_size[2], bool every_pose) {
#if PQP_LANES_AVX2
  static const bool wide = WideLanes();
  if (wide) return SplitBoxesAvx2(node, children, other, split_first, child, child_size, every_pose);
#endif
  return SplitBoxesSse2(node, children, other, split_first, child, child_size, every_pose);
}

#else

// Each pose is formed for its own box test here, so every pose is written whatever every_pose asks.
int SplitBoxes(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
               Real child_size[2], bool /*every_pose*/) {
  int overlap = 0;
  for (int k = 0; k < 2; ++k) {
    child_size[k] = children[k].Size();
    if (split_first) {
      child[k] = PoseInFirstChild(node, children[k], &BV::box_center);
      if (BoxSeparatingAxis(child[k].R, child[k].T, children[k].box_half, other.box_half) == 0) overlap |= 1 << k;
    } else {
      child[k] = PoseOfSecondChild(node, children[k], &BV::box_center);
      if (BoxSeparatingAxis(child[k].R, child[k].T, other.box_half, children[k].box_half) == 0) overlap |= 1 << k;
    }
  }
  return overlap;
}

#endif  // PQP_LANES_SSE2

int SplitBoxesCopies(SplitBoxesCopy copies[2]) {
#if PQP_LANES_SSE2
  copies[0] = {"sse2", SplitBoxesSse2};
#if PQP_LANES_AVX2
  if (CpuHasAvx2()) {
    copies[1] = {"avx2", SplitBoxesAvx2};
    return 2;
  }
#endif
#else
  copies[0] = {"scalar", SplitBoxes};
#endif
  return 1;
}

}  // namespace pqp::detail
