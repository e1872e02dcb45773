// Closest point on a triangle, after Ericson, Real-Time Collision Detection, 5.1.5: the Voronoi regions
// of the corners, then of the edges, then the face, told apart by dot products of the point's offsets
// with the two edges from the first corner. Departs from it for degenerate triangles, which have no
// face region: there the nearest of the three sides is taken, each as a clamped segment projection.
// Departs from it for slivers too, whose region products (differences of products of dot products,
// each cancelling to about the squared area) lose about 2^−53 / sin²θ of their value, θ the
// triangle's smallest angle: below sin²θ = 1e-6 the face's candidate is the projection along the
// normal, kept only when it falls inside, against the nearest side. The normal's direction itself is
// only good to about 2^−53 / sinθ, so below sin²θ = 1e-12 the sides alone are measured: that
// distance never falls short of the true one (the point descent's pruning relies on the kernel not
// doing so by more than its slack) and exceeds it by at most the sliver's width.
#include "point_triangle.h"

namespace pqp::detail {
namespace {

inline Real LengthSq(const Vec3& v) { return Dot(v, v); }

inline PointTriangleResult Make(const Vec3& p, const Vec3& closest, Real b0, Real b1, Real b2, PointFeature feature,
                                int index) {
  return PointTriangleResult{LengthSq(p - closest), closest, {b0, b1, b2}, feature, static_cast<std::int8_t>(index)};
}

inline PointTriangleResult AtCorner(const Vec3& p, const Vec3 t[3], int k) {
  return Make(p, t[k], k == 0 ? 1 : 0, k == 1 ? 1 : 0, k == 2 ? 1 : 0, PointFeature::Vertex, k);
}

// The point of side k (corner k to corner (k + 1) % 3) at parameter s in (0, 1) of the way along it.
inline PointTriangleResult OnSide(const Vec3& p, const Vec3 t[3], int k, Real s) {
  const int next = (k + 1) % 3;
  const Vec3 closest = t[k] + (t[next] - t[k]) * s;
  Real b[3] = {0, 0, 0};
  b[k] = 1 - s;
  b[next] = s;
  return Make(p, closest, b[0], b[1], b[2], PointFeature::Edge, k);
}

// A triangle without area: the nearest of its sides, the first on a tie. A side of zero length has
// len_sq 0 and is its corner.
PointTriangleResult NearestSide(const Vec3& p, const Vec3 t[3]) {
  PointTriangleResult best{};
  for (int k = 0; k < 3; ++k) {
    const int next = (k + 1) % 3;
    const Vec3 e = t[next] - t[k];
    const Real len_sq = LengthSq(e);
    const Real along = Dot(p - t[k], e);
    PointTriangleResult r;
    if (!(len_sq > 0) || !(along > 0)) {
      r = AtCorner(p, t, k);
    } else if (along >= len_sq) {
      r = AtCorner(p, t, next);
    } else {
      r = OnSide(p, t, k, along / len_sq);
    }
    if (k == 0 || r.dist_sq < best.dist_sq) best = r;
  }
  return best;
}

// sin²θ below which a triangle is measured as a sliver, and as its sides alone (see above).
constexpr Real kSliverSinSq = 1e-6;
constexpr Real kNeedleSinSq = 1e-12;

// A sliver: the projection of p along the normal n (nn = n·n), kept when its barycentric coordinates
// are all positive, or else the nearest side; the nearer of the two on both.
PointTriangleResult SliverNearest(const Vec3& p, const Vec3 t[3], const Vec3& n, Real nn) {
  const PointTriangleResult side = NearestSide(p, t);
  const Vec3 ap = p - t[0];
  const Vec3 foot = p - n * (Dot(n, ap) / nn);
  // Twice the signed areas of the sub-triangles opposite each corner, along n, over twice the area.
  const Real b0 = Dot(Cross(t[1] - foot, t[2] - foot), n) / nn;
  const Real b1 = Dot(Cross(t[2] - foot, t[0] - foot), n) / nn;
  const Real b2 = 1 - b0 - b1;
  if (!(b0 > 0 && b1 > 0 && b2 > 0)) return side;
  const PointTriangleResult face = Make(p, foot, b0, b1, b2, PointFeature::Face, 0);
  return face.dist_sq < side.dist_sq ? face : side;
}

}  // namespace

PointTriangleResult ClosestPointOnTriangle(const Vec3& p, const Vec3 t[3]) {
  const Vec3& a = t[0];
  const Vec3& b = t[1];
  const Vec3& c = t[2];
  const Vec3 ab = b - a;
  const Vec3 ac = c - a;
  const Vec3 n = Cross(ab, ac);
  // A repeated corner or three collinear corners: no face and no well-defined edge regions.
  if (n.x == 0 && n.y == 0 && n.z == 0) return NearestSide(p, t);
  const Real nn = Dot(n, n);
  const Real edge_product = LengthSq(ab) * LengthSq(ac);
  if (!(nn > kNeedleSinSq * edge_product)) return NearestSide(p, t);
  if (!(nn > kSliverSinSq * edge_product)) return SliverNearest(p, t, n, nn);

  const Vec3 ap = p - a;
  const Real d1 = Dot(ab, ap);
  const Real d2 = Dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return AtCorner(p, t, 0);

  const Vec3 bp = p - b;
  const Real d3 = Dot(ab, bp);
  const Real d4 = Dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return AtCorner(p, t, 1);

  // Each edge region divides by what is, on paper, the squared length of that edge, positive for a
  // triangle with area; a sliver rounded to 0 there falls back to the sides.
  const Real vc = d1 * d4 - d3 * d2;
  if (vc <= 0 && d1 >= 0 && d3 <= 0) {
    if (!(d1 - d3 > 0)) return NearestSide(p, t);
    return OnSide(p, t, 0, d1 / (d1 - d3));
  }

  const Vec3 cp = p - c;
  const Real d5 = Dot(ab, cp);
  const Real d6 = Dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return AtCorner(p, t, 2);

  const Real vb = d5 * d2 - d1 * d6;
  // Side 2 runs from c to a: the parameter along it is 1 − w for Ericson's w along ac.
  if (vb <= 0 && d2 >= 0 && d6 <= 0) {
    if (!(d2 - d6 > 0)) return NearestSide(p, t);
    const Real w = d2 / (d2 - d6);
    const Vec3 closest = a + ac * w;
    return Make(p, closest, 1 - w, 0, w, PointFeature::Edge, 2);
  }

  const Real va = d3 * d6 - d5 * d4;
  if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
    const Real len = (d4 - d3) + (d5 - d6);
    if (!(len > 0)) return NearestSide(p, t);
    return OnSide(p, t, 1, (d4 - d3) / len);
  }

  const Real sum = va + vb + vc;
  // A sliver whose region products cancelled to nothing: no usable face coordinates.
  if (!(sum > 0)) return NearestSide(p, t);
  const Real v = vb / sum;
  const Real w = vc / sum;
  const Vec3 closest = a + ab * v + ac * w;
  return Make(p, closest, 1 - v - w, v, w, PointFeature::Face, 0);
}

}  // namespace pqp::detail
