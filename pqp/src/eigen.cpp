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

// K vectors of two lanes: the state of 2K independent solves, solve i in lane i % 2 of vector i / 2.
// Every operation applies lane by lane, so each lane does exactly the scalar solve's arithmetic.
template <int K>
struct Pack {
  Lanes x[K];
};

template <int K, class Op>
[[gnu::always_inline]] inline Pack<K> Map(Op op, const Pack<K>& a, const Pack<K>& b) {
  Pack<K> r;
  for (int i = 0; i < K; ++i) r.x[i] = op(a.x[i], b.x[i]);
  return r;
}
template <int K>
[[gnu::always_inline]] inline Pack<K> Splat(Real v) {
  Pack<K> r;
  for (int i = 0; i < K; ++i) r.x[i] = Broadcast(v);
  return r;
}
#define PQP_PACK_OP(name, intrinsic)                                               \
  template <int K>                                                                 \
  [[gnu::always_inline]] inline Pack<K> name(const Pack<K>& a, const Pack<K>& b) { \
    return Map([](Lanes x, Lanes y) { return intrinsic(x, y); }, a, b);            \
  }
PQP_PACK_OP(Add, _mm_add_pd)
PQP_PACK_OP(Sub, _mm_sub_pd)
PQP_PACK_OP(Mul, _mm_mul_pd)
PQP_PACK_OP(Div, _mm_div_pd)
PQP_PACK_OP(And, _mm_and_pd)
PQP_PACK_OP(AndNot, _mm_andnot_pd)
PQP_PACK_OP(Or, _mm_or_pd)
PQP_PACK_OP(Xor, _mm_xor_pd)
PQP_PACK_OP(Equal, _mm_cmpeq_pd)
PQP_PACK_OP(Greater, _mm_cmpgt_pd)
PQP_PACK_OP(Less, _mm_cmplt_pd)
#undef PQP_PACK_OP

template <int K>
[[gnu::always_inline]] inline Pack<K> Sqrt(const Pack<K>& a) {
  Pack<K> r;
  for (int i = 0; i < K; ++i) r.x[i] = _mm_sqrt_pd(a.x[i]);
  return r;
}
template <int K>
[[gnu::always_inline]] inline Pack<K> Abs(const Pack<K>& a) {
  Pack<K> r;
  for (int i = 0; i < K; ++i) r.x[i] = detail::Abs(a.x[i]);
  return r;
}
// x where mask is set, y elsewhere.
template <int K>
[[gnu::always_inline]] inline Pack<K> Select(const Pack<K>& mask, const Pack<K>& x, const Pack<K>& y) {
  return Or(And(mask, x), AndNot(mask, y));
}
// Bit i set where solve i's mask is set.
template <int K>
[[gnu::always_inline]] inline int Bits(const Pack<K>& mask) {
  int bits = 0;
  for (int i = 0; i < K; ++i) bits |= _mm_movemask_pd(mask.x[i]) << (2 * i);
  return bits;
}
// All bits set in the lanes of the solves not in done.
template <int K>
inline Pack<K> ActiveMask(int done) {
  Pack<K> r;
  for (int i = 0; i < K; ++i)
    r.x[i] = _mm_castsi128_pd(_mm_set_epi64x(done & (2 << (2 * i)) ? 0 : -1, done & (1 << (2 * i)) ? 0 : -1));
  return r;
}
template <int K>
inline Real LaneOf(const Pack<K>& a, int solve) {
  const Lanes x = a.x[solve / 2];
  return solve % 2 == 0 ? Lane0(x) : Lane1(x);
}

// The working state of 2K solves: the scalar Solve's fields, solve by solve.
template <int K>
struct SolvePack {
  Pack<K> v[3][3];
  Pack<K> b[3], dd[3], z[3];
  Pack<K> a01, a02, a12;
};

