// Penetration depth: QueryPenetration's time against the tolerance, cold and warm along a trajectory.
//
// Scenes: "Shipped", the shipped bunny and teapot at the viewer's overlapping poses (when both are
// closed, else the case reports that and is skipped); "CgalLargest", the two largest closed meshes of
// CGAL's demo data (when the build found it), each centred at the origin and scaled to a bounding box
// diagonal of 1, the second 0.3 along x from the first, both turned; and "ShippedSize", the closed
// CGAL demo meshes whose triangle counts are nearest the shipped meshes' (couplingdown, 3,714
// triangles, for the bunny's 3,674; helmet, 1,000, for the teapot's 992), each scaled axis by axis
// onto the bounding box of the shipped mesh it stands for, placed as the viewer places it, at the
// viewer's poses. The scene's size is the larger bounding box diagonal of its two meshes, and the
// tolerance 10^-k is 10^-k of it.
//
// Case names: "Penetration/<scene>/collide_all" (the collision query listing every pair, at the
// trajectory's first pose), "Penetration/<scene>/cold/<k>" (tolerance 10^-k of the size, the 20 poses of the
// trajectory each from a default cache) and "Penetration/<scene>/trajectory/<k>" (the same 20 poses,
// one cache carried through them: CgalLargest 1e-3 apart along x, ShippedSize 20 consecutive ticks of
// the viewer's cycle where the meshes overlap); time per iteration of 20 queries, items_per_second
// per query. Counters: the signed distance, the interval's width, the pieces bounded.
// "Penetration/ShippedSize/overlapping/<k>" runs every tick of the viewer's cycle at which the meshes
// overlap, cold, and reports the median, the 90th percentile and the worst over those poses of each
// pose's median time, and how many poses take over 10 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mesh/load_mesh.h"
#include "pqp/pqp.h"
#include "scenes.h"

using namespace pqp;

