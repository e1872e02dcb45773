// The viewer's frame over its whole animation cycle, and the four kernels on inputs recorded from
// real descents on the shipped scene.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "bench_scenes.h"
#include "box_overlap.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "rect_distance.h"
#include "scenes.h"
#include "tri_contact.h"
#include "tri_distance.h"
#include "viewer_state.h"
#include "wall_clock.h"

using pqp::BV;
using pqp::Mat3;
using pqp::MTxM;
using pqp::MTxV;
using pqp::MxM;
using pqp::MxV;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::Real;
using pqp::ResultCode;
using pqp::Tri;
using pqp::Vec3;
using pqp::detail::BoxSeparatingAxis;
using pqp::detail::ReadWallClock;
using pqp::detail::RectangleDistance;
using pqp::detail::SecondsBetween;
using pqp::detail::TrianglePairDistance;
using pqp::detail::TrianglesIntersect;
using pqp::detail::WallTime;
using pqp::mesh::ObjModel;

namespace {

// Keeps a result alive through the const form of DoNotOptimize only (its read-write form on a
// double was seen to leave the value undefined with GCC).
template <typename T>
void Observe(const T& value) {
  benchmark::DoNotOptimize(value);
}

// ---------------------------------------------------------------------------------------------
// The frame: both queries at every tick of the cycle, as `proximity frames` replays the viewer.

struct ShippedMeshes {
  std::unique_ptr<ObjModel> first = LoadShippedMesh("bunny.obj");
  std::unique_ptr<ObjModel> second = LoadShippedMesh("wt_teapot.obj");
};

ShippedMeshes& Meshes() {
  static ShippedMeshes meshes;
  return meshes;
}

Real Median(std::vector<Real> v) {
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
  if (v.size() % 2 == 1) return v[mid];
  const Real upper = v[mid];
  return (*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid)) + upper) / 2;
}

void BM_FrameCycle(benchmark::State& state) {
  ShippedMeshes& meshes = Meshes();
  std::vector<Real> frame_seconds;
  frame_seconds.reserve(static_cast<std::size_t>(kCycleTicks + 1) * 8);
  long long frames_in_contact = 0, pairs = 0, failures = 0;
  Real distance_sum = 0;
  request_redisplay = nullptr;
  for (auto _ : state) {
    // Each cycle starts as the viewer does: start state, models as built.
    state.PauseTiming();
    ResetViewerState();
    animating = true;
    meshes.first->closest_tri = meshes.first->tri_array;
    meshes.second->closest_tri = meshes.second->tri_array;
    frames_in_contact = pairs = failures = 0;
    distance_sum = 0;
    state.ResumeTiming();
    for (int t = 0; t <= kCycleTicks; ++t) {
      const auto start = std::chrono::steady_clock::now();
      {
        // Fresh records, as each frame of the viewer makes and destroys them.
        PQP_DistanceReport report;
        PQP_CollideResult contacts;
        const FrameQueryCodes codes = RunFrameQueries(*meshes.first, *meshes.second, report, contacts);
        if (codes.distance != ResultCode::Ok || codes.collision != ResultCode::Ok) ++failures;
        frames_in_contact += contacts.num_pairs > 0 ? 1 : 0;
        pairs += contacts.num_pairs;
        distance_sum += report.distance;
      }
      frame_seconds.push_back(std::chrono::duration<Real>(std::chrono::steady_clock::now() - start).count());
      if (t < kCycleTicks) OnIdle();
    }
  }
  ResetViewerState();
  state.counters["median_frame_ms"] = Median(frame_seconds) * 1e3;
  state.counters["max_frame_ms"] =
      frame_seconds.empty() ? 0 : *std::max_element(frame_seconds.begin(), frame_seconds.end()) * 1e3;
  state.counters["frames"] = kCycleTicks + 1;
  state.counters["frames_in_contact"] = static_cast<double>(frames_in_contact);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["distance_sum"] = distance_sum;
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_FrameCycle)->Name("Frame/Shipped/cycle/pqp")->Unit(benchmark::kMillisecond)->MinTime(0.2);

// ---------------------------------------------------------------------------------------------
// The kernels. Their inputs are recorded once, untimed, by replaying both descents (the same
// node poses, split choices, visiting order and pruning as the queries) on the shipped scene at
// poses spread over the viewer's cycle.

struct BoxInput {
  Mat3 R;
  Vec3 T;
  Vec3 a, b;
};
struct RectInput {
  Mat3 R;
  Vec3 T;
  Real a[2], b[2];
};
struct TriPairInput {
  Vec3 P[3];
  Vec3 Q[3];  // mapped into the first model's frame
};

