#include "tri_distance.h"

#include <cmath>
#include <limits>

namespace pqp::detail {

// Parallel and zero-length segments are not branched on: the divisions below then give an infinity
// or a NaN, and the NaN tests send such a parameter to the segment's start.

void SegmentClosestPoints(Vec3& dir, Vec3& X, Vec3& Y, const Vec3& P, const Vec3& A, const Vec3& Q, const Vec3& B) {
  const Vec3 Dif = Q - P;
  const Real AA = Dot(A, A);
  const Real BB = Dot(B, B);
  const Real AB = Dot(A, B);
  const Real AT = Dot(A, Dif);
  const Real BT = Dot(B, Dif);

  // Parameter on the first line of the closest points of the two lines, clamped to the segment.
  Real t = (AT * BB - BT * AB) / (AA * BB - AB * AB);
  if (t < 0 || std::isnan(t)) {
    t = 0;
  } else if (t > 1) {
    t = 1;
  }

  // The second segment's parameter of the point nearest to that point.
  const Real u = (t * AB - BT) / BB;

  if (u <= 0 || std::isnan(u)) {
    // The second segment's start is nearest; project it back onto the first segment.
    Y = Q;
    t = AT / AA;
    if (t <= 0 || std::isnan(t)) {
      X = P;
      dir = Q - P;
    } else if (t >= 1) {
      X = P + A;
      dir = Q - X;
    } else {
      X = P + t * A;
      dir = Cross(A, Cross(Dif, A));
    }
  } else if (u >= 1) {
    // The second segment's end is nearest.
    Y = Q + B;
    t = (AB + AT) / AA;
    if (t <= 0 || std::isnan(t)) {
      X = P;
      dir = Y - P;
    } else if (t >= 1) {
      X = P + A;
      dir = Y - X;
    } else {
      X = P + t * A;
      dir = Cross(A, Cross(Y - P, A));
    }
  } else {
    Y = Q + u * B;
    if (t <= 0 || std::isnan(t)) {
      X = P;
      dir = Cross(B, Cross(Dif, B));
    } else if (t >= 1) {
      X = P + A;
      dir = Cross(B, Cross(Q - X, B));
    } else {
      // Interior points of both: the common normal, turned to point from the first segment to the
      // second.
      dir = Cross(A, B);
      if (Dot(dir, Dif) < 0) dir = dir * -1;
      X = P + t * A;
    }
  }
}

namespace {

// A triangle's face step needs its normal n = e0 × e1 as a direction. |n|² = |e0|²·|e1|²·sin²θ, with θ
// the angle at the corner between the two edges, and the rounding of the cross product leaves n's
// direction uncertain by about the unit roundoff over sin θ. Below this squared sine (sin θ about 3e-8)
// the triangle counts as a segment or a point and its face step is skipped. The test compares n
// against the edges themselves, so it is free of units: a triangle and its copy scaled by any power
// of two are treated alike.
constexpr Real kDegenerateSineSq = 1e-15;

// Whether a triangle with normal n = e0 × e1 (|n|² = n_sq) is proper enough for its face step. An
// infinite n_sq, whose edges overflow too, still takes the step: nothing shows such a triangle
// degenerate, and its answer is outside the range where any answer is exact anyway.
inline bool HasUsableNormal(Real n_sq, const Vec3& e0, const Vec3& e1) {
  return n_sq > kDegenerateSineSq * Dot(e0, e0) * Dot(e1, e1) || n_sq == std::numeric_limits<Real>::infinity();
}

// Index of the corner nearest to the other triangle's plane when all three heights h lie strictly on
// one side of it, or -1 when they do not. On a tie between corners 0 and 1 corner 1 is taken, and
// corner 2 replaces the choice only when strictly nearer.
int NearestCornerOneSide(const Real h[3]) {
  int point;
  if (h[0] > 0 && h[1] > 0 && h[2] > 0) {
    point = h[0] < h[1] ? 0 : 1;
    if (h[2] < h[point]) point = 2;
    return point;
  }
  if (h[0] < 0 && h[1] < 0 && h[2] < 0) {
    point = h[0] > h[1] ? 0 : 1;
    if (h[2] > h[point]) point = 2;
    return point;
  }
  return -1;
}

// Whether p projects strictly inside the triangle with corners c, edges e and normal n: on the inner
// side of all three edge planes, tested in edge order.
bool ProjectsInside(const Vec3& p, const Vec3 c[3], const Vec3 e[3], const Vec3& n) {
  for (int k = 0; k < 3; ++k)
    if (!(Dot(p - c[k], Cross(n, e[k])) > 0)) return false;
  return true;
}

}  // namespace

Real TrianglePairDistance(Vec3& P, Vec3& Q, const Vec3 S[3], const Vec3 T[3]) {
  const Vec3 eS[3] = {S[1] - S[0], S[2] - S[1], S[0] - S[2]};
  const Vec3 eT[3] = {T[1] - T[0], T[2] - T[1], T[0] - T[2]};

  // Infinite, so that the first edge pair is kept at any scale, however its rounding falls; NaN when a
  // coordinate of S[0] or T[0] is, and then no pair is kept at all.
  const Vec3 first_gap = S[0] - T[0];
  Real best_dd = Dot(first_gap, first_gap) + std::numeric_limits<Real>::infinity();
  Vec3 best_P = S[0], best_Q = T[0];
  bool seen_apart = false;

  // Closest points of each edge pair. If the remaining vertex of each triangle lies on its own side
  // of the pair's separating direction, no point of the triangles can be closer.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Vec3 dir;
      SegmentClosestPoints(dir, P, Q, S[i], eS[i], T[j], eT[j]);
      const Vec3 V = Q - P;
      const Real dd = Dot(V, V);
      if (dd <= best_dd) {
        best_P = P;
        best_Q = Q;
        best_dd = dd;

        Real a = Dot(S[(i + 2) % 3] - P, dir);
        Real b = Dot(T[(j + 2) % 3] - Q, dir);
        if (a <= 0 && b >= 0) return std::sqrt(dd);

        // Even if these are not the closest points, a positive gap along dir proves the triangles
        // disjoint.
        const Real p = Dot(V, dir);
        if (a < 0) a = 0;
        if (b > 0) b = 0;
        if (p - a + b > 0) seen_apart = true;
      }
    }
  }

  // A vertex of T nearest to S's plane, with all of T on one side of it, that projects inside S gives
  // the closest points. A degenerate S (collinear or coincident corners, or a sliver whose corner angle
  // is below the rounding) has no usable normal.
  const Vec3 nS = Cross(eS[0], eS[1]);
  const Real nS_sq = Dot(nS, nS);
  if (HasUsableNormal(nS_sq, eS[0], eS[1])) {
    const Real hT[3] = {Dot(S[0] - T[0], nS), Dot(S[0] - T[1], nS), Dot(S[0] - T[2], nS)};
    const int point = NearestCornerOneSide(hT);
    if (point >= 0) {
      seen_apart = true;
      if (ProjectsInside(T[point], S, eS, nS)) {
        P = T[point] + nS * (hT[point] / nS_sq);
        Q = T[point];
        const Vec3 V = P - Q;
        return std::sqrt(Dot(V, V));
      }
    }
  }

  // The same with the roles of S and T exchanged.
  const Vec3 nT = Cross(eT[0], eT[1]);
  const Real nT_sq = Dot(nT, nT);
  if (HasUsableNormal(nT_sq, eT[0], eT[1])) {
    const Real hS[3] = {Dot(T[0] - S[0], nT), Dot(T[0] - S[1], nT), Dot(T[0] - S[2], nT)};
    const int point = NearestCornerOneSide(hS);
    if (point >= 0) {
      seen_apart = true;
      if (ProjectsInside(S[point], T, eT, nT)) {
        P = S[point];
        Q = S[point] + nT * (hS[point] / nT_sq);
        const Vec3 V = P - Q;
        return std::sqrt(Dot(V, V));
      }
    }
  }

  if (seen_apart) {
    P = best_P;
    Q = best_Q;
    return std::sqrt(best_dd);
  }

  // Nothing showed the triangles apart: they intersect. P and Q keep the last edge pair's points.
  return 0;
}

}  // namespace pqp::detail
