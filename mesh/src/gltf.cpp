// glTF 2.0 and GLB through tinygltf. Its implementation is compiled here, without image decoding
// (textures are irrelevant to geometry, and a decoder is one more parser facing hostile bytes).
// tinygltf checks the JSON and the buffers' sizes; every accessor this reader uses is checked again
// here (type, component type, count, offset, stride, bounds) before a byte of it is read.
#include "backends.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifdef PQP_HAVE_TINYGLTF
// The implementations of tinygltf and of its JSON library are compiled into this archive, so their
// names are put inside pqp: a program that links its own tinygltf or nlohmann-json beside this
// library then holds two distinct sets of symbols, not one definition twice (header names in
// #include <...> are not expanded, so only the code's own references are renamed).
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#define tinygltf pqp::gltf_impl
#define nlohmann pqp::json_impl
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>
#undef TINYGLTF_IMPLEMENTATION
#undef nlohmann
#undef tinygltf
#endif

namespace pqp::mesh::detail {

#ifndef PQP_HAVE_TINYGLTF

LoadedMesh ReadGltf(const std::string& path, const std::string&, bool) {
  throw MeshError(path + ": this build reads no glTF (it was built without libtinygltf-dev)");
}

#else

namespace {

namespace tinygltf = ::pqp::gltf_impl;

// A column-major 4x4 affine transform, as glTF writes its node matrices.
struct Affine {
  double m[16];
};

Affine Identity() {
  Affine a{};
  a.m[0] = a.m[5] = a.m[10] = a.m[15] = 1;
  return a;
}

Affine Multiply(const Affine& a, const Affine& b) {
  Affine c{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a.m[k * 4 + row] * b.m[col * 4 + k];
      c.m[col * 4 + row] = s;
    }
  }
  return c;
}

class Reader {
 public:
  Reader(const std::string& path, const tinygltf::Model& model) : path_(path), model_(model) {}

