// Closedness of a model's triangles, and the exact inside test: the parity of a ray's crossings.
//
// A ray from the point crosses the surface of a closed mesh an odd number of times exactly when the
// point is inside, provided it crosses every triangle it meets through the triangle's interior. Each
// meeting is classified with exact predicates; a ray that meets an edge or a corner exactly, ahead of
// the point, or runs inside a triangle's plane, is given up for the next direction, and a point that
// lies exactly on a triangle is OnSurface whatever the ray (the ray visits the boxes that hold the
// point first, so it meets that triangle early). The rays run off the axes, the coordinate planes
// and their diagonals, where machined parts and lattices put their faces, so that a ray is rarely
// given up, and the filter of the predicates rarely leaves a sign to the exact path. The boxes the
// ray is tested against hold their triangles' corners exactly (they are the corners' minima and
// maxima), and the ray-box test errs only towards meeting a box, so no crossing is missed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "point_descent.h"
#include "predicates.h"

namespace pqp::detail {
namespace {

inline bool HasRepeatedCorner(const Tri& t) {
  auto same = [](const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
  return same(t.corner[0], t.corner[1]) || same(t.corner[1], t.corner[2]) || same(t.corner[2], t.corner[0]);
}

// Corners compare by their coordinates, x first; -0 and +0 are the same coordinate.
inline bool CornerLess(const Vec3& a, const Vec3& b) {
  return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
}

}  // namespace

EdgeCounts CountOpenEdges(const Tri* tris, std::int32_t tri_count) {
  // Number the distinct corners: sort every corner reference by its coordinates.
  const std::size_t n = static_cast<std::size_t>(tri_count);
  std::vector<std::uint32_t> refs;
  refs.reserve(3 * n);
  for (std::size_t t = 0; t < n; ++t) {
    if (HasRepeatedCorner(tris[t])) continue;
    for (std::uint32_t k = 0; k < 3; ++k) refs.push_back(static_cast<std::uint32_t>(3 * t + k));
  }
  auto corner = [tris](std::uint32_t ref) -> const Vec3& { return tris[ref / 3].corner[ref % 3]; };
  std::sort(refs.begin(), refs.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (CornerLess(corner(a), corner(b))) return true;
    if (CornerLess(corner(b), corner(a))) return false;
    return a < b;
  });
  std::vector<std::uint32_t> vertex(3 * n, 0);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0 && CornerLess(corner(refs[i - 1]), corner(refs[i]))) ++next;
    vertex[refs[i]] = next;
  }

  // Every side as (smaller vertex, larger vertex, whether it runs from the larger to the smaller).
  struct Side {
    std::uint32_t lo, hi;
    bool reversed;
  };
  std::vector<Side> sides;
  sides.reserve(refs.size());
  for (std::size_t t = 0; t < n; ++t) {
    if (HasRepeatedCorner(tris[t])) continue;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = vertex[3 * t + k];
      const std::uint32_t v = vertex[3 * t + (k + 1) % 3];
      sides.push_back(Side{std::min(u, v), std::max(u, v), u > v});
    }
  }
  std::sort(sides.begin(), sides.end(), [](const Side& a, const Side& b) {
    return std::tie(a.lo, a.hi, a.reversed) < std::tie(b.lo, b.hi, b.reversed);
  });
  EdgeCounts counts;
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i;
    while (j < sides.size() && sides[j].lo == sides[i].lo && sides[j].hi == sides[i].hi) ++j;
    const std::size_t uses = j - i;
    if (uses == 1) {
      ++counts.boundary;
    } else if (uses > 2) {
      ++counts.non_manifold;
    } else if (sides[i].reversed == sides[i + 1].reversed) {
      ++counts.inconsistent;
    }
    i = j;
  }
  return counts;
}

namespace {

constexpr std::int32_t kLeafSize = 4;

// The sum of a triangle's corner coordinates along one axis: three times its centroid, exactly
// ordered the same on every machine.
inline Real CentroidKey(const Tri& t, int axis) { return t.corner[0][axis] + t.corner[1][axis] + t.corner[2][axis]; }

struct HierarchyBuilder {
  ClosedMeshData& data;
  const Tri* tris;

