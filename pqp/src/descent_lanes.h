// The descent rules of descent.h as the descents run them, two at a time where the build has lanes:
// both children's poses when a node pair is split, the split's two box tests, and the collision
// query's root test. Each lane form gives the scalar rule's bits. The lane code is also compiled for
// AVX2 (descent_lanes_avx2.cpp), the same two-lane code in the VEX encoding, whose three-operand
// forms spare the register copies the SSE2 code needs; it calls nothing inline but the lane
// vocabulary and the plain accessors of the math types, which hold no arithmetic.
#pragma once

#include <cmath>

#include "box_overlap.h"
#include "descent.h"
#include "lanes.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp::detail {

/// Splitting a node pair whose box frames meet at `node` (the second node's frame in the first's):
/// `children` are the split node's two children (split_first: the first node's, else the second's)
/// and `other` is the node kept. Writes child k's pose to child[k], as PoseInFirstChild (split_first)
/// or PoseOfSecondChild give it, and returns a mask whose bit k is set when child pair k's boxes
/// overlap, exactly when BoxSeparatingAxis on child[k] and its pair's half-extents returns 0. Writes
/// children[k].Size() to child_size[k], to the bit. every_pose false: when neither pair overlaps, the
/// poses and sizes, which the descent then never reads, may be left unwritten.
int SplitBoxes(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
               Real child_size[2], bool every_pose);

/// SplitBoxes in the given compiled copy (its widest that `copy` covers), the same bits in each; for
/// the tests, which run every copy in LaneCopies().
int SplitBoxesIn(LaneCopy copy, const FramePose& node, const BV children[2], const BV& other, bool split_first,
                 FramePose child[2], Real child_size[2], bool every_pose);

/// Both children's poses when a node pair is split: child[k] is PoseInFirstChild(node, children[k],
/// origin) when the first node is split (split_first), else PoseOfSecondChild(node, children[k],
/// origin), to the bit; child_size[k] is children[k].Size(), to the bit.
void ChildPoses(const FramePose& node, const BV children[2], bool split_first, Vec3 BV::*origin, FramePose child[2],
                Real child_size[2]);

#if PQP_LANES_SSE2

/// The AVX2 copy of SplitBoxes's lanes; only called where ChosenLanes() has the CPU run AVX2.
int SplitBoxesAvx2(const FramePose& node, const BV children[2], const BV& other, bool split_first, FramePose child[2],
                   Real child_size[2], bool every_pose);

