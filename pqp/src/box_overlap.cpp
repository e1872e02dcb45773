#include "box_overlap.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Added to every |R[i][j]| a reach reads, face and edge axes alike. Edge-on boxes have entries that should be exactly 0 or 1
// but carry rounding from the chained node poses; the margin keeps such boxes from being reported
// apart when they touch, at the price of calling a few nearly touching boxes overlapping.
constexpr Real kReachInflation = 1e-6;

// A test passes only when the reach covers the distance; written as !(s >= t) so that a NaN in either
// one reports separation instead of letting the pair through.
inline bool Separates(Real t, Real s) { return !(s >= t); }

inline Real Inflated(Real r) { return std::fabs(r) + kReachInflation; }

}  // namespace

// Separating-axis test of two oriented boxes (Ericson, Real-Time Collision Detection, 4.4.1). Departs
// from the book in the order of the face axes: A0, B0, A1, A2, B1, B2, then the nine edge-edge cross
// products with the first box's axis as the outer index. Axes are left unnormalised: t and s of one
// test carry the same length factor, so no square root is needed.
//
// Each inflated entry |R[i][j]| + eps is formed just before the first test that reads it: the value is
// the same whenever it is formed, and a pair rejected by an early face axis skips the rest.
#if defined(__SSE2__)

// Two neighbouring tests share one packed instruction per step: each lane performs exactly the scalar
// operation sequence of its own test, so every t and s has the bits it would have alone, and the tests
// are still decided, and reported, one at a time in the fixed order.
int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b) {
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d eps = _mm_set1_pd(kReachInflation);
  const auto high = [](__m128d v) { return _mm_cvtsd_f64(_mm_unpackhi_pd(v, v)); };
  const auto swapped = [](__m128d v) { return _mm_shuffle_pd(v, v, 1); };
  // A lane passes when s >= t; the ordered compare is false for a NaN, which then separates.
  const auto passes = [](__m128d t2, __m128d s2) { return _mm_movemask_pd(_mm_cmpge_pd(s2, t2)); };

  Real t, s;

  // Columns 0 and 1 of each row of R and of the inflated B travel packed; column 2 stays scalar.
  const __m128d R0 = _mm_loadu_pd(&R[0][0]);
  const __m128d B0 = _mm_add_pd(_mm_and_pd(R0, abs_mask), eps);
  const Real B00 = _mm_cvtsd_f64(B0);
  const Real B01 = high(B0);
  const Real B02 = Inflated(R[0][2]);

  // A0
  t = std::fabs(T.x);
  s = a.x + b.x * B00 + b.y * B01 + b.z * B02;
  if (Separates(t, s)) return 1;

  const __m128d R1 = _mm_loadu_pd(&R[1][0]);
  const __m128d R2 = _mm_loadu_pd(&R[2][0]);
  const __m128d B1 = _mm_add_pd(_mm_and_pd(R1, abs_mask), eps);
  const __m128d B2 = _mm_add_pd(_mm_and_pd(R2, abs_mask), eps);
  const __m128d Tx = _mm_set1_pd(T.x);
  const __m128d Ty = _mm_set1_pd(T.y);
  const __m128d Tz = _mm_set1_pd(T.z);
  const __m128d ax = _mm_set1_pd(a.x);
  const __m128d ay = _mm_set1_pd(a.y);
  const __m128d az = _mm_set1_pd(a.z);

  // B0 and B1 together (lanes 0 and 1); B1 is reported only after A1 and A2.
  const __m128d t_b01 = _mm_and_pd(
      _mm_add_pd(_mm_add_pd(_mm_mul_pd(Tx, R0), _mm_mul_pd(Ty, R1)), _mm_mul_pd(Tz, R2)), abs_mask);
  const __m128d s_b01 = _mm_add_pd(
      _mm_add_pd(_mm_add_pd(_mm_loadu_pd(&b.x), _mm_mul_pd(ax, B0)), _mm_mul_pd(ay, B1)), _mm_mul_pd(az, B2));
  const int pass_b01 = passes(t_b01, s_b01);
  if ((pass_b01 & 1) == 0) return 2;

  const Real B10 = _mm_cvtsd_f64(B1);
  const Real B11 = high(B1);
  const Real B12 = Inflated(R[1][2]);
  const Real B20 = _mm_cvtsd_f64(B2);
  const Real B21 = high(B2);
  const Real B22 = Inflated(R[2][2]);

  // A1
  t = std::fabs(T.y);
  s = a.y + b.x * B10 + b.y * B11 + b.z * B12;
  if (Separates(t, s)) return 3;

  // A2
  t = std::fabs(T.z);
  s = a.z + b.x * B20 + b.y * B21 + b.z * B22;
  if (Separates(t, s)) return 4;

  // B1
  if ((pass_b01 & 2) == 0) return 5;

  // B2
  t = std::fabs(T.x * R[0][2] + T.y * R[1][2] + T.z * R[2][2]);
  s = b.z + a.x * B02 + a.y * B12 + a.z * B22;
  if (Separates(t, s)) return 6;

  // The edge axes Ai x B0 and Ai x B1 in pairs, Ai x B2 alone. b_yx holds (b.y, b.x), the half-extents
  // the two tests of a pair take in that place.
  const __m128d b_yx = swapped(_mm_loadu_pd(&b.x));
  const __m128d bz = _mm_set1_pd(b.z);
  int pass;

  // A0 x B0, A0 x B1
  pass = passes(_mm_and_pd(_mm_sub_pd(_mm_mul_pd(Tz, R1), _mm_mul_pd(Ty, R2)), abs_mask),
                _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(ay, B2), _mm_mul_pd(az, B1)),
                                      _mm_mul_pd(b_yx, _mm_set1_pd(B02))),
                           _mm_mul_pd(bz, swapped(B0))));
  if ((pass & 1) == 0) return 7;
  if ((pass & 2) == 0) return 8;

  // A0 x B2
  t = std::fabs(T.z * R[1][2] - T.y * R[2][2]);
  s = a.y * B22 + a.z * B12 + b.x * B01 + b.y * B00;
  if (Separates(t, s)) return 9;

  // A1 x B0, A1 x B1
  pass = passes(_mm_and_pd(_mm_sub_pd(_mm_mul_pd(Tx, R2), _mm_mul_pd(Tz, R0)), abs_mask),
                _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(ax, B2), _mm_mul_pd(az, B0)),
                                      _mm_mul_pd(b_yx, _mm_set1_pd(B12))),
                           _mm_mul_pd(bz, swapped(B1))));
  if ((pass & 1) == 0) return 10;
  if ((pass & 2) == 0) return 11;

  // A1 x B2
  t = std::fabs(T.x * R[2][2] - T.z * R[0][2]);
  s = a.x * B22 + a.z * B02 + b.x * B11 + b.y * B10;
  if (Separates(t, s)) return 12;

  // A2 x B0, A2 x B1
  pass = passes(_mm_and_pd(_mm_sub_pd(_mm_mul_pd(Ty, R0), _mm_mul_pd(Tx, R1)), abs_mask),
                _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(ax, B1), _mm_mul_pd(ay, B0)),
                                      _mm_mul_pd(b_yx, _mm_set1_pd(B22))),
                           _mm_mul_pd(bz, swapped(B2))));
  if ((pass & 1) == 0) return 13;
  if ((pass & 2) == 0) return 14;

  // A2 x B2
  t = std::fabs(T.y * R[0][2] - T.x * R[1][2]);
  s = a.x * B12 + a.y * B02 + b.x * B21 + b.y * B20;
  if (Separates(t, s)) return 15;

  return 0;
}

