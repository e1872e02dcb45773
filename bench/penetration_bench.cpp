// Penetration depth: QueryPenetration's time against the tolerance, cold and warm along a trajectory.
//
// Scenes: "Shipped", the shipped bunny and teapot at the viewer's overlapping poses (when both are
// closed, else the case reports that and is skipped), and "CgalLargest", the two largest closed meshes
// of CGAL's demo data (when the build found it), each centred at the origin and scaled to a bounding
// box diagonal of 1, the second 0.3 along x from the first, both turned. The scene's size is 1, so
// the tolerance 10^-k is 10^-k of it.
//
// Case names: "Penetration/<scene>/collide_all" (the collision query listing every pair, at the cold
// pose), "Penetration/<scene>/cold/<k>" (tolerance 10^-k, a default cache every query) and
// "Penetration/<scene>/trajectory/<k>" (20 poses 1e-3 apart along x, one cache carried through them),
// time per query. Counters: the signed distance, the interval's width, the pieces bounded.
#include <benchmark/benchmark.h>

#include <algorithm>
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
};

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
  const Real tolerance = std::pow(10.0, -static_cast<Real>(state.range(0)));
  const PosePair& pose = p.trajectory[0];
  PenetrationResult r;
  std::int64_t pieces = 0, queries = 0;
  for (auto _ : state) {
    PenetrationCache cache;
    QueryPenetration(r, pose.R1, pose.T1, *p.first, p.first_closed, pose.R2, pose.T2, *p.second, p.second_closed,
                     tolerance, cache);
    pieces += r.pieces;
    ++queries;
  }
  Report(state, r, pieces, queries);
}

void BM_Trajectory(benchmark::State& state, ClosedPair& (*scene)()) {
  ClosedPair& p = scene();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const Real tolerance = std::pow(10.0, -static_cast<Real>(state.range(0)));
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

// The collision query listing every pair at the cold pose: a fixed part of every query that crosses,
// which names the crossing triangles.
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
