// The top-down build of a model's hierarchy: the per-node steps, and the tree built over them on one
// thread or as tasks.
#include "build.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "eigen.h"
#include "lanes.h"
#include "model_arrays.h"
#include "parallel.h"

namespace pqp::detail {

namespace {

// The sums over corners that a run's scatter matrix is made of, each added corner by corner in run
// order.
struct CornerSums {
  Real Sx = 0, Sy = 0, Sz = 0;
  Real Sxx = 0, Syy = 0, Szz = 0, Sxy = 0, Sxz = 0, Syz = 0;
};

// Scatter matrix of the 3n corners summed in S (m times their covariance: the same eigenvectors, one
// division fewer) and their mean.
void ScatterOfSums(const CornerSums& S, int n, Mat3& A, Vec3& mean) {
  const Real m = 3 * static_cast<Real>(n);  // exact, and no 32-bit overflow for huge runs
  A[0][0] = S.Sxx - S.Sx * S.Sx / m;
  A[1][1] = S.Syy - S.Sy * S.Sy / m;
  A[2][2] = S.Szz - S.Sz * S.Sz / m;
  A[0][1] = A[1][0] = S.Sxy - S.Sx * S.Sy / m;
  A[0][2] = A[2][0] = S.Sxz - S.Sx * S.Sz / m;
  A[1][2] = A[2][1] = S.Syz - S.Sy * S.Sz / m;
  mean = Vec3{S.Sx / m, S.Sy / m, S.Sz / m};
}

// Adds run[0 .. n-1]'s corners to S.
void AddCorners(const Tri* run, int n, CornerSums& S) {
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const Vec3& p = run[i].corner[c];
      S.Sx += p.x;
      S.Sy += p.y;
      S.Sz += p.z;
      S.Sxx += p.x * p.x;
      S.Syy += p.y * p.y;
      S.Szz += p.z * p.z;
      S.Sxy += p.x * p.y;
      S.Sxz += p.x * p.z;
      S.Syz += p.y * p.z;
    }
  }
}

// Scatter matrix of the 3n corners of a run, and their mean.
void Scatter(const Tri* run, int n, Mat3& A, Vec3& mean) {
  CornerSums S;
  AddCorners(run, n, S);
  ScatterOfSums(S, n, A, mean);
}

// The scatters of two runs. Each sum is a chain of dependent additions, three a triangle; with one
// run in each lane, two chains advance at once, each lane adding exactly what the scalar sum adds, in
// its order.
void ScatterTwo(const Tri* run1, int n1, Mat3& A1, Vec3& mean1, const Tri* run2, int n2, Mat3& A2, Vec3& mean2) {
  CornerSums S1, S2;
  int both = 0;
#if PQP_LANES_SSE2
  both = n1 < n2 ? n1 : n2;
  Lanes Sx = Broadcast(0), Sy = Sx, Sz = Sx, Sxx = Sx, Syy = Sx, Szz = Sx, Sxy = Sx, Sxz = Sx, Syz = Sx;
  for (int i = 0; i < both; ++i) {
    for (int c = 0; c < 3; ++c) {
      const Vec3& p1 = run1[i].corner[c];
      const Vec3& p2 = run2[i].corner[c];
      const Lanes x = LanesOf(p1.x, p2.x);
      const Lanes y = LanesOf(p1.y, p2.y);
      const Lanes z = LanesOf(p1.z, p2.z);
      Sx = Sx + x;
      Sy = Sy + y;
      Sz = Sz + z;
      Sxx = Sxx + x * x;
      Syy = Syy + y * y;
      Szz = Szz + z * z;
      Sxy = Sxy + x * y;
      Sxz = Sxz + x * z;
      Syz = Syz + y * z;
    }
  }
  S1 = CornerSums{Lane0(Sx),  Lane0(Sy),  Lane0(Sz),  Lane0(Sxx), Lane0(Syy),
                  Lane0(Szz), Lane0(Sxy), Lane0(Sxz), Lane0(Syz)};
  S2 = CornerSums{Lane1(Sx),  Lane1(Sy),  Lane1(Sz),  Lane1(Sxx), Lane1(Syy),
                  Lane1(Szz), Lane1(Sxy), Lane1(Sxz), Lane1(Syz)};
#endif
  AddCorners(run1 + both, n1 - both, S1);
  AddCorners(run2 + both, n2 - both, S2);
  ScatterOfSums(S1, n1, A1, mean1);
  ScatterOfSums(S2, n2, A2, mean2);
}

