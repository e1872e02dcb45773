// Collision query: every pair of intersecting triangles between two posed models.
#pragma once

#include <cstdint>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

/// One reported pair: the ids given to AddTri for the first model's and the second model's triangle.
struct ContactPair {
  std::int32_t first_id;
  std::int32_t second_id;
};

/// Answer of QueryCollision. Owns its pair array, which is kept and reused by later queries.
struct PQP_CollideResult {
  std::int32_t bv_tests = 0;   ///< box overlap tests of the last query, root pair included
  std::int32_t tri_tests = 0;  ///< triangle contact tests of the last query
  Real query_seconds = 0;      ///< wall-clock duration of the last query (millisecond resolution)
  Mat3 R = Identity3();        ///< second model's frame in the first model's frame, last query
  Vec3 T = {0, 0, 0};          ///< with R: a second-model point x lies at R·x + T in the first model's frame
  std::int32_t pair_capacity = 0;
  std::int32_t num_pairs = 0;  ///< the first num_pairs entries of pairs are valid
  ContactPair* pairs = nullptr;

  PQP_CollideResult() = default;
  ~PQP_CollideResult();
  PQP_CollideResult(const PQP_CollideResult&) = delete;
  PQP_CollideResult& operator=(const PQP_CollideResult&) = delete;

  /// Appends a pair, growing the array to 2·capacity + 8 when full. Throws std::bad_alloc on failure.
  void AddPair(std::int32_t first_id, std::int32_t second_id);

  /// Resizes the array to exactly n slots keeping the pairs; refuses (message on stderr) if
  /// n < num_pairs. Throws std::bad_alloc on failure.
  void SizeTo(std::int32_t n);
};

// Free of units: scaling both models and both translations by a power of two gives exactly the same
// pairs, for coordinates and edge lengths from about 1e-79 to 1e77. Beyond that, products of four
// lengths in the triangle contact test underflow or overflow, and pairs are missed or made up.
/// Finds every intersecting triangle pair of model1 at pose (R1, T1) and model2 at pose (R2, T2)
/// (a model point x lies at R·x + T in the world). Returns ModelNotBuilt, leaving result untouched,
/// when either model is not Built.
ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2);

/// What a collision query is asked for: at most max_pairs pairs, the first ones of the full query's
/// order (1: the first contact, a yes/no answer; 0: every pair, as QueryCollision finds them).
struct CollideRequest {
  std::int32_t max_pairs = 0;
};

/// QueryCollision that stops as soon as result holds request.max_pairs pairs. The pairs are exactly
/// the first ones the full query reports, in its order; bv_tests and tri_tests count the tests this
/// query made, never more than the full query's. query_seconds is filled as QueryCollision fills it. A
/// negative max_pairs gives InvalidArgument with a message (checked before the models), leaving result
/// untouched. Safe to run at once with any other query on const models.
ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2, const CollideRequest& request);

}  // namespace pqp
