// Helpers shared by the fuzz targets: hostile numbers, corners and poses drawn from the input, and a
// structural check of a built model that aborts.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model_check.h"
#include "pqp/pqp.h"
#include "test_math.h"

/// Reports a broken expectation and aborts, which libFuzzer records as a crash with its input. Written
/// to descriptor 2 directly, since stderr itself may be captured at the time.
#define FUZZ_CHECK(cond, what)                                                                                   \
  do {                                                                                                           \
    if (!(cond)) {                                                                                               \
      dprintf(2, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, #cond, std::string(what).c_str()); \
      std::abort();                                                                                              \
    }                                                                                                            \
  } while (0)

namespace fuzz {

/// The one message a build may write: the eigen solver giving up on a node (NaN or overflowed sums).
inline constexpr char kEigenMessage[] = "eigen: too many iterations in Jacobi transform.\n";

/// True when text is nothing but copies of kEigenMessage (or empty).
inline bool OnlyEigenMessages(const std::string& text) {
  const std::size_t len = sizeof kEigenMessage - 1;
  if (text.size() % len != 0) return false;
  for (std::size_t at = 0; at < text.size(); at += len)
    if (text.compare(at, len, kEigenMessage) != 0) return false;
  return true;
}

inline bool IsFinite(const pqp::Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

inline bool IsFinite(const pqp::Mat3& M) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(M[i][j])) return false;
  return true;
}

inline pqp::Real MaxAbs(const pqp::Vec3& v) { return std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)}); }

/// A number from the input: one of the values that break geometry code (NaN, infinities, the
/// extremes of the range, signed zeros), a small integer or a multiple of 1/16 (exact coincidences,
/// shared planes and edges), or any bit pattern at all.
inline pqp::Real PickReal(FuzzedDataProvider& in) {
  static const pqp::Real kSpecial[] = {0.0,
                                       -0.0,
                                       1.0,
                                       -1.0,
                                       0.5,
                                       1e-9,
                                       1e9,
                                       1e300,
                                       -1e300,
                                       1e-300,
                                       -1e-300,
                                       std::numeric_limits<pqp::Real>::max(),
                                       std::numeric_limits<pqp::Real>::min(),
                                       std::numeric_limits<pqp::Real>::denorm_min(),
                                       std::numeric_limits<pqp::Real>::epsilon(),
                                       std::numeric_limits<pqp::Real>::infinity(),
                                       -std::numeric_limits<pqp::Real>::infinity(),
                                       std::numeric_limits<pqp::Real>::quiet_NaN()};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.PickValueInArray(kSpecial);
    case 1:
      return in.ConsumeIntegralInRange<int>(-8, 8);
    case 2:
      return in.ConsumeIntegralInRange<int>(-64, 64) / 16.0;
    default: {
      const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
      pqp::Real value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
  }
}

/// A corner: a fresh point, or one already used (repeated corners, shared vertices), or the midpoint
/// of two used ones (collinear corners).
inline pqp::Vec3 PickCorner(FuzzedDataProvider& in, std::vector<pqp::Vec3>& used) {
  pqp::Vec3 p;
  const int kind = used.empty() ? 0 : in.ConsumeIntegralInRange<int>(0, 3);
  if (kind <= 1) {
    p = {PickReal(in), PickReal(in), PickReal(in)};
  } else if (kind == 2) {
    p = used[in.ConsumeIntegralInRange<std::size_t>(0, used.size() - 1)];
  } else {
    const pqp::Vec3& a = used[in.ConsumeIntegralInRange<std::size_t>(0, used.size() - 1)];
    const pqp::Vec3& b = used[in.ConsumeIntegralInRange<std::size_t>(0, used.size() - 1)];
    p = (a + b) * 0.5;
  }
  used.push_back(p);
  return p;
}

/// A pose from the input. rigid is set when the rotation is a proper rotation (identity, an axis turn
/// or a normalised quaternion): only then do the queries promise the all-pairs answers.
struct Pose {
  pqp::Mat3 R;
  pqp::Vec3 T;
  bool rigid;
};

inline pqp::Mat3 QuaternionRotation(pqp::Real w, pqp::Real x, pqp::Real y, pqp::Real z) {
  return pqp::Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                    {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                    {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

inline Pose PickPose(FuzzedDataProvider& in) {
  Pose pose{kIdentity, {0, 0, 0}, true};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1: {  // a turn about one coordinate axis, the family the viewer uses
      const pqp::Real angle = in.ConsumeFloatingPointInRange<pqp::Real>(-7, 7);
      const pqp::Real c = std::cos(angle), s = std::sin(angle);
      const int axis = in.ConsumeIntegralInRange<int>(0, 2);
      const int i = (axis + 1) % 3, j = (axis + 2) % 3;
      pose.R[i][i] = c;
      pose.R[i][j] = -s;
      pose.R[j][i] = s;
      pose.R[j][j] = c;
      break;
    }
    case 2: {  // a general rotation from a normalised quaternion
      pqp::Real q[4];
      for (pqp::Real& c : q) c = in.ConsumeFloatingPointInRange<pqp::Real>(-1, 1);
      const pqp::Real norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
      if (norm > 1e-3) pose.R = QuaternionRotation(q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm);
      break;
    }
    default:  // any nine numbers: scalings, shears, reflections, NaNs
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) pose.R[i][j] = PickReal(in);
      pose.rigid = false;
      break;
  }
  pose.T = {PickReal(in), PickReal(in), PickReal(in)};
  return pose;
}

/// Checks a Built model against the triangles that were added (in any order): its structure, and
/// the triangle records themselves unchanged, corners and ids bit for bit. Prints every violation
/// and aborts on any. The geometry is not checked: hostile corners give volumes that cannot hold.
inline void CheckBuilt(const pqp::PQP_Model& m, const std::vector<pqp::Tri>& added) {
  const std::vector<std::string> found = ModelViolations(m, added, ModelCheck::Structure);
  if (found.empty()) return;
  for (const std::string& v : found) dprintf(2, "model check: %s\n", v.c_str());
  std::abort();
}

}  // namespace fuzz
