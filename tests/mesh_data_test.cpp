// Mesh files no one here wrote, read through LoadMesh: the STL, PLY and OFF models of Assimp's own
// test suite (Debian's assimp-testmodels) against Assimp's import of each, every file of its
// invalid/ folder, and CGAL's demo meshes (libcgal-demo) against an edge count written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef PQP_TEST_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

#include "mesh/load_mesh.h"

namespace fs = std::filesystem;
using pqp::mesh::LoadedMesh;
using pqp::mesh::LoadMesh;
using pqp::mesh::MeshError;

namespace {

const fs::path kModels = "/usr/share/assimp/models";

#define SKIP_WITHOUT(folder, package)                                                      \
  if (!fs::is_directory(folder)) GTEST_SKIP() << (folder) << " is missing: install " package \
                                                            " (scripts/install-deps does)"

// Every regular file of a folder, by name.
std::set<std::string> FilesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  }
  return names;
}

// The message of the MeshError that loading path throws; "" (and a failure) when it reads.
std::string Refusal(const fs::path& path) {
  try {
    const LoadedMesh mesh = LoadMesh(path.string());
    ADD_FAILURE() << path << " read: " << mesh.report.triangles << " triangles";
  } catch (const MeshError& e) {
    return e.what();
  }
  return "";
}

void ExpectRefusedNamingTheFile(const fs::path& path, const std::string& piece) {
  const std::string message = Refusal(path);
  if (message.empty()) return;
  EXPECT_EQ(message.rfind(path.string() + ":", 0), 0u) << message;
  EXPECT_NE(message.find(piece), std::string::npos) << message << "\nwanted: " << piece;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

#ifdef PQP_TEST_HAVE_ASSIMP
// A mesh as float corners (Assimp stores floats), welded where the three coordinates' bits are
// identical, which is how LoadMesh welds; nothing of the library's welding is used here.
struct FloatMesh {
  std::vector<std::array<float, 3>> vertices;
  std::vector<std::array<std::int32_t, 3>> triangles;
};

FloatMesh Weld(const std::vector<std::array<float, 3>>& corners,
               const std::vector<std::array<std::int32_t, 3>>& triangles) {
  std::map<std::array<std::uint32_t, 3>, std::int32_t> index_of;
  std::vector<std::int32_t> renumber(corners.size());
  FloatMesh out;
  for (std::size_t v = 0; v < corners.size(); ++v) {
    std::array<std::uint32_t, 3> bits;
    std::memcpy(bits.data(), corners[v].data(), sizeof bits);
    const auto [it, added] = index_of.emplace(bits, static_cast<std::int32_t>(out.vertices.size()));
    if (added) out.vertices.push_back(corners[v]);
    renumber[v] = it->second;
  }
  for (const auto& t : triangles) out.triangles.push_back({renumber[t[0]], renumber[t[1]], renumber[t[2]]});
  return out;
}

// Ours, each coordinate rounded to float, welded as above.
FloatMesh OursAsFloats(const LoadedMesh& mesh) {
  std::vector<std::array<float, 3>> corners(mesh.vertices.size() / 3);
  for (std::size_t v = 0; v < corners.size(); ++v) {
    for (int a = 0; a < 3; ++a) corners[v][a] = static_cast<float>(mesh.vertices[3 * v + a]);
  }
  std::vector<std::array<std::int32_t, 3>> triangles(mesh.triangles.size() / 3);
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    triangles[t] = {mesh.triangles[3 * t], mesh.triangles[3 * t + 1], mesh.triangles[3 * t + 2]};
  }
  return Weld(corners, triangles);
}

// Each triangle as the bits of its nine coordinates, turned to start at its smallest corner so
// that the same triangle compares equal whichever corner a reader starts at while its orientation
// still counts; sorted, since Assimp may group the triangles differently.
using TriangleBits = std::array<std::uint32_t, 9>;

