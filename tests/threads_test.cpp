// The library keeps no global state: collision queries sharing built models, distance queries and
// builds on per-thread models, and meshes read at the same time give on eight threads exactly, bit
// for bit, what they give on one.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "answer_bytes.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "scenes.h"

using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;
using pqp::Vec3;
using pqp::mesh::ObjModel;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

// Runs f(t) on kThreads threads at once, t = 0 .. kThreads - 1, and waits for all of them.
template <typename F>
void OnEveryThread(F f) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&f, t] { f(t); });
  for (std::thread& th : threads) th.join();
}

// Everything a collision query answers (duration aside), with its result code: equal bytes mean
// equal answers to the last bit.
AnswerBytes CollideAnswer(const PQP_Model& m1, const PQP_Model& m2, const PosePair& pose) {
  PQP_CollideResult result;
  AnswerBytes out;
  out.Field("result", QueryCollision(result, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2));
  WriteCollision(out, result);
  return out;
}

// The same for a distance query, with the closest triangles it leaves in both models.
AnswerBytes DistanceAnswer(PQP_Model& m1, PQP_Model& m2, const PosePair& pose) {
  PQP_DistanceReport report;
  AnswerBytes out;
  out.Field("result", QueryDistance(report, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2, 0, 0));
  WriteDistance(out, report, m1, m2);
  return out;
}

// The viewer's sweep, with the meshes passing through each other, and poses that pile the second mesh
// onto the first at random turns, so that many queries find contacts.
std::vector<PosePair> Poses() {
  std::vector<PosePair> poses = ViewerPoseSweep(48);
  std::mt19937 rng(7);
  std::uniform_real_distribution<Real> offset(-0.02, 0.02);
  for (int i = 0; i < 16; ++i)
    poses.push_back({RandomRotation(rng),
                     {offset(rng), offset(rng), offset(rng)},
                     RandomRotation(rng),
                     {offset(rng), offset(rng), offset(rng)}});
  return poses;
}

struct Shipped {
  std::unique_ptr<ObjModel> bunny = LoadShippedMesh("bunny.obj");
  std::unique_ptr<ObjModel> teapot = LoadShippedMesh("wt_teapot.obj");
};

TEST(Threads, CollisionOnSharedModelsMatchesOneThread) {
  const Shipped meshes;
  const std::vector<PosePair> poses = Poses();
  std::vector<AnswerBytes> expected;
  int in_contact = 0;
  for (const PosePair& pose : poses) {
    expected.push_back(CollideAnswer(*meshes.bunny, *meshes.teapot, pose));
    in_contact += expected.back().Value<std::int32_t>("num_pairs") > 0;
  }
  ASSERT_GT(in_contact, 4) << "the scene must exercise contacts, not only empty answers";

  // Each thread walks the poses from its own starting point, so different queries overlap in time.
  std::vector<std::vector<AnswerBytes>> got(kThreads);
  OnEveryThread([&](int t) {
    const std::size_t n = poses.size();
    for (int round = 0; round < kRounds; ++round)
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t k = (i + static_cast<std::size_t>(t) * 7) % n;
        got[t].push_back(CollideAnswer(*meshes.bunny, *meshes.teapot, poses[k]));
      }
  });

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), kRounds * poses.size());
    for (std::size_t j = 0; j < got[t].size(); ++j) {
      const std::size_t k = (j % poses.size() + static_cast<std::size_t>(t) * 7) % poses.size();
      EXPECT_EQ(FirstDifference(got[t][j], expected[k]), "") << "thread " << t << ", pose " << k;
    }
  }
}

TEST(Threads, DistanceOnPerThreadModelsMatchesOneThread) {
  // Models are not copyable and the distance query writes closest_tri into both of its models, so
  // each thread builds its own pair from the same triangles (concurrent builds, too) and replays the
  // same pose sequence, carrying closest_tri from query to query as the viewer does.
  const Shipped meshes;
  const std::vector<TriCorners> first = MeshTriangles(*meshes.bunny);
  const std::vector<TriCorners> second = MeshTriangles(*meshes.teapot);
  const std::vector<PosePair> poses = Poses();

  auto replay = [&] {
    std::unique_ptr<PQP_Model> m1 = BuildModel(first);
    std::unique_ptr<PQP_Model> m2 = BuildModel(second);
    std::vector<AnswerBytes> answers;
    for (int round = 0; round < kRounds; ++round)
      for (const PosePair& pose : poses) answers.push_back(DistanceAnswer(*m1, *m2, pose));
    return answers;
  };
  const std::vector<AnswerBytes> expected = replay();

  std::vector<std::vector<AnswerBytes>> got(kThreads);
  OnEveryThread([&](int t) { got[t] = replay(); });

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j)
      EXPECT_EQ(FirstDifference(got[t][j], expected[j]), "") << "thread " << t << ", query " << j;
  }
}

TEST(Threads, MeshesReadAtOnceMatchOneRead) {
  // The reader and the build run on every thread at once, each on its own mesh objects; then each
  // thread queries its own pair, so builds and queries overlap in time.
  const std::string files[] = {DataPath("bunny.obj"), DataPath("wt_teapot.obj")};
  const PosePair pose = ViewerPoseAtTick(1000);
  auto read_both = [&] {
    ObjModel a(files[0].c_str());
    ObjModel b(files[1].c_str());
    std::vector<AnswerBytes> out(4);
    for (int k = 0; k < 2; ++k) {
      const ObjModel& m = k == 0 ? a : b;
      for (const Vec3& v : m.vertices) out[k].Field("vertices[]", v);
      WriteModel(out[k], m);
    }
    out[2] = DistanceAnswer(a, b, pose);
    out[3] = CollideAnswer(a, b, pose);
    return out;
  };
  const std::vector<AnswerBytes> expected = read_both();

  std::vector<std::vector<AnswerBytes>> got(kThreads);
  OnEveryThread([&](int t) { got[t] = read_both(); });
  const char* const kParts[] = {"first mesh", "second mesh", "distance", "collision"};
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < 4; ++k)
      EXPECT_EQ(FirstDifference(got[t][k], expected[k]), "") << "thread " << t << ", " << kParts[k];
}

}  // namespace
