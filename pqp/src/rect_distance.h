// Distance between two rectangles under a relative pose.
#pragma once

#include "pqp/math.h"

namespace pqp::detail {

/// Distance between rectangle A = [0, a[0]] × [0, a[1]] in the plane z = 0 and rectangle B, the set
/// T + s·R.col0 + t·R.col1 with 0 <= s <= b[0], 0 <= t <= b[1]. Never negative.
Real RectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]);

/// RectangleDistance computed one number at a time, in every build: the answer its vector lanes must
/// give to the bit.
Real ScalarRectangleDistance(const Mat3& R, const Vec3& T, const Real a[2], const Real b[2]);

/// Whether the point of edge F nearest to reference edge E lies strictly beyond E, on the side of E's
/// outward normal n_E. Takes E's and F's lengths and the dot products n_E·d_F, n_E·Δ, d_E·d_F, d_E·Δ
/// and d_F·Δ, with d the unit directions and Δ = start of F − start of E.
bool EdgeRegionTest(Real len_E, Real len_F, Real nE_dF, Real nE_delta, Real dE_dF, Real dE_delta, Real dF_delta);

/// Parameters t along edge E (0..len_E) and u along edge F (0..len_F) of the closest points of the two
/// edges, from w = d_E·d_F, d_E·Δ and d_F·Δ (Δ = start of F − start of E). Parallel edges take t = 0
/// before u is clamped.
void EdgeParams(Real& t, Real& u, Real len_E, Real len_F, Real w, Real dE_delta, Real dF_delta);

}  // namespace pqp::detail
