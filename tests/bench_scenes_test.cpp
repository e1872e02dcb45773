// The benchmark's scenes are what their names promise: the right triangle counts, rigid poses, and
// at each pose the kind of contact it is named after, checked against the all-pairs oracles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bench_scenes.h"
#include "brute_collide.h"
#include "brute_distance.h"

using pqp::Column;
using pqp::Cross;
using pqp::Dot;
using pqp::Mat3;
using pqp::ModelState;
using pqp::MTxM;
using pqp::PQP_DistanceReport;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;

namespace {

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

TEST(BenchScenes, NamesAndTriangleCountsFollowTheRefinementLevel) {
  EXPECT_EQ(BenchSceneName(0), "Shipped");
  EXPECT_THROW(BenchSceneName(kBenchSceneCount), std::out_of_range);
  EXPECT_EQ(BenchCaseName("Distance", "Refined2", BenchPose::kClose, "pqp_warm"), "Distance/Refined2/close/pqp_warm");
  // Building Refined3 costs seconds; the counts follow from the first two levels.
  for (int index = 0; index <= 2; ++index) {
    SCOPED_TRACE(BenchSceneName(index));
    const BenchScene& scene = GetBenchScene(index);
    EXPECT_EQ(scene.name, BenchSceneName(index));
    const std::size_t factor = static_cast<std::size_t>(1) << (2 * scene.level);
    EXPECT_EQ(scene.first_tris.size(), 3674 * factor);
    EXPECT_EQ(scene.second_tris.size(), 992 * factor);
    EXPECT_EQ(scene.first->tri_count, static_cast<int>(scene.first_tris.size()));
    EXPECT_EQ(scene.second->state, ModelState::Built);
    for (BenchPose pose : kBenchPoses) {
      SCOPED_TRACE(BenchPoseName(pose));
      EXPECT_TRUE(IsRotation(scene.Pose(pose).R1));
      EXPECT_TRUE(IsRotation(scene.Pose(pose).R2));
    }
  }
  EXPECT_EQ(BenchSceneName(1), "Refined0");
  EXPECT_EQ(GetBenchScene(2).level, 1);
}

TEST(BenchScenes, EachPoseIsTheContactItIsNamedAfter) {
  for (int index : {0, 1}) {
    BenchScene& scene = GetBenchScene(index);
    SCOPED_TRACE(scene.name);
    const PosePair& overlap = scene.Pose(BenchPose::kOverlap);
    EXPECT_FALSE(AllPairsCollide(overlap.R1, overlap.T1, *scene.first, overlap.R2, overlap.T2, *scene.second).empty());
    EXPECT_EQ(CachedAllPairsDistance(scene, BenchPose::kOverlap), 0);

    const Real close = CachedAllPairsDistance(scene, BenchPose::kClose);
    EXPECT_GT(close, 0);
    EXPECT_LT(close, scene.size / 100);
    EXPECT_TRUE(CachedAllPairsCollide(scene, BenchPose::kClose).empty());

    const Real far = CachedAllPairsDistance(scene, BenchPose::kFar);
    EXPECT_GT(far, 50 * close);
    // The viewer never takes its meshes as far as a scene's size; the general poses do.
    if (index > 0) {
      EXPECT_GT(far, scene.size);
    }
  }
}

TEST(BenchScenes, CachedAnswersAreThoseOfTheirOwnSceneAndPose) {
  BenchScene& scene = GetBenchScene(0);
  const PosePair& far = scene.Pose(BenchPose::kFar);
  EXPECT_EQ(CachedAllPairsDistance(scene, BenchPose::kFar),
            AllPairsDistance(far.R1, far.T1, *scene.first, far.R2, far.T2, *scene.second));
  const PosePair& overlap = scene.Pose(BenchPose::kOverlap);
  EXPECT_EQ(CachedAllPairsCollide(scene, BenchPose::kOverlap),
            AllPairsCollide(overlap.R1, overlap.T1, *scene.first, overlap.R2, overlap.T2, *scene.second));
  EXPECT_NE(CachedAllPairsDistance(GetBenchScene(1), BenchPose::kFar), CachedAllPairsDistance(scene, BenchPose::kFar));
}

TEST(BenchScenes, RefiningKeepsTheSurfaceSoTheDistancesStay) {
  // Refining splits triangles in their planes: the exact distance at a pose is the same at every
  // level, to rounding.
  BenchScene& coarse = GetBenchScene(1);
  BenchScene& fine = GetBenchScene(2);
  for (BenchPose pose : {BenchPose::kClose, BenchPose::kFar}) {
    SCOPED_TRACE(BenchPoseName(pose));
    const PosePair& p = fine.Pose(pose);
    ResetClosest(fine);
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, p.R1, p.T1, *fine.first, p.R2, p.T2, *fine.second, 0, 0), ResultCode::Ok);
    ResetClosest(fine);
    EXPECT_NEAR(report.distance, CachedAllPairsDistance(coarse, pose), 1e-12 * coarse.size);
  }
}

}  // namespace
