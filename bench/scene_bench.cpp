// Scenes of many objects: the robot among obstacles of tests/support/scene_workload.h (seven links,
// a hundred of CGAL's closed meshes scaled to 5 to 30 cm in a 2 m cube), answered state by state by
// this library's Scene and by the peers' collision worlds, then the batch of states by thread count,
// the cost of a pose update, and the broad phase's growth with the number of objects.
//
// Names.
//   "SceneStates/<kind>/states_<N>/<impl>": N states of one kind ("free", "colliding", "random"),
//     free or not, single-threaded. impl: "pqp_batch" (Scene::CollideStates on one thread),
//     "pqp_scene" (SetPoses and Collide(Any) a state), "allpairs" (the exact pair query on every
//     filtered pair, the oracle), "bullet" (btCollisionWorld), "ode_hash" and "ode_sap" (ODE's
//     dHashSpace and dSweepAndPruneSpace with dTriMesh). A peer too slow for every state of a kind
//     answers its first states only (its name says how many: "states_<n>").
//     Counters: states_per_second, colliding (states found colliding), and against the oracle
//     "missed" (colliding states answered free) and "extra" (free states answered colliding); ours
//     must agree with it, and a case of ours that does not is an error.
//   "SceneBatch/random/states_<N>/threads_<n>": CollideStates over N random states on n threads
//     ("threads_all": every core); same_bits: every answer (free or not, first pair) is the one
//     thread's.
//   "ScenePoseUpdate/objects_<n>/<step>": SetPose on each of n moving objects in turn, "small" steps
//     (1 mm, the box stays inside its fattened box) or "jump" (anywhere in the cube);
//     seconds_per_update.
//   "SceneBroadPhase/objects_<n>/moving_1pct": n objects at the workload's density (the cube grows
//     with n), 1% of them moving: a step moves those (SetPoses) and collides the scene (Pairs).
//     seconds_per_n_log_n: the step's time over n·log2(n). ".../boxes_only": the broad phase alone, the
//     moving objects' masks 0 so that no box pair reaches the exact pair query (pairs_tested is 0).
// The sizes shrink for a smoke run through PQP_SCENE_BENCH_SMALL=1 (tests and scripts/test).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pqp/scene.h"
#include "scene_workload.h"
#if PQP_BENCH_HAVE_BULLET_SCENE
#include "bullet_scene_peer.h"
#endif
#if PQP_BENCH_HAVE_ODE
#include "ode_scene_peer.h"
#endif

using pqp::ObjectId;
using pqp::Pose;
using pqp::Real;

