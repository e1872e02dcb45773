// The distance from a point to a model, by a descent over the model's swept-sphere rectangles.
//
// A node's rectangle, swept by its sphere, holds every triangle below it, so the distance from the
// point to it bounds theirs from below. The descent measures the warm start's triangle first, then
// visits children nearer-first and skips a node only when its bound, less a slack for rounding,
// exceeds both the best distance so far and max_distance. Skipping is therefore never decided by a
// rounding error: every triangle whose kernel distance could equal or beat the best is measured, and
// the answer is that of the all-triangles loop, tie rule included.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "point_descent.h"

namespace pqp::detail {
namespace {

// The slack, relative to the size of the numbers involved (the point's and the model's largest
// coordinates), by which a node's computed bound may exceed a computed triangle distance below it.
// Rounding contributes a few units of 2^−53 for each frame change along the descent and for the
// kernel, and the fitted volumes hold their corners to within the rounding of the fit: all far below
// 1e-9, at any depth a hierarchy of 2^31 triangles can reach.
constexpr Real kBoundSlack = 1e-9;

// Distance from p, in a node's rectangle frame, to the rectangle [0, l0] × [0, l1] swept by the
// sphere of the node's radius; inside the volume, negative: the distance to the rectangle less the
// radius. As a bound it is the same as its clamp at 0 (a negative one never skips a node, as no
// threshold is negative), and as an order it prefers, of two volumes that both hold p, the one p is
// deeper in: near the surface most volumes along the way hold p, and the deeper one leads sooner to
// the closest triangle.
inline Real VolumeDistance(const BV& node, const Vec3& p) {
  const Real x = std::min(std::max(p.x, Real(0)), node.rect_len[0]);
  const Real y = std::min(std::max(p.y, Real(0)), node.rect_len[1]);
  const Real dx = p.x - x;
  const Real dy = p.y - y;
  return std::sqrt(dx * dx + dy * dy + p.z * p.z) - node.radius;
}

// p in the rectangle frame of node K, from p in the frame of K's parent (or in model coordinates, for
// the root): K's axes and origin are given in that frame.
inline Vec3 IntoNode(const BV& K, const Vec3& p) { return MTxV(K.R, p - K.rect_origin); }

// Asks for the cache lines of two sibling volumes, as far as the distance bound reads them (the
// rotation, the rectangle and the radius, and the link).
inline void Prefetch(const BV* siblings) {
#if defined(__GNUC__)
  const char* bytes = reinterpret_cast<const char*>(siblings);
  for (std::size_t offset = 0; offset < 2 * sizeof(BV); offset += 64) __builtin_prefetch(bytes + offset);
#else
  static_cast<void>(siblings);
#endif
}

struct Descent {
  const PQP_Model& model;
  Vec3 p;
  Real max_distance;
  Real slack;
  Real best_distance = std::numeric_limits<Real>::infinity();
  PointSearch search;

  // The distance a node's bound must exceed, less the slack, to be skipped.
  Real Threshold() const { return std::min(best_distance, max_distance); }

  void Measure(std::int32_t tri) {
    const PointTriangleResult r = ClosestPointOnTriangle(p, model.tri_array[tri].corner);
    ++search.tri_tests;
    if (!WithinMaxDistance(r.dist_sq, max_distance)) return;
    if (!Improves(r.dist_sq, tri, search.best.dist_sq, search.tri)) return;
    search.best = r;
    search.tri = tri;
    best_distance = std::sqrt(r.dist_sq);
  }

  void Visit(int bv, const Vec3& p_node, Real bound, std::int32_t start_tri) {
    if (bound - slack > Threshold()) return;
    const BV& node = model.bv_array[bv];
    if (node.IsLeaf()) {
      const std::int32_t tri = -node.link - 1;
      if (tri != start_tri) Measure(tri);
      return;
    }
    const BV& first = model.bv_array[node.link];
    const BV& second = model.bv_array[node.link + 1];
    const Vec3 p_first = IntoNode(first, p_node);
    const Vec3 p_second = IntoNode(second, p_node);
    // The grandchildren's volumes are read next; asking for them now overlaps their fetch from
    // memory with this node's arithmetic (a large model's volumes are far beyond the caches).
    if (!first.IsLeaf()) Prefetch(&model.bv_array[first.link]);
    if (!second.IsLeaf()) Prefetch(&model.bv_array[second.link]);
    const Real bound_first = VolumeDistance(first, p_first);
    const Real bound_second = VolumeDistance(second, p_second);
    search.bv_tests += 2;
    // Nearer first, so that the far one is more often skipped; the first child on a tie.
    if (bound_second < bound_first) {
      Visit(node.link + 1, p_second, bound_second, start_tri);
      Visit(node.link, p_first, bound_first, start_tri);
    } else {
      Visit(node.link, p_first, bound_first, start_tri);
      Visit(node.link + 1, p_second, bound_second, start_tri);
    }
  }
};

inline Real Norm(const Vec3& v) { return std::sqrt(Dot(v, v)); }

}  // namespace

PointSearch PointDescent(const PQP_Model& model, const Vec3& p, Real max_distance, std::int32_t start_tri) {
  const BV& root = model.bv_array[0];
  // Every corner lies within |box_center| + |box_half| of the origin (the root holds model
  // coordinates), up to the fit's rounding, which the slack's factor covers.
  const Real scale = Norm(p) + Norm(root.box_center) + Norm(root.box_half);
  Descent descent{model, p, max_distance, kBoundSlack * scale, std::numeric_limits<Real>::infinity(), PointSearch{}};
  descent.search.best.dist_sq = std::numeric_limits<Real>::infinity();
  if (start_tri < 0 || start_tri >= model.tri_count) start_tri = -1;
  if (start_tri >= 0) descent.Measure(start_tri);
  const Vec3 p_root = IntoNode(root, p);
  const Real bound = VolumeDistance(root, p_root);
  descent.search.bv_tests += 1;
  descent.Visit(0, p_root, bound, start_tri);
  return descent.search;
}

}  // namespace pqp::detail