std::vector<TriangleBits> SortedTriangles(const FloatMesh& mesh) {
  std::vector<TriangleBits> out;
  for (const auto& t : mesh.triangles) {
    std::array<std::array<std::uint32_t, 3>, 3> c;
    for (int k = 0; k < 3; ++k) std::memcpy(c[k].data(), mesh.vertices[t[k]].data(), sizeof c[k]);
    int first = 0;
    for (int k = 1; k < 3; ++k) {
      if (c[k] < c[first]) first = k;
    }
    TriangleBits bits;
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) bits[3 * k + a] = c[(first + k) % 3][a];
    }
    out.push_back(bits);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many floats lie between a and b, plus one (0: the same float; +0 and -0 are one apart).
std::uint32_t UlpsApart(float a, float b) {
  auto ordered = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) - 1 : static_cast<std::int64_t>(i);
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return static_cast<std::uint32_t>(d < 0 ? -d : d);
}

// The largest distance in floats between the coordinates of the same corners of the same
// triangles, in the order both have them; triangle counts must agree.
std::uint32_t LargestUlpsApart(const FloatMesh& ours, const FloatMesh& theirs) {
  std::uint32_t largest = 0;
  for (std::size_t t = 0; t < ours.triangles.size() && t < theirs.triangles.size(); ++t) {
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) {
        largest = std::max(largest, UlpsApart(ours.vertices[ours.triangles[t][k]][a],
                                              theirs.vertices[theirs.triangles[t][k]][a]));
      }
    }
  }
  return largest;
}

// Assimp's import with triangulation and pre-transformed vertices, its meshes one after another;
// false when Assimp cannot read the file or finds anything but triangles in it.
bool AssimpImport(const fs::path& path, FloatMesh* out, std::string* why) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path.string(), aiProcess_Triangulate | aiProcess_PreTransformVertices);
  if (scene == nullptr) {
    *why = importer.GetErrorString();
    return false;
  }
  std::vector<std::array<float, 3>> corners;
  std::vector<std::array<std::int32_t, 3>> triangles;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    const auto first = static_cast<std::int32_t>(corners.size());
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      corners.push_back({mesh->mVertices[v].x, mesh->mVertices[v].y, mesh->mVertices[v].z});
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) {
        *why = "a face of " + std::to_string(face.mNumIndices) + " corners";
        return false;
      }
      triangles.push_back({first + static_cast<std::int32_t>(face.mIndices[0]),
                           first + static_cast<std::int32_t>(face.mIndices[1]),
                           first + static_cast<std::int32_t>(face.mIndices[2])});
    }
  }
  *out = Weld(corners, triangles);
  return true;
}
#endif

// The triangle meshes of assimp-testmodels in the formats this project reads itself. `exact`: the
// file stores floats, so every coordinate ours reads is a float, the same as Assimp's, and welding in
// double merges what welding in float does. The text files: ours, rounded to float, within one float
// of Assimp's, whose decimal parser does not always round to the nearest float ("1.88823" in
// sphereWithHole.stl is 1.88822996... to the nearest, 1.88823008... from Assimp), triangle for
// triangle in the file's order.
struct SameCase {
  const char* file;
  bool exact;
};
const SameCase kSameAsAssimp[] = {
    {"STL/3DSMaxExport.STL", true},  // binary, its header begins with "solid"
    {"STL/Spider_binary.stl", true},
    {"STL/Wuson.stl", true},
    {"STL/Spider_ascii.stl", false},
    {"STL/sphereWithHole.stl", false},
    {"STL/triangle.stl", false},
    {"STL/triangle_with_empty_solid.stl", false},
    {"STL/triangle_with_two_solids.stl", false},
    {"STL/formatDetection", false},  // no extension: ASCII STL by its contents
    {"PLY/cube_binary.ply", true},
    {"PLY/cube.ply", false},     // quadrilaterals
    {"PLY/cube_uv.ply", false},  // quadrilaterals, a corner's texture coordinates in the face
    {"PLY/float-color.ply", false},
    {"OFF/Cube.off", false},  // quadrilaterals
    {"OFF/Wuson.off", false},
    {"OFF/formatDetection", false},  // no extension: OFF by its contents
};

