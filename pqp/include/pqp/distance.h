// Distance query: the minimum distance between two posed models and a closest point on each.
#pragma once

#include <cstdint>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

/// Answer of QueryDistance. Owns nothing; every successful query writes every field.
struct PQP_DistanceReport {
  std::int32_t bv_tests = 0;   ///< rectangle distances computed: 2 per split node pair
  std::int32_t tri_tests = 0;  ///< leaf pairs measured (the initial bound not counted)
  Real query_seconds = 0;      ///< wall-clock duration of the last query (millisecond resolution)
  Mat3 R = Identity3();        ///< second model's frame in the first model's frame, last query
  Vec3 T = {0, 0, 0};          ///< with R: a second-model point x lies at R·x + T in the first model's frame
  /// The last query's tolerances; a child pair is pruned only when both allow it.
  Real rel_tolerance = 0;     ///< the answer is at most (1 + rel_tolerance) times the true minimum
  Real abs_tolerance = 0;     ///< the answer is at most the true minimum plus abs_tolerance
  Real distance = 0;          ///< never negative; 0 when intersecting triangles were found; NaN
                              ///< (with NaN closest points) when a pose is not finite
  Vec3 closest1 = {0, 0, 0};  ///< on the first model, in the FIRST model's coordinates
  Vec3 closest2 = {0, 0, 0};  ///< on the second model, in the SECOND model's coordinates
};

// Free of units: scaling both models and both translations by a power of two scales the distance and
// both points by exactly that power, for coordinates and edge lengths from about 1e-75 to 1e76. Beyond
// that, products of four lengths in the triangle distance underflow or overflow.
/// Minimum distance between model1 at pose (R1, T1) and model2 at pose (R2, T2), within the factor
/// 1 + rel_tolerance and within abs_tolerance of the true minimum (0 and 0 ask for the exact one).
/// Seeds its search with, and updates, both models' closest_tri, so two queries sharing a model must
/// not run at once. Returns ModelNotBuilt, changing nothing, when either model is not Built. A pose
/// with a NaN or an infinity gives Ok with a NaN distance, and leaves closest_tri as it was.
ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, PQP_Model& model1, const Mat3& R2,
                         const Vec3& T2, PQP_Model& model2, Real rel_tolerance, Real abs_tolerance);

/// The warm start of a distance query, held by the caller instead of the models: the two triangles,
/// by their index in each model's tri_array, whose distance is the query's first bound. A default
/// DistanceCache is the cold start that EndModel leaves (both triangles at index 0); an index outside
/// its model is taken as 0.
struct DistanceCache {
  std::int32_t first_tri = 0;   ///< index into model1.tri_array
  std::int32_t second_tri = 0;  ///< index into model2.tri_array
};

/// QueryDistance on const models: seeded by, and updating, only `cache`, so any number of these
/// queries may run at once on shared models (each with its own result and cache). With a cache that
/// holds the triangles of the models' closest_tri, every field of the report is what QueryDistance
/// gives, and the cache then holds the triangles QueryDistance would leave in closest_tri (an index
/// taken as 0 is written back as 0). Returns ModelNotBuilt, changing nothing, when either model is not
/// Built. A pose that is not finite gives Ok with a NaN distance and leaves the cache as it was.
ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                         const Mat3& R2, const Vec3& T2, const PQP_Model& model2, Real rel_tolerance,
                         Real abs_tolerance, DistanceCache& cache);

/// What a distance query is asked for: the answer within the factor 1 + rel_tolerance and within
/// abs_tolerance of the true minimum (0 and 0, the default, ask for the exact one).
struct DistanceRequest {
  Real rel_tolerance = 0;
  Real abs_tolerance = 0;
  /// A first-contact collision test first; at contact the answer is 0 with the touching pair's points
  /// (a point on each of the two intersecting triangles) and triangles, and the descent is not run.
  bool contact_first = false;

  DistanceRequest() = default;
  DistanceRequest(Real rel, Real abs, bool first_contact = false)
      : rel_tolerance(rel), abs_tolerance(abs), contact_first(first_contact) {}
};

/// The QueryDistance on const models above, its tolerances taken from `request`: with contact_first
/// false, the same answer, to the bit, and the same cache.
///
/// With contact_first, the query first runs the first-contact collision test (QueryCollision with
/// max_pairs 1) on the same poses. When it finds a pair, the answer is that pair: distance exactly 0;
/// closest1 and closest2 the points the triangle distance gives for those two triangles, a point on
/// each (closest1 in the first model's coordinates, closest2 in the second's), which coincide or lie
/// within the rounding of the coordinates of each other; the cache set to the pair's tri_array
/// indices; bv_tests and tri_tests the collision test's box and triangle contact tests. When it finds
/// none, the query is the one above: distance, points and cache to the bit, and the counters are the
/// collision test's plus the descent's (box tests added to rectangle distances, contact tests to
/// triangle distances: the work the query did). A pose that is not finite gives the NaN answer
/// above, with no collision test and counters 0.
inline ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
                                const DistanceRequest& request, DistanceCache& cache) {
  return QueryDistance(result, R1, T1, model1, R2, T2, model2, request.rel_tolerance, request.abs_tolerance, cache);
}

}  // namespace pqp