namespace {

struct ClosedPair {
  std::string skip;  // why the scene cannot run; "" when it can
  std::unique_ptr<PQP_Model> first, second;
  ClosedMesh first_closed, second_closed;
  std::vector<PosePair> trajectory;  // 20 poses; the first is the cold cases' pose
  Real size = 1;                     // the scene's size: tolerances are relative to it
  std::vector<PosePair> overlapping;  // the viewer's poses at which the meshes overlap (ShippedSize)
};

struct Box {
  Vec3 lo, hi;
};

Box BoundsOf(const std::vector<Real>& v) {
  Box b{{v[0], v[1], v[2]}, {v[0], v[1], v[2]}};
  for (std::size_t i = 0; i < v.size(); i += 3) {
    b.lo = {std::min(b.lo.x, v[i]), std::min(b.lo.y, v[i + 1]), std::min(b.lo.z, v[i + 2])};
    b.hi = {std::max(b.hi.x, v[i]), std::max(b.hi.y, v[i + 1]), std::max(b.hi.z, v[i + 2])};
  }
  return b;
}

Box BoundsOf(const mesh::ObjModel& obj) {
  std::vector<Real> v;
  for (const auto& f : obj.face_vertices)
    for (int k = 0; k < 3; ++k) {
      const Vec3& p = obj.vertices[f[k] - 1];
      v.insert(v.end(), {p.x, p.y, p.z});
    }
  return BoundsOf(v);
}

Real Diagonal(const Box& b) {
  const Vec3 d = b.hi - b.lo;
  return std::sqrt(Dot(d, d));
}

// The mesh mapped axis by axis from its own bounding box onto `target`.
std::unique_ptr<PQP_Model> ModelInBox(const mesh::LoadedMesh& m, const Box& target) {
  const Box own = BoundsOf(m.vertices);
  std::vector<Real> v(m.vertices.size());
  for (std::size_t i = 0; i < v.size(); i += 3)
    for (int k = 0; k < 3; ++k) {
      const Real lo = own.lo[k], hi = own.hi[k];
      v[i + k] = target.lo[k] + (m.vertices[i + k] - lo) * ((target.hi[k] - target.lo[k]) / (hi - lo));
    }
  auto model = std::make_unique<PQP_Model>();
  BuildModel(*model, v.data(), v.size() / 3, m.triangles.data(), m.triangles.size() / 3);
  return model;
}

// The mesh centred at the origin and scaled to a bounding box diagonal of 1.
std::unique_ptr<PQP_Model> NormalisedModel(const mesh::LoadedMesh& m) {
  Vec3 lo = {m.vertices[0], m.vertices[1], m.vertices[2]}, hi = lo;
  for (std::size_t i = 0; i < m.vertices.size(); i += 3) {
    lo = {std::min(lo.x, m.vertices[i]), std::min(lo.y, m.vertices[i + 1]), std::min(lo.z, m.vertices[i + 2])};
    hi = {std::max(hi.x, m.vertices[i]), std::max(hi.y, m.vertices[i + 1]), std::max(hi.z, m.vertices[i + 2])};
  }
  const Vec3 centre = (lo + hi) * 0.5;
  const Vec3 d = hi - lo;
  const Real scale = 1 / std::sqrt(Dot(d, d));
  std::vector<Real> v(m.vertices.size());
  for (std::size_t i = 0; i < v.size(); i += 3) {
    v[i] = (m.vertices[i] - centre.x) * scale;
    v[i + 1] = (m.vertices[i + 1] - centre.y) * scale;
    v[i + 2] = (m.vertices[i + 2] - centre.z) * scale;
  }
  auto model = std::make_unique<PQP_Model>();
  BuildModel(*model, v.data(), v.size() / 3, m.triangles.data(), m.triangles.size() / 3);
  return model;
}

std::unique_ptr<PQP_Model> ModelOf(const mesh::ObjModel& obj) { return ModelFromTriangles(MeshTriangles(obj)); }

void Check(ClosedPair& pair) {
  if (!pair.skip.empty()) return;
  if (CheckClosed(pair.first_closed, *pair.first) != ResultCode::Ok ||
      CheckClosed(pair.second_closed, *pair.second) != ResultCode::Ok)
    pair.skip = "a mesh is not closed: " + pair.first_closed.Reason() + " / " + pair.second_closed.Reason();
}

ClosedPair& Shipped() {
  static ClosedPair pair = [] {
    ClosedPair p;
    auto bunny = LoadShippedMesh("bunny.obj");
    auto teapot = LoadShippedMesh("wt_teapot.obj");
    p.first = ModelOf(*bunny);
    p.second = ModelOf(*teapot);
    Check(p);
    // The viewer's cycle passes through contact around its middle.
    const std::vector<PosePair> sweep = ViewerPoseSweep(400);
    for (int i = 0; i < 20; ++i) p.trajectory.push_back(sweep[190 + i]);
    return p;
  }();
  return pair;
}

ClosedPair& CgalLargest() {
  static ClosedPair pair = [] {
    ClosedPair p;
    const std::string dir = PQP_CGAL_MESHES;
    if (dir.empty()) {
      p.skip = "CGAL's demo meshes were not found (libcgal-demo)";
      return p;
    }
    // The largest demo meshes, largest first; the two first closed ones are taken.
    const char* names[] = {"refined_elephant.off", "bunny00.off",        "armadillo.off", "diplodocus.off", "man.off",
                           "fandisk_large.off",    "mannequin-devil.off"};
    std::vector<std::string> taken;
    for (const char* name : names) {
      if (taken.size() == 2) break;
      try {
        const mesh::LoadedMesh m = mesh::LoadMesh(dir + "/" + name);
        if (m.report.closed) taken.push_back(dir + "/" + name);
      } catch (const mesh::MeshError&) {
      }
    }
    if (taken.size() < 2) {
      p.skip = "fewer than two closed CGAL demo meshes";
      return p;
    }
    std::fprintf(stderr, "CgalLargest: %s and %s\n", taken[0].c_str(), taken[1].c_str());
    p.first = NormalisedModel(mesh::LoadMesh(taken[0]));
    p.second = NormalisedModel(mesh::LoadMesh(taken[1]));
    Check(p);
    const Mat3 R1 = RotationFromQuaternion(0.9, 0.1, 0.3, -0.2);
    const Mat3 R2 = RotationFromQuaternion(0.4, -0.5, 0.2, 0.7);
    for (int i = 0; i < 20; ++i) p.trajectory.push_back(PosePair{R1, {0, 0, 0}, R2, {0.3 + 1e-3 * i, 0.02, 0}});
    return p;
  }();
  return pair;
}

ClosedPair& ShippedSize() {
  static ClosedPair pair = [] {
    ClosedPair p;
    const std::string dir = PQP_CGAL_MESHES;
    if (dir.empty()) {
      p.skip = "CGAL's demo meshes were not found (libcgal-demo)";
      return p;
    }
    const Box bunny = BoundsOf(*LoadShippedMesh("bunny.obj"));
    const Box teapot = BoundsOf(*LoadShippedMesh("wt_teapot.obj"));
    try {
      p.first = ModelInBox(mesh::LoadMesh(dir + "/couplingdown.off"), bunny);
      p.second = ModelInBox(mesh::LoadMesh(dir + "/helmet.off"), teapot);
    } catch (const mesh::MeshError& e) {
      p.skip = std::string("a CGAL demo mesh could not be read: ") + e.what();
      return p;
    }
    Check(p);
    if (!p.skip.empty()) return p;
    p.size = std::max(Diagonal(bunny), Diagonal(teapot));
    // Every tick of the viewer's cycle; the overlapping ones are those the query does not find apart.
    const std::vector<PosePair> cycle = ViewerPoseSweep(1600);
    std::vector<std::size_t> ticks;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      const PosePair& pose = cycle[i];
      PenetrationResult r;
      PenetrationCache cache;
      QueryPenetration(r, pose.R1, pose.T1, *p.first, p.first_closed, pose.R2, pose.T2, *p.second, p.second_closed,
                       1e-2 * p.size, cache);
      if (r.state != PenetrationCase::Apart) ticks.push_back(i);
    }
    for (std::size_t i : ticks) p.overlapping.push_back(cycle[i]);
    if (ticks.size() < 20) {
      p.skip = "fewer than 20 overlapping poses on the viewer's cycle";
      return p;
    }
    // 20 consecutive overlapping ticks around the middle of the overlapping ones.
    std::size_t start = ticks[ticks.size() / 2];
    while (start > 0 && std::find(ticks.begin(), ticks.end(), start + 19) == ticks.end()) --start;
    for (std::size_t i = start; i < start + 20; ++i) p.trajectory.push_back(cycle[i]);
    std::fprintf(stderr, "ShippedSize: %d and %d triangles, size %g, %zu overlapping ticks, trajectory from tick %zu\n",
                 p.first->tri_count, p.second->tri_count, p.size, ticks.size(), start);
    return p;
  }();
  return pair;
}