  LoadedMesh Read() {
    if (model_.scenes.empty()) {
      // No scene: every node that is no other node's child is a root.
      std::vector<char> is_child(model_.nodes.size(), 0);
      for (const tinygltf::Node& node : model_.nodes) {
        for (int child : node.children) {
          if (child >= 0 && static_cast<std::size_t>(child) < is_child.size()) is_child[child] = 1;
        }
      }
      for (std::size_t n = 0; n < model_.nodes.size(); ++n) {
        if (!is_child[n]) VisitNode(static_cast<int>(n), Identity(), 0);
      }
    } else if (model_.defaultScene >= 0) {
      if (static_cast<std::size_t>(model_.defaultScene) >= model_.scenes.size()) {
        Fail("the default scene " + std::to_string(model_.defaultScene) + " does not exist");
      }
      VisitScene(model_.scenes[model_.defaultScene]);
    } else {
      for (const tinygltf::Scene& scene : model_.scenes) VisitScene(scene);
    }
    if (out_.triangles.empty()) Fail("no triangles in the scene");
    out_.report.format = "gltf";
    return std::move(out_);
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const { throw MeshError(path_ + ": " + what); }

  std::string MeshName(int mesh) const {
    const std::string& name = model_.meshes[mesh].name;
    return "mesh " + std::to_string(mesh) + (name.empty() ? "" : " '" + name + "'");
  }

  void VisitScene(const tinygltf::Scene& scene) {
    for (int node : scene.nodes) VisitNode(node, Identity(), 0);
  }

  void VisitNode(int index, const Affine& parent, std::size_t depth) {
    if (index < 0 || static_cast<std::size_t>(index) >= model_.nodes.size()) {
      Fail("node " + std::to_string(index) + " does not exist");
    }
    // A node hierarchy is a forest; a path longer than the node count has gone round a cycle.
    if (depth >= model_.nodes.size()) Fail("node " + std::to_string(index) + " is its own ancestor");
    const tinygltf::Node& node = model_.nodes[index];
    const Affine world = Multiply(parent, Local(index, node));
    if (node.mesh >= 0) {
      if (static_cast<std::size_t>(node.mesh) >= model_.meshes.size()) {
        Fail("node " + std::to_string(index) + ": mesh " + std::to_string(node.mesh) + " does not exist");
      }
      AddMesh(node.mesh, world);
    }
    for (int child : node.children) VisitNode(child, world, depth + 1);
  }

  Affine Local(int index, const tinygltf::Node& node) const {
    const std::string where = "node " + std::to_string(index);
    if (node.matrix.size() == 16) {
      Affine a{};
      for (int i = 0; i < 16; ++i) a.m[i] = node.matrix[i];
      for (double v : a.m) {
        if (!std::isfinite(v)) Fail(where + ": its matrix is not finite");
      }
      return a;
    }
    if (!node.matrix.empty()) Fail(where + ": a matrix of " + std::to_string(node.matrix.size()) + " numbers");
    auto check = [&](const std::vector<double>& v, std::size_t n, const char* what) {
      if (!v.empty() && v.size() != n) Fail(where + ": a " + what + " of " + std::to_string(v.size()) + " numbers");
      for (double x : v) {
        if (!std::isfinite(x)) Fail(where + ": its " + what + " is not finite");
      }
    };
    check(node.translation, 3, "translation");
    check(node.rotation, 4, "rotation");
    check(node.scale, 3, "scale");
    // T * R * S, the order glTF prescribes; the quaternion is (x, y, z, w) and used as written
    // (glTF requires it unit).
    double x = 0, y = 0, z = 0, w = 1;
    if (!node.rotation.empty()) {
      x = node.rotation[0];
      y = node.rotation[1];
      z = node.rotation[2];
      w = node.rotation[3];
    }
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w),     2 * (x * z - y * w),
                         2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w),
                         2 * (x * z + y * w),     2 * (y * z - x * w),     1 - 2 * (x * x + y * y)};
    double s[3] = {1, 1, 1};
    if (!node.scale.empty()) {
      for (int i = 0; i < 3; ++i) s[i] = node.scale[i];
    }
    Affine a = Identity();
    for (int col = 0; col < 3; ++col) {
      for (int row = 0; row < 3; ++row) a.m[col * 4 + row] = r[col * 3 + row] * s[col];
    }
    if (!node.translation.empty()) {
      for (int i = 0; i < 3; ++i) a.m[12 + i] = node.translation[i];
    }
    return a;
  }

  // The bytes of an accessor's elements after every bound is checked: element i starts at
  // base + i * stride and has `element_size` bytes inside its buffer view and buffer.
  struct View {
    const unsigned char* base;
    std::size_t stride;
    std::size_t count;
  };

  View Elements(int accessor_index, const std::string& where, std::size_t element_size) const {
    const tinygltf::Accessor& acc = model_.accessors[accessor_index];
    if (acc.sparse.isSparse) Fail(where + ": sparse accessors are not read");
    if (acc.bufferView < 0 || static_cast<std::size_t>(acc.bufferView) >= model_.bufferViews.size()) {
      Fail(where + ": accessor " + std::to_string(accessor_index) + " has no buffer view");
    }
    const tinygltf::BufferView& view = model_.bufferViews[acc.bufferView];
    if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model_.buffers.size()) {
      Fail(where + ": buffer view " + std::to_string(acc.bufferView) + " has no buffer");
    }
    const std::vector<unsigned char>& data = model_.buffers[view.buffer].data;
    const std::size_t stride = view.byteStride == 0 ? element_size : view.byteStride;
    if (stride < element_size) {
      Fail(where + ": byteStride " + std::to_string(view.byteStride) + " is shorter than an element of " +
           std::to_string(element_size) + " bytes");
    }
    if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) {
      Fail(where + ": buffer view " + std::to_string(acc.bufferView) + " runs past the end of its buffer");
    }
    if (acc.count == 0) return {nullptr, stride, 0};
    // Both in the view: the accessor's start, and its last element's end; divided, not multiplied,
    // so that no count overflows.
    const std::size_t room = view.byteLength;
    if (acc.byteOffset > room || element_size > room - acc.byteOffset ||
        (acc.count - 1) > (room - acc.byteOffset - element_size) / stride) {
      Fail(where + ": accessor " + std::to_string(accessor_index) + " (" + std::to_string(acc.count) +
           " elements) runs past the end of buffer view " + std::to_string(acc.bufferView));
    }
    return {data.data() + view.byteOffset + acc.byteOffset, stride, acc.count};
  }

  void AddMesh(int mesh_index, const Affine& world) {
    const tinygltf::Mesh& mesh = model_.meshes[mesh_index];
    for (std::size_t p = 0; p < mesh.primitives.size(); ++p) {
      const tinygltf::Primitive& prim = mesh.primitives[p];
      const std::string where = MeshName(mesh_index) + " primitive " + std::to_string(p);
      const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
      if (mode != TINYGLTF_MODE_TRIANGLES) {
        Fail(where + ": primitive mode " + std::to_string(mode) + " is not triangles (mode 4), not read");
      }
      const auto found = prim.attributes.find("POSITION");
      if (found == prim.attributes.end()) Fail(where + ": no POSITION attribute");
      const int pos = found->second;
      if (pos < 0 || static_cast<std::size_t>(pos) >= model_.accessors.size()) {
        Fail(where + ": POSITION accessor " + std::to_string(pos) + " does not exist");
      }
      const tinygltf::Accessor& pos_acc = model_.accessors[pos];
      if (pos_acc.type != TINYGLTF_TYPE_VEC3 || pos_acc.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT) {
        Fail(where + ": POSITION is not VEC3 of FLOAT");
      }
      const View positions = Elements(pos, where + " POSITION", 3 * sizeof(float));
      // Under no transform the floats are taken as they are: 1 * x + 0 * y would turn -0 into +0.
      const Affine identity = Identity();
      const bool placed = !std::equal(std::begin(world.m), std::end(world.m), std::begin(identity.m));
      const std::size_t first_vertex = out_.vertices.size() / 3;
      if (positions.count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - first_vertex) {
        Fail(where + ": more vertices than a 32-bit index holds");
      }
      for (std::size_t i = 0; i < positions.count; ++i) {
        float c[3];
        std::memcpy(c, positions.base + i * positions.stride, sizeof c);
        for (float v : c) {
          if (!std::isfinite(v)) Fail(where + ": POSITION " + std::to_string(i) + " is not finite");
        }
        for (int row = 0; row < 3; ++row) {
          const double v = !placed ? static_cast<double>(c[row])
                                   : world.m[row] * c[0] + world.m[4 + row] * c[1] + world.m[8 + row] * c[2] +
                                         world.m[12 + row];
          if (!std::isfinite(v)) Fail(where + ": POSITION " + std::to_string(i) + " is not finite once transformed");
          out_.vertices.push_back(v);
        }
      }

      std::vector<std::uint32_t> indices;
      if (prim.indices >= 0) {
        if (static_cast<std::size_t>(prim.indices) >= model_.accessors.size()) {
          Fail(where + ": index accessor " + std::to_string(prim.indices) + " does not exist");
        }
        const tinygltf::Accessor& idx_acc = model_.accessors[prim.indices];
        std::size_t size = 0;
        switch (idx_acc.componentType) {
          case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: size = 1; break;
          case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: size = 2; break;
          case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: size = 4; break;
          default: Fail(where + ": indices are not unsigned bytes, shorts or ints");
        }
        if (idx_acc.type != TINYGLTF_TYPE_SCALAR) Fail(where + ": indices are not SCALAR");
        const View view = Elements(prim.indices, where + " indices", size);
        indices.resize(view.count);
        for (std::size_t i = 0; i < view.count; ++i) {
          const unsigned char* e = view.base + i * view.stride;
          std::uint32_t v = 0;
          if (size == 1) {
            v = e[0];
          } else if (size == 2) {
            std::uint16_t s;
            std::memcpy(&s, e, 2);
            v = s;
          } else {
            std::memcpy(&v, e, 4);
          }
          if (v >= positions.count) {
            Fail(where + ": index " + std::to_string(i) + " is " + std::to_string(v) + ", past the " +
                 std::to_string(positions.count) + " vertices");
          }
          indices[i] = v;
        }
      } else {
        indices.resize(positions.count);
        for (std::size_t i = 0; i < positions.count; ++i) indices[i] = static_cast<std::uint32_t>(i);
      }
      if (indices.size() % 3 != 0) {
        Fail(where + ": " + std::to_string(indices.size()) + " indices, not a whole number of triangles");
      }
      for (std::size_t i = 0; i < indices.size(); i += 3) {
        for (int k = 0; k < 3; ++k) out_.triangles.push_back(static_cast<std::int32_t>(first_vertex + indices[i + k]));
        out_.face_of_triangle.push_back(static_cast<std::int32_t>(out_.face_of_triangle.size()));
      }
    }
  }

  const std::string& path_;
  const tinygltf::Model& model_;
  LoadedMesh out_;
};

