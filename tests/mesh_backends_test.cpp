// The glTF and Assimp backends against files no one here wrote: the test models Assimp ships
// (assimp-testmodels) and the meshes of CGAL's demos (libcgal-demo). Every triangle is compared
// with Assimp's own import of the same file, and every hostile file must be refused by message.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "backends.h"
#include "mesh/load_mesh.h"

namespace fs = std::filesystem;
using pqp::mesh::LoadedMesh;
using pqp::mesh::MeshError;

namespace {

const fs::path kModels = "/usr/share/assimp/models";

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ours, read the way LoadMesh reads a glTF file: its bytes, binary by extension.
LoadedMesh ReadGltfFile(const fs::path& path) {
  const bool binary = path.extension() == ".glb";
  return pqp::mesh::detail::ReadGltf(path.string(), ReadBytes(path), binary);
}

// A triangle as nine floats, turned to start at its smallest corner so that the same triangle
// compares equal whichever corner a reader starts at, while its orientation still counts.
using FloatTriangle = std::array<float, 9>;

FloatTriangle Canonical(std::array<std::array<float, 3>, 3> c) {
  int first = 0;
  for (int k = 1; k < 3; ++k) {
    if (c[k] < c[first]) first = k;
  }
  FloatTriangle t;
  for (int k = 0; k < 3; ++k) {
    for (int a = 0; a < 3; ++a) t[k * 3 + a] = c[(first + k) % 3][a];
  }
  return t;
}

// Ours, each coordinate rounded to float as Assimp stores it.
std::vector<FloatTriangle> TrianglesOf(const LoadedMesh& mesh) {
  std::vector<FloatTriangle> out;
  for (std::size_t t = 0; t + 2 < mesh.triangles.size(); t += 3) {
    std::array<std::array<float, 3>, 3> c;
    for (int k = 0; k < 3; ++k) {
      for (int a = 0; a < 3; ++a) c[k][a] = static_cast<float>(mesh.vertices[3 * mesh.triangles[t + k] + a]);
    }
    out.push_back(Canonical(c));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Assimp's import with triangulation and pre-transformed vertices; points and lines left out.
bool AssimpTriangles(const fs::path& path, std::vector<FloatTriangle>* out) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(path.string(), aiProcess_Triangulate | aiProcess_PreTransformVertices);
  if (scene == nullptr) return false;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) continue;
      std::array<std::array<float, 3>, 3> c;
      for (int k = 0; k < 3; ++k) {
        const aiVector3D& p = mesh->mVertices[face.mIndices[k]];
        c[k] = {p.x, p.y, p.z};
      }
      out->push_back(Canonical(c));
    }
  }
  std::sort(out->begin(), out->end());
  return true;
}