// The rest of those folders, each with what ours does (the piece of its refusal) and why it is not
// compared with Assimp.
struct NotComparedCase {
  const char* file;
  const char* refusal;
  const char* why;
};
const NotComparedCase kNotCompared[] = {
    {"OFF/invalid.off", "face 0 has 0 corners",
     "a face of no corners (Assimp reads it as a point beside two triangles)"},
    {"PLY/Wuson.ply", ":3: unknown header line",
     "its header's third line is free text, not a comment: no PLY keyword (Assimp skips it)"},
    {"PLY/issue623.ply", "is not an integer in range",
     "the vertex element declares a face list that its lines do not hold (Assimp: no meshes)"},
    {"PLY/points.ply", "has no triangles", "points only (Assimp: no meshes)"},
    {"PLY/pond.0.ply", "more than the 2171512 bytes of data can hold",
     "points only, and the data ends 69 bytes short of its 70051 vertices (Assimp: no meshes)"},
};

TEST(AssimpTestModels, StlPlyAndOffGiveAssimpsTriangles) {
  SKIP_WITHOUT(kModels, "assimp-testmodels");
  // Every file of the three folders is in one table or the other, and every file of the tables is there.
  std::set<std::string> listed;
  for (const SameCase& c : kSameAsAssimp) listed.insert(c.file);
  for (const NotComparedCase& c : kNotCompared) listed.insert(c.file);
  std::set<std::string> present;
  for (const char* folder : {"STL", "PLY", "OFF"}) {
    for (const std::string& name : FilesIn(kModels / folder)) present.insert(std::string(folder) + "/" + name);
  }
  EXPECT_EQ(present, listed);
  for (const NotComparedCase& c : kNotCompared) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.why);
    ExpectRefusedNamingTheFile(kModels / c.file, c.refusal);
  }

#ifndef PQP_TEST_HAVE_ASSIMP
  GTEST_SKIP() << "built without Assimp: the files it reads are not compared with its import";
#else
  for (const SameCase& c : kSameAsAssimp) {
    SCOPED_TRACE(c.file);
    const fs::path path = kModels / c.file;
    ASSERT_TRUE(fs::is_regular_file(path));
    FloatMesh theirs;
    std::string why;
    ASSERT_TRUE(AssimpImport(path, &theirs, &why)) << why;
    const LoadedMesh ours = LoadMesh(path.string());
    const FloatMesh ours_f = OursAsFloats(ours);
    EXPECT_EQ(ours.report.triangles, theirs.triangles.size());
    EXPECT_EQ(ours_f.vertices.size(), theirs.vertices.size());
    if (!c.exact) {
      ASSERT_EQ(ours_f.triangles.size(), theirs.triangles.size());
      EXPECT_LE(LargestUlpsApart(ours_f, theirs), 1u);
    } else {
      EXPECT_EQ(SortedTriangles(ours_f), SortedTriangles(theirs));
      EXPECT_EQ(LargestUlpsApart(ours_f, theirs), 0u);
      std::size_t not_float = 0;
      for (double v : ours.vertices) not_float += static_cast<double>(static_cast<float>(v)) != v;
      EXPECT_EQ(not_float, 0u);
      EXPECT_EQ(ours.report.vertices, theirs.vertices.size());
    }
  }
#endif
}

// The folder of files that once broke Assimp's importers: empty files of many formats, counts made
// to exhaust memory, indices out of range. Each is refused with a message naming it, or read where
// only something beside the geometry is wrong (the sanitizer build runs this too).
struct InvalidCase {
  const char* file;
  const char* refusal;  // nullptr: read, the same triangles as Assimp's import
};
const InvalidCase kInvalid[] = {
    {"OutOfMemory.off", ":2: vertex count: 353535235358 is outside"},
    {"empty.3ds", "is empty"},
    {"empty.ase", "is empty"},
    {"empty.lwo", "is empty"},
    {"empty.md5mesh", "is empty"},
    {"empty.obj", "is empty"},
    {"empty.off", "is empty"},
    {"empty.ply", "is empty"},
    {"empty.raw", "is empty"},
    {"empty.smd", "is empty"},
    {"empty.x", "is empty"},
    {"emptyIrrMesh.xml", "Unable to read a mesh"},  // through Assimp: no mesh in the XML
    {"malformed.obj", ":23: vertex index 12 is outside 1..8"},
    {"malformed2.obj", nullptr},  // a material that does not exist; OBJ materials are not read
    {"readme.txt", "No suitable reader"},  // the folder's description, through Assimp
};

