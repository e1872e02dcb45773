/*
 * Wraps comparisons of vectors, matrices and whole models as GoogleTest results that explain
 * themselves. The vector and matrix checks stop at the first component that differs, while the
 * model checks pass the list from ModelViolations through NoViolations.
 */
#include "expect.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "model_check.h"
#include "test_math.h"

using namespace pqp;

namespace {

constexpr const char* kComponent[3] = {"x", "y", "z"};
// The violations a failure shows; the count says how many there are in all.
constexpr std::size_t kMaxShown = 5;

::testing::AssertionResult NoViolations(const std::vector<std::string>& found) {
  if (found.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult r = ::testing::AssertionFailure();
  r << found.size() << " invariant violation(s):";
  // Seven violations give the count 7, five lines of detail and an ellipsis.
  for (std::size_t i = 0; i < found.size() && i < kMaxShown; ++i) r << "\n  " << found[i];
  if (found.size() > kMaxShown) r << "\n  ...";
  return r;
}

}  // namespace

::testing::AssertionResult ExpectVecNear(const Vec3& actual, const Vec3& expected, Real tolerance) {
  for (int i = 0; i < 3; ++i) {
    // Written as a negated <= so that a NaN on either side fails, where a plain > would let it
    // pass. Two equal infinities fail as well, since their difference is NaN.
    if (!(std::fabs(actual[i] - expected[i]) <= tolerance)) {
      return ::testing::AssertionFailure()
             << kComponent[i] << " is " << actual[i] << ", expected " << expected[i] << " within " << tolerance
             << " (actual (" << actual.x << ", " << actual.y << ", " << actual.z << "))";
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExpectSameBits(const Vec3& actual, const Vec3& expected) {
  for (int i = 0; i < 3; ++i)
    if (!SameBits(actual[i], expected[i]))
      return ::testing::AssertionFailure()
             << kComponent[i] << " is " << actual[i] << ", expected " << expected[i] << " (bit for bit)";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExpectSameBits(const Mat3& actual, const Mat3& expected) {
  // Goes row by row, so the reported (i, j) is the first difference in that order.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!SameBits(actual[i][j], expected[i][j]))
        return ::testing::AssertionFailure() << "(" << i << ", " << j << ") is " << actual[i][j] << ", expected "
                                             << expected[i][j] << " (bit for bit)";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult CheckModelInvariants(const PQP_Model& model) { return NoViolations(ModelViolations(model)); }

::testing::AssertionResult CheckModelInvariants(const PQP_Model& model, const std::vector<TriCorners>& added) {
  return NoViolations(ModelViolations(model, NumberedTris(added)));
}
