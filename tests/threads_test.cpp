// The library keeps no global state: collision queries sharing built models, distance queries and
// builds on per-thread models, and meshes read at the same time give on eight threads exactly, bit
// for bit, what they give on one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "scenes.h"

using pqp::BV;
using pqp::Mat3;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;
using pqp::Tri;
using pqp::Vec3;
using pqp::mesh::ObjModel;

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 3;

template <typename T>
void AppendBits(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Everything a collision query answers (duration aside), as bytes: equal strings mean equal answers
// to the last bit.
std::string CollideAnswer(const PQP_Model& m1, const PQP_Model& m2, const PosePair& pose) {
  PQP_CollideResult result;
  const ResultCode rc = QueryCollision(result, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2);
  std::string out;
  AppendBits(out, rc);
  AppendBits(out, result.bv_tests);
  AppendBits(out, result.tri_tests);
  AppendBits(out, result.R);
  AppendBits(out, result.T);
  AppendBits(out, result.num_pairs);
  for (int k = 0; k < result.num_pairs; ++k) AppendBits(out, result.pairs[k]);
  return out;
}

// The same for a distance query, with the closest triangles it leaves in both models.
std::string DistanceAnswer(PQP_Model& m1, PQP_Model& m2, const PosePair& pose) {
  PQP_DistanceReport report;
  const ResultCode rc = QueryDistance(report, pose.R1, pose.T1, m1, pose.R2, pose.T2, m2, 0, 0);
  std::string out;
  AppendBits(out, rc);
  AppendBits(out, report.bv_tests);
  AppendBits(out, report.tri_tests);
  AppendBits(out, report.distance);
  AppendBits(out, report.closest1);
  AppendBits(out, report.closest2);
  AppendBits(out, m1.closest_tri->id);
  AppendBits(out, m2.closest_tri->id);
  return out;
}

int PairsIn(const std::string& answer) {
  // num_pairs follows the code, both counters, R and T.
  int n;
  std::memcpy(&n, answer.data() + 3 * sizeof(std::int32_t) + sizeof(Mat3) + sizeof(Vec3), sizeof n);
  return n;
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
  std::vector<std::string> expected;
  int in_contact = 0;
  for (const PosePair& pose : poses) {
    expected.push_back(CollideAnswer(*meshes.bunny, *meshes.teapot, pose));
    in_contact += PairsIn(expected.back()) > 0;
  }
  ASSERT_GT(in_contact, 4) << "the scene must exercise contacts, not only empty answers";

  // Each thread walks the poses from its own starting point, so different queries overlap in time.
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t n = poses.size();
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < n; ++i) {
          const std::size_t k = (i + static_cast<std::size_t>(t) * 7) % n;
          got[t].push_back(CollideAnswer(*meshes.bunny, *meshes.teapot, poses[k]));
        }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), kRounds * poses.size());
    for (std::size_t j = 0; j < got[t].size(); ++j) {
      const std::size_t k = (j % poses.size() + static_cast<std::size_t>(t) * 7) % poses.size();
      EXPECT_TRUE(got[t][j] == expected[k]) << "thread " << t << ", pose " << k;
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
    std::vector<std::string> answers;
    for (int round = 0; round < kRounds; ++round)
      for (const PosePair& pose : poses) answers.push_back(DistanceAnswer(*m1, *m2, pose));
    return answers;
  };
  const std::vector<std::string> expected = replay();

  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = replay(); });
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j)
      EXPECT_TRUE(got[t][j] == expected[j]) << "thread " << t << ", query " << j;
  }
}

// Fields one by one: Tri and BV end in padding, which holds no value to compare.
void AppendTri(std::string& out, const Tri& t) {
  for (const Vec3& c : t.corner) AppendBits(out, c);
  AppendBits(out, t.id);
}

void AppendBV(std::string& out, const BV& bv) {
  AppendBits(out, bv.R);
  AppendBits(out, bv.rect_origin);
  AppendBits(out, bv.rect_len);
  AppendBits(out, bv.radius);
  AppendBits(out, bv.box_center);
  AppendBits(out, bv.box_half);
  AppendBits(out, bv.link);
}

TEST(Threads, MeshesReadAtOnceMatchOneRead) {
  // The reader and the build run on every thread at once, each on its own mesh objects; then each
  // thread queries its own pair, so builds and queries overlap in time.
  const std::string files[] = {DataPath("bunny.obj"), DataPath("wt_teapot.obj")};
  const PosePair pose = ViewerPoseAtTick(1000);
  auto read_both = [&] {
    ObjModel a(files[0].c_str());
    ObjModel b(files[1].c_str());
    std::string out;
    for (const ObjModel* m : {&a, &b}) {
      for (const Vec3& v : m->vertices) AppendBits(out, v);
      for (int i = 0; i < m->tri_count; ++i) AppendTri(out, m->tri_array[i]);
      for (int i = 0; i < m->bv_count; ++i) AppendBV(out, m->bv_array[i]);
    }
    out += DistanceAnswer(a, b, pose);
    out += CollideAnswer(a, b, pose);
    return out;
  };
  const std::string expected = read_both();

  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { got[t] = read_both(); });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == expected) << "thread " << t;
}

}  // namespace