  void Fill(std::int32_t node, std::int32_t begin, std::int32_t end) {
    Vec3 lo = tris[data.order[begin]].corner[0];
    Vec3 hi = lo;
    Vec3 key_lo{0, 0, 0}, key_hi{0, 0, 0};
    for (std::int32_t i = begin; i < end; ++i) {
      const Tri& t = tris[data.order[i]];
      for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], t.corner[k][a]);
          hi[a] = std::max(hi[a], t.corner[k][a]);
        }
      for (int a = 0; a < 3; ++a) {
        const Real key = CentroidKey(t, a);
        if (i == begin || key < key_lo[a]) key_lo[a] = key;
        if (i == begin || key > key_hi[a]) key_hi[a] = key;
      }
    }
    data.nodes[node].lo = lo;
    data.nodes[node].hi = hi;
    if (end - begin <= kLeafSize) {
      // Leaves list their triangles by index, so the hierarchy is the same whatever partition the
      // standard library's selection leaves within them.
      std::sort(data.order.begin() + begin, data.order.begin() + end);
      data.nodes[node].first = begin;
      data.nodes[node].count = end - begin;
      return;
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (key_hi[a] - key_lo[a] > key_hi[axis] - key_lo[axis]) axis = a;
    // The median by (key, index), a total order: both halves are the same sets on every library.
    const std::int32_t mid = begin + (end - begin) / 2;
    std::nth_element(data.order.begin() + begin, data.order.begin() + mid, data.order.begin() + end,
                     [&](std::int32_t a, std::int32_t b) {
                       const Real ka = CentroidKey(tris[a], axis), kb = CentroidKey(tris[b], axis);
                       return ka < kb || (ka == kb && a < b);
                     });
    const std::int32_t child = static_cast<std::int32_t>(data.nodes.size());
    data.nodes.push_back(InsideNode{});
    data.nodes.push_back(InsideNode{});
    data.nodes[node].first = child;
    data.nodes[node].count = 0;
    Fill(child, begin, mid);
    Fill(child + 1, mid, end);
  }
};

}  // namespace

void BuildInsideHierarchy(ClosedMeshData& data, const Tri* tris, std::int32_t tri_count) {
  data.tris = tris;
  data.tri_count = tri_count;
  data.order.clear();
  data.nodes.clear();
  for (std::int32_t t = 0; t < tri_count; ++t)
    if (!HasRepeatedCorner(tris[t])) data.order.push_back(t);
  if (data.order.empty()) return;
  data.nodes.reserve(2 * (data.order.size() / kLeafSize + 1));
  data.nodes.push_back(InsideNode{});
  HierarchyBuilder{data, tris}.Fill(0, 0, static_cast<std::int32_t>(data.order.size()));
}

namespace {

// splitmix64: a fixed, portable sequence of 64-bit words.
inline std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

Vec3 InsideRayDirection(int k) {
  // Every ray, the first included, comes from the sequence: no coordinate is zero and no two have the
  // same magnitude, so no ray runs along a coordinate axis, a coordinate plane or a diagonal of them,
  // where machined parts and lattice points put their faces, edges and corners.
  Vec3 d{0, 0, 0};
  const std::uint64_t bits = Mix(static_cast<std::uint64_t>(k));
  for (int a = 0; a < 3; ++a) {
    // 20 bits of magnitude in [0.25, 1), exact in a double, and a sign bit.
    const std::uint64_t m = (bits >> (21 * a)) & 0xFFFFF;
    const Real magnitude = 0.25 + 0.75 * (static_cast<Real>(m) / 1048576.0);
    d[a] = ((bits >> (21 * a + 20)) & 1) ? -magnitude : magnitude;
  }
  return d;
}

Vec3 InsideRay(const ClosedMeshData& data, const Vec3& p, int k) {
  // Along each axis towards the nearer face of the root box: the ray leaves the mesh's box sooner
  // and meets fewer boxes and triangles on the way (half as many on average, on the meshes seen).
  // The magnitudes stay the sequence's, so the ray is as far off the axes and diagonals.
  Vec3 d = InsideRayDirection(k);
  const InsideNode& root = data.nodes[0];
  for (int a = 0; a < 3; ++a) {
    const Real magnitude = std::fabs(d[a]);
    d[a] = root.hi[a] - p[a] < p[a] - root.lo[a] ? magnitude : -magnitude;
  }
  return d;
}

bool PointOnTriangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  // Only for p in the triangle's plane: then projecting along an axis the plane does not contain is
  // one-to-one on it, and p is on the triangle exactly when its projection is on the projected one.
  const Vec3 axes[3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  for (const Vec3& axis : axes) {
    const int turn = RaySide(a, axis, b, c);
    if (turn == 0) continue;
    return RaySide(p, axis, a, b) != -turn && RaySide(p, axis, b, c) != -turn && RaySide(p, axis, c, a) != -turn;
  }
  // Collinear corners: p must lie on one of the three sides.
  auto on_segment = [&p, &axes](const Vec3& u, const Vec3& v) {
    for (const Vec3& axis : axes)
      if (RaySide(p, axis, u, v) != 0) return false;
    for (int k = 0; k < 3; ++k)
      if (p[k] < std::min(u[k], v[k]) || p[k] > std::max(u[k], v[k])) return false;
    return true;
  };
  return on_segment(a, b) || on_segment(b, c) || on_segment(c, a);
}

namespace {

// A box's margin for the ray test, relative to the largest magnitude among its bounds and the
// point's coordinate: far above the few roundings of the slab arithmetic (about 6·2^−53 of it), so
// the computed entry and exit parameters of the widened box bracket those of the exact box.
constexpr Real kBoxSlack = 1e-9;

// Where the ray enters the widened box (0 when it starts inside), or infinity when it misses it.
inline Real RayEntry(const InsideNode& node, const Vec3& q, const Vec3& d, const Vec3& inv_d) {
  constexpr Real kMiss = std::numeric_limits<Real>::infinity();
  Real t_in = 0;
  Real t_out = std::numeric_limits<Real>::infinity();
  for (int a = 0; a < 3; ++a) {
    if (d[a] == 0) {
      // Parallel to this slab: exact comparisons.
      if (q[a] < node.lo[a] || q[a] > node.hi[a]) return kMiss;
      continue;
    }
    const Real m = std::max(std::max(std::fabs(node.lo[a]), std::fabs(node.hi[a])), std::fabs(q[a]));
    const Real margin = kBoxSlack * m + std::numeric_limits<Real>::min();
    // Multiplied by the rounded 1 / d[a]: two roundings of relative size 2^−53 more than a
    // division, in a parameter whose margin is kBoxSlack of the coordinates over |d[a]|.
    Real t0 = (node.lo[a] - margin - q[a]) * inv_d[a];
    Real t1 = (node.hi[a] + margin - q[a]) * inv_d[a];
    if (d[a] < 0) std::swap(t0, t1);
    t_in = std::max(t_in, t0);
    t_out = std::min(t_out, t1);
  }
  return t_in <= t_out ? t_in : kMiss;
}

constexpr Real kMissed = std::numeric_limits<Real>::infinity();

struct RayCast {
  const ClosedMeshData& data;
  Vec3 q;
  Vec3 d;
  Vec3 inv_d;
  bool parity = false;
  bool on_surface = false;
  bool degenerate = false;
  std::int32_t bv_tests = 0;
  std::int32_t tri_tests = 0;