// The orientation from the eigen decomposition (E, s) of the scatter A.
Mat3 Orientation(Mat3 E, const Real eigenvalues[3], bool solved, const Mat3& A) {
  Real s[3] = {eigenvalues[0], eigenvalues[1], eigenvalues[2]};
  if (!solved) {
    // The solver gave up (a NaN among the corners): fall back to the model's own axes, ranked by the
    // diagonal, so that the node still gets a proper frame and the build goes on.
    E = Identity3();
    s[0] = A[0][0];
    s[1] = A[1][1];
    s[2] = A[2][2];
  }

  int big, small;
  if (s[0] > s[1]) {
    big = 0;
    small = 1;
  } else {
    big = 1;
    small = 0;
  }
  int major, middle;
  if (s[small] > s[2]) {
    major = big;
    middle = small;
  } else if (s[2] > s[big]) {
    major = 2;
    middle = big;
  } else {
    major = big;
    middle = 2;
  }

  // Principal axis, second axis, and their cross product for a right-handed frame.
  Mat3 R;
  R[0][0] = E[0][major];
  R[1][0] = E[1][major];
  R[2][0] = E[2][major];
  R[0][1] = E[0][middle];
  R[1][1] = E[1][middle];
  R[2][1] = E[2][middle];
  R[0][2] = R[1][0] * R[2][1] - R[2][0] * R[1][1];
  R[1][2] = R[2][0] * R[0][1] - R[0][0] * R[2][1];
  R[2][2] = R[0][0] * R[1][1] - R[1][0] * R[0][1];
  return R;
}

// The frames of two sibling runs, whose eigen solves run together. A run is never changed by the
// build of its sibling's subtree, so its frame is the same computed now or when its node is built.
void FramesOf(const Tri* run1, int n1, NodeFrame& frame1, const Tri* run2, int n2, NodeFrame& frame2) {
  Mat3 A1, A2;
  ScatterTwo(run1, n1, A1, frame1.mean, run2, n2, A2, frame2.mean);
  Mat3 E1, E2;
  Real s1[3] = {0, 0, 0}, s2[3] = {0, 0, 0};
  bool solved1, solved2;
  JacobiEigenPair(E1, s1, A1, solved1, E2, s2, A2, solved2);
  frame1.R = Orientation(E1, s1, solved1, A1);
  frame2.R = Orientation(E2, s2, solved2, A2);
}

}  // namespace

NodeFrame FrameOf(const Tri* run, int n) {
  Mat3 A;
  NodeFrame frame;
  Scatter(run, n, A, frame.mean);
  Mat3 E;
  Real s[3] = {0, 0, 0};
  const bool solved = JacobiEigen(E, s, A);
  frame.R = Orientation(E, s, solved, A);
  return frame;
}

int PartitionTris(Tri* run, int n, const Vec3& a, Real v) {
  // The side of a centroid is a coin toss the branch predictor loses half the time; the test is
  // decided before the division where the centroid is clearly off the plane. Outside the band
  // 3v ± (|3v| 2⁻⁵⁰ + 2⁻¹⁰⁰⁰), the rounded dot / 3 lies on the same side of v as the exact one (the band
  // covers the roundings of 3v and of the division, and 2⁻¹⁰⁰⁰ the tiny and subnormal range); inside
  // it, and for a NaN or an infinity anywhere, the division decides, as it always did.
  const Real v3 = 3 * v;
  const Real band = std::fabs(v3) * 0x1p-50 + 0x1p-1000;
  const Real clearly_below = v3 - band;
  const Real clearly_above = v3 + band;
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const Tri& t = run[i];
    const Real dot = Dot(a, t.corner[0] + t.corner[1] + t.corner[2]);
    const bool below = dot < clearly_below || (!(dot > clearly_above) && dot / 3 <= v);
    if (below) {
      // Until the first centroid above the plane, every triangle would trade places with itself.
      if (i != k) std::swap(run[i], run[k]);
      ++k;
    }
  }
  // A plane that separates nothing (all centroids on one side, or NaNs) still has to split the run.
  if (k == 0 || k == n) return n / 2;
  return k;
}

int SplitRun(Tri* run, int n, const NodeFrame& frame) {
  const Vec3 axis = Column(frame.R, 0);
  return PartitionTris(run, n, axis, Dot(axis, frame.mean));
}

int FitAndSplit(Tri* run, int n, const NodeFrame& frame, BV& bv) {
  bv.FitBV(frame.R, run, n);
  if (n == 1) return 0;
  return SplitRun(run, n, frame);
}

void ConvertToParent(BV& bv, const Mat3& P, const Vec3& po, const Vec3& pc) {
  bv.R = MTxM(P, bv.R);
  bv.rect_origin = MTxV(P, bv.rect_origin - po);
  bv.box_center = MTxV(P, bv.box_center - pc);
}