// Images are kept undecoded: geometry never needs them.
bool SkipImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  return true;
}

// External buffers only from regular files: a URI naming a directory or a device is refused, not read.
bool ReadRegularFile(std::vector<unsigned char>* out, std::string* err, const std::string& file, void* user) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (err) *err += "'" + file + "' is not a regular file\n";
    return false;
  }
  return tinygltf::ReadWholeFile(out, err, file, user);
}

bool NoWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "writing is not allowed\n";
  return false;
}

// glTF 1.0, which this reader does not read and Assimp does: a GLB container of version 1, or JSON
// whose asset.version is "1.x" (or the number 1, as some 1.0 exporters wrote it).
bool IsGltf1(const std::string& bytes, bool binary) {
  if (binary) {
    if (bytes.size() < 8) return false;
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 4, 4);
    return version == 1;
  }
  using Json = ::pqp::json_impl::json;
  const Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  const auto asset = doc.find("asset");
  if (asset == doc.end() || !asset->is_object()) return false;
  const auto version = asset->find("version");
  if (version == asset->end()) return false;
  if (version->is_string()) return version->get_ref<const std::string&>().rfind("1.", 0) == 0;
  return version->is_number() && version->get<double>() == 1;
}

std::string FirstLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::replace(text.begin(), text.end(), '\n', ';');
  return text;
}

}  // namespace

