// Cyclic Jacobi eigen solver for symmetric 3x3 matrices (Press et al., Numerical Recipes, 11.1).
#include "eigen.h"

#include <cmath>
#include <cstdio>

#include "lanes.h"

namespace pqp::detail {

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

// x where mask is set, y elsewhere.
inline Lanes Select(Lanes mask, Lanes x, Lanes y) { return _mm_or_pd(_mm_and_pd(mask, x), _mm_andnot_pd(mask, y)); }

// The working state of two solves, solve k in lane k: the scalar Solve's fields, lane by lane.
struct SolveLanes {
  Lanes v[3][3];
  Lanes b[3], dd[3], z[3];
  Lanes a01, a02, a12;
};

// VisitPair<p, q> in lanes, for the lanes set in active: each lane takes the scalar branches its own
// numbers take, as masks, and the lanes that do not rotate keep every bit of their state (a blend,
// not an update by zero, which would turn a −0 into +0). Both ways to the tangent are computed where
// the lanes differ; the divisions of the way a lane does not take are discarded.
template <int p, int q>
[[gnu::always_inline]] inline void VisitPairLanes(Lanes& apq, Lanes& g_el, Lanes& h_el, SolveLanes& w, Lanes active,
                                                  bool late, Lanes threshold) {
  const Lanes zero = _mm_setzero_pd();
  const Lanes abs_apq = Abs(apq);
  const Lanes g = _mm_mul_pd(Broadcast(100), abs_apq);
  Lanes rotate = active;
  if (late) {
    const Lanes abs_dp = Abs(w.dd[p]);
    const Lanes abs_dq = Abs(w.dd[q]);
    const Lanes negligible = _mm_and_pd(
        active, _mm_and_pd(_mm_cmpeq_pd(_mm_add_pd(abs_dp, g), abs_dp), _mm_cmpeq_pd(_mm_add_pd(abs_dq, g), abs_dq)));
    apq = Select(negligible, zero, apq);
    rotate = _mm_andnot_pd(negligible, rotate);
  }
  rotate = _mm_and_pd(rotate, _mm_cmpgt_pd(abs_apq, threshold));
  if (_mm_movemask_pd(rotate) == 0) return;

  Lanes h = _mm_sub_pd(w.dd[q], w.dd[p]);
  const Lanes abs_h = Abs(h);
  const Lanes by_ratio = _mm_cmpeq_pd(_mm_add_pd(abs_h, g), abs_h);
  const Lanes one = Broadcast(1);
  const Lanes t_ratio = _mm_div_pd(apq, h);
  const Lanes theta = _mm_div_pd(_mm_mul_pd(Broadcast(0.5), h), apq);
  Lanes t_theta = _mm_div_pd(one, _mm_add_pd(Abs(theta), _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(theta, theta), one))));
  // Negated where theta < 0: the sign bit flipped, as the scalar negation does.
  t_theta = _mm_xor_pd(t_theta, _mm_and_pd(_mm_cmplt_pd(theta, zero), Broadcast(-0.0)));
  const Lanes t = Select(by_ratio, t_ratio, t_theta);
  const Lanes cs = _mm_div_pd(one, _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(t, t), one)));
  const Lanes sn = _mm_mul_pd(t, cs);
  const Lanes tau = _mm_div_pd(sn, _mm_add_pd(one, cs));
  h = _mm_mul_pd(t, apq);
  w.z[p] = Select(rotate, _mm_sub_pd(w.z[p], h), w.z[p]);
  w.z[q] = Select(rotate, _mm_add_pd(w.z[q], h), w.z[q]);
  w.dd[p] = Select(rotate, _mm_sub_pd(w.dd[p], h), w.dd[p]);
  w.dd[q] = Select(rotate, _mm_add_pd(w.dd[q], h), w.dd[q]);
  apq = Select(rotate, zero, apq);
  const auto rotate_pair = [&](Lanes& g_ref, Lanes& h_ref) {
    const Lanes gg = g_ref;
    const Lanes hh = h_ref;
    g_ref = Select(rotate, _mm_sub_pd(gg, _mm_mul_pd(sn, _mm_add_pd(hh, _mm_mul_pd(gg, tau)))), gg);
    h_ref = Select(rotate, _mm_add_pd(hh, _mm_mul_pd(sn, _mm_sub_pd(gg, _mm_mul_pd(hh, tau)))), hh);
  };
  rotate_pair(g_el, h_el);
  for (int j = 0; j < 3; ++j) rotate_pair(w.v[j][p], w.v[j][q]);
}

