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
#include "collide_internal.h"
#include "distance_internal.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "rect_distance.h"
#include "scenes.h"
#include "tri_contact.h"
#include "tri_distance.h"
#include "viewer_state.h"
#include "wall_clock.h"

using namespace pqp;
using pqp::detail::BoxSeparatingAxis;
using pqp::detail::DescendCollision;
using pqp::detail::DescendDistance;
using pqp::detail::FramePose;
using pqp::detail::PosedTriangleDistance;
using pqp::detail::ReadWallClock;
using pqp::detail::RectangleDistance;
using pqp::detail::RelativePose;
using pqp::detail::RootPose;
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
// The kernels. Their inputs are recorded once, untimed, by running both of the library's descents
// with a recording probe on the shipped scene at poses spread over the viewer's cycle.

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

// Keeps the inputs of every kernel call as the library's own descents make them.
struct Recorder {
  Recorded& out;

  void OnBoxTest(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b) { Keep(out.boxes, BoxInput{R, T, a, b}); }
  void OnContactTest(const Vec3 p[3], const Vec3 q[3]) {
    Keep(out.contacts, TriPairInput{{p[0], p[1], p[2]}, {q[0], q[1], q[2]}});
  }
  void OnRectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
    Keep(out.rects, RectInput{R, T, {a[0], a[1]}, {b[0], b[1]}});
  }
  void OnTriangleDistance(const Vec3 S[3], const Vec3 T[3]) {
    Keep(out.distances, TriPairInput{{S[0], S[1], S[2]}, {T[0], T[1], T[2]}});
  }
};

const Recorded& RecordedInputs() {
  static const Recorded recorded = [] {
    Recorded r;
    Recorder recorder{r};
    BenchScene& scene = GetBenchScene(0);
    PQP_Model& m1 = *scene.first;
    PQP_Model& m2 = *scene.second;
    // The distance descents carry closest_tri from pose to pose, starting from the models as built.
    ResetClosest(scene);
    for (const PosePair& pose : ViewerPoseSweep(64)) {
      // Each descent set up as its query sets it up, with exact tolerances.
      const FramePose relative = RelativePose(pose.R1, pose.T1, pose.R2, pose.T2);
      PQP_CollideResult contacts;
      contacts.R = relative.R;
      contacts.T = relative.T;
      DescendCollision(contacts, RootPose(relative.R, relative.T, m1.bv_array[0], m2.bv_array[0], &BV::box_center), m1,
                       0, m2, 0, recorder);
      PQP_DistanceReport report;
      report.R = relative.R;
      report.T = relative.T;
      report.distance =
          PosedTriangleDistance(report.R, report.T, *m1.closest_tri, *m2.closest_tri, report.closest1, report.closest2);
      DescendDistance(report, RootPose(relative.R, relative.T, m1.bv_array[0], m2.bv_array[0], &BV::rect_origin), m1, 0,
                      m2, 0, recorder);
    }
    ResetClosest(scene);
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
