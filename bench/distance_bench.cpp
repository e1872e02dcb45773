// The distance query against the minimum over every triangle pair, on the shipped scene at viewer
// poses and on refined copies of the shipped meshes. Cold queries start from the models as built
// (closest_tri at the first triangle); warm ones from the answer of the viewer's previous frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_scenes.h"
#include "brute_distance.h"
#include "pqp/pqp.h"
#include "scenes.h"

using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::QueryDistance;
using pqp::Real;
using pqp::Tri;

namespace {

constexpr int kCycleTicks = 1600;  // the viewer's animation cycle
constexpr int kSweepPoses = 50;

// The shipped meshes refined `level` times: the models of the shared benchmark scenes, built once.
// The queries write the models' closest_tri through these pointers.
struct MeshPair {
  PQP_Model* bunny;
  PQP_Model* teapot;
};

MeshPair Meshes(int level) {
  BenchScene& scene = GetBenchScene(level + 1);
  return {scene.first.get(), scene.second.get()};
}

void ResetClosest(const MeshPair& m) {
  m.bunny->closest_tri = m.bunny->tri_array;
  m.teapot->closest_tri = m.teapot->tri_array;
}

struct FramePose {
  std::string name;
  int tick;
  PosePair pose;      // at `tick`
  PosePair previous;  // at tick - 1: the frame before, whose answer seeds a warm query
};

// Six poses of the viewer's animation, from a 50-pose sweep measured once: four where the meshes are
// apart (the nearest, the farthest and two between, by distance) and two where they overlap (the
// first and the middle one of the sweep).
const std::vector<FramePose>& ShippedPoses() {
  static const std::vector<FramePose> poses = [] {
    const MeshPair meshes = Meshes(0);
    struct Scored {
      Real distance;
      int tick;
    };
    std::vector<Scored> apart, overlapping;
    for (int i = 0; i < kSweepPoses; ++i) {
      const int tick = i * kCycleTicks / kSweepPoses;
      const PosePair p = ViewerPoseAtTick(tick);
      ResetClosest(meshes);
      PQP_DistanceReport report;
      QueryDistance(report, p.R1, p.T1, *meshes.bunny, p.R2, p.T2, *meshes.teapot, 0, 0);
      (report.distance > 0 ? apart : overlapping).push_back({report.distance, tick});
    }
    std::stable_sort(apart.begin(), apart.end(),
                     [](const Scored& a, const Scored& b) { return a.distance < b.distance; });
    std::vector<std::pair<std::string, int>> chosen;
    if (!apart.empty()) {
      const std::size_t n = apart.size();
      chosen.emplace_back("apart, nearest", apart[0].tick);
      chosen.emplace_back("apart, near", apart[n / 3].tick);
      chosen.emplace_back("apart, far", apart[2 * n / 3].tick);
      chosen.emplace_back("apart, farthest", apart[n - 1].tick);
    }
    if (!overlapping.empty()) {
      chosen.emplace_back("overlapping, first", overlapping.front().tick);
      chosen.emplace_back("overlapping, middle", overlapping[overlapping.size() / 2].tick);
    }
    std::vector<FramePose> out;
    for (const auto& c : chosen)
      out.push_back({c.first, c.second, ViewerPoseAtTick(c.second), ViewerPoseAtTick(std::max(0, c.second - 1))});
    ResetClosest(meshes);
    return out;
  }();
  return poses;
}

void ReportAnswer(benchmark::State& state, const PQP_DistanceReport& report) {
  state.counters["distance"] = report.distance;
  state.counters["bv_tests"] = report.bv_tests;
  state.counters["tri_tests"] = report.tri_tests;
}

// Runs the query at `frame` in the loop, cold or warm, and reports the last answer.
void RunQuery(benchmark::State& state, const MeshPair& meshes, const FramePose& frame, bool warm) {
  const PosePair& p = frame.pose;
  Tri* seed1 = meshes.bunny->tri_array;
  Tri* seed2 = meshes.teapot->tri_array;
  if (warm) {
    // The frame before, from cold: its closest pair is what the viewer carries into this frame.
    ResetClosest(meshes);
    PQP_DistanceReport before;
    QueryDistance(before, frame.previous.R1, frame.previous.T1, *meshes.bunny, frame.previous.R2, frame.previous.T2,
                  *meshes.teapot, 0, 0);
    seed1 = meshes.bunny->closest_tri;
    seed2 = meshes.teapot->closest_tri;
  }
  PQP_DistanceReport report;
  for (auto _ : state) {
    meshes.bunny->closest_tri = seed1;
    meshes.teapot->closest_tri = seed2;
    QueryDistance(report, p.R1, p.T1, *meshes.bunny, p.R2, p.T2, *meshes.teapot, 0, 0);
    // Through a pointer: this library version mis-handles DoNotOptimize on a double member.
    benchmark::DoNotOptimize(&report);
    benchmark::ClobberMemory();
  }
  ResetClosest(meshes);
  ReportAnswer(state, report);
}

void BM_DistanceShipped(benchmark::State& state) {
  const auto& poses = ShippedPoses();
  if (state.range(0) >= static_cast<int>(poses.size())) {
    state.SkipWithError("pose not available");
    return;
  }
  const FramePose& frame = poses[state.range(0)];
  const bool warm = state.range(1) != 0;
  RunQuery(state, Meshes(0), frame, warm);
  state.SetLabel(frame.name + ", tick " + std::to_string(frame.tick) + (warm ? ", warm" : ", cold"));
}
BENCHMARK(BM_DistanceShipped)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_DistanceAllPairsShipped(benchmark::State& state) {
  const auto& poses = ShippedPoses();
  if (state.range(0) >= static_cast<int>(poses.size())) {
    state.SkipWithError("pose not available");
    return;
  }
  const FramePose& frame = poses[state.range(0)];
  const PosePair& p = frame.pose;
  const MeshPair meshes = Meshes(0);
  Real distance = 0;
  for (auto _ : state) {
    distance = AllPairsDistance(p.R1, p.T1, *meshes.bunny, p.R2, p.T2, *meshes.teapot);
    benchmark::DoNotOptimize(&distance);
    benchmark::ClobberMemory();
  }
  state.SetLabel(frame.name + ", tick " + std::to_string(frame.tick));
  state.counters["distance"] = distance;
  state.counters["tri_tests"] = static_cast<double>(meshes.bunny->tri_count) * meshes.teapot->tri_count;
}
BENCHMARK(BM_DistanceAllPairsShipped)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// The refined meshes at the nearest apart viewer pose, where the query has the least room to prune;
// levels 0 to 3 multiply both triangle counts by 1, 4, 16 and 64. Refining splits each triangle in
// its own plane, so the answer is the same surface distance at every level.
void BM_DistanceRefined(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const bool warm = state.range(1) != 0;
  const MeshPair meshes = Meshes(level);
  RunQuery(state, meshes, ShippedPoses().at(0), warm);
  state.SetLabel(std::to_string(meshes.bunny->tri_count) + " x " + std::to_string(meshes.teapot->tri_count) +
                 (warm ? ", warm" : ", cold"));
}
BENCHMARK(BM_DistanceRefined)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMicrosecond);

// All pairs only where one pass takes seconds at most: level 1 is 5.9e7 pairs, level 2 would be 9e8.
void BM_DistanceAllPairsRefined(benchmark::State& state) {
  const MeshPair meshes = Meshes(static_cast<int>(state.range(0)));
  const PosePair& p = ShippedPoses().at(0).pose;
  Real distance = 0;
  for (auto _ : state) {
    distance = AllPairsDistance(p.R1, p.T1, *meshes.bunny, p.R2, p.T2, *meshes.teapot);
    benchmark::DoNotOptimize(&distance);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::to_string(meshes.bunny->tri_count) + " x " + std::to_string(meshes.teapot->tri_count));
  state.counters["distance"] = distance;
  state.counters["tri_tests"] = static_cast<double>(meshes.bunny->tri_count) * meshes.teapot->tri_count;
}
BENCHMARK(BM_DistanceAllPairsRefined)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
