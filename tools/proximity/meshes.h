// Meshes read as the viewer reads them, and the magnitudes within which the answers are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/load_mesh.h"
#include "mesh/obj_model.h"
#include "options.h"
#include "pqp/collide.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace proximity {

/// The magnitudes within which both queries' answers are exact: beyond them products of four lengths
/// in the triangle tests overflow or underflow (measured by scaling the shipped meshes by powers of two
/// until the answers changed; the collision query holds a little further at both ends).
constexpr pqp::Real kExactFrom = 1e-75;
constexpr pqp::Real kExactTo = 1e76;

/// A mesh as a command reads it. An OBJ file (named *.obj, or with no extension) is the viewer's
/// model, or with --triangulate one whose faces of more than three corners are fanned into triangles,
/// each triangle's id its position. Any other file is read by LoadMesh as written (welded, fanned,
/// scaled only by --scale) and built over its triangles, triangle t with id t.
struct LoadedMesh {
  /// An OBJ file: the viewer's model, which is also the proximity model.
  std::unique_ptr<pqp::mesh::ObjModel> obj;
  /// Any other file: what LoadMesh read (its triangles and report), and the model built over them.
  std::optional<pqp::mesh::LoadedMesh> file;
  std::unique_ptr<pqp::PQP_Model> built;
  std::size_t polygons = 0;  ///< faces of more than three corners
  /// The face each triangle comes from, when a face was fanned; empty when triangle t is face t.
  std::vector<std::int32_t> face_of_triangle;

  /// The model every query takes.
  pqp::PQP_Model& Model() { return obj != nullptr ? static_cast<pqp::PQP_Model&>(*obj) : *built; }
  const pqp::PQP_Model& Model() const {
    return obj != nullptr ? static_cast<const pqp::PQP_Model&>(*obj) : *built;
  }

  /// The face that triangle id `tri` comes from (id itself when unfanned); -1 stays -1.
  std::int32_t FaceOf(std::int32_t tri) const {
    return tri < 0 || face_of_triangle.empty() ? tri : face_of_triangle[static_cast<std::size_t>(tri)];
  }
};

/// Whether `file` is read as an OBJ file, with the viewer's rules: its extension is "obj" in any
/// case, or it has none (so /dev/null and other names keep the OBJ reader's messages).
bool IsObjFile(const std::string& file);

/// The mesh in `file`, its hierarchy built: an OBJ file placed (or --raw) and scaled as the options
/// say (over the fanned faces with --triangulate), any other file as written, times --scale. Warns on
/// stderr when it lies outside the exact range, and, for an OBJ file without --triangulate, when it has
/// faces of more than three corners; throws UsageError when the file cannot be read.
std::unique_ptr<LoadedMesh> Load(const std::string& file, const Options& o);

/// The two meshes of a two-file command.
struct MeshPair {
  std::unique_ptr<LoadedMesh> first;
  std::unique_ptr<LoadedMesh> second;
};
/// o.files[0] and o.files[1], loaded in that order, so their messages and warnings come in that order.
MeshPair LoadPair(const Options& o);

/// Whether answers name the faces of the files beside the triangle ids: with --triangulate, or when
/// a mesh read by LoadMesh had faces fanned.
bool ShowsFaces(const Options& o, const MeshPair& meshes);

/// The faces of the pairs found, in their order: the pairs themselves unless a mesh was fanned.
std::vector<std::pair<std::int32_t, std::int32_t>> FacePairs(const pqp::PQP_CollideResult& contacts,
                                                             const MeshPair& meshes);

/// Where a mesh's scale came from: a word for scripts ("default", "file", "option", "raw") and a
/// note for a person.
const char* ScaleSourceName(pqp::mesh::ScaleSource source);
const char* ScaleNote(pqp::mesh::ScaleSource source);

}  // namespace proximity