inline namespace PQP_LANE_ISA {

/// The poses of a node pair's two children, one per lane.
struct PoseLanes {
  Lanes R[3][3];
  Lanes T[3];
};

// Element (i, j) of the two children's R, child k in lane k.
[[gnu::always_inline]] inline void ChildRotationLanes(const BV K[2], Lanes KR[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) KR[i][j] = LanesOf(K[0].R[i][j], K[1].R[i][j]);
}

/// Lane k is PoseInFirstChild(node, K[k], origin), operation for operation: Rᵀ of the child times the
/// node's R as MTxM sums it, and MTxV of the child's R with node.T − origin.
[[gnu::always_inline]] inline PoseLanes PoseLanesInFirstChildren(const FramePose& node, const BV K[2],
                                                                 Vec3 BV::*origin) {
  PoseLanes p;
  Lanes KR[3][3];
  ChildRotationLanes(K, KR);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      p.R[i][j] =
          KR[0][i] * Broadcast(node.R[0][j]) + KR[1][i] * Broadcast(node.R[1][j]) + KR[2][i] * Broadcast(node.R[2][j]);
  const Vec3& o0 = K[0].*origin;
  const Vec3& o1 = K[1].*origin;
  const Lanes dx = Broadcast(node.T.x) - LanesOf(o0.x, o1.x);
  const Lanes dy = Broadcast(node.T.y) - LanesOf(o0.y, o1.y);
  const Lanes dz = Broadcast(node.T.z) - LanesOf(o0.z, o1.z);
  for (int j = 0; j < 3; ++j) p.T[j] = KR[0][j] * dx + KR[1][j] * dy + KR[2][j] * dz;
  return p;
}

/// Lane k is PoseOfSecondChild(node, K[k], origin), operation for operation: the node's R times the
/// child's R as MxM sums it, and MxV of the node's R with the origin, plus node.T.
[[gnu::always_inline]] inline PoseLanes PoseLanesOfSecondChildren(const FramePose& node, const BV K[2],
                                                                  Vec3 BV::*origin) {
  PoseLanes p;
  Lanes KR[3][3];
  ChildRotationLanes(K, KR);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      p.R[i][j] =
          Broadcast(node.R[i][0]) * KR[0][j] + Broadcast(node.R[i][1]) * KR[1][j] + Broadcast(node.R[i][2]) * KR[2][j];
  const Vec3& o0 = K[0].*origin;
  const Vec3& o1 = K[1].*origin;
  const Lanes ox = LanesOf(o0.x, o1.x);
  const Lanes oy = LanesOf(o0.y, o1.y);
  const Lanes oz = LanesOf(o0.z, o1.z);
  const Real T[3] = {node.T.x, node.T.y, node.T.z};
  for (int i = 0; i < 3; ++i)
    p.T[i] = Broadcast(node.R[i][0]) * ox + Broadcast(node.R[i][1]) * oy + Broadcast(node.R[i][2]) * oz +
             Broadcast(T[i]);
  return p;
}

/// Lane k is K[k].Size(), operation for operation.
[[gnu::always_inline]] inline void SizeLanes(const BV K[2], Real size[2]) {
  const Lanes len0 = LanesOf(K[0].rect_len[0], K[1].rect_len[0]);
  const Lanes len1 = LanesOf(K[0].rect_len[1], K[1].rect_len[1]);
  const Lanes radius = LanesOf(K[0].radius, K[1].radius);
  Store(size, Sqrt(len0 * len0 + len1 * len1) + radius * Broadcast(2));
}

/// The two lanes' poses written out as scalar poses. Neighbouring numbers of a child go out in one
/// 16-byte store (the first two of each row of R, and T's x and y), as the rectangle distance reads
/// them back: a load that spans two smaller stores still in flight cannot take its value from them
/// and waits until both have reached the cache.
[[gnu::always_inline]] inline void StorePoseLanes(const PoseLanes& p, FramePose child[2]) {
  for (int i = 0; i < 3; ++i) {
    Store(&child[0].R[i][0], Lows(p.R[i][0], p.R[i][1]));
    Store(&child[1].R[i][0], Highs(p.R[i][0], p.R[i][1]));
    child[0].R[i][2] = Lane0(p.R[i][2]);
    child[1].R[i][2] = Lane1(p.R[i][2]);
  }
  Store(&child[0].T.x, Lows(p.T[0], p.T[1]));
  Store(&child[1].T.x, Highs(p.T[0], p.T[1]));
  child[0].T.z = Lane0(p.T[2]);
  child[1].T.z = Lane1(p.T[2]);
}

// s >= t in each lane: the test passes; false for a NaN, as Separates has it.
[[gnu::always_inline]] inline Lanes Passes(Lanes t, Lanes s) { return GreaterEqual(s, t); }

/// The fifteen tests of BoxSeparatingAxis for two box pairs at once, lane k for pair k, each t and s
/// formed as there. Whether a pair overlaps does not depend on which axis separates it first, so the
/// tests are not decided one by one: all fifteen verdicts are combined and read once, after the face
/// axes (which reject most pairs that are apart) and after the edge axes. Returns the lanes that pass all.
[[gnu::always_inline]] inline int BoxesOverlapInLanes(const PoseLanes& p, const Lanes a[3], const Lanes b[3]) {
  const Lanes(&R)[3][3] = p.R;
  const Lanes* T = p.T;
  const Lanes inflation = Broadcast(kReachInflation);
  Lanes B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[i][j] = Abs(R[i][j]) + inflation;

  // A0, A1, A2, then B0, B1, B2.
  Lanes pass = Passes(Abs(T[0]), a[0] + b[0] * B[0][0] + b[1] * B[0][1] + b[2] * B[0][2]);
  pass = And(pass, Passes(Abs(T[1]), a[1] + b[0] * B[1][0] + b[1] * B[1][1] + b[2] * B[1][2]));
  pass = And(pass, Passes(Abs(T[2]), a[2] + b[0] * B[2][0] + b[1] * B[2][1] + b[2] * B[2][2]));
  for (int j = 0; j < 3; ++j)
    pass = And(pass, Passes(Abs(T[0] * R[0][j] + T[1] * R[1][j] + T[2] * R[2][j]),
                            b[j] + a[0] * B[0][j] + a[1] * B[1][j] + a[2] * B[2][j]));
  if (Bits(pass) == 0) return 0;

  // Ai x Bj; p and q are the two axes of the second box other than j, in order.
  for (int j = 0; j < 3; ++j) {
    const int p_of_j = j == 0 ? 1 : 0;
    const int q_of_j = j == 2 ? 1 : 2;
    const Lanes bp = b[p_of_j], bq = b[q_of_j];
    pass = And(pass, Passes(Abs(T[2] * R[1][j] - T[1] * R[2][j]),
                            a[1] * B[2][j] + a[2] * B[1][j] + bp * B[0][q_of_j] + bq * B[0][p_of_j]));
    pass = And(pass, Passes(Abs(T[0] * R[2][j] - T[2] * R[0][j]),
                            a[0] * B[2][j] + a[2] * B[0][j] + bp * B[1][q_of_j] + bq * B[1][p_of_j]));
    pass = And(pass, Passes(Abs(T[1] * R[0][j] - T[0] * R[1][j]),
                            a[0] * B[1][j] + a[1] * B[0][j] + bp * B[2][q_of_j] + bq * B[2][p_of_j]));
  }
  return Bits(pass);
}

// Each half-extent in both lanes: the node kept in both, or the split node's two children.
[[gnu::always_inline]] inline void HalfLanes(const Vec3& h, Lanes out[3]) {
  out[0] = Broadcast(h.x);
  out[1] = Broadcast(h.y);
  out[2] = Broadcast(h.z);
}
[[gnu::always_inline]] inline void HalfLanes(const BV children[2], Lanes out[3]) {
  const Vec3& h0 = children[0].box_half;
  const Vec3& h1 = children[1].box_half;
  out[0] = LanesOf(h0.x, h1.x);
  out[1] = LanesOf(h0.y, h1.y);
  out[2] = LanesOf(h0.z, h1.z);
}

/// SplitBoxes in lanes, inlined into each of its compiled copies.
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

}  // namespace PQP_LANE_ISA

