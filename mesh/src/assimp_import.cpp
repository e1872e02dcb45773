// Every format this project has no reader of, through Assimp where the build has it. Assimp
// triangulates and applies the node transforms (its meshes come out in the scene's frame); welding
// stays LoadMesh's own, so a file welds the same whichever backend read it.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <sys/stat.h>

#include "backends.h"

#ifdef PQP_HAVE_ASSIMP
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#endif

namespace pqp::mesh {

bool HaveAssimp() {
#ifdef PQP_HAVE_ASSIMP
  return true;
#else
  return false;
#endif
}

namespace detail {

#ifndef PQP_HAVE_ASSIMP

LoadedMesh ReadWithAssimp(const std::string& path) {
  throw MeshError(path + ": this format needs Assimp, and this build was made without it (libassimp-dev)");
}

#else

LoadedMesh ReadWithAssimp(const std::string& path) {
  // Assimp opens what it is given; a directory or a device (a FIFO, /dev/zero) is refused first.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw MeshError(path + ": cannot open it");
  if (!S_ISREG(st.st_mode)) throw MeshError(path + ": not a regular file");
  if (st.st_size == 0) throw MeshError(path + ": the file is empty");

  Assimp::Importer importer;
  // Points and lines come out in meshes of their own, so that they can be refused by name.
  importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, 0);
  const aiScene* scene = importer.ReadFile(path, aiProcess_Triangulate | aiProcess_PreTransformVertices |
                                                     aiProcess_ValidateDataStructure);
  if (scene == nullptr) {
    std::string why = importer.GetErrorString();
    if (why.empty()) why = "Assimp cannot read it";
    throw MeshError(path + ": " + why);
  }
  LoadedMesh out;
  out.report.format = "assimp";
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    const std::string where =
        "mesh " + std::to_string(m) + (mesh->mName.length ? " '" + std::string(mesh->mName.C_Str()) + "'" : "");
    const std::size_t first_vertex = out.vertices.size() / 3;
    if (mesh->mNumVertices > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - first_vertex) {
      throw MeshError(path + ": " + where + ": more vertices than a 32-bit index holds");
    }
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      const aiVector3D& p = mesh->mVertices[v];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
        throw MeshError(path + ": " + where + ": vertex " + std::to_string(v) + " is not finite");
      }
      out.vertices.push_back(p.x);
      out.vertices.push_back(p.y);
      out.vertices.push_back(p.z);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) {
        throw MeshError(path + ": " + where + ": face " + std::to_string(f) + " has " +
                        std::to_string(face.mNumIndices) + " corners; points and lines are not read");
      }
      for (unsigned k = 0; k < 3; ++k) {
        // Assimp's validation checks the indices; checked again, since nothing may be read out of range.
        if (face.mIndices[k] >= mesh->mNumVertices) {
          throw MeshError(path + ": " + where + ": face " + std::to_string(f) + " has an index out of range");
        }
        out.triangles.push_back(static_cast<std::int32_t>(first_vertex + face.mIndices[k]));
      }
      out.face_of_triangle.push_back(static_cast<std::int32_t>(out.face_of_triangle.size()));
    }
  }
  if (out.triangles.empty()) throw MeshError(path + ": no triangles in the file");
  return out;
}

#endif

}  // namespace detail
}  // namespace pqp::mesh