  void Classify(const Tri& t) {
    ++tri_tests;
    const Vec3& a = t.corner[0];
    const Vec3& b = t.corner[1];
    const Vec3& c = t.corner[2];
    // The three sides seen along the ray; n·d is their sum, on paper, n = (b − a) × (c − a). Two of
    // opposite signs put the ray's line beside the triangle, which is what most triangles whose boxes
    // the ray meets are: decided there, before the third side and the plane.
    const int s0 = RaySide(q, d, a, b);
    const int s1 = RaySide(q, d, b, c);
    if (s0 * s1 < 0) return;
    const int s2 = RaySide(q, d, c, a);
    const int pos = (s0 > 0) + (s1 > 0) + (s2 > 0);
    const int neg = (s0 < 0) + (s1 < 0) + (s2 < 0);
    if (pos > 0 && neg > 0) return;  // the ray's line passes beside the triangle
    // o is the sign of n·(a − q): where the ray meets the plane, at t = n·(a − q) / n·d, is ahead
    // of q exactly when o has the sign of n·d. A q on the triangle is on the ray's line too, so the
    // sides above never put it beside.
    const int o = Orient3d(a, b, c, q);
    if (o == 0 && PointOnTriangle(q, a, b, c)) {
      on_surface = true;
      return;
    }
    if (pos == 0 && neg == 0) {
      // The line lies in a plane parallel to the triangle's: in it (q in the plane, not on the
      // triangle) it may graze the triangle's edges; off it, it never meets the triangle.
      if (o == 0) degenerate = true;
      return;
    }
    const int sigma = pos > 0 ? 1 : -1;
    if (o != sigma && o != 0) return;  // the line meets the triangle behind q
    if (pos + neg == 3 && o == sigma) {
      parity = !parity;  // through the interior, ahead of q
      return;
    }
    // Through an edge or a corner ahead of q (or, with o = 0, q in the plane beside the triangle).
    degenerate = true;
  }