// VisitPair<p, q> for the solves set in active: each lane takes the scalar branches its own numbers
// take, as masks, and the lanes that do not rotate keep every bit of their state (a blend, not an
// update by zero, which would turn a −0 into +0).
template <int p, int q, int K>
[[gnu::always_inline]] inline void VisitPairPack(Pack<K>& apq, Pack<K>& g_el, Pack<K>& h_el, SolvePack<K>& w,
                                                 const Pack<K>& active, bool late, const Pack<K>& threshold) {
  const Pack<K> zero = Splat<K>(0);
  const Pack<K> one = Splat<K>(1);
  const Pack<K> abs_apq = Abs(apq);
  const Pack<K> g = Mul(Splat<K>(100), abs_apq);
  Pack<K> rotate = active;
  if (late) {
    const Pack<K> abs_dp = Abs(w.dd[p]);
    const Pack<K> abs_dq = Abs(w.dd[q]);
    const Pack<K> negligible = And(active, And(Equal(Add(abs_dp, g), abs_dp), Equal(Add(abs_dq, g), abs_dq)));
    apq = Select(negligible, zero, apq);
    rotate = AndNot(negligible, rotate);
  }
  rotate = And(rotate, Greater(abs_apq, threshold));
  if (Bits(rotate) == 0) return;

  Pack<K> h = Sub(w.dd[q], w.dd[p]);
  const Pack<K> abs_h = Abs(h);
  const Pack<K> by_ratio = Equal(Add(abs_h, g), abs_h);
  // The divider is the bottleneck: each way to the tangent is taken only when a rotating lane needs
  // it, and where the lanes differ, the divisions of the way a lane does not take are discarded.
  const auto tangent_by_theta = [&] {
    const Pack<K> theta = Div(Mul(Splat<K>(0.5), h), apq);
    const Pack<K> t_theta = Div(one, Add(Abs(theta), Sqrt(Add(Mul(theta, theta), one))));
    // Negated where theta < 0: the sign bit flipped, as the scalar negation does.
    return Xor(t_theta, And(Less(theta, zero), Splat<K>(-0.0)));
  };
  const int ratio_lanes = Bits(And(rotate, by_ratio));
  Pack<K> t;
  if (ratio_lanes == 0) {
    t = tangent_by_theta();
  } else if (ratio_lanes == Bits(rotate)) {
    t = Div(apq, h);
  } else {
    t = Select(by_ratio, Div(apq, h), tangent_by_theta());
  }
  const Pack<K> cs = Div(one, Sqrt(Add(Mul(t, t), one)));
  const Pack<K> sn = Mul(t, cs);
  const Pack<K> tau = Div(sn, Add(one, cs));
  h = Mul(t, apq);
  w.z[p] = Select(rotate, Sub(w.z[p], h), w.z[p]);
  w.z[q] = Select(rotate, Add(w.z[q], h), w.z[q]);
  w.dd[p] = Select(rotate, Sub(w.dd[p], h), w.dd[p]);
  w.dd[q] = Select(rotate, Add(w.dd[q], h), w.dd[q]);
  apq = Select(rotate, zero, apq);
  const auto rotate_pair = [&](Pack<K>& g_ref, Pack<K>& h_ref) {
    const Pack<K> gg = g_ref;
    const Pack<K> hh = h_ref;
    g_ref = Select(rotate, Sub(gg, Mul(sn, Add(hh, Mul(gg, tau)))), gg);
    h_ref = Select(rotate, Add(hh, Mul(sn, Sub(gg, Mul(hh, tau)))), hh);
  };
  rotate_pair(g_el, h_el);
  for (int j = 0; j < 3; ++j) rotate_pair(w.v[j][p], w.v[j][q]);
}

