#include "tri_contact.h"

namespace {

// True when axis L separates the two corner triples. Only a strict gap separates, so shared corners,
// shared edges and touching faces count as contact; a NaN fails both comparisons and never separates.
// A zero axis (parallel edges, a collinear triangle) projects everything to 0 and never separates.
bool SeparatedOn(const Vec3& L, const Vec3& p1, const Vec3& p2, const Vec3& p3, const Vec3& q1,
                 const Vec3& q2, const Vec3& q3) {
  const Real p[3] = {Dot(p1, L), Dot(p2, L), Dot(p3, L)};
  const Real q[3] = {Dot(q1, L), Dot(q2, L), Dot(q3, L)};
  Real min_p = p[0], max_p = p[0];
  Real min_q = q[0], max_q = q[0];
  for (int i = 1; i < 3; ++i) {
    if (p[i] < min_p) min_p = p[i];
    if (p[i] > max_p) max_p = p[i];
    if (q[i] < min_q) min_q = q[i];
    if (q[i] > max_q) max_q = q[i];
  }
  return min_p > max_q || min_q > max_p;
}

}  // namespace

// Separating-axis test of two triangles (Ericson, Real-Time Collision Detection, 5.2.1 and 4.4): the
// two face normals, the nine edge-edge cross products, then the six in-plane edge normals, which are
// what separates coplanar triangles. No tolerance: the result is exact for the rounded projections.
int TrianglesIntersect(const Vec3& P1, const Vec3& P2, const Vec3& P3, const Vec3& Q1, const Vec3& Q2,
                       const Vec3& Q3) {
  // Work relative to P1 to keep the projections small. p1 is formed by the same subtraction as the
  // others, so a corner shared exactly by both triangles projects to the same value in both triples.
  const Vec3 p1 = P1 - P1;
  const Vec3 p2 = P2 - P1;
  const Vec3 p3 = P3 - P1;
  const Vec3 q1 = Q1 - P1;
  const Vec3 q2 = Q2 - P1;
  const Vec3 q3 = Q3 - P1;

  const Vec3 e[3] = {p2 - p1, p3 - p2, p1 - p3};
  const Vec3 f[3] = {q2 - q1, q3 - q2, q1 - q3};

  const Vec3 n = Cross(e[0], e[1]);
  const Vec3 m = Cross(f[0], f[1]);

  if (SeparatedOn(n, p1, p2, p3, q1, q2, q3)) return 0;
  if (SeparatedOn(m, p1, p2, p3, q1, q2, q3)) return 0;

  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (SeparatedOn(Cross(e[i], f[j]), p1, p2, p3, q1, q2, q3)) return 0;

  for (int i = 0; i < 3; ++i)
    if (SeparatedOn(Cross(e[i], n), p1, p2, p3, q1, q2, q3)) return 0;
  for (int j = 0; j < 3; ++j)
    if (SeparatedOn(Cross(f[j], m), p1, p2, p3, q1, q2, q3)) return 0;

  return 1;
}
