// Faces of any number of corners as triangles: the general readers' rule, beside the viewer's, which
// takes a face's first three corners only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pqp::mesh {

/// Triangles fanned from faces: triangle t has the corners corners[3t], corners[3t + 1] and
/// corners[3t + 2] (0-based vertex indices) and comes from face face_of_triangle[t].
struct FannedFaces {
  std::vector<std::int32_t> corners;
  std::vector<std::int32_t> face_of_triangle;
};

/// Fans each face of k >= 3 corners (1-based vertex indices, as ObjModel::face_vertices holds them)
/// into the k − 2 triangles (c0, c[i], c[i + 1]), in face order, so a mesh of triangles keeps its
/// triangles, corners and order, with triangle t from face t. Faces of fewer than three corners give
/// none.
FannedFaces FanFaces(const std::vector<std::vector<std::int32_t>>& face_vertices);

/// How many faces have more than three corners: those the viewer's reading cuts to their first three.
std::size_t CountPolygons(const std::vector<std::vector<std::int32_t>>& face_vertices);

}  // namespace pqp::mesh
