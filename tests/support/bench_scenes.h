// The benchmark's scenes, their three poses each, and the names that pair one case with its
// baselines in the benchmark output.
//
// Scenes. "Shipped": the two shipped meshes (bunny first, teapot second) at three of the viewer's
// poses. "Refined0" to "Refined3": the same two meshes refined 0 to 3 times by Subdivide (3,674 to
// 235,136 and 992 to 63,488 triangles) at three general poses. Refining splits each triangle in its
// own plane, so the surfaces, and with them the distances at the three poses, are the same at
// every level; only the triangle counts grow.
//
// Poses. "overlap": the surfaces cross. "close": apart by less than a hundredth of the scene's size
// (the larger of the two meshes' bounding-box diagonals, about 0.079). "far": the Refined meshes
// are apart by more than the scene's size; the Shipped far pose is the viewer's start, as far as
// its animation ever takes them. The Shipped poses are the viewer's at fixed idle ticks.
//
// Case names, for benchmark::RegisterBenchmark: "<Query>/<Scene>/<Pose>/<Impl>", built by
// BenchCaseName. The table script (scripts/bench_table.py) pairs every case with the others of the
// same Query, Scene and Pose; Google Benchmark's own suffixes ("/real_time", "/min_time:..." and the
// aggregate's "_median") are ignored.
//   Query: "Collide" or "Distance".
//   Impl:  "pqp" (collision), "pqp_cold" (distance, models as built), "pqp_warm" (distance seeded by
//          the previous query at the same pose), "allpairs" (the all-pairs oracles),
//          "bullet", "cgal" (the peers).
// Every case reports its answer as counters: "pairs" (collision) or "distance" (distance), and
// "agrees" (1 or 0) where it was checked against another answer.
// Other cases (build, frame, kernels) use names of their own and are listed as they are.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pqp/pqp.h"
#include "scenes.h"

enum class BenchPose { kOverlap = 0, kClose = 1, kFar = 2 };
constexpr BenchPose kBenchPoses[] = {BenchPose::kOverlap, BenchPose::kClose, BenchPose::kFar};

/// "overlap", "close", "far".
const char* BenchPoseName(BenchPose pose);

/// The scenes by index: 0 "Shipped", 1 to 4 "Refined0" to "Refined3".
constexpr int kBenchSceneCount = 5;

/// Idle ticks of the viewer's cycle used as the Shipped scene's poses (see ViewerPoseAtTick).
constexpr int kShippedOverlapTick = 400;  ///< the meshes' centres cross x = 0
constexpr int kShippedCloseTick = 152;    ///< just before the first contact, about 3e-4 apart
constexpr int kShippedFarTick = 0;        ///< the start state, the furthest the viewer goes (about 0.028)

/// The general poses of the Refined scenes: the first mesh turned about a fixed axis at the origin,
/// the second turned about another and placed at `separation` along a fixed direction from the
/// first's centre. These separations give the three kinds of pose.
constexpr pqp::Real kRefinedOverlapSeparation = 0.025;
constexpr pqp::Real kRefinedCloseSeparation = 0.0345;  // about 3e-4 apart
constexpr pqp::Real kRefinedFarSeparation = 0.25;
PosePair RefinedPose(pqp::Real separation);

/// One scene: both meshes' triangles (in model coordinates, triangle i with id i), their built
/// models and the three poses.
struct BenchScene {
  int index = 0;  ///< as GetBenchScene numbers them
  std::string name;
  int level = 0;  ///< refinement level (0 for Shipped)
  std::vector<TriCorners> first_tris;
  std::vector<TriCorners> second_tris;
  std::unique_ptr<pqp::PQP_Model> first;
  std::unique_ptr<pqp::PQP_Model> second;
  PosePair poses[3];
  pqp::Real size = 0;  ///< the larger of the two meshes' bounding-box diagonals

  const PosePair& Pose(BenchPose p) const { return poses[static_cast<int>(p)]; }
};

/// Scene `index` (0 to kBenchSceneCount - 1), built on first use and kept for the process. The
/// distance query writes the models' closest_tri: reset it (ResetClosest) where a case needs the
/// models as built.
BenchScene& GetBenchScene(int index);

/// Name of scene `index` without building it.
std::string BenchSceneName(int index);

/// Puts both models' closest_tri back where EndModel leaves it (the first triangle).
void ResetClosest(BenchScene& scene);

/// "<query>/<scene>/<pose>/<impl>", the name a case is registered under.
std::string BenchCaseName(const std::string& query, const std::string& scene, BenchPose pose, const std::string& impl);

/// The all-pairs oracles cost one exact test per triangle pair; these are the largest pair counts
/// (first triangles × second triangles) at which the benchmark runs them, a few seconds each.
constexpr double kAllPairsCollideMaxPairs = 6.0e7;
constexpr double kAllPairsDistanceMaxPairs = 4.0e6;
bool AllPairsCollideAffordable(const BenchScene& scene);
bool AllPairsDistanceAffordable(const BenchScene& scene);

/// AllPairsCollide (sorted pairs) and AllPairsDistance at a scene's pose, computed once per process
/// and shared by every case that checks its answer against them.
const std::vector<std::pair<int, int>>& CachedAllPairsCollide(BenchScene& scene, BenchPose pose);
pqp::Real CachedAllPairsDistance(BenchScene& scene, BenchPose pose);
