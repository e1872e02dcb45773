// Fitting of a node's oriented box and swept-sphere rectangle around a run of triangles.
#include <cmath>
#include <cstddef>
#include <memory>

#include "lanes.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

Real BV::Size() const { return std::sqrt(rect_len[0] * rect_len[0] + rect_len[1] * rect_len[1]) + radius * 2; }

namespace {

// Reach of the sphere along the rectangle's plane at the height of q. The negated test also sends a
// NaN to 0, so a point the sphere does not reach contributes no reach at all.
inline Real Reach(const Vec3& q, Real r_sq, Real cz) {
  Real e = r_sq - (q.z - cz) * (q.z - cz);
  if (!(e > 0)) e = 0;
  return std::sqrt(e);
}

// v negated when s is negative.
inline Real WithSign(int s, Real v) { return s > 0 ? v : -v; }

// The local points, in two arrays of one allocation: (x, y) pairs, which the rectangle's passes test
// two coordinates at a time, and the z coordinates, which only the reach reads.
struct LocalPoints {
  Real* xy;
  Real* z;
};

// The extremes of one pass over the local points, and where the x and y extremes were last set.
struct Extremes {
  Vec3 lo, hi;
  std::ptrdiff_t ix_lo, ix_hi, iy_lo, iy_hi;
};

// The rectangle's bounds along x and y.
struct Bounds {
  Real lx, ux, ly, uy;
};

// One pass makes the local points and the box's per-coordinate extremes, the maximum tested only where
// the minimum did not move. The same pass remembers where the x and y extremes were last set: those
// are the first points with the smallest and the largest x (and y) that the rectangle's extents start
// from, since an index moves exactly when its extreme does. The extremes start at the first point,
// which then compares neither below nor above itself (a NaN compares false as well).
[[maybe_unused]] Extremes ProjectScalar(const Mat3& R, const Tri* tris, std::ptrdiff_t n, LocalPoints q) {
  Extremes e;
  e.lo = MTxV(R, tris[0].corner[0]);
  e.hi = e.lo;
  e.ix_lo = e.ix_hi = e.iy_lo = e.iy_hi = 0;
  for (std::ptrdiff_t t = 0; t < n; ++t) {
    for (int c = 0; c < 3; ++c) {
      const std::ptrdiff_t i = 3 * t + c;
      const Vec3& p = tris[t].corner[c];
      const Real x = R[0][0] * p.x + R[1][0] * p.y + R[2][0] * p.z;
      const Real y = R[0][1] * p.x + R[1][1] * p.y + R[2][1] * p.z;
      const Real z = R[0][2] * p.x + R[1][2] * p.y + R[2][2] * p.z;
      q.xy[2 * i] = x;
      q.xy[2 * i + 1] = y;
      q.z[i] = z;
      if (x < e.lo.x) {
        e.lo.x = x;
        e.ix_lo = i;
      } else if (x > e.hi.x) {
        e.hi.x = x;
        e.ix_hi = i;
      }
      if (y < e.lo.y) {
        e.lo.y = y;
        e.iy_lo = i;
      } else if (y > e.hi.y) {
        e.hi.y = y;
        e.iy_hi = i;
      }
      if (z < e.lo.z) {
        e.lo.z = z;
      } else if (z > e.hi.z) {
        e.hi.z = z;
      }
    }
  }
  return e;
}

// Point i's push on the four bounds, in the order the scalar pass makes them; only points beyond a
// bound get here.
inline void PushBounds(Real x, Real y, Real z, Real r_sq, Real cz, Bounds& b) {
  const bool below_x = x < b.lx;
  const bool above_x = x > b.ux;
  const bool below_y = y < b.ly;
  const bool above_y = y > b.uy;
  if (!(below_x || above_x || below_y || above_y)) return;
  const Real h = Reach(Vec3{x, y, z}, r_sq, cz);
  if (below_x) {
    const Real t = x + h;
    if (t < b.lx) b.lx = t;
  }
  if (above_x) {
    const Real t = x - h;
    if (t > b.ux) b.ux = t;
  }
  if (below_y) {
    const Real t = y + h;
    if (t < b.ly) b.ly = t;
  }
  if (above_y) {
    const Real t = y - h;
    if (t > b.uy) b.uy = t;
  }
}

// Point (x, y, z)'s move of the corner nearest to it, if it lies beyond the rectangle along both axes.
inline void PushCorner(Real x, Real y, Real z, Real r_sq, Real cz, Real k, Bounds& b) {
  // Which corner is nearest: +1 beyond the upper bound, -1 beyond the lower one, 0 within both.
  const int sx = x > b.ux ? 1 : (x < b.lx ? -1 : 0);
  const int sy = y > b.uy ? 1 : (y < b.ly ? -1 : 0);
  if (sx == 0 || sy == 0) return;
  // u: the point's offset from the corner along the outward diagonal (sx, sy)/sqrt(2); (tx, ty): the
  // foot of that projection. The signs only negate, which is exact, so all four corners round alike.
  const Real dx = x - (sx > 0 ? b.ux : b.lx);
  const Real dy = y - (sy > 0 ? b.uy : b.ly);
  const Real u = WithSign(sx, dx * k) + WithSign(sy, dy * k);
  const Real t = u * k;
  const Real tx = WithSign(sx, t);
  const Real ty = WithSign(sy, t);
  Real e = r_sq - ((tx - dx) * (tx - dx) + (ty - dy) * (ty - dy) + (cz - z) * (cz - z));
  if (!(e > 0)) e = 0;
  const Real u_out = u - std::sqrt(e);
  if (u_out > 0) {
    const Real w = u_out * k;
    if (sx > 0) {
      b.ux = b.ux + w;
    } else {
      b.lx = b.lx - w;
    }
    if (sy > 0) {
      b.uy = b.uy + w;
    } else {
      b.ly = b.ly - w;
    }
  }
}

#if PQP_LANES_SSE2

using detail::Lanes;

// The scalar pass in lanes, lane 0 for x and lane 1 for y: each lane computes its coordinate with the
// scalar operations in their order. A point below the minimum replaces it (Min keeps its second
// operand unless the first is smaller, as the scalar test does, NaN included), and since the minimum
// never exceeds the maximum, the maximum's test needs no "else". The indices ride along as exact
// doubles, replaced where their extreme moved; z, alone, takes the same selects.
Extremes ProjectLanes(const Mat3& R, const Tri* tris, std::ptrdiff_t n, LocalPoints q) {
  const Lanes c0 = detail::LanesOf(R[0][0], R[0][1]);
  const Lanes c1 = detail::LanesOf(R[1][0], R[1][1]);
  const Lanes c2 = detail::LanesOf(R[2][0], R[2][1]);
  const Real r02 = R[0][2], r12 = R[1][2], r22 = R[2][2];
  const Vec3& p0 = tris[0].corner[0];
  Lanes lo = c0 * detail::Broadcast(p0.x) + c1 * detail::Broadcast(p0.y) + c2 * detail::Broadcast(p0.z);
  Lanes hi = lo;
  Real z_lo = r02 * p0.x + r12 * p0.y + r22 * p0.z;
  Real z_hi = z_lo;
  Lanes i_lo = detail::Broadcast(0);
  Lanes i_hi = i_lo;
  Lanes index = i_lo;
  const Lanes one = detail::Broadcast(1);
  Real* xy = q.xy;
  Real* zs = q.z;
  for (std::ptrdiff_t t = 0; t < n; ++t) {
    for (int c = 0; c < 3; ++c) {
      const Vec3& p = tris[t].corner[c];
      const Lanes v = c0 * detail::Broadcast(p.x) + c1 * detail::Broadcast(p.y) + c2 * detail::Broadcast(p.z);
      const Real z = r02 * p.x + r12 * p.y + r22 * p.z;
      detail::Store(xy, v);
      *zs = z;
      xy += 2;
      zs += 1;
      const Lanes below = Less(v, lo);
      const Lanes above = Greater(v, hi);
      lo = Min(v, lo);
      hi = Max(v, hi);
      i_lo = Select(below, index, i_lo);
      i_hi = Select(above, index, i_hi);
      z_lo = z < z_lo ? z : z_lo;
      z_hi = z > z_hi ? z : z_hi;
      index = index + one;
    }
  }
  Extremes e;
  e.lo = Vec3{detail::Lane0(lo), detail::Lane1(lo), z_lo};
  e.hi = Vec3{detail::Lane0(hi), detail::Lane1(hi), z_hi};
  e.ix_lo = static_cast<std::ptrdiff_t>(detail::Lane0(i_lo));
  e.iy_lo = static_cast<std::ptrdiff_t>(detail::Lane1(i_lo));
  e.ix_hi = static_cast<std::ptrdiff_t>(detail::Lane0(i_hi));
  e.iy_hi = static_cast<std::ptrdiff_t>(detail::Lane1(i_hi));
  return e;
}

// Whether point p = (x, y), with its reach h in both lanes, moves any of the bounds l = (lx, ly) and
// u = (ux, uy): the scalar steps' tests, since x + h < lx (h is never negative or NaN) holds only
// where x < lx does, and x − h > ux only where x > ux does.
inline Lanes Pushes(Lanes p, Lanes h, Lanes l, Lanes u) { return Or(Less(p + h, l), Greater(p - h, u)); }

// Whether either point a or b lies beyond the bounds along both x and y.
inline bool AnyBeyondBoth(Lanes a, Lanes b, Lanes l, Lanes u) {
  return Bits(Or(Less(a, l), Greater(a, u))) == 3 || Bits(Or(Less(b, l), Greater(b, u))) == 3;
}

#endif  // PQP_LANES_SSE2

// The local points and the box's extremes, in lanes where the build has them.
Extremes Project(const Mat3& R, const Tri* tris, std::ptrdiff_t n, LocalPoints q) {
#if PQP_LANES_SSE2
  return ProjectLanes(R, tris, n, q);
#else
  return ProjectScalar(R, tris, n, q);
#endif
}

// PushBounds for the N points in order.
void PushEveryBound(const LocalPoints& q, std::ptrdiff_t N, Real r_sq, Real cz, Bounds& b) {
  const Real* xy = q.xy;
  const Real* zs = q.z;
  std::ptrdiff_t i = 0;
#if PQP_LANES_SSE2
  // Two points at a time are tested against the bounds as they stand, their reaches from one square
  // root in lanes; only a pair with a point that moves a bound goes through the scalar steps, point by
  // point, so that the second sees what the first changed. Most points beyond a bound are still within
  // the sphere's reach of it and move nothing.
  const Lanes r_sq_v = detail::Broadcast(r_sq);
  const Lanes cz_v = detail::Broadcast(cz);
  const Lanes zero = detail::Broadcast(0);
  Lanes l = detail::LanesOf(b.lx, b.ly);
  Lanes u = detail::LanesOf(b.ux, b.uy);
  for (; i + 2 <= N; i += 2) {
    const Lanes dz = detail::Load(zs + i) - cz_v;
    Lanes e = r_sq_v - dz * dz;
    e = And(Greater(e, zero), e);
    const Lanes h = Sqrt(e);
    const Lanes moves =
        Or(Pushes(detail::Load(xy + 2 * i), Low(h), l, u), Pushes(detail::Load(xy + 2 * i + 2), High(h), l, u));
    if (Bits(moves) == 0) continue;
    PushBounds(xy[2 * i], xy[2 * i + 1], zs[i], r_sq, cz, b);
    PushBounds(xy[2 * i + 2], xy[2 * i + 3], zs[i + 1], r_sq, cz, b);
    l = detail::LanesOf(b.lx, b.ly);
    u = detail::LanesOf(b.ux, b.uy);
  }
#endif
  for (; i < N; ++i) PushBounds(xy[2 * i], xy[2 * i + 1], zs[i], r_sq, cz, b);
}

// PushCorner for the N points in order.
void PushEveryCorner(const LocalPoints& q, std::ptrdiff_t N, Real r_sq, Real cz, Real k, Bounds& b) {
  const Real* xy = q.xy;
  const Real* zs = q.z;
  std::ptrdiff_t i = 0;
#if PQP_LANES_SSE2
  // Two points at a time are tested for lying beyond both bounds; only such a pair takes the scalar
  // steps, point by point.
  Lanes l = detail::LanesOf(b.lx, b.ly);
  Lanes u = detail::LanesOf(b.ux, b.uy);
  for (; i + 2 <= N; i += 2) {
    if (!AnyBeyondBoth(detail::Load(xy + 2 * i), detail::Load(xy + 2 * i + 2), l, u)) continue;
    PushCorner(xy[2 * i], xy[2 * i + 1], zs[i], r_sq, cz, k, b);
    PushCorner(xy[2 * i + 2], xy[2 * i + 3], zs[i + 1], r_sq, cz, k, b);
    l = detail::LanesOf(b.lx, b.ly);
    u = detail::LanesOf(b.ux, b.uy);
  }
#endif
  for (; i < N; ++i) PushCorner(xy[2 * i], xy[2 * i + 1], zs[i], r_sq, cz, k, b);
}

}  // namespace

