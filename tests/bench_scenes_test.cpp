// The benchmark's scenes are what their names promise: the right triangle counts, rigid poses, and
// at each pose the kind of contact it is named after, checked against the all-pairs oracles; the
// viewer's poses are the ones that stand out in a sweep of its cycle; and the meshes written for
// the command line read back as the same triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_scenes.h"
#include "brute_collide.h"
#include "brute_distance.h"
#include "mesh/obj_model.h"
#include "viewer_state.h"

using namespace pqp;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;

namespace {

constexpr int kShippedIndex = 0;
constexpr int kRefined0Index = 1;
constexpr int kViewer0Index = 5;

::testing::AssertionResult IsRotation(const Mat3& R) {
  // Built from sines and cosines: orthonormal to rounding.
  constexpr Real kTolerance = 1e-14;
  const Mat3 RtR = MTxM(R, R);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::fabs(RtR[i][j] - (i == j ? 1 : 0)) > kTolerance)
        return ::testing::AssertionFailure() << "RᵀR[" << i << "][" << j << "] = " << RtR[i][j];
  const Real det = Dot(Column(R, 0), Cross(Column(R, 1), Column(R, 2)));
  if (std::fabs(det - 1) > kTolerance) return ::testing::AssertionFailure() << "det R = " << det;
  return ::testing::AssertionSuccess();
}

int PoseNamed(const BenchScene& scene, const char* name) { return BenchPoseIndex(scene, name); }

TEST(BenchScenes, NamesAndTriangleCountsFollowTheRefinementLevel) {
  const char* const names[kBenchSceneCount] = {"Shipped", "Refined0", "Refined1", "Refined2", "Refined3",
                                               "Viewer0", "Viewer1",  "Viewer2",  "Viewer3"};
  for (int index = 0; index < kBenchSceneCount; ++index) EXPECT_EQ(BenchSceneName(index), names[index]);
  EXPECT_THROW(DescribeBenchScene(kBenchSceneCount), std::out_of_range);
  EXPECT_THROW(BenchPoseIndex(DescribeBenchScene(kShippedIndex), "contact_light"), std::out_of_range);
  EXPECT_EQ(BenchCaseName("Distance", "Refined2", "close", "pqp_warm"), "Distance/Refined2/close/pqp_warm");
  // Building level 3 costs seconds; the counts follow from the first two levels.
  for (int index : {0, 1, 2, 5, 6}) {
    SCOPED_TRACE(BenchSceneName(index));
    const BenchScene& scene = GetBenchScene(index);
    EXPECT_EQ(scene.name, BenchSceneName(index));
    const std::size_t factor = static_cast<std::size_t>(1) << (2 * scene.level);
    EXPECT_EQ(scene.first_tris->size(), 3674 * factor);
    EXPECT_EQ(scene.second_tris->size(), 992 * factor);
    EXPECT_EQ(scene.first->tri_count, static_cast<int>(scene.first_tris->size()));
    EXPECT_EQ(scene.second->state, ModelState::Built);
    ASSERT_EQ(scene.poses.size(), scene.pose_descriptions.size());
    ASSERT_EQ(scene.previous.size(), scene.pose_descriptions.size());
    for (std::size_t i = 0; i < scene.poses.size(); ++i) {
      SCOPED_TRACE(scene.pose_descriptions[i].name);
      EXPECT_TRUE(scene.pose_descriptions[i].collide || scene.pose_descriptions[i].distance)
          << "a pose no case measures";
      EXPECT_TRUE(IsRotation(scene.poses[i].R1));
      EXPECT_TRUE(IsRotation(scene.poses[i].R2));
    }
  }
  EXPECT_EQ(GetBenchScene(2).level, 1);
  // The scenes of one level share their models rather than building them again.
  EXPECT_EQ(GetBenchScene(kShippedIndex).first, GetBenchScene(kViewer0Index).first);
  EXPECT_EQ(GetBenchScene(2).second, GetBenchScene(6).second);
  EXPECT_NE(GetBenchScene(kShippedIndex).first, GetBenchScene(2).first);
}

