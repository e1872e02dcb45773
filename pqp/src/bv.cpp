// Fitting of a node's oriented box and swept-sphere rectangle around a run of triangles.
#include <cmath>
#include <cstddef>
#include <memory>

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

}  // namespace

void BV::FitBV(const Mat3& O, const Tri* tris, int n) {
  R = O;

  // Scratch array of local points; a failed allocation propagates as std::bad_alloc with only R set.
  // 64-bit count: three corners per triangle outgrow a 32-bit int before the triangle count does.
  const std::ptrdiff_t N = 3 * static_cast<std::ptrdiff_t>(n);
  std::unique_ptr<Vec3[]> q(new Vec3[N]);

  // One pass makes the local points and the box's per-coordinate extremes, the maximum tested only
  // where the minimum did not move. The same pass remembers where the x and y extremes were last
  // set: those are the first points with the smallest and the largest x (and y) that the rectangle's
  // extents start from, since an index moves exactly when its extreme does. The extremes start at the
  // first point, which then compares neither below nor above itself (a NaN compares false as well).
  // The coordinates stay scalars: stored one by one and read back as a whole, a point would wait on
  // the store buffer at every corner.
  Vec3 lo = MTxV(R, tris[0].corner[0]);
  Vec3 hi = lo;
  std::ptrdiff_t ix_lo = 0, ix_hi = 0, iy_lo = 0, iy_hi = 0;
  for (std::ptrdiff_t t = 0; t < n; ++t) {
    for (int c = 0; c < 3; ++c) {
      const std::ptrdiff_t i = 3 * t + c;
      const Vec3& p = tris[t].corner[c];
      const Real x = R[0][0] * p.x + R[1][0] * p.y + R[2][0] * p.z;
      const Real y = R[0][1] * p.x + R[1][1] * p.y + R[2][1] * p.z;
      const Real z = R[0][2] * p.x + R[1][2] * p.y + R[2][2] * p.z;
      q[i].x = x;
      q[i].y = y;
      q[i].z = z;
      if (x < lo.x) {
        lo.x = x;
        ix_lo = i;
      } else if (x > hi.x) {
        hi.x = x;
        ix_hi = i;
      }
      if (y < lo.y) {
        lo.y = y;
        iy_lo = i;
      } else if (y > hi.y) {
        hi.y = y;
        iy_hi = i;
      }
      if (z < lo.z) {
        lo.z = z;
      } else if (z > hi.z) {
        hi.z = z;
      }
    }
  }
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
  Real lx = q[ix_lo].x + Reach(q[ix_lo], r_sq, cz);
  Real ux = q[ix_hi].x - Reach(q[ix_hi], r_sq, cz);
  Real ly = q[iy_lo].y + Reach(q[iy_lo], r_sq, cz);
  Real uy = q[iy_hi].y - Reach(q[iy_hi], r_sq, cz);
  for (std::ptrdiff_t i = 0; i < N; ++i) {
    const Vec3& p = q[i];
    const bool below_x = p.x < lx;
    const bool above_x = p.x > ux;
    const bool below_y = p.y < ly;
    const bool above_y = p.y > uy;
    if (!(below_x || above_x || below_y || above_y)) continue;
    const Real h = Reach(p, r_sq, cz);
    if (below_x) {
      const Real t = p.x + h;
      if (t < lx) lx = t;
    }
    if (above_x) {
      const Real t = p.x - h;
      if (t > ux) ux = t;
    }
    if (below_y) {
      const Real t = p.y + h;
      if (t < ly) ly = t;
    }
    if (above_y) {
      const Real t = p.y - h;
      if (t > uy) uy = t;
    }
  }

  // Corners: a point beyond the rectangle along both axes may still lie outside the sphere around the
  // nearest corner; move that corner out along its diagonal until the point is covered.
  const Real k = std::sqrt(0.5);
  for (std::ptrdiff_t i = 0; i < N; ++i) {
    const Real x = q[i].x;
    const Real y = q[i].y;
    const Real z = q[i].z;
    // Which corner is nearest: +1 beyond the upper bound, -1 beyond the lower one, 0 within both.
    const int sx = x > ux ? 1 : (x < lx ? -1 : 0);
    const int sy = y > uy ? 1 : (y < ly ? -1 : 0);
    if (sx == 0 || sy == 0) continue;
    // u: the point's offset from the corner along the outward diagonal (sx, sy)/sqrt(2); (tx, ty): the
    // foot of that projection. The signs only negate, which is exact, so all four corners round alike.
    const Real dx = x - (sx > 0 ? ux : lx);
    const Real dy = y - (sy > 0 ? uy : ly);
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
        ux = ux + w;
      } else {
        lx = lx - w;
      }
      if (sy > 0) {
        uy = uy + w;
      } else {
        ly = ly - w;
      }
    }
  }

  rect_origin = MxV(R, Vec3{lx, ly, cz});
  rect_len[0] = ux - lx;
  rect_len[1] = uy - ly;
  if (rect_len[0] < 0) rect_len[0] = 0;
  if (rect_len[1] < 0) rect_len[1] = 0;
}

}  // namespace pqp
