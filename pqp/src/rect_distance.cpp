#include "rect_distance.h"

#include <cmath>

// The closest points of two rectangles lie on an edge of each unless the rectangles overlap in
// projection along a normal. So the sixteen edge pairs are tried in a fixed order, and the first pair
// whose edges each hold the other's nearest point on their outer side gives the distance; otherwise
// the larger of the two plane separations is the answer (0 when the rectangles cross or touch).
//
// Everything is written in A's frame: A's axes are the unit vectors, B's are the columns of R.

namespace {

// Clamps x to [lo, hi]; a value equal to a bound is kept as it is.
Real Clamp(Real x, Real lo, Real hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// One rectangle edge in A's frame. The level axis is the rectangle's other in-plane axis: an upper
// edge lies at its side length along that axis and faces outwards along it, a lower edge lies at 0
// and faces the other way.
struct Edge {
  Vec3 start;
  Vec3 dir;
  Real len;
  Vec3 normal;
  bool upper;
  int level_axis;  // 0 or 1, of the edge's own rectangle
  int end0, end1;  // indices of the edge's two ends in the corner tables below
};

// Corner indices: bit 0 set is "at the far end along axis 0", bit 1 along axis 1. B's far corner is
// reached two ways, as the end of its B1-upper edge (c11 via c10) and of its B0-upper edge (c11 via
// c01); both are kept so that each edge's end is its start plus its length along its direction.
enum Corner { k00 = 0, k10 = 1, k01 = 2, k11 = 3, k11_via01 = 4 };

}  // namespace

bool EdgeRegionTest(Real len_E, Real len_F, Real nE_dF, Real nE_delta, Real dE_dF, Real dE_delta,
                    Real dF_delta) {
  // F (nearly) parallel to E's level line never crosses it at a usable point.
  if (std::fabs(nE_dF) < 1e-7) return false;
  // Where F crosses E's level line, then the point of E nearest to it, then that point's nearest
  // parameter back on F (unclamped): F leans away from E beyond the crossing if it moves further out.
  const Real s = Clamp(-nE_delta / nE_dF, 0, len_F);
  const Real t = Clamp(dE_dF * s + dE_delta, 0, len_E);
  const Real v = dE_dF * t - dF_delta;
  if (nE_dF > 0) return v > s + 1e-7;
  return v < s - 1e-7;
}

void EdgeParams(Real& t, Real& u, Real len_E, Real len_F, Real w, Real dE_delta, Real dF_delta) {
  const Real denom = 1 - w * w;
  // Exactly parallel edges: any t is as good; take E's start and let the clamps below fix u.
  if (denom == 0) {
    t = 0;
  } else {
    t = Clamp((dE_delta - dF_delta * w) / denom, 0, len_E);
  }
  u = t * w - dF_delta;
  if (u < 0) {
    u = 0;
    t = Clamp(dE_delta, 0, len_E);
  } else if (u > len_F) {
    u = len_F;
    t = Clamp(u * w + dE_delta, 0, len_E);
  }
}

Real RectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  const Vec3 A0 = {1, 0, 0}, A1 = {0, 1, 0};
  const Vec3 B0 = Column(R, 0), B1 = Column(R, 1);

  // A's corners, and their coordinates along B's in-plane axes, Bk·(p − T), formed once.
  const Vec3 a_corner[4] = {{0, 0, 0}, {a[0], 0, 0}, {0, a[1], 0}, {a[0], a[1], 0}};
  Real a_on_b[4][2];
  for (int c = 0; c < 4; ++c) {
    const Vec3 rel = a_corner[c] - T;
    a_on_b[c][0] = Dot(B0, rel);
    a_on_b[c][1] = Dot(B1, rel);
  }

  // B's corners in A's frame; their coordinates along A's axes are their components.
  Vec3 b_corner[5];
  b_corner[k00] = T;
  b_corner[k10] = T + b[0] * B0;
  b_corner[k01] = T + b[1] * B1;
  b_corner[k11] = b_corner[k10] + b[1] * B1;
  b_corner[k11_via01] = b_corner[k01] + b[0] * B0;