// The same triangles, each coordinate within `tolerance` times the largest coordinate's magnitude
// (0: bit for bit). With a tolerance, each of ours is matched to an unused one of theirs whose
// first corner lies within reach, found through a list sorted on its x.
bool SameTriangles(const std::vector<FloatTriangle>& ours, const std::vector<FloatTriangle>& theirs,
                   double tolerance) {
  if (ours.size() != theirs.size()) return false;
  if (tolerance == 0) return ours == theirs;
  double scale = 1;
  for (const FloatTriangle& t : theirs) {
    for (float v : t) scale = std::max(scale, std::fabs(static_cast<double>(v)));
  }
  const double reach = scale * tolerance;
  auto close = [reach](const FloatTriangle& a, const FloatTriangle& b, int shift) {
    for (int i = 0; i < 9; ++i) {
      if (std::fabs(static_cast<double>(a[i]) - b[(i + 3 * shift) % 9]) > reach) return false;
    }
    return true;
  };
  // Last-bit differences can change which corner sorts first, so every rotation of each of theirs
  // is a candidate, keyed on the x of that rotation's first corner.
  std::vector<std::pair<float, std::size_t>> by_x;
  for (std::size_t t = 0; t < theirs.size(); ++t) {
    for (int k = 0; k < 3; ++k) by_x.push_back({theirs[t][3 * k], t * 3 + k});
  }
  std::sort(by_x.begin(), by_x.end());
  std::vector<char> used(theirs.size(), 0);
  for (const FloatTriangle& t : ours) {
    auto it = std::lower_bound(by_x.begin(), by_x.end(), std::make_pair(static_cast<float>(t[0] - reach), std::size_t{0}));
    bool found = false;
    for (; it != by_x.end() && it->first <= t[0] + reach; ++it) {
      const std::size_t index = it->second / 3;
      const int shift = static_cast<int>(it->second % 3);
      if (!used[index] && close(t, theirs[index], shift)) {
        used[index] = 1;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

#define SKIP_WITHOUT_MODELS()                                                                      \
  if (!fs::exists(kModels)) GTEST_SKIP() << kModels << " is missing: install assimp-testmodels " \
                                                       "(scripts/install-deps does)"

struct GltfCase {
  const char* file;
  std::size_t triangles;
  // 0: every coordinate equal to Assimp's once rounded to float. Files with node transforms: Assimp
  // multiplies its matrices in float, ours in double, so they agree to float rounding only.
  double tolerance;
};
const GltfCase kGltfCases[] = {
    {"glTF2/BoxTextured-glTF/BoxTextured.gltf", 12, 0},
    {"glTF2/BoxTextured-glTF-Binary/BoxTextured.glb", 12, 0},
    {"glTF2/BoxTextured-glTF-Embedded/BoxTextured.gltf", 12, 0},
    {"glTF2/BoxTextured-glTF-pbrSpecularGlossiness/BoxTextured.gltf", 12, 0},
    {"glTF2/BoxTextured-glTF-techniqueWebGL/BoxTextured.gltf", 12, 0},
    {"glTF2/BoxTexcoords-glTF/boxTexcoords.gltf", 12, 0},
    {"glTF2/BoxBadNormals-glTF-Binary/BoxBadNormals.glb", 12, 0},
    {"glTF2/cameras/Cameras.gltf", 2, 0},
    {"glTF2/simple_skin/simple_skin.gltf", 8, 0},
    {"glTF2/ClearCoat-glTF/ClearCoatTest.gltf", 37116, 0},
    {"glTF2/glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf", 12, 1e-6},
    {"glTF2/textureTransform/TextureTransformTest.gltf", 24, 1e-6},
    {"glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb", 121496, 1e-6},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_06.gltf", 2, 0},  // no indices
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_13.gltf", 2, 0},  // int indices
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_14.gltf", 2, 0},  // byte indices
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_15.gltf", 2, 0},  // short indices
};

TEST(GltfReader, SameTrianglesAsAssimpImport) {
  SKIP_WITHOUT_MODELS();
  for (const GltfCase& c : kGltfCases) {
    SCOPED_TRACE(c.file);
    const fs::path path = kModels / c.file;
    const LoadedMesh mesh = ReadGltfFile(path);
    EXPECT_EQ(mesh.report.format, path.extension() == ".glb" ? "glb" : "gltf");
    ASSERT_EQ(mesh.triangles.size(), 3 * c.triangles);
    ASSERT_EQ(mesh.face_of_triangle.size(), c.triangles);
    for (std::size_t t = 0; t < c.triangles; ++t) ASSERT_EQ(mesh.face_of_triangle[t], static_cast<std::int32_t>(t));
    for (std::int32_t v : mesh.triangles) ASSERT_LT(static_cast<std::size_t>(v), mesh.vertices.size() / 3);
    std::vector<FloatTriangle> theirs;
    ASSERT_TRUE(AssimpTriangles(path, &theirs));
    EXPECT_TRUE(SameTriangles(TrianglesOf(mesh), theirs, c.tolerance));
  }
}

// A node's matrix, or its translation, rotation and scale, composed down the hierarchy: a unit
// triangle under a parent translated by (10, 0, 0) and a child rotated a quarter turn about z and
// scaled by 2, then the same child placed by the equivalent column-major matrix.
TEST(GltfReader, NodeTransformsComposeDownTheHierarchy) {
  // Three float corners (0,0,0), (1,0,0), (0,1,0), base64.
  const std::string buffer = "data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA";
  const std::string head = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],)"
                           R"("buffers":[{"byteLength":36,"uri":")" + buffer + R"("}],)"
                           R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
                           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
                           R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)";
  const std::string trs = head + R"("nodes":[{"translation":[10,0,0],"children":[1]},)"
                                 R"({"mesh":0,"rotation":[0,0,0.7071067811865476,0.7071067811865476],"scale":[2,2,2]}]})";
  const std::string matrix = head + R"("nodes":[{"translation":[10,0,0],"children":[1]},)"
                                    R"({"mesh":0,"matrix":[0,2,0,0, -2,0,0,0, 0,0,2,0, 0,0,0,1]}]})";
  const double expected[9] = {10, 0, 0, 10, 2, 0, 8, 0, 0};
  for (const std::string& json : {trs, matrix}) {
    const LoadedMesh mesh = pqp::mesh::detail::ReadGltf("/tmp/inline.gltf", json, false);
    ASSERT_EQ(mesh.vertices.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(mesh.vertices[i], expected[i], 1e-12) << i;
    EXPECT_EQ(mesh.triangles, (std::vector<std::int32_t>{0, 1, 2}));
  }
}

// A mesh under no transform keeps its floats bit for bit: -0, the smallest subnormal, the largest
// float, the sign of zero in every place.
TEST(GltfReader, UntransformedFloatsKeptBitForBit) {
  const std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
                           R"("buffers":[{"byteLength":36,"uri":"data:application/octet-stream;base64,)"
                           R"(AAAAgAEAAAD//39/AACAPwAAAAAAAAAAAAAAAAAAgD8AAACA"}],)"
                           R"("bufferViews":[{"buffer":0,"byteLength":36}],)"
                           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
                           R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})";
  const LoadedMesh mesh = pqp::mesh::detail::ReadGltf("/tmp/floats.gltf", json, false);
  const float expected[9] = {-0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                             1, 0, 0, 0, 1, -0.0f};
  ASSERT_EQ(mesh.vertices.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    const double want = expected[i];
    EXPECT_EQ(std::memcmp(&mesh.vertices[i], &want, sizeof want), 0) << i << ": " << mesh.vertices[i];
  }
}