void BV::FitBV(const Mat3& O, const Tri* tris, int n) {
  R = O;

  // Scratch array of local points; a failed allocation propagates as std::bad_alloc with only R set.
  // 64-bit count: three corners per triangle outgrow a 32-bit int before the triangle count does.
  const std::ptrdiff_t N = 3 * static_cast<std::ptrdiff_t>(n);
  std::unique_ptr<Real[]> scratch(new Real[3 * N]);
  const LocalPoints q{scratch.get(), scratch.get() + 2 * N};
  const Real* xy = q.xy;
  const Real* zs = q.z;

  const Extremes ext = Project(R, tris, n, q);
  const Vec3& lo = ext.lo;
  const Vec3& hi = ext.hi;
  const Vec3 box_local{(hi.x + lo.x) * 0.5, (hi.y + lo.y) * 0.5, (hi.z + lo.z) * 0.5};
  box_center = MxV(R, box_local);
  box_half = Vec3{(hi.x - lo.x) * 0.5, (hi.y - lo.y) * 0.5, (hi.z - lo.z) * 0.5};

  // Sphere: its thickness covers the whole z range, with the rectangle's plane halfway.
  radius = (hi.z - lo.z) * 0.5;
  const Real cz = (hi.z + lo.z) * 0.5;
  const Real r_sq = radius * radius;

  // Extents of the rectangle along x and y: start from the extreme points pulled in by their reach,
  // then push out for every point the sphere would otherwise miss. The four bounds depend on nothing
  // but their own earlier values, so one pass serves all four, each seeing the points in order; the
  // reach of a point is the same number whichever bound asks for it first.
  const auto point = [&](std::ptrdiff_t i) { return Vec3{xy[2 * i], xy[2 * i + 1], zs[i]}; };
  Bounds b;
  b.lx = xy[2 * ext.ix_lo] + Reach(point(ext.ix_lo), r_sq, cz);
  b.ux = xy[2 * ext.ix_hi] - Reach(point(ext.ix_hi), r_sq, cz);
  b.ly = xy[2 * ext.iy_lo + 1] + Reach(point(ext.iy_lo), r_sq, cz);
  b.uy = xy[2 * ext.iy_hi + 1] - Reach(point(ext.iy_hi), r_sq, cz);
  PushEveryBound(q, N, r_sq, cz, b);

  // Corners: a point beyond the rectangle along both axes may still lie outside the sphere around the
  // nearest corner; move that corner out along its diagonal until the point is covered.
  const Real k = std::sqrt(0.5);
  PushEveryCorner(q, N, r_sq, cz, k, b);

  rect_origin = MxV(R, Vec3{b.lx, b.ly, cz});
  rect_len[0] = b.ux - b.lx;
  rect_len[1] = b.uy - b.ly;
  if (rect_len[0] < 0) rect_len[0] = 0;
  if (rect_len[1] < 0) rect_len[1] = 0;
}

}  // namespace pqp
