// Constants and exact comparisons shared by the tests and the fuzz targets (no GoogleTest here, so
// that the fuzz targets can use them too).
#pragma once

#include <cstring>
#include <limits>

#include "pqp/math.h"
#include "pqp/model.h"

inline constexpr pqp::Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
inline constexpr pqp::Vec3 kZero = {0, 0, 0};
inline constexpr pqp::Real kNaN = std::numeric_limits<pqp::Real>::quiet_NaN();
inline constexpr pqp::Real kInf = std::numeric_limits<pqp::Real>::infinity();

/// Bit for bit: -0 and +0 differ, a NaN equals a NaN of the same bits.
inline bool SameBits(pqp::Real a, pqp::Real b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool SameBits(const pqp::Vec3& a, const pqp::Vec3& b) {
  return SameBits(a.x, b.x) && SameBits(a.y, b.y) && SameBits(a.z, b.z);
}
inline bool SameBits(const pqp::Mat3& a, const pqp::Mat3& b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!SameBits(a[i][j], b[i][j])) return false;
  return true;
}
/// Corners and id; the padding after the id holds no value.
inline bool SameBits(const pqp::Tri& a, const pqp::Tri& b) {
  return SameBits(a.corner[0], b.corner[0]) && SameBits(a.corner[1], b.corner[1]) &&
         SameBits(a.corner[2], b.corner[2]) && a.id == b.id;
}
