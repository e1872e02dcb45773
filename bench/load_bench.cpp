// Reading a binary STL file: LoadMesh with and without welding, Assimp's import of the same file with
// vertex joining (when the build has Assimp), and the hierarchy build from the loaded arrays, each per
// triangle. Two files, written once per process: "Shipped", the shipped bunny and teapot (4,666
// triangles, for the smoke run), and "Mesh1M", the bunny refined four times and the teapot three
// times (940,544 + 63,488 = 1,004,032 triangles). Both are triangle soups as exporters write them:
// three corners a triangle, rounded to float, with the facet normal; refining computes a shared
// midpoint with the same bits on both sides of an edge, so welding merges every shared corner.
//
// The files go to $PQP_BENCH_MESH_DIR (kept there, for bench/stl_load_bench.py to load the same
// bytes with numpy-stl) or else to a temporary directory removed at exit.
//
// Case names: "Load/<file>/pqp_weld" and "Load/<file>/pqp_no_weld" (LoadMesh on every core),
// "Load/<file>/pqp_weld_threads_1" (on the caller's thread alone), "Load/<file>/assimp_join",
// "Build/<file>/threads_1", "Build/<file>/threads_all"; counter time_per_tri in seconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mesh/load_mesh.h"
#include "pqp/pqp.h"
#include "scenes.h"

#if PQP_BENCH_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

using namespace pqp;

namespace {

struct StlFile {
  std::string path;
  std::vector<TriCorners> tris;  ///< as written: every coordinate rounded to float and back
};

void AppendFloat(std::string& out, double value) {
  const float f = static_cast<float>(value);
  char bytes[4];
  std::memcpy(bytes, &f, 4);  // little-endian, as STL stores it, on every machine this builds for
  out.append(bytes, 4);
}

std::string TempDirectory() {
  static std::string dir;
  if (dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pqp_bench_mesh_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    dir = pattern;
  }
  return dir;
}

std::vector<std::string>& TempFiles() {
  static std::vector<std::string> files;
  return files;
}

void RemoveTempFiles() {
  for (const std::string& f : TempFiles()) std::remove(f.c_str());
  if (!TempFiles().empty()) rmdir(TempDirectory().c_str());
}

// Writes tris as a binary STL and returns them as the file holds them.
StlFile WriteStl(const std::string& name, const std::vector<TriCorners>& tris) {
  const char* kept = std::getenv("PQP_BENCH_MESH_DIR");
  StlFile file;
  if (kept != nullptr && *kept != '\0') {
    file.path = std::string(kept) + "/" + name + ".stl";
  } else {
    file.path = TempDirectory() + "/" + name + ".stl";
    if (TempFiles().empty()) std::atexit(RemoveTempFiles);
    TempFiles().push_back(file.path);
  }
  std::string out(80, ' ');
  const std::string header = "binary STL of the benchmark's " + name + " mesh";
  out.replace(0, header.size(), header);
  const std::uint32_t count = static_cast<std::uint32_t>(tris.size());
  out.append(reinterpret_cast<const char*>(&count), 4);
  out.reserve(84 + 50 * tris.size());
  file.tris.reserve(tris.size());
  for (const TriCorners& t : tris) {
    const Vec3 n = Cross(t.p[1] - t.p[0], t.p[2] - t.p[0]);
    const Real len = std::sqrt(Dot(n, n));
    const Vec3 unit = len > 0 ? n * (1 / len) : Vec3{0, 0, 0};
    AppendFloat(out, unit.x);
    AppendFloat(out, unit.y);
    AppendFloat(out, unit.z);
    // The corners as the file holds them, decoded from the bytes just written.
    TriCorners stored;
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) {
        AppendFloat(out, t.p[c][k]);
        float f;
        std::memcpy(&f, out.data() + out.size() - 4, 4);
        stored.p[c][k] = f;
      }
    out.append(2, '\0');
    file.tris.push_back(stored);
  }
  std::ofstream stream(file.path, std::ios::binary | std::ios::trunc);
  stream.write(out.data(), static_cast<std::streamsize>(out.size()));
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + file.path);
  return file;
}

constexpr const char* kFileNames[] = {"Shipped", "Mesh1M"};

const StlFile& GetStlFile(int index) {
  static std::map<int, std::unique_ptr<StlFile>> files;
  std::unique_ptr<StlFile>& file = files[index];
  if (!file) {
    std::vector<TriCorners> tris = MeshTriangles(*Shipped().bunny);
    std::vector<TriCorners> teapot = MeshTriangles(*Shipped().teapot);
    if (index == 1) {
      tris = Subdivide(tris, 4);
      teapot = Subdivide(teapot, 3);
    }
    tris.insert(tris.end(), teapot.begin(), teapot.end());
    file = std::make_unique<StlFile>(WriteStl(kFileNames[index], tris));
  }
  return *file;
}

std::string Hex(Real r) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", r);
  return text;
}

