// A model built in one call from an indexed mesh: vertex coordinates and faces of three indices.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "build.h"
#include "pqp/model.h"

namespace pqp {

namespace {

// A model counts its triangles, and face k gets the id k, in 32-bit ints.
constexpr std::size_t kMaxFaces = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

}  // namespace

ResultCode BuildModel(PQP_Model& model, const Real* vertices, std::size_t n_vertices, const std::int32_t* faces,
                      std::size_t n_faces, const BuildOptions& options) {
  // Everything is checked before the model is touched, so a refused mesh leaves it as it was.
  if (options.threads < 0) {
    std::fprintf(stderr, "PQP Error! BuildModel(): threads = %d is negative (0 means every core)\n", options.threads);
    return ResultCode::InvalidArgument;
  }
  if (n_faces > kMaxFaces) {
    std::fprintf(stderr, "PQP Error! BuildModel(): %zu faces, more than the %zu a model can count\n", n_faces,
                 kMaxFaces);
    return ResultCode::InvalidArgument;
  }
  if (n_faces > 0 && faces == nullptr) {
    std::fprintf(stderr, "PQP Error! BuildModel(): %zu faces, but no face array\n", n_faces);
    return ResultCode::InvalidArgument;
  }
  for (std::size_t k = 0; k < n_faces; ++k) {
    for (int c = 0; c < 3; ++c) {
      const std::int32_t index = faces[3 * k + static_cast<std::size_t>(c)];
      if (index < 0 || static_cast<std::size_t>(index) >= n_vertices) {
        std::fprintf(stderr, "PQP Error! BuildModel(): face %zu has vertex index %d, outside the %zu vertices\n", k,
                     static_cast<int>(index), n_vertices);
        return ResultCode::InvalidArgument;
      }
    }
  }
  // Every index is below n_vertices, so with a face there is at least one vertex to read.
  if (n_faces > 0 && vertices == nullptr) {
    std::fprintf(stderr, "PQP Error! BuildModel(): %zu vertices, but no vertex array\n", n_vertices);
    return ResultCode::InvalidArgument;
  }

  // Refilling a used model is what this call is for, so it is cleared without BeginModel's warning.
  if (model.state != ModelState::Fresh) detail::ClearModel(model);
  ResultCode code = model.BeginModel();
  if (code != ResultCode::Ok) return code;
  for (std::size_t k = 0; k < n_faces; ++k) {
    const Real* corner[3];
    for (int c = 0; c < 3; ++c) corner[c] = vertices + 3 * static_cast<std::size_t>(faces[3 * k + c]);
    code = model.AddTri(corner[0], corner[1], corner[2], static_cast<std::int32_t>(k));
    if (code != ResultCode::Ok) return code;
  }
  return model.EndModel(options);
}

}  // namespace pqp
