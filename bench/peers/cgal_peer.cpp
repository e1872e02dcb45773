#include "cgal_peer.h"

#include <CGAL/AABB_segment_primitive.h>
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/box_intersection_d.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

using pqp::Dot;
using pqp::Mat3;
using pqp::MTxM;
using pqp::MTxV;
using pqp::MxV;
using pqp::Real;
using pqp::Vec3;

namespace {

using K = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = K::Point_3;
using Segment = K::Segment_3;
using Triangle = K::Triangle_3;
using Cuboid = K::Iso_cuboid_3;
using Box = CGAL::Box_intersection_d::Box_with_info_d<double, 3, int>;

using FaceTree =
    CGAL::AABB_tree<CGAL::AABB_traits<K, CGAL::AABB_triangle_primitive<K, std::vector<Triangle>::const_iterator>>>;
using EdgeTree =
    CGAL::AABB_tree<CGAL::AABB_traits<K, CGAL::AABB_segment_primitive<K, std::vector<Segment>::const_iterator>>>;

Point ToPoint(const Vec3& v) { return Point(v.x, v.y, v.z); }

// A triangle as CGAL may test it. CGAL's triangle predicates require a non-degenerate triangle, so
// a triangle with collinear corners is tested as the segment it covers, and one with three equal
// corners as its point: the same point set, so the answer is still exact.
struct Piece {
  enum Kind { kTriangle, kSegment, kPoint } kind = kPoint;
  Triangle triangle;
  Segment segment;
  Point point;
};

Piece MakePiece(const Point& a, const Point& b, const Point& c) {
  Piece piece;
  if (!CGAL::collinear(a, b, c)) {
    piece.kind = Piece::kTriangle;
    piece.triangle = Triangle(a, b, c);
  } else if (a == b && b == c) {
    piece.kind = Piece::kPoint;
    piece.point = a;
  } else {
    // Collinear: the segment between the two outer corners, chosen by exact order tests.
    piece.kind = Piece::kSegment;
    if (CGAL::collinear_are_ordered_along_line(a, b, c))
      piece.segment = Segment(a, c);
    else if (CGAL::collinear_are_ordered_along_line(b, a, c))
      piece.segment = Segment(b, c);
    else
      piece.segment = Segment(a, b);
  }
  return piece;
}

bool PiecesIntersect(const Piece& p, const Piece& q) {
  switch (p.kind) {
    case Piece::kTriangle:
      switch (q.kind) {
        case Piece::kTriangle:
          return CGAL::do_intersect(p.triangle, q.triangle);
        case Piece::kSegment:
          return CGAL::do_intersect(p.triangle, q.segment);
        case Piece::kPoint:
          return p.triangle.has_on(q.point);
      }
      break;
    case Piece::kSegment:
      switch (q.kind) {
        case Piece::kTriangle:
          return CGAL::do_intersect(q.triangle, p.segment);
        case Piece::kSegment:
          return CGAL::do_intersect(p.segment, q.segment);
        case Piece::kPoint:
          return p.segment.has_on(q.point);
      }
      break;
    case Piece::kPoint:
      switch (q.kind) {
        case Piece::kTriangle:
          return q.triangle.has_on(p.point);
        case Piece::kSegment:
          return q.segment.has_on(p.point);
        case Piece::kPoint:
          return p.point == q.point;
      }
      break;
  }
  return false;
}

// One mesh as the distance needs it: unique vertices and edges (shared corners merged by exact
// coordinates), its non-degenerate faces in a tree for point and segment queries, its edges in a
// tree for box queries. Degenerate faces are left out of the face tree (CGAL's closest point on a
// triangle requires a proper one); their points all lie on their edges, which are kept.
struct DistanceMesh {
  std::vector<Vec3> vertices;
  std::vector<std::array<int, 2>> edges;
  std::vector<Triangle> faces;
  std::vector<Segment> edge_segments;
  FaceTree face_tree;
  EdgeTree edge_tree;

  explicit DistanceMesh(const std::vector<TriCorners>& tris) {
    std::map<std::array<Real, 3>, int> vertex_index;
    std::map<std::array<int, 2>, int> edge_seen;
    auto index_of = [&](const Vec3& v) {
      const auto inserted = vertex_index.emplace(std::array<Real, 3>{v.x, v.y, v.z}, static_cast<int>(vertices.size()));
      if (inserted.second) vertices.push_back(v);
      return inserted.first->second;
    };
    for (const TriCorners& t : tris) {
      const int i[3] = {index_of(t.p[0]), index_of(t.p[1]), index_of(t.p[2])};
      for (int k = 0; k < 3; ++k) {
        const int a = std::min(i[k], i[(k + 1) % 3]);
        const int b = std::max(i[k], i[(k + 1) % 3]);
        // A zero-length edge adds nothing that its vertex does not already give.
        if (a == b || !edge_seen.emplace(std::array<int, 2>{a, b}, 0).second) continue;
        edges.push_back({a, b});
      }
      const Point p0 = ToPoint(t.p[0]), p1 = ToPoint(t.p[1]), p2 = ToPoint(t.p[2]);
      if (!CGAL::collinear(p0, p1, p2)) faces.emplace_back(p0, p1, p2);
    }
    for (const auto& e : edges) edge_segments.emplace_back(ToPoint(vertices[e[0]]), ToPoint(vertices[e[1]]));
    face_tree.insert(faces.begin(), faces.end());
    face_tree.build();
    face_tree.accelerate_distance_queries();
    edge_tree.insert(edge_segments.begin(), edge_segments.end());
    edge_tree.build();
  }
};

}  // namespace

