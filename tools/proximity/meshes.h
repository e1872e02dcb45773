// Meshes read as the viewer reads them, and the magnitudes within which the answers are exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mesh/obj_model.h"
#include "options.h"
#include "pqp/collide.h"
#include "pqp/math.h"

namespace proximity {

/// The magnitudes within which both queries' answers are exact: beyond them products of four lengths
/// in the triangle tests overflow or underflow (measured by scaling the shipped meshes by powers of two
/// until the answers changed; the collision query holds a little further at both ends).
constexpr pqp::Real kExactFrom = 1e-75;
constexpr pqp::Real kExactTo = 1e76;

/// A mesh as a command reads it: the viewer's model, or with --triangulate one whose faces of more
/// than three corners are fanned into triangles, each triangle's id its position.
struct LoadedMesh : pqp::mesh::ObjModel {
  using ObjModel::ObjModel;
  std::size_t polygons = 0;  ///< faces of more than three corners
  /// With --triangulate and polygons: the face each triangle comes from; empty when triangle t is face t.
  std::vector<std::int32_t> face_of_triangle;

  /// The face that triangle id `tri` comes from (id itself when unfanned); -1 stays -1.
  std::int32_t FaceOf(std::int32_t tri) const {
    return tri < 0 || face_of_triangle.empty() ? tri : face_of_triangle[static_cast<std::size_t>(tri)];
  }
};

/// The mesh in `file`, placed (or --raw) and scaled as the options say, its hierarchy built (over the
/// fanned faces with --triangulate). Warns on stderr when it lies outside the exact range, and, without
/// --triangulate, when it has faces of more than three corners; throws UsageError when the file cannot
/// be read.
std::unique_ptr<LoadedMesh> Load(const std::string& file, const Options& o);

/// The two meshes of a two-file command.
struct MeshPair {
  std::unique_ptr<LoadedMesh> first;
  std::unique_ptr<LoadedMesh> second;
};
/// o.files[0] and o.files[1], loaded in that order, so their messages and warnings come in that order.
MeshPair LoadPair(const Options& o);

/// The faces of the pairs found, in their order: the pairs themselves unless a mesh was fanned.
std::vector<std::pair<std::int32_t, std::int32_t>> FacePairs(const pqp::PQP_CollideResult& contacts,
                                                             const MeshPair& meshes);

/// Where a mesh's scale came from: a word for scripts ("default", "file", "option", "raw") and a
/// note for a person.
const char* ScaleSourceName(pqp::mesh::ScaleSource source);
const char* ScaleNote(pqp::mesh::ScaleSource source);

}  // namespace proximity
