/*
 * Describes, builds and caches the benchmark's scenes, and writes triangles out as OBJ.
 * GetBenchScene starts from DescribeBenchScene, takes the meshes and models of that level from
 * MeshesAtLevel, and turns each described pose into a PosePair. The all-pairs answers are then
 * computed from a built scene the first time they are asked for. Scenes, meshes and answers sit in
 * function-local static maps that are filled without a lock, so calls must come from one thread at
 * a time; references into them stay good because a std::map does not move its elements.
 */
#include "bench_scenes.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "brute_collide.h"
#include "brute_distance.h"

using namespace pqp;

namespace {

constexpr Real kPi = 3.141592653589793;

// The viewer's idle ticks of the Viewer scenes (see the header): where the 50-pose sweep of its cycle
// puts them, as tests/bench_scenes_test.cpp checks.
constexpr int kContactLightTick = 1024;
constexpr int kContactMiddleTick = 512;
// This is 37 steps of 32, the step of the sweep; the other ticks of this group are multiples of 32
// too.
constexpr int kContactHeavyTick = 1184;
constexpr int kApartNearestTick = 640;
constexpr int kApartNearTick = 928;
constexpr int kApartFarTick = 32;
constexpr int kApartFarthestTick = 800;
constexpr int kOverlapFirstTick = 160;
constexpr int kOverlapMiddleTick = 608;

// Leaves separation at 0. A tick of 0 or more is what makes GetBenchScene take the pose from the
// viewer.
BenchPoseDescription TickPose(const char* name, int tick, bool collide, bool distance) {
  BenchPoseDescription described;
  described.name = name;
  described.tick = tick;
  described.collide = collide;
  described.distance = distance;
  return described;
}

// Leaves tick at -1, which sends GetBenchScene to RefinedPose, and both queries switched on by the
// defaults.
BenchPoseDescription GeneralPose(const char* name, Real separation) {
  BenchPoseDescription described;
  described.name = name;
  described.separation = separation;
  return described;
}

// Rotation by `degrees` about `axis` (any length), by Rodrigues' formula.
Mat3 AxisRotation(Vec3 axis, Real degrees) {
  // The axis is scaled to unit length first, because the matrix below is a rotation only for a
  // unit axis. A zero axis has no direction and would divide by zero here.
  const Real len = std::sqrt(Dot(axis, axis));
  const Vec3 a = axis * (1 / len);
  const Real angle = degrees / 180 * kPi;
  const Real c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // For axis (0, 0, 1) and 90 degrees, c is 0, s and t are 1, and the rows come to (0, -1, 0), (1,
  // 0, 0), (0, 0, 1) up to rounding.
  return Mat3{{{t * a.x * a.x + c, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
               {t * a.x * a.y + s * a.z, t * a.y * a.y + c, t * a.y * a.z - s * a.x},
               {t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c}}};
}

// Grows an axis-aligned box from the first corner, so no artificial start value is needed; an
// empty list throws from at(0).
Real BoxDiagonal(const std::vector<TriCorners>& tris) {
  Vec3 lo = tris.at(0).p[0], hi = lo;
  for (const TriCorners& t : tris)
    for (const Vec3& p : t.p)
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
  const Vec3 d = hi - lo;
  return std::sqrt(Dot(d, d));
}

// Multiplied as doubles, so that the product cannot overflow an integer: level 3 has 235,136 ×
// 63,488, about 1.5e10 pairs, which no longer fits 32 bits.
double PairCount(const BenchScene& scene) {
  return static_cast<double>(scene.first_tris->size()) * static_cast<double>(scene.second_tris->size());
}

// Both meshes refined `level` times and their models, made once per level for every scene of it.
struct LevelMeshes {
  std::shared_ptr<const std::vector<TriCorners>> first_tris, second_tris;
  std::shared_ptr<pqp::PQP_Model> first, second;
  Real size = 0;
};

// The cache shares ownership of the meshes and models with the scenes, so all scenes of a level
// point at the same objects, not at copies.
const LevelMeshes& MeshesAtLevel(int level) {
  static std::map<int, LevelMeshes> cache;
  auto it = cache.find(level);
  if (it != cache.end()) return it->second;
  LevelMeshes m;
  // Every level is refined from the shipped mesh, not from the level below, so levels can be asked
  // for in any order.
  m.first_tris =
      std::make_shared<const std::vector<TriCorners>>(Subdivide(MeshTriangles(*LoadShippedMesh("bunny.obj")), level));
  m.second_tris = std::make_shared<const std::vector<TriCorners>>(
      Subdivide(MeshTriangles(*LoadShippedMesh("wt_teapot.obj")), level));
  m.first = ModelFromTriangles(*m.first_tris);
  m.second = ModelFromTriangles(*m.second_tris);
  m.size = std::max(BoxDiagonal(*m.first_tris), BoxDiagonal(*m.second_tris));
  return cache.emplace(level, std::move(m)).first->second;
}

// Results of the all-pairs oracles, by scene index and pose index.
template <typename Result, typename Compute>
const Result& Cached(std::map<std::pair<int, int>, Result>& cache, BenchScene& scene, int pose, Compute compute) {
  // The scene index is part of the key because scenes of one level share models but not poses:
  // pose 0 of Refined0 and pose 0 of Viewer0 have different answers.
  const auto key = std::make_pair(scene.index, pose);
  auto it = cache.find(key);
  if (it == cache.end()) {
    // Pose checks its index, so a wrong pose throws before anything is computed or stored.
    const PosePair& p = scene.Pose(pose);
    it = cache.emplace(key, compute(p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second)).first;
  }
  return it->second;
}

}  // namespace

PosePair RefinedPose(Real separation) {
  // A unit direction with no zero component, so that no axis of either mesh lines up with it.
  const Vec3 direction = {0.8, 0.36, 0.48};
  // The direction has length 1 (0.64 + 0.1296 + 0.2304), so `separation` is the distance between
  // the two origins: 0.25 places the second mesh at (0.2, 0.09, 0.12).
  return PosePair{AxisRotation({1, 2, 3}, 20), {0, 0, 0}, AxisRotation({-2, 1, 1}, 70), direction * separation};
}

BenchSceneDescription DescribeBenchScene(int index) {
  if (index < 0 || index >= kBenchSceneCount) throw std::out_of_range("no bench scene " + std::to_string(index));
  BenchSceneDescription described;
  if (index == 0) {
    described.name = "Shipped";
    described.against_peers = true;
    described.timed_all_pairs = true;
    described.pose_descriptions = {TickPose("overlap", kShippedOverlapTick, true, true),
                                   TickPose("close", kShippedCloseTick, true, true),
                                   TickPose("far", kShippedFarTick, true, true)};
  } else if (index <= 4) {
    // Indices 1 to 4 become levels 0 to 3: index 3 is "Refined2".
    described.level = index - 1;
    described.name = "Refined" + std::to_string(described.level);
    described.against_peers = true;
    // At level 1 and above one all-pairs pass takes seconds: it serves once, untimed, as the oracle.
    described.timed_all_pairs = described.level == 0;
    described.pose_descriptions = {GeneralPose("overlap", kRefinedOverlapSeparation),
                                   GeneralPose("close", kRefinedCloseSeparation),
                                   GeneralPose("far", kRefinedFarSeparation)};
  } else {
    // Indices 5 to 8 become levels 0 to 3: index 8 is "Viewer3". against_peers keeps its default
    // of false for these scenes.
    described.level = index - 5;
    described.name = "Viewer" + std::to_string(described.level);
    // Timed up to level 1 (5.8e7 pairs, about a second for collision and five for distance), the one
    // all-pairs figure beyond the shipped meshes.
    described.timed_all_pairs = described.level <= 1;
    // Contact poses are measured for collision only, apart and overlap poses for distance only.
    // Level 0 thus has three collision poses and six distance poses, and each finer level has one
    // of each.
    if (described.level == 0) {
      described.pose_descriptions = {TickPose("contact_light", kContactLightTick, true, false),
                                     TickPose("contact_middle", kContactMiddleTick, true, false),
                                     TickPose("contact_heavy", kContactHeavyTick, true, false),
                                     TickPose("apart_nearest", kApartNearestTick, false, true),
                                     TickPose("apart_near", kApartNearTick, false, true),
                                     TickPose("apart_far", kApartFarTick, false, true),
                                     TickPose("apart_farthest", kApartFarthestTick, false, true),
                                     TickPose("overlap_first", kOverlapFirstTick, false, true),
                                     TickPose("overlap_middle", kOverlapMiddleTick, false, true)};
    } else {
      described.pose_descriptions = {TickPose("contact_middle", kContactMiddleTick, true, false),
                                     TickPose("apart_nearest", kApartNearestTick, false, true)};
    }
  }
  return described;
}

std::string BenchSceneName(int index) { return DescribeBenchScene(index).name; }

BenchScene& GetBenchScene(int index) {
  static std::map<int, std::unique_ptr<BenchScene>> scenes;
  // An index out of range also leaves an empty slot here, but DescribeBenchScene throws before it
  // is filled, so the next call with that index throws again.
  std::unique_ptr<BenchScene>& slot = scenes[index];
  if (slot) return *slot;

  auto scene = std::make_unique<BenchScene>();
  // Assigns the base part alone; the members that BenchScene adds are filled in below.
  static_cast<BenchSceneDescription&>(*scene) = DescribeBenchScene(index);
  scene->index = index;
  // Shipped has level 0 and so shares its models with Refined0 and Viewer0. A distance query in
  // one of these scenes changes the closest_tri that the others start from.
  const LevelMeshes& meshes = MeshesAtLevel(scene->level);
  scene->first_tris = meshes.first_tris;
  scene->second_tris = meshes.second_tris;
  scene->first = meshes.first;
  scene->second = meshes.second;
  scene->size = meshes.size;
  for (const BenchPoseDescription& described : scene->pose_descriptions) {
    // poses and previous each get one entry per description, which keeps their indices equal to
    // those of pose_descriptions. Tick 1024 gets 1023 as its previous tick; tick 0 is held at 0.
    if (described.tick >= 0) {
      scene->poses.push_back(ViewerPoseAtTick(described.tick));
      scene->previous.push_back(ViewerPoseAtTick(std::max(0, described.tick - 1)));
    } else {
      scene->poses.push_back(RefinedPose(described.separation));
      // A general pose has no tick before it, so it stands as its own previous pose.
      scene->previous.push_back(scene->poses.back());
    }
  }
  // Stored only once complete: if a mesh fails to load, the slot stays empty and a later call
  // builds the scene afresh.
  slot = std::move(scene);
  return *slot;
}

int BenchPoseIndex(const BenchSceneDescription& scene, const std::string& name) {
  for (std::size_t i = 0; i < scene.pose_descriptions.size(); ++i)
    if (scene.pose_descriptions[i].name == name) return static_cast<int>(i);
  throw std::out_of_range("scene " + scene.name + " has no pose " + name);
}

// Calls the overload that takes two models, not itself. The models are shared, so this resets them
// for every scene of the same level.
void ResetClosest(BenchScene& scene) { ResetClosest(*scene.first, *scene.second); }

std::string BenchCaseName(const std::string& query, const std::string& scene, const std::string& pose,
                          const std::string& impl) {
  return query + "/" + scene + "/" + pose + "/" + impl;
}

// Level 1 has 14,696 × 3,968 = 58,313,728 pairs and stays under the limit of 6.0e7; level 2 has
// sixteen times as many and does not.
bool AllPairsCollideAffordable(const BenchScene& scene) { return PairCount(scene) <= kAllPairsCollideMaxPairs; }

// Only level 0 passes, with 3,674 × 992 = 3,644,608 pairs against a limit of 4.0e6.
bool AllPairsDistanceAffordable(const BenchScene& scene) { return PairCount(scene) <= kAllPairsDistanceMaxPairs; }

// Does not look at the pair count itself: ask AllPairsCollideAffordable first, or a fine level
// runs for a very long time.
const std::vector<std::pair<int, int>>& CachedAllPairsCollide(BenchScene& scene, int pose) {
  static std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> cache;
  return Cached(cache, scene, pose, AllPairsCollide);
}

Real CachedAllPairsDistance(BenchScene& scene, int pose) {
  static std::map<std::pair<int, int>, Real> cache;
  return Cached(cache, scene, pose, AllPairsDistance);
}

void WriteRawObj(const std::vector<TriCorners>& tris, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  // Corners equal to the bit share one vertex line; -0 and 0 stay apart.
  std::map<std::array<std::uint64_t, 3>, int> index_of;
  // Faces are held back until all corners are seen, so that every vertex line comes before the
  // first face line.
  std::vector<std::array<int, 3>> faces;
  faces.reserve(tris.size());
  for (const TriCorners& t : tris) {
    std::array<int, 3> face{};
    for (int k = 0; k < 3; ++k) {
      std::array<std::uint64_t, 3> bits{};
      // The key is the bit pattern, not the value, so the map's ordering holds for any coordinate,
      // NaN included. This copy needs Real to be 64 bits wide.
      for (int c = 0; c < 3; ++c) std::memcpy(&bits[c], &t.p[k][c], sizeof bits[c]);
      // The candidate number is the map's size before insertion plus 1, as OBJ counts vertices
      // from 1. A known corner keeps its old number: two triangles sharing an edge write four
      // vertices, and the second face reuses two numbers of the first.
      const auto inserted = index_of.emplace(bits, static_cast<int>(index_of.size()) + 1);
      if (inserted.second) std::fprintf(file, "v %.17g %.17g %.17g\n", t.p[k].x, t.p[k].y, t.p[k].z);
      face[k] = inserted.first->second;
    }
    faces.push_back(face);
  }
  for (const std::array<int, 3>& f : faces) std::fprintf(file, "f %d %d %d\n", f[0], f[1], f[2]);
  // The error flag must be read before fclose ends the stream. fclose comes first in the test
  // below so that the file is closed even after a failed write, and its own result catches an
  // error in the last flush.
  const bool failed = std::ferror(file) != 0;
  if (std::fclose(file) != 0 || failed) throw std::runtime_error("cannot write " + path);
}