namespace {

// Two independent calls, as two tasks when the run under them is large enough (min_node_tris > 0 and
// n at least that), otherwise one after the other; whatever either throws reaches the caller once both
// have stopped touching the arrays.
template <class First, class Second>
void BothOf(int min_node_tris, int n, const First& first, const Second& second) {
  if (min_node_tris > 0 && n >= min_node_tris) {
    ParallelInvoke(first, second);
    return;
  }
  first();
  second();
}

// A fitted and split node, and the scatters of its two children's runs, whose eigen solves wait to
// run together with those of its sibling's children.
struct SplitNode {
  int k = 0;  // the first child's size; 0 for a leaf
  Mat3 A[2];
  NodeFrame frame[2];
};

// The build of one subtree in a single walk, two siblings at a time. A subtree over k triangles holds
// exactly 2k - 1 BVs and numbers its descendants depth-first from the index after its children, so
// the numbers of both children's subtrees are known before either is built. Each node is converted
// to its parent's frame after its children, whose conversions need it still in model coordinates:
// right after them, or, below a root whose fit runs beside its subtrees, once that fit is done.
//
// Two siblings are fitted and split, and the frames of their (up to four) children are solved in one
// batch of eigen solves: their chains of divisions and square roots run side by side. A run is never
// changed by the build of another node's subtree, so its frame is the same computed now or when its
// node is built. The two siblings' subtrees touch disjoint runs of tri_array and disjoint ranges of
// bv_array, and everything they read (their runs, their frames, their parent's frame) is fixed before
// either starts: they may be built at the same time, in either order, and give the same bits.
struct SubtreeBuild {
  Tri* tri_array;
  BV* bv_array;
  // Parents of at least this many triangles build their two children's subtrees as two tasks; 0: never.
  int min_node_tris;

  // Fits BV b over tri_array[first .. first + n - 1] in frame, splits its run and, unless it is a
  // leaf, takes the scatters of its two children's runs.
  static SplitNode FitSplitAndScatter(Tri* run, int n, const NodeFrame& frame, BV& bv) {
    SplitNode node;
    node.k = FitAndSplit(run, n, frame, bv);
    if (n > 1) {
      ScatterTwo(run, node.k, node.A[0], node.frame[0].mean, run + node.k, n - node.k, node.A[1], node.frame[1].mean);
    }
    return node;
  }

  // Builds the sibling BVs b and b + 1 over tri_array[first .. first + n1 - 1] and the n2 triangles
  // after them, in their frames, numbering their descendants from b + 2 and b + 2 n1, then converts
  // both against their parent's frame (P, po, pc).
  void BuildSiblings(int b, int first, int n1, int n2, const NodeFrame& frame1, const NodeFrame& frame2, const Mat3& P,
                     const Vec3& po, const Vec3& pc) const {
    BuildSiblingsUnconverted(b, first, n1, n2, frame1, frame2);
    ConvertToParent(bv_array[b], P, po, pc);
    ConvertToParent(bv_array[b + 1], P, po, pc);
  }

  // BuildSiblings without the last two conversions: BVs b and b + 1 stay in model coordinates, their
  // descendants are converted.
  void BuildSiblingsUnconverted(int b, int first, int n1, int n2, const NodeFrame& frame1,
                                const NodeFrame& frame2) const {
    BV& bv1 = bv_array[b];
    BV& bv2 = bv_array[b + 1];
    SplitNode node1, node2;
    BothOf(
        min_node_tris, n1 + n2, [&] { node1 = FitSplitAndScatter(tri_array + first, n1, frame1, bv1); },
        [&] { node2 = FitSplitAndScatter(tri_array + first + n1, n2, frame2, bv2); });

    // The children's frames, in one batch.
    Mat3* A[4];
    Mat3 E[4];
    Mat3* E_of[4];
    Real s[4][3] = {};
    Real* s_of[4];
    bool solved[4];
    int count = 0;
    for (SplitNode* node : {&node1, &node2}) {
      if (node->k == 0) continue;
      for (int c = 0; c < 2; ++c) {
        A[count] = &node->A[c];
        E_of[count] = &E[count];
        s_of[count] = s[count];
        ++count;
      }
    }
    if (count > 0) JacobiEigenBatch(count, A, E_of, s_of, solved);
    count = 0;
    for (SplitNode* node : {&node1, &node2}) {
      if (node->k == 0) continue;
      for (int c = 0; c < 2; ++c) {
        node->frame[c].R = Orientation(E[count], s[count], solved[count], node->A[c]);
        ++count;
      }
    }

    const int free1 = b + 2;
    const int free2 = b + 2 * n1;  // after the first sibling's 2 n1 - 2 descendants
    bv1.link = n1 > 1 ? free1 : -first - 1;
    bv2.link = n2 > 1 ? free2 : -(first + n1) - 1;
    // Children are converted against their parent's frame while it is still in model coordinates.
    const Mat3 R1 = bv1.R, R2 = bv2.R;
    const Vec3 ro1 = bv1.rect_origin, ro2 = bv2.rect_origin;
    const Vec3 bc1 = bv1.box_center, bc2 = bv2.box_center;
    BothOf(
        min_node_tris, n1 + n2,
        [&] {
          if (n1 > 1) BuildSiblings(free1, first, node1.k, n1 - node1.k, node1.frame[0], node1.frame[1], R1, ro1, bc1);
        },
        [&] {
          if (n2 > 1)
            BuildSiblings(free2, first + n1, node2.k, n2 - node2.k, node2.frame[0], node2.frame[1], R2, ro2, bc2);
        });
  }

