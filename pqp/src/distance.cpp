#include "pqp/distance.h"

#include <limits>

#include "collide_internal.h"
#include "distance_internal.h"
#include "tri_distance.h"
#include "wall_clock.h"

namespace pqp {

namespace detail {

Real PosedTriangleDistance(const Mat3& R, const Vec3& T, const Tri& s, const Tri& u, Vec3& P, Vec3& Q) {
  Vec3 v[3];
  MapCorners(R, T, u, v);
  return TrianglePairDistance(P, Q, s.corner, v);
}

void DescendDistance(PQP_DistanceReport& result, const Mat3& Rn, const Vec3& Tn, PQP_Model& model1, int bv1,
                     PQP_Model& model2, int bv2) {
  NoProbe probe;
  DescendDistance(result, FramePose{Rn, Tn}, model1, bv1, model2, bv2, probe);
}

namespace {

// Both distance queries after their model check, on Built models: the whole answer but
// its duration, seeded by and updating `closest`. The models are only read.
void MeasureDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                     const Mat3& R2, const Vec3& T2, const PQP_Model& model2, Real rel_tolerance, Real abs_tolerance,
                     DistanceCache& closest) {
  const FramePose relative = RelativePose(R1, T1, R2, T2);
  result.R = relative.R;
  result.T = relative.T;
  result.abs_tolerance = abs_tolerance;
  result.rel_tolerance = rel_tolerance;
  result.bv_tests = 0;
  result.tri_tests = 0;

  // A NaN or an infinity in either pose (or a relative pose that overflows) places the second model
  // nowhere. Every triangle distance would then see nothing that shows the triangles apart and fall
  // back on 0, reporting a contact that does not exist; answer "no distance" instead, and keep the
  // remembered triangles for the next sound query.
  if (!IsFinitePose(result.R, result.T)) {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    result.distance = nan;
    result.closest1 = Vec3{nan, nan, nan};
    result.closest2 = Vec3{nan, nan, nan};
    return;
  }

  // The pair that was closest last time is usually close again, so pruning starts from a tight bound.
  closest = ClampedCache(closest, model1, model2);
  result.distance = PosedTriangleDistance(result.R, result.T, model1.tri_array[closest.first_tri],
                                          model2.tri_array[closest.second_tri], result.closest1, result.closest2);

  const FramePose root = RootPose(result.R, result.T, model1.bv_array[0], model2.bv_array[0], &BV::rect_origin);
  NoProbe probe;
  DescendDistance(result, root, model1, 0, model2, 0, closest, probe);

  // Both points were found in the first model's frame; report the second in its own model's.
  result.closest2 = MTxV(result.R, result.closest2 - result.T);
}

// The contact-first distance on Built models: the first-contact collision test, and the pair it
// finds as the answer, or, when nothing touches, MeasureDistance with the test's work added to the
// counters.
void MeasureContactFirst(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                         const Mat3& R2, const Vec3& T2, const PQP_Model& model2, const DistanceRequest& request,
                         DistanceCache& cache) {
  const FramePose relative = RelativePose(R1, T1, R2, T2);
  // Not finite: MeasureDistance gives its NaN answer without a descent, and so without a collision
  // test, whose boxes would compare NaNs.
  if (IsFinitePose(relative.R, relative.T)) {
    PQP_CollideResult contact;
    const FirstContact first = FindFirstContact(contact, R1, T1, model1, R2, T2, model2);
    if (first.found) {
      result.R = relative.R;
      result.T = relative.T;
      result.abs_tolerance = request.abs_tolerance;
      result.rel_tolerance = request.rel_tolerance;
      result.bv_tests = contact.bv_tests;
      result.tri_tests = contact.tri_tests;
      // The pair intersects, so its distance is 0 however the triangle distance rounds; its points are
      // the triangle distance's, the two triangles' nearest points, which are where they touch.
      Vec3 P, Q;
      PosedTriangleDistance(result.R, result.T, model1.tri_array[first.first_tri], model2.tri_array[first.second_tri],
                            P, Q);
      result.distance = 0;
      result.closest1 = P;
      result.closest2 = MTxV(result.R, Q - result.T);
      cache = DistanceCache{first.first_tri, first.second_tri};
      return;
    }
    MeasureDistance(result, R1, T1, model1, R2, T2, model2, request.rel_tolerance, request.abs_tolerance, cache);
    result.bv_tests += contact.bv_tests;
    result.tri_tests += contact.tri_tests;
    return;
  }
  MeasureDistance(result, R1, T1, model1, R2, T2, model2, request.rel_tolerance, request.abs_tolerance, cache);
}

}  // namespace

ResultCode QueryDistanceUntimed(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                const Mat3& R2, const Vec3& T2, const PQP_Model& model2, const DistanceRequest& request,
                                DistanceCache& cache) {
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  if (request.contact_first)
    MeasureContactFirst(result, R1, T1, model1, R2, T2, model2, request, cache);
  else
    MeasureDistance(result, R1, T1, model1, R2, T2, model2, request.rel_tolerance, request.abs_tolerance, cache);
  return ResultCode::Ok;
}

}  // namespace detail

ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, PQP_Model& model1, const Mat3& R2,
                         const Vec3& T2, PQP_Model& model2, Real rel_tolerance, Real abs_tolerance) {
  const detail::WallTime start = detail::ReadWallClock();

  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  // The models' closest_tri is the cache this query keeps in them.
  DistanceCache closest = detail::CacheOfModels(model1, model2);
  detail::MeasureDistance(result, R1, T1, model1, R2, T2, model2, rel_tolerance, abs_tolerance, closest);
  detail::RememberInModels(closest, model1, model2);

  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                         const Mat3& R2, const Vec3& T2, const PQP_Model& model2, Real rel_tolerance,
                         Real abs_tolerance, DistanceCache& cache) {
  const detail::WallTime start = detail::ReadWallClock();
  const ResultCode code = detail::QueryDistanceUntimed(result, R1, T1, model1, R2, T2, model2,
                                                       DistanceRequest{rel_tolerance, abs_tolerance}, cache);
  if (code != ResultCode::Ok) return code;
  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

}  // namespace pqp
