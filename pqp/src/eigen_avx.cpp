// The batch of four eigen solves in the four lanes of AVX, for CPUs that have it: the SSE2 batch's
// steps (eigen_lanes.h), one solve per lane, with half the divisions and square roots, which bound
// the batch. Compiled for AVX (no FMA: the arithmetic stays as written), and called only after a
// run-time check of the CPU. It includes no header of the library but eigen_lanes.h, which holds
// templates only: an inline function of the library emitted from this file could otherwise be the
// copy the linker keeps, and run AVX code on a CPU without it.
#if defined(__AVX__)

#include <immintrin.h>

#include "eigen_lanes.h"

namespace pqp::detail {

namespace {

// Four solves, solve i in lane i.
struct Quad {
  static constexpr int kSolves = 4;
  __m256d x;

  static Quad Splat(double v) { return Quad{_mm256_set1_pd(v)}; }
  static Quad Active(int done) {
    return Quad{_mm256_castsi256_pd(
        _mm256_set_epi64x(done & 8 ? 0 : -1, done & 4 ? 0 : -1, done & 2 ? 0 : -1, done & 1 ? 0 : -1))};
  }
  static Quad Gather(double* const M[], int count, int e) {
    return Quad{_mm256_set_pd(count > 3 ? M[3][e] : 0, count > 2 ? M[2][e] : 0, count > 1 ? M[1][e] : 0,
                              count > 0 ? M[0][e] : 0)};
  }
  static double Lane(const Quad& a, int s) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, a.x);
    return lanes[s];
  }
};

inline Quad Add(const Quad& a, const Quad& b) { return Quad{_mm256_add_pd(a.x, b.x)}; }
inline Quad Sub(const Quad& a, const Quad& b) { return Quad{_mm256_sub_pd(a.x, b.x)}; }
inline Quad Mul(const Quad& a, const Quad& b) { return Quad{_mm256_mul_pd(a.x, b.x)}; }
inline Quad Div(const Quad& a, const Quad& b) { return Quad{_mm256_div_pd(a.x, b.x)}; }
inline Quad And(const Quad& a, const Quad& b) { return Quad{_mm256_and_pd(a.x, b.x)}; }
inline Quad AndNot(const Quad& a, const Quad& b) { return Quad{_mm256_andnot_pd(a.x, b.x)}; }
inline Quad Or(const Quad& a, const Quad& b) { return Quad{_mm256_or_pd(a.x, b.x)}; }
inline Quad Xor(const Quad& a, const Quad& b) { return Quad{_mm256_xor_pd(a.x, b.x)}; }
// The ordered, non-signalling predicates: a NaN compares false, as in the scalar comparisons.
inline Quad Equal(const Quad& a, const Quad& b) { return Quad{_mm256_cmp_pd(a.x, b.x, _CMP_EQ_OQ)}; }
inline Quad Greater(const Quad& a, const Quad& b) { return Quad{_mm256_cmp_pd(a.x, b.x, _CMP_GT_OQ)}; }
inline Quad Less(const Quad& a, const Quad& b) { return Quad{_mm256_cmp_pd(a.x, b.x, _CMP_LT_OQ)}; }
inline Quad Sqrt(const Quad& a) { return Quad{_mm256_sqrt_pd(a.x)}; }
// |x|: the sign bit cleared, as std::fabs does.
inline Quad Abs(const Quad& a) {
  return Quad{_mm256_and_pd(a.x, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)))};
}
// x where mask is set, y elsewhere.
inline Quad Select(const Quad& mask, const Quad& x, const Quad& y) { return Or(And(mask, x), AndNot(mask, y)); }
inline int Bits(const Quad& mask) { return _mm256_movemask_pd(mask.x); }

}  // namespace

void SolveFourAvx(int count, double* const A[], double* const V[], double* const d[], bool ok[]) {
  eigen_lanes::Solve<Quad>(count, A, V, d, ok);
}

}  // namespace pqp::detail

#endif  // __AVX__
