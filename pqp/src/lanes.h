// Two-lane arithmetic for the kernels that handle a node's two children at once: lane k holds child
// k's number. Every lane runs exactly the operations of the scalar code it stands for, in the same
// order (adds, subtracts and multiplies, never fused; the build has -ffp-contract=off), so each lane's
// result has the scalar result's bits. Included only by the library's own sources, which all see the
// same PQP_SIMD; the scalar path is the one built with PQP_SIMD=0 and on targets without SSE2.
#pragma once

#include "descent.h"
#include "pqp/math.h"
#include "pqp/model.h"

#if defined(PQP_SIMD) && PQP_SIMD && defined(__SSE2__)
#define PQP_LANES_SSE2 1
#include <emmintrin.h>
#else
#define PQP_LANES_SSE2 0
#endif

// A kernel may also be compiled a second time for AVX2 (the same two-lane code in the VEX encoding,
// whose three-operand forms spare the register copies the SSE2 code needs) and taken at run time on a
// CPU that has it. AVX2 brings no fused multiply-add (that is FMA, a CPU feature of its own, never
// enabled here), so each lane still does the scalar code's operations.
#if PQP_LANES_SSE2 && defined(PQP_AVX2) && PQP_AVX2 && defined(__x86_64__) && defined(__GNUC__)
#define PQP_LANES_AVX2 1
#define PQP_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define PQP_LANES_AVX2 0
#endif

namespace pqp::detail {

/// Whether the kernels built twice take their AVX2 copy: the build has it (PQP_AVX2), the CPU has AVX2,
/// and the environment variable PQP_LANES is not "sse2" (which forces the SSE2 copy for the process,
/// so that the tests can cover both). Decided once per process.
bool WideLanes();

/// Whether this build has the AVX2 copies and this CPU can run them, whatever PQP_LANES says.
bool CpuHasAvx2();

/// Whether the environment variable PQP_LANES is "sse2": every kernel with a wider copy (the box
/// tests in AVX2, the batched eigen solves in AVX) then takes its SSE2 lanes.
bool NarrowLanesForced();

}  // namespace pqp::detail

#if PQP_LANES_SSE2

namespace pqp::detail {

using Lanes = __m128d;

/// (x0, x1): x0 in lane 0.
inline Lanes LanesOf(Real x0, Real x1) { return _mm_set_pd(x1, x0); }
inline Lanes Broadcast(Real x) { return _mm_set1_pd(x); }

/// |x| in each lane: the sign bit cleared, as std::fabs does.
inline Lanes Abs(Lanes x) { return _mm_and_pd(x, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL))); }

/// Lane k of x.
inline Real Lane0(Lanes x) { return _mm_cvtsd_f64(x); }
inline Real Lane1(Lanes x) { return _mm_cvtsd_f64(_mm_unpackhi_pd(x, x)); }

/// The poses of a node pair's two children, one per lane.
struct PoseLanes {
  Lanes R[3][3];
  Lanes T[3];
};

/// Lane k is PoseInFirstChild(node, K[k], origin), operation for operation: Rᵀ of the child times the
/// node's R as MTxM sums it, and MTxV of the child's R with node.T − origin.
[[gnu::always_inline]] inline PoseLanes PoseLanesInFirstChildren(const FramePose& node, const BV K[2],
                                                                 Vec3 BV::*origin) {
  PoseLanes p;
  Lanes KR[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) KR[i][j] = LanesOf(K[0].R[i][j], K[1].R[i][j]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      p.R[i][j] =
          KR[0][i] * Broadcast(node.R[0][j]) + KR[1][i] * Broadcast(node.R[1][j]) + KR[2][i] * Broadcast(node.R[2][j]);
  const Vec3& o0 = K[0].*origin;
  const Vec3& o1 = K[1].*origin;
  const Lanes dx = Broadcast(node.T.x) - LanesOf(o0.x, o1.x);
  const Lanes dy = Broadcast(node.T.y) - LanesOf(o0.y, o1.y);
  const Lanes dz = Broadcast(node.T.z) - LanesOf(o0.z, o1.z);
  for (int j = 0; j < 3; ++j) p.T[j] = KR[0][j] * dx + KR[1][j] * dy + KR[2][j] * dz;
  return p;
}

/// Lane k is PoseOfSecondChild(node, K[k], origin), operation for operation: the node's R times the
/// child's R as MxM sums it, and MxV of the node's R with the origin, plus node.T.
[[gnu::always_inline]] inline PoseLanes PoseLanesOfSecondChildren(const FramePose& node, const BV K[2],
                                                                  Vec3 BV::*origin) {
  PoseLanes p;
  Lanes KR[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) KR[i][j] = LanesOf(K[0].R[i][j], K[1].R[i][j]);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      p.R[i][j] =
          Broadcast(node.R[i][0]) * KR[0][j] + Broadcast(node.R[i][1]) * KR[1][j] + Broadcast(node.R[i][2]) * KR[2][j];
  const Vec3& o0 = K[0].*origin;
  const Vec3& o1 = K[1].*origin;
  const Lanes ox = LanesOf(o0.x, o1.x);
  const Lanes oy = LanesOf(o0.y, o1.y);
  const Lanes oz = LanesOf(o0.z, o1.z);
  for (int i = 0; i < 3; ++i)
    p.T[i] = Broadcast(node.R[i][0]) * ox + Broadcast(node.R[i][1]) * oy + Broadcast(node.R[i][2]) * oz +
             Broadcast(node.T[i]);
  return p;
}

/// Lane k is K[k].Size(), operation for operation.
[[gnu::always_inline]] inline void SizeLanes(const BV K[2], Real size[2]) {
  const Lanes len0 = LanesOf(K[0].rect_len[0], K[1].rect_len[0]);
  const Lanes len1 = LanesOf(K[0].rect_len[1], K[1].rect_len[1]);
  const Lanes radius = LanesOf(K[0].radius, K[1].radius);
  _mm_storeu_pd(size, _mm_sqrt_pd(len0 * len0 + len1 * len1) + radius * Broadcast(2));
}

/// The two lanes' poses written out as scalar poses. Neighbouring numbers of a child go out in one
/// 16-byte store (the first two of each row of R, and T's x and y), as the rectangle distance reads
/// them back: a load that spans two smaller stores still in flight cannot take its value from them
/// and waits until both have reached the cache.
[[gnu::always_inline]] inline void StorePoseLanes(const PoseLanes& p, FramePose child[2]) {
  for (int i = 0; i < 3; ++i) {
    _mm_storeu_pd(&child[0].R[i][0], _mm_unpacklo_pd(p.R[i][0], p.R[i][1]));
    _mm_storeu_pd(&child[1].R[i][0], _mm_unpackhi_pd(p.R[i][0], p.R[i][1]));
    _mm_storel_pd(&child[0].R[i][2], p.R[i][2]);
    _mm_storeh_pd(&child[1].R[i][2], p.R[i][2]);
  }
  _mm_storeu_pd(&child[0].T.x, _mm_unpacklo_pd(p.T[0], p.T[1]));
  _mm_storeu_pd(&child[1].T.x, _mm_unpackhi_pd(p.T[0], p.T[1]));
  _mm_storel_pd(&child[0].T.z, p.T[2]);
  _mm_storeh_pd(&child[1].T.z, p.T[2]);
}

}  // namespace pqp::detail

#endif  // PQP_LANES_SSE2
