#include "bench_scenes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

#include "brute_collide.h"
#include "brute_distance.h"

using pqp::Dot;
using pqp::Mat3;
using pqp::Real;
using pqp::Vec3;

namespace {

constexpr Real kPi = 3.141592653589793;

// Rotation by `degrees` about `axis` (any length), by Rodrigues' formula.
Mat3 AxisRotation(Vec3 axis, Real degrees) {
  const Real len = std::sqrt(Dot(axis, axis));
  const Vec3 a = axis * (1 / len);
  const Real angle = degrees / 180 * kPi;
  const Real c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  return Mat3{{{t * a.x * a.x + c, t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y},
               {t * a.x * a.y + s * a.z, t * a.y * a.y + c, t * a.y * a.z - s * a.x},
               {t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c}}};
}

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

double PairCount(const BenchScene& scene) {
  return static_cast<double>(scene.first_tris.size()) * static_cast<double>(scene.second_tris.size());
}

}  // namespace

const char* BenchPoseName(BenchPose pose) {
  switch (pose) {
    case BenchPose::kOverlap:
      return "overlap";
    case BenchPose::kClose:
      return "close";
    case BenchPose::kFar:
      return "far";
  }
  return "?";
}

PosePair RefinedPose(Real separation) {
  // A unit direction with no zero component, so that no axis of either mesh lines up with it.
  const Vec3 direction = {0.8, 0.36, 0.48};
  return PosePair{AxisRotation({1, 2, 3}, 20), {0, 0, 0}, AxisRotation({-2, 1, 1}, 70), direction * separation};
}

std::string BenchSceneName(int index) {
  if (index < 0 || index >= kBenchSceneCount) throw std::out_of_range("no bench scene " + std::to_string(index));
  return index == 0 ? std::string("Shipped") : "Refined" + std::to_string(index - 1);
}

BenchScene& GetBenchScene(int index) {
  static std::map<int, std::unique_ptr<BenchScene>> scenes;
  std::unique_ptr<BenchScene>& slot = scenes[index];
  if (slot) return *slot;

  auto scene = std::make_unique<BenchScene>();
  scene->index = index;
  scene->name = BenchSceneName(index);
  scene->level = index == 0 ? 0 : index - 1;
  const auto bunny = LoadShippedMesh("bunny.obj");
  const auto teapot = LoadShippedMesh("wt_teapot.obj");
  scene->first_tris = Subdivide(MeshTriangles(*bunny), scene->level);
  scene->second_tris = Subdivide(MeshTriangles(*teapot), scene->level);
  scene->first = BuildModel(scene->first_tris);
  scene->second = BuildModel(scene->second_tris);
  scene->size = std::max(BoxDiagonal(scene->first_tris), BoxDiagonal(scene->second_tris));
  if (index == 0) {
    scene->poses[0] = ViewerPoseAtTick(kShippedOverlapTick);
    scene->poses[1] = ViewerPoseAtTick(kShippedCloseTick);
    scene->poses[2] = ViewerPoseAtTick(kShippedFarTick);
  } else {
    scene->poses[0] = RefinedPose(kRefinedOverlapSeparation);
    scene->poses[1] = RefinedPose(kRefinedCloseSeparation);
    scene->poses[2] = RefinedPose(kRefinedFarSeparation);
  }
  slot = std::move(scene);
  return *slot;
}

void ResetClosest(BenchScene& scene) {
  scene.first->closest_tri = scene.first->tri_array;
  scene.second->closest_tri = scene.second->tri_array;
}

std::string BenchCaseName(const std::string& query, const std::string& scene, BenchPose pose, const std::string& impl) {
  return query + "/" + scene + "/" + BenchPoseName(pose) + "/" + impl;
}

bool AllPairsCollideAffordable(const BenchScene& scene) { return PairCount(scene) <= kAllPairsCollideMaxPairs; }

bool AllPairsDistanceAffordable(const BenchScene& scene) { return PairCount(scene) <= kAllPairsDistanceMaxPairs; }

const std::vector<std::pair<int, int>>& CachedAllPairsCollide(BenchScene& scene, BenchPose pose) {
  static std::map<std::pair<int, int>, std::vector<std::pair<int, int>>> cache;
  const auto key = std::make_pair(scene.index, static_cast<int>(pose));
  auto it = cache.find(key);
  if (it == cache.end()) {
    const PosePair& p = scene.Pose(pose);
    it = cache.emplace(key, AllPairsCollide(p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second)).first;
  }
  return it->second;
}

Real CachedAllPairsDistance(BenchScene& scene, BenchPose pose) {
  static std::map<std::pair<int, int>, Real> cache;
  const auto key = std::make_pair(scene.index, static_cast<int>(pose));
  auto it = cache.find(key);
  if (it == cache.end()) {
    const PosePair& p = scene.Pose(pose);
    it = cache.emplace(key, AllPairsDistance(p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second)).first;
  }
  return it->second;
}
