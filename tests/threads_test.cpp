// The library keeps no global state: collision queries sharing built models, distance queries and
// builds on per-thread models, and meshes read at the same time give on eight threads exactly, bit
// for bit, what they give on one; so do the const-model queries (both collision queries, clearance,
// the cache-seeded distance) mixed on sixteen threads over one shared pair of models.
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

using namespace pqp;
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
    std::unique_ptr<PQP_Model> m1 = ModelFromTriangles(first);
    std::unique_ptr<PQP_Model> m2 = ModelFromTriangles(second);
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

// Everything a pair-limited collision query answers, duration aside.
AnswerBytes LimitedCollideAnswer(const PQP_Model& m1, const PQP_Model& m2, const PosePair& pose,
                                 std::int32_t max_pairs) {
  PQP_CollideResult result;
  AnswerBytes out;
  out.Field("result", QueryCollision(result, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2, CollideRequest{max_pairs}));
  WriteCollision(out, result);
  return out;
}

// Every field of a clearance query's answer.
AnswerBytes ClearanceAnswer(const PQP_Model& m1, const PQP_Model& m2, const PosePair& pose, Real clearance) {
  PQP_ClearanceResult r;
  AnswerBytes out;
  out.Field("result", QueryClearance(r, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2, clearance));
  WriteClearance(out, r);
  return out;
}

// A cache-seeded distance query's answer, with the cache it leaves, which seeds the next one.
AnswerBytes CachedDistanceAnswer(const PQP_Model& m1, const PQP_Model& m2, const PosePair& pose, DistanceCache& cache) {
  PQP_DistanceReport report;
  AnswerBytes out;
  out.Field("result", QueryDistance(report, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2, 0, 0, cache));
  WriteDistance(out, report);
  out.Field("cache.first_tri", cache.first_tri);
  out.Field("cache.second_tri", cache.second_tri);
  return out;
}

constexpr int kMixedThreads = 16;
constexpr Real kClearance = 0.002;  // about a fortieth of the scene: the sweep has poses on either side

// One pose's answers to the stateless queries, in a fixed order: full collision, the first contact,
// the first three pairs, clearance.
std::vector<AnswerBytes> StatelessAnswers(const PQP_Model& m1, const PQP_Model& m2, const PosePair& pose) {
  return {CollideAnswer(m1, m2, pose), LimitedCollideAnswer(m1, m2, pose, 1), LimitedCollideAnswer(m1, m2, pose, 3),
          ClearanceAnswer(m1, m2, pose, kClearance)};
}

TEST(Threads, ConstModelQueriesMixedOnSharedModelsMatchOneThread) {
  const Shipped meshes;
  const PQP_Model& m1 = *meshes.bunny;
  const PQP_Model& m2 = *meshes.teapot;
  const std::vector<PosePair> poses = Poses();
  const std::size_t n = poses.size();

  std::vector<std::vector<AnswerBytes>> expected_stateless;
  std::vector<AnswerBytes> expected_chain;
  DistanceCache serial_cache;
  int below = 0;
  for (const PosePair& pose : poses) {
    expected_stateless.push_back(StatelessAnswers(m1, m2, pose));
    below += expected_stateless.back()[3].Value<std::int32_t>("below");
    expected_chain.push_back(CachedDistanceAnswer(m1, m2, pose, serial_cache));
  }
  ASSERT_GT(below, 4);
  ASSERT_LT(below, static_cast<int>(n) - 4) << "the clearance must split the poses";

  // Thread t runs one kind of query more than the others (t % 4 picks it), walks the poses from its
  // own starting point for the stateless queries, and chains its own cache along the poses in order.
  struct Got {
    std::vector<std::vector<AnswerBytes>> stateless;
    std::vector<AnswerBytes> chain;
  };
  std::vector<Got> got(kMixedThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kMixedThreads; ++t)
    threads.emplace_back([&, t] {
      DistanceCache cache;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = (j + static_cast<std::size_t>(t) * 5) % n;
        got[t].stateless.push_back(StatelessAnswers(m1, m2, poses[k]));
        switch (t % 4) {
          case 0:
            got[t].stateless.back()[0] = CollideAnswer(m1, m2, poses[k]);
            break;
          case 1:
            got[t].stateless.back()[1] = LimitedCollideAnswer(m1, m2, poses[k], 1);
            break;
          case 2:
            got[t].stateless.back()[3] = ClearanceAnswer(m1, m2, poses[k], kClearance);
            break;
          default:
            break;
        }
        got[t].chain.push_back(CachedDistanceAnswer(m1, m2, poses[j], cache));
      }
    });
  for (std::thread& th : threads) th.join();

  const char* const kKinds[] = {"collision", "first contact", "three pairs", "clearance"};
  for (int t = 0; t < kMixedThreads; ++t) {
    ASSERT_EQ(got[t].stateless.size(), n);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t k = (j + static_cast<std::size_t>(t) * 5) % n;
      for (std::size_t q = 0; q < 4; ++q)
        EXPECT_EQ(FirstDifference(got[t].stateless[j][q], expected_stateless[k][q]), "")
            << "thread " << t << ", pose " << k << ", " << kKinds[q];
      EXPECT_EQ(FirstDifference(got[t].chain[j], expected_chain[j]), "") << "thread " << t << ", cached distance " << j;
    }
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