void Report(benchmark::State& state, const PenetrationResult& r, std::int64_t pieces, std::int64_t queries) {
  state.counters["signed_distance"] = r.signed_distance;
  state.counters["width"] = r.upper - r.lower;
  state.counters["pieces"] = benchmark::Counter(double(pieces) / double(queries));
}

void BM_Cold(benchmark::State& state, ClosedPair& (*scene)()) {
  ClosedPair& p = scene();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const Real tolerance = std::pow(10.0, -static_cast<Real>(state.range(0))) * p.size;
  PenetrationResult r;
  std::int64_t pieces = 0, queries = 0;
  for (auto _ : state) {
    for (const PosePair& pose : p.trajectory) {
      PenetrationCache cache;
      QueryPenetration(r, pose.R1, pose.T1, *p.first, p.first_closed, pose.R2, pose.T2, *p.second, p.second_closed,
                       tolerance, cache);
      pieces += r.pieces;
      ++queries;
    }
  }
  Report(state, r, pieces, queries);
  state.SetItemsProcessed(queries);
}

void BM_Trajectory(benchmark::State& state, ClosedPair& (*scene)()) {
  ClosedPair& p = scene();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const Real tolerance = std::pow(10.0, -static_cast<Real>(state.range(0))) * p.size;
  PenetrationResult r;
  std::int64_t pieces = 0, queries = 0;
  for (auto _ : state) {
    PenetrationCache cache;
    for (const PosePair& pose : p.trajectory) {
      QueryPenetration(r, pose.R1, pose.T1, *p.first, p.first_closed, pose.R2, pose.T2, *p.second, p.second_closed,
                       tolerance, cache);
      pieces += r.pieces;
      ++queries;
    }
  }
  Report(state, r, pieces, queries);
  state.SetItemsProcessed(queries);
}