TEST(BenchScenes, EachPoseIsTheContactItIsNamedAfter) {
  for (int index : {kShippedIndex, kRefined0Index}) {
    BenchScene& scene = GetBenchScene(index);
    SCOPED_TRACE(scene.name);
    const int overlap = PoseNamed(scene, "overlap");
    const PosePair& o = scene.Pose(overlap);
    EXPECT_FALSE(AllPairsCollide(o.R1, o.T1, *scene.first, o.R2, o.T2, *scene.second).empty());
    EXPECT_EQ(CachedAllPairsDistance(scene, overlap), 0);

    const Real close = CachedAllPairsDistance(scene, PoseNamed(scene, "close"));
    EXPECT_GT(close, 0);
    EXPECT_LT(close, scene.size / 100);
    EXPECT_TRUE(CachedAllPairsCollide(scene, PoseNamed(scene, "close")).empty());

    const Real far = CachedAllPairsDistance(scene, PoseNamed(scene, "far"));
    EXPECT_GT(far, 50 * close);
    // The viewer never takes its meshes as far as a scene's size; the general poses do.
    if (index != kShippedIndex) {
      EXPECT_GT(far, scene.size);
    }
  }
}

TEST(BenchScenes, ViewerPosesAreThoseThatStandOutInTheSweep) {
  // The selection the Viewer0 poses are named after, redone on the 50-pose sweep (every 32 ticks).
  BenchScene& scene = GetBenchScene(kViewer0Index);
  constexpr int kSweep = 50;
  const std::vector<PosePair> sweep = ViewerPoseSweep(kSweep);
  struct Scored {
    Real score;
    int tick;
  };
  std::vector<Scored> touching, apart, overlapping;
  for (int i = 0; i < kSweep; ++i) {
    const PosePair& p = sweep[static_cast<std::size_t>(i)];
    const int tick = i * kCycleTicks / kSweep;
    PQP_CollideResult contacts;
    ASSERT_EQ(QueryCollision(contacts, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second), ResultCode::Ok);
    if (contacts.num_pairs > 0) touching.push_back({static_cast<Real>(contacts.num_pairs), tick});
    ResetClosest(scene);
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0), ResultCode::Ok);
    (report.distance > 0 ? apart : overlapping).push_back({report.distance, tick});
  }
  ResetClosest(scene);
  const auto by_score = [](const Scored& a, const Scored& b) { return a.score < b.score; };
  std::stable_sort(touching.begin(), touching.end(), by_score);
  std::stable_sort(apart.begin(), apart.end(), by_score);
  ASSERT_GE(touching.size(), 3u);
  ASSERT_GE(apart.size(), 4u);
  ASSERT_GE(overlapping.size(), 2u);
  const std::size_t n = apart.size();
  const struct {
    const char* name;
    int tick;
  } expected[] = {{"contact_light", touching.front().tick},
                  {"contact_middle", touching[touching.size() / 2].tick},
                  {"contact_heavy", touching.back().tick},
                  {"apart_nearest", apart[0].tick},
                  {"apart_near", apart[n / 3].tick},
                  {"apart_far", apart[2 * n / 3].tick},
                  {"apart_farthest", apart[n - 1].tick},
                  {"overlap_first", overlapping.front().tick},
                  {"overlap_middle", overlapping[overlapping.size() / 2].tick}};
  ASSERT_EQ(scene.pose_descriptions.size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const BenchPoseDescription& described = scene.pose_descriptions[static_cast<std::size_t>(PoseNamed(scene, e.name))];
    EXPECT_EQ(described.tick, e.tick);
    // Contact poses are measured by collision, the others by distance.
    EXPECT_EQ(described.collide, std::strncmp(e.name, "contact", 7) == 0);
    EXPECT_EQ(described.distance, !described.collide);
  }
  // The refined Viewer scenes keep two of these poses as they are.
  for (int index = kViewer0Index + 1; index < kBenchSceneCount; ++index) {
    const BenchSceneDescription refined = DescribeBenchScene(index);
    SCOPED_TRACE(refined.name);
    EXPECT_EQ(refined.pose_descriptions.size(), 2u);
    for (const BenchPoseDescription& described : refined.pose_descriptions) {
      const BenchPoseDescription& same =
          scene.pose_descriptions[static_cast<std::size_t>(PoseNamed(scene, described.name.c_str()))];
      EXPECT_EQ(described.tick, same.tick) << described.name;
      EXPECT_EQ(described.collide, same.collide) << described.name;
    }
  }
}