struct CgalPeer::Impl {
  // Collision: both meshes' corners in model coordinates, the first mesh's exact pieces and boxes.
  std::vector<TriCorners> first_tris;
  std::vector<TriCorners> second_tris;
  std::vector<Piece> first_pieces;
  std::vector<Box> first_boxes;
  std::vector<Piece> second_pieces;  // per query: the second mesh mapped into the first's frame
  std::vector<Box> second_boxes;
  // Distance.
  DistanceMesh first_mesh;
  DistanceMesh second_mesh;

  Impl(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second)
      : first_tris(first), second_tris(second), first_mesh(first), second_mesh(second) {
    first_pieces.reserve(first.size());
    first_boxes.reserve(first.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      const TriCorners& t = first[i];
      first_pieces.push_back(MakePiece(ToPoint(t.p[0]), ToPoint(t.p[1]), ToPoint(t.p[2])));
      first_boxes.emplace_back(ToPoint(t.p[0]).bbox() + ToPoint(t.p[1]).bbox() + ToPoint(t.p[2]).bbox(),
                               static_cast<int>(i));
    }
    second_pieces.resize(second.size());
  }
};

CgalPeer::CgalPeer(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second)
    : impl(std::make_unique<Impl>(first, second)) {}

CgalPeer::~CgalPeer() = default;

std::int64_t CgalPeer::Collide(const PosePair& pose, std::vector<std::pair<int, int>>& pairs) {
  Impl& m = *impl;
  // The relative pose and the corner mapping of our query, term for term, so both see the same
  // doubles and any difference in the answer comes from the predicates alone.
  const Mat3 R = MTxM(pose.R1, pose.R2);
  const Vec3 T = MTxV(pose.R1, pose.T2 - pose.T1);
  m.second_boxes.clear();
  for (std::size_t j = 0; j < m.second_tris.size(); ++j) {
    const TriCorners& u = m.second_tris[j];
    const Point q0 = ToPoint(MxV(R, u.p[0]) + T);
    const Point q1 = ToPoint(MxV(R, u.p[1]) + T);
    const Point q2 = ToPoint(MxV(R, u.p[2]) + T);
    m.second_pieces[j] = MakePiece(q0, q1, q2);
    m.second_boxes.emplace_back(q0.bbox() + q1.bbox() + q2.bbox(), static_cast<int>(j));
  }
  pairs.clear();
  std::int64_t candidates = 0;
  // Closed boxes: triangles that merely touch still reach the exact test.
  CGAL::box_intersection_d(m.first_boxes.begin(), m.first_boxes.end(), m.second_boxes.begin(), m.second_boxes.end(),
                           [&](const Box& a, const Box& b) {
                             ++candidates;
                             if (PiecesIntersect(m.first_pieces[a.info()], m.second_pieces[b.info()]))
                               pairs.emplace_back(a.info(), b.info());
                           });
  return candidates;
}

namespace {

// One mesh's side of the distance: its vertices carried into the other mesh's frame, and for each
// vertex its distance to the other mesh's faces, either exact or a lower bound. The bounds rest on
// a point's distance to a fixed set changing by at most how far the point moves: from a vertex
// measured exactly, every later vertex is at least that distance minus the gap between them.
struct Side {
  const DistanceMesh& mesh;   // whose vertices and edges
  const DistanceMesh& other;  // whose faces they are measured against
  double& best;               // the least distance found so far, shared by both sides
  std::int64_t& candidates;
  std::vector<Vec3> mapped;  // mesh.vertices in the other mesh's frame
  std::vector<double> dist;  // distance to the other mesh's faces, or a lower bound where !exact
  std::vector<char> exact;

  template <typename Map>
  Side(const DistanceMesh& m, const DistanceMesh& o, Map map, double& b, std::int64_t& c)
      : mesh(m), other(o), best(b), candidates(c), dist(m.vertices.size(), 0), exact(m.vertices.size(), 0) {
    mapped.reserve(m.vertices.size());
    for (const Vec3& v : m.vertices) mapped.push_back(map(v));
  }

