// The point queries against CGAL, on one thread each: CGAL's AABB tree closest point against our
// distance batch, CGAL's exact side-of-mesh test against our inside test, then our signed distance
// on one thread and on every core, and a signed-distance grid of the largest mesh on every core.
//
//   pqp_point_bench [--quick] [--repeat R] [--meshes DIR] [--json OUT.json] [--points-dir DIR]
//                   [--mesh NAME]... [--sets uniform,near,features]
//
// The workload, seeded, for each closed CGAL demo mesh: 1,000,000 points uniform in its box grown by
// a fifth about its centre, 100,000 points within 1e-6 of its diagonal from the surface, and every
// vertex and edge midpoint (--quick: 20,000 and 5,000 points and a 32³ grid, for a smoke run). Every
// answer is checked: our side must equal CGAL's exact one on every point, and our distance must lie
// within 1e-12 of the diagonal of CGAL's (which it computes in double from its closest point).
// Times are the medians of R runs (5; --quick 1). --points-dir writes the points and CGAL's sides for
// bench/point_bench.py, which runs Open3D on the same points. --mesh (repeated) and --sets keep only
// the meshes and point sets named, for measuring one change on a few cases; the grid is timed only
// when the largest mesh is among them.
#include <CGAL/AABB_face_graph_triangle_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Side_of_triangle_mesh.h>
#include <CGAL/Surface_mesh.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mesh/load_mesh.h"
#include "pqp/pqp.h"

namespace point_bench {

/// Doubles uniform in [0, 1) from the top 53 bits of each word.
class Uniform {
 public:
  explicit Uniform(std::uint64_t seed) : engine_(seed) {}
  double Next() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double Between(double low, double high) { return low + (high - low) * Next(); }

 private:
  std::mt19937_64 engine_;
};

/// A mesh as the benchmark reads it: corners (3 a vertex) and triangles (3 indices each).
struct MeshArrays {
  std::string name;
  std::vector<double> vertices;
  std::vector<std::int32_t> triangles;
  std::array<double, 3> lower{}, upper{};
  double diagonal = 0;
};

/// The box and the diagonal over the triangles' corners.
inline void Measure(MeshArrays& m) {
  m.lower = {INFINITY, INFINITY, INFINITY};
  m.upper = {-INFINITY, -INFINITY, -INFINITY};
  for (const std::int32_t v : m.triangles)
    for (int c = 0; c < 3; ++c) {
      m.lower[c] = std::fmin(m.lower[c], m.vertices[3 * static_cast<std::size_t>(v) + c]);
      m.upper[c] = std::fmax(m.upper[c], m.vertices[3 * static_cast<std::size_t>(v) + c]);
    }
  double sq = 0;
  for (int c = 0; c < 3; ++c) sq += (m.upper[c] - m.lower[c]) * (m.upper[c] - m.lower[c]);
  m.diagonal = std::sqrt(sq);
}

/// One named set of points, 3 numbers a point.
struct PointSet {
  std::string name;
  std::vector<double> xyz;
  std::size_t size() const { return xyz.size() / 3; }
};

/// `count` points uniform in the mesh's box scaled by 1.2 about its centre.
inline PointSet UniformInBox(const MeshArrays& m, std::size_t count, std::uint64_t seed) {
  PointSet s{"uniform", {}};
  s.xyz.reserve(3 * count);
  Uniform u(seed);
  for (std::size_t i = 0; i < count; ++i)
    for (int c = 0; c < 3; ++c) {
      const double centre = 0.5 * (m.lower[c] + m.upper[c]), half = 0.6 * (m.upper[c] - m.lower[c]);
      s.xyz.push_back(u.Between(centre - half, centre + half));
    }
  return s;
}

/// `count` points within 1e-6 of the diagonal of the surface: a uniform point of a random triangle
/// moved along the triangle's unit normal by a uniform amount in [-1e-6, 1e-6] times the diagonal.
inline PointSet NearSurface(const MeshArrays& m, std::size_t count, std::uint64_t seed) {
  PointSet s{"near", {}};
  s.xyz.reserve(3 * count);
  Uniform u(seed);
  const std::size_t tris = m.triangles.size() / 3;
  for (std::size_t i = 0; i < count;) {
    const std::size_t t = static_cast<std::size_t>(u.Next() * static_cast<double>(tris));
    const double* a = &m.vertices[3 * static_cast<std::size_t>(m.triangles[3 * t])];
    const double* b = &m.vertices[3 * static_cast<std::size_t>(m.triangles[3 * t + 1])];
    const double* c = &m.vertices[3 * static_cast<std::size_t>(m.triangles[3 * t + 2])];
    double r1 = u.Next(), r2 = u.Next();
    // Folded back into the triangle: (r1, r2) uniform in the unit square covers it twice.
    if (r1 + r2 > 1) {
      r1 = 1 - r1;
      r2 = 1 - r2;
    }
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const double offset = u.Between(-1e-6, 1e-6) * m.diagonal;
    // A triangle of no area has no normal; its points are left out.
    if (!(len > 0)) continue;
    for (int k = 0; k < 3; ++k) s.xyz.push_back(a[k] + r1 * e1[k] + r2 * e2[k] + offset * n[k] / len);
    ++i;
  }
  return s;
}

/// Every vertex exactly, then every edge's midpoint as rounded to doubles (on the edge, or within
/// a rounding of it: both exact inside tests see the same point).
inline PointSet OnFeatures(const MeshArrays& m) {
  PointSet s{"features", {}};
  s.xyz = m.vertices;
  const std::size_t tris = m.triangles.size() / 3;
  for (std::size_t t = 0; t < tris; ++t)
    for (int e = 0; e < 3; ++e) {
      const std::int32_t i = m.triangles[3 * t + e], j = m.triangles[3 * t + (e + 1) % 3];
      // Each edge once: from the triangle that walks it from the lower index.
      if (i > j) continue;
      for (int c = 0; c < 3; ++c)
        s.xyz.push_back(0.5 * (m.vertices[3 * static_cast<std::size_t>(i) + c] +
                               m.vertices[3 * static_cast<std::size_t>(j) + c]));
    }
  return s;
}

}  // namespace point_bench

