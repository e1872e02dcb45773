#include "mesh/polygons.h"

namespace pqp::mesh {

FannedFaces FanFaces(const std::vector<std::vector<std::int32_t>>& face_vertices) {
  FannedFaces fanned;
  for (std::size_t f = 0; f < face_vertices.size(); ++f) {
    const std::vector<std::int32_t>& c = face_vertices[f];
    // A fan from the first corner: exact for the convex planar faces that modelling tools write, and
    // the same triangles as the face itself when it has three corners.
    for (std::size_t i = 1; i + 1 < c.size(); ++i) {
      fanned.corners.push_back(c[0] - 1);
      fanned.corners.push_back(c[i] - 1);
      fanned.corners.push_back(c[i + 1] - 1);
      fanned.face_of_triangle.push_back(static_cast<std::int32_t>(f));
    }
  }
  return fanned;
}

std::size_t CountPolygons(const std::vector<std::vector<std::int32_t>>& face_vertices) {
  std::size_t count = 0;
  for (const std::vector<std::int32_t>& c : face_vertices)
    if (c.size() > 3) ++count;
  return count;
}

}  // namespace pqp::mesh
