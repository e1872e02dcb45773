// The point descents: the distance from a point to a model through its swept-sphere rectangles, and
// the exact inside test of a closed model through a box hierarchy of its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "point_triangle.h"
#include "pqp/math.h"
#include "pqp/model.h"
#include "pqp/point.h"

namespace pqp::detail {

/// A world point in the coordinates of a model at pose (R, T): Rᵀ·(p − T). Every point query, and
/// every all-triangles oracle, maps points with exactly this.
inline Vec3 PointInModel(const Mat3& R, const Vec3& T, const Vec3& p) { return MTxV(R, p - T); }

inline bool IsFinitePoint(const Vec3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

/// Whether a triangle at squared distance dist_sq counts under max_distance: its distance, the
/// square root the query reports, is at most max_distance.
inline bool WithinMaxDistance(Real dist_sq, Real max_distance) { return std::sqrt(dist_sq) <= max_distance; }

/// Whether a triangle measured at dist_sq, index tri, replaces the best so far (best_tri < 0: none):
/// strictly closer, or as close to the bit with a smaller index.
inline bool Improves(Real dist_sq, std::int32_t tri, Real best_sq, std::int32_t best_tri) {
  return best_tri < 0 || dist_sq < best_sq || (dist_sq == best_sq && tri < best_tri);
}

/// What the point descent found: the closest triangle within max_distance (tri −1: none) and its
/// kernel answer, and the work done.
struct PointSearch {
  PointTriangleResult best;
  std::int32_t tri = -1;
  std::int32_t bv_tests = 0;
  std::int32_t tri_tests = 0;
};

/// The closest triangle of a Built model to p (model coordinates, finite) among those within
/// max_distance, with the tie rule of Improves: the answer of a loop of ClosestPointOnTriangle over
/// every triangle, to the bit. Measures triangle start_tri first (when it is an index of the model)
/// so that its distance bounds the search.
PointSearch PointDescent(const PQP_Model& model, const Vec3& p, Real max_distance, std::int32_t start_tri);

/// One node of the inside test's hierarchy: the exact bounding box of its triangles' corners. A leaf
/// (count > 0) holds order[first .. first + count − 1]; an inner node has children first, first + 1.
struct InsideNode {
  Vec3 lo, hi;
  std::int32_t first;
  std::int32_t count;
};

/// What CheckClosed builds for the inside test: the model it was made for, and a box hierarchy over
/// the model's triangles that have three distinct corners (the others bound nothing).
struct ClosedMeshData {
  const PQP_Model* model = nullptr;
  const Tri* tris = nullptr;
  std::int32_t tri_count = 0;
  std::vector<InsideNode> nodes;
  std::vector<std::int32_t> order;
  /// How much a computed distance may exceed the true one, at most (see SideCarries): the heights of
  /// the triangles thin enough that the point-triangle kernel measures them by their sides, plus an
  /// allowance for rounding at the size of the model's coordinates.
  Real side_slack = 0;
};

/// Whether point p, at computed distance `distance` from the surface, lies on the same side as point
/// q: true only when q lies well inside the ball about p that no surface point enters, so that the
/// segment from p to q crosses no triangle. `slack` bounds how far the computed distance may exceed
/// the true one (ClosedMeshData::side_slack).
bool SideCarries(const Vec3& p, Real distance, const Vec3& q, Real slack);

/// ClosedMeshData::side_slack of these triangles.
Real SideSlack(const Tri* tris, std::int32_t tri_count);

/// The counts of the closedness check, over the triangles with three distinct corners.
struct EdgeCounts {
  std::size_t boundary = 0;
  std::size_t non_manifold = 0;
  std::size_t inconsistent = 0;
};

/// Counts the edges of the model's triangles that break closedness (see ClosedMesh). Corners must be
/// finite. Throws std::bad_alloc when its arrays cannot be allocated.
EdgeCounts CountOpenEdges(const Tri* tris, std::int32_t tri_count);

/// Builds data's hierarchy over tris[0 .. tri_count − 1]. Throws std::bad_alloc.
void BuildInsideHierarchy(ClosedMeshData& data, const Tri* tris, std::int32_t tri_count);

/// The direction of ray number k of the inside test, from a fixed sequence: no zero coordinate and
/// no two of the same magnitude (off the axes, the coordinate planes and their diagonals). The same
/// on every machine.
Vec3 InsideRayDirection(int k);

/// Ray number k of the inside test from p (model coordinates, finite) in data's mesh, which must
/// have a triangle: InsideRayDirection(k) with each coordinate's sign pointing to the nearer face of
/// the root box along its axis (the lower one when p is midway).
Vec3 InsideRay(const ClosedMeshData& data, const Vec3& p, int k);

/// Rays the inside test casts before it gives up (Undefined) on a point every one of them met at an
/// edge or a corner exactly.
constexpr int kMaxInsideRays = 1024;

/// The side of p (model coordinates, finite) against the closed mesh of data, decided exactly.
ContainsResult InsideTest(const ClosedMeshData& data, const Vec3& p);

/// Whether p lies on the triangle (a, b, c), its boundary included, exactly.
bool PointOnTriangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c);

}  // namespace pqp::detail
