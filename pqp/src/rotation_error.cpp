// How far a matrix is from a rotation, for callers that check poses before they query.
#include <cmath>
#include <limits>

#include "pqp/math.h"

namespace pqp {

Real RotationError(const Mat3& R) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::isnan(R[i][j])) return std::numeric_limits<Real>::quiet_NaN();
  // An infinite entry would give inf − inf = NaN below; it is as far from a rotation as can be.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (std::isinf(R[i][j])) return std::numeric_limits<Real>::infinity();
  const Mat3 RtR = MTxM(R, R);
  Real error = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) error = std::fmax(error, std::fabs(RtR[i][j] - (i == j ? 1 : 0)));
  // det(R) = R's first column dotted with the cross product of the other two; -1 for a mirror.
  const Real det = Dot(Column(R, 0), Cross(Column(R, 1), Column(R, 2)));
  return std::fmax(error, std::fabs(det - 1));
}

}  // namespace pqp