  // True when some edge of this mesh crosses or touches a face of the other.
  bool AnyEdgeMeetsFace() const {
    if (other.faces.empty()) return false;
    for (const auto& e : mesh.edges) {
      ++candidates;
      if (other.face_tree.do_intersect(Segment(ToPoint(mapped[e[0]]), ToPoint(mapped[e[1]])))) return true;
    }
    return false;
  }

  double Exact(std::size_t i) {
    if (!exact[i]) {
      ++candidates;
      dist[i] = other.faces.empty() ? std::numeric_limits<double>::infinity()
                                    : std::sqrt(CGAL::to_double(other.face_tree.squared_distance(ToPoint(mapped[i]))));
      exact[i] = 1;
      best = std::min(best, dist[i]);
    }
    return dist[i];
  }

  // Every vertex's distance: exact where the bound from the last exact vertex cannot rule it out.
  // The bound is shrunk by a relative 1e-9 so that its rounding never rules out a closer vertex.
  void MeasureVertices() {
    std::size_t anchor = mapped.size();
    for (std::size_t i = 0; i < mapped.size(); ++i) {
      if (anchor < mapped.size()) {
        const Vec3 gap = mapped[i] - mapped[anchor];
        const double lower = (dist[anchor] - std::sqrt(Dot(gap, gap))) * (1 - 1e-9);
        if (lower >= best) {
          dist[i] = lower;
          continue;
        }
      }
      Exact(i);
      anchor = i;
    }
  }

  // A lower bound on edge k's distance to the other mesh: each point of the edge lies within half
  // its length of one end (shrunk like the vertices' bounds).
  double EdgeLowerBound(std::size_t k) const {
    const auto& e = mesh.edges[k];
    const Vec3 d = mapped[e[1]] - mapped[e[0]];
    return (std::min(dist[e[0]], dist[e[1]]) - 0.5 * std::sqrt(Dot(d, d))) * (1 - 1e-9);
  }

  // Whether edge k may still come closer than `best` to the other mesh; measures its ends exactly
  // before ruling it in.
  bool MayImprove(std::size_t k) {
    if (EdgeLowerBound(k) >= best) return false;
    const auto& e = mesh.edges[k];
    if (exact[e[0]] && exact[e[1]]) return true;
    Exact(e[0]);
    Exact(e[1]);
    return EdgeLowerBound(k) < best;
  }
};

}  // namespace

Real CgalPeer::Distance(const PosePair& pose, std::int64_t& candidates) {
  Impl& m = *impl;
  candidates = 0;
  const Mat3 R = MTxM(pose.R1, pose.R2);
  const Vec3 T = MTxV(pose.R1, pose.T2 - pose.T1);
  double best = std::numeric_limits<double>::infinity();
  // The second mesh is carried into the first's frame as our query carries it; the first mesh's
  // vertices go the other way, into the second's frame, where its trees were built.
  Side second(
      m.second_mesh, m.first_mesh, [&](const Vec3& v) { return MxV(R, v) + T; }, best, candidates);
  Side first(
      m.first_mesh, m.second_mesh, [&](const Vec3& v) { return MTxV(R, v - T); }, best, candidates);

  // Crossing meshes: some edge of one meets a face of the other (two proper triangles meet only
  // if an edge of one meets the other), and then the distance is 0.
  if (second.AnyEdgeMeetsFace() || first.AnyEdgeMeetsFace()) return 0;

  // Apart: the minimum is reached at a vertex against a face or an edge against an edge.
  second.MeasureVertices();
  first.MeasureVertices();
  std::vector<EdgeTree::Primitive_id> near;
  for (std::size_t k = 0; k < m.second_mesh.edges.size(); ++k) {
    if (!second.MayImprove(k)) continue;
    const Vec3& a = second.mapped[m.second_mesh.edges[k][0]];
    const Vec3& b = second.mapped[m.second_mesh.edges[k][1]];
    // Only first-mesh edges whose boxes come within `best` of this edge's box can improve on it.
    const double reach = best;
    const Cuboid query(std::min(a.x, b.x) - reach, std::min(a.y, b.y) - reach, std::min(a.z, b.z) - reach,
                       std::max(a.x, b.x) + reach, std::max(a.y, b.y) + reach, std::max(a.z, b.z) + reach);
    near.clear();
    m.first_mesh.edge_tree.all_intersected_primitives(query, std::back_inserter(near));
    const Segment s(ToPoint(a), ToPoint(b));
    for (const auto& id : near) {
      if (!first.MayImprove(static_cast<std::size_t>(id - m.first_mesh.edge_segments.begin()))) continue;
      ++candidates;
      best = std::min(best, std::sqrt(CGAL::to_double(CGAL::squared_distance(s, *id))));
    }
  }
  return best;
}
