#include "pqp/distance.h"

#include <cmath>
#include <limits>

#include "distance_internal.h"
#include "rect_distance.h"
#include "tri_distance.h"
#include "wall_clock.h"

namespace pqp {

namespace detail {

Real PosedTriangleDistance(const Mat3& R, const Vec3& T, const Tri& s, const Tri& u, Vec3& P, Vec3& Q) {
  const Vec3 v[3] = {MxV(R, u.corner[0]) + T, MxV(R, u.corner[1]) + T, MxV(R, u.corner[2]) + T};
  return TrianglePairDistance(P, Q, s.corner, v);
}

namespace {

// Lower bound on the distance between the swept-sphere volumes of X and Y, with Y's rectangle frame at
// (R, T) in X's.
Real VolumeLowerBound(const Mat3& R, const Vec3& T, const BV& X, const BV& Y) {
  const Real d = RectangleDistance(R, T, X.rect_len, Y.rect_len) - (X.radius + Y.radius);
  return d < 0 ? 0 : d;
}

// Whether a child pair with lower bound d may still hold a pair closer than the best distance so far
// by more than the tolerances allow; a pair is skipped only when both tolerances permit it.
bool WorthVisiting(const PQP_DistanceReport& result, Real d) {
  return d < result.distance - result.abs_tolerance || result.distance > (result.rel_tolerance + 1) * d;
}

bool IsFinitePose(const Mat3& R, const Vec3& T) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(R[i][j])) return false;
  return std::isfinite(T.x) && std::isfinite(T.y) && std::isfinite(T.z);
}

}  // namespace

// One step of the joint descent. (Rn, Tn) place the rectangle frame of model2's node bv2 in the
// rectangle frame of model1's node bv1. Leaf triangles are compared under the query-wide pose in
// result.R and result.T, so every leaf pair gives the same numbers whatever path led to it, and the
// same as the initial bound for the remembered pair.
void DescendDistance(PQP_DistanceReport& result, const Mat3& Rn, const Vec3& Tn, PQP_Model& model1, int bv1,
                     PQP_Model& model2, int bv2) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    Tri& s = model1.tri_array[-A.link - 1];
    Tri& u = model2.tri_array[-B.link - 1];
    Vec3 P, Q;
    const Real d = PosedTriangleDistance(result.R, result.T, s, u, P, Q);
    // Strictly closer only: a tie keeps the pair already remembered.
    if (d < result.distance) {
      result.distance = d;
      result.closest1 = P;
      result.closest2 = Q;
      model1.closest_tri = &s;
      model2.closest_tri = &u;
    }
    return;
  }

  // Split the larger node so both volumes shrink at a similar rate; on a tie the second model's node
  // is split, and a leaf is never split.
  const bool split_first = !A.IsLeaf() && (B.IsLeaf() || A.Size() > B.Size());

  int first_bv[2], second_bv[2];
  Mat3 Rk[2];
  Vec3 Tk[2];
  if (split_first) {
    for (int k = 0; k < 2; ++k) {
      const BV& K = model1.bv_array[A.link + k];
      first_bv[k] = A.link + k;
      second_bv[k] = bv2;
      Rk[k] = MTxM(K.R, Rn);
      Tk[k] = MTxV(K.R, Tn - K.rect_origin);
    }
  } else {
    for (int k = 0; k < 2; ++k) {
      const BV& K = model2.bv_array[B.link + k];
      first_bv[k] = bv1;
      second_bv[k] = B.link + k;
      Rk[k] = MxM(Rn, K.R);
      Tk[k] = MxV(Rn, K.rect_origin) + Tn;
    }
  }

  result.bv_tests += 2;
  Real d[2];
  for (int k = 0; k < 2; ++k)
    d[k] = VolumeLowerBound(Rk[k], Tk[k], model1.bv_array[first_bv[k]], model2.bv_array[second_bv[k]]);

  // The nearer pair first, so the best distance drops before the other pair is judged; a tie keeps
  // the first child first.
  const int order[2] = {d[1] < d[0] ? 1 : 0, d[1] < d[0] ? 0 : 1};
  for (int k : order) {
    if (WorthVisiting(result, d[k])) DescendDistance(result, Rk[k], Tk[k], model1, first_bv[k], model2, second_bv[k]);
  }
}

}  // namespace detail

ResultCode QueryDistance(PQP_DistanceReport& result, const Mat3& R1, const Vec3& T1, PQP_Model& model1, const Mat3& R2,
                         const Vec3& T2, PQP_Model& model2, Real rel_tolerance, Real abs_tolerance) {
  const detail::WallTime start = detail::ReadWallClock();

  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  result.R = MTxM(R1, R2);
  result.T = MTxV(R1, T2 - T1);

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

  const BV& A = model1.bv_array[0];
  const BV& B = model2.bv_array[0];
  const Mat3 Rr = MxM(MTxM(A.R, result.R), B.R);
  const Vec3 Tr = MTxV(A.R, MxV(result.R, B.rect_origin) + result.T - A.rect_origin);
  detail::DescendDistance(result, Rr, Tr, model1, 0, model2, 0);

  // Both points were found in the first model's frame; report the second in its own model's.
  result.closest2 = MTxV(result.R, result.closest2 - result.T);

  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

}  // namespace pqp