struct Recorded {
  std::vector<BoxInput> boxes;
  std::vector<TriPairInput> contacts;
  std::vector<RectInput> rects;
  std::vector<TriPairInput> distances;
};

// Enough inputs to leave the caches' warm state out of the picture, few enough to record quickly.
constexpr std::size_t kMaxRecorded = 1 << 17;

template <typename T>
void Keep(std::vector<T>& v, const T& input) {
  if (v.size() < kMaxRecorded) v.push_back(input);
}

struct Replay {
  const PQP_Model& m1;
  const PQP_Model& m2;
  Mat3 R;  // the query-wide relative pose
  Vec3 T;
  Recorded& out;
  // Indices of the distance descent's closest triangles, carried from pose to pose as the models'
  // closest_tri carries them.
  int& close1;
  int& close2;

  TriPairInput Pair(int i, int j) const {
    const Tri& s = m1.tri_array[i];
    const Tri& u = m2.tri_array[j];
    TriPairInput in;
    for (int k = 0; k < 3; ++k) {
      in.P[k] = s.corner[k];
      in.Q[k] = MxV(R, u.corner[k]) + T;
    }
    return in;
  }

  TriPairInput Leaves(const BV& A, const BV& B) const { return Pair(-A.link - 1, -B.link - 1); }

  // Split the first node when the second is a leaf or the first is strictly larger.
  static bool SplitFirst(const BV& A, const BV& B) { return !A.IsLeaf() && (B.IsLeaf() || A.Size() > B.Size()); }

  void Collide(int b1, int b2, const Mat3& Rn, const Vec3& Tn) {
    const BV& A = m1.bv_array[b1];
    const BV& B = m2.bv_array[b2];
    Keep(out.boxes, BoxInput{Rn, Tn, A.box_half, B.box_half});
    if (BoxSeparatingAxis(Rn, Tn, A.box_half, B.box_half) != 0) return;
    if (A.IsLeaf() && B.IsLeaf()) {
      Keep(out.contacts, Leaves(A, B));
      return;
    }
    if (SplitFirst(A, B)) {
      for (int k = A.link; k <= A.link + 1; ++k) {
        const BV& K = m1.bv_array[k];
        Collide(k, b2, MTxM(K.R, Rn), MTxV(K.R, Tn - K.box_center));
      }
    } else {
      for (int k = B.link; k <= B.link + 1; ++k) {
        const BV& K = m2.bv_array[k];
        Collide(b1, k, MxM(Rn, K.R), MxV(Rn, K.box_center) + Tn);
      }
    }
  }

  void Distance(int b1, int b2, const Mat3& Rn, const Vec3& Tn, Real& best) {
    const BV& A = m1.bv_array[b1];
    const BV& B = m2.bv_array[b2];
    if (A.IsLeaf() && B.IsLeaf()) {
      const TriPairInput in = Leaves(A, B);
      Keep(out.distances, in);
      Vec3 P, Q;
      const Real d = TrianglePairDistance(P, Q, in.P, in.Q);
      if (d < best) {
        best = d;
        close1 = -A.link - 1;
        close2 = -B.link - 1;
      }
      return;
    }
    struct Child {
      int b1, b2;
      Mat3 R;
      Vec3 T;
      Real bound;
    } child[2];
    const bool split_first = SplitFirst(A, B);
    for (int c = 0; c < 2; ++c) {
      if (split_first) {
        const BV& K = m1.bv_array[A.link + c];
        child[c] = {A.link + c, b2, MTxM(K.R, Rn), MTxV(K.R, Tn - K.rect_origin), 0};
      } else {
        const BV& K = m2.bv_array[B.link + c];
        child[c] = {b1, B.link + c, MxM(Rn, K.R), MxV(Rn, K.rect_origin) + Tn, 0};
      }
      const BV& X = m1.bv_array[child[c].b1];
      const BV& Y = m2.bv_array[child[c].b2];
      RectInput in{child[c].R, child[c].T, {X.rect_len[0], X.rect_len[1]}, {Y.rect_len[0], Y.rect_len[1]}};
      Keep(out.rects, in);
      child[c].bound = std::max<Real>(0, RectangleDistance(in.R, in.T, in.a, in.b) - (X.radius + Y.radius));
    }
    const int first = child[1].bound < child[0].bound ? 1 : 0;
    for (int c : {first, 1 - first})
      if (child[c].bound < best) Distance(child[c].b1, child[c].b2, child[c].R, child[c].T, best);
  }
};

