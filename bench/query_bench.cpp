// Every query case: our queries against the all-pairs oracles and two established libraries, on the
// shared scenes of bench_scenes.h and under its case names, so that scripts/bench_table.py can set
// each case beside its baselines: Bullet's GImpact box tree and CGAL's box intersection and AABB
// trees, each built in only when CMake found it. Every case checks its answer, outside the timed
// loop, against the all-pairs oracle where that is affordable and against our own query elsewhere,
// so a fast wrong answer shows in the counters and as a warning on standard error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench_scenes.h"
#include "brute_collide.h"
#include "brute_distance.h"
#include "pqp/pqp.h"

#if PQP_BENCH_HAVE_BULLET
#include "bullet_peer.h"
#endif
#if PQP_BENCH_HAVE_CGAL
#include "cgal_peer.h"
#endif

using namespace pqp;

namespace {

using PairList = std::vector<std::pair<int, int>>;

// Bullet's leaf boxes are enlarged by this fraction of the scene's size: far below any distance in
// the scenes, yet above the rounding of Bullet's own box transforms, so that its box pairs cover
// every pair our exact test could accept.
constexpr Real kBulletMarginOfSize = 1e-9;

// Two distances agree when they differ by at most this fraction of the scene's size: other
// formulas for the same minimum match it to rounding, not to the bit.
constexpr Real kDistanceAgreementOfSize = 1e-12;

// Every case of this file gets at least this much time per repetition.
constexpr double kMinSeconds = 0.05;

// Keeps a result alive without letting the compiler touch it. Only the const form of
// DoNotOptimize: with GCC its read-write form ("+m,r") on a double member was seen to leave the
// member undefined after the loop.
template <typename T>
void Observe(const T& value) {
  benchmark::DoNotOptimize(value);
}

// Prints a disagreement once per case, not once per repetition.
void WarnOnce(const std::string& case_name, const std::string& message) {
  static std::set<std::string> warned;
  if (warned.insert(case_name).second) std::fprintf(stderr, "warning: %s: %s\n", case_name.c_str(), message.c_str());
}

PairList SortedPairs(const PQP_CollideResult& result) {
  PairList pairs;
  for (int k = 0; k < result.num_pairs; ++k) pairs.emplace_back(result.pairs[k].first_id, result.pairs[k].second_id);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

// Compares a case's pairs with the reference: all-pairs where affordable, else (for the peers) our
// own query. Our own query's case is only checked where all-pairs is affordable, since comparing
// it with itself could not fail.
void CheckPairs(benchmark::State& state, const std::string& case_name, BenchScene& scene, int pose, PairList pairs,
                bool is_ours) {
  std::sort(pairs.begin(), pairs.end());
  state.counters["pairs"] = static_cast<double>(pairs.size());
  const bool from_all_pairs = AllPairsCollideAffordable(scene);
  if (is_ours && !from_all_pairs) return;
  PairList reference;
  if (from_all_pairs) {
    reference = CachedAllPairsCollide(scene, pose);
  } else {
    const PosePair& p = scene.Pose(pose);
    PQP_CollideResult result;
    QueryCollision(result, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second);
    reference = SortedPairs(result);
  }
  PairList extra, missing;
  std::set_difference(pairs.begin(), pairs.end(), reference.begin(), reference.end(), std::back_inserter(extra));
  std::set_difference(reference.begin(), reference.end(), pairs.begin(), pairs.end(), std::back_inserter(missing));
  const bool agrees = extra.empty() && missing.empty();
  state.counters["agrees"] = agrees ? 1 : 0;
  state.counters["extra_pairs"] = static_cast<double>(extra.size());
  state.counters["missing_pairs"] = static_cast<double>(missing.size());
  state.counters["oracle_all_pairs"] = from_all_pairs ? 1 : 0;
  if (!agrees)
    WarnOnce(case_name, std::to_string(pairs.size()) + " pairs: " + std::to_string(extra.size()) + " not in and " +
                            std::to_string(missing.size()) + " missing from the " +
                            (from_all_pairs ? "all-pairs" : "pqp") + " answer of " + std::to_string(reference.size()) +
                            " pairs");
}

// The same for a distance, within kDistanceAgreementOfSize.
void CheckDistance(benchmark::State& state, const std::string& case_name, BenchScene& scene, int pose, Real distance,
                   bool is_ours) {
  state.counters["distance"] = distance;
  const bool from_all_pairs = AllPairsDistanceAffordable(scene);
  if (is_ours && !from_all_pairs) return;
  Real reference = 0;
  if (from_all_pairs) {
    reference = CachedAllPairsDistance(scene, pose);
  } else {
    // Our exact query from the models as built; their remembered triangles are put back after.
    const PosePair& p = scene.Pose(pose);
    ResetClosest(scene);
    PQP_DistanceReport report;
    QueryDistance(report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0);
    ResetClosest(scene);
    reference = report.distance;
  }
  const Real difference = std::fabs(distance - reference);
  const bool agrees = difference <= kDistanceAgreementOfSize * scene.size;
  state.counters["agrees"] = agrees ? 1 : 0;
  state.counters["difference"] = difference;
  state.counters["oracle_all_pairs"] = from_all_pairs ? 1 : 0;
  if (!agrees) {
    char message[200];
    std::snprintf(message, sizeof message, "distance %.17g, the %s answer %.17g (difference %.3g)", distance,
                  from_all_pairs ? "all-pairs" : "pqp", reference, difference);
    WarnOnce(case_name, message);
  }
}

// ---------------------------------------------------------------------------------------------
// Our side of the comparison on the same scenes and poses.

void BM_CollidePqp(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  // One result for all iterations: its pair array is reused, as a caller that keeps it would.
  PQP_CollideResult result;
  for (auto _ : state) {
    QueryCollision(result, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second);
    Observe(result.num_pairs);
  }
  state.counters["bv_tests"] = result.bv_tests;
  state.counters["tri_tests"] = result.tri_tests;
  CheckPairs(state, case_name, scene, pose, SortedPairs(result), true);
}

// Where a distance query starts from: the models as built, the triangles a query at the same pose
// remembered, or those the cold query at the viewer's tick before remembered (as a frame inherits
// them from the frame before).
enum class Seed { kCold, kSamePose, kPreviousTick };

void BM_DistancePqp(benchmark::State& state, int scene_index, int pose, Seed seed, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  PQP_DistanceReport report;
  ResetClosest(scene);
  if (seed != Seed::kCold) {
    const PosePair& s = seed == Seed::kSamePose ? p : scene.Previous(pose);
    QueryDistance(report, s.R1, s.T1, *scene.first, s.R2, s.T2, *scene.second, 0, 0);
  }
  pqp::Tri* const seed1 = scene.first->closest_tri;
  pqp::Tri* const seed2 = scene.second->closest_tri;
  for (auto _ : state) {
    scene.first->closest_tri = seed1;
    scene.second->closest_tri = seed2;
    QueryDistance(report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0);
    Observe(report.distance);
  }
  ResetClosest(scene);
  state.counters["bv_tests"] = report.bv_tests;
  state.counters["tri_tests"] = report.tri_tests;
  CheckDistance(state, case_name, scene, pose, report.distance, true);
}

// The first contact: the collision query stopped at its first pair, which must be the full query's
// first pair (or none when the full query finds none).
void BM_CollideFirstPqp(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  const pqp::CollideRequest first_contact{1};
  PQP_CollideResult result;
  for (auto _ : state) {
    QueryCollision(result, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, first_contact);
    Observe(result.num_pairs);
  }
  state.counters["pairs"] = result.num_pairs;
  state.counters["bv_tests"] = result.bv_tests;
  state.counters["tri_tests"] = result.tri_tests;
  PQP_CollideResult full;
  QueryCollision(full, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second);
  const bool agrees = result.num_pairs == std::min(full.num_pairs, 1) &&
                      (result.num_pairs == 0 || (result.pairs[0].first_id == full.pairs[0].first_id &&
                                                 result.pairs[0].second_id == full.pairs[0].second_id));
  state.counters["agrees"] = agrees ? 1 : 0;
  if (!agrees)
    WarnOnce(case_name, std::to_string(result.num_pairs) + " pairs, not the first of the full query's " +
                            std::to_string(full.num_pairs));
}

// The clearance at which the planner cases ask whether two poses come too close: about an eighth of
// the scenes' size, between the close and the far poses.
constexpr Real kPlannerClearance = 0.01;

// The clearance query, checked against the exact distance: all-pairs where affordable, else ours.
void BM_ClearancePqp(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  pqp::PQP_ClearanceResult result;
  for (auto _ : state) {
    pqp::QueryClearance(result, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, kPlannerClearance);
    Observe(result.below);
  }
  state.counters["below"] = result.below ? 1 : 0;
  state.counters["distance"] = result.distance;
  state.counters["bv_tests"] = result.bv_tests;
  state.counters["tri_tests"] = result.tri_tests;
  const bool from_all_pairs = AllPairsDistanceAffordable(scene);
  Real exact = 0;
  if (from_all_pairs) {
    exact = CachedAllPairsDistance(scene, pose);
  } else {
    PQP_DistanceReport report;
    pqp::DistanceCache cold;
    QueryDistance(report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0, cold);
    exact = report.distance;
  }
  const bool agrees = result.below == (exact < kPlannerClearance);
  state.counters["agrees"] = agrees ? 1 : 0;
  state.counters["oracle_all_pairs"] = from_all_pairs ? 1 : 0;
  if (!agrees) {
    char message[200];
    std::snprintf(message, sizeof message, "below = %d at clearance %g, but the %s distance is %.17g", result.below,
                  kPlannerClearance, from_all_pairs ? "all-pairs" : "pqp", exact);
    WarnOnce(case_name, message);
  }
}

// Whether two reports are the same to the bit: distance, closest points and counters.
bool SameReport(const PQP_DistanceReport& a, const PQP_DistanceReport& b) {
  const Real x[] = {a.distance, a.closest1.x, a.closest1.y, a.closest1.z, a.closest2.x, a.closest2.y, a.closest2.z};
  const Real y[] = {b.distance, b.closest1.x, b.closest1.y, b.closest1.z, b.closest2.x, b.closest2.y, b.closest2.z};
  return std::memcmp(x, y, sizeof x) == 0 && a.bv_tests == b.bv_tests && a.tri_tests == b.tri_tests;
}

// The distance query that takes the caller's cache, from the same seeds as BM_DistancePqp; its
// report and the cache it leaves must be the models' query's, bit for bit ("same_bits").
void BM_DistanceCachePqp(benchmark::State& state, int scene_index, int pose, Seed seed, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  const PosePair& s = seed == Seed::kSamePose ? p : scene.Previous(pose);
  PQP_DistanceReport report;
  pqp::DistanceCache start;
  if (seed != Seed::kCold) QueryDistance(report, s.R1, s.T1, *scene.first, s.R2, s.T2, *scene.second, 0, 0, start);
  pqp::DistanceCache cache = start;
  for (auto _ : state) {
    cache = start;
    QueryDistance(report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0, cache);
    Observe(report.distance);
  }
  state.counters["bv_tests"] = report.bv_tests;
  state.counters["tri_tests"] = report.tri_tests;
  CheckDistance(state, case_name, scene, pose, report.distance, true);

  // The models' query from the same seed, untimed.
  PQP_DistanceReport models_report;
  ResetClosest(scene);
  if (seed != Seed::kCold) QueryDistance(models_report, s.R1, s.T1, *scene.first, s.R2, s.T2, *scene.second, 0, 0);
  QueryDistance(models_report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0);
  const bool same = SameReport(report, models_report) &&
                    scene.first->closest_tri == scene.first->tri_array + cache.first_tri &&
                    scene.second->closest_tri == scene.second->tri_array + cache.second_tri;
  ResetClosest(scene);
  state.counters["same_bits"] = same ? 1 : 0;
  if (!same) WarnOnce(case_name, "the cache-taking query's answer is not the models' query's, bit for bit");
}

// The contact-first distance from the cold start: a first-contact collision test, then the descent
// only when nothing touches. Checked against the plain cold query and the collision test: apart, the
// plain query's distance and points to the bit; touching, 0 where the collision test finds a pair.
void BM_DistanceContactFirstPqp(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  const pqp::DistanceRequest contact_first{0, 0, true};
  PQP_DistanceReport report;
  pqp::DistanceCache cache;
  for (auto _ : state) {
    cache = pqp::DistanceCache{};
    QueryDistance(report, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, contact_first, cache);
    Observe(report.distance);
  }
  state.counters["bv_tests"] = report.bv_tests;
  state.counters["tri_tests"] = report.tri_tests;
  CheckDistance(state, case_name, scene, pose, report.distance, true);

  PQP_CollideResult contact;
  QueryCollision(contact, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, pqp::CollideRequest{1});
  PQP_DistanceReport plain;
  pqp::DistanceCache plain_cache;
  QueryDistance(plain, p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second, 0, 0, plain_cache);
  const Real x[] = {report.distance,   report.closest1.x, report.closest1.y, report.closest1.z,
                    report.closest2.x, report.closest2.y, report.closest2.z};
  const Real y[] = {plain.distance,   plain.closest1.x, plain.closest1.y, plain.closest1.z,
                    plain.closest2.x, plain.closest2.y, plain.closest2.z};
  const bool same = contact.num_pairs > 0 ? report.distance == 0 : std::memcmp(x, y, sizeof x) == 0;
  state.counters["same_bits"] = same ? 1 : 0;
  if (!same)
    WarnOnce(case_name, contact.num_pairs > 0 ? "touching, but the contact-first distance is not 0"
                                              : "apart, but not the plain query's answer, bit for bit");
}

void BM_CollideAllPairs(benchmark::State& state, int scene_index, int pose, std::string) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  std::size_t pairs = 0;
  for (auto _ : state) {
    pairs = AllPairsCollide(p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second).size();
    Observe(pairs);
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}

void BM_DistanceAllPairs(benchmark::State& state, int scene_index, int pose, std::string) {
  BenchScene& scene = GetBenchScene(scene_index);
  const PosePair& p = scene.Pose(pose);
  Real distance = 0;
  for (auto _ : state) {
    distance = AllPairsDistance(p.R1, p.T1, *scene.first, p.R2, p.T2, *scene.second);
    Observe(distance);
  }
  state.counters["distance"] = distance;
}

// ---------------------------------------------------------------------------------------------
// The peers.

#if PQP_BENCH_HAVE_BULLET || PQP_BENCH_HAVE_CGAL
// One peer object per scene, built on first use (untimed) and kept for the process.
template <typename Peer, typename... Args>
Peer& PeerFor(BenchScene& scene, Args... args) {
  static std::map<int, std::unique_ptr<Peer>> peers;
  std::unique_ptr<Peer>& slot = peers[scene.index];
  if (!slot) slot = std::make_unique<Peer>(*scene.first_tris, *scene.second_tris, args...);
  return *slot;
}

// A peer's collision: `collide(pose, pairs)` fills the pairs and returns its candidate count.
template <typename Collide>
void RunPeerCollide(benchmark::State& state, BenchScene& scene, int pose, const std::string& case_name,
                    Collide collide) {
  const PosePair& p = scene.Pose(pose);
  PairList pairs;
  std::int64_t candidates = 0;
  for (auto _ : state) {
    candidates = collide(p, pairs);
    Observe(pairs.data());
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  CheckPairs(state, case_name, scene, pose, pairs, false);
}
#endif

#if PQP_BENCH_HAVE_BULLET
void BM_CollideBullet(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  BulletPeer& peer = PeerFor<BulletPeer>(scene, kBulletMarginOfSize * scene.size);
  RunPeerCollide(state, scene, pose, case_name,
                 [&](const PosePair& p, PairList& pairs) { return peer.Collide(p, pairs); });
}

// Bullet stopped at its first exact pair, each leaf pair tested exactly as the full mode tests it. The
// pair must be one of the full mode's.
template <BulletPeer::FirstContactResult (BulletPeer::*Search)(const PosePair&)>
void BM_CollideFirstBullet(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  BulletPeer& peer = PeerFor<BulletPeer>(scene, kBulletMarginOfSize * scene.size);
  const PosePair& p = scene.Pose(pose);
  BulletPeer::FirstContactResult first;
  for (auto _ : state) {
    first = (peer.*Search)(p);
    Observe(first.found);
  }
  state.counters["pairs"] = first.found ? 1 : 0;
  state.counters["bv_tests"] = static_cast<double>(first.box_tests);
  state.counters["tri_tests"] = static_cast<double>(first.tri_tests);
  PairList all;
  peer.Collide(p, all);
  const bool found = first.found;
  const bool agrees = found == !all.empty() && (!found || std::find(all.begin(), all.end(), first.pair) != all.end());
  state.counters["agrees"] = agrees ? 1 : 0;
  if (!agrees)
    WarnOnce(case_name, std::string(found ? "a pair" : "no pair") + " at first contact, against " +
                            std::to_string(all.size()) + " pairs in Bullet's full mode");
}
#endif

#if PQP_BENCH_HAVE_CGAL
void BM_CollideCgal(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  CgalPeer& peer = PeerFor<CgalPeer>(scene);
  RunPeerCollide(state, scene, pose, case_name,
                 [&](const PosePair& p, PairList& pairs) { return peer.Collide(p, pairs); });
}

void BM_DistanceCgal(benchmark::State& state, int scene_index, int pose, std::string case_name) {
  BenchScene& scene = GetBenchScene(scene_index);
  CgalPeer& peer = PeerFor<CgalPeer>(scene);
  const PosePair& p = scene.Pose(pose);
  Real distance = 0;
  std::int64_t candidates = 0;
  for (auto _ : state) {
    distance = peer.Distance(p, candidates);
    Observe(distance);
  }
  state.counters["candidates"] = static_cast<double>(candidates);
  CheckDistance(state, case_name, scene, pose, distance, false);
}
#endif

// Registers every case under "<Query>/<Scene>/<Pose>/<Impl>", as each scene's description asks.
[[maybe_unused]] const bool registered = [] {
  for (int s = 0; s < kBenchSceneCount; ++s) {
    const BenchSceneDescription scene = DescribeBenchScene(s);
    for (std::size_t i = 0; i < scene.pose_descriptions.size(); ++i) {
      const BenchPoseDescription& pose = scene.pose_descriptions[i];
      // Each case function takes (state, scene index, pose index, [extra], its own name).
      auto add = [&](const char* query, const char* impl, auto fn, auto... extra) {
        const std::string name = BenchCaseName(query, scene.name, pose.name, impl);
        benchmark::RegisterBenchmark(name.c_str(), fn, s, static_cast<int>(i), extra..., name)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(kMinSeconds);
      };
      if (pose.collide) {
        add("Collide", "pqp", BM_CollidePqp);
        if (scene.against_peers) add("Collide", "pqp_first", BM_CollideFirstPqp);
        if (scene.timed_all_pairs) add("Collide", "allpairs", BM_CollideAllPairs);
      }
      if (pose.distance) {
        const Seed seed = scene.against_peers ? Seed::kSamePose : Seed::kPreviousTick;
        const char* const seeded = scene.against_peers ? "pqp_warm" : "pqp_prev_tick";
        const char* const cache_seeded = scene.against_peers ? "pqp_cache_warm" : "pqp_cache_prev_tick";
        add("Distance", "pqp_cold", BM_DistancePqp, Seed::kCold);
        add("Distance", seeded, BM_DistancePqp, seed);
        add("Distance", "pqp_cache_cold", BM_DistanceCachePqp, Seed::kCold);
        add("Distance", cache_seeded, BM_DistanceCachePqp, seed);
        add("Distance", "pqp_contact_first", BM_DistanceContactFirstPqp);
        if (scene.timed_all_pairs) add("Distance", "allpairs", BM_DistanceAllPairs);
        add("Clearance", "pqp", BM_ClearancePqp);
      }
      if (!scene.against_peers) continue;
#if PQP_BENCH_HAVE_BULLET
      if (pose.collide) {
        add("Collide", "bullet", BM_CollideBullet);
        // Its pipeline as it runs (every overlapping box pair first), and a descent over its trees
        // written out to stop at the first contact, a stronger peer than the pipeline.
        add("Collide", "bullet_pipeline_first", BM_CollideFirstBullet<&BulletPeer::PipelineFirstContact>);
        add("Collide", "bullet_first", BM_CollideFirstBullet<&BulletPeer::FirstContact>);
      }
#endif
#if PQP_BENCH_HAVE_CGAL
      if (pose.collide) add("Collide", "cgal", BM_CollideCgal);
      if (pose.distance) add("Distance", "cgal", BM_DistanceCgal);
#endif
    }
  }
  return true;
}();

}  // namespace
