/*
 * Finds the distance between two models by measuring every triangle pair, and holds a second,
 * separate way to measure one pair. AllPairsClosest uses the library's kernel on corners mapped
 * into the first model's frame. ReferenceTriangleDistance instead checks for piercing edges and
 * then takes the least distance over corners and edges, working in squares until one final root.
 */
#include "brute_distance.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brute_collide.h"
#include "descent.h"
#include "tri_distance.h"

using namespace pqp;
using pqp::detail::TrianglePairDistance;

AllPairsAnswer AllPairsClosest(const Mat3& R1, const Vec3& T1, const PQP_Model& m1, const Mat3& R2, const Vec3& T2,
                               const PQP_Model& m2) {
  // The relative pose and the corner mapping are the queries' own, so the oracle and the descent
  // hand TrianglePairDistance bit-identical corners.
  const pqp::detail::FramePose relative = pqp::detail::RelativePose(R1, T1, R2, T2);
  const std::vector<Vec3> mapped = MapAllCorners(relative.R, relative.T, m2);

  AllPairsAnswer best;
  // Needed because best.distance starts at 0, which no distance could be below. The strict
  // comparison then keeps the earliest pair on a tie. If either model has no triangles, the
  // distance stays 0 and both indices stay -1.
  bool found = false;
  for (int i = 0; i < m1.tri_count; ++i) {
    for (int j = 0; j < m2.tri_count; ++j) {
      Vec3 P, Q;
      const Real d = TrianglePairDistance(P, Q, m1.tri_array[i].corner, &mapped[3 * static_cast<std::size_t>(j)]);
      if (!found || d < best.distance) {
        found = true;
        best.distance = d;
        best.first_index = i;
        best.second_index = j;
        best.closest1 = P;
        best.closest2 = Q;
      }
    }
  }
  // The kernel saw the second triangle in the first model's frame. Mapping there was R * x + T, so
  // the way back subtracts T and applies the transpose of R.
  best.closest2 = MTxV(relative.R, best.closest2 - relative.T);
  return best;
}

Real AllPairsDistance(const Mat3& R1, const Vec3& T1, const PQP_Model& m1, const Mat3& R2, const Vec3& T2,
                      const PQP_Model& m2) {
  return AllPairsClosest(R1, T1, m1, R2, T2, m2).distance;
}

namespace {

Real Clamp01(Real x) { return x < 0 ? 0 : (x > 1 ? 1 : x); }

// Whether the segment [p, q] crosses the plane of the non-degenerate triangle (a, b, c) strictly
// between its ends at a point inside the closed triangle.
bool SegmentPiercesTriangle(const Vec3& p, const Vec3& q, const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 n = Cross(b - a, c - a);
  if (Dot(n, n) == 0) return false;
  const Real hp = Dot(p - a, n), hq = Dot(q - a, n);
  // Both ends must lie strictly on opposite sides. An edge that only touches the plane or lies in
  // it is left to the corner and edge distances, which reach zero by themselves.
  if (!((hp < 0 && hq > 0) || (hp > 0 && hq < 0))) return false;
  // The signs differ, so the divisor is not zero and the fraction lies between 0 and 1: heights 1
  // and -3 give 0.25.
  const Vec3 x = p + (hp / (hp - hq)) * (q - p);
  return Dot(Cross(b - a, x - a), n) >= 0 && Dot(Cross(c - b, x - b), n) >= 0 && Dot(Cross(a - c, x - c), n) >= 0;
}

}  // namespace

// Ericson, Real-Time Collision Detection, 5.1.9, with its handling of zero-length segments.
Real SegmentSegmentDistanceSq(const Vec3& p0, const Vec3& p1, const Vec3& q0, const Vec3& q1) {
  const Vec3 d1 = p1 - p0, d2 = q1 - q0, r = p0 - q0;
  const Real a = Dot(d1, d1), e = Dot(d2, d2), f = Dot(d2, r);
  Real s = 0, t = 0;
  if (a == 0 && e == 0) {
    s = t = 0;
  } else if (a == 0) {
    t = Clamp01(f / e);
  } else {
    const Real c = Dot(d1, r);
    if (e == 0) {
      s = Clamp01(-c / a);
    } else {
      const Real b = Dot(d1, d2);
      const Real denom = a * e - b * b;
      // Parallel segments have no single nearest pair, so s starts at 0 and the clamping of t
      // corrects it. For [0, 1] on the x axis and a segment from (2, 1, 0) to (3, 1, 0), t comes
      // out as -2, is set to 0, and s becomes 1, giving a squared distance of 2.
      s = denom > 0 ? Clamp01((b * f - c * e) / denom) : 0;
      t = (b * s + f) / e;
      // Once t is moved to an end of the second segment, the old s is no longer the nearest, so it
      // is solved again for that end.
      if (t < 0) {
        t = 0;
        s = Clamp01(-c / a);
      } else if (t > 1) {
        t = 1;
        s = Clamp01((b - c) / a);
      }
    }
  }
  const Vec3 g = (p0 + s * d1) - (q0 + t * d2);
  return Dot(g, g);
}

Real PointTriangleDistanceSq(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  // A segment with equal ends stands for the point, so the edge distances need no code of their
  // own.
  Real best = SegmentSegmentDistanceSq(p, p, a, b);
  best = std::min(best, SegmentSegmentDistanceSq(p, p, b, c));
  best = std::min(best, SegmentSegmentDistanceSq(p, p, c, a));
  const Vec3 n = Cross(b - a, c - a);
  const Real n_sq = Dot(n, n);
  // A degenerate triangle has no face of its own: its edges are all of it.
  if (n_sq == 0) return best;
  const bool inside =
      Dot(Cross(b - a, p - a), n) >= 0 && Dot(Cross(c - b, p - b), n) >= 0 && Dot(Cross(a - c, p - c), n) >= 0;
  if (!inside) return best;
  // h is the height times the length of n, hence the division by n_sq: a normal of length 2 and a
  // point 3 above the plane give 36 / 4 = 9.
  const Real h = Dot(p - a, n);
  return std::min(best, h * h / n_sq);
}

Real ReferenceTriangleDistance(const Vec3 S[3], const Vec3 T[3]) {
  // Piercing has to be ruled out first: an edge through the middle of a face can leave every
  // corner and edge distance above zero.
  for (int i = 0; i < 3; ++i) {
    if (SegmentPiercesTriangle(S[i], S[(i + 1) % 3], T[0], T[1], T[2])) return 0;
    if (SegmentPiercesTriangle(T[i], T[(i + 1) % 3], S[0], S[1], S[2])) return 0;
  }
  Real best = PointTriangleDistanceSq(S[0], T[0], T[1], T[2]);
  for (int i = 0; i < 3; ++i) {
    best = std::min(best, PointTriangleDistanceSq(S[i], T[0], T[1], T[2]));
    best = std::min(best, PointTriangleDistanceSq(T[i], S[0], S[1], S[2]));
    for (int j = 0; j < 3; ++j)
      best = std::min(best, SegmentSegmentDistanceSq(S[i], S[(i + 1) % 3], T[j], T[(j + 1) % 3]));
  }
  return std::sqrt(best);
}
