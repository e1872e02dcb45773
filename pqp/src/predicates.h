// Exact orientation predicates: the sign of a determinant of point differences, decided in floating
// point where a bound on its rounding error allows, and in exact rational arithmetic elsewhere.
#pragma once

#include "pqp/math.h"

namespace pqp::detail {

/// Sign (+1, 0 or −1) of det[a − d, b − d, c − d], exactly: +1 when d lies on the side of the plane
/// (a, b, c) that its normal (b − a) × (c − a) points away from (a, b, c counterclockwise seen from
/// d means −1). Every input must be finite.
int Orient3d(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

/// Sign of ((a − q) × (b − q))·dir, exactly: on which side of the plane through q, a and b the
/// direction dir points. With dir a coordinate axis this is the orientation of the triangle (q, a, b)
/// projected along that axis. Every input must be finite.
int RaySide(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b);

/// Orient3d's determinant in plain double arithmetic, without the filter: what the predicate would
/// answer without its exact fallback (kept for the tests that show where it is wrong).
Real Orient3dDouble(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

/// Orient3d and RaySide always evaluated in exact arithmetic, skipping the filter: the reference the
/// tests hold the filtered predicates to.
int Orient3dExact(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);
int RaySideExact(const Vec3& q, const Vec3& dir, const Vec3& a, const Vec3& b);

}  // namespace pqp::detail
