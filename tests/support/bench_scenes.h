// The benchmark's scenes, their poses, and the names that pair one case with its baselines in the
// benchmark output. Every query case of the benchmark is registered from these descriptions.
//
// Scenes. "Shipped": the two shipped meshes (bunny first, teapot second) at three of the viewer's
// poses. "Refined0" to "Refined3": the same two meshes refined 0 to 3 times by Subdivide (3,674 to
// 235,136 and 992 to 63,488 triangles) at three general poses. "Viewer0" to "Viewer3": the meshes
// refined 0 to 3 times at more of the viewer's poses, each measured as the viewer queries it, its
// distance seeded by the frame before. Refining splits each triangle in its own plane, so the
// surfaces, and with them the answers at one pose, are the same at every level; only the triangle
// counts grow. The scenes of one level share their meshes and models.
//
// Poses of Shipped and Refined. "overlap": the surfaces cross. "close": apart by less than a
// hundredth of the scene's size (the larger of the two meshes' bounding-box diagonals, about
// 0.079). "far": the Refined meshes are apart by more than the scene's size; the Shipped far pose is
// the viewer's start, where the meshes' centres are as far apart as its animation takes them.
//
// Poses of Viewer0: the viewer's idle ticks that stand out in a 50-pose sweep of its cycle (every
// 32 ticks). For collision: "contact_light", "contact_middle", "contact_heavy", the touching poses
// with the fewest pairs, the median count and the most. For distance: "apart_nearest",
// "apart_near", "apart_far", "apart_farthest", the apart poses at the 0, 1/3, 2/3 and last place by
// distance, and "overlap_first", "overlap_middle", the first and the middle touching pose. Viewer1
// to Viewer3 keep contact_middle and apart_nearest, to show how one pose scales with the meshes.
//
// Case names, for benchmark::RegisterBenchmark: "<Query>/<Scene>/<Pose>/<Impl>", built by
// BenchCaseName. The table script (scripts/bench_table.py) pairs every case with the others of the
// same Query, Scene and Pose; Google Benchmark's own suffixes ("/real_time", "/min_time:..." and the
// aggregate's "_median") are ignored.
//   Query: "Collide" or "Distance".
//   Impl:  "pqp" (collision), "pqp_cold" (distance, models as built), "pqp_warm" (distance seeded by
//          the previous query at the same pose; Shipped and Refined), "pqp_prev_tick" (distance
//          seeded by the cold answer at the tick before; Viewer), "allpairs" (the all-pairs
//          oracles), "bullet", "cgal" (the peers; Shipped and Refined).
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

/// Idle ticks of the viewer's cycle used as the Shipped scene's poses (see ViewerPoseAtTick).
constexpr int kShippedOverlapTick = 400;  ///< the meshes' centres cross x = 0
constexpr int kShippedCloseTick = 152;    ///< just before the first contact, about 3e-4 apart
constexpr int kShippedFarTick = 0;        ///< the start state (about 0.028 apart)

/// The general poses of the Refined scenes: the first mesh turned about a fixed axis at the origin,
/// the second turned about another and placed at `separation` along a fixed direction from the
/// first's centre. These separations give the three kinds of pose.
constexpr pqp::Real kRefinedOverlapSeparation = 0.025;
constexpr pqp::Real kRefinedCloseSeparation = 0.0345;  // about 3e-4 apart
constexpr pqp::Real kRefinedFarSeparation = 0.25;
PosePair RefinedPose(pqp::Real separation);

/// One pose of a scene as described, before anything is computed.
struct BenchPoseDescription {
  std::string name;
  int tick = -1;             ///< a viewer pose: its idle tick; -1 for a general pose
  pqp::Real separation = 0;  ///< a general pose: the separation RefinedPose is given
  bool collide = true;       ///< whether the collision query is measured at this pose
  bool distance = true;      ///< whether the distance query is
};

/// What a scene is, without building it: enough to register its cases.
struct BenchSceneDescription {
  std::string name;
  int level = 0;                 ///< refinement level of both meshes
  bool against_peers = false;    ///< Bullet and CGAL measured beside ours, and the distance warm at its pose
  bool timed_all_pairs = false;  ///< the all-pairs oracles timed beside ours (a fraction of a second to seconds)
  std::vector<BenchPoseDescription> pose_descriptions;
};

/// The scenes by index: 0 "Shipped", 1 to 4 "Refined0" to "Refined3", 5 to 8 "Viewer0" to "Viewer3".
constexpr int kBenchSceneCount = 9;

/// Scene `index` described, without building it; throws std::out_of_range for an index outside 0 to
/// kBenchSceneCount - 1.
BenchSceneDescription DescribeBenchScene(int index);

/// Name of scene `index` without building it.
std::string BenchSceneName(int index);

/// One scene: its description, both meshes' triangles (in model coordinates, triangle i with id i),
/// their built models and its poses (poses[i] is pose_descriptions[i]).
struct BenchScene : BenchSceneDescription {
  int index = 0;  ///< as GetBenchScene numbers them
  std::shared_ptr<const std::vector<TriCorners>> first_tris;
  std::shared_ptr<const std::vector<TriCorners>> second_tris;
  std::shared_ptr<pqp::PQP_Model> first;
  std::shared_ptr<pqp::PQP_Model> second;
  std::vector<PosePair> poses;
  std::vector<PosePair> previous;  ///< viewer poses: the pose at the tick before (tick 0: itself)
  pqp::Real size = 0;              ///< the larger of the two meshes' bounding-box diagonals

  const PosePair& Pose(int i) const { return poses.at(static_cast<std::size_t>(i)); }
  const PosePair& Previous(int i) const { return previous.at(static_cast<std::size_t>(i)); }
};

/// Scene `index`, built on first use and kept for the process. The distance query writes the
/// models' closest_tri: reset it (ResetClosest) where a case needs the models as built.
BenchScene& GetBenchScene(int index);

/// Index of the pose named `name` in `scene`; throws std::out_of_range when it has none.
int BenchPoseIndex(const BenchSceneDescription& scene, const std::string& name);

/// Puts both models' closest_tri back where EndModel leaves it (the first triangle).
void ResetClosest(BenchScene& scene);

/// "<query>/<scene>/<pose>/<impl>", the name a case is registered under.
std::string BenchCaseName(const std::string& query, const std::string& scene, const std::string& pose,
                          const std::string& impl);

/// The all-pairs oracles cost one exact test per triangle pair; these are the largest pair counts
/// (first triangles × second triangles) at which the benchmark uses them as oracles, a few seconds each.
constexpr double kAllPairsCollideMaxPairs = 6.0e7;
constexpr double kAllPairsDistanceMaxPairs = 4.0e6;
bool AllPairsCollideAffordable(const BenchScene& scene);
bool AllPairsDistanceAffordable(const BenchScene& scene);

/// AllPairsCollide (sorted pairs) and AllPairsDistance at pose `pose` of a scene, computed once per
/// process and shared by every case that checks its answer against them.
const std::vector<std::pair<int, int>>& CachedAllPairsCollide(BenchScene& scene, int pose);
pqp::Real CachedAllPairsDistance(BenchScene& scene, int pose);

/// Writes triangles as an OBJ file of vertex and face lines only, every coordinate to 17 significant
/// digits, so that reading it raw (ObjReadMode::Raw, `proximity --raw`) gives back the same
/// triangles bit for bit, face i as triangle i. Throws std::runtime_error when the file cannot be written.
void WriteRawObj(const std::vector<TriCorners>& tris, const std::string& path);
