// Fuzz target: LoadMesh on arbitrary bytes, written to a temporary file named with the extension
// PQP_FUZZ_EXTENSION (".stl", ".ply", ".off"), so that a file whose contents do not tell their format
// still reaches the reader this target is for. One source, one target per extension (CMakeLists.txt).
// A MeshError naming the file in one line is an accepted answer; anything else that escapes, a
// sanitizer report, or a mesh that breaks the loader's promises is a finding:
//   - every index in range, every coordinate finite, the arrays of matching lengths, faces in order;
//   - the report's counts those of Analyze on the arrays returned, and its vertex and triangle counts
//     those of the arrays;
//   - the welded mesh exactly the unwelded one passed through WeldVertices, with the same merge count;
//   - the triangles build a model (BuildModel) that holds them unchanged, queried against itself when
//     small.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mesh/load_mesh.h"
#include "test_math.h"

#ifndef PQP_FUZZ_EXTENSION
#error "PQP_FUZZ_EXTENSION names the file extension of the target, e.g. \".stl\""
#endif

using namespace pqp;
using pqp::mesh::LoadedMesh;
using pqp::mesh::LoadMesh;
using pqp::mesh::LoadOptions;
using pqp::mesh::MeshError;
using pqp::mesh::MeshReport;

namespace {

// Small meshes are queried too; large ones would only slow the run down with all-touching pairs.
constexpr std::size_t kMaxQueriedTris = 64;

std::string temp_path;
int temp_fd = -1;

void RemoveTempFile() {
  if (!temp_path.empty()) unlink(temp_path.c_str());
}

void WriteTempFile(const std::uint8_t* data, std::size_t size) {
  if (temp_fd < 0) {
    const char* dir = std::getenv("TMPDIR");
    const std::string extension = PQP_FUZZ_EXTENSION;
    std::string pattern =
        std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pqp_fuzz_mesh_XXXXXX" + extension;
    temp_fd = mkstemps(pattern.data(), static_cast<int>(extension.size()));
    FUZZ_CHECK(temp_fd >= 0, "cannot create a temporary file");
    temp_path = pattern;
    std::atexit(RemoveTempFile);
  }
  FUZZ_CHECK(ftruncate(temp_fd, 0) == 0, "ftruncate");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(temp_fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "pwrite");
    done += static_cast<std::size_t>(n);
  }
}

// The arrays' own promises, whatever the welding.
void CheckArrays(const LoadedMesh& mesh) {
  FUZZ_CHECK(mesh.vertices.size() % 3 == 0, "vertex array of " + std::to_string(mesh.vertices.size()) + " Reals");
  FUZZ_CHECK(mesh.triangles.size() % 3 == 0, "index array of " + std::to_string(mesh.triangles.size()));
  const std::size_t n_vertices = mesh.vertices.size() / 3;
  const std::size_t n_tris = mesh.triangles.size() / 3;
  FUZZ_CHECK(mesh.face_of_triangle.size() == n_tris,
             std::to_string(mesh.face_of_triangle.size()) + " faces for " + std::to_string(n_tris) + " triangles");
  for (Real c : mesh.vertices) FUZZ_CHECK(std::isfinite(c), "accepted a coordinate that is not finite");
  for (std::int32_t index : mesh.triangles)
    FUZZ_CHECK(index >= 0 && static_cast<std::size_t>(index) < n_vertices,
               "index " + std::to_string(index) + " of " + std::to_string(n_vertices) + " vertices");
  // A face's triangles are consecutive and faces come in the file's order.
  for (std::size_t t = 0; t < n_tris; ++t) {
    FUZZ_CHECK(mesh.face_of_triangle[t] >= 0, "negative face index");
    if (t > 0) FUZZ_CHECK(mesh.face_of_triangle[t] >= mesh.face_of_triangle[t - 1], "faces out of order");
  }
  FUZZ_CHECK(mesh.report.vertices == n_vertices, "report counts " + std::to_string(mesh.report.vertices) +
                                                     " vertices, the array holds " + std::to_string(n_vertices));
  FUZZ_CHECK(mesh.report.triangles == n_tris, "report counts " + std::to_string(mesh.report.triangles) +
                                                  " triangles, the array holds " + std::to_string(n_tris));
  FUZZ_CHECK(mesh.report.polygons <= n_tris, "more polygons than triangles");
  FUZZ_CHECK(!mesh.report.format.empty(), "no format in the report");

  const MeshReport expected = pqp::mesh::Analyze(mesh.vertices, mesh.triangles);
  const MeshReport& got = mesh.report;
  FUZZ_CHECK(got.degenerate_faces == expected.degenerate_faces, "degenerate faces");
  FUZZ_CHECK(got.duplicate_faces == expected.duplicate_faces, "duplicate faces");
  FUZZ_CHECK(got.boundary_edges == expected.boundary_edges, "boundary edges");
  FUZZ_CHECK(got.non_manifold_edges == expected.non_manifold_edges, "non-manifold edges");
  FUZZ_CHECK(got.inconsistent_edges == expected.inconsistent_edges, "inconsistent edges");
  FUZZ_CHECK(got.components == expected.components, "components");
  FUZZ_CHECK(got.closed == expected.closed, "closed");
  FUZZ_CHECK(SameBits(got.volume, expected.volume) || (std::isnan(got.volume) && std::isnan(expected.volume)),
             "volume");
  if (!got.closed) FUZZ_CHECK(got.volume == 0, "an open mesh with a volume");
  if (got.closed) FUZZ_CHECK(got.boundary_edges == 0 && got.non_manifold_edges == 0 && got.inconsistent_edges == 0,
                             "closed with bad edges");
}

