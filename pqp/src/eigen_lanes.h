// The side-by-side Jacobi solves of eigen.cpp, written once over a pack of lanes (lanes.h), one solve
// per lane, so that the SSE2 packs and the AVX pack (eigen_avx.cpp, compiled for AVX and called only
// where the CPU has it) run the same steps. Templates only: the instantiations for each pack type are
// that type's own functions.
#pragma once

#include "lanes.h"

namespace pqp::detail::eigen_lanes {

constexpr int kMaxSweeps = 50;

// The working state of the solves: the scalar solve's fields, solve by solve.
template <class P>
struct State {
  P v[3][3];
  P b[3], dd[3], z[3];
  P a01, a02, a12;
};

// The visit of element (p, q) for the solves set in active: each lane takes the scalar branches its
// own numbers take, as masks, and the lanes that do not rotate keep every bit of their state (a
// blend, not an update by zero, which would turn a −0 into +0).
template <int p, int q, class P>
[[gnu::always_inline]] inline void VisitPair(P& apq, P& g_el, P& h_el, State<P>& w, const P& active, bool late,
                                             const P& threshold) {
  const P zero = P::Splat(0);
  const P one = P::Splat(1);
  const P abs_apq = Abs(apq);
  const P g = Mul(P::Splat(100), abs_apq);
  P rotate = active;
  if (late) {
    const P abs_dp = Abs(w.dd[p]);
    const P abs_dq = Abs(w.dd[q]);
    const P negligible = And(active, And(Equal(Add(abs_dp, g), abs_dp), Equal(Add(abs_dq, g), abs_dq)));
    apq = Select(negligible, zero, apq);
    rotate = AndNot(negligible, rotate);
  }
  rotate = And(rotate, Greater(abs_apq, threshold));
  if (Bits(rotate) == 0) return;

  P h = Sub(w.dd[q], w.dd[p]);
  const P abs_h = Abs(h);
  const P by_ratio = Equal(Add(abs_h, g), abs_h);
  // The divider is the bottleneck: each way to the tangent is taken only when a rotating lane needs
  // it, and where the lanes differ, the divisions of the way a lane does not take are discarded.
  const auto tangent_by_theta = [&] {
    const P theta = Div(Mul(P::Splat(0.5), h), apq);
    const P t_theta = Div(one, Add(Abs(theta), Sqrt(Add(Mul(theta, theta), one))));
    // Negated where theta < 0: the sign bit flipped, as the scalar negation does.
    return Xor(t_theta, And(Less(theta, zero), P::Splat(-0.0)));
  };
  const int ratio_lanes = Bits(And(rotate, by_ratio));
  P t;
  if (ratio_lanes == 0) {
    t = tangent_by_theta();
  } else if (ratio_lanes == Bits(rotate)) {
    t = Div(apq, h);
  } else {
    t = Select(by_ratio, Div(apq, h), tangent_by_theta());
  }
  const P cs = Div(one, Sqrt(Add(Mul(t, t), one)));
  const P sn = Mul(t, cs);
  const P tau = Div(sn, Add(one, cs));
  h = Mul(t, apq);
  w.z[p] = Select(rotate, Sub(w.z[p], h), w.z[p]);
  w.z[q] = Select(rotate, Add(w.z[q], h), w.z[q]);
  w.dd[p] = Select(rotate, Sub(w.dd[p], h), w.dd[p]);
  w.dd[q] = Select(rotate, Add(w.dd[q], h), w.dd[q]);
  apq = Select(rotate, zero, apq);
  const auto rotate_pair = [&](P& g_ref, P& h_ref) {
    const P gg = g_ref;
    const P hh = h_ref;
    g_ref = Select(rotate, Sub(gg, Mul(sn, Add(hh, Mul(gg, tau)))), gg);
    h_ref = Select(rotate, Add(hh, Mul(sn, Sub(gg, Mul(hh, tau)))), hh);
  };
  rotate_pair(g_el, h_el);
  for (int j = 0; j < 3; ++j) rotate_pair(w.v[j][p], w.v[j][q]);
}

// count (at most P::kLanes) independent solves side by side, sweep by sweep and pair by pair: each
// one's chain of divisions and square roots fills the others' waits. Each stops at its own
// convergence, after which its lane is left alone, exactly as the solve alone would be; lanes past
// count start out done. A[i], V[i]: 9 doubles, row-major; d[i]: 3. Writes V[i] and d[i] where ok[i]
// comes out true, and the spent elements above A[i]'s diagonal in every case.
template <class P>
void Solve(int count, double* const A[], double* const V[], double* const d[], bool ok[]) {
  State<P> w;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) w.v[i][j] = P::Splat(i == j ? 1 : 0);
  for (int k = 0; k < 3; ++k) {
    w.b[k] = w.dd[k] = P::Gather(A, count, 4 * k);
    w.z[k] = P::Splat(0);
  }
  w.a01 = P::Gather(A, count, 1);
  w.a02 = P::Gather(A, count, 2);
  w.a12 = P::Gather(A, count, 5);
  const int all = (1 << P::kLanes) - 1;
  int done = all & ~((1 << count) - 1);  // bit i: solve i has converged (or is not there)
  for (int i = 0; i < count; ++i) ok[i] = false;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    const P off_sum = Add(Add(Abs(w.a01), Abs(w.a02)), Abs(w.a12));
    const int converged = Bits(Equal(off_sum, P::Splat(0))) & ~done;
    for (int s = 0; s < count; ++s) {
      if (!(converged & (1 << s))) continue;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) V[s][3 * i + j] = P::Lane(w.v[i][j], s);
        d[s][i] = P::Lane(w.dd[i], s);
      }
      ok[s] = true;
    }
    done |= converged;
    if (done == all) break;
    const P active = P::Mask(all & ~done);
    const P threshold = sweep < 3 ? Div(Mul(off_sum, P::Splat(0.2)), P::Splat(9)) : P::Splat(0);
    const bool late = sweep > 3;
    VisitPair<0, 1>(w.a01, w.a02, w.a12, w, active, late, threshold);
    VisitPair<0, 2>(w.a02, w.a01, w.a12, w, active, late, threshold);
    VisitPair<1, 2>(w.a12, w.a01, w.a02, w, active, late, threshold);
    for (int k = 0; k < 3; ++k) {
      const P b = Add(w.b[k], w.z[k]);
      w.b[k] = Select(active, b, w.b[k]);
      w.dd[k] = Select(active, b, w.dd[k]);
      w.z[k] = Select(active, P::Splat(0), w.z[k]);
    }
  }
  for (int s = 0; s < count; ++s) {
    A[s][1] = P::Lane(w.a01, s);
    A[s][2] = P::Lane(w.a02, s);
    A[s][5] = P::Lane(w.a12, s);
  }
}

}  // namespace pqp::detail::eigen_lanes