  // Builds the root, BV 0, over the n triangles in its frame, and the tree under it; the root is left
  // in model coordinates.
  void BuildRootUnconverted(int n, const NodeFrame& frame) const {
    BV& root = bv_array[0];
    const int k = FitAndSplit(tri_array, n, frame, root);
    if (n == 1) {
      root.link = -1;
      return;
    }
    root.link = 1;
    NodeFrame frame1, frame2;
    FramesOf(tri_array, k, frame1, tri_array + k, n - k, frame2);
    BuildSiblings(1, 0, k, n - k, frame1, frame2, root.R, root.rect_origin, root.box_center);
  }

  // BuildRootUnconverted for a root of n > 1 triangles already split after k, with its children's
  // frames, whose run as it was before the split is also at unsplit: the fit reads that copy while
  // both subtrees go on beside it, which takes the root's fit off the build's critical path. Its
  // children are converted once both are done.
  void BuildRootBesideFit(int n, const NodeFrame& frame, const Tri* unsplit, int k, const NodeFrame& frame1,
                          const NodeFrame& frame2) const {
    BV& root = bv_array[0];
    root.link = 1;  // FitBV leaves link alone
    ParallelInvoke([&] { root.FitBV(frame.R, unsplit, n); },
                   [&] { BuildSiblingsUnconverted(1, 0, k, n - k, frame1, frame2); });
    ConvertToParent(bv_array[1], root.R, root.rect_origin, root.box_center);
    ConvertToParent(bv_array[2], root.R, root.rect_origin, root.box_center);
  }
};

}  // namespace

// Under an address-space limit the pool's threads may fail to start (ThreadsCanStart): such a process
// builds on its own thread, which gives the same model.
bool BuildsOnThreads(int n, int threads, int min_model_tris) {
  return threads != 1 && n >= min_model_tris && UsableThreads(threads) > 1 && ThreadsCanStart();
}

void BuildTree(PQP_Model& model, int min_node_tris) {
  const int n = model.tri_count;
  const SubtreeBuild subtree{model.tri_array, model.bv_array, min_node_tris};
  subtree.BuildRootUnconverted(n, FrameOf(model.tri_array, n));
  // The root keeps model coordinates; it is still converted against the identity and zero origins,
  // so that it rounds like every other node (a -0 coordinate becomes +0).
  ConvertToParent(model.bv_array[0], Identity3(), Vec3{0, 0, 0}, Vec3{0, 0, 0});
  model.bv_count = 2 * n - 1;
}

void FillAndBuildOnThreads(PQP_Model& model, int min_node_tris, const Tri* untrimmed) {
  const int n = model.tri_count;
  const std::int32_t bvs = 2 * n - 1;
  const SubtreeBuild subtree{model.tri_array, model.bv_array, min_node_tris};
  // The root's frame reads the untrimmed triangles while the other threads fill the trimmed array.
  const Tri* unsplit = untrimmed != nullptr ? untrimmed : model.tri_array;
  NodeFrame frame;
  ParallelInvoke(
      [&] {
        if (untrimmed != nullptr) CopyTris(untrimmed, n, model.tri_array, true);
      },
      [&] { frame = FrameOf(unsplit, n); });
  if (untrimmed != nullptr && n >= min_node_tris && n > 1) {
    // The root's split and its children's frames touch the triangles only, so they go on beside the
    // construction of the BVs, and the root's fit, reading the untrimmed copy, beside the subtrees.
    int k = 0;
    NodeFrame frame1, frame2;
    ParallelInvoke([&] { ConstructBVs(model.bv_array, bvs, true); },
                   [&] {
                     k = SplitRun(model.tri_array, n, frame);
                     FramesOf(model.tri_array, k, frame1, model.tri_array + k, n - k, frame2);
                   });
    subtree.BuildRootBesideFit(n, frame, untrimmed, k, frame1, frame2);
  } else {
    ConstructBVs(model.bv_array, bvs, true);
    subtree.BuildRootUnconverted(n, frame);
  }
  ConvertToParent(model.bv_array[0], Identity3(), Vec3{0, 0, 0}, Vec3{0, 0, 0});
  model.bv_count = 2 * n - 1;
}

}  // namespace pqp::detail