TEST(AssimpTestModels, InvalidFolderRefusedNamingEachFile) {
  SKIP_WITHOUT(kModels / "invalid", "assimp-testmodels");
  std::set<std::string> listed;
  for (const InvalidCase& c : kInvalid) listed.insert(c.file);
  EXPECT_EQ(FilesIn(kModels / "invalid"), listed);
  for (const InvalidCase& c : kInvalid) {
    SCOPED_TRACE(c.file);
    const fs::path path = kModels / "invalid" / c.file;
    ASSERT_TRUE(fs::is_regular_file(path));
    const bool through_assimp = std::string(c.file) == "emptyIrrMesh.xml" || std::string(c.file) == "readme.txt";
    if (through_assimp && !pqp::mesh::HaveAssimp()) {
      ExpectRefusedNamingTheFile(path, "this format needs");
    } else if (c.refusal != nullptr) {
      ExpectRefusedNamingTheFile(path, c.refusal);
    } else {
      const LoadedMesh ours = LoadMesh(path.string());
      EXPECT_GT(ours.report.triangles, 0u);
#ifdef PQP_TEST_HAVE_ASSIMP
      FloatMesh theirs;
      std::string why;
      ASSERT_TRUE(AssimpImport(path, &theirs, &why)) << why;
      const FloatMesh ours_f = OursAsFloats(ours);
      EXPECT_EQ(ours_f.vertices.size(), theirs.vertices.size());
      EXPECT_EQ(SortedTriangles(ours_f), SortedTriangles(theirs));
#endif
    }
  }
}

// CGAL's demo meshes: what an edge count written here says of each, against the loader's report.
// An edge is used by the triangles that have it as a side (a triangle with a repeated corner has no
// sides); closed means every edge is used by two triangles, once in each direction.
struct EdgeCount {
  std::size_t boundary = 0;
  std::size_t non_manifold = 0;
  std::size_t inconsistent = 0;
  std::size_t components = 0;
  bool closed = false;
  long double volume = 0;  // six times the enclosed volume, from the origin
};

EdgeCount CountEdges(const LoadedMesh& mesh) {
  struct Uses {
    int forward = 0;  // lower index to higher
    int backward = 0;
  };
  std::map<std::pair<std::int32_t, std::int32_t>, Uses> edges;
  std::map<std::int32_t, std::vector<std::size_t>> triangles_of;
  const std::size_t m = mesh.triangles.size() / 3;
  EdgeCount count;
  for (std::size_t t = 0; t < m; ++t) {
    const std::int32_t* c = &mesh.triangles[3 * t];
    for (int k = 0; k < 3; ++k) triangles_of[c[k]].push_back(t);
    long double p[3][3];
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) p[k][a] = mesh.vertices[3 * static_cast<std::size_t>(c[k]) + a];
    }
    count.volume += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) +
                    p[0][1] * (p[1][2] * p[2][0] - p[1][0] * p[2][2]) +
                    p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    if (c[0] == c[1] || c[1] == c[2] || c[2] == c[0]) continue;
    for (int k = 0; k < 3; ++k) {
      const std::int32_t from = c[k];
      const std::int32_t to = c[(k + 1) % 3];
      Uses& uses = edges[{std::min(from, to), std::max(from, to)}];
      (from < to ? uses.forward : uses.backward) += 1;
    }
  }
  for (const auto& [edge, uses] : edges) {
    const int total = uses.forward + uses.backward;
    if (total == 1) ++count.boundary;
    if (total >= 3) ++count.non_manifold;
    if (total == 2 && uses.forward != 1) ++count.inconsistent;
  }
  count.closed = !edges.empty() && count.boundary == 0 && count.non_manifold == 0 && count.inconsistent == 0;
  // Components: triangles sharing a vertex, walked from each vertex not yet reached.
  std::set<std::int32_t> reached;
  for (const auto& [start, unused] : triangles_of) {
    if (!reached.insert(start).second) continue;
    ++count.components;
    std::vector<std::int32_t> stack = {start};
    while (!stack.empty()) {
      const std::int32_t v = stack.back();
      stack.pop_back();
      for (std::size_t t : triangles_of[v]) {
        for (int k = 0; k < 3; ++k) {
          if (reached.insert(mesh.triangles[3 * t + k]).second) stack.push_back(mesh.triangles[3 * t + k]);
        }
      }
    }
  }
  return count;
}

