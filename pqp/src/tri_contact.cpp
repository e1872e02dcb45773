#include "tri_contact.h"

namespace pqp::detail {

namespace {

// True when axis L separates the two corner triples. Only a strict gap separates, so shared corners,
// shared edges and touching faces count as contact; a NaN fails both comparisons and never separates.
// A zero axis (parallel edges, a collinear triangle) projects everything to 0 and never separates.
// Always inlined: it runs up to seventeen times per call, each time too little work to carry a call.
[[gnu::always_inline]] inline bool SeparatedOn(const Vec3& L, const Vec3& p1, const Vec3& p2, const Vec3& p3,
                                               const Vec3& q1, const Vec3& q2, const Vec3& q3) {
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

bool IsZero(const Vec3& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

// The longest of a triangle's three edges. When the corners are collinear it runs along the segment
// that is the triangle's hull (the zero vector when all three corners coincide).
Vec3 LongestEdge(const Vec3 e[3]) {
  const Real len_sq[3] = {Dot(e[0], e[0]), Dot(e[1], e[1]), Dot(e[2], e[2])};
  int longest = 0;
  for (int i = 1; i < 3; ++i)
    if (len_sq[i] > len_sq[longest]) longest = i;
  return e[longest];
}

}  // namespace

// Separating-axis test of two triangles (Ericson, Real-Time Collision Detection, 5.2.1 and 4.4): the
// two face normals, the nine edge-edge cross products, then the six in-plane edge normals, which are
// what separates coplanar triangles; a few more axes for a triangle that is really a segment or a
// point. No tolerance: the result is exact for the rounded projections.
int TrianglesIntersect(const Vec3& P1, const Vec3& P2, const Vec3& P3, const Vec3& Q1, const Vec3& Q2, const Vec3& Q3) {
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

  // Degenerate triangles. A triangle whose corners are collinear or coincide has an exactly zero
  // normal, and with it zero in-plane edge normals: it is a segment or a point with no face of its
  // own, so the axes above can miss the one that separates it. Two points or two parallel segments
  // are then never separated, and neither is a segment lying outside a triangle in the triangle's
  // plane. The axes below are the face normals of the Minkowski difference that the seventeen do
  // not cover. Like every axis they separate only shapes that are apart (up to the rounding of the
  // projections), so they remove false contacts and nothing else. Triangles with two non-zero normals
  // never reach this point and keep the answer of the seventeen axes.
  const bool p_degenerate = IsZero(n);
  const bool q_degenerate = IsZero(m);
  if (!p_degenerate && !q_degenerate) return 1;

  const Vec3 d1 = LongestEdge(e);
  const Vec3 d2 = LongestEdge(f);
  if (!q_degenerate) {
    // A segment in the plane of a proper triangle: its in-plane normal. (Out of that plane, the
    // prism's side faces are edge-edge axes, already tested; a point needs nothing more.)
    return SeparatedOn(Cross(m, d1), p1, p2, p3, q1, q2, q3) ? 0 : 1;
  }
  if (!p_degenerate) return SeparatedOn(Cross(n, d2), p1, p2, p3, q1, q2, q3) ? 0 : 1;

  // Two segments or points. Skew segments are separated by d1 × d2, one of the edge-edge axes; two
  // segments in one plane by the in-plane normals of the parallelogram they span; parallel segments
  // by the part of a corner difference across their direction; collinear segments and points by the
  // corner difference itself, which then runs along the common line. (In one plane the part of the
  // corner difference across a segment points along the parallelogram's normal too, but it fades
  // when that corner lies near the other segment's line; the parallelogram's own normals do not.)
  const Vec3 c = Cross(d1, d2);
  const Vec3 delta = q1 - p1;
  if (SeparatedOn(Cross(c, d1), p1, p2, p3, q1, q2, q3)) return 0;
  if (SeparatedOn(Cross(c, d2), p1, p2, p3, q1, q2, q3)) return 0;
  if (SeparatedOn(Cross(d1, Cross(delta, d1)), p1, p2, p3, q1, q2, q3)) return 0;
  if (SeparatedOn(Cross(d2, Cross(delta, d2)), p1, p2, p3, q1, q2, q3)) return 0;
  if (SeparatedOn(delta, p1, p2, p3, q1, q2, q3)) return 0;
  return 1;
}

}  // namespace pqp::detail
