#include "pqp/distance.h"

#include <cmath>
#include <limits>

#include "descent.h"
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

bool IsFinitePose(const Mat3& R, const Vec3& T) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(R[i][j])) return false;
  return std::isfinite(T.x) && std::isfinite(T.y) && std::isfinite(T.z);
}

}  // namespace

}  // namespace detail

ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, PQP_Model& model1, const Mat3& R2,
                         const Vec3& T2, PQP_Model& model2, Real rel_tolerance, Real abs_tolerance) {
  const detail::WallTime start = detail::ReadWallClock();

  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  const detail::FramePose relative = detail::RelativePose(R1, T1, R2, T2);
  result.R = relative.R;
  result.T = relative.T;

  // A NaN or an infinity in either pose (or a relative pose that overflows) places the second model
  // nowhere. Every triangle distance would then see nothing that shows the triangles apart and fall
  // back on 0, reporting a contact that does not exist; answer "no distance" instead, and keep the
  // remembered triangles for the next sound query.
  if (!detail::IsFinitePose(result.R, result.T)) {
    const Real nan = std::numeric_limits<Real>::quiet_NaN();
    result.distance = nan;
    result.closest1 = Vec3{nan, nan, nan};
    result.closest2 = Vec3{nan, nan, nan};
    result.abs_tolerance = abs_tolerance;
    result.rel_tolerance = rel_tolerance;
    result.bv_tests = 0;
    result.tri_tests = 0;
    result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
    return ResultCode::Ok;
  }

  // The pair that was closest last time is usually close again, so pruning starts from a tight bound.
  result.distance = detail::PosedTriangleDistance(result.R, result.T, *model1.closest_tri, *model2.closest_tri,
                                                  result.closest1, result.closest2);

  result.abs_tolerance = abs_tolerance;
  result.rel_tolerance = rel_tolerance;
  result.bv_tests = 0;
  result.tri_tests = 0;

  const detail::FramePose root =
      detail::RootPose(result.R, result.T, model1.bv_array[0], model2.bv_array[0], &BV::rect_origin);
  detail::NoProbe probe;
  detail::DescendDistance(result, root, model1, 0, model2, 0, probe);

  // Both points were found in the first model's frame; report the second in its own model's.
  result.closest2 = MTxV(result.R, result.closest2 - result.T);

  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

}  // namespace pqp
