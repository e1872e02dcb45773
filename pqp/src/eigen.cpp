// Cyclic Jacobi eigen solver for symmetric 3x3 matrices (Press et al., Numerical Recipes, 11.1).
#include "eigen.h"

#include <cmath>
#include <cstdio>

#include "eigen_lanes.h"

namespace pqp::detail {

namespace {

using eigen_lanes::kMaxSweeps;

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
inline void VisitPair(Real& apq, Real& g_el, Real& h_el, Mat3& v, Real dd[3], Real z[3], bool late, Real threshold) {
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

// The working state of one solve: V (as v), b, d (as dd), z and the elements above the diagonal.
struct Solve {
  Mat3 v;
  Real b[3], dd[3], z[3];
  Real a01, a02, a12;
  bool done;

  explicit Solve(const Mat3& A)
      : v(Identity3()),
        b{A[0][0], A[1][1], A[2][2]},
        dd{A[0][0], A[1][1], A[2][2]},
        z{0, 0, 0},
        a01(A[0][1]),
        a02(A[0][2]),
        a12(A[1][2]),
        done(false) {}

  // Starts sweep number `sweep`: true, with the outputs written, when the solve has converged;
  // otherwise sets the sweep's threshold.
  bool Converged(int sweep, Mat3& V, Real d[3], Real& threshold) const {
    const Real off_sum = std::fabs(a01) + std::fabs(a02) + std::fabs(a12);
    // Exact zero: rotations and the negligible-element rule both write exact zeros, so this is reached
    // on every finite input; a NaN never compares equal and ends in the failure below.
    if (off_sum == 0) {
      V = v;
      d[0] = dd[0];
      d[1] = dd[1];
      d[2] = dd[2];
      return true;
    }
    threshold = sweep < 3 ? off_sum * 0.2 / 9 : 0;
    return false;
  }

  void EndSweep() {
    for (int k = 0; k < 3; ++k) {
      b[k] += z[k];
      dd[k] = b[k];
      z[k] = 0;
    }
  }

  // The working storage goes back into A, spent, whichever way the solve ended.
  void WriteBack(Mat3& A) const {
    A[0][1] = a01;
    A[0][2] = a02;
    A[1][2] = a12;
  }
};

void GiveUp() { std::fprintf(stderr, "eigen: too many iterations in Jacobi transform.\n"); }

}  // namespace

bool JacobiEigen(Mat3& V, Real d[3], Mat3& A) {
  Solve w(A);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    Real threshold;
    if (w.Converged(sweep, V, d, threshold)) {
      w.WriteBack(A);
      return true;
    }
    const bool late = sweep > 3;
    VisitPair<0, 1>(w.a01, w.a02, w.a12, w.v, w.dd, w.z, late, threshold);
    VisitPair<0, 2>(w.a02, w.a01, w.a12, w.v, w.dd, w.z, late, threshold);
    VisitPair<1, 2>(w.a12, w.a01, w.a02, w.v, w.dd, w.z, late, threshold);
    w.EndSweep();
  }
  w.WriteBack(A);
  GiveUp();
  return false;
}

#if PQP_LANES_SSE2

namespace {

// The solves of the batch as the lanes read them, and their failure messages, in solve order.
template <class Solver>
void SolveBatch(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[], Solver solver) {
  Real* a[4] = {};
  Real* v[4] = {};
  for (int s = 0; s < count; ++s) {
    a[s] = &(*A[s])[0][0];
    v[s] = &(*V[s])[0][0];
  }
  solver(count, a, v, d, ok);
  for (int s = 0; s < count; ++s)
    if (!ok[s]) GiveUp();
}

// Two solves in one SSE2 pack, or four in two.
void SolveTwoSse2(int count, Real* const A[], Real* const V[], Real* const d[], bool ok[]) {
  eigen_lanes::Solve<Lanes>(count, A, V, d, ok);
}
void SolveFourSse2(int count, Real* const A[], Real* const V[], Real* const d[], bool ok[]) {
  eigen_lanes::Solve<Packs<Lanes, 2>>(count, A, V, d, ok);
}

}  // namespace

#if PQP_LANES_WIDE
// Four solves in the four lanes of AVX: eigen_avx.cpp, compiled for AVX. The same steps in wider
// lanes, the same bits; only called where the CPU and the system run AVX.
void SolveFourAvx(int count, Real* const A[], Real* const V[], Real* const d[], bool ok[]);
#endif

void JacobiEigenPair(Mat3& V1, Real d1[3], Mat3& A1, bool& ok1, Mat3& V2, Real d2[3], Mat3& A2, bool& ok2) {
  Mat3* const A[2] = {&A1, &A2};
  Mat3* const V[2] = {&V1, &V2};
  Real* const d[2] = {d1, d2};
  bool ok[2];
  SolveBatch(2, A, V, d, ok, SolveTwoSse2);
  ok1 = ok[0];
  ok2 = ok[1];
}

void JacobiEigenBatchIn(LaneCopy copy, int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  if (count <= 2) {
    SolveBatch(count, A, V, d, ok, SolveTwoSse2);
#if PQP_LANES_WIDE
  } else if (copy >= LaneCopy::Avx) {
    SolveBatch(count, A, V, d, ok, SolveFourAvx);
#endif
  } else {
    SolveBatch(count, A, V, d, ok, SolveFourSse2);
  }
  (void)copy;
}

void JacobiEigenBatch(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  static const LaneCopy copy = ChosenLanes().widest;
  JacobiEigenBatchIn(copy, count, A, V, d, ok);
}

#else

void JacobiEigenPair(Mat3& V1, Real d1[3], Mat3& A1, bool& ok1, Mat3& V2, Real d2[3], Mat3& A2, bool& ok2) {
  // Two independent solves in step, sweep by sweep and pair by pair: each one's chain of divisions
  // and square roots fills the other's waits. Each stops at its own convergence, exactly as alone.
  Solve w1(A1);
  Solve w2(A2);
  ok1 = ok2 = false;
  for (int sweep = 0; sweep < kMaxSweeps && !(w1.done && w2.done); ++sweep) {
    Real threshold1 = 0, threshold2 = 0;
    if (!w1.done && w1.Converged(sweep, V1, d1, threshold1)) w1.done = ok1 = true;
    if (!w2.done && w2.Converged(sweep, V2, d2, threshold2)) w2.done = ok2 = true;
    const bool late = sweep > 3;
    if (!w1.done) VisitPair<0, 1>(w1.a01, w1.a02, w1.a12, w1.v, w1.dd, w1.z, late, threshold1);
    if (!w2.done) VisitPair<0, 1>(w2.a01, w2.a02, w2.a12, w2.v, w2.dd, w2.z, late, threshold2);
    if (!w1.done) VisitPair<0, 2>(w1.a02, w1.a01, w1.a12, w1.v, w1.dd, w1.z, late, threshold1);
    if (!w2.done) VisitPair<0, 2>(w2.a02, w2.a01, w2.a12, w2.v, w2.dd, w2.z, late, threshold2);
    if (!w1.done) VisitPair<1, 2>(w1.a12, w1.a01, w1.a02, w1.v, w1.dd, w1.z, late, threshold1);
    if (!w2.done) VisitPair<1, 2>(w2.a12, w2.a01, w2.a02, w2.v, w2.dd, w2.z, late, threshold2);
    if (!w1.done) w1.EndSweep();
    if (!w2.done) w2.EndSweep();
  }
  w1.WriteBack(A1);
  w2.WriteBack(A2);
  if (!ok1) GiveUp();
  if (!ok2) GiveUp();
}

void JacobiEigenBatchIn(LaneCopy /*copy*/, int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  int s = 0;
  for (; s + 2 <= count; s += 2) JacobiEigenPair(*V[s], d[s], *A[s], ok[s], *V[s + 1], d[s + 1], *A[s + 1], ok[s + 1]);
  if (s < count) ok[s] = JacobiEigen(*V[s], d[s], *A[s]);
}

void JacobiEigenBatch(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  JacobiEigenBatchIn(LaneCopy::Scalar, count, A, V, d, ok);
}

#endif  // PQP_LANES_SSE2

}  // namespace pqp::detail