namespace {

bool Small() {
  const char* v = std::getenv("PQP_SCENE_BENCH_SMALL");
  return v != nullptr && std::string(v) == "1";
}

// Sizes of a full run and of the smoke run.
std::size_t StatesPerKind() { return Small() ? 20 : 10000; }
std::size_t BatchStates() { return Small() ? 200 : 100000; }
std::size_t PoseUpdateObjects() { return Small() ? 500 : 10000; }
std::vector<std::size_t> BroadPhaseSizes() {
  if (Small()) return {300, 1000};
  return {1000, 3000, 10000, 30000, 100000};
}
// The peers' touching states are slow (Bullet's GImpact meshes take about 20 ms for one, ODE's about
// 1.5 ms): their colliding and random sets are cut to their first states, the free sets run whole.
[[maybe_unused]] std::size_t PeerStates(const char* impl, StateKind kind) {
  if (kind == StateKind::Free) return StatesPerKind();
  const std::size_t cut = std::string(impl) == "bullet" ? 300 : 2000;
  return std::min<std::size_t>(StatesPerKind(), Small() ? 5 : cut);
}

constexpr std::uint64_t kStateSeeds[3] = {2301, 2302, 2303};  // free, colliding, random
constexpr std::uint64_t kBatchSeed = 2304;
constexpr std::uint64_t kScatterSeed = 2305;

const SceneWorkload& Workload() {
  static const SceneWorkload* w = [] {
    auto* made = new SceneWorkload();
    std::fprintf(stderr, "scene workload: %s, %zu meshes in the pool\n", made->Source().c_str(),
                 made->PoolNames().size());
    return made;
  }();
  return *w;
}

const StateSet& States(StateKind kind) {
  static std::map<StateKind, StateSet> sets;
  auto it = sets.find(kind);
  if (it == sets.end())
    it = sets.emplace(kind, Workload().MakeStates(kind, StatesPerKind(), kStateSeeds[static_cast<int>(kind)])).first;
  return it->second;
}

const StateSet& BatchStateSet() {
  static const StateSet set = Workload().MakeStates(StateKind::Random, BatchStates(), kBatchSeed);
  return set;
}

const pqp::Scene& WorkloadScene() {
  static const pqp::Scene scene = Workload().BuildScene(States(StateKind::Random).State(0));
  return scene;
}

// An answer that can be told from another bit for bit.
bool SameAnswer(const pqp::SceneStateAnswer& a, const pqp::SceneStateAnswer& b) {
  return a.colliding == b.colliding && a.first_pair.first == b.first_pair.first &&
         a.first_pair.second == b.first_pair.second;
}

void ReportAgainstOracle(benchmark::State& state, const StateSet& set, const std::vector<std::uint8_t>& answers,
                         bool ours) {
  std::int64_t colliding = 0, missed = 0, extra = 0;
  for (std::size_t s = 0; s < answers.size(); ++s) {
    colliding += answers[s];
    if (set.colliding[s] && !answers[s]) ++missed;
    if (!set.colliding[s] && answers[s]) ++extra;
  }
  const double n = static_cast<double>(answers.size());
  state.counters["states"] = n;
  state.counters["states_per_second"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["colliding"] = static_cast<double>(colliding);
  state.counters["missed"] = static_cast<double>(missed);
  state.counters["extra"] = static_cast<double>(extra);
  state.counters["agrees"] = missed == 0 && extra == 0 ? 1 : 0;
  if (ours && (missed != 0 || extra != 0)) state.SkipWithError("a state's answer is not the all-pairs loop's");
}

// A peer or the oracle: a function answering one state (the links' poses) free or not.
template <typename Answer>
void RunStates(benchmark::State& state, StateKind kind, std::size_t n, bool ours, Answer&& answer) {
  const StateSet& set = States(kind);
  std::vector<std::uint8_t> answers(n);
  for (auto _ : state) {
    for (std::size_t s = 0; s < n; ++s) answers[s] = answer(set.State(s)) ? 1 : 0;
    benchmark::DoNotOptimize(answers.data());
  }
  ReportAgainstOracle(state, set, answers, ours);
}

void BM_StatesBatch(benchmark::State& state, StateKind kind) {
  const StateSet& set = States(kind);
  const pqp::Scene& scene = WorkloadScene();
  std::vector<pqp::SceneStateAnswer> answers(set.Size());
  for (auto _ : state) {
    scene.CollideStates(set.poses.data(), set.Size(), answers.data(), pqp::BatchOptions{1});
    benchmark::DoNotOptimize(answers.data());
  }
  std::vector<std::uint8_t> colliding(set.Size());
  for (std::size_t s = 0; s < set.Size(); ++s) colliding[s] = answers[s].colliding ? 1 : 0;
  ReportAgainstOracle(state, set, colliding, true);
}

void BM_StatesScene(benchmark::State& state, StateKind kind) {
  pqp::Scene scene = WorkloadScene();
  const std::vector<ObjectId> ids = scene.MovingObjects();
  RunStates(state, kind, StatesPerKind(), true, [&](const Pose* poses) {
    scene.SetPoses(ids.data(), poses, ids.size());
    return scene.Collide(pqp::CollideMode::Any).colliding;
  });
}

void BM_StatesAllPairs(benchmark::State& state, StateKind kind) {
  const SceneWorkload& w = Workload();
  RunStates(state, kind, StatesPerKind(), true, [&](const Pose* poses) { return w.CollidesAllPairs(poses); });
}

#if PQP_BENCH_HAVE_BULLET_SCENE
void BM_StatesBullet(benchmark::State& state, StateKind kind) {
  static BulletScenePeer peer(Workload());
  RunStates(state, kind, PeerStates("bullet", kind), false, [&](const Pose* poses) { return peer.Collides(poses); });
}
#endif

#if PQP_BENCH_HAVE_ODE
void BM_StatesOde(benchmark::State& state, StateKind kind, OdeSpace space) {
  static OdeScenePeer hash(Workload(), OdeSpace::Hash);
  static OdeScenePeer sap(Workload(), OdeSpace::SweepAndPrune);
  OdeScenePeer& peer = space == OdeSpace::Hash ? hash : sap;
  RunStates(state, kind, PeerStates("ode", kind), false, [&](const Pose* poses) { return peer.Collides(poses); });
}
#endif

const std::vector<pqp::SceneStateAnswer>& OneThreadBatchAnswers() {
  static const std::vector<pqp::SceneStateAnswer> answers = [] {
    const StateSet& set = BatchStateSet();
    std::vector<pqp::SceneStateAnswer> a(set.Size());
    WorkloadScene().CollideStates(set.poses.data(), set.Size(), a.data(), pqp::BatchOptions{1});
    return a;
  }();
  return answers;
}

void BM_Batch(benchmark::State& state, int threads) {
  const StateSet& set = BatchStateSet();
  const pqp::Scene& scene = WorkloadScene();
  std::vector<pqp::SceneStateAnswer> answers(set.Size());
  for (auto _ : state) {
    scene.CollideStates(set.poses.data(), set.Size(), answers.data(), pqp::BatchOptions{threads});
    benchmark::DoNotOptimize(answers.data());
  }
  const std::vector<pqp::SceneStateAnswer>& one = OneThreadBatchAnswers();
  bool same = true;
  std::int64_t colliding = 0, wrong = 0;
  for (std::size_t s = 0; s < set.Size(); ++s) {
    same = same && SameAnswer(answers[s], one[s]);
    colliding += answers[s].colliding ? 1 : 0;
    wrong += (answers[s].colliding ? 1 : 0) != set.colliding[s] ? 1 : 0;
  }
  const double n = static_cast<double>(set.Size());
  state.counters["states"] = n;
  state.counters["states_per_second"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["colliding"] = static_cast<double>(colliding);
  state.counters["same_bits"] = same ? 1 : 0;
  state.counters["agrees"] = wrong == 0 ? 1 : 0;
  if (!same) state.SkipWithError("the answers differ from the one thread's");
  if (wrong != 0) state.SkipWithError("a state's answer is not the all-pairs loop's");
}

// n objects of the workload's obstacle kinds at the workload's density: the cube holding 100 in 2 m
// grows as the cube root of n.
Real HalfSideFor(std::size_t n) { return Workload().Options().cube_half_side * std::cbrt(static_cast<Real>(n) / 100); }

// masked_moving: the moving objects' masks are 0, so the broad phase finds their box pairs as always
// and the filters then leave no pair for the exact query.
pqp::Scene ScatteredScene(std::size_t n, std::size_t moving, std::vector<ObjectId>& moving_ids,
                          std::vector<Pose>& poses, bool masked_moving = false) {
  const SceneWorkload& w = Workload();
  std::mt19937_64 rng(kScatterSeed + n);
  poses = ScatteredPoses(n, HalfSideFor(n), rng);
  pqp::Scene scene;
  const int kinds = w.Options().obstacle_kinds;
  for (std::size_t i = 0; i < n; ++i) {
    pqp::ObjectOptions o;
    o.pose = poses[i];
    // Every hundredth object moves; the others are static.
    o.is_static = moving == n ? false : i % (n / moving) != 0;
    if (masked_moving && !o.is_static) o.filter.mask = 0;
    const ObjectId id = scene.Add("object_" + std::to_string(i), w.Meshes()[i % static_cast<std::size_t>(kinds)].model, o);
    if (!o.is_static) moving_ids.push_back(id);
  }
  return scene;
}

void BM_PoseUpdate(benchmark::State& state, bool jump) {
  const std::size_t n = PoseUpdateObjects();
  std::vector<ObjectId> ids;
  std::vector<Pose> start;
  pqp::Scene scene = ScatteredScene(n, n, ids, start);
  // Two pose sets visited in turn, so each update moves an object between them.
  std::vector<Pose> other = start;
  std::mt19937_64 rng(kScatterSeed);
  if (jump) {
    other = ScatteredPoses(n, HalfSideFor(n), rng);
  } else {
    for (Pose& p : other) p.T = p.T + pqp::Vec3{0.001, -0.001, 0.001};
  }
  bool flip = false;
  for (auto _ : state) {
    const std::vector<Pose>& target = flip ? start : other;
    for (std::size_t i = 0; i < n; ++i) scene.SetPose(ids[i], target[i]);
    flip = !flip;
  }
  state.counters["objects"] = static_cast<double>(n);
  state.counters["seconds_per_update"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_BroadPhase(benchmark::State& state, std::size_t n, bool boxes_only) {
  const std::size_t moving = std::max<std::size_t>(1, n / 100);
  std::vector<ObjectId> ids;
  std::vector<Pose> start;
  pqp::Scene scene = ScatteredScene(n, moving, ids, start, boxes_only);
  std::vector<Pose> a, b;
  for (ObjectId id : ids) a.push_back(scene.GetPose(id));
  // The moving objects step 2 cm back and forth, a planner's or a simulation's motion.
  b = a;
  for (Pose& p : b) p.T = p.T + pqp::Vec3{0.02, 0.01, -0.015};
  bool flip = false;
  pqp::SceneCollideResult result;
  for (auto _ : state) {
    scene.SetPoses(ids.data(), (flip ? a : b).data(), ids.size());
    result = scene.Collide(pqp::CollideMode::Pairs);
    benchmark::DoNotOptimize(result.pairs.data());
    flip = !flip;
  }
  const double nd = static_cast<double>(n);
  state.counters["objects"] = nd;
  state.counters["moving"] = static_cast<double>(ids.size());
  state.counters["broad_phase_pairs"] = static_cast<double>(result.broad_phase_pairs);
  state.counters["pairs_tested"] = static_cast<double>(result.pairs_tested);
  state.counters["colliding_pairs"] = static_cast<double>(result.pairs.size());
  state.counters["seconds_per_n_log_n"] = benchmark::Counter(
      nd * std::log2(nd), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  if (boxes_only && result.pairs_tested != 0) state.SkipWithError("a masked object's pair reached the pair query");
}

[[maybe_unused]] const bool registered = [] {
  const StateKind kinds[] = {StateKind::Free, StateKind::Colliding, StateKind::Random};
  auto name = [](StateKind kind, std::size_t n, const char* impl) {
    return std::string("SceneStates/") + StateKindName(kind) + "/states_" + std::to_string(n) + "/" + impl;
  };
  for (StateKind kind : kinds) {
    const std::size_t n = StatesPerKind();
    benchmark::RegisterBenchmark(name(kind, n, "pqp_batch").c_str(), BM_StatesBatch, kind)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
    benchmark::RegisterBenchmark(name(kind, n, "pqp_scene").c_str(), BM_StatesScene, kind)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
    benchmark::RegisterBenchmark(name(kind, n, "allpairs").c_str(), BM_StatesAllPairs, kind)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
#if PQP_BENCH_HAVE_BULLET_SCENE
    // A pass over Bullet's sets takes seconds: one a repetition.
    benchmark::RegisterBenchmark(name(kind, PeerStates("bullet", kind), "bullet").c_str(), BM_StatesBullet, kind)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
#endif
#if PQP_BENCH_HAVE_ODE
    benchmark::RegisterBenchmark(name(kind, PeerStates("ode", kind), "ode_hash").c_str(), BM_StatesOde, kind,
                                 OdeSpace::Hash)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
    benchmark::RegisterBenchmark(name(kind, PeerStates("ode", kind), "ode_sap").c_str(), BM_StatesOde, kind,
                                 OdeSpace::SweepAndPrune)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
#endif
  }
  const std::string batch = "SceneBatch/random/states_" + std::to_string(BatchStates()) + "/threads_";
  for (int threads : {1, 4, 8})
    benchmark::RegisterBenchmark((batch + std::to_string(threads)).c_str(), BM_Batch, threads)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
  benchmark::RegisterBenchmark((batch + "all").c_str(), BM_Batch, 0)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
  const std::string update = "ScenePoseUpdate/objects_" + std::to_string(PoseUpdateObjects()) + "/";
  benchmark::RegisterBenchmark((update + "small").c_str(), BM_PoseUpdate, false)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark((update + "jump").c_str(), BM_PoseUpdate, true)
      ->Unit(benchmark::kMicrosecond)->UseRealTime();
  for (std::size_t n : BroadPhaseSizes()) {
    const std::string prefix = "SceneBroadPhase/objects_" + std::to_string(n) + "/moving_1pct";
    benchmark::RegisterBenchmark(prefix.c_str(), BM_BroadPhase, n, false)
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "/boxes_only").c_str(), BM_BroadPhase, n, true)
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  return true;
}();

}  // namespace
