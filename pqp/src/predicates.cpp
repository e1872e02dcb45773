// Orientation predicates with a floating-point filter and an exact fallback through GMP's integers.
//
// Both predicates are a 3 × 3 determinant det[u, v, w] whose columns are differences of inputs (and, for
// RaySide, an input direction). In floating point each column entry is one rounded difference, each
// of the six products of three entries takes two more roundings, the 2 × 2 minors one subtraction and
// the final sum two additions: at most eight roundings along any term, so the computed determinant is
// within 8u·(1 + O(u)) times the permanent (the same sum with every term's absolute value) of the exact
// one, u = 2^−53. The filter trusts the double's sign only when its magnitude exceeds kFilterBound
// times the permanent, a safe factor above 8u ≈ 8.9e−16, and only where no product can have
// underflowed or overflowed; everywhere else the determinant is formed exactly.
#include "predicates.h"

#include <gmp.h>

#include <cmath>

namespace pqp::detail {
namespace {

constexpr Real kFilterBound = 4e-15;
// Below this a product of three differences may have lost bits to gradual underflow, where the
// relative bound above no longer holds.
constexpr Real kSmallestTrusted = 1e-200;

struct Det3 {
  Real value;
  Real permanent;
  Real underflow;  ///< what products of two entries lost to gradual underflow can add to value's error
};

// det[u, v, w] for columns u, v, w, expanded along u, with the permanent of the same expansion.
inline Det3 DoubleDet(const Vec3& u, const Vec3& v, const Vec3& w) {
  const Real m0 = v.y * w.z - v.z * w.y;
  const Real m1 = v.z * w.x - v.x * w.z;
  const Real m2 = v.x * w.y - v.y * w.x;
  const Real p0 = std::fabs(v.y * w.z) + std::fabs(v.z * w.y);
  const Real p1 = std::fabs(v.z * w.x) + std::fabs(v.x * w.z);
  const Real p2 = std::fabs(v.x * w.y) + std::fabs(v.y * w.x);
  // A product of two entries below 2^−1022 is off by up to 2^−1075 absolute, not relative: then
  // multiplied by a large entry of u, it may carry a term of the sum away whatever the permanent
  // (inputs spread over 2^−1000 to 2^900 do that); each minor is off by at most twice that.
  const Real underflow = (std::fabs(u.x) + std::fabs(u.y) + std::fabs(u.z)) * 0x1p-1070;
  return Det3{u.x * m0 + u.y * m1 + u.z * m2, std::fabs(u.x) * p0 + std::fabs(u.y) * p1 + std::fabs(u.z) * p2,
              underflow};
}

// The sign the filter can vouch for, or 2 when it cannot decide.
inline int FilteredSign(const Det3& d) {
  if (!(d.permanent >= kSmallestTrusted) || !std::isfinite(d.permanent)) return 2;
  const Real bound = kFilterBound * d.permanent + d.underflow;
  if (d.value > bound) return 1;
  if (d.value < -bound) return -1;
  return 2;
}

// The exact path works in integers: every finite double is m·2^e with m an integer of at most 53
// bits, so scaling all the inputs of one determinant by the same power of two, 2^−E with E the least
// such e among them, makes every input an integer without changing the determinant's sign (each
// column scales by the same positive factor). Integers need no common denominators, so the path is
// a few multiplications of short integers; their digits live in scratch space kept by each thread
// between calls, so it allocates only while that space grows.
constexpr int kInputs = 12;

struct ExactScratch {
  mpz_t input[kInputs];
  mpz_t u[3], v[3], w[3];
  mpz_t minor, sum;
  ExactScratch() {
    for (mpz_t& z : input) mpz_init(z);
    for (int k = 0; k < 3; ++k) {
      mpz_init(u[k]);
      mpz_init(v[k]);
      mpz_init(w[k]);
    }
    mpz_init(minor);
    mpz_init(sum);
  }
  ~ExactScratch() {
    for (mpz_t& z : input) mpz_clear(z);
    for (int k = 0; k < 3; ++k) {
      mpz_clear(u[k]);
      mpz_clear(v[k]);
      mpz_clear(w[k]);
    }
    mpz_clear(minor);
    mpz_clear(sum);
  }
  ExactScratch(const ExactScratch&) = delete;
  ExactScratch& operator=(const ExactScratch&) = delete;
};

ExactScratch& Scratch() {
  thread_local ExactScratch scratch;
  return scratch;
}

// Sets scratch.input[0 .. 11] to the twelve coordinates of the four points, each times 2^−E (see
// above): integers, exactly.
void LoadScaled(ExactScratch& s, const Vec3 (&points)[4]) {
  int exponent[kInputs];
  double mantissa[kInputs];
  int least = 0;
  bool any = false;
  for (int i = 0; i < kInputs; ++i) {
    const Real x = points[i / 3][i % 3];
    int e = 0;
    // x = f·2^e with |f| in [0.5, 1): f·2^53 is an integer of at most 53 bits, exactly.
    mantissa[i] = std::ldexp(std::frexp(x, &e), 53);
    exponent[i] = e - 53;
    if (x != 0 && (!any || exponent[i] < least)) least = exponent[i];
    any = any || x != 0;
  }
  for (int i = 0; i < kInputs; ++i) {
    mpz_set_d(s.input[i], mantissa[i]);  // exact: an integer below 2^53
    if (mantissa[i] != 0) mpz_mul_2exp(s.input[i], s.input[i], static_cast<mp_bitcnt_t>(exponent[i] - least));
  }
}

// Sign of det[u, v, w] over s's columns, exactly, expanded along u as DoubleDet expands it.
int ExactDetSign(ExactScratch& s) {
  mpz_mul(s.minor, s.v[1], s.w[2]);
  mpz_submul(s.minor, s.v[2], s.w[1]);
  mpz_mul(s.sum, s.u[0], s.minor);
  mpz_mul(s.minor, s.v[2], s.w[0]);
  mpz_submul(s.minor, s.v[0], s.w[2]);
  mpz_addmul(s.sum, s.u[1], s.minor);
  mpz_mul(s.minor, s.v[0], s.w[1]);
  mpz_submul(s.minor, s.v[1], s.w[0]);
  mpz_addmul(s.sum, s.u[2], s.minor);
  return mpz_sgn(s.sum);
}

inline bool IsZero(const Vec3& v) { return v.x == 0 && v.y == 0 && v.z == 0; }

}  // namespace

Real Orient3dDouble(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return DoubleDet(a - d, b - d, c - d).value;
}

int Orient3dExact(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  ExactScratch& s = Scratch();
  LoadScaled(s, {a, b, c, d});
  for (int k = 0; k < 3; ++k) {
    mpz_sub(s.u[k], s.input[k], s.input[9 + k]);
    mpz_sub(s.v[k], s.input[3 + k], s.input[9 + k]);
    mpz_sub(s.w[k], s.input[6 + k], s.input[9 + k]);
  }
  return ExactDetSign(s);
}

int Orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  const Vec3 u = a - d, v = b - d, w = c - d;
  const int sign = FilteredSign(DoubleDet(u, v, w));
  if (sign != 2) return sign;
  // d on a corner (the inside test asks this of every point on a vertex): a column that is exactly
  // zero, since a difference of finite doubles rounds to 0 only when they are equal.
  if (IsZero(u) || IsZero(v) || IsZero(w)) return 0;
  return Orient3dExact(a, b, c, d);
}

int RaySideExact(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b) {
  ExactScratch& s = Scratch();
  LoadScaled(s, {a, b, dir, q});
  for (int k = 0; k < 3; ++k) {
    mpz_sub(s.u[k], s.input[k], s.input[9 + k]);
    mpz_sub(s.v[k], s.input[3 + k], s.input[9 + k]);
    mpz_set(s.w[k], s.input[6 + k]);
  }
  return ExactDetSign(s);
}

int RaySide(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b) {
  // det[a − q, b − q, dir] = ((a − q) × (b − q))·dir; expanded along dir, so that a coordinate axis
  // leaves one exact minor.
  const Vec3 u = a - q, v = b - q;
  const int sign = FilteredSign(DoubleDet(dir, u, v));
  if (sign != 2) return sign;
  if (IsZero(u) || IsZero(v)) return 0;  // q on a or on b, exactly (see Orient3d)
  return RaySideExact(q, dir, a, b);
}

}  // namespace pqp::detail