namespace {

using point_bench::MeshArrays;
using point_bench::PointSet;

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = K::Point_3;
using SurfaceMesh = CGAL::Surface_mesh<Point>;
using Primitive = CGAL::AABB_face_graph_triangle_primitive<SurfaceMesh>;
using Tree = CGAL::AABB_tree<CGAL::AABB_traits<K, Primitive>>;
using Side = CGAL::Side_of_triangle_mesh<SurfaceMesh, K>;

// The closed CGAL demo meshes of the run, from 1,050 to 88,928 triangles.
const char* const kMeshes[] = {"anchor.off", "elephant.off", "camel.off", "armadillo.off", "bunny00.off",
                               "refined_elephant.off"};

// CGAL's side codes as ours: 1 inside, 0 outside, 2 on the surface.
std::int8_t FromCgal(CGAL::Bounded_side s) {
  if (s == CGAL::ON_BOUNDED_SIDE) return static_cast<std::int8_t>(pqp::PointSide::Inside);
  if (s == CGAL::ON_BOUNDARY) return static_cast<std::int8_t>(pqp::PointSide::OnSurface);
  return static_cast<std::int8_t>(pqp::PointSide::Outside);
}

struct Timing {
  std::vector<double> runs;
  double Median() const {
    std::vector<double> s = runs;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : (s.size() % 2 == 1 ? s[s.size() / 2] : 0.5 * (s[s.size() / 2 - 1] + s[s.size() / 2]));
  }
};

Timing Time(int repeat, const std::function<void()>& run) {
  Timing t;
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    t.runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return t;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string Num(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return std::isfinite(v) ? text : "null";
}

// One row of the results, as one JSON object; the rows are the table scripts/bench_table.py prints.
struct Row {
  std::string fields;
  Row& Add(const char* key, const std::string& json) {
    fields += (fields.empty() ? "" : ", ") + Quoted(key) + ": " + json;
    return *this;
  }
  Row& Text(const char* key, const std::string& v) { return Add(key, Quoted(v)); }
  Row& Real(const char* key, double v) { return Add(key, Num(v)); }
  Row& Int(const char* key, long long v) { return Add(key, std::to_string(v)); }
  Row& Runs(const Timing& t) {
    std::string list;
    for (const double r : t.runs) list += (list.empty() ? "" : ", ") + Num(r);
    return Real("median_s", t.Median()).Add("runs_s", "[" + list + "]");
  }
};

void Check(pqp::ResultCode code, const char* what) {
  if (code != pqp::ResultCode::Ok) throw std::runtime_error(std::string(what) + ": " + pqp::ToString(code));
}

void WriteFile(const std::string& path, const void* data, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int repeat = 0;
  std::string meshes_dir = PQP_CGAL_MESHES, json_path, points_dir, sets_wanted = "uniform,near,features";
  std::vector<std::string> meshes_wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--quick") {
      quick = true;
    } else if (a == "--repeat" && has_value) {
      repeat = std::atoi(argv[++i]);
    } else if (a == "--meshes" && has_value) {
      meshes_dir = argv[++i];
    } else if (a == "--json" && has_value) {
      json_path = argv[++i];
    } else if (a == "--points-dir" && has_value) {
      points_dir = argv[++i];
    } else if (a == "--mesh" && has_value) {
      meshes_wanted.push_back(argv[++i]);
    } else if (a == "--sets" && has_value) {
      sets_wanted = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: pqp_point_bench [--quick] [--repeat R] [--meshes DIR] [--json OUT] [--points-dir DIR] "
                   "[--mesh NAME]... [--sets uniform,near,features]\n");
      return 2;
    }
  }
  if (meshes_dir.empty()) {
    std::fprintf(stderr, "pqp_point_bench: no CGAL demo meshes (libcgal-demo); give --meshes DIR\n");
    return 2;
  }
  if (repeat <= 0) repeat = quick ? 1 : 5;
  const std::size_t uniform_count = quick ? 20000 : 1000000, near_count = quick ? 5000 : 100000;
  const std::size_t grid_side = quick ? 32 : 128;
  const int cores = static_cast<int>(std::thread::hardware_concurrency());

  std::vector<Row> rows;
  long long total_sign_errors = 0;
  double worst_distance = 0;
  std::uint64_t seed = 2024;
  const auto wanted_set = [&sets_wanted](const std::string& set) {
    return ("," + sets_wanted + ",").find("," + set + ",") != std::string::npos;
  };
  for (const char* name : kMeshes) {
    if (!meshes_wanted.empty() && std::find(meshes_wanted.begin(), meshes_wanted.end(), name) == meshes_wanted.end()) {
      seed += 2;  // the seeds of the meshes kept stay those of a full run
      continue;
    }
    const std::string path = meshes_dir + "/" + name;
    const pqp::mesh::LoadedMesh loaded = pqp::mesh::LoadMesh(path);
    if (!loaded.report.closed) throw std::runtime_error(path + " is not closed");
    MeshArrays m{name, loaded.vertices, loaded.triangles, {}, {}, 0};
    point_bench::Measure(m);
    const std::size_t tris = m.triangles.size() / 3, verts = m.vertices.size() / 3;

    auto model = std::make_unique<pqp::PQP_Model>();
    Check(pqp::BuildModel(*model, m.vertices.data(), verts, m.triangles.data(), tris), "BuildModel");
    pqp::ClosedMesh closed;
    Check(pqp::CheckClosed(closed, *model), "CheckClosed");

    SurfaceMesh sm;
    std::vector<SurfaceMesh::Vertex_index> vi(verts);
    for (std::size_t v = 0; v < verts; ++v)
      vi[v] = sm.add_vertex(Point(m.vertices[3 * v], m.vertices[3 * v + 1], m.vertices[3 * v + 2]));
    for (std::size_t t = 0; t < tris; ++t)
      if (sm.add_face(vi[m.triangles[3 * t]], vi[m.triangles[3 * t + 1]], vi[m.triangles[3 * t + 2]]) ==
          SurfaceMesh::null_face())
        throw std::runtime_error(path + ": CGAL's Surface_mesh refuses triangle " + std::to_string(t));
    Tree tree(faces(sm).first, faces(sm).second, sm);
    tree.accelerate_distance_queries();
    const Side side_of(sm);

    const PointSet sets[] = {point_bench::UniformInBox(m, uniform_count, seed++),
                             point_bench::NearSurface(m, near_count, seed++), point_bench::OnFeatures(m)};
    for (const PointSet& s : sets) {
      if (!wanted_set(s.name)) continue;
      const std::size_t n = s.size();
      const double* xyz = s.xyz.data();
      std::vector<double> cgal_distance(n), ours_distance(n), signed_distance(n);
      std::vector<std::int8_t> cgal_side(n);
      std::vector<pqp::PointSide> ours_side(n);
      // Both trees are built and warmed before the clocks start: one query each.
      (void)tree.closest_point(Point(xyz[0], xyz[1], xyz[2]));
      (void)side_of(Point(xyz[0], xyz[1], xyz[2]));

      const Timing cgal_closest = Time(repeat, [&] {
        for (std::size_t i = 0; i < n; ++i) {
          const Point p(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
          cgal_distance[i] = std::sqrt(CGAL::to_double(CGAL::squared_distance(p, tree.closest_point(p))));
        }
      });
      const Timing cgal_side_time = Time(repeat, [&] {
        for (std::size_t i = 0; i < n; ++i) cgal_side[i] = FromCgal(side_of(Point(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2])));
      });
      const pqp::Mat3 R = pqp::Identity3();
      const pqp::Vec3 T = {0, 0, 0};
      pqp::PointBatchOutput distance_out;
      distance_out.distance = ours_distance.data();
      const Timing ours_closest = Time(repeat, [&] {
        Check(pqp::PointDistanceBatch(*model, R, T, xyz, n, pqp::PointRequest{}, distance_out, pqp::PointBatchOptions{1}),
              "PointDistanceBatch");
      });
      const Timing ours_side_time = Time(repeat, [&] {
        Check(pqp::ContainsBatch(*model, closed, R, T, xyz, n, ours_side.data(), pqp::PointBatchOptions{1}),
              "ContainsBatch");
      });
      pqp::PointBatchOutput signed_out;
      signed_out.distance = signed_distance.data();
      const Timing ours_signed_1 = Time(repeat, [&] {
        Check(pqp::SignedDistanceBatch(*model, closed, R, T, xyz, n, pqp::PointRequest{}, signed_out,
                                       pqp::PointBatchOptions{1}),
              "SignedDistanceBatch");
      });
      const Timing ours_signed_all = Time(repeat, [&] {
        Check(pqp::SignedDistanceBatch(*model, closed, R, T, xyz, n, pqp::PointRequest{}, signed_out,
                                       pqp::PointBatchOptions{0}),
              "SignedDistanceBatch");
      });

      long long sign_errors = 0, inside = 0, on_surface = 0, signed_mismatch = 0;
      double max_error = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto ours = static_cast<std::int8_t>(ours_side[i]);
        sign_errors += ours != cgal_side[i] ? 1 : 0;
        inside += ours == static_cast<std::int8_t>(pqp::PointSide::Inside) ? 1 : 0;
        on_surface += ours == static_cast<std::int8_t>(pqp::PointSide::OnSurface) ? 1 : 0;
        max_error = std::max(max_error, std::fabs(ours_distance[i] - cgal_distance[i]));
        // The signed answer carries the same distance with the inside test's sign.
        const double expected = ours == static_cast<std::int8_t>(pqp::PointSide::Inside) ? -ours_distance[i]
                                : ours == static_cast<std::int8_t>(pqp::PointSide::OnSurface) ? 0.0
                                                                                              : ours_distance[i];
        signed_mismatch += signed_distance[i] == expected ? 0 : 1;
      }
      total_sign_errors += sign_errors + signed_mismatch;
      worst_distance = std::max(worst_distance, max_error / m.diagonal);
      const auto row = [&](const char* impl, const char* query, int threads, const Timing& t) {
        Row r;
        r.Text("mesh", name).Int("triangles", static_cast<long long>(tris)).Text("set", s.name)
            .Int("points", static_cast<long long>(n)).Text("impl", impl).Text("query", query).Int("threads", threads)
            .Runs(t);
        rows.push_back(r);
      };
      row("cgal", "closest", 1, cgal_closest);
      row("cgal", "side", 1, cgal_side_time);
      row("pqp", "closest", 1, ours_closest);
      row("pqp", "side", 1, ours_side_time);
      row("pqp", "signed", 1, ours_signed_1);
      row("pqp", "signed", cores, ours_signed_all);
      Row check;
      check.Text("mesh", name).Int("triangles", static_cast<long long>(tris)).Text("set", s.name)
          .Int("points", static_cast<long long>(n)).Text("impl", "check").Int("sign_errors", sign_errors)
          .Int("signed_mismatches", signed_mismatch).Int("inside", inside).Int("on_surface", on_surface)
          .Real("max_distance_error_over_diagonal", max_error / m.diagonal);
      rows.push_back(check);
      std::fprintf(stderr,
                   "%-22s %-8s %8zu points: CGAL closest %.3fs, ours %.3fs (%.1fx); CGAL side %.3fs, ours %.3fs "
                   "(%.1fx); signed 1 thread %.3fs, %d threads %.3fs; sign errors %lld, |d - d_CGAL|/diag %.3g\n",
                   name, s.name.c_str(), n, cgal_closest.Median(), ours_closest.Median(),
                   cgal_closest.Median() / ours_closest.Median(), cgal_side_time.Median(), ours_side_time.Median(),
                   cgal_side_time.Median() / ours_side_time.Median(), ours_signed_1.Median(), cores,
                   ours_signed_all.Median(), sign_errors, max_error / m.diagonal);
      if (!points_dir.empty()) {
        const std::string base = points_dir + "/" + std::string(name) + "." + s.name;
        WriteFile(base + ".xyz", xyz, n * 3 * sizeof(double));
        WriteFile(base + ".side", cgal_side.data(), n);
        WriteFile(base + ".sdf", signed_distance.data(), n * sizeof(double));
      }
    }
    // The list runs from the smallest mesh to the largest, whose grid is timed.
    if (name == kMeshes[std::size(kMeshes) - 1]) {
      const double pad = 0.1 * std::max({m.upper[0] - m.lower[0], m.upper[1] - m.lower[1], m.upper[2] - m.lower[2]});
      const pqp::Vec3 lower = {m.lower[0] - pad, m.lower[1] - pad, m.lower[2] - pad};
      const pqp::Vec3 upper = {m.upper[0] + pad, m.upper[1] + pad, m.upper[2] + pad};
      std::vector<double> grid(grid_side * grid_side * grid_side);
      const Timing t = Time(repeat, [&] {
        Check(pqp::SignedDistanceGrid(*model, closed, lower, upper, grid_side, grid_side, grid_side, grid.data(),
                                      pqp::PointBatchOptions{0}),
              "SignedDistanceGrid");
      });
      Row r;
      r.Text("mesh", name).Int("triangles", static_cast<long long>(tris)).Text("set", "grid")
          .Int("points", static_cast<long long>(grid.size())).Text("impl", "pqp").Text("query", "grid")
          .Int("threads", cores).Int("grid_side", static_cast<long long>(grid_side)).Runs(t);
      rows.push_back(r);
      std::fprintf(stderr, "%-22s grid %zu^3 on %d threads: %.3fs\n", name, grid_side, cores, t.Median());
    }
  }

  std::string out = "{\"point_rows\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) out += "  {" + rows[i].fields + (i + 1 < rows.size() ? "},\n" : "}\n");
  out += "], \"repeat\": " + std::to_string(repeat) + ", \"cores\": " + std::to_string(cores) +
         ", \"quick\": " + (quick ? "true" : "false") + "}\n";
  if (json_path.empty()) {
    std::fputs(out.c_str(), stdout);
  } else {
    std::ofstream f(json_path);
    f << out;
  }
  std::fprintf(stderr, "sign errors against CGAL (and signed answers that differ from their distance and side): %lld; largest |d - d_CGAL| / "
               "diagonal: %.3g (goal: 0 and at most 1e-12)\n", total_sign_errors, worst_distance);
  return total_sign_errors == 0 && worst_distance <= 1e-12 ? 0 : 1;
}
