// The vector lanes of the kernels: one vocabulary of packs, and the one record of which compiled copy
// of them this process runs.
//
// A pack P holds P::kLanes doubles, one per lane, and is used through free functions found by
// argument-dependent lookup (Add, Sub, Mul, Div, Sqrt, Abs, And, AndNot, Or, Xor, Equal, Greater,
// GreaterEqual, Less, Min, Max, Select; Bits: bit i set where lane i's mask is set) and the statics
// P::Splat(v), P::Mask(bits) (all bits set in lane i where bit i of bits is), P::Gather(M, count, e)
// (element e of the arrays M[0 .. count-1], 0 in the lanes past count) and P::Lane(x, i). Lanes is the
// two-lane SSE2 pack, Lanes4 the four-lane AVX pack (in a file compiled for AVX only), and
// Packs<P, K> is K packs side by side. Every lane runs exactly the operations of the scalar code it
// stands for, in the same order (adds, subtracts and multiplies, never fused; the build has
// -ffp-contract=off), so each lane's result has the scalar result's bits.
//
// No intrinsic is called outside this header and the files compiled for a wider instruction set.
// Everything inline here sits in a namespace named after the instruction set the including file is
// compiled for, so a function emitted from an AVX file is never the copy the linker keeps for the
// baseline code. Included only by the library's own sources, which all see the same PQP_SIMD; the
// scalar path is the one built with PQP_SIMD=0 and on targets without SSE2.
#pragma once

#include <vector>

#if defined(PQP_SIMD) && PQP_SIMD && defined(__SSE2__)
#define PQP_LANES_SSE2 1
#include <emmintrin.h>
#else
#define PQP_LANES_SSE2 0
#endif

#if PQP_LANES_SSE2 && defined(__AVX__)
#include <immintrin.h>
#endif

// Whether the build has the copies compiled for AVX and AVX2 (CMake's PQP_AVX2 on x86-64, with lanes).
#if PQP_LANES_SSE2 && defined(PQP_WIDE_COPIES) && PQP_WIDE_COPIES
#define PQP_LANES_WIDE 1
#else
#define PQP_LANES_WIDE 0
#endif

#if defined(__AVX2__)
#define PQP_LANE_ISA isa_avx2
#elif defined(__AVX__)
#define PQP_LANE_ISA isa_avx
#else
#define PQP_LANE_ISA isa_base
#endif

namespace pqp::detail {

/// A compiled copy of the lane kernels, narrowest first: each instruction set includes the ones
/// before it. A kernel asked for a copy it does not have runs its widest copy that the asked one
/// covers (the box tests have no AVX copy, the eigen solves no AVX2 copy).
enum class LaneCopy { Scalar, Sse2, Avx, Avx2 };

/// "scalar", "sse2", "avx" or "avx2".
const char* NameOf(LaneCopy copy);

/// What the process runs, read from the CPU and the environment variable PQP_LANES once.
struct LaneChoice {
  LaneCopy widest;   ///< the widest copy every kernel may take: PQP_LANES=sse2 forces Sse2
  bool forced_sse2;  ///< PQP_LANES is "sse2"
  bool cpu_avx;      ///< the build has the AVX copy and the CPU (and system) runs AVX
  bool cpu_avx2;     ///< the build has the AVX2 copy and the CPU runs AVX2
};

/// The record, formed on the first call and the same for the whole process.
const LaneChoice& ChosenLanes();

/// Every copy this build has and this CPU can run, narrowest first, whatever PQP_LANES says: the
/// baseline (Scalar without lanes, else Sse2), then Avx and Avx2 where present. For the tests, which
/// run each kernel in each.
std::vector<LaneCopy> LaneCopies();

}  // namespace pqp::detail

#if PQP_LANES_SSE2

namespace pqp::detail {
inline namespace PQP_LANE_ISA {

/// Two doubles: lane 0 and lane 1.
struct Lanes {
  static constexpr int kLanes = 2;
  __m128d v;

  [[gnu::always_inline]] static Lanes Splat(double x) { return {_mm_set1_pd(x)}; }
  [[gnu::always_inline]] static Lanes Mask(int bits) {
    return {_mm_castsi128_pd(_mm_set_epi64x(bits & 2 ? -1 : 0, bits & 1 ? -1 : 0))};
  }
  [[gnu::always_inline]] static Lanes Gather(double* const M[], int count, int e) {
    return {_mm_set_pd(count > 1 ? M[1][e] : 0, count > 0 ? M[0][e] : 0)};
  }
  [[gnu::always_inline]] static double Lane(Lanes a, int i) {
    return i == 0 ? _mm_cvtsd_f64(a.v) : _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v));
  }
};

