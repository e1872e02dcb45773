#include "box_overlap.h"

#include <cmath>

namespace pqp::detail {

// Separating-axis test of two oriented boxes (Ericson, Real-Time Collision Detection, 4.4.1). Departs
// from the book in the order of the face axes: A0, B0, A1, A2, B1, B2, then the nine edge-edge cross
// products with the first box's axis as the outer index. Axes are left unnormalised: t and s of one
// test carry the same length factor, so no square root is needed.
int BoxSeparatingAxis(const Mat3& R, const Vec3& T, const Vec3& a, const Vec3& b) {
  Real B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) B[i][j] = std::fabs(R[i][j]) + kReachInflation;

  Real t, s;

  // A0, B0: shared with the collision query's root test, which forms only the numbers these two read.
  if (SeparatedAlongA0(Vec3{R[0][0], R[0][1], R[0][2]}, T.x, a, b)) return 1;
  if (SeparatedAlongB0(Column(R, 0), T, a, b)) return 2;

  // A1
  t = std::fabs(T.y);
  s = a.y + b.x * B[1][0] + b.y * B[1][1] + b.z * B[1][2];
  if (Separates(t, s)) return 3;

  // A2
  t = std::fabs(T.z);
  s = a.z + b.x * B[2][0] + b.y * B[2][1] + b.z * B[2][2];
  if (Separates(t, s)) return 4;

  // B1
  t = std::fabs(T.x * R[0][1] + T.y * R[1][1] + T.z * R[2][1]);
  s = b.y + a.x * B[0][1] + a.y * B[1][1] + a.z * B[2][1];
  if (Separates(t, s)) return 5;

  // B2
  t = std::fabs(T.x * R[0][2] + T.y * R[1][2] + T.z * R[2][2]);
  s = b.z + a.x * B[0][2] + a.y * B[1][2] + a.z * B[2][2];
  if (Separates(t, s)) return 6;

  // A0 x B0
  t = std::fabs(T.z * R[1][0] - T.y * R[2][0]);
  s = a.y * B[2][0] + a.z * B[1][0] + b.y * B[0][2] + b.z * B[0][1];
  if (Separates(t, s)) return 7;

  // A0 x B1
  t = std::fabs(T.z * R[1][1] - T.y * R[2][1]);
  s = a.y * B[2][1] + a.z * B[1][1] + b.x * B[0][2] + b.z * B[0][0];
  if (Separates(t, s)) return 8;

  // A0 x B2
  t = std::fabs(T.z * R[1][2] - T.y * R[2][2]);
  s = a.y * B[2][2] + a.z * B[1][2] + b.x * B[0][1] + b.y * B[0][0];
  if (Separates(t, s)) return 9;

  // A1 x B0
  t = std::fabs(T.x * R[2][0] - T.z * R[0][0]);
  s = a.x * B[2][0] + a.z * B[0][0] + b.y * B[1][2] + b.z * B[1][1];
  if (Separates(t, s)) return 10;

  // A1 x B1
  t = std::fabs(T.x * R[2][1] - T.z * R[0][1]);
  s = a.x * B[2][1] + a.z * B[0][1] + b.x * B[1][2] + b.z * B[1][0];
  if (Separates(t, s)) return 11;

  // A1 x B2
  t = std::fabs(T.x * R[2][2] - T.z * R[0][2]);
  s = a.x * B[2][2] + a.z * B[0][2] + b.x * B[1][1] + b.y * B[1][0];
  if (Separates(t, s)) return 12;

  // A2 x B0
  t = std::fabs(T.y * R[0][0] - T.x * R[1][0]);
  s = a.x * B[1][0] + a.y * B[0][0] + b.y * B[2][2] + b.z * B[2][1];
  if (Separates(t, s)) return 13;

  // A2 x B1
  t = std::fabs(T.y * R[0][1] - T.x * R[1][1]);
  s = a.x * B[1][1] + a.y * B[0][1] + b.x * B[2][2] + b.z * B[2][0];
  if (Separates(t, s)) return 14;

  // A2 x B2
  t = std::fabs(T.y * R[0][2] - T.x * R[1][2]);
  s = a.x * B[1][2] + a.y * B[0][2] + b.x * B[2][1] + b.y * B[2][0];
  if (Separates(t, s)) return 15;

  return 0;
}

}  // namespace pqp::detail
