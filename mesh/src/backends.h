// The readers that stand on another library: glTF/GLB through tinygltf, everything else through
// Assimp. Both return the file's triangles unwelded, with report.format set; LoadMesh welds,
// scales and analyses after.
#pragma once

#include <string>

#include "mesh/load_mesh.h"

namespace pqp::mesh::detail {

/// A glTF 2.0 file (`binary` false: the JSON text; true: a GLB container) whose contents are
/// `bytes`; external buffers are read relative to `path`'s directory. Every mesh of every node of
/// the default scene (all scenes when none is named; every root node when there is no scene), each
/// node's transform composed down the hierarchy in double. Throws MeshError naming `path`.
LoadedMesh ReadGltf(const std::string& path, const std::string& bytes, bool binary);

/// Any format Assimp reads, triangulated, with node transforms applied. Throws MeshError naming
/// `path`, also when the build has no Assimp.
LoadedMesh ReadWithAssimp(const std::string& path);

}  // namespace pqp::mesh::detail