const Recorded& RecordedInputs() {
  static const Recorded recorded = [] {
    Recorded r;
    BenchScene& scene = GetBenchScene(0);
    const PQP_Model& m1 = *scene.first;
    const PQP_Model& m2 = *scene.second;
    const BV& A = m1.bv_array[0];
    const BV& B = m2.bv_array[0];
    int close1 = 0, close2 = 0;
    for (const PosePair& pose : ViewerPoseSweep(64)) {
      Replay replay{m1, m2, MTxM(pose.R1, pose.R2), MTxV(pose.R1, pose.T2 - pose.T1), r, close1, close2};
      replay.Collide(0, 0, MxM(MTxM(A.R, replay.R), B.R),
                     MTxV(A.R, MxV(replay.R, B.box_center) + replay.T - A.box_center));
      // The first bound is the remembered pair's distance, as the query's is.
      const TriPairInput seed = replay.Pair(close1, close2);
      Vec3 P, Q;
      Real best = TrianglePairDistance(P, Q, seed.P, seed.Q);
      replay.Distance(0, 0, MxM(MTxM(A.R, replay.R), B.R),
                      MTxV(A.R, MxV(replay.R, B.rect_origin) + replay.T - A.rect_origin), best);
    }
    return r;
  }();
  return recorded;
}

// Time per call (seconds; the console shows it as "...ns"): the iteration's time over its calls.
void ReportPerCall(benchmark::State& state, std::size_t calls) {
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Runs `call` on every input once per iteration and sums what it returns (a count or a distance),
// so that no call can be left out; the last sum is reported as `counter`.
template <typename Sum, typename Input, typename Call>
void RunKernel(benchmark::State& state, const std::vector<Input>& inputs, const char* counter, Call call) {
  Sum sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (const Input& in : inputs) sum += call(in);
    Observe(sum);
  }
  ReportPerCall(state, inputs.size());
  state.counters[counter] = static_cast<double>(sum);
}

void BM_KernelBoxSeparatingAxis(benchmark::State& state) {
  RunKernel<long long>(state, RecordedInputs().boxes, "separated",
                       [](const BoxInput& in) { return BoxSeparatingAxis(in.R, in.T, in.a, in.b) != 0 ? 1 : 0; });
}
BENCHMARK(BM_KernelBoxSeparatingAxis)->Name("Kernel/BoxSeparatingAxis/recorded/pqp")->Unit(benchmark::kMicrosecond);

void BM_KernelTrianglesIntersect(benchmark::State& state) {
  RunKernel<long long>(state, RecordedInputs().contacts, "intersecting", [](const TriPairInput& in) {
    return TrianglesIntersect(in.P[0], in.P[1], in.P[2], in.Q[0], in.Q[1], in.Q[2]);
  });
}
BENCHMARK(BM_KernelTrianglesIntersect)->Name("Kernel/TrianglesIntersect/recorded/pqp")->Unit(benchmark::kMicrosecond);

void BM_KernelRectangleDistance(benchmark::State& state) {
  RunKernel<Real>(state, RecordedInputs().rects, "distance_sum",
                  [](const RectInput& in) { return RectangleDistance(in.R, in.T, in.a, in.b); });
}
BENCHMARK(BM_KernelRectangleDistance)->Name("Kernel/RectangleDistance/recorded/pqp")->Unit(benchmark::kMicrosecond);

void BM_KernelTrianglePairDistance(benchmark::State& state) {
  RunKernel<Real>(state, RecordedInputs().distances, "distance_sum", [](const TriPairInput& in) {
    Vec3 P, Q;
    return TrianglePairDistance(P, Q, in.P, in.Q);
  });
}
BENCHMARK(BM_KernelTrianglePairDistance)
    ->Name("Kernel/TrianglePairDistance/recorded/pqp")
    ->Unit(benchmark::kMicrosecond);

// What every query spends on its clock, whatever its answer: the two reads of the wall clock (at its
// start and its end) and their difference, with nothing else around them. A far-apart pair of models,
// answered by one box test, costs little more than this.
void BM_KernelQueryClock(benchmark::State& state) {
  constexpr std::size_t kCalls = 4096;
  Real sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (std::size_t i = 0; i < kCalls; ++i) {
      const WallTime start = ReadWallClock();
      sum += SecondsBetween(start, ReadWallClock());
    }
    Observe(sum);
  }
  ReportPerCall(state, kCalls);
}
BENCHMARK(BM_KernelQueryClock)->Name("Kernel/QueryClock/two_reads/pqp")->Unit(benchmark::kMicrosecond);

}  // namespace