#else

int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b) {
  Real t, s;

  // A0
  const Real B00 = Inflated(R[0][0]);
  const Real B01 = Inflated(R[0][1]);
  const Real B02 = Inflated(R[0][2]);
  t = std::fabs(T.x);
  s = a.x + b.x * B00 + b.y * B01 + b.z * B02;
  if (Separates(t, s)) return 1;

  // B0
  const Real B10 = Inflated(R[1][0]);
  const Real B20 = Inflated(R[2][0]);
  t = std::fabs(T.x * R[0][0] + T.y * R[1][0] + T.z * R[2][0]);
  s = b.x + a.x * B00 + a.y * B10 + a.z * B20;
  if (Separates(t, s)) return 2;

  // A1
  const Real B11 = Inflated(R[1][1]);
  const Real B12 = Inflated(R[1][2]);
  t = std::fabs(T.y);
  s = a.y + b.x * B10 + b.y * B11 + b.z * B12;
  if (Separates(t, s)) return 3;

  // A2
  const Real B21 = Inflated(R[2][1]);
  const Real B22 = Inflated(R[2][2]);
  t = std::fabs(T.z);
  s = a.z + b.x * B20 + b.y * B21 + b.z * B22;
  if (Separates(t, s)) return 4;

  // B1
  t = std::fabs(T.x * R[0][1] + T.y * R[1][1] + T.z * R[2][1]);
  s = b.y + a.x * B01 + a.y * B11 + a.z * B21;
  if (Separates(t, s)) return 5;

  // B2
  t = std::fabs(T.x * R[0][2] + T.y * R[1][2] + T.z * R[2][2]);
  s = b.z + a.x * B02 + a.y * B12 + a.z * B22;
  if (Separates(t, s)) return 6;

  // A0 x B0
  t = std::fabs(T.z * R[1][0] - T.y * R[2][0]);
  s = a.y * B20 + a.z * B10 + b.y * B02 + b.z * B01;
  if (Separates(t, s)) return 7;

  // A0 x B1
  t = std::fabs(T.z * R[1][1] - T.y * R[2][1]);
  s = a.y * B21 + a.z * B11 + b.x * B02 + b.z * B00;
  if (Separates(t, s)) return 8;

  // A0 x B2
  t = std::fabs(T.z * R[1][2] - T.y * R[2][2]);
  s = a.y * B22 + a.z * B12 + b.x * B01 + b.y * B00;
  if (Separates(t, s)) return 9;

  // A1 x B0
  t = std::fabs(T.x * R[2][0] - T.z * R[0][0]);
  s = a.x * B20 + a.z * B00 + b.y * B12 + b.z * B11;
  if (Separates(t, s)) return 10;

  // A1 x B1
  t = std::fabs(T.x * R[2][1] - T.z * R[0][1]);
  s = a.x * B21 + a.z * B01 + b.x * B12 + b.z * B10;
  if (Separates(t, s)) return 11;

  // A1 x B2
  t = std::fabs(T.x * R[2][2] - T.z * R[0][2]);
  s = a.x * B22 + a.z * B02 + b.x * B11 + b.y * B10;
  if (Separates(t, s)) return 12;

  // A2 x B0
  t = std::fabs(T.y * R[0][0] - T.x * R[1][0]);
  s = a.x * B10 + a.y * B00 + b.y * B22 + b.z * B21;
  if (Separates(t, s)) return 13;

  // A2 x B1
  t = std::fabs(T.y * R[0][1] - T.x * R[1][1]);
  s = a.x * B11 + a.y * B01 + b.x * B22 + b.z * B20;
  if (Separates(t, s)) return 14;

  // A2 x B2
  t = std::fabs(T.y * R[0][2] - T.x * R[1][2]);
  s = a.x * B12 + a.y * B02 + b.x * B21 + b.y * B20;
  if (Separates(t, s)) return 15;

  return 0;
}

#endif  // __SSE2__
