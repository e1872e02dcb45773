#include "rect_distance.h"

#include <cmath>

#include "lanes.h"

namespace pqp::detail {

// The closest points of two rectangles lie on an edge of each unless the rectangles overlap in
// projection along a normal. So the sixteen edge pairs are tried in a fixed order, and the first pair
// whose edges each hold the other's nearest point on their outer side gives the distance; otherwise
// the larger of the two plane separations is the answer (0 when the rectangles cross or touch).
//
// Everything is written in A's frame: A's axes are the unit vectors, B's are the columns of R.
//
// The descent calls this twice per split, so what the pairs share (the corner projections and each
// edge's extent along the other rectangle's axes) is formed once, the sixteen pair tests are written
// out in order with constant edge numbers, and a pair's edge vectors are only formed once it has
// passed its reach tests, which reject most pairs.

namespace {

// |n_E·d_F| is the cosine between F and E's outward normal, a pure number, so this cut-off is the same
// at every scale: below it F runs (almost) along E's level line, and the parameter where it would cross
// that line is too poorly determined to use.
constexpr Real kParallelCosine = 1e-7;

// How far beyond E's level line, along F, F's nearest point must lie for the region test to pass. This
// one is a length, and it is absolute: it matters only for rectangles not much larger than it, and for
// those it can only make the test fail. A pair that fails goes to a later pair or to the plane
// separations, and both of those are lower bounds too, so the rectangle distance can only come out
// smaller: the distance query prunes less, does more work, and its answer stays exact. For rectangles
// far larger than the margin it vanishes in the rounding of s and v.
constexpr Real kRegionMargin = 1e-7;

// Clamps x to [lo, hi]; a value equal to a bound is kept as it is.
Real Clamp(Real x, Real lo, Real hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

// Corner indices: bit 0 set is "at the far end along axis 0", bit 1 along axis 1. B's far corner is
// reached two ways, as the end of its B1-upper edge (c11 via c10) and of its B0-upper edge (c11 via
// c01); both are kept so that each edge's end is its start plus its length along its direction.
enum Corner { k00 = 0, k10 = 1, k01 = 2, k11 = 3, k11_via01 = 4 };

// Edges by number, the same for A and B: A1 upper, A1 lower, A0 upper, A0 lower (B1 upper, ...).
// The level axis is the rectangle's other in-plane axis: an upper edge lies at its side length along
// that axis and faces outwards along it, a lower edge lies at 0 and faces the other way.
struct EdgeLayout {
  bool upper;
  int level_axis;  // 0 or 1, of the edge's own rectangle
  int end0, end1;  // indices of the edge's two ends in the corner tables
};
constexpr EdgeLayout kLayoutOfA[4] = {
    {true, 0, k10, k11}, {false, 0, k00, k01}, {true, 1, k01, k11}, {false, 1, k00, k10}};
constexpr EdgeLayout kLayoutOfB[4] = {
    {true, 0, k10, k11}, {false, 0, k00, k01}, {true, 1, k01, k11_via01}, {false, 1, k00, k10}};

// One rectangle edge in A's frame: start, unit direction, length and outward normal.
struct Edge {
  Vec3 start;
  Vec3 dir;
  Real len;
  Vec3 normal;
};

// What the pair tests read, formed once per call.
struct RectPair {
  const Real* a;
  const Real* b;
  Vec3 B0, B1;
  Vec3 a_corner[4];
  Vec3 b_corner[5];  // in A's frame, so their coordinates along A's axes are their components
  // Each edge's extent along the other rectangle's in-plane axes: A's edge i along B's axis m is
  // [lo_on_b[i][m], hi_on_b[i][m]]; B's edge k along A's axis j is [lo_on_a[k][j], hi_on_a[k][j]].
  Real lo_on_b[4][2], hi_on_b[4][2];
  Real lo_on_a[4][2], hi_on_a[4][2];
};

[[gnu::always_inline]] inline Edge EdgeOfA(const RectPair& r, int edge) {
  const Vec3 A0 = {1, 0, 0}, A1 = {0, 1, 0};
  switch (edge) {
    case 0:
      return {r.a_corner[k10], A1, r.a[1], A0};
    case 1:
      return {r.a_corner[k00], A1, r.a[1], -1 * A0};
    case 2:
      return {r.a_corner[k01], A0, r.a[0], A1};
    default:
      return {r.a_corner[k00], A0, r.a[0], -1 * A1};
  }
}

[[gnu::always_inline]] inline Edge EdgeOfB(const RectPair& r, int edge) {
  switch (edge) {
    case 0:
      return {r.b_corner[k10], r.B1, r.b[1], r.B0};
    case 1:
      return {r.b_corner[k00], r.B1, r.b[1], -1 * r.B0};
    case 2:
      return {r.b_corner[k01], r.B0, r.b[0], r.B1};
    default:
      return {r.b_corner[k00], r.B0, r.b[0], -1 * r.B1};
  }
}

// The smaller and the larger of two values.
void Range(Real p0, Real p1, Real& lo, Real& hi) {
  lo = p0 < p1 ? p0 : p1;
  hi = p0 < p1 ? p1 : p0;
}

// Whether A's edge i and B's edge k hold the rectangles' closest points; if so their distance goes
// to `distance`. Always inlined, and only ever called with constant edge numbers, so that the layout
// tables resolve at compile time and each copy keeps just its own edges' terms.
[[gnu::always_inline]] inline bool EdgePairGives(const RectPair& r, int i, int k, Real& distance) {
  const EdgeLayout& la = kLayoutOfA[i];
  const EdgeLayout& lb = kLayoutOfB[k];
  const int j = la.level_axis;
  const int m = lb.level_axis;
  const Real loA = r.lo_on_b[i][m], hiA = r.hi_on_b[i][m];
  const Real loB = r.lo_on_a[k][j], hiB = r.hi_on_a[k][j];

  // Each edge must reach past the other's level line on the outer side.
  if (lb.upper ? !(hiA > r.b[m]) : !(loA < 0)) return false;
  if (la.upper ? !(hiB > r.a[j]) : !(loB < 0)) return false;

  const Edge ea = EdgeOfA(r, i);
  const Edge eb = EdgeOfB(r, k);

  const Vec3 delta = eb.start - ea.start;  // start of E_B − start of E_A
  const Real dA_dB = Dot(ea.dir, eb.dir);
  const Real dA_delta = Dot(ea.dir, delta);
  const Real dB_delta = Dot(eb.dir, delta);

  // E_A as seen from E_B (so Δ is start of E_A − start of E_B, the negation of delta).
  const bool a_beyond = lb.upper ? loA > r.b[m] : hiA < 0;
  if (!a_beyond &&
      !EdgeRegionTest(eb.len, ea.len, Dot(eb.normal, ea.dir), -Dot(eb.normal, delta), dA_dB, -dB_delta, -dA_delta))
    return false;

  const bool b_beyond = la.upper ? loB > r.a[j] : hiB < 0;
  if (!b_beyond &&
      !EdgeRegionTest(ea.len, eb.len, Dot(ea.normal, eb.dir), Dot(ea.normal, delta), dA_dB, dA_delta, dB_delta))
    return false;

  Real t = 0, u = 0;
  EdgeParams(t, u, ea.len, eb.len, dA_dB, dA_delta, dB_delta);
  const Vec3 gap = (eb.start + u * eb.dir) - (ea.start + t * ea.dir);
  distance = std::sqrt(Dot(gap, gap));
  return true;
}

}  // namespace

bool EdgeRegionTest(Real len_E, Real len_F, Real nE_dF, Real nE_delta, Real dE_dF, Real dE_delta, Real dF_delta) {
  // F (nearly) parallel to E's level line never crosses it at a usable point.
  if (std::fabs(nE_dF) < kParallelCosine) return false;
  // Where F crosses E's level line, then the point of E nearest to it, then that point's nearest
  // parameter back on F (unclamped): F leans away from E beyond the crossing if it moves further out.
  const Real s = Clamp(-nE_delta / nE_dF, 0, len_F);
  const Real t = Clamp(dE_dF * s + dE_delta, 0, len_E);
  const Real v = dE_dF * t - dF_delta;
  if (nE_dF > 0) return v > s + kRegionMargin;
  return v < s - kRegionMargin;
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

namespace {

// What the pair tests share, formed one number at a time.
void FillRectPair(RectPair& r, const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  r.a = a;
  r.b = b;
  r.B0 = Column(R, 0);
  r.B1 = Column(R, 1);

  // A's corners, and their coordinates along B's in-plane axes, Bk·(p − T), formed once.
  r.a_corner[k00] = {0, 0, 0};
  r.a_corner[k10] = {a[0], 0, 0};
  r.a_corner[k01] = {0, a[1], 0};
  r.a_corner[k11] = {a[0], a[1], 0};
  Real a_on_b[4][2];
  for (int c = 0; c < 4; ++c) {
    const Vec3 rel = r.a_corner[c] - T;
    a_on_b[c][0] = Dot(r.B0, rel);
    a_on_b[c][1] = Dot(r.B1, rel);
  }

  r.b_corner[k00] = T;
  r.b_corner[k10] = T + b[0] * r.B0;
  r.b_corner[k01] = T + b[1] * r.B1;
  r.b_corner[k11] = r.b_corner[k10] + b[1] * r.B1;
  r.b_corner[k11_via01] = r.b_corner[k01] + b[0] * r.B0;

  // Each edge's extent along the other rectangle's axes, from its two ends.
  for (int e = 0; e < 4; ++e) {
    for (int axis = 0; axis < 2; ++axis) {
      Range(a_on_b[kLayoutOfA[e].end0][axis], a_on_b[kLayoutOfA[e].end1][axis], r.lo_on_b[e][axis], r.hi_on_b[e][axis]);
      Range(r.b_corner[kLayoutOfB[e].end0][axis], r.b_corner[kLayoutOfB[e].end1][axis], r.lo_on_a[e][axis],
            r.hi_on_a[e][axis]);
    }
  }
}

#if PQP_LANES_SSE2

// FillRectPair with the two in-plane axes in two lanes: lane m of a corner's coordinates along B is
// its dot product with B's axis m, and lane m of one of B's corners is its coordinate m. Each lane
// does FillRectPair's operations in its order; only what is shared is formed once (the products of
// a coordinate of A's corners, which those corners repeat). Range's lo is Min(p0, p1) and its hi
// Max(p1, p0): both return their second operand on a tie or a NaN, as Range's selects do.
void FillRectPairLanes(RectPair& r, const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  r.a = a;
  r.b = b;
  r.B0 = Column(R, 0);
  r.B1 = Column(R, 1);
  r.a_corner[k00] = {0, 0, 0};
  r.a_corner[k10] = {a[0], 0, 0};
  r.a_corner[k01] = {0, a[1], 0};
  r.a_corner[k11] = {a[0], a[1], 0};

  // Row i of R holds the i-th components of B0 and B1, so Bm·(p − T) is a sum over the rows.
  const Lanes row0 = Load(R[0]);
  const Lanes row1 = Load(R[1]);
  const Lanes row2 = Load(R[2]);
  const Real zero = 0;
  const Lanes x_at_0 = row0 * Broadcast(zero - T.x);
  const Lanes x_at_a0 = row0 * Broadcast(a[0] - T.x);
  const Lanes y_at_0 = row1 * Broadcast(zero - T.y);
  const Lanes y_at_a1 = row1 * Broadcast(a[1] - T.y);
  const Lanes z_at_0 = row2 * Broadcast(zero - T.z);
  Lanes a_on_b[4];
  a_on_b[k00] = x_at_0 + y_at_0 + z_at_0;
  a_on_b[k10] = x_at_a0 + y_at_0 + z_at_0;
  a_on_b[k01] = x_at_0 + y_at_a1 + z_at_0;
  a_on_b[k11] = x_at_a0 + y_at_a1 + z_at_0;

  // B's corners: x and y in lanes, z alone.
  const Lanes B0_xy = LanesOf(R[0][0], R[1][0]);
  const Lanes B1_xy = LanesOf(R[0][1], R[1][1]);
  const Lanes b0 = Broadcast(b[0]);
  const Lanes b1 = Broadcast(b[1]);
  Lanes b_xy[5];
  b_xy[k00] = Load(&T.x);
  b_xy[k10] = b_xy[k00] + b0 * B0_xy;
  b_xy[k01] = b_xy[k00] + b1 * B1_xy;
  b_xy[k11] = b_xy[k10] + b1 * B1_xy;
  b_xy[k11_via01] = b_xy[k01] + b0 * B0_xy;
  Real b_z[5];
  b_z[k00] = T.z;
  b_z[k10] = T.z + b[0] * R[2][0];
  b_z[k01] = T.z + b[1] * R[2][1];
  b_z[k11] = b_z[k10] + b[1] * R[2][1];
  b_z[k11_via01] = b_z[k01] + b[0] * R[2][0];
  for (int c = 0; c < 5; ++c) {
    Store(&r.b_corner[c].x, b_xy[c]);
    r.b_corner[c].z = b_z[c];
  }

  for (int e = 0; e < 4; ++e) {
    const Lanes a0 = a_on_b[kLayoutOfA[e].end0], a1 = a_on_b[kLayoutOfA[e].end1];
    Store(r.lo_on_b[e], Min(a0, a1));
    Store(r.hi_on_b[e], Max(a1, a0));
    const Lanes b0_end = b_xy[kLayoutOfB[e].end0], b1_end = b_xy[kLayoutOfB[e].end1];
    Store(r.lo_on_a[e], Min(b0_end, b1_end));
    Store(r.hi_on_a[e], Max(b1_end, b0_end));
  }
}

#endif  // PQP_LANES_SSE2

// The rectangle distance once the pairs' shared terms are in r.
Real RectangleDistanceOf(const RectPair& r, const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  // The pairs in their order, as (A's edge, B's edge): A1 edges against B1 edges, A1 against B0, A0
  // against B1, A0 against B0; within each block upper before lower, A's edge varying slowest.
  Real distance;
  if (EdgePairGives(r, 0, 0, distance)) return distance;
  if (EdgePairGives(r, 0, 1, distance)) return distance;
  if (EdgePairGives(r, 1, 0, distance)) return distance;
  if (EdgePairGives(r, 1, 1, distance)) return distance;
  if (EdgePairGives(r, 0, 2, distance)) return distance;
  if (EdgePairGives(r, 0, 3, distance)) return distance;
  if (EdgePairGives(r, 1, 2, distance)) return distance;
  if (EdgePairGives(r, 1, 3, distance)) return distance;
  if (EdgePairGives(r, 2, 0, distance)) return distance;
  if (EdgePairGives(r, 2, 1, distance)) return distance;
  if (EdgePairGives(r, 3, 0, distance)) return distance;
  if (EdgePairGives(r, 3, 1, distance)) return distance;
  if (EdgePairGives(r, 2, 2, distance)) return distance;
  if (EdgePairGives(r, 2, 3, distance)) return distance;
  if (EdgePairGives(r, 3, 2, distance)) return distance;
  if (EdgePairGives(r, 3, 3, distance)) return distance;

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

}  // namespace

Real RectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  RectPair r;
#if PQP_LANES_SSE2
  FillRectPairLanes(r, R, T, a, b);
#else
  FillRectPair(r, R, T, a, b);
#endif
  return RectangleDistanceOf(r, R, T, a, b);
}

Real ScalarRectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]) {
  RectPair r;
  FillRectPair(r, R, T, a, b);
  return RectangleDistanceOf(r, R, T, a, b);
}

}  // namespace pqp::detail
