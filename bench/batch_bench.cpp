// The batches over many poses, as a planner asks them: the shipped meshes at poses sampled around the
// viewer's cycle, each pose jittered (seeded), answered by CollideBatch (first contact), ClearanceBatch
// and DistanceBatch at several thread counts, beside a plain loop of the single queries on the
// caller's thread. Every batch's answers are checked, outside the timed loop, against that loop's,
// bit for bit ("agrees").
//
// Names: "<Batch>/<Scene>/poses_<N>/<impl>", impl "loop" or "threads_<n>" ("threads_all": every
// core). The scene "Jittered" holds 100,000 poses; "Shipped" holds a few hundred of the same kind,
// cheap enough for the smoke run, whose filter takes every name with "Shipped" in it. "Far" holds
// 20,000 jittered copies of one pose where the meshes lie apart by more than the scene's size, run
// on one thread only: there a query is little more than its root test, so whatever a batch spends
// around each query, beside the loop of single queries, shows.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_scenes.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "viewer_state.h"

using pqp::Real;

namespace {

constexpr std::size_t kBatchPoses = 100000;
constexpr std::size_t kSmokePoses = 240;
constexpr std::size_t kFarPoses = 20000;
constexpr std::uint32_t kJitterSeed = 1600;

// Each mesh's jitter: a shift of up to this much along each axis (about 2.5% of the scene's size,
// 3.5 of the viewer's slide steps), and a turn of up to kJitterDegrees about a random axis.
constexpr Real kJitterShift = 0.002;
constexpr Real kJitterDegrees = 3;

// The clearance a planner keeps in these cases, as in query_bench.cpp.
constexpr Real kBatchClearance = 0.01;

// The distance batch carries the warm start along runs of this many consecutive poses, as a planner
// checking a path does; 1,000 runs keep every core busy.
constexpr std::size_t kDistanceChain = 100;

template <typename T>
void Observe(const T& value) {
  benchmark::DoNotOptimize(value);
}

pqp::Mat3 Jitter(std::mt19937& rng, const pqp::Mat3& R) {
  std::normal_distribution<Real> normal(0.0, 1.0);
  std::uniform_real_distribution<Real> turn(-kJitterDegrees, kJitterDegrees);
  const Real x = normal(rng), y = normal(rng), z = normal(rng);
  const Real len = std::sqrt(x * x + y * y + z * z);
  const Real half = turn(rng) / 360 * 3.141592653589793;
  // A zero-length axis (probability 0) leaves the rotation as it is.
  if (len == 0) return R;
  const Real s = std::sin(half) / len;
  return pqp::MxM(RotationFromQuaternion(std::cos(half), x * s, y * s, z * s), R);
}

pqp::Vec3 Jitter(std::mt19937& rng, const pqp::Vec3& T) {
  std::uniform_real_distribution<Real> shift(-kJitterShift, kJitterShift);
  const Real dx = shift(rng), dy = shift(rng), dz = shift(rng);
  return T + pqp::Vec3{dx, dy, dz};
}

// n poses in the order of the viewer's cycle (pose i near tick i·1600/n), each jittered.
std::vector<pqp::PosePair> JitteredCycle(std::size_t n) {
  const std::vector<PosePair> ticks = ViewerPoseSweep(kCycleTicks);
  std::mt19937 rng(kJitterSeed);
  std::vector<pqp::PosePair> poses;
  poses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const PosePair& t = ticks[i * ticks.size() / n];
    const pqp::Mat3 R1 = Jitter(rng, t.R1);
    const pqp::Vec3 T1 = Jitter(rng, t.T1);
    const pqp::Mat3 R2 = Jitter(rng, t.R2);
    const pqp::Vec3 T2 = Jitter(rng, t.T2);
    poses.push_back(pqp::PosePair{R1, T1, R2, T2});
  }
  return poses;
}

// n jittered copies of the general pose at the far separation.
std::vector<pqp::PosePair> JitteredFar(std::size_t n) {
  const PosePair far = RefinedPose(kRefinedFarSeparation);
  std::mt19937 rng(kJitterSeed);
  std::vector<pqp::PosePair> poses;
  poses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const pqp::Mat3 R1 = Jitter(rng, far.R1);
    const pqp::Vec3 T1 = Jitter(rng, far.T1);
    const pqp::Mat3 R2 = Jitter(rng, far.R2);
    const pqp::Vec3 T2 = Jitter(rng, far.T2);
    poses.push_back(pqp::PosePair{R1, T1, R2, T2});
  }
  return poses;
}