LoadedMesh ReadGltf(const std::string& path, const std::string& bytes, bool binary) {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(SkipImage, nullptr);
  loader.SetFsCallbacks({tinygltf::FileExists, tinygltf::ExpandFilePath, ReadRegularFile, NoWrite, nullptr});
  loader.SetStoreOriginalJSONForExtrasAndExtensions(false);
  const std::size_t slash = path.find_last_of('/');
  const std::string base_dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  tinygltf::Model model;
  std::string err, warn;
  bool ok = false;
  if (bytes.size() > std::numeric_limits<unsigned int>::max()) throw MeshError(path + ": a glTF file over 4 GiB");
  try {
    if (binary) {
      ok = loader.LoadBinaryFromMemory(&model, &err, &warn, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<unsigned int>(bytes.size()), base_dir);
    } else {
      ok = loader.LoadASCIIFromString(&model, &err, &warn, bytes.data(), static_cast<unsigned int>(bytes.size()),
                                      base_dir);
    }
  } catch (const std::exception& e) {
    // The JSON library throws for some malformed documents that tinygltf does not catch.
    err = std::string("not a glTF 2.0 file: ") + e.what();
    ok = false;
  }
  const bool version2 = ok && model.asset.version.rfind("2.", 0) == 0;
  // glTF 1.0 is another format, with its own layout of meshes and buffers: Assimp's to read.
  if (!version2 && IsGltf1(bytes, binary)) return ReadWithAssimp(path);
  if (!ok) throw MeshError(path + ": " + (err.empty() ? std::string("not a glTF 2.0 file") : FirstLine(err)));
  if (!version2) throw MeshError(path + ": glTF version \"" + model.asset.version + "\", not 2.x, not read");
  for (const std::string& ext : model.extensionsRequired) {
    // Geometry compressed by an extension (Draco, meshopt) is not in the accessors this reader reads.
    if (ext == "KHR_draco_mesh_compression" || ext == "EXT_meshopt_compression" || ext == "KHR_mesh_quantization") {
      throw MeshError(path + ": requires the extension " + ext + ", not read");
    }
  }
  LoadedMesh mesh = Reader(path, model).Read();
  mesh.report.format = binary ? "glb" : "gltf";
  return mesh;
}

#endif

}  // namespace pqp::mesh::detail