  // Visits node index, which the ray meets; the children nearer along the ray first, so that a q on
  // the surface meets its triangle (in a box that holds q, entered at 0) before most others.
  void Visit(std::int32_t index) {
    const InsideNode& node = data.nodes[index];
    if (node.count > 0) {
      for (std::int32_t i = node.first; i < node.first + node.count && !on_surface; ++i)
        Classify(data.tris[data.order[i]]);
      return;
    }
    const Real first = RayEntry(data.nodes[node.first], q, d, inv_d);
    const Real second = RayEntry(data.nodes[node.first + 1], q, d, inv_d);
    bv_tests += 2;
    const std::int32_t near = second < first ? node.first + 1 : node.first;
    const std::int32_t far = near == node.first ? node.first + 1 : node.first;
    const Real near_entry = std::min(first, second), far_entry = std::max(first, second);
    if (near_entry == kMissed) return;
    Visit(near);
    if (!on_surface && far_entry != kMissed) Visit(far);
  }

  void Cast() {
    ++bv_tests;
    if (RayEntry(data.nodes[0], q, d, inv_d) != kMissed) Visit(0);
  }
};

}  // namespace

ContainsResult InsideTest(const ClosedMeshData& data, const Vec3& p) {
  ContainsResult result;
  result.side = PointSide::Outside;
  if (data.nodes.empty()) return result;  // nothing with area: nothing encloses p
  for (int k = 0; k < kMaxInsideRays; ++k) {
    const Vec3 d = InsideRay(data, p, k);
    RayCast ray{data, p, d, Vec3{1 / d.x, 1 / d.y, 1 / d.z}};
    ray.Cast();
    result.rays += 1;
    result.bv_tests += ray.bv_tests;
    result.tri_tests += ray.tri_tests;
    if (ray.on_surface) {
      result.side = PointSide::OnSurface;
      return result;
    }
    if (!ray.degenerate) {
      result.side = ray.parity ? PointSide::Inside : PointSide::Outside;
      return result;
    }
  }
  result.side = PointSide::Undefined;
  return result;
}


// Carrying a side from one point to the next.
//
// No surface point lies nearer to p than its true distance, so a point q nearer to p than that is
// joined to p by a segment that meets no triangle: both lie on the same side. The computed distance
// never falls short of the true one by more than rounding, and exceeds it only where the kernel
// measures a thin triangle by its sides, by at most that triangle's height over its longest side.
// The test asks for twice the margin the argument needs.
namespace {

// sin² of a triangle's smallest angle below which its height is counted: a hundred times the kernel's
// threshold for measuring a triangle by its sides, so that rounding in either computation cannot leave
// out a triangle the kernel measures so.
constexpr Real kThinSinSq = 1e-4;
// Rounding allowed for, relative to the size of the coordinates: far above what a distance computed
// from differences of coordinates of that size loses.
constexpr Real kSideRounding = 1e-8;

inline Real MaxAbs(const Vec3& v) { return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z))); }

}  // namespace

Real SideSlack(const Tri* tris, std::int32_t tri_count) {
  Real thin = 0;
  Real size = 0;
  for (std::int32_t i = 0; i < tri_count; ++i) {
    const Vec3* c = tris[i].corner;
    size = std::max(size, std::max(MaxAbs(c[0]), std::max(MaxAbs(c[1]), MaxAbs(c[2]))));
    const Vec3 e[3] = {c[1] - c[0], c[2] - c[1], c[0] - c[2]};
    const Real len_sq[3] = {Dot(e[0], e[0]), Dot(e[1], e[1]), Dot(e[2], e[2])};
    const Real longest_sq = std::max(len_sq[0], std::max(len_sq[1], len_sq[2]));
    if (!(longest_sq > 0)) continue;  // three equal corners: the kernel measures the corner exactly
    const Vec3 n = Cross(e[0], e[2]);
    const Real n_sq = Dot(n, n);
    // The corner between edges k and k + 2 (mod 3) has sin² = |n|² / (|e_k|² |e_(k+2)|²).
    Real sin_sq = std::numeric_limits<Real>::infinity();
    for (int k = 0; k < 3; ++k) {
      const Real sides = len_sq[k] * len_sq[(k + 2) % 3];
      sin_sq = std::min(sin_sq, sides > 0 ? n_sq / sides : Real(0));
    }
    if (!(sin_sq < kThinSinSq)) continue;
    thin = std::max(thin, std::sqrt(n_sq / longest_sq));
  }
  return thin * (1 + 1e-6) + kSideRounding * size;
}

bool SideCarries(const Vec3& p, Real distance, const Vec3& q, Real slack) {
  if (!(distance > 0) || !std::isfinite(distance)) return false;
  const Vec3 d = p - q;
  const Real step = std::sqrt(Dot(d, d));
  const Real allowance = slack + kSideRounding * (MaxAbs(p) + MaxAbs(q) + distance);
  return 2 * step < distance - allowance;
}

}  // namespace pqp::detail
