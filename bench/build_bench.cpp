// The hierarchy build of the bunny refined 0 to 3 times (3,674 to 235,136 triangles), on one thread
// and on every core: time and memory per triangle of the built model.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "bench_scenes.h"
#include "expect.h"
#include "pqp/pqp.h"
#include "scenes.h"

using namespace pqp;

namespace {

// The whole protocol, BeginModel through EndModel with the thread count asked, on a new model.
std::unique_ptr<PQP_Model> BuildOn(const std::vector<TriCorners>& tris, const BuildOptions& options) {
  auto model = std::make_unique<PQP_Model>();
  model->BeginModel();
  AddTriangles(*model, tris);
  model->EndModel(options);
  return model;
}

// Arguments: the refinement level, and the thread count (0: every core, 1: the caller's thread).
void BM_BuildBunny(benchmark::State& state) {
  // The bunny of the Refined scene of this level (index level + 1).
  const std::vector<TriCorners>& tris = *GetBenchScene(static_cast<int>(state.range(0)) + 1).first_tris;
  const double n = static_cast<double>(tris.size());
  const BuildOptions options{static_cast<int>(state.range(1))};

  // Check the answer once, outside the timing: a faster build that breaks the tree must not pass.
  {
    const std::unique_ptr<PQP_Model> built = BuildOn(tris, options);
    const PQP_Model& model = *built;
    const ::testing::AssertionResult ok = CheckModelInvariants(model, tris);
    if (!ok) {
      state.SkipWithError(ok.message());
      return;
    }
    const double bytes = static_cast<double>(sizeof(Tri)) * model.tri_capacity +
                         static_cast<double>(sizeof(BV)) * model.bv_capacity + static_cast<double>(sizeof(PQP_Model));
    state.counters["triangles"] = n;
    state.counters["bytes_per_tri"] = bytes / n;
    state.counters["root_size"] = model.bv_array[0].Size();
    const unsigned cores = std::thread::hardware_concurrency();
    state.counters["threads_allowed"] = options.threads > 0 ? options.threads : (cores > 0 ? cores : 1);
  }

  for (auto _ : state) {
    const std::unique_ptr<PQP_Model> model = BuildOn(tris, options);
    benchmark::DoNotOptimize(model->bv_array);
    benchmark::ClobberMemory();
  }
  // Seconds of wall time per triangle: the inverse of a rate counted once per iteration.
  state.counters["time_per_tri"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Wall time, as a caller of EndModel waits for it.
BENCHMARK(BM_BuildBunny)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->ArgNames({"level", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