// Every overlapping pose of the viewer's cycle, cold: each pose timed on its own every iteration, the
// median over the iterations taken per pose, and the median and the worst of those over the poses.
void BM_Overlapping(benchmark::State& state, ClosedPair& (*scene)()) {
  ClosedPair& p = scene();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const Real tolerance = std::pow(10.0, -static_cast<Real>(state.range(0))) * p.size;
  const std::size_t n = p.overlapping.size();
  std::vector<std::vector<double>> seconds(n);
  std::int64_t pieces = 0, queries = 0, unconverged = 0;
  PenetrationResult r;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      const PosePair& pose = p.overlapping[i];
      PenetrationCache cache;
      const auto start = std::chrono::steady_clock::now();
      QueryPenetration(r, pose.R1, pose.T1, *p.first, p.first_closed, pose.R2, pose.T2, *p.second, p.second_closed,
                       tolerance, cache);
      seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      pieces += r.pieces;
      unconverged += r.converged ? 0 : 1;
      ++queries;
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& t : seconds) {
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  std::sort(medians.begin(), medians.end());
  state.counters["poses"] = static_cast<double>(n);
  state.counters["median_ms"] = medians[n / 2] * 1e3;
  state.counters["worst_ms"] = medians.back() * 1e3;
  state.counters["p90_ms"] = medians[n * 9 / 10] * 1e3;
  state.counters["over_10ms"] =
      static_cast<double>(medians.end() - std::upper_bound(medians.begin(), medians.end(), 0.01));
  state.counters["pieces"] = benchmark::Counter(double(pieces) / double(queries));
  state.counters["unconverged"] = benchmark::Counter(double(unconverged) / double(state.iterations()));
  state.SetItemsProcessed(queries);
}

// The collision query listing every pair at the trajectory's first pose: what naming every crossing
// triangle up front would cost a query, against which the search asks only about the triangles it
// reaches.
void BM_CollideAll(benchmark::State& state, ClosedPair& (*scene)()) {
  ClosedPair& p = scene();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const PosePair& pose = p.trajectory[0];
  PQP_CollideResult contacts;
  for (auto _ : state) QueryCollision(contacts, pose.R1, pose.T1, *p.first, pose.R2, pose.T2, *p.second);
  state.counters["pairs"] = contacts.num_pairs;
}

}  // namespace

BENCHMARK_CAPTURE(BM_CollideAll, Shipped, &Shipped)
    ->Name("Penetration/Shipped/collide_all")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CollideAll, CgalLargest, &CgalLargest)
    ->Name("Penetration/CgalLargest/collide_all")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cold, Shipped, &Shipped)
    ->Name("Penetration/Shipped/cold")
    ->DenseRange(2, 6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Trajectory, Shipped, &Shipped)
    ->Name("Penetration/Shipped/trajectory")
    ->DenseRange(2, 6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cold, CgalLargest, &CgalLargest)
    ->Name("Penetration/CgalLargest/cold")
    ->DenseRange(2, 6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Trajectory, CgalLargest, &CgalLargest)
    ->Name("Penetration/CgalLargest/trajectory")
    ->DenseRange(2, 6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CollideAll, ShippedSize, &ShippedSize)
    ->Name("Penetration/ShippedSize/collide_all")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Cold, ShippedSize, &ShippedSize)
    ->Name("Penetration/ShippedSize/cold")
    ->DenseRange(2, 6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Trajectory, ShippedSize, &ShippedSize)
    ->Name("Penetration/ShippedSize/trajectory")
    ->DenseRange(2, 6)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Overlapping, ShippedSize, &ShippedSize)
    ->Name("Penetration/ShippedSize/overlapping")
    ->Arg(4)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
