// Clearance query: is the minimum distance between two posed models below a given clearance?
#pragma once

#include <cstdint>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

/// Answer of QueryClearance. Owns nothing; every successful query writes every field.
struct ClearanceResult {
  /// rectangle distances computed: 2 per split node pair (at clearance 0, plus the contact test's box tests)
  std::int32_t bv_tests = 0;
  /// leaf pairs measured (at clearance 0, plus the contact test's triangle contact tests)
  std::int32_t tri_tests = 0;
  Mat3 R = Identity3();        ///< second model's frame in the first model's frame, last query
  Vec3 T = {0, 0, 0};          ///< with R: a second-model point x lies at R·x + T in the first model's frame
  Real clearance = 0;          ///< the clearance asked about
  bool below = false;          ///< a pair closer than the clearance was found; at clearance 0, a touching pair
  /// below: the witness pair's distance, under the clearance; otherwise the smallest lower bound on the
  /// distance that the search met, at least the clearance (NaN at a pose that is not finite).
  Real distance = 0;
  Vec3 closest1 = {0, 0, 0};   ///< below: the witness point on the first model, in its coordinates; else NaN
  Vec3 closest2 = {0, 0, 0};   ///< below: the witness point on the second model, in ITS coordinates; else NaN
  std::int32_t first_id = -1;  ///< below: the witness triangles' ids, as given to AddTri; else -1
  std::int32_t second_id = -1;
};

/// The name ClearanceResult was first published under; the same type.
using PQP_ClearanceResult = ClearanceResult;

/// Whether the minimum distance between model1 at pose (R1, T1) and model2 at pose (R2, T2) is below
/// `clearance` (>= 0), or the models touch. Stops at the first triangle pair found closer than the
/// clearance, and prunes every node pair whose bound is at least the clearance, so it does far less
/// work than the exact distance.
///
/// Clearance 0 asks whether the models touch: `below` is what the first-contact collision test
/// (QueryCollision with max_pairs 1) answers, the witness is its pair (ids as given to AddTri), at
/// distance 0, with the points the triangle distance gives for that pair (a point on each of the two
/// intersecting triangles), and the counters are that test's box and contact tests; without contact
/// the search runs as for any clearance and adds its counters, and `distance` is its lower bound.
///
/// How far `below` can be trusted: the distances are formed in floating point from the posed
/// coordinates, so each carries an absolute error of a few units in the last place of the largest
/// coordinate involved (poses included; about 8 ulp of it), besides the relative 1e-12 of the
/// arithmetic. For any clearance c > 0 with |c − minimum| > 1e-12·minimum + 8·ulp(L), L the largest
/// absolute coordinate of the two posed models, `below` equals (minimum < c). Within that band either
/// answer may come back; at gaps below the coordinates' rounding (a true minimum of a few ulp(L) or
/// less) a pair may measure 0, so any c > 0 may answer below although the models do not touch.
///
/// Reads only its arguments: safe to run at once with any other query on const
/// models; reads no clock. A negative or NaN clearance gives InvalidArgument with a message (checked
/// before the models); an unbuilt model, ModelNotBuilt; both leave result untouched. A pose that is
/// not finite gives Ok, below false, a NaN distance and no search (bv_tests = tri_tests = 0).
ResultCode QueryClearance(ClearanceResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2, Real clearance);

}  // namespace pqp