void CheckBuild(const LoadedMesh& mesh) {
  const std::size_t n_tris = mesh.triangles.size() / 3;
  if (n_tris == 0) return;
  std::vector<Tri> expected;
  expected.reserve(n_tris);
  for (std::size_t t = 0; t < n_tris; ++t) {
    Tri tri;
    for (int c = 0; c < 3; ++c) {
      const Real* v = &mesh.vertices[3 * static_cast<std::size_t>(mesh.triangles[3 * t + c])];
      tri.corner[c] = {v[0], v[1], v[2]};
    }
    tri.id = static_cast<std::int32_t>(t);
    expected.push_back(tri);
  }
  PQP_Model model;
  FUZZ_CHECK(BuildModel(model, mesh.vertices.data(), mesh.vertices.size() / 3, mesh.triangles.data(), n_tris) ==
                 ResultCode::Ok,
             "BuildModel refused a loaded mesh");
  fuzz::CheckBuilt(model, expected);

  if (n_tris > kMaxQueriedTris) return;
  PQP_CollideResult contacts;
  FUZZ_CHECK(QueryCollision(contacts, kIdentity, {0, 0, 0}, model, kIdentity, {0, 0, 0}, model) == ResultCode::Ok,
             "QueryCollision");
  PQP_DistanceReport report;
  const Mat3 turn = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  FUZZ_CHECK(QueryDistance(report, kIdentity, {0, 0, 0}, model, turn, {1, 0, 0}, model, 0, 0) == ResultCode::Ok,
             "QueryDistance");
}

void CheckMessage(const MeshError& e) {
  const std::string what = e.what();
  FUZZ_CHECK(what.rfind(temp_path, 0) == 0, "the message does not name the file: " + what);
  FUZZ_CHECK(what.find('\n') == std::string::npos, "the message is not one line: " + what);
  FUZZ_CHECK(what.size() > temp_path.size() + 2, "the message says nothing: " + what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteTempFile(data, size);
  LoadOptions apart;
  apart.weld = false;
  LoadedMesh loose;
  try {
    loose = LoadMesh(temp_path, apart);
  } catch (const MeshError& e) {
    CheckMessage(e);
    // Welding comes after reading: a file refused without it is refused with it.
    bool refused = false;
    try {
      (void)LoadMesh(temp_path);
    } catch (const MeshError& again) {
      CheckMessage(again);
      refused = true;
    }
    FUZZ_CHECK(refused, "refused without welding, accepted with it: " + std::string(e.what()));
    return 0;
  }
  CheckArrays(loose);
  FUZZ_CHECK(loose.report.vertices_merged == 0, "merged vertices with welding off");

  LoadedMesh welded;
  try {
    welded = LoadMesh(temp_path);
  } catch (const MeshError& e) {
    FUZZ_CHECK(false, "accepted without welding, refused with it: " + std::string(e.what()));
  }
  CheckArrays(welded);
  FUZZ_CHECK(welded.report.format == loose.report.format, "the format depends on welding");
  FUZZ_CHECK(welded.report.polygons == loose.report.polygons, "the polygon count depends on welding");
  FUZZ_CHECK(welded.face_of_triangle == loose.face_of_triangle, "the faces depend on welding");

  // Welding in the loader is WeldVertices on what was read.
  std::vector<Real> vertices = loose.vertices;
  std::vector<std::int32_t> triangles = loose.triangles;
  const std::size_t merged = pqp::mesh::WeldVertices(vertices, triangles);
  FUZZ_CHECK(merged == welded.report.vertices_merged, "merged " + std::to_string(welded.report.vertices_merged) +
                                                          ", WeldVertices merges " + std::to_string(merged));
  FUZZ_CHECK(loose.vertices.size() / 3 == welded.vertices.size() / 3 + merged, "vertex counts and merges disagree");
  FUZZ_CHECK(triangles == welded.triangles, "welded triangles differ from WeldVertices'");
  FUZZ_CHECK(vertices.size() == welded.vertices.size(), "welded vertex counts differ");
  for (std::size_t i = 0; i < vertices.size(); ++i)
    FUZZ_CHECK(SameBits(vertices[i], welded.vertices[i]), "welded coordinate " + std::to_string(i) + " differs");

  CheckBuild(welded);
  return 0;
}
