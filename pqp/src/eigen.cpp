// Cyclic Jacobi eigen solver for symmetric 3x3 matrices (Press et al., Numerical Recipes, 11.1).
#include "eigen.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kMaxSweeps = 50;

// One plane-rotation update of the element pair M[i][j], M[k][l], both from their old values.
inline void Rotate(Mat3& M, int i, int j, int k, int l, Real sn, Real tau) {
  const Real g = M[i][j];
  const Real h = M[k][l];
  M[i][j] = g - sn * (h + g * tau);
  M[k][l] = h + sn * (g - h * tau);
}

}  // namespace

bool JacobiEigen(Mat3& V, Real d[3], Mat3& A) {
  Mat3 v = Identity3();
  Real b[3] = {A[0][0], A[1][1], A[2][2]};
  Real dd[3] = {A[0][0], A[1][1], A[2][2]};
  Real z[3] = {0, 0, 0};
  constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};

  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    const Real off_sum = std::fabs(A[0][1]) + std::fabs(A[0][2]) + std::fabs(A[1][2]);
    // Exact zero: rotations and the negligible-element rule both write exact zeros, so this is reached
    // on every finite input; a NaN never compares equal and ends in the failure below.
    if (off_sum == 0) {
      V = v;
      d[0] = dd[0];
      d[1] = dd[1];
      d[2] = dd[2];
      return true;
    }
    const Real threshold = sweep < 3 ? off_sum * 0.2 / 9 : 0;

    for (const auto& pair : kPairs) {
      const int p = pair[0];
      const int q = pair[1];
      const Real g = 100 * std::fabs(A[p][q]);
      if (sweep > 3 && std::fabs(dd[p]) + g == std::fabs(dd[p]) && std::fabs(dd[q]) + g == std::fabs(dd[q])) {
        A[p][q] = 0;
        continue;
      }
      if (!(std::fabs(A[p][q]) > threshold)) continue;

      Real h = dd[q] - dd[p];
      Real t;
      if (std::fabs(h) + g == std::fabs(h)) {
        t = A[p][q] / h;
      } else {
        const Real theta = 0.5 * h / A[p][q];
        t = 1 / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        if (theta < 0) t = -t;
      }
      const Real cs = 1 / std::sqrt(t * t + 1);
      const Real sn = t * cs;
      const Real tau = sn / (1 + cs);
      h = t * A[p][q];
      z[p] -= h;
      z[q] += h;
      dd[p] -= h;
      dd[q] += h;
      A[p][q] = 0;
      for (int j = 0; j < p; ++j) Rotate(A, j, p, j, q, sn, tau);
      for (int j = p + 1; j < q; ++j) Rotate(A, p, j, j, q, sn, tau);
      for (int j = q + 1; j < 3; ++j) Rotate(A, p, j, q, j, sn, tau);
      for (int j = 0; j < 3; ++j) Rotate(v, j, p, j, q, sn, tau);
    }

    for (int k = 0; k < 3; ++k) {
      b[k] += z[k];
      dd[k] = b[k];
      z[k] = 0;
    }
  }

  std::fprintf(stderr, "eigen: too many iterations in Jacobi transform.\n");
  return false;
}