// Hostile or unusable glTF files: each refused with a message naming the file and what is wrong.
struct RefusedCase {
  const char* file;
  const char* message;
};
const RefusedCase kRefusedGltf[] = {
    {"glTF2/IndexOutOfRange/IndexOutOfRange.gltf", "index 0 is 255, past the 24 vertices"},
    {"glTF2/IndexOutOfRange/AllIndicesOutOfRange.gltf", "index 0 is 65535, past the 24 vertices"},
    {"glTF2/IncorrectVertexArrays/Cube.gltf", "35 indices, not a whole number of triangles"},
    {"glTF2/BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", "POSITION 0 is not finite"},
    {"glTF2/RecursiveNodes/RecursiveNodes.gltf", "is its own ancestor"},
    {"glTF2/MissingBin/BoxTextured.gltf", "BoxTextured0.bin"},
    {"glTF2/SchemaFailures/sceneWrongType.gltf", "BoxTextured0.bin"},
    {"glTF2/wrongTypes/badArray.gltf", "no triangles in the scene"},
    {"glTF2/TestNoRootNode/NoScene.gltf", "no triangles in the scene"},
    {"glTF2/TestNoRootNode/SceneWithoutNodes.gltf", "no triangles in the scene"},
    {"glTF2/draco/2CylinderEngine.gltf", "bufferView"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_00.gltf", "mesh 0 primitive 0: primitive mode 0"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_01.gltf", "primitive mode 1"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_02.gltf", "primitive mode 2"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_03.gltf", "primitive mode 3"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_04.gltf", "primitive mode 5"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_05.gltf", "primitive mode 6"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_07.gltf", "primitive mode 0"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_08.gltf", "primitive mode 1"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_09.gltf", "primitive mode 2"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_10.gltf", "primitive mode 3"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_11.gltf", "primitive mode 5"},
    {"glTF2/glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_12.gltf", "primitive mode 6"},
};

void ExpectRefused(const std::function<void()>& read, const std::string& path, const std::string& message) {
  try {
    read();
    ADD_FAILURE() << "read without an error";
  } catch (const MeshError& err) {
    const std::string what = err.what();
    EXPECT_EQ(what.rfind(path + ": ", 0), 0u) << what;
    EXPECT_NE(what.find(message), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}

TEST(GltfReader, HostileFilesRefusedWithAMessage) {
  SKIP_WITHOUT_MODELS();
  for (const RefusedCase& c : kRefusedGltf) {
    SCOPED_TRACE(c.file);
    const fs::path path = kModels / c.file;
    ExpectRefused([&] { ReadGltfFile(path); }, path.string(), c.message);
  }
}

// A file that crashed Assimp once and that it now refuses for a texture coordinate set numbered out of
// order (TEXCOORD_1 without TEXCOORD_0): no geometry depends on it, so ours reads its five quads.
TEST(GltfReader, TexcoordAssimpRefusesLeavesTheGeometryIntact) {
  SKIP_WITHOUT_MODELS();
  const fs::path path = kModels / "glTF2/issue_3269/texcoord_crash.gltf";
  std::vector<FloatTriangle> theirs;
  EXPECT_FALSE(AssimpTriangles(path, &theirs));
  const LoadedMesh mesh = pqp::mesh::LoadMesh(path.string());
  EXPECT_EQ(mesh.report.format, "gltf");
  EXPECT_EQ(mesh.report.triangles, 10u);
  EXPECT_EQ(mesh.report.components, 5u);
  EXPECT_EQ(mesh.report.degenerate_faces, 0u);
}

// Wrongly typed fields that no geometry depends on (a material's scale, a name, a texture index):
// the triangles are still those of the well-formed box they were made from.
TEST(GltfReader, WrongTypesOutsideTheGeometryLeaveItIntact) {
  SKIP_WITHOUT_MODELS();
  const auto box = TrianglesOf(ReadGltfFile(kModels / "glTF2/BoxTextured-glTF/BoxTextured.gltf"));
  for (const char* file : {"badNumber.gltf", "badString.gltf", "badUint.gltf", "badObject.gltf", "badExtension.gltf"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(TrianglesOf(ReadGltfFile(kModels / "glTF2/wrongTypes" / file)), box);
  }
}

// Truncations and corruptions of a GLB container: refused, nothing read past the buffer (the
// sanitizer build runs this too).
TEST(GltfReader, TruncatedAndCorruptedGlbRefused) {
  SKIP_WITHOUT_MODELS();
  const fs::path path = kModels / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb";
  const std::string bytes = ReadBytes(path);
  ASSERT_GT(bytes.size(), 100u);
  for (std::size_t keep : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{20}, bytes.size() / 2,
                           bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    EXPECT_THROW(pqp::mesh::detail::ReadGltf(path.string(), bytes.substr(0, keep), true), MeshError);
  }
  // Every byte of the header and the chunk headers set to 0xff in turn: refused, or read with the
  // box's triangles when the change leaves the file valid; never a crash or a read past the buffer.
  const auto box = TrianglesOf(pqp::mesh::detail::ReadGltf(path.string(), bytes, true));
  std::size_t refused = 0;
  for (std::size_t at = 0; at < 28; ++at) {
    SCOPED_TRACE(at);
    std::string broken = bytes;
    broken[at] = static_cast<char>(0xff);
    try {
      EXPECT_EQ(TrianglesOf(pqp::mesh::detail::ReadGltf(path.string(), broken, true)), box);
    } catch (const MeshError& err) {
      EXPECT_EQ(std::string(err.what()).rfind(path.string() + ": ", 0), 0u) << err.what();
      ++refused;
    }
  }
  // The magic, the version, and the JSON chunk's type at least.
  EXPECT_GE(refused, 12u);
}

// glTF 1.0 (JSON whose asset.version is 1.0, or a version-1 GLB) is another format: LoadMesh reads it
// through Assimp, as Assimp imports it; refused with Assimp's word where Assimp cannot use it.
struct Gltf1Case {
  const char* file;
  std::size_t triangles;  // 0: refused, with `refusal` in the message
  const char* refusal;
};
const Gltf1Case kGltf1Cases[] = {
    {"glTF/BoxTextured-glTF/BoxTextured.gltf", 12, nullptr},
    {"glTF/BoxTextured-glTF-Embedded/BoxTextured.gltf", 12, nullptr},
    {"glTF/BoxTextured-glTF-MaterialsCommon/BoxTextured.gltf", 12, nullptr},
    {"glTF/TwoBoxes/TwoBoxes.gltf", 24, nullptr},
    {"glTF/CesiumMilkTruck/CesiumMilkTruck.gltf", 3624, nullptr},  // "version": 1, a number
    {"glTF/IncorrectVertexArrays/Cube_v1.gltf", 0, "points and lines are not read"},
    {"glTF/BoxTextured-glTF-Binary/BoxTextured.glb", 0, "No suitable reader"},
};

TEST(GltfReader, Gltf1ReadThroughAssimp) {
  SKIP_WITHOUT_MODELS();
  for (const Gltf1Case& c : kGltf1Cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = kModels / c.file;
    if (c.refusal != nullptr) {
      ExpectRefused([&] { pqp::mesh::LoadMesh(path.string()); }, path.string(), c.refusal);
      continue;
    }
    const LoadedMesh mesh = pqp::mesh::LoadMesh(path.string());
    EXPECT_EQ(mesh.report.format, "assimp");
    EXPECT_EQ(mesh.report.triangles, c.triangles);
    std::vector<FloatTriangle> theirs;
    ASSERT_TRUE(AssimpTriangles(path, &theirs));
    EXPECT_EQ(TrianglesOf(mesh), theirs);
  }
  // A version this reader does not know is refused by it, naming the version.
  const std::string future = R"({"asset":{"version":"3.0"},"scenes":[],"nodes":[]})";
  ExpectRefused([&] { pqp::mesh::detail::ReadGltf("/tmp/future.gltf", future, false); }, "/tmp/future.gltf",
                "glTF version \"3.0\", not 2.x");
}

// Formats only Assimp reads: Collada above all. The triangles are Assimp's own import's, and the
// files Assimp cannot read are refused by message.
TEST(AssimpBackend, ReadsColladaAsAssimpImportsIt) {
  SKIP_WITHOUT_MODELS();
  ASSERT_TRUE(pqp::mesh::HaveAssimp());
  std::size_t read = 0;
  for (const auto& e : fs::directory_iterator(kModels / "Collada")) {
    const fs::path path = e.path();
    if (path.extension() != ".dae" && path.extension() != ".DAE") continue;
    SCOPED_TRACE(path.string());
    std::vector<FloatTriangle> theirs;
    if (!AssimpTriangles(path, &theirs) || theirs.empty()) continue;
    try {
      const LoadedMesh mesh = pqp::mesh::detail::ReadWithAssimp(path.string());
      EXPECT_EQ(mesh.report.format, "assimp");
      EXPECT_EQ(TrianglesOf(mesh), theirs);
      ++read;
    } catch (const MeshError& err) {
      // Only for a file with points or lines beside its triangles.
      EXPECT_NE(std::string(err.what()).find("points and lines are not read"), std::string::npos) << err.what();
    }
  }
  EXPECT_GE(read, 10u);
}

TEST(AssimpBackend, InvalidFilesAndNonFilesRefused) {
  SKIP_WITHOUT_MODELS();
  // The folder's OFF, PLY and OBJ files are this project's readers' to refuse.
  for (const char* file : {"empty.3ds", "empty.ase", "empty.lwo", "empty.md5mesh", "empty.raw", "empty.smd",
                           "empty.x", "emptyIrrMesh.xml"}) {
    const fs::path path = kModels / "invalid" / file;
    SCOPED_TRACE(path.string());
    ExpectRefused([&] { pqp::mesh::detail::ReadWithAssimp(path.string()); }, path.string(), "");
  }
  ExpectRefused([] { pqp::mesh::detail::ReadWithAssimp("/tmp"); }, "/tmp", "not a regular file");
  ExpectRefused([] { pqp::mesh::detail::ReadWithAssimp("/dev/zero"); }, "/dev/zero", "not a regular file");
  ExpectRefused([] { pqp::mesh::detail::ReadWithAssimp("/nonexistent/x.dae"); }, "/nonexistent/x.dae", "cannot open");
}

}  // namespace
