// Orientation predicates with a floating-point filter and an exact fallback in integers of their own.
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

#include <cmath>
#include <cstdint>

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
// a few multiplications of short integers, held in fixed arrays of 32-bit digits in scratch space
// kept by each thread: nothing is allocated.
//
// Their sizes: e runs from −1126 to 971 (a subnormal's to the largest double's, less 53), so a
// scaled input has at most 53 + 2097 = 2150 bits (68 digits), a difference 2151 bits, a 2 × 2 minor
// 4303 bits, and the determinant 6456 bits; a product of a 69-digit and a 135-digit number takes at
// most 204 digits while it is formed. kDigits leaves room above that.
constexpr int kInputs = 12;
constexpr int kDigits = 224;

// A signed integer: magnitude in digits[0 .. size − 1], least significant first, the top one non-zero.
struct Big {
  int size = 0;
  bool negative = false;
  std::uint32_t digit[kDigits];
};

inline void Trim(Big& z) {
  while (z.size > 0 && z.digit[z.size - 1] == 0) --z.size;
  if (z.size == 0) z.negative = false;
}

// z = m·2^shift for an integer m with |m| < 2^53 and 0 <= shift <= 2097.
void SetScaled(Big& z, double m, int shift) {
  const std::uint64_t magnitude = static_cast<std::uint64_t>(std::fabs(m));
  z.negative = m < 0;
  if (magnitude == 0) {
    z.size = 0;
    z.negative = false;
    return;
  }
  const int low = shift / 32, bit = shift % 32;
  for (int i = 0; i < low; ++i) z.digit[i] = 0;
  const std::uint64_t part0 = (magnitude & 0xFFFFFFFFu) << bit;  // below 2^63
  const std::uint64_t part1 = (magnitude >> 32) << bit;           // below 2^52
  const std::uint64_t middle = part1 + (part0 >> 32);
  z.digit[low] = static_cast<std::uint32_t>(part0);
  z.digit[low + 1] = static_cast<std::uint32_t>(middle);
  z.digit[low + 2] = static_cast<std::uint32_t>(middle >> 32);
  z.size = low + 3;
  Trim(z);
}

inline int CompareMagnitudes(const Big& a, const Big& b) {
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  for (int i = a.size - 1; i >= 0; --i)
    if (a.digit[i] != b.digit[i]) return a.digit[i] < b.digit[i] ? -1 : 1;
  return 0;
}

// |z| = |a| + |b|; z may be a or b (digit i is read before it is written).
void AddMagnitudes(Big& z, const Big& a, const Big& b) {
  const int n = a.size > b.size ? a.size : b.size;
  std::uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t t = carry + (i < a.size ? a.digit[i] : 0u) + (i < b.size ? b.digit[i] : 0u);
    z.digit[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  z.size = n;
  if (carry != 0) z.digit[z.size++] = static_cast<std::uint32_t>(carry);
}

// |z| = |a| − |b| for |a| >= |b|; z may be a or b.
void SubtractMagnitudes(Big& z, const Big& a, const Big& b) {
  const int n = a.size, m = b.size;
  std::uint64_t borrow = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint64_t take = (i < m ? b.digit[i] : 0u) + borrow;
    const std::uint64_t have = a.digit[i];
    borrow = have < take ? 1 : 0;
    z.digit[i] = static_cast<std::uint32_t>(have + (borrow << 32) - take);
  }
  z.size = n;
}

// z = a + b, or a − b with subtract; z may be a or b.
void AddSigned(Big& z, const Big& a, const Big& b, bool subtract) {
  const bool a_negative = a.negative;
  const bool b_negative = (b.negative != subtract) && b.size != 0;
  if (a_negative == b_negative) {
    AddMagnitudes(z, a, b);
    z.negative = a_negative;
  } else if (CompareMagnitudes(a, b) >= 0) {
    SubtractMagnitudes(z, a, b);
    z.negative = a_negative;
  } else {
    SubtractMagnitudes(z, b, a);
    z.negative = b_negative;
  }
  Trim(z);
}

// z = a·b; z is neither a nor b.
void Multiply(Big& z, const Big& a, const Big& b) {
  if (a.size == 0 || b.size == 0) {
    z.size = 0;
    z.negative = false;
    return;
  }
  const int n = a.size + b.size;
  for (int i = 0; i < n; ++i) z.digit[i] = 0;
  for (int i = 0; i < a.size; ++i) {
    std::uint64_t carry = 0;
    const std::uint64_t ai = a.digit[i];
    for (int j = 0; j < b.size; ++j) {
      const std::uint64_t t = ai * b.digit[j] + z.digit[i + j] + carry;  // at most 2^64 − 1
      z.digit[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    z.digit[i + b.size] = static_cast<std::uint32_t>(carry);
  }
  z.size = n;
  z.negative = a.negative != b.negative;
  Trim(z);
}

struct ExactScratch {
  Big input[kInputs];
  Big u[3], v[3], w[3];
  Big minor, product, sum;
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
  for (int i = 0; i < kInputs; ++i) SetScaled(s.input[i], mantissa[i], mantissa[i] != 0 ? exponent[i] - least : 0);
}

// minor = a·b − c·d.
inline void Minor(ExactScratch& s, const Big& a, const Big& b, const Big& c, const Big& d) {
  Multiply(s.minor, a, b);
  Multiply(s.product, c, d);
  AddSigned(s.minor, s.minor, s.product, true);
}

// Sign of det[u, v, w] over s's columns, exactly, expanded along u as DoubleDet expands it.
int ExactDetSign(ExactScratch& s) {
  Minor(s, s.v[1], s.w[2], s.v[2], s.w[1]);
  Multiply(s.sum, s.u[0], s.minor);
  Minor(s, s.v[2], s.w[0], s.v[0], s.w[2]);
  Multiply(s.product, s.u[1], s.minor);
  AddSigned(s.sum, s.sum, s.product, false);
  Minor(s, s.v[0], s.w[1], s.v[1], s.w[0]);
  Multiply(s.product, s.u[2], s.minor);
  AddSigned(s.sum, s.sum, s.product, false);
  return s.sum.size == 0 ? 0 : (s.sum.negative ? -1 : 1);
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
    AddSigned(s.u[k], s.input[k], s.input[9 + k], true);
    AddSigned(s.v[k], s.input[3 + k], s.input[9 + k], true);
    AddSigned(s.w[k], s.input[6 + k], s.input[9 + k], true);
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
    AddSigned(s.u[k], s.input[k], s.input[9 + k], true);
    AddSigned(s.v[k], s.input[3 + k], s.input[9 + k], true);
    s.w[k] = s.input[6 + k];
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