// Lane k of x stored to *out.
inline void StoreLane(int k, Lanes x, Real* out) {
  if (k == 0) {
    _mm_storel_pd(out, x);
  } else {
    _mm_storeh_pd(out, x);
  }
}

}  // namespace

void JacobiEigenPair(Mat3& V1, Real d1[3], Mat3& A1, bool& ok1, Mat3& V2, Real d2[3], Mat3& A2, bool& ok2) {
  // Two independent solves in the two lanes, sweep by sweep and pair by pair; each stops at its own
  // convergence, after which its lane is left alone, exactly as the solve alone would be.
  Mat3* V[2] = {&V1, &V2};
  Real* d[2] = {d1, d2};
  bool* ok[2] = {&ok1, &ok2};
  SolveLanes w;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) w.v[i][j] = Broadcast(i == j ? 1 : 0);
  for (int k = 0; k < 3; ++k) {
    w.b[k] = w.dd[k] = LanesOf(A1[k][k], A2[k][k]);
    w.z[k] = _mm_setzero_pd();
  }
  w.a01 = LanesOf(A1[0][1], A2[0][1]);
  w.a02 = LanesOf(A1[0][2], A2[0][2]);
  w.a12 = LanesOf(A1[1][2], A2[1][2]);
  ok1 = ok2 = false;
  int done = 0;  // lane k done: bit k
  for (int sweep = 0; sweep < kMaxSweeps && done != 3; ++sweep) {
    const Lanes off_sum = _mm_add_pd(_mm_add_pd(Abs(w.a01), Abs(w.a02)), Abs(w.a12));
    const int converged = _mm_movemask_pd(_mm_cmpeq_pd(off_sum, _mm_setzero_pd())) & ~done;
    for (int k = 0; k < 2; ++k) {
      if (!(converged & (1 << k))) continue;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) StoreLane(k, w.v[i][j], &(*V[k])[i][j]);
        StoreLane(k, w.dd[i], &d[k][i]);
      }
      *ok[k] = true;
    }
    done |= converged;
    if (done == 3) break;
    const Lanes active = _mm_castsi128_pd(_mm_set_epi64x(done & 2 ? 0 : -1, done & 1 ? 0 : -1));
    const Lanes threshold =
        sweep < 3 ? _mm_div_pd(_mm_mul_pd(off_sum, Broadcast(0.2)), Broadcast(9)) : _mm_setzero_pd();
    const bool late = sweep > 3;
    VisitPairLanes<0, 1>(w.a01, w.a02, w.a12, w, active, late, threshold);
    VisitPairLanes<0, 2>(w.a02, w.a01, w.a12, w, active, late, threshold);
    VisitPairLanes<1, 2>(w.a12, w.a01, w.a02, w, active, late, threshold);
    for (int k = 0; k < 3; ++k) {
      const Lanes b = _mm_add_pd(w.b[k], w.z[k]);
      w.b[k] = Select(active, b, w.b[k]);
      w.dd[k] = Select(active, b, w.dd[k]);
      w.z[k] = Select(active, _mm_setzero_pd(), w.z[k]);
    }
  }
  Mat3* A[2] = {&A1, &A2};
  for (int k = 0; k < 2; ++k) {
    StoreLane(k, w.a01, &(*A[k])[0][1]);
    StoreLane(k, w.a02, &(*A[k])[0][2]);
    StoreLane(k, w.a12, &(*A[k])[1][2]);
  }
  if (!ok1) GiveUp();
  if (!ok2) GiveUp();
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

#endif  // PQP_LANES_SSE2

}  // namespace pqp::detail
