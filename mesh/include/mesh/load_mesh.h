// Mesh files of every common format, read as written: STL, PLY, OFF, OBJ and glTF/GLB by readers of
// this project, anything else through Assimp where the build has it. Beside the OBJ model, which
// keeps the viewer's reading (placement lines, default scale, first three corners of a face).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pqp/math.h"

namespace pqp::mesh {

/// A file the loader cannot use. what() is one line naming the file and, where there is one, the
/// line ("FILE:LINE: problem"), the element ("FILE: face 12: problem") or the byte offset ("FILE:
/// byte 84: problem").
class MeshError : public std::runtime_error {
 public:
  explicit MeshError(const std::string& message) : std::runtime_error(message) {}
};

/// Which reader reads a file: Auto takes this project's reader for the file's format (by its
/// contents where they tell, else by its extension) and Assimp for the rest; Assimp forces it for
/// every file (MeshError when the build has no Assimp).
enum class MeshBackend { Auto, Assimp };

struct LoadOptions {
  MeshBackend backend = MeshBackend::Auto;
  /// Merge vertices whose three coordinates are bit-identical (STL stores each triangle's corners
  /// apart). Nothing else is merged: no tolerance, no -0 with +0.
  bool weld = true;
  /// Every coordinate multiplied by it after reading; none: as written.
  std::optional<Real> scale;
  /// Threads the reading, welding and report of a large mesh may use, as BuildOptions counts them:
  /// 0 every core, 1 the caller's thread only; the mesh and report are the same at every count.
  /// Negative: MeshError.
  int threads = 0;
};

/// What a mesh is. Edge counts are over undirected edges of the loaded triangles.
struct MeshReport {
  std::string format;                ///< "stl-binary", "stl-ascii", "ply-ascii", "ply-binary-le",
                                     ///< "ply-binary-be", "off", "obj", "gltf", "glb", "assimp"
  std::size_t vertices = 0;          ///< after welding
  std::size_t triangles = 0;         ///< after fanning
  std::size_t vertices_merged = 0;   ///< by welding
  std::size_t polygons = 0;          ///< faces of more than three corners, fanned
  std::size_t degenerate_faces = 0;  ///< a repeated index, or zero area
  std::size_t duplicate_faces = 0;   ///< the same three vertices as an earlier triangle, in any order
  std::size_t boundary_edges = 0;    ///< used by one triangle
  std::size_t non_manifold_edges = 0;  ///< used by three or more
  std::size_t inconsistent_edges = 0;  ///< used by two triangles that traverse it the same way
  std::size_t components = 0;          ///< connected through shared vertices
  /// Every edge used by exactly two triangles, traversed oppositely.
  bool closed = false;
  /// Closed meshes: the enclosed volume (positive with outward normals, negative inward); 0 otherwise.
  Real volume = 0;
};

/// A loaded mesh: vertex coordinates (3 a vertex), triangles (3 vertex indices each, 0-based),
/// the face of the file each triangle comes from, and the report.
struct LoadedMesh {
  std::vector<Real> vertices;
  std::vector<std::int32_t> triangles;
  std::vector<std::int32_t> face_of_triangle;
  MeshReport report;
};

/// Reads `path` as options say. Throws MeshError for anything it cannot read: a missing, empty or
/// truncated file, a directory or a device, counts that disagree or overflow, an index out of range,
/// a coordinate that is not finite, an unsupported primitive.
LoadedMesh LoadMesh(const std::string& path, const LoadOptions& options = {});

/// Merges bit-identical vertices in place (the first of each kept, in order), renumbering
/// triangles; returns how many were merged. Expected O(n), through a hash table of the bits; on the
/// threads of the caller's pqp scope (every core outside LoadMesh), with the same answer on any.
std::size_t WeldVertices(std::vector<Real>& vertices, std::vector<std::int32_t>& triangles);

/// The report's counts for a mesh in memory (format left empty, vertices_merged and polygons 0).
MeshReport Analyze(const std::vector<Real>& vertices, const std::vector<std::int32_t>& triangles);

/// Whether this build reads other formats through Assimp.
bool HaveAssimp();

}  // namespace pqp::mesh