// The poses of a scene: the cycle's (Jittered, Shipped) or the far pose's (Far), by scene and size.
const std::vector<pqp::PosePair>& Poses(bool far, std::size_t n) {
  static std::map<std::pair<bool, std::size_t>, std::vector<pqp::PosePair>> cache;
  const auto key = std::make_pair(far, n);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, far ? JitteredFar(n) : JitteredCycle(n)).first;
  return it->second;
}

enum class Kind { kCollide, kClearance, kDistance };

// One kind's answers at every pose, with the work the single queries did.
struct Answers {
  std::vector<std::int32_t> num_pairs;
  std::vector<std::uint8_t> below;
  std::vector<pqp::DistanceAnswer> distance;
  double bv_tests = 0, tri_tests = 0;
};

// The plain loop: one single query after another on the caller's thread, one result record reused.
void RunLoop(Kind kind, const pqp::PQP_Model& m1, const pqp::PQP_Model& m2, const std::vector<pqp::PosePair>& poses,
             Answers& out) {
  out.bv_tests = out.tri_tests = 0;
  if (kind == Kind::kCollide) {
    const pqp::CollideRequest first_contact{1};
    pqp::PQP_CollideResult result;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const pqp::PosePair& p = poses[i];
      pqp::QueryCollision(result, p.R1, p.T1, m1, p.R2, p.T2, m2, first_contact);
      out.num_pairs[i] = result.num_pairs;
      out.bv_tests += result.bv_tests;
      out.tri_tests += result.tri_tests;
    }
  } else if (kind == Kind::kClearance) {
    pqp::ClearanceResult result;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const pqp::PosePair& p = poses[i];
      pqp::QueryClearance(result, p.R1, p.T1, m1, p.R2, p.T2, m2, kBatchClearance);
      out.below[i] = result.below ? 1 : 0;
      out.bv_tests += result.bv_tests;
      out.tri_tests += result.tri_tests;
    }
  } else {
    pqp::PQP_DistanceReport report;
    pqp::DistanceCache cache;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      if (i % kDistanceChain == 0) cache = pqp::DistanceCache{};
      const pqp::PosePair& p = poses[i];
      pqp::QueryDistance(report, p.R1, p.T1, m1, p.R2, p.T2, m2, 0, 0, cache);
      out.distance[i].distance = report.distance;
      out.distance[i].closest1 = report.closest1;
      out.distance[i].closest2 = report.closest2;
      out.distance[i].first_tri = cache.first_tri;
      out.distance[i].second_tri = cache.second_tri;
      out.distance[i].bv_tests = report.bv_tests;
      out.distance[i].tri_tests = report.tri_tests;
      out.bv_tests += report.bv_tests;
      out.tri_tests += report.tri_tests;
    }
  }
}

void RunBatch(Kind kind, const pqp::PQP_Model& m1, const pqp::PQP_Model& m2, const std::vector<pqp::PosePair>& poses,
              int threads, Answers& out) {
  if (kind == Kind::kCollide) {
    pqp::CollideBatch(m1, m2, poses.data(), poses.size(), pqp::CollideRequest{1}, out.num_pairs.data(),
                      pqp::BatchOptions{threads});
  } else if (kind == Kind::kClearance) {
    pqp::ClearanceBatch(m1, m2, poses.data(), poses.size(), kBatchClearance, out.below.data(),
                        pqp::BatchOptions{threads});
  } else {
    pqp::BatchOptions options{threads};
    options.chain_length = kDistanceChain;
    pqp::DistanceBatch(m1, m2, poses.data(), poses.size(), pqp::DistanceRequest{}, out.distance.data(), options);
    out.bv_tests = out.tri_tests = 0;
    for (const pqp::DistanceAnswer& a : out.distance) {
      out.bv_tests += a.bv_tests;
      out.tri_tests += a.tri_tests;
    }
  }
}

Answers Sized(std::size_t n) {
  Answers a;
  a.num_pairs.assign(n, -1);
  a.below.assign(n, 2);
  a.distance.assign(n, pqp::DistanceAnswer{});
  return a;
}

// The loop's answers, once per kind and size, for the batches to be checked against.
const Answers& LoopAnswers(Kind kind, bool far, const pqp::PQP_Model& m1, const pqp::PQP_Model& m2,
                           const std::vector<pqp::PosePair>& poses) {
  static std::map<std::tuple<int, bool, std::size_t>, Answers> cache;
  const auto key = std::make_tuple(static_cast<int>(kind), far, poses.size());
  auto it = cache.find(key);
  if (it == cache.end()) {
    Answers a = Sized(poses.size());
    RunLoop(kind, m1, m2, poses, a);
    it = cache.emplace(key, std::move(a)).first;
  }
  return it->second;
}