#endif  // PQP_LANES_SSE2

inline namespace PQP_LANE_ISA {

/// The collision query's first steps, as far as models far apart need them: the relative pose, written
/// to (R_rel, T_rel) as RelativePose forms it, and whether the roots' boxes are apart along A0 or B0,
/// the first two axes of BoxSeparatingAxis, at the root pose RootPose(R_rel, T_rel, A, B,
/// &BV::box_center). Each of the two axes reads only a part of the root pose, A0 row 0 of its R and
/// T.x, B0 column 0 of its R and all of T; only those parts are formed, and B0's only when A0 has not
/// decided. Each element comes out of the same products, summed in the same order, as RootPose's MxM,
/// MTxM and MTxV form it (a product of two numbers has the same bits either way round), so the verdict
/// is the full test's. False: neither axis separates the boxes, and the full test on the full pose
/// decides. The poses are all read before (R_rel, T_rel) is written, so a caller may pass the result's
/// own relative pose back in as one of them.
inline bool RelativePoseAndRootsApart(const Mat3& R1, const Vec3& T1, const Mat3& R2, const Vec3& T2, const BV& A,
                                      const BV& B, Mat3& R_rel, Vec3& T_rel) {
#if PQP_LANES_SSE2
  // Two lanes form two elements' sums side by side, neighbours in a row or in a column of a matrix,
  // or two components of a vector; an element left over is formed on its own.
  // MTxM(R1, R2): row i is the sum over k of R1[k][i] times row k of R2.
  const Lanes p0 = Load(R1[0]), p1 = Load(R1[1]), p2 = Load(R1[2]);  // (R1[k][0], R1[k][1])
  const Lanes q0 = Load(R2[0]), q1 = Load(R2[1]), q2 = Load(R2[2]);  // (R2[k][0], R2[k][1])
  const Lanes row0 = Low(p0) * q0 + Low(p1) * q1 + Low(p2) * q2;     // (R[0][0], R[0][1])
  const Lanes row1 = High(p0) * q0 + High(p1) * q1 + High(p2) * q2;  // (R[1][0], R[1][1])
  const Lanes row2 = Broadcast(R1[0][2]) * q0 + Broadcast(R1[1][2]) * q1 + Broadcast(R1[2][2]) * q2;
  // (R[0][2], R[1][2]): column 2, the sum over k of (R1[k][0], R1[k][1]) times R2[k][2].
  const Lanes col2 = p0 * Broadcast(R2[0][2]) + p1 * Broadcast(R2[1][2]) + p2 * Broadcast(R2[2][2]);
  const Real R22 = R1[0][2] * R2[0][2] + R1[1][2] * R2[1][2] + R1[2][2] * R2[2][2];
  // MTxV(R1, T2 - T1).
  const Lanes d01 = Load(&T2.x) - Load(&T1.x);
  const Real d2 = T2.z - T1.z;
  const Lanes T01 = p0 * Low(d01) + p1 * High(d01) + p2 * Broadcast(d2);
  const Real T2_rel = R1[0][2] * Lane0(d01) + R1[1][2] * Lane1(d01) + R1[2][2] * d2;

  Store(&R_rel[0][0], row0);
  R_rel[0][2] = Lane0(col2);
  Store(&R_rel[1][0], row1);
  R_rel[1][2] = Lane1(col2);
  Store(&R_rel[2][0], row2);
  R_rel[2][2] = R22;
  Store(&T_rel.x, T01);
  T_rel.z = T2_rel;

  // Row 0 of MTxM(A.R, R_rel), then row 0 of the root's R: that row times B.R.
  const Real a00 = A.R[0][0], a10 = A.R[1][0], a20 = A.R[2][0];
  const Lanes m0 = Broadcast(a00) * row0 + Broadcast(a10) * row1 + Broadcast(a20) * row2;  // (M[0][0], M[0][1])
  const Real m02 = a00 * Lane0(col2) + a10 * Lane1(col2) + a20 * R22;
  const Lanes root_row0 = Low(m0) * Load(B.R[0]) + High(m0) * Load(B.R[1]) + Broadcast(m02) * Load(B.R[2]);
  const Real root_R02 = Lane0(m0) * B.R[0][2] + Lane1(m0) * B.R[1][2] + m02 * B.R[2][2];
  // MxV(R_rel, B.box_center) + T_rel - A.box_center, then its A0 component, T.x of the root pose.
  const Vec3& c = B.box_center;
  const Lanes offset01 = Lows(row0, row1) * Broadcast(c.x) + Highs(row0, row1) * Broadcast(c.y) +
                         col2 * Broadcast(c.z) + T01 - Load(&A.box_center.x);
  const Real offset2 = Lane0(row2) * c.x + Lane1(row2) * c.y + R22 * c.z + T2_rel - A.box_center.z;
  const Real root_T0 = a00 * Lane0(offset01) + a10 * Lane1(offset01) + a20 * offset2;
  if (SeparatedAlongA0(Vec3{Lane0(root_row0), Lane1(root_row0), root_R02}, root_T0, A.box_half, B.box_half))
    return true;

  // Rows 1 and 2 of MTxM(A.R, R_rel), in lanes over the rows: column j is the sum over k of
  // (A.R[k][1], A.R[k][2]) times R_rel[k][j]. Then column 0 of the root's R and its T, rows 1 and 2.
  const Lanes a0 = Load(&A.R[0][1]), a1 = Load(&A.R[1][1]), a2 = Load(&A.R[2][1]);
  const Lanes m12_0 = a0 * Low(row0) + a1 * Low(row1) + a2 * Low(row2);
  const Lanes m12_1 = a0 * High(row0) + a1 * High(row1) + a2 * High(row2);
  const Lanes m12_2 = a0 * Low(col2) + a1 * High(col2) + a2 * Broadcast(R22);
  const Lanes root_col0_12 = m12_0 * Broadcast(B.R[0][0]) + m12_1 * Broadcast(B.R[1][0]) + m12_2 * Broadcast(B.R[2][0]);
  const Lanes root_T12 = a0 * Low(offset01) + a1 * High(offset01) + a2 * Broadcast(offset2);
  return SeparatedAlongB0(Vec3{Lane0(root_row0), Lane0(root_col0_12), Lane1(root_col0_12)},
                          Vec3{root_T0, Lane0(root_T12), Lane1(root_T12)}, A.box_half, B.box_half);
#else
  const FramePose relative = RelativePose(R1, T1, R2, T2);
  R_rel = relative.R;
  T_rel = relative.T;

  const Mat3& R = relative.R;
  // Row i of MTxM(A.R, R) is Rᵀ times column i of A.R; row 0 of the root's R is B.Rᵀ times its row 0.
  const Vec3 M_row0 = MTxV(R, Column(A.R, 0));
  const Vec3 root_row0 = MTxV(B.R, M_row0);
  const Vec3 offset = MxV(R, B.box_center) + relative.T - A.box_center;
  const Real root_T0 = Dot(Column(A.R, 0), offset);
  if (SeparatedAlongA0(root_row0, root_T0, A.box_half, B.box_half)) return true;

  const Vec3 B_col0 = Column(B.R, 0);
  const Vec3 root_col0 = {root_row0.x, Dot(MTxV(R, Column(A.R, 1)), B_col0), Dot(MTxV(R, Column(A.R, 2)), B_col0)};
  const Vec3 root_T = {root_T0, Dot(Column(A.R, 1), offset), Dot(Column(A.R, 2), offset)};
  return SeparatedAlongB0(root_col0, root_T, A.box_half, B.box_half);
#endif
}

}  // namespace PQP_LANE_ISA

}  // namespace pqp::detail