TEST(BenchScenes, CachedAnswersAreThoseOfTheirOwnSceneAndPose) {
  // Shipped and Viewer0 share their models, so only the scene and pose tell their answers apart.
  BenchScene& scene = GetBenchScene(kShippedIndex);
  const int far = PoseNamed(scene, "far");
  const PosePair& f = scene.Pose(far);
  EXPECT_EQ(CachedAllPairsDistance(scene, far), AllPairsDistance(f.R1, f.T1, *scene.first, f.R2, f.T2, *scene.second));
  const int overlap = PoseNamed(scene, "overlap");
  const PosePair& o = scene.Pose(overlap);
  EXPECT_EQ(CachedAllPairsCollide(scene, overlap),
            AllPairsCollide(o.R1, o.T1, *scene.first, o.R2, o.T2, *scene.second));
  EXPECT_NE(CachedAllPairsDistance(GetBenchScene(kRefined0Index), far), CachedAllPairsDistance(scene, far));
  BenchScene& viewer = GetBenchScene(kViewer0Index);
  EXPECT_NE(CachedAllPairsCollide(viewer, overlap), CachedAllPairsCollide(scene, overlap));
}

TEST(BenchScenes, RefiningKeepsTheSurfaceSoTheDistancesStay) {
  // Refining splits triangles in their planes: the exact distance at a pose is the same at every
  // level, to rounding.
  BenchScene& coarse = GetBenchScene(kRefined0Index);
  BenchScene& fine = GetBenchScene(kRefined0Index + 1);
  for (const char* name : {"close", "far"}) {
    SCOPED_TRACE(name);
    const int pose = PoseNamed(fine, name);
    const PosePair& p = fine.Pose(pose);
    ResetClosest(fine);
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, p.R1, p.T1, *fine.first, p.R2, p.T2, *fine.second, 0, 0), ResultCode::Ok);
    ResetClosest(fine);
    EXPECT_NEAR(report.distance, CachedAllPairsDistance(coarse, pose), 1e-12 * coarse.size);
  }
}

TEST(BenchScenes, WrittenMeshesReadBackRawAsTheSameTriangles) {
  // A refined mesh, then corners that a careless writer would change: -0 beside 0 (equal as numbers,
  // not as bits), a subnormal, a value with no short decimal form.
  std::vector<TriCorners> tris = *GetBenchScene(kRefined0Index + 1).second_tris;
  tris.push_back({{{0, 0, 0}, {-0.0, 0, 0}, {0, -0.0, 1}}});
  tris.push_back({{{4.9e-324, 0.1, 1.0 / 3}, {-12345.678, 2.5e-10, 0}, {0, 0, -0.0}}});
  const std::string path = ::testing::TempDir() + "bench_scenes_written.obj";
  WriteRawObj(tris, path);
  const ObjModel read(path.c_str(), ObjReadMode::Raw);
  const std::vector<TriCorners> back = MeshTriangles(read);
  ASSERT_EQ(back.size(), tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i)
    for (int k = 0; k < 3; ++k)
      ASSERT_EQ(std::memcmp(&back[i].p[k], &tris[i].p[k], sizeof(Vec3)), 0) << "triangle " << i << " corner " << k;
  EXPECT_EQ(read.tri_count, static_cast<int>(tris.size()));
  // Shared corners are written once: fewer vertex lines than three per triangle.
  EXPECT_LT(read.vertices.size(), 3 * tris.size() / 2);
  EXPECT_THROW(WriteRawObj(tris, ::testing::TempDir() + "no_such_dir/x.obj"), std::runtime_error);
}

}  // namespace
