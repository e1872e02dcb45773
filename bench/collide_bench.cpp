// The collision query against testing every triangle pair, on the shipped scene at viewer poses and on
// refined copies of the shipped meshes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench_scenes.h"
#include "brute_collide.h"
#include "pqp/pqp.h"
#include "scenes.h"

using pqp::PQP_CollideResult;
using pqp::PQP_Model;
using pqp::QueryCollision;

namespace {

// The shipped meshes refined `level` times: the models of the shared benchmark scenes, built once.
struct MeshPair {
  PQP_Model* bunny;
  PQP_Model* teapot;
};

MeshPair RefinedMeshes(int level) {
  BenchScene& scene = GetBenchScene(level + 1);
  return {scene.first.get(), scene.second.get()};
}

struct NamedPose {
  std::string name;
  PosePair pose;
};

// Four poses of the viewer's animation: three where the meshes overlap (the lightest, middle and
// heaviest contact of a 50-pose sweep, by pair count) and the first one where they are apart.
const std::vector<NamedPose>& ShippedPoses() {
  static const std::vector<NamedPose> poses = [] {
    const MeshPair meshes = RefinedMeshes(0);
    struct Scored {
      int pairs;
      PosePair pose;
    };
    std::vector<Scored> touching;
    std::vector<PosePair> apart;
    for (const PosePair& pose : ViewerPoseSweep(50)) {
      PQP_CollideResult result;
      QueryCollision(result, pose.R1, pose.T1, *meshes.bunny, pose.R2, pose.T2, *meshes.teapot);
      if (result.num_pairs > 0)
        touching.push_back({result.num_pairs, pose});
      else
        apart.push_back(pose);
    }
    std::stable_sort(touching.begin(), touching.end(),
                     [](const Scored& a, const Scored& b) { return a.pairs < b.pairs; });
    std::vector<NamedPose> chosen;
    if (!touching.empty()) {
      chosen.push_back({"light contact", touching.front().pose});
      chosen.push_back({"middle contact", touching[touching.size() / 2].pose});
      chosen.push_back({"heavy contact", touching.back().pose});
    }
    if (!apart.empty()) chosen.push_back({"apart", apart.front()});
    return chosen;
  }();
  return poses;
}

void ReportAnswer(benchmark::State& state, const PQP_CollideResult& result) {
  state.counters["pairs"] = result.num_pairs;
  state.counters["bv_tests"] = result.bv_tests;
  state.counters["tri_tests"] = result.tri_tests;
}

void BM_CollideShipped(benchmark::State& state) {
  const MeshPair meshes = RefinedMeshes(0);
  const auto& poses = ShippedPoses();
  if (state.range(0) >= static_cast<int>(poses.size())) {
    state.SkipWithError("pose not available");
    return;
  }
  const NamedPose& p = poses[state.range(0)];
  PQP_CollideResult result;
  for (auto _ : state) {
    QueryCollision(result, p.pose.R1, p.pose.T1, *meshes.bunny, p.pose.R2, p.pose.T2, *meshes.teapot);
    benchmark::DoNotOptimize(result.num_pairs);
  }
  state.SetLabel(p.name);
  ReportAnswer(state, result);
}
BENCHMARK(BM_CollideShipped)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_AllPairsShipped(benchmark::State& state) {
  const MeshPair meshes = RefinedMeshes(0);
  const auto& poses = ShippedPoses();
  if (state.range(0) >= static_cast<int>(poses.size())) {
    state.SkipWithError("pose not available");
    return;
  }
  const NamedPose& p = poses[state.range(0)];
  std::size_t pairs = 0;
  for (auto _ : state) {
    pairs = AllPairsCollide(p.pose.R1, p.pose.T1, *meshes.bunny, p.pose.R2, p.pose.T2, *meshes.teapot).size();
    benchmark::DoNotOptimize(pairs);
  }
  state.SetLabel(p.name);
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["tri_tests"] = static_cast<double>(meshes.bunny->tri_count) * meshes.teapot->tri_count;
}
BENCHMARK(BM_AllPairsShipped)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The refined meshes at the middle-contact viewer pose; levels 0 to 3 multiply both triangle counts by
// 1, 4, 16 and 64.
void BM_CollideRefined(benchmark::State& state) {
  const MeshPair meshes = RefinedMeshes(static_cast<int>(state.range(0)));
  const PosePair& pose = ShippedPoses().at(1).pose;
  PQP_CollideResult result;
  for (auto _ : state) {
    QueryCollision(result, pose.R1, pose.T1, *meshes.bunny, pose.R2, pose.T2, *meshes.teapot);
    benchmark::DoNotOptimize(result.num_pairs);
  }
  state.SetLabel(std::to_string(meshes.bunny->tri_count) + " x " + std::to_string(meshes.teapot->tri_count));
  ReportAnswer(state, result);
}
BENCHMARK(BM_CollideRefined)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// All pairs only at the levels where one pass takes seconds at most (level 2 would test 9e8 pairs).
void BM_AllPairsRefined(benchmark::State& state) {
  const MeshPair meshes = RefinedMeshes(static_cast<int>(state.range(0)));
  const PosePair& pose = ShippedPoses().at(1).pose;
  std::size_t pairs = 0;
  for (auto _ : state) {
    pairs = AllPairsCollide(pose.R1, pose.T1, *meshes.bunny, pose.R2, pose.T2, *meshes.teapot).size();
    benchmark::DoNotOptimize(pairs);
  }
  state.SetLabel(std::to_string(meshes.bunny->tri_count) + " x " + std::to_string(meshes.teapot->tri_count));
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["tri_tests"] = static_cast<double>(meshes.bunny->tri_count) * meshes.teapot->tri_count;
}
BENCHMARK(BM_AllPairsRefined)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
