// The model's build protocol (BeginModel, AddTri, EndModel) and the top-down hierarchy build.
#include "build.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "eigen.h"
#include "model_arrays.h"
#include "parallel.h"

#if defined(PQP_HAVE_TBB)
#include <sys/resource.h>
#include <tbb/parallel_invoke.h>
#endif

namespace pqp {

namespace {

constexpr std::int32_t kFirstTriCapacity = 8;
// Largest triangle array: 2n - 1 BVs must still fit in the 32-bit count.
constexpr std::int32_t kMaxTriCapacity = std::int32_t{1} << 30;

// Releases both arrays and clears the counts; the state is the caller's business.
void ReleaseArrays(PQP_Model& model) {
  detail::DeleteBVArray(model.bv_array);
  model.bv_array = nullptr;
  delete[] model.tri_array;
  model.tri_array = nullptr;
  model.closest_tri = nullptr;  // it pointed into the released triangle array
  model.tri_count = 0;
  model.tri_capacity = 0;
  model.bv_count = 0;
  model.bv_capacity = 0;
}

}  // namespace

PQP_Model::~PQP_Model() {
  detail::DeleteBVArray(bv_array);
  delete[] tri_array;
}

ResultCode PQP_Model::BeginModel(int /*n*/) {
  const bool was_fresh = state == ModelState::Fresh;
  if (!was_fresh) ReleaseArrays(*this);

  tri_capacity = kFirstTriCapacity;
  tri_array = new (std::nothrow) Tri[kFirstTriCapacity];
  if (tri_array == nullptr) {
    std::fprintf(stderr, "PQP Error!  Out of memory for tri array on BeginModel() call!\n");
    // Without an array the model cannot take triangles, let alone be queried: leave it Fresh, so that
    // the next AddTri or BeginModel starts over with a new array.
    tri_capacity = 0;
    state = ModelState::Fresh;
    return ResultCode::OutOfMemory;
  }

  state = ModelState::Adding;
  if (!was_fresh) {
    std::fprintf(stderr,
                 "PQP Warning! Called BeginModel() on a PQP_Model that \n"
                 "was not empty. This model was cleared and previous\n"
                 "triangle additions were lost.\n");
    return ResultCode::BuildOutOfOrder;
  }
  return ResultCode::Ok;
}

ResultCode PQP_Model::AddTri(const Real p1[3], const Real p2[3], const Real p3[3], std::int32_t id) {
  if (state == ModelState::Fresh) {
    const ResultCode begun = BeginModel();
    if (begun != ResultCode::Ok) return begun;
  }
  if (state == ModelState::Built) {
    std::fprintf(stderr,
                 "PQP Warning! Called AddTri() on PQP_Model \n"
                 "object that was already ended. AddTri() was\n"
                 "ignored.  Must do a BeginModel() to clear the\n"
                 "model for addition of new triangles\n");
    return ResultCode::BuildOutOfOrder;
  }

  if (tri_count >= tri_capacity) {
    // Doubling past the largest 32-bit count would overflow it (and 2n - 1 BVs could not be counted
    // either); report it as the allocation failure it would be in practice.
    Tri* grown = nullptr;
    if (tri_capacity <= kMaxTriCapacity / 2) grown = new (std::nothrow) Tri[2 * static_cast<std::size_t>(tri_capacity)];
    if (grown == nullptr) {
      std::fprintf(stderr, "PQP Error!  Out of memory for tri array on AddTri() call!\n");
      return ResultCode::OutOfMemory;
    }
    detail::AdviseHugePages(grown, 2 * static_cast<std::size_t>(tri_capacity) * sizeof(Tri));
    // The caller's thread: a model being filled has not been given a thread count yet.
    detail::CopyTris(tri_array, tri_count, grown, false);
    delete[] tri_array;
    tri_array = grown;
    tri_capacity *= 2;
  }

  Tri& t = tri_array[tri_count];
  t.corner[0] = MakeVec3(p1);
  t.corner[1] = MakeVec3(p2);
  t.corner[2] = MakeVec3(p3);
  t.id = id;
  ++tri_count;
  return ResultCode::Ok;
}

ResultCode PQP_Model::EndModel() { return EndModel(BuildOptions{}); }

ResultCode PQP_Model::EndModel(const BuildOptions& options) {
  if (options.threads < 0) {
    std::fprintf(stderr, "PQP Error! EndModel(): threads = %d is negative (0 means every core)\n", options.threads);
    return ResultCode::InvalidArgument;
  }
  if (state == ModelState::Built) {
    std::fprintf(stderr,
                 "PQP Warning! Called EndModel() on PQP_Model \n"
                 "object that was already ended. EndModel() was\n"
                 "ignored.  Must do a BeginModel() to clear the\n"
                 "model for addition of new triangles\n");
    return ResultCode::BuildOutOfOrder;
  }
  if (tri_count == 0) {
    std::fprintf(stderr, "PQP Error! EndModel() called on model with no triangles\n");
    return ResultCode::NoTriangles;
  }

  // A model built on threads also trims its array and constructs its BVs on them: on the caller's
  // thread, the copy and the page faults of some 100 MB of new memory took as long as the tree itself
  // took on 15 cores.
  const bool on_threads = detail::BuildsOnThreads(tri_count, options.threads, detail::kMinParallelModelTris);
  ResultCode code = ResultCode::Ok;
  const auto trim_failed = [&] {
    std::fprintf(stderr, "PQP Error!  Out of memory for tri array in EndModel() call!\n");
    code = ResultCode::OutOfMemory;
  };
  const auto bv_array_failed = [&] {
    std::fprintf(stderr, "PQP Error! out of memory for BV array in EndModel()\n");
    code = ResultCode::OutOfMemory;
  };
  // A build that an exception cut short leaves its partial BV array behind; a retry replaces it.
  const auto release_bv_array = [&] {
    detail::DeleteBVArray(bv_array);
    bv_array = nullptr;
    bv_count = 0;
    bv_capacity = 0;
  };
  const std::int32_t bvs = 2 * tri_count - 1;

  if (!on_threads) {
    if (tri_capacity > tri_count) {
      Tri* trimmed = new (std::nothrow) Tri[tri_count];
      if (trimmed == nullptr) {
        trim_failed();
        return code;
      }
      detail::AdviseHugePages(trimmed, static_cast<std::size_t>(tri_count) * sizeof(Tri));
      detail::CopyTris(tri_array, tri_count, trimmed, false);
      delete[] tri_array;
      tri_array = trimmed;
      tri_capacity = tri_count;
    }
    release_bv_array();
    bv_array = detail::NewBVArray(bvs, false);
    if (bv_array == nullptr) {
      bv_array_failed();
      return code;
    }
    bv_capacity = bvs;
    bv_count = 0;
    detail::BuildTree(*this, 0);
  } else {
    // Both arrays are allocated first, in the same order, and filled on the threads beside the root's
    // first steps. The untrimmed array, the triangles in the same order, serves the root's frame and
    // fit beside the rest, and is released after the build.
    std::unique_ptr<Tri[]> untrimmed;
    detail::WithThreads(options.threads, [&] {
      Tri* trimmed = nullptr;
      if (tri_capacity > tri_count) {
        trimmed = new (std::nothrow) Tri[tri_count];
        if (trimmed == nullptr) {
          trim_failed();
          return;
        }
        detail::AdviseHugePages(trimmed, static_cast<std::size_t>(tri_count) * sizeof(Tri));
      }
      release_bv_array();
      BV* new_bvs = detail::AllocateBVArray(bvs);
      if (trimmed != nullptr) {
        untrimmed.reset(tri_array);
        tri_array = trimmed;
        tri_capacity = tri_count;
      }
      if (new_bvs == nullptr) {
        // The trim is complete all the same.
        if (trimmed != nullptr) detail::CopyTris(untrimmed.get(), tri_count, tri_array, true);
        bv_array_failed();
        return;
      }
      bv_array = new_bvs;
      bv_capacity = bvs;
      bv_count = 0;
      detail::FillAndBuildOnThreads(*this, detail::kMinParallelNodeTris, untrimmed.get());
    });
  }
  if (code != ResultCode::Ok) return code;

  closest_tri = &tri_array[0];
  state = ModelState::Built;
  return ResultCode::Ok;
}

namespace detail {

void ClearModel(PQP_Model& model) {
  ReleaseArrays(model);
  model.state = ModelState::Fresh;
}

namespace {

// Scatter matrix of the 3n corners (m times their covariance: the same eigenvectors, one division
// fewer) and their mean.
void Scatter(const Tri* run, int n, Mat3& A, Vec3& mean) {
  Real Sx = 0, Sy = 0, Sz = 0;
  Real Sxx = 0, Syy = 0, Szz = 0, Sxy = 0, Sxz = 0, Syz = 0;
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const Vec3& p = run[i].corner[c];
      Sx += p.x;
      Sy += p.y;
      Sz += p.z;
      Sxx += p.x * p.x;
      Syy += p.y * p.y;
      Szz += p.z * p.z;
      Sxy += p.x * p.y;
      Sxz += p.x * p.z;
      Syz += p.y * p.z;
    }
  }
  const Real m = 3 * static_cast<Real>(n);  // exact, and no 32-bit overflow for huge runs
  A[0][0] = Sxx - Sx * Sx / m;
  A[1][1] = Syy - Sy * Sy / m;
  A[2][2] = Szz - Sz * Sz / m;
  A[0][1] = A[1][0] = Sxy - Sx * Sy / m;
  A[0][2] = A[2][0] = Sxz - Sx * Sz / m;
  A[1][2] = A[2][1] = Syz - Sy * Sz / m;
  mean = Vec3{Sx / m, Sy / m, Sz / m};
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
  Scatter(run1, n1, A1, frame1.mean);
  Scatter(run2, n2, A2, frame2.mean);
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
  int k = 0;
  for (int i = 0; i < n; ++i) {
    const Tri& t = run[i];
    const Real proj = Dot(a, t.corner[0] + t.corner[1] + t.corner[2]) / 3;
    if (proj <= v) {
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

// The build of one subtree in a single walk. A subtree over k triangles holds exactly 2k - 1 BVs and
// numbers its descendants depth-first from the index after its children, so the numbers of both
// children's subtrees are known before either is built. Each node is converted to its parent's frame
// after its children, whose conversions need it still in model coordinates: right after them, or,
// below a node whose fit runs beside its subtrees, once that fit is done.
//
// The two children's subtrees touch disjoint runs of tri_array and disjoint ranges of bv_array, and
// everything they read (their runs, their frames, this node's frame) is fixed before either starts:
// they may be built at the same time, in either order, and give the same bits.
struct SubtreeBuild {
  Tri* tri_array;
  BV* bv_array;
  // Nodes of at least this many triangles build their two children as two tasks; 0: never.
  int min_node_tris;

  // Builds BV b over tri_array[first .. first + n - 1], numbering its descendants from next_free, then
  // converts it against the parent frame (P, po, pc).
  void Build(int b, int first, int n, int next_free, const NodeFrame& frame, const Mat3& P, const Vec3& po,
             const Vec3& pc) const {
    BuildUnconverted(b, first, n, next_free, frame);
    ConvertToParent(bv_array[b], P, po, pc);
  }

  // Build without the final conversion: BV b stays in model coordinates, its descendants are converted.
  void BuildUnconverted(int b, int first, int n, int next_free, const NodeFrame& frame) const {
    BV& bv = bv_array[b];
    const int k = FitAndSplit(tri_array + first, n, frame, bv);
    if (n == 1) {
      bv.link = -first - 1;
      return;
    }
    bv.link = next_free;
    BuildChildren(bv, first, n, k, true);
  }

#if defined(PQP_HAVE_TBB)
  // BuildUnconverted for a node of n > 1 triangles already split after k, with its children's frames,
  // whose run as it was before the split is also at unsplit: the fit reads that copy while both
  // subtrees go on beside it, which takes the node's fit off the build's critical path. The children
  // are converted once both are done.
  void BuildBesideFit(int b, int first, int n, int next_free, const NodeFrame& frame, const Tri* unsplit, int k,
                      const NodeFrame& frame1, const NodeFrame& frame2) const {
    BV& bv = bv_array[b];
    bv.link = next_free;  // FitBV leaves link alone
    tbb::parallel_invoke([&] { bv.FitBV(frame.R, unsplit, n); },
                         [&] { BuildChildren(bv, first, n, k, frame1, frame2, false); });
    ConvertToParent(bv_array[next_free], bv.R, bv.rect_origin, bv.box_center);
    ConvertToParent(bv_array[next_free + 1], bv.R, bv.rect_origin, bv.box_center);
  }
#endif

  // Builds the two children of bv (split after k of its n triangles), numbered from bv.link. fitted:
  // bv is fitted, and each child is converted against it right after its own subtree; otherwise bv's
  // fit may still be running, and both children are left in model coordinates.
  void BuildChildren(const BV& bv, int first, int n, int k, bool fitted) const {
    NodeFrame frame1, frame2;
    FramesOf(tri_array + first, k, frame1, tri_array + first + k, n - k, frame2);
    BuildChildren(bv, first, n, k, frame1, frame2, fitted);
  }

  // BuildChildren with the children's frames already made.
  void BuildChildren(const BV& bv, int first, int n, int k, const NodeFrame& frame1, const NodeFrame& frame2,
                     bool fitted) const {
    const int link = bv.link;
    // Children are converted against this node's frame while it is still in model coordinates.
    Mat3 R{};
    Vec3 ro{0, 0, 0};
    Vec3 bc{0, 0, 0};
    if (fitted) {
      R = bv.R;
      ro = bv.rect_origin;
      bc = bv.box_center;
    }
    const int second_free = link + 2 * k;  // after the first child's 2k - 2 descendants
    const auto first_child = [&] {
      if (fitted) {
        Build(link, first, k, link + 2, frame1, R, ro, bc);
      } else {
        BuildUnconverted(link, first, k, link + 2, frame1);
      }
    };
    const auto second_child = [&] {
      if (fitted) {
        Build(link + 1, first + k, n - k, second_free, frame2, R, ro, bc);
      } else {
        BuildUnconverted(link + 1, first + k, n - k, second_free, frame2);
      }
    };
#if defined(PQP_HAVE_TBB)
    if (min_node_tris > 0 && n >= min_node_tris) {
      // Whatever either child throws reaches this caller once both have stopped touching the arrays.
      tbb::parallel_invoke(first_child, second_child);
    } else {
      first_child();
      second_child();
    }
#else
    first_child();
    second_child();
#endif
  }
};

}  // namespace

#if defined(PQP_HAVE_TBB)
namespace {

// Whether the pool's threads can be counted on to start. Each reserves a stack and an allocator arena
// of address space, and under an address-space limit (ulimit -v) a thread that oneTBB fails to start
// ends the process from inside the pool, where no caller can catch it: such a process builds on its
// own thread, which gives the same model.
bool ThreadsCanStart() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace
#endif

bool BuildsOnThreads(int n, int threads, int min_model_tris) {
#if defined(PQP_HAVE_TBB)
  return threads != 1 && n >= min_model_tris && UsableThreads(threads) > 1 && ThreadsCanStart();
#else
  (void)n;
  (void)threads;
  (void)min_model_tris;
  return false;
#endif
}

void BuildTree(PQP_Model& model, int min_node_tris) {
  const int n = model.tri_count;
  const SubtreeBuild subtree{model.tri_array, model.bv_array, min_node_tris};
  subtree.BuildUnconverted(0, 0, n, 1, FrameOf(model.tri_array, n));
  // The root keeps model coordinates; it is still converted against the identity and zero origins,
  // so that it rounds like every other node (a -0 coordinate becomes +0).
  ConvertToParent(model.bv_array[0], Identity3(), Vec3{0, 0, 0}, Vec3{0, 0, 0});
  model.bv_count = 2 * n - 1;
}

void FillAndBuildOnThreads(PQP_Model& model, int min_node_tris, const Tri* untrimmed) {
#if defined(PQP_HAVE_TBB)
  const int n = model.tri_count;
  const std::int32_t bvs = 2 * n - 1;
  const SubtreeBuild subtree{model.tri_array, model.bv_array, min_node_tris};
  // The root's frame reads the untrimmed triangles while the other threads fill the trimmed array.
  const Tri* unsplit = untrimmed != nullptr ? untrimmed : model.tri_array;
  NodeFrame frame;
  tbb::parallel_invoke(
      [&] {
        if (untrimmed != nullptr) CopyTris(untrimmed, n, model.tri_array, true);
      },
      [&] { frame = FrameOf(unsplit, n); });
  if (untrimmed != nullptr && n >= min_node_tris && n > 1) {
    // The root's split and its children's frames touch the triangles only, so they go on beside the
    // construction of the BVs, and the root's fit, reading the untrimmed copy, beside the subtrees.
    int k = 0;
    NodeFrame frame1, frame2;
    tbb::parallel_invoke([&] { ConstructBVs(model.bv_array, bvs, true); },
                         [&] {
                           k = SplitRun(model.tri_array, n, frame);
                           FramesOf(model.tri_array, k, frame1, model.tri_array + k, n - k, frame2);
                         });
    subtree.BuildBesideFit(0, 0, n, 1, frame, untrimmed, k, frame1, frame2);
  } else {
    ConstructBVs(model.bv_array, bvs, true);
    subtree.BuildUnconverted(0, 0, n, 1, frame);
  }
  ConvertToParent(model.bv_array[0], Identity3(), Vec3{0, 0, 0}, Vec3{0, 0, 0});
  model.bv_count = 2 * n - 1;
#else
  // Never called without oneTBB (BuildsOnThreads is false); the same steps on one thread.
  if (untrimmed != nullptr) CopyTris(untrimmed, model.tri_count, model.tri_array, false);
  ConstructBVs(model.bv_array, 2 * model.tri_count - 1, false);
  BuildTree(model, min_node_tris);
#endif
}

void BuildHierarchy(PQP_Model& model, int threads, int min_model_tris, int min_node_tris) {
  if (min_node_tris > 0 && BuildsOnThreads(model.tri_count, threads, min_model_tris)) {
    WithThreads(threads, [&] { BuildTree(model, min_node_tris); });
  } else {
    BuildTree(model, 0);
  }
}

}  // namespace detail

}  // namespace pqp
