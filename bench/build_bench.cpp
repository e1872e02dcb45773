// The hierarchy build of the bunny refined 0 to 3 times (3,674 to 235,136 triangles): time and memory
// per triangle of the built model.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "expect.h"
#include "pqp/pqp.h"
#include "scenes.h"

using pqp::BV;
using pqp::PQP_Model;
using pqp::Tri;

namespace {

// The bunny's triangles refined `level` times by midpoint splitting, made once per level.
const std::vector<TriCorners>& RefinedBunny(int level) {
  static std::map<int, std::vector<TriCorners>> cache;
  auto it = cache.find(level);
  if (it == cache.end()) {
    const auto bunny = LoadShippedMesh("bunny.obj");
    it = cache.emplace(level, Subdivide(MeshTriangles(*bunny), level)).first;
  }
  return it->second;
}

void BuildFrom(PQP_Model& model, const std::vector<TriCorners>& tris) {
  model.BeginModel();
  for (std::size_t i = 0; i < tris.size(); ++i)
    model.AddTri(tris[i].p[0], tris[i].p[1], tris[i].p[2], static_cast<std::int32_t>(i));
  model.EndModel();
}

// The whole protocol, BeginModel through EndModel, on a new model each iteration.
void BM_BuildBunny(benchmark::State& state) {
  const std::vector<TriCorners>& tris = RefinedBunny(static_cast<int>(state.range(0)));
  const double n = static_cast<double>(tris.size());

  // Check the answer once, outside the timing: a faster build that breaks the tree must not pass.
  {
    PQP_Model model;
    BuildFrom(model, tris);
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
  }

  for (auto _ : state) {
    PQP_Model model;
    BuildFrom(model, tris);
    benchmark::DoNotOptimize(model.bv_array);
    benchmark::ClobberMemory();
  }
  // Seconds of wall time per triangle: the inverse of a rate counted once per iteration.
  state.counters["time_per_tri"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Wall time, as a caller of EndModel waits for it.
BENCHMARK(BM_BuildBunny)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
