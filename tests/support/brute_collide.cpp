/*
 * Finds colliding triangles by testing every pair, without a tree to rule any out. The second
 * model's corners are mapped once, up front, rather than again for each triangle of the first.
 */
#include "brute_collide.h"

#include <algorithm>

#include "descent.h"
#include "tri_contact.h"

using namespace pqp;
using pqp::detail::TrianglesIntersect;

std::vector<Vec3> MapAllCorners(const Mat3& R, const Vec3& T, const PQP_Model& m2) {
  // Corner k of triangle j lands at 3 * j + k. The widening to size_t comes before the
  // multiplication, so a large count cannot overflow int.
  std::vector<Vec3> mapped(static_cast<std::size_t>(m2.tri_count) * 3);
  for (int j = 0; j < m2.tri_count; ++j)
    pqp::detail::MapCorners(R, T, m2.tri_array[j], &mapped[3 * static_cast<std::size_t>(j)]);
  return mapped;
}

std::vector<std::pair<int, int>> AllPairsCollide(const Mat3& R1, const Vec3& T1, const PQP_Model& m1, const Mat3& R2,
                                                 const Vec3& T2, const PQP_Model& m2) {
  // The relative pose and the corner mapping are the queries' own, so the oracle and the descent
  // hand TrianglesIntersect bit-identical corners.
  const pqp::detail::FramePose relative = pqp::detail::RelativePose(R1, T1, R2, T2);
  const std::vector<Vec3> mapped = MapAllCorners(relative.R, relative.T, m2);

  std::vector<std::pair<int, int>> pairs;
  for (int i = 0; i < m1.tri_count; ++i) {
    const Tri& s = m1.tri_array[i];
    for (int j = 0; j < m2.tri_count; ++j) {
      const Vec3* q = &mapped[3 * static_cast<std::size_t>(j)];
      if (TrianglesIntersect(s.corner[0], s.corner[1], s.corner[2], q[0], q[1], q[2]) == 1)
        pairs.emplace_back(s.id, m2.tri_array[j].id);
    }
  }
  // The loops run in tri_array order but record ids, so sorting makes the result independent of
  // how the triangles are arranged in the arrays.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}