// The answer's bits, compared and summed: what a faster but wrong batch would change.
bool SameDistances(const std::vector<pqp::DistanceAnswer>& a, const std::vector<pqp::DistanceAnswer>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Real x[] = {a[i].distance,   a[i].closest1.x, a[i].closest1.y, a[i].closest1.z,
                      a[i].closest2.x, a[i].closest2.y, a[i].closest2.z};
    const Real y[] = {b[i].distance,   b[i].closest1.x, b[i].closest1.y, b[i].closest1.z,
                      b[i].closest2.x, b[i].closest2.y, b[i].closest2.z};
    if (std::memcmp(x, y, sizeof x) != 0 || a[i].first_tri != b[i].first_tri || a[i].second_tri != b[i].second_tri ||
        a[i].bv_tests != b[i].bv_tests || a[i].tri_tests != b[i].tri_tests)
      return false;
  }
  return true;
}

void Report(benchmark::State& state, Kind kind, const Answers& a, std::size_t n) {
  state.counters["poses"] = static_cast<double>(n);
  state.counters["poses_per_second"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  if (kind == Kind::kCollide) {
    double pairs = 0;
    for (std::int32_t k : a.num_pairs) pairs += k;
    state.counters["pairs"] = pairs;
  } else if (kind == Kind::kClearance) {
    double below = 0;
    for (std::uint8_t b : a.below) below += b;
    state.counters["below"] = below;
  } else {
    double sum = 0;
    for (const pqp::DistanceAnswer& d : a.distance) sum += d.distance;
    state.counters["distance"] = sum;
  }
  // The batch APIs of collision and clearance return no counters: those are the loop's.
  state.counters["bv_tests"] = a.bv_tests;
  state.counters["tri_tests"] = a.tri_tests;
}

// threads < 0: the plain loop; otherwise the batch at that thread count (0: every core).
void BM_Batch(benchmark::State& state, Kind kind, bool far, std::size_t n, int threads, std::string case_name) {
  BenchScene& scene = GetBenchScene(0);
  const pqp::PQP_Model& m1 = *scene.first;
  const pqp::PQP_Model& m2 = *scene.second;
  const std::vector<pqp::PosePair>& poses = Poses(far, n);
  Answers out = Sized(n);
  for (auto _ : state) {
    if (threads < 0)
      RunLoop(kind, m1, m2, poses, out);
    else
      RunBatch(kind, m1, m2, poses, threads, out);
    Observe(out.num_pairs.data());
    Observe(out.below.data());
    Observe(out.distance.data());
  }
  const Answers& loop = LoopAnswers(kind, far, m1, m2, poses);
  if (kind != Kind::kDistance) {
    out.bv_tests = loop.bv_tests;
    out.tri_tests = loop.tri_tests;
  }
  Report(state, kind, out, n);
  const bool agrees = kind == Kind::kCollide     ? out.num_pairs == loop.num_pairs
                      : kind == Kind::kClearance ? out.below == loop.below
                                                 : SameDistances(out.distance, loop.distance);
  state.counters["agrees"] = agrees ? 1 : 0;
  if (!agrees)
    std::fprintf(stderr, "warning: %s: the answers are not the plain loop's, bit for bit\n", case_name.c_str());
}

[[maybe_unused]] const bool registered = [] {
  struct KindName {
    Kind kind;
    const char* name;
  };
  const KindName kinds[] = {
      {Kind::kCollide, "CollideBatch"}, {Kind::kClearance, "ClearanceBatch"}, {Kind::kDistance, "DistanceBatch"}};
  auto add = [](const KindName& k, const char* scene, std::size_t n, const std::string& impl, int threads) {
    const std::string name = BenchCaseName(k.name, scene, "poses_" + std::to_string(n), impl);
    const bool far = std::string(scene) == "Far";
    benchmark::RegisterBenchmark(name.c_str(), BM_Batch, k.kind, far, n, threads, name)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.1);
  };
  for (const KindName& k : kinds) {
    add(k, "Jittered", kBatchPoses, "loop", -1);
    for (int threads : {1, 2, 4, 8}) add(k, "Jittered", kBatchPoses, "threads_" + std::to_string(threads), threads);
    add(k, "Jittered", kBatchPoses, "threads_all", 0);
  }
  for (const KindName& k : kinds) {
    add(k, "Far", kFarPoses, "loop", -1);
    add(k, "Far", kFarPoses, "threads_1", 1);
  }
  for (const KindName& k : kinds) {
    add(k, "Shipped", kSmokePoses, "loop", -1);
    add(k, "Shipped", kSmokePoses, "threads_2", 2);
  }
  return true;
}();

}  // namespace
