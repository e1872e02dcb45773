// Orientation predicates with a floating-point filter and an exact fallback through GMP's rationals.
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
};

// det[u, v, w] for columns u, v, w, expanded along u, with the permanent of the same expansion.
inline Det3 DoubleDet(const Vec3& u, const Vec3& v, const Vec3& w) {
  const Real m0 = v.y * w.z - v.z * w.y;
  const Real m1 = v.z * w.x - v.x * w.z;
  const Real m2 = v.x * w.y - v.y * w.x;
  const Real p0 = std::fabs(v.y * w.z) + std::fabs(v.z * w.y);
  const Real p1 = std::fabs(v.z * w.x) + std::fabs(v.x * w.z);
  const Real p2 = std::fabs(v.x * w.y) + std::fabs(v.y * w.x);
  return Det3{u.x * m0 + u.y * m1 + u.z * m2, std::fabs(u.x) * p0 + std::fabs(u.y) * p1 + std::fabs(u.z) * p2};
}

// The sign the filter can vouch for, or 2 when it cannot decide.
inline int FilteredSign(const Det3& d) {
  if (!(d.permanent >= kSmallestTrusted) || !std::isfinite(d.permanent)) return 2;
  const Real bound = kFilterBound * d.permanent;
  if (d.value > bound) return 1;
  if (d.value < -bound) return -1;
  return 2;
}

// An exact rational, initialised and cleared with its scope.
class Rational {
 public:
  Rational() { mpq_init(q_); }
  explicit Rational(Real x) {
    mpq_init(q_);
    mpq_set_d(q_, x);  // exact: every finite double is a dyadic rational
  }
  ~Rational() { mpq_clear(q_); }
  Rational(const Rational&) = delete;
  Rational& operator=(const Rational&) = delete;
  mpq_ptr get() { return q_; }

 private:
  mpq_t q_;
};

// Exact column vector: three rationals.
struct ExactVec {
  Rational x, y, z;
};

// out = a − b, coordinate by coordinate, exactly.
void ExactDifference(ExactVec& out, const Vec3& a, const Vec3& b) {
  Rational t;
  mpq_set_d(out.x.get(), a.x);
  mpq_set_d(t.get(), b.x);
  mpq_sub(out.x.get(), out.x.get(), t.get());
  mpq_set_d(out.y.get(), a.y);
  mpq_set_d(t.get(), b.y);
  mpq_sub(out.y.get(), out.y.get(), t.get());
  mpq_set_d(out.z.get(), a.z);
  mpq_set_d(t.get(), b.z);
  mpq_sub(out.z.get(), out.z.get(), t.get());
}

void ExactCopy(ExactVec& out, const Vec3& a) {
  mpq_set_d(out.x.get(), a.x);
  mpq_set_d(out.y.get(), a.y);
  mpq_set_d(out.z.get(), a.z);
}

// out += s·(p·q − r·t), exactly.
void AddMinorTerm(mpq_ptr out, mpq_ptr s, mpq_ptr p, mpq_ptr q, mpq_ptr r, mpq_ptr t) {
  Rational a, b;
  mpq_mul(a.get(), p, q);
  mpq_mul(b.get(), r, t);
  mpq_sub(a.get(), a.get(), b.get());
  mpq_mul(a.get(), a.get(), s);
  mpq_add(out, out, a.get());
}

// Sign of det[u, v, w], exactly, expanded as DoubleDet expands it.
int ExactDetSign(ExactVec& u, ExactVec& v, ExactVec& w) {
  Rational sum;
  AddMinorTerm(sum.get(), u.x.get(), v.y.get(), w.z.get(), v.z.get(), w.y.get());
  AddMinorTerm(sum.get(), u.y.get(), v.z.get(), w.x.get(), v.x.get(), w.z.get());
  AddMinorTerm(sum.get(), u.z.get(), v.x.get(), w.y.get(), v.y.get(), w.x.get());
  return mpq_sgn(sum.get());
}

}  // namespace

Real Orient3dDouble(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  return DoubleDet(a - d, b - d, c - d).value;
}

int Orient3dExact(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  ExactVec u, v, w;
  ExactDifference(u, a, d);
  ExactDifference(v, b, d);
  ExactDifference(w, c, d);
  return ExactDetSign(u, v, w);
}

int Orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d) {
  const int sign = FilteredSign(DoubleDet(a - d, b - d, c - d));
  return sign != 2 ? sign : Orient3dExact(a, b, c, d);
}

int RaySideExact(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b) {
  ExactVec u, v, w;
  ExactDifference(u, a, q);
  ExactDifference(v, b, q);
  ExactCopy(w, dir);
  return ExactDetSign(u, v, w);
}

int RaySide(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b) {
  // det[a − q, b − q, dir] = ((a − q) × (b − q))·dir; expanded along dir, so that a coordinate axis
  // leaves one exact minor.
  const int sign = FilteredSign(DoubleDet(dir, a - q, b - q));
  return sign != 2 ? sign : RaySideExact(q, dir, a, b);
}

}  // namespace pqp::detail
