// Cyclic Jacobi eigen solver for symmetric 3x3 matrices (Press et al., Numerical Recipes, 11.1).
#include "eigen.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kMaxSweeps = 50;

// One plane-rotation update of the element pair (g, h), both from their old values.
inline void Rotate(Real& g_ref, Real& h_ref, Real sn, Real tau) {
  const Real g = g_ref;
  const Real h = h_ref;
  g_ref = g - sn * (h + g * tau);
  h_ref = h + sn * (g - h * tau);
}

// Visits the element (p, q) of one sweep. apq is that element; g_el and h_el are the two other
// elements above the diagonal in the order the rotation pairs them: (0, 2) with (1, 2) for p, q =
// 0, 1; (0, 1) with (1, 2) for 0, 2; (0, 1) with (0, 2) for 1, 2. With the pair fixed at compile time
// the rotation's index loops vanish and the elements stay in registers.
template <int p, int q>
inline void VisitPair(Real& apq, Real& g_el, Real& h_el, Mat3& v, Real dd[3], Real z[3], bool late,
                      Real threshold) {
  const Real g = 100 * std::fabs(apq);
  if (late && std::fabs(dd[p]) + g == std::fabs(dd[p]) && std::fabs(dd[q]) + g == std::fabs(dd[q])) {
    apq = 0;
    return;
  }
  if (!(std::fabs(apq) > threshold)) return;

  Real h = dd[q] - dd[p];
  Real t;
  if (std::fabs(h) + g == std::fabs(h)) {
    t = apq / h;
  } else {
    const Real theta = 0.5 * h / apq;
    t = 1 / (std::fabs(theta) + std::sqrt(theta * theta + 1));
    if (theta < 0) t = -t;
  }
  const Real cs = 1 / std::sqrt(t * t + 1);
  const Real sn = t * cs;
  const Real tau = sn / (1 + cs);
  h = t * apq;
  z[p] -= h;
  z[q] += h;
  dd[p] -= h;
  dd[q] += h;
  apq = 0;
  Rotate(g_el, h_el, sn, tau);
  for (int j = 0; j < 3; ++j) Rotate(v[j][p], v[j][q], sn, tau);
}

}  // namespace

bool JacobiEigen(Mat3& V, Real d[3], Mat3& A) {
  Mat3 v = Identity3();
  Real b[3] = {A[0][0], A[1][1], A[2][2]};
  Real dd[3] = {A[0][0], A[1][1], A[2][2]};
  Real z[3] = {0, 0, 0};
  // The working storage above the diagonal, in locals; written back on either way out.
  Real a01 = A[0][1];
  Real a02 = A[0][2];
  Real a12 = A[1][2];
  auto write_back = [&] {
    A[0][1] = a01;
    A[0][2] = a02;
    A[1][2] = a12;
  };

  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    const Real off_sum = std::fabs(a01) + std::fabs(a02) + std::fabs(a12);
    // Exact zero: rotations and the negligible-element rule both write exact zeros, so this is reached
    // on every finite input; a NaN never compares equal and ends in the failure below.
    if (off_sum == 0) {
      write_back();
      V = v;
      d[0] = dd[0];
      d[1] = dd[1];
      d[2] = dd[2];
      return true;
    }
    const Real threshold = sweep < 3 ? off_sum * 0.2 / 9 : 0;
    const bool late = sweep > 3;

    VisitPair<0, 1>(a01, a02, a12, v, dd, z, late, threshold);
    VisitPair<0, 2>(a02, a01, a12, v, dd, z, late, threshold);
    VisitPair<1, 2>(a12, a01, a02, v, dd, z, late, threshold);

    for (int k = 0; k < 3; ++k) {
      b[k] += z[k];
      dd[k] = b[k];
      z[k] = 0;
    }
  }

  write_back();
  std::fprintf(stderr, "eigen: too many iterations in Jacobi transform.\n");
  return false;
}