// count (at most 2K) independent solves side by side, sweep by sweep and pair by pair: each one's
// chain of divisions and square roots fills the others' waits. Each stops at its own convergence,
// after which its lanes are left alone, exactly as the solve alone would be; lanes past count start
// out done.
template <int K>
void SolveSideBySide(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  const auto gather = [&](int i, int j) {
    Pack<K> r;
    for (int l = 0; l < K; ++l) {
      const int s0 = 2 * l, s1 = 2 * l + 1;
      r.x[l] = LanesOf(s0 < count ? (*A[s0])[i][j] : 0, s1 < count ? (*A[s1])[i][j] : 0);
    }
    return r;
  };
  SolvePack<K> w;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) w.v[i][j] = Splat<K>(i == j ? 1 : 0);
  for (int k = 0; k < 3; ++k) {
    w.b[k] = w.dd[k] = gather(k, k);
    w.z[k] = Splat<K>(0);
  }
  w.a01 = gather(0, 1);
  w.a02 = gather(0, 2);
  w.a12 = gather(1, 2);
  const int all = (1 << (2 * K)) - 1;
  int done = all & ~((1 << count) - 1);  // bit i: solve i has converged (or is not there)
  for (int i = 0; i < count; ++i) ok[i] = false;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    const Pack<K> off_sum = Add(Add(Abs(w.a01), Abs(w.a02)), Abs(w.a12));
    const int converged = Bits(Equal(off_sum, Splat<K>(0))) & ~done;
    for (int s = 0; s < count; ++s) {
      if (!(converged & (1 << s))) continue;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) (*V[s])[i][j] = LaneOf(w.v[i][j], s);
        d[s][i] = LaneOf(w.dd[i], s);
      }
      ok[s] = true;
    }
    done |= converged;
    if (done == all) break;
    const Pack<K> active = ActiveMask<K>(done);
    const Pack<K> threshold = sweep < 3 ? Div(Mul(off_sum, Splat<K>(0.2)), Splat<K>(9)) : Splat<K>(0);
    const bool late = sweep > 3;
    VisitPairPack<0, 1>(w.a01, w.a02, w.a12, w, active, late, threshold);
    VisitPairPack<0, 2>(w.a02, w.a01, w.a12, w, active, late, threshold);
    VisitPairPack<1, 2>(w.a12, w.a01, w.a02, w, active, late, threshold);
    for (int k = 0; k < 3; ++k) {
      const Pack<K> b = Add(w.b[k], w.z[k]);
      w.b[k] = Select(active, b, w.b[k]);
      w.dd[k] = Select(active, b, w.dd[k]);
      w.z[k] = Select(active, Splat<K>(0), w.z[k]);
    }
  }
  for (int s = 0; s < count; ++s) {
    (*A[s])[0][1] = LaneOf(w.a01, s);
    (*A[s])[0][2] = LaneOf(w.a02, s);
    (*A[s])[1][2] = LaneOf(w.a12, s);
  }
  for (int s = 0; s < count; ++s)
    if (!ok[s]) GiveUp();
}

}  // namespace

void JacobiEigenPair(Mat3& V1, Real d1[3], Mat3& A1, bool& ok1, Mat3& V2, Real d2[3], Mat3& A2, bool& ok2) {
  Mat3* const A[2] = {&A1, &A2};
  Mat3* const V[2] = {&V1, &V2};
  Real* const d[2] = {d1, d2};
  bool ok[2];
  SolveSideBySide<1>(2, A, V, d, ok);
  ok1 = ok[0];
  ok2 = ok[1];
}

void JacobiEigenBatch(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  if (count <= 2) {
    SolveSideBySide<1>(count, A, V, d, ok);
  } else {
    SolveSideBySide<2>(count, A, V, d, ok);
  }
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

void JacobiEigenBatch(int count, Mat3* const A[], Mat3* const V[], Real* const d[], bool ok[]) {
  int s = 0;
  for (; s + 2 <= count; s += 2) JacobiEigenPair(*V[s], d[s], *A[s], ok[s], *V[s + 1], d[s + 1], *A[s + 1], ok[s + 1]);
  if (s < count) ok[s] = JacobiEigen(*V[s], d[s], *A[s]);
}

#endif  // PQP_LANES_SSE2

}  // namespace pqp::detail