/// (x0, x1): x0 in lane 0.
[[gnu::always_inline]] inline Lanes LanesOf(double x0, double x1) { return {_mm_set_pd(x1, x0)}; }
[[gnu::always_inline]] inline Lanes Broadcast(double x) { return {_mm_set1_pd(x)}; }
/// p[0] and p[1], from memory that need not be aligned; Store writes them back there.
[[gnu::always_inline]] inline Lanes Load(const double* p) { return {_mm_loadu_pd(p)}; }
[[gnu::always_inline]] inline void Store(double* p, Lanes x) { _mm_storeu_pd(p, x.v); }
/// Lane 0, or lane 1, of x.
[[gnu::always_inline]] inline double Lane0(Lanes x) { return _mm_cvtsd_f64(x.v); }
[[gnu::always_inline]] inline double Lane1(Lanes x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x.v, x.v)); }
/// Lane 0, or lane 1, of x in both lanes.
[[gnu::always_inline]] inline Lanes Low(Lanes x) { return {_mm_unpacklo_pd(x.v, x.v)}; }
[[gnu::always_inline]] inline Lanes High(Lanes x) { return {_mm_unpackhi_pd(x.v, x.v)}; }
/// (lane 0 of x, lane 0 of y), and (lane 1 of x, lane 1 of y).
[[gnu::always_inline]] inline Lanes Lows(Lanes x, Lanes y) { return {_mm_unpacklo_pd(x.v, y.v)}; }
[[gnu::always_inline]] inline Lanes Highs(Lanes x, Lanes y) { return {_mm_unpackhi_pd(x.v, y.v)}; }