// Whether a loaded mesh holds the file's triangles in order, corner for corner and bit for bit; the
// empty string, or what differs.
std::string Differences(const mesh::LoadedMesh& loaded, const StlFile& file) {
  if (loaded.triangles.size() != 3 * file.tris.size())
    return std::to_string(loaded.triangles.size() / 3) + " triangles loaded of " + std::to_string(file.tris.size());
  for (std::size_t t = 0; t < file.tris.size(); ++t)
    for (int c = 0; c < 3; ++c) {
      const Real* v = &loaded.vertices[3 * static_cast<std::size_t>(loaded.triangles[3 * t + c])];
      const Vec3& want = file.tris[t].p[c];
      if (std::memcmp(&v[0], &want.x, sizeof(Real)) != 0 || std::memcmp(&v[1], &want.y, sizeof(Real)) != 0 ||
          std::memcmp(&v[2], &want.z, sizeof(Real)) != 0)
        return "triangle " + std::to_string(t) + " corner " + std::to_string(c) + " differs: " +
               Hex(v[0]) + " " + Hex(v[1]) + " " + Hex(v[2]) + " loaded, " +
               Hex(want.x) + " " + Hex(want.y) + " " + Hex(want.z) + " written";
    }
  return "";
}

void SetPerTriangle(benchmark::State& state, double n) {
  state.counters["triangles"] = n;
  // Seconds of wall time per triangle: the inverse of a rate counted once per iteration.
  state.counters["time_per_tri"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// threads as LoadOptions counts them: 0 every core, 1 the caller's thread alone.
void BM_LoadPqp(benchmark::State& state, int index, bool weld, int threads) {
  const StlFile& file = GetStlFile(index);
  mesh::LoadOptions options;
  options.weld = weld;
  options.threads = threads;
  // Check the answer once, outside the timing: a faster reader that loses a bit must not pass.
  {
    const mesh::LoadedMesh loaded = mesh::LoadMesh(file.path, options);
    const std::string wrong = Differences(loaded, file);
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      return;
    }
    state.counters["vertices"] = static_cast<double>(loaded.report.vertices);
    state.counters["vertices_merged"] = static_cast<double>(loaded.report.vertices_merged);
    state.counters["closed"] = loaded.report.closed ? 1 : 0;
    state.counters["components"] = static_cast<double>(loaded.report.components);
  }
  for (auto _ : state) {
    mesh::LoadedMesh loaded = mesh::LoadMesh(file.path, options);
    benchmark::DoNotOptimize(loaded.vertices.data());
    benchmark::ClobberMemory();
  }
  SetPerTriangle(state, static_cast<double>(file.tris.size()));
}

#if PQP_BENCH_HAVE_ASSIMP
void BM_LoadAssimp(benchmark::State& state, int index) {
  const StlFile& file = GetStlFile(index);
  const unsigned flags = aiProcess_JoinIdenticalVertices;
  {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(file.path, flags);
    if (scene == nullptr) {
      state.SkipWithError(importer.GetErrorString());
      return;
    }
    std::size_t faces = 0, vertices = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
      faces += scene->mMeshes[m]->mNumFaces;
      vertices += scene->mMeshes[m]->mNumVertices;
    }
    if (faces != file.tris.size()) {
      state.SkipWithError(("Assimp read " + std::to_string(faces) + " faces").c_str());
      return;
    }
    // Assimp joins a corner only with another of the same normal too, so more vertices stay apart.
    state.counters["vertices"] = static_cast<double>(vertices);
  }
  for (auto _ : state) {
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(file.path, flags);
    benchmark::DoNotOptimize(scene);
    benchmark::ClobberMemory();
  }
  SetPerTriangle(state, static_cast<double>(file.tris.size()));
}
#endif

// BuildModel from the welded arrays, as a caller does after LoadMesh; threads 0: every core.
void BM_BuildLoaded(benchmark::State& state, int index, int threads) {
  const StlFile& file = GetStlFile(index);
  const mesh::LoadedMesh loaded = mesh::LoadMesh(file.path);
  const std::size_t n = loaded.triangles.size() / 3;
  const BuildOptions options{threads};
  {
    PQP_Model model;
    if (BuildModel(model, loaded.vertices.data(), loaded.vertices.size() / 3, loaded.triangles.data(), n,
                   options) != ResultCode::Ok ||
        model.tri_count != static_cast<std::int32_t>(n)) {
      state.SkipWithError("BuildModel refused the loaded mesh");
      return;
    }
  }
  for (auto _ : state) {
    auto model = std::make_unique<PQP_Model>();
    BuildModel(*model, loaded.vertices.data(), loaded.vertices.size() / 3, loaded.triangles.data(), n, options);
    benchmark::DoNotOptimize(model->bv_array);
    benchmark::ClobberMemory();
  }
  SetPerTriangle(state, static_cast<double>(n));
}

int RegisterLoadCases() {
  for (int index = 0; index < 2; ++index) {
    const std::string file = kFileNames[index];
    const benchmark::TimeUnit unit = index == 0 ? benchmark::kMicrosecond : benchmark::kMillisecond;
    benchmark::RegisterBenchmark(("Load/" + file + "/pqp_weld").c_str(), BM_LoadPqp, index, true, 0)
        ->Unit(unit)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Load/" + file + "/pqp_no_weld").c_str(), BM_LoadPqp, index, false, 0)
        ->Unit(unit)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Load/" + file + "/pqp_weld_threads_1").c_str(), BM_LoadPqp, index, true, 1)
        ->Unit(unit)
        ->UseRealTime();
#if PQP_BENCH_HAVE_ASSIMP
    benchmark::RegisterBenchmark(("Load/" + file + "/assimp_join").c_str(), BM_LoadAssimp, index)
        ->Unit(unit)
        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark(("Build/" + file + "/threads_1").c_str(), BM_BuildLoaded, index, 1)
        ->Unit(unit)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Build/" + file + "/threads_all").c_str(), BM_BuildLoaded, index, 0)
        ->Unit(unit)
        ->UseRealTime();
  }
  return 0;
}

const int registered = RegisterLoadCases();

}  // namespace