  const Edge a_edges[4] = {
      {a_corner[k10], A1, a[1], A0, true, 0, k10, k11},          // A1 upper
      {a_corner[k00], A1, a[1], -1 * A0, false, 0, k00, k01},    // A1 lower
      {a_corner[k01], A0, a[0], A1, true, 1, k01, k11},          // A0 upper
      {a_corner[k00], A0, a[0], -1 * A1, false, 1, k00, k10},    // A0 lower
  };
  const Edge b_edges[4] = {
      {b_corner[k10], B1, b[1], B0, true, 0, k10, k11},              // B1 upper
      {b_corner[k00], B1, b[1], -1 * B0, false, 0, k00, k01},        // B1 lower
      {b_corner[k01], B0, b[0], B1, true, 1, k01, k11_via01},        // B0 upper
      {b_corner[k00], B0, b[0], -1 * B1, false, 1, k00, k10},        // B0 lower
  };

  // Pair order: A1 edges against B1 edges, A1 against B0, A0 against B1, A0 against B0; within each
  // block upper before lower, A's edge varying slowest.
  for (int block = 0; block < 4; ++block) {
    for (int k = 0; k < 4; ++k) {
      const Edge& ea = a_edges[(block / 2) * 2 + k / 2];
      const Edge& eb = b_edges[(block % 2) * 2 + k % 2];
      const int j = ea.level_axis;
      const int m = eb.level_axis;

      // E_A's extent along B's axis m, and E_B's along A's axis j.
      const Real pa0 = a_on_b[ea.end0][m], pa1 = a_on_b[ea.end1][m];
      const Real loA = pa0 < pa1 ? pa0 : pa1, hiA = pa0 < pa1 ? pa1 : pa0;
      const Real pb0 = b_corner[eb.end0][j], pb1 = b_corner[eb.end1][j];
      const Real loB = pb0 < pb1 ? pb0 : pb1, hiB = pb0 < pb1 ? pb1 : pb0;

      // Each edge must reach past the other's level line on the outer side.
      if (eb.upper ? !(hiA > b[m]) : !(loA < 0)) continue;
      if (ea.upper ? !(hiB > a[j]) : !(loB < 0)) continue;

      const Vec3 delta = eb.start - ea.start;  // start of E_B − start of E_A
      const Real dA_dB = Dot(ea.dir, eb.dir);
      const Real dA_delta = Dot(ea.dir, delta);
      const Real dB_delta = Dot(eb.dir, delta);

      // E_A as seen from E_B (so Δ is start of E_A − start of E_B, the negation of delta).
      const bool a_beyond = eb.upper ? loA > b[m] : hiA < 0;
      if (!a_beyond && !EdgeRegionTest(eb.len, ea.len, Dot(eb.normal, ea.dir), -Dot(eb.normal, delta),
                                       dA_dB, -dB_delta, -dA_delta))
        continue;

      const bool b_beyond = ea.upper ? loB > a[j] : hiB < 0;
      if (!b_beyond && !EdgeRegionTest(ea.len, eb.len, Dot(ea.normal, eb.dir), Dot(ea.normal, delta),
                                       dA_dB, dA_delta, dB_delta))
        continue;

      Real t = 0, u = 0;
      EdgeParams(t, u, ea.len, eb.len, dA_dB, dA_delta, dB_delta);
      const Vec3 gap = (eb.start + u * eb.dir) - (ea.start + t * ea.dir);
      return std::sqrt(Dot(gap, gap));
    }
  }

  // No edge pair holds the closest points: the rectangles overlap in projection along one of the
  // normals, and the distance is the separation of one rectangle from the other's plane.
  Real gap1;
  if (T.z > 0) {
    gap1 = T.z;
    if (R[2][0] < 0) gap1 += b[0] * R[2][0];
    if (R[2][1] < 0) gap1 += b[1] * R[2][1];
  } else {
    gap1 = -T.z;
    if (R[2][0] > 0) gap1 -= b[0] * R[2][0];
    if (R[2][1] > 0) gap1 -= b[1] * R[2][1];
  }

  const Real Tb2 = Dot(Column(R, 2), T);
  Real gap2;
  if (Tb2 < 0) {
    gap2 = -Tb2;
    if (R[0][2] < 0) gap2 += a[0] * R[0][2];
    if (R[1][2] < 0) gap2 += a[1] * R[1][2];
  } else {
    gap2 = Tb2;
    if (R[0][2] > 0) gap2 -= a[0] * R[0][2];
    if (R[1][2] > 0) gap2 -= a[1] * R[1][2];
  }

  const Real s = gap1 > gap2 ? gap1 : gap2;
  return s > 0 ? s : 0;
}