[[gnu::always_inline]] inline Lanes Add(Lanes a, Lanes b) { return {_mm_add_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Sub(Lanes a, Lanes b) { return {_mm_sub_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Mul(Lanes a, Lanes b) { return {_mm_mul_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Div(Lanes a, Lanes b) { return {_mm_div_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Sqrt(Lanes a) { return {_mm_sqrt_pd(a.v)}; }
[[gnu::always_inline]] inline Lanes operator+(Lanes a, Lanes b) { return Add(a, b); }
[[gnu::always_inline]] inline Lanes operator-(Lanes a, Lanes b) { return Sub(a, b); }
[[gnu::always_inline]] inline Lanes operator*(Lanes a, Lanes b) { return Mul(a, b); }
[[gnu::always_inline]] inline Lanes And(Lanes a, Lanes b) { return {_mm_and_pd(a.v, b.v)}; }
/// ~a & b, bit by bit.
[[gnu::always_inline]] inline Lanes AndNot(Lanes a, Lanes b) { return {_mm_andnot_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Or(Lanes a, Lanes b) { return {_mm_or_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Xor(Lanes a, Lanes b) { return {_mm_xor_pd(a.v, b.v)}; }
/// Masks of the ordered comparisons: a NaN compares false, as in the scalar comparisons.
[[gnu::always_inline]] inline Lanes Equal(Lanes a, Lanes b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Greater(Lanes a, Lanes b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes GreaterEqual(Lanes a, Lanes b) { return {_mm_cmpge_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Less(Lanes a, Lanes b) { return {_mm_cmplt_pd(a.v, b.v)}; }
/// a < b ? a : b and a > b ? a : b in each lane: b on a tie or a NaN in either.
[[gnu::always_inline]] inline Lanes Min(Lanes a, Lanes b) { return {_mm_min_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes Max(Lanes a, Lanes b) { return {_mm_max_pd(a.v, b.v)}; }
/// |x| in each lane: the sign bit cleared, as std::fabs does.
[[gnu::always_inline]] inline Lanes Abs(Lanes x) {
  return {_mm_and_pd(x.v, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL)))};
}
/// x where mask is set, y elsewhere, bit by bit (so a lane not chosen keeps every bit, −0 included).
[[gnu::always_inline]] inline Lanes Select(Lanes mask, Lanes x, Lanes y) { return Or(And(mask, x), AndNot(mask, y)); }
[[gnu::always_inline]] inline int Bits(Lanes mask) { return _mm_movemask_pd(mask.v); }

#if defined(__AVX__)

/// Four doubles, lane i in element i; only in the files compiled for AVX.
struct Lanes4 {
  static constexpr int kLanes = 4;
  __m256d v;

  [[gnu::always_inline]] static Lanes4 Splat(double x) { return {_mm256_set1_pd(x)}; }
  [[gnu::always_inline]] static Lanes4 Mask(int bits) {
    return {_mm256_castsi256_pd(
        _mm256_set_epi64x(bits & 8 ? -1 : 0, bits & 4 ? -1 : 0, bits & 2 ? -1 : 0, bits & 1 ? -1 : 0))};
  }
  [[gnu::always_inline]] static Lanes4 Gather(double* const M[], int count, int e) {
    return {_mm256_set_pd(count > 3 ? M[3][e] : 0, count > 2 ? M[2][e] : 0, count > 1 ? M[1][e] : 0,
                          count > 0 ? M[0][e] : 0)};
  }
  [[gnu::always_inline]] static double Lane(Lanes4 a, int i) {
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, a.v);
    return lanes[i];
  }
};

[[gnu::always_inline]] inline Lanes4 Add(Lanes4 a, Lanes4 b) { return {_mm256_add_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Sub(Lanes4 a, Lanes4 b) { return {_mm256_sub_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Mul(Lanes4 a, Lanes4 b) { return {_mm256_mul_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Div(Lanes4 a, Lanes4 b) { return {_mm256_div_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Sqrt(Lanes4 a) { return {_mm256_sqrt_pd(a.v)}; }
[[gnu::always_inline]] inline Lanes4 And(Lanes4 a, Lanes4 b) { return {_mm256_and_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 AndNot(Lanes4 a, Lanes4 b) { return {_mm256_andnot_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Or(Lanes4 a, Lanes4 b) { return {_mm256_or_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Xor(Lanes4 a, Lanes4 b) { return {_mm256_xor_pd(a.v, b.v)}; }
// The ordered, non-signalling predicates, as SSE2's comparisons are.
[[gnu::always_inline]] inline Lanes4 Equal(Lanes4 a, Lanes4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_EQ_OQ)}; }
[[gnu::always_inline]] inline Lanes4 Greater(Lanes4 a, Lanes4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_GT_OQ)}; }
[[gnu::always_inline]] inline Lanes4 GreaterEqual(Lanes4 a, Lanes4 b) {
  return {_mm256_cmp_pd(a.v, b.v, _CMP_GE_OQ)};
}
[[gnu::always_inline]] inline Lanes4 Less(Lanes4 a, Lanes4 b) { return {_mm256_cmp_pd(a.v, b.v, _CMP_LT_OQ)}; }
[[gnu::always_inline]] inline Lanes4 Min(Lanes4 a, Lanes4 b) { return {_mm256_min_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Max(Lanes4 a, Lanes4 b) { return {_mm256_max_pd(a.v, b.v)}; }
[[gnu::always_inline]] inline Lanes4 Abs(Lanes4 x) {
  return {_mm256_and_pd(x.v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)))};
}
[[gnu::always_inline]] inline Lanes4 Select(Lanes4 mask, Lanes4 x, Lanes4 y) {
  return Or(And(mask, x), AndNot(mask, y));
}
[[gnu::always_inline]] inline int Bits(Lanes4 mask) { return _mm256_movemask_pd(mask.v); }

#endif  // __AVX__

/// K packs P side by side: lane i is lane i % P::kLanes of pack i / P::kLanes.
template <class P, int K>
struct Packs {
  static constexpr int kLanes = K * P::kLanes;
  P x[K];

  [[gnu::always_inline]] static Packs Splat(double v) {
    Packs r;
    for (int i = 0; i < K; ++i) r.x[i] = P::Splat(v);
    return r;
  }
  [[gnu::always_inline]] static Packs Mask(int bits) {
    Packs r;
    for (int i = 0; i < K; ++i) r.x[i] = P::Mask(bits >> (i * P::kLanes));
    return r;
  }
  [[gnu::always_inline]] static Packs Gather(double* const M[], int count, int e) {
    Packs r;
    for (int i = 0; i < K; ++i) r.x[i] = P::Gather(M + i * P::kLanes, count - i * P::kLanes, e);
    return r;
  }
  [[gnu::always_inline]] static double Lane(const Packs& a, int i) { return P::Lane(a.x[i / P::kLanes], i % P::kLanes); }
};

#define PQP_PACKS_OP(name)                                                                  \
  template <class P, int K>                                                                 \
  [[gnu::always_inline]] inline Packs<P, K> name(const Packs<P, K>& a, const Packs<P, K>& b) { \
    Packs<P, K> r;                                                                          \
    for (int i = 0; i < K; ++i) r.x[i] = name(a.x[i], b.x[i]);                              \
    return r;                                                                               \
  }
PQP_PACKS_OP(Add)
PQP_PACKS_OP(Sub)
PQP_PACKS_OP(Mul)
PQP_PACKS_OP(Div)
PQP_PACKS_OP(And)
PQP_PACKS_OP(AndNot)
PQP_PACKS_OP(Or)
PQP_PACKS_OP(Xor)
PQP_PACKS_OP(Equal)
PQP_PACKS_OP(Greater)
PQP_PACKS_OP(GreaterEqual)
PQP_PACKS_OP(Less)
PQP_PACKS_OP(Min)
PQP_PACKS_OP(Max)
#undef PQP_PACKS_OP

template <class P, int K>
[[gnu::always_inline]] inline Packs<P, K> Sqrt(const Packs<P, K>& a) {
  Packs<P, K> r;
  for (int i = 0; i < K; ++i) r.x[i] = Sqrt(a.x[i]);
  return r;
}
template <class P, int K>
[[gnu::always_inline]] inline Packs<P, K> Abs(const Packs<P, K>& a) {
  Packs<P, K> r;
  for (int i = 0; i < K; ++i) r.x[i] = Abs(a.x[i]);
  return r;
}
template <class P, int K>
[[gnu::always_inline]] inline Packs<P, K> Select(const Packs<P, K>& mask, const Packs<P, K>& x, const Packs<P, K>& y) {
  return Or(And(mask, x), AndNot(mask, y));
}
template <class P, int K>
[[gnu::always_inline]] inline int Bits(const Packs<P, K>& mask) {
  int bits = 0;
  for (int i = 0; i < K; ++i) bits |= Bits(mask.x[i]) << (i * P::kLanes);
  return bits;
}

}  // namespace PQP_LANE_ISA
}  // namespace pqp::detail

#endif  // PQP_LANES_SSE2
