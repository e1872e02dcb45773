// Fitting of a node's oriented box and swept-sphere rectangle around a run of triangles.
#include <cmath>
#include <cstddef>
#include <memory>

#include "pqp/math.h"
#include "pqp/model.h"

Real BV::Size() const { return std::sqrt(rect_len[0] * rect_len[0] + rect_len[1] * rect_len[1]) + radius * 2; }

namespace {

// Reach of the sphere along the rectangle's plane at the height of q. The negated test also sends a
// NaN to 0, so a point the sphere does not reach contributes no reach at all.
inline Real Reach(const Vec3& q, Real r_sq, Real cz) {
  Real e = r_sq - (q.z - cz) * (q.z - cz);
  if (!(e > 0)) e = 0;
  return std::sqrt(e);
}

}  // namespace

void BV::FitBV(const Mat3& O, const Tri* tris, int n) {
  R = O;

  // Scratch array of local points; a failed allocation propagates as std::bad_alloc with only R set.
  // 64-bit count: three corners per triangle outgrow a 32-bit int before the triangle count does.
  const std::ptrdiff_t N = 3 * static_cast<std::ptrdiff_t>(n);
  std::unique_ptr<Vec3[]> q(new Vec3[N]);
  for (std::ptrdiff_t t = 0; t < n; ++t)
    for (int c = 0; c < 3; ++c) q[3 * t + c] = MTxV(R, tris[t].corner[c]);

  // Box: per-coordinate extremes, the maximum tested only where the minimum did not move.
  Vec3 lo = q[0];
  Vec3 hi = q[0];
  for (std::ptrdiff_t i = 1; i < N; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (q[i][j] < lo[j]) {
        lo[j] = q[i][j];
      } else if (q[i][j] > hi[j]) {
        hi[j] = q[i][j];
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

  // Extent of the rectangle along one in-plane axis (0 for x, 1 for y): start from the extreme points
  // pulled in by their reach, then push out for every point the sphere would otherwise miss.
  auto extent = [&](int axis, Real& lower, Real& upper) {
    std::ptrdiff_t i_lo = 0;
    std::ptrdiff_t i_hi = 0;
    for (std::ptrdiff_t i = 1; i < N; ++i) {
      if (q[i][axis] < q[i_lo][axis]) {
        i_lo = i;
      } else if (q[i][axis] > q[i_hi][axis]) {
        i_hi = i;
      }
    }
    lower = q[i_lo][axis] + Reach(q[i_lo], r_sq, cz);
    upper = q[i_hi][axis] - Reach(q[i_hi], r_sq, cz);
    for (std::ptrdiff_t i = 0; i < N; ++i) {
      if (q[i][axis] < lower) {
        const Real t = q[i][axis] + Reach(q[i], r_sq, cz);
        if (t < lower) lower = t;
      }
    }
    for (std::ptrdiff_t i = 0; i < N; ++i) {
      if (q[i][axis] > upper) {
        const Real t = q[i][axis] - Reach(q[i], r_sq, cz);
        if (t > upper) upper = t;
      }
    }
  };
  Real lx, ux, ly, uy;
  extent(0, lx, ux);
  extent(1, ly, uy);

  // Corners: a point beyond the rectangle along both axes may still lie outside the sphere around the
  // nearest corner; move that corner out along its diagonal until the point is covered.
  const Real k = std::sqrt(0.5);
  for (std::ptrdiff_t i = 0; i < N; ++i) {
    const Real x = q[i].x;
    const Real y = q[i].y;
    const Real z = q[i].z;
    Real u, e;
    int sx, sy;  // which bounds move: +1 the upper one, -1 the lower one
    if (x > ux) {
      if (y > uy) {
        const Real dx = x - ux;
        const Real dy = y - uy;
        u = dx * k + dy * k;
        const Real t = u * k;
        e = r_sq - ((t - dx) * (t - dx) + (t - dy) * (t - dy) + (cz - z) * (cz - z));
        sx = 1;
        sy = 1;
      } else if (y < ly) {
        const Real dx = x - ux;
        const Real dy = y - ly;
        u = dx * k - dy * k;
        const Real t = u * k;
        e = r_sq - ((t - dx) * (t - dx) + (-t - dy) * (-t - dy) + (cz - z) * (cz - z));
        sx = 1;
        sy = -1;
      } else {
        continue;
      }
    } else if (x < lx) {
      if (y > uy) {
        const Real dx = x - lx;
        const Real dy = y - uy;
        u = dy * k - dx * k;
        const Real t = u * k;
        e = r_sq - ((-t - dx) * (-t - dx) + (t - dy) * (t - dy) + (cz - z) * (cz - z));
        sx = -1;
        sy = 1;
      } else if (y < ly) {
        const Real dx = x - lx;
        const Real dy = y - ly;
        u = -(dx * k) - dy * k;
        const Real t = -(u * k);
        e = r_sq - ((t - dx) * (t - dx) + (t - dy) * (t - dy) + (cz - z) * (cz - z));
        sx = -1;
        sy = -1;
      } else {
        continue;
      }
    } else {
      continue;
    }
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