// Closed meshes whose files wind their faces inward (a negative volume), as CGAL ships them.
const char* const kInward[] = {"beam.off", "ellipe0.003.off", "tetrahedron.off"};
// Files refused, with why.
struct CgalRefused {
  const char* file;
  const char* refusal;
  const char* why;
};
const CgalRefused kCgalRefused[] = {
    {"b9.ply", "has no triangles", "a point cloud: vertices and no faces"},
};
// Files the checks below lean on, which must be there: closed and open, with and without
// polygons, one non-manifold, some wound inconsistently.
const char* const kCgalExpected[] = {"bunny00.off", "cube_quad.off", "open_cube.off", "diplodocus.off",
                                     "tet-shuffled.off", "blobby_3cc.off", "sphere.stl", "pig.stl",
                                     "colored_tetra.ply"};

TEST(CgalMeshes, ClosedOnesOutwardAndEdgeCountsAsCountedHere) {
  const fs::path folder = PQP_CGAL_MESHES;
  if (folder.empty()) GTEST_SKIP() << "libcgal-demo is not installed (scripts/install-deps installs it)";
  for (const char* file : kCgalExpected) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  for (const char* file : kInward) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  std::map<std::string, const CgalRefused*> refused;
  for (const CgalRefused& c : kCgalRefused) refused[c.file] = &c;
  const std::set<std::string> inward(std::begin(kInward), std::end(kInward));

  std::size_t closed = 0, open = 0, non_manifold = 0, inconsistent = 0, off_files = 0;
  for (const std::string& name : FilesIn(folder)) {
    const std::string ext = fs::path(name).extension().string();
    if (ext != ".off" && ext != ".ply" && ext != ".stl") continue;
    off_files += ext == ".off";
    SCOPED_TRACE(name);
    const fs::path path = folder / name;
    if (refused.count(name)) {
      SCOPED_TRACE(refused[name]->why);
      ExpectRefusedNamingTheFile(path, refused[name]->refusal);
      continue;
    }
    LoadedMesh mesh;
    try {
      mesh = LoadMesh(path.string());
    } catch (const MeshError& e) {
      ADD_FAILURE() << "refused: " << e.what();
      continue;
    }
    const EdgeCount count = CountEdges(mesh);
    const pqp::mesh::MeshReport& r = mesh.report;
    EXPECT_EQ(r.triangles, mesh.triangles.size() / 3);
    EXPECT_EQ(r.boundary_edges, count.boundary);
    EXPECT_EQ(r.non_manifold_edges, count.non_manifold);
    EXPECT_EQ(r.inconsistent_edges, count.inconsistent);
    EXPECT_EQ(r.components, count.components);
    EXPECT_EQ(r.closed, count.closed);
    if (count.closed) {
      ++closed;
      // The same volume, summed here from the origin in long double.
      EXPECT_NEAR(static_cast<long double>(r.volume), count.volume / 6, 1e-9L * std::fabs(count.volume / 6));
      if (inward.count(name)) {
        EXPECT_LT(r.volume, 0);
      } else {
        EXPECT_GT(r.volume, 0);
      }
    } else {
      EXPECT_EQ(r.volume, 0);
      EXPECT_FALSE(inward.count(name)) << "listed as closed and inward";
      ++open;
      non_manifold += count.non_manifold > 0;
      inconsistent += count.inconsistent > 0;
    }
  }
  EXPECT_GE(off_files, 100u);
  // Both kinds, and the faults, are among them: the counts above are not all zero.
  EXPECT_GT(closed, 50u);
  EXPECT_GT(open, 30u);
  EXPECT_GE(non_manifold, 1u);
  EXPECT_GE(inconsistent, 4u);
}

}  // namespace
