// Penetration depth by branch and bound over both surfaces.
//
// For a point p of one surface inside the other mesh Y, its depth d(p) is its distance to Y's surface.
// Two bounds hold on any part P of a surface:
// - Lipschitz: the signed distance to Y (positive inside) moves by at most |p − c|, so on P, within
//   radius r of its centre c, the depth is at most g(c) + r; a part far outside Y bounds to <= 0.
// - Convexity: d(p) <= dist(p, t) for every triangle t of Y, and dist(·, t) is convex, so on P it is
//   at most its largest value at P's corners (a triangle piece's three, a box's eight). On a part
//   parallel to a face of Y this is the exact depth, where the Lipschitz bound would only shrink with r:
//   two boxes overlapping along a face would otherwise need pieces as small as the tolerance all over
//   the face.
// The search starts at the roots of both hierarchies (boxes), splits boxes into their children and
// leaves into their triangles, and triangles into four at their midpoints, always the part of largest
// bound first. Every part's centre is measured by the point query; the unsigned distance bounds the
// depth on either side, so the exact inside test runs only where that bound does not already drop the
// part. The deepest inside point so far is the lower bound. A part whose bound exceeds it by at most
// the tolerance is dropped; the largest bound dropped is the upper bound. A triangle that meets no
// triangle of the other model under the collision query's contact test does not cross the other
// surface, so when its centre and corners lie on one side all of it does: outside it is dropped at
// once, inside its pieces need no inside test. That is asked of the collision descent for the one
// triangle, when the search reaches a triangle whose side would settle it: the search meets a few
// hundred triangles where the surfaces cross in thousands of pairs.
//
// The cost follows the curves where the surfaces cross: near them the depth can rise as fast as the
// distance from them, so the parts along them are split down to about (depth + tolerance) in size.

#include "pqp/penetration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "collide_internal.h"
#include "parallel.h"
#include "point_descent.h"
#include "point_triangle.h"
#include "pqp/collide.h"

namespace pqp {
namespace {

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();

bool IsFinite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool IsFinitePose(const Mat3& R, const Vec3& T) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(R[i][j])) return false;
  return IsFinite(T);
}

Vec3 ToWorld(const Mat3& R, const Vec3& T, const Vec3& x) { return MxV(R, x) + T; }

Real Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }

ResultCode CheckClosedFor(const char* name, const char* which, const ClosedMesh& closed, const PQP_Model& model) {
  if (!closed.closed()) {
    const std::string reason = closed.Reason();
    std::fprintf(stderr, "PQP Error! %s(): the %s model is refused: %s\n", name, which, reason.c_str());
    return ResultCode::InvalidArgument;
  }
  const detail::ClosedMeshData* data = closed.Data();
  if (data == nullptr || data->model != &model || data->tris != model.tri_array || data->tri_count != model.tri_count) {
    std::fprintf(stderr,
                 "PQP Error! %s(): the %s model's ClosedMesh was made for another model, or for an earlier build\n",
                 name, which);
    return ResultCode::InvalidArgument;
  }
  return ResultCode::Ok;
}

// The checks of the query and the batch, in their order: tolerance, closed meshes, models.
ResultCode CheckArguments(const char* name, const PQP_Model& model1, const ClosedMesh& closed1, const PQP_Model& model2,
                          const ClosedMesh& closed2, Real tolerance, std::int32_t piece_budget) {
  if (!(tolerance > 0) || !std::isfinite(tolerance)) {
    std::fprintf(stderr, "PQP Error! %s(): tolerance must be a finite number > 0, got %g\n", name, tolerance);
    return ResultCode::InvalidArgument;
  }
  if (piece_budget < 1) {
    std::fprintf(stderr, "PQP Error! %s(): piece_budget must be at least 1, got %d\n", name, piece_budget);
    return ResultCode::InvalidArgument;
  }
  ResultCode code = CheckClosedFor(name, "first", closed1, model1);
  if (code != ResultCode::Ok) return code;
  code = CheckClosedFor(name, "second", closed2, model2);
  if (code != ResultCode::Ok) return code;
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;
  return ResultCode::Ok;
}

bool Same(const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// The first triangle with three distinct corners: its corner 0 is a point of the closed surface (a
// triangle with a repeated corner is left out of the closedness check and may lie anywhere).
std::int32_t SurfaceTri(const PQP_Model& model) {
  for (std::int32_t i = 0; i < model.tri_count; ++i) {
    const Vec3* c = model.tri_array[i].corner;
    if (!Same(c[0], c[1]) && !Same(c[1], c[2]) && !Same(c[2], c[0])) return i;
  }
  return 0;
}

void WriteUndefined(PenetrationResult& result) {
  const Vec3 nan3 = {kNaN, kNaN, kNaN};
  result = PenetrationResult{};
  result.state = PenetrationCase::Undefined;
  result.signed_distance = result.lower = result.upper = kNaN;
  result.point1_model = result.point2_model = result.point1 = result.point2 = result.direction = nan3;
}

// The unit vector from p to q; zero when they coincide.
Vec3 UnitFromTo(const Vec3& p, const Vec3& q) {
  const Vec3 d = q - p;
  const Real len = Length(d);
  if (!(len > 0)) return Vec3{0, 0, 0};
  return d * (1 / len);
}

struct Pose {
  Mat3 R;
  Vec3 T;
};

// One part of a surface waiting to be split: a box of the hierarchy or a triangle piece.
struct Piece {
  Real bound;          // upper bound of the depth on it
  std::uint32_t seq;   // creation order: equal bounds are taken first come, first split
  std::int8_t holder;  // 0: a part of the first model's surface, 1: of the second's
  bool is_node;
  bool whole;              // a whole triangle of its model
  bool inside;             // a triangle piece known to lie wholly inside the other mesh
  std::int32_t index;      // the node (bv_array) or the triangle (tri_array) it belongs to
  std::int32_t candidate;  // the other model's triangle that gave the convexity bound
  Mat3 R;                  // a node's box axes, in its model's coordinates
  Vec3 corner[3];          // a triangle piece's corners; corner[0] is a node's box centre
};

struct LargerBoundFirst {
  bool operator()(const Piece& a, const Piece& b) const {
    if (a.bound != b.bound) return a.bound < b.bound;
    return a.seq > b.seq;
  }
};

// What one point measured against the other model gives.
struct Sample {
  PointDistanceResult nearest;
  PointSide side = PointSide::Undefined;
  Real signed_depth = 0;  // the distance, positive inside, 0 on the surface
};

class DepthSearch {
 public:
  DepthSearch(const PQP_Model* models[2], const ClosedMesh* closed[2], const Pose poses[2], Real tolerance,
              PenetrationCache& cache, PenetrationResult& result)
      : tolerance_(tolerance), cache_(cache), result_(result) {
    for (int i = 0; i < 2; ++i) {
      models_[i] = models[i];
      closed_[i] = closed[i];
      poses_[i] = poses[i];
    }
  }

  /// The surfaces cross: whether a triangle crosses the other surface is then asked of the collision
  /// descent, for the triangles whose side decides, under the collision query's relative pose (R, T).
  void SetCrossing(const Mat3& R, const Vec3& T) {
    surfaces_cross_ = true;
    relative_ = {R, T};
  }

  /// Offers a point of holder's surface, its triangle known, as a witness (the cached one, a corner).
  void OfferPoint(int holder, std::int32_t tri, const Vec3& p_model, bool known_inside) {
    const Sample s = Measure(holder, p_model, known_inside, true);
    Offer(holder, tri, p_model, s, known_inside);
  }

  void AddRoot(int holder) {
    const PQP_Model& model = *models_[holder];
    const BV& root = model.bv_array[0];
    if (root.IsLeaf())
      AddLeafTriangle(holder, -root.link - 1, -1);
    else
      AddNode(holder, 0, root.R, root.box_center, -1);
  }

  /// Splits the part of largest bound until every part left is within the tolerance of the best, or
  /// until `budget` pieces have been bounded: then the largest bound left, which bounds every part
  /// still queued, is the interval's other end.
  void Run(std::int32_t budget) {
    while (!queue_.empty()) {
      const Piece top = queue_.top();
      if (top.bound - best_ <= tolerance_) {
        dropped_ = std::max(dropped_, top.bound);
        break;
      }
      if (pieces_ >= budget) {
        dropped_ = std::max(dropped_, top.bound);
        converged_ = false;
        break;
      }
      queue_.pop();
      if (top.is_node)
        SplitNode(top);
      else
        SplitTriangle(top);
    }
    // What is still queued is bounded by its own bound, no larger than the top's.
    for (; keep_parts_ && !queue_.empty(); queue_.pop()) Leave(queue_.top(), queue_.top().bound);
  }

  /// Keeps the parts the search leaves (a search over both surfaces, whose parts cover them).
  void KeepParts() { keep_parts_ = true; }

  /// Starts from the parts a search at an earlier pose left instead of the roots. Each part's bound,
  /// grown by `moved[holder]` (how far any point of that model can have moved relative to the other
  /// since), still bounds it: where that drops it, it is left as it is; the others are bounded anew.
  void StartFrom(const std::vector<PenetrationPart>& parts, const Real moved[2]) {
    // A triangle some piece of which must be bounded anew is taken whole again, its pieces left out:
    // near the deepest point they were split finely, and bounding each anew costs more than
    // splitting the triangle again as far as the new pose needs.
    std::vector<std::pair<std::int8_t, std::int32_t>> retaken;
    for (const PenetrationPart& part : parts)
      if (part.kind == 2 && part.bound + moved[part.holder] - best_ > tolerance_)
        retaken.emplace_back(part.holder, part.index);
    std::sort(retaken.begin(), retaken.end());
    retaken.erase(std::unique(retaken.begin(), retaken.end()), retaken.end());
    for (const auto& t : retaken) AddLeafTriangle(t.first, t.second, -1);
    for (const PenetrationPart& part : parts) {
      const int h = part.holder;
      if (part.kind == 2 && std::binary_search(retaken.begin(), retaken.end(), std::make_pair(part.holder, part.index)))
        continue;
      const Real bound = part.bound + moved[h];
      if (bound - best_ <= tolerance_) {
        dropped_ = std::max(dropped_, bound);
        if (keep_parts_) {
          parts_.push_back(part);
          parts_.back().bound = bound;
        }
        continue;
      }
      if (part.kind == 0) {
        AddNode(h, part.index, part.R, part.corner[0], -1);
      } else if (part.kind == 1) {
        AddLeafTriangle(h, part.index, -1);
      } else {
        AddTrianglePiece(h, part.index, part.corner[0], part.corner[1], part.corner[2], false, false, -1);
      }
    }
  }

  std::vector<PenetrationPart>& parts() { return parts_; }

  /// When no point was found inside, the witness is the surface point measured nearest to the other
  /// surface, at depth 0: every part left bounds to within the tolerance of 0, so it is within about
  /// the tolerance of a point of contact. Whether there is one.
  bool TakeNearestAsWitness() {
    if (have_witness_) return true;
    if (!have_nearest_) return false;
    have_witness_ = true;
    best_ = 0;
    witness_holder_ = nearest_holder_;
    witness_tri_ = nearest_tri_;
    witness_p_ = nearest_p_;
    witness_q_ = nearest_.nearest;
    return true;
  }

  /// A point of contact as the witness when nothing inside was measured: its depth if it lies inside,
  /// else 0 (it is off the other surface by rounding alone).
  void SetContactWitness(std::int32_t tri, const Vec3& p_model) {
    const Sample s = Measure(0, p_model, false, true);
    have_witness_ = true;
    best_ = s.side == PointSide::Inside ? s.nearest.distance : 0;
    witness_holder_ = 0;
    witness_tri_ = tri;
    witness_p_ = p_model;
    witness_q_ = s.nearest;
  }

  /// Writes the answer: the witness's depth, the bounds, points, triangles, direction and counters.
  void Write(PenetrationCase state) {
    const int h = witness_holder_;
    const Vec3 p_world = ToWorld(poses_[h].R, poses_[h].T, witness_p_);
    const Vec3 q_world = witness_q_.closest;
    result_.state = state;
    result_.signed_distance = best_ > 0 ? -best_ : 0;
    result_.upper = result_.signed_distance;
    const Real upper_depth = std::max(best_, dropped_);
    result_.lower = upper_depth > 0 ? -upper_depth : 0;
    result_.deepest = static_cast<std::int8_t>(h + 1);
    const PQP_Model& holder = *models_[h];
    const PQP_Model& other = *models_[1 - h];
    Vec3* p_model_out = h == 0 ? &result_.point1_model : &result_.point2_model;
    Vec3* q_model_out = h == 0 ? &result_.point2_model : &result_.point1_model;
    *p_model_out = witness_p_;
    *q_model_out = witness_q_.closest_model;
    (h == 0 ? result_.point1 : result_.point2) = p_world;
    (h == 0 ? result_.point2 : result_.point1) = q_world;
    (h == 0 ? result_.tri1 : result_.tri2) = witness_tri_;
    (h == 0 ? result_.tri2 : result_.tri1) = witness_q_.tri;
    (h == 0 ? result_.id1 : result_.id2) = holder.tri_array[witness_tri_].id;
    (h == 0 ? result_.id2 : result_.id1) = other.tri_array[witness_q_.tri].id;
    result_.direction = best_ > 0 ? UnitFromTo(p_world, q_world) : Vec3{0, 0, 0};
    result_.pieces = pieces_;
    result_.point_queries = point_queries_;
    result_.converged = converged_;
    cache_.holder = static_cast<std::int8_t>(h + 1);
    cache_.tri = witness_tri_;
    cache_.point_model = witness_p_;
  }

  std::int32_t point_queries() const { return point_queries_; }
  std::int32_t pieces() const { return pieces_; }

 private:
  // p in holder's coordinates, measured against the other model: the point query, and the inside test
  // when `side` is asked for (else the side is Inside when known_inside, Undefined otherwise).
  Sample Measure(int holder, const Vec3& p_model, bool known_inside, bool side) {
    const int other = 1 - holder;
    const Pose& pose = poses_[other];
    Sample s;
    ++point_queries_;
    QueryPointDistance(s.nearest, pose.R, pose.T, *models_[other], World(holder, p_model), PointRequest{},
                       cache_.point[other]);
    s.side = known_inside ? PointSide::Inside : PointSide::Undefined;
    if (side && !known_inside) DecideSide(holder, p_model, s);
    SetSignedDepth(s);
    return s;
  }

  // The inside test of a measured point, which the point query alone leaves Undefined.
  void DecideSide(int holder, const Vec3& p_model, Sample& s) {
    const int other = 1 - holder;
    const Pose& pose = poses_[other];
    ContainsResult contains;
    ++point_queries_;
    QueryContains(contains, pose.R, pose.T, *models_[other], *closed_[other], World(holder, p_model));
    s.side = contains.side;
    SetSignedDepth(s);
  }

  static void SetSignedDepth(Sample& s) {
    switch (s.side) {
      case PointSide::Inside:
        s.signed_depth = s.nearest.distance;
        break;
      case PointSide::OnSurface:
        s.signed_depth = 0;
        break;
      case PointSide::Outside:
        s.signed_depth = -s.nearest.distance;
        break;
      // The side is not known: only the unsigned distance bounds the depth.
      default:
        s.signed_depth = s.nearest.distance;
        break;
    }
  }

  Vec3 World(int holder, const Vec3& p_model) const { return ToWorld(poses_[holder].R, poses_[holder].T, p_model); }

  void Offer(int holder, std::int32_t tri, const Vec3& p_model, const Sample& s, bool known_inside) {
    if (s.nearest.tri < 0) return;
    if (!have_nearest_ || s.nearest.distance < nearest_.nearest.distance) {
      have_nearest_ = true;
      nearest_ = s;
      nearest_holder_ = holder;
      nearest_tri_ = tri;
      nearest_p_ = p_model;
    }
    if (!known_inside && s.side != PointSide::Inside && s.side != PointSide::OnSurface) return;
    const Real depth = s.side == PointSide::OnSurface ? 0 : s.nearest.distance;
    if (have_witness_ && !(depth > best_)) return;
    have_witness_ = true;
    best_ = depth;
    witness_holder_ = holder;
    witness_tri_ = tri;
    witness_p_ = p_model;
    witness_q_ = s.nearest;
  }

  // The other model's coordinates of points of holder's, mapped through the world as the point
  // queries map them, so that the kernel's distances are the queries' to the bit.
  void ToOther(int holder, const Vec3* points, int n, Vec3* out) const {
    const Pose& pose = poses_[1 - holder];
    for (int i = 0; i < n; ++i)
      out[i] = detail::PointInModel(pose.R, pose.T, ToWorld(poses_[holder].R, poses_[holder].T, points[i]));
  }

  // The largest distance from points (the other model's coordinates) to the other model's triangle t.
  Real LargestDistance(int holder, const Vec3* points, int n, std::int32_t t) const {
    const Tri& tri = models_[1 - holder]->tri_array[t];
    Real largest_sq = 0;
    for (int i = 0; i < n; ++i)
      largest_sq = std::max(largest_sq, detail::ClosestPointOnTriangle(points[i], tri.corner).dist_sq);
    return std::sqrt(largest_sq);
  }

  // The convexity bound of a part with these corners: the smaller over the triangle nearest its centre
  // and the one that bounded its parent; piece.candidate receives the triangle used.
  Real ConvexityBound(int holder, const Vec3* corners_other, int n, std::int32_t nearest_tri, std::int32_t parent_tri,
                      std::int32_t& candidate) const {
    Real bound = std::numeric_limits<Real>::infinity();
    candidate = -1;
    if (nearest_tri >= 0) {
      bound = LargestDistance(holder, corners_other, n, nearest_tri);
      candidate = nearest_tri;
    }
    if (parent_tri >= 0 && parent_tri != nearest_tri) {
      const Real b = LargestDistance(holder, corners_other, n, parent_tri);
      if (b < bound) {
        bound = b;
        candidate = parent_tri;
      }
    }
    return bound;
  }

  // A part the search leaves, bounded by `bound`: with the others it covers both surfaces, for the
  // next query along a trajectory.
  void Leave(const Piece& piece, Real bound) {
    if (!keep_parts_) return;
    PenetrationPart part;
    part.bound = bound;
    part.holder = piece.holder;
    part.kind = piece.is_node ? std::int8_t{0} : piece.whole ? std::int8_t{1} : std::int8_t{2};
    part.index = piece.index;
    part.R = piece.R;
    for (int k = 0; k < 3; ++k) part.corner[k] = piece.corner[k];
    parts_.push_back(part);
  }

  void Keep(Piece& piece) {
    if (piece.bound - best_ <= tolerance_) {
      dropped_ = std::max(dropped_, piece.bound);
      Leave(piece, piece.bound);
      return;
    }
    piece.seq = next_seq_++;
    queue_.push(piece);
  }

  void AddNode(int holder, std::int32_t node, const Mat3& R, const Vec3& center, std::int32_t parent_tri) {
    ++pieces_;
    const BV& bv = models_[holder]->bv_array[node];
    const Vec3& h = bv.box_half;
    Sample s = Measure(holder, center, false, false);
    Vec3 corners[8];
    for (int k = 0; k < 8; ++k) {
      const Vec3 offset = {(k & 1) ? h.x : -h.x, (k & 2) ? h.y : -h.y, (k & 4) ? h.z : -h.z};
      corners[k] = center + MxV(R, offset);
    }
    Vec3 corners_other[8];
    ToOther(holder, corners, 8, corners_other);
    Piece piece{};
    piece.holder = static_cast<std::int8_t>(holder);
    piece.is_node = true;
    piece.whole = false;
    piece.index = node;
    piece.R = R;
    piece.corner[0] = center;
    const Real radius = Length(h);
    const Real convexity = ConvexityBound(holder, corners_other, 8, s.nearest.tri, parent_tri, piece.candidate);
    // The unsigned distance bounds the depth on either side; the inside test only where it does not
    // settle the box.
    piece.bound = std::min(s.nearest.distance + radius, convexity);
    if (piece.bound - best_ > tolerance_) {
      DecideSide(holder, center, s);
      piece.bound = std::min(s.signed_depth + radius, convexity);
    }
    Keep(piece);
  }

  // A whole triangle of holder's: outside the other mesh and crossing nothing, it is dropped; otherwise
  // it starts its pieces.
  void AddLeafTriangle(int holder, std::int32_t tri, std::int32_t parent_tri) {
    const Tri& t = models_[holder]->tri_array[tri];
    AddTrianglePiece(holder, tri, t.corner[0], t.corner[1], t.corner[2], false, true, parent_tri);
  }

  // Whether holder's triangle tri crosses a triangle of the other model, by the collision descent of
  // that one triangle, asked only where its answer is needed (a leaf is reached once per search): most
  // triangles are settled by their distance alone, and listing every crossing pair costs more than
  // the search.
  bool Crosses(int holder, std::int32_t tri) const {
    if (!surfaces_cross_) return false;
    std::int64_t tests = 0;
    return detail::TriangleCrossesModel(relative_.R, relative_.T, *models_[0], *models_[1], holder, tri, tests);
  }

  // whole_triangle: the piece is a whole triangle of its model; if it crosses no triangle of the other
  // model, its centre's side is its own.
  void AddTrianglePiece(int holder, std::int32_t tri, const Vec3& a, const Vec3& b, const Vec3& c, bool inside,
                        bool whole_triangle, std::int32_t parent_tri) {
    ++pieces_;
    const Vec3 centre = {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3};
    Sample s = Measure(holder, centre, inside, false);
    Piece piece{};
    piece.holder = static_cast<std::int8_t>(holder);
    piece.is_node = false;
    piece.whole = whole_triangle;
    piece.index = tri;
    piece.corner[0] = a;
    piece.corner[1] = b;
    piece.corner[2] = c;
    const Real radius = std::max({Length(a - centre), Length(b - centre), Length(c - centre)});
    Vec3 corners_other[3];
    ToOther(holder, piece.corner, 3, corners_other);
    const Real convexity = ConvexityBound(holder, corners_other, 3, s.nearest.tri, parent_tri, piece.candidate);
    piece.bound = std::min(s.nearest.distance + radius, convexity);
    if (!inside && piece.bound - best_ > tolerance_) {
      // Not settled by the unsigned distance: the side decides.
      DecideSide(holder, centre, s);
      if (whole_triangle && (s.side == PointSide::Outside || s.side == PointSide::Inside) && !Crosses(holder, tri) &&
          CornersOnSide(holder, piece.corner, s.side)) {
        // Wholly outside: no point of it counts. Wholly inside: its pieces need no inside test.
        if (s.side == PointSide::Outside) {
          Leave(piece, std::min<Real>(0, s.signed_depth + radius));
          return;
        }
        inside = true;
      }
      piece.bound = std::min(s.signed_depth + radius, convexity);
    }
    piece.inside = inside;
    Offer(holder, tri, centre, s, inside);
    Keep(piece);
  }

  // Whether the three corners lie strictly on `side` of the other mesh. A triangle that no collision
  // pair reports lies on one side only if the contact test saw every crossing; triangles coplanar with
  // the other surface up to rounding can cross it unreported, and then their corners disagree.
  bool CornersOnSide(int holder, const Vec3* corners, PointSide side) {
    const int other = 1 - holder;
    const Pose& pose = poses_[other];
    for (int k = 0; k < 3; ++k) {
      ContainsResult contains;
      ++point_queries_;
      QueryContains(contains, pose.R, pose.T, *models_[other], *closed_[other], World(holder, corners[k]));
      if (contains.side != side) return false;
    }
    return true;
  }

  void SplitNode(const Piece& piece) {
    const PQP_Model& model = *models_[piece.holder];
    const BV& bv = model.bv_array[piece.index];
    for (int k = 0; k < 2; ++k) {
      const std::int32_t child = bv.link + k;
      const BV& kid = model.bv_array[child];
      if (kid.IsLeaf()) {
        AddLeafTriangle(piece.holder, -kid.link - 1, piece.candidate);
      } else {
        // A child's box axes and centre are relative to its parent's box frame.
        AddNode(piece.holder, child, MxM(piece.R, kid.R), MxV(piece.R, kid.box_center) + piece.corner[0],
                piece.candidate);
      }
    }
  }

  void SplitTriangle(const Piece& piece) {
    const Vec3& a = piece.corner[0];
    const Vec3& b = piece.corner[1];
    const Vec3& c = piece.corner[2];
    const Vec3 ab = (a + b) * 0.5;
    const Vec3 bc = (b + c) * 0.5;
    const Vec3 ca = (c + a) * 0.5;
    const int h = piece.holder;
    AddTrianglePiece(h, piece.index, a, ab, ca, piece.inside, false, piece.candidate);
    AddTrianglePiece(h, piece.index, ab, b, bc, piece.inside, false, piece.candidate);
    AddTrianglePiece(h, piece.index, ca, bc, c, piece.inside, false, piece.candidate);
    AddTrianglePiece(h, piece.index, ab, bc, ca, piece.inside, false, piece.candidate);
  }

  const PQP_Model* models_[2];
  const ClosedMesh* closed_[2];
  Pose poses_[2];
  Real tolerance_;
  PenetrationCache& cache_;
  PenetrationResult& result_;
  bool surfaces_cross_ = false;
  bool keep_parts_ = false;
  std::vector<PenetrationPart> parts_;  // the parts left, when kept
  detail::FramePose relative_;          // the second model's pose in the first's, as the collision query forms it
  std::priority_queue<Piece, std::vector<Piece>, LargerBoundFirst> queue_;
  std::uint32_t next_seq_ = 0;
  Real best_ = 0;     // the deepest inside point found (0 before any)
  Real dropped_ = 0;  // the largest bound of a part dropped
  bool converged_ = true;  // false once the piece budget stopped the search short of the tolerance
  bool have_witness_ = false;
  bool have_nearest_ = false;  // the measured surface point nearest the other surface, on either side
  Sample nearest_;
  int nearest_holder_ = 0;
  std::int32_t nearest_tri_ = -1;
  Vec3 nearest_p_ = {0, 0, 0};
  int witness_holder_ = 0;
  std::int32_t witness_tri_ = -1;
  Vec3 witness_p_ = {0, 0, 0};
  PointDistanceResult witness_q_;
  std::int32_t pieces_ = 0;
  std::int32_t point_queries_ = 0;
};

// Whether the cache's parts are a cover that a crossing search on these two models left: the same
// models, arrays and sizes, every part naming a node or triangle of its model.
bool PartsFit(const PenetrationCache& cache, const PQP_Model& model1, const PQP_Model& model2) {
  if (cache.parts.empty()) return false;
  const PQP_Model* models[2] = {&model1, &model2};
  for (int h = 0; h < 2; ++h) {
    const PQP_Model& m = *models[h];
    if (cache.parts_models[h] != &m || cache.parts_arrays[2 * h] != m.tri_array ||
        cache.parts_arrays[2 * h + 1] != m.bv_array || cache.parts_counts[2 * h] != m.tri_count ||
        cache.parts_counts[2 * h + 1] != m.bv_count)
      return false;
  }
  for (const PenetrationPart& part : cache.parts) {
    if (part.holder != 0 && part.holder != 1) return false;
    const PQP_Model& m = *models[part.holder];
    if (part.kind == 0) {
      if (part.index < 0 || part.index >= m.bv_count || m.bv_array[part.index].IsLeaf()) return false;
    } else if (part.kind == 1 || part.kind == 2) {
      if (part.index < 0 || part.index >= m.tri_count) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The Frobenius norm of a − b.
Real Difference(const Mat3& a, const Mat3& b) {
  Real sum = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sum += (a[i][j] - b[i][j]) * (a[i][j] - b[i][j]);
  return std::sqrt(sum);
}

// How far any point of each model can have moved relative to the other from the poses `last` to
// (R1, T1), (R2, T2): a point x of model h lies at M·x + m in the other's coordinates (M = Roᵀ·Rh,
// m = Roᵀ·(Th − To)), so it moves by at most |ΔM|·|x| + |Δm|, and |x| is at most the root box's
// centre's length plus its half-diagonal. Widened by far more than the rounding of these sums and of
// the bounds they grow.
void MovedSince(const PosePair& last, const Mat3& R1, const Vec3& T1, const Mat3& R2, const Vec3& T2,
                const PQP_Model& model1, const PQP_Model& model2, Real moved[2]) {
  const Mat3* Rs_then[2] = {&last.R1, &last.R2};
  const Vec3* Ts_then[2] = {&last.T1, &last.T2};
  const Mat3* Rs_now[2] = {&R1, &R2};
  const Vec3* Ts_now[2] = {&T1, &T2};
  const PQP_Model* models[2] = {&model1, &model2};
  for (int h = 0; h < 2; ++h) {
    const int o = 1 - h;
    const Mat3 M_then = MTxM(*Rs_then[o], *Rs_then[h]);
    const Mat3 M_now = MTxM(*Rs_now[o], *Rs_now[h]);
    const Vec3 m_then = MTxV(*Rs_then[o], *Ts_then[h] - *Ts_then[o]);
    const Vec3 m_now = MTxV(*Rs_now[o], *Ts_now[h] - *Ts_now[o]);
    const BV& root = models[h]->bv_array[0];
    const Real reach = Length(root.box_center) + Length(root.box_half);
    const Real move = Difference(M_now, M_then) * reach + Length(m_now - m_then);
    moved[h] = move * (1 + 1e-9) + 1e-13 * (reach + Length(m_now) + Length(m_then));
  }
}

void WriteApart(PenetrationResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1, const Mat3& R2,
                const Vec3& T2, const PQP_Model& model2, const PQP_DistanceReport& report, const DistanceCache& cache,
                std::int32_t point_queries) {
  result = PenetrationResult{};
  result.state = PenetrationCase::Apart;
  result.signed_distance = result.lower = result.upper = report.distance;
  result.deepest = 0;
  result.point1_model = report.closest1;
  result.point2_model = report.closest2;
  result.point1 = ToWorld(R1, T1, report.closest1);
  result.point2 = ToWorld(R2, T2, report.closest2);
  result.tri1 = cache.first_tri;
  result.tri2 = cache.second_tri;
  result.id1 = model1.tri_array[cache.first_tri].id;
  result.id2 = model2.tri_array[cache.second_tri].id;
  result.direction = UnitFromTo(result.point1, result.point2);
  result.point_queries = point_queries;
}

// The query after its checks: models Built, meshes closed and their own, tolerance good.
void Penetrate(PenetrationResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
               const ClosedMesh& closed1, const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
               const ClosedMesh& closed2, Real tolerance, std::int32_t piece_budget, PenetrationCache& cache) {
  if (!IsFinitePose(R1, T1) || !IsFinitePose(R2, T2)) {
    WriteUndefined(result);
    cache.parts.clear();
    return;
  }
  PQP_CollideResult contact;
  QueryCollision(contact, R1, T1, model1, R2, T2, model2, CollideRequest{1});

  PenetrationCase state = PenetrationCase::Intersecting;
  std::int32_t point_queries = 0;
  std::int32_t inner_tri = 0;
  if (contact.num_pairs == 0) {
    // No surface crosses the other: apart, unless one mesh lies inside the other, which one corner
    // of each decides.
    ContainsResult side;
    inner_tri = SurfaceTri(model1);
    QueryContains(side, R2, T2, model2, closed2, ToWorld(R1, T1, model1.tri_array[inner_tri].corner[0]));
    ++point_queries;
    if (side.side == PointSide::Inside) {
      state = PenetrationCase::FirstInsideSecond;
    } else if (side.side == PointSide::Outside) {
      inner_tri = SurfaceTri(model2);
      QueryContains(side, R1, T1, model1, closed1, ToWorld(R2, T2, model2.tri_array[inner_tri].corner[0]));
      ++point_queries;
      if (side.side == PointSide::Inside)
        state = PenetrationCase::SecondInsideFirst;
      else if (side.side == PointSide::Outside)
        state = PenetrationCase::Apart;
    }
  }
  if (state != PenetrationCase::Intersecting) cache.parts.clear();
  if (state == PenetrationCase::Apart) {
    PQP_DistanceReport report;
    QueryDistance(report, R1, T1, model1, R2, T2, model2, DistanceRequest{}, cache.distance);
    WriteApart(result, R1, T1, model1, R2, T2, model2, report, cache.distance, point_queries);
    return;
  }

  const PQP_Model* models[2] = {&model1, &model2};
  const ClosedMesh* closed[2] = {&closed1, &closed2};
  const Pose poses[2] = {{R1, T1}, {R2, T2}};
  DepthSearch search(models, closed, poses, tolerance, cache, result);
  if (state == PenetrationCase::Intersecting) {
    search.SetCrossing(contact.R, contact.T);
    search.KeepParts();
  }
  // The last witness, where it is still a point of its model: at a nearby pose it is nearly as deep,
  // and a deep first bound drops most parts at once.
  if (cache.holder == 1 || cache.holder == 2) {
    const int h = cache.holder - 1;
    if (cache.tri >= 0 && cache.tri < models[h]->tri_count && IsFinite(cache.point_model) &&
        (state == PenetrationCase::Intersecting || (state == PenetrationCase::FirstInsideSecond) == (h == 0)))
      search.OfferPoint(h, cache.tri, cache.point_model, false);
  }
  // Wholly inside, the inner mesh alone holds surface inside the other, and its corner is a witness.
  if (state == PenetrationCase::FirstInsideSecond || state == PenetrationCase::SecondInsideFirst) {
    const int h = state == PenetrationCase::FirstInsideSecond ? 0 : 1;
    search.OfferPoint(h, inner_tri, models[h]->tri_array[inner_tri].corner[0], true);
    search.AddRoot(h);
  } else if (PartsFit(cache, model1, model2)) {
    // The parts the last crossing search left cover both surfaces as the roots do.
    Real moved[2];
    MovedSince(cache.parts_pose, R1, T1, R2, T2, model1, model2, moved);
    search.StartFrom(cache.parts, moved);
  } else {
    search.AddRoot(0);
    search.AddRoot(1);
  }
  search.Run(piece_budget);
  if (!search.TakeNearestAsWitness()) {
    // Not one triangle was measured: both hierarchies bounded within the tolerance of 0 at their
    // roots. The witness is then a point of the first contact pair.
    PQP_DistanceReport report;
    DistanceCache pair = cache.distance;
    QueryDistance(report, R1, T1, model1, R2, T2, model2, DistanceRequest(0, 0, true), pair);
    search.SetContactWitness(pair.first_tri, report.closest1);
  }
  search.Write(state);
  if (state == PenetrationCase::Intersecting) {
    cache.parts.swap(search.parts());
    cache.parts_pose = PosePair{R1, T1, R2, T2};
    const PQP_Model* models_now[2] = {&model1, &model2};
    for (int h = 0; h < 2; ++h) {
      cache.parts_models[h] = models_now[h];
      cache.parts_arrays[2 * h] = models_now[h]->tri_array;
      cache.parts_arrays[2 * h + 1] = models_now[h]->bv_array;
      cache.parts_counts[2 * h] = models_now[h]->tri_count;
      cache.parts_counts[2 * h + 1] = models_now[h]->bv_count;
    }
  }
}

}  // namespace

ResultCode QueryPenetration(PenetrationResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                            const ClosedMesh& closed1, const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
                            const ClosedMesh& closed2, Real tolerance, PenetrationCache& cache,
                            std::int32_t piece_budget) {
  const ResultCode code = CheckArguments("QueryPenetration", model1, closed1, model2, closed2, tolerance, piece_budget);
  if (code != ResultCode::Ok) return code;
  Penetrate(result, R1, T1, model1, closed1, R2, T2, model2, closed2, tolerance, piece_budget, cache);
  return ResultCode::Ok;
}

ResultCode PenetrationBatch(const PQP_Model& model1, const ClosedMesh& closed1, const PQP_Model& model2,
                            const ClosedMesh& closed2, const PosePair* poses, std::size_t n, Real tolerance,
                            PenetrationResult* answers, const BatchOptions& options, std::int32_t piece_budget) {
  if (options.threads < 0) {
    std::fprintf(stderr, "PQP Error! PenetrationBatch(): threads = %d is negative (0 means every core)\n",
                 options.threads);
    return ResultCode::InvalidArgument;
  }
  if (n > 0 && (poses == nullptr || answers == nullptr)) {
    std::fprintf(stderr, "PQP Error! PenetrationBatch(): %zu poses but a null %s array\n", n,
                 poses == nullptr ? "pose" : "answer");
    return ResultCode::InvalidArgument;
  }
  const ResultCode code = CheckArguments("PenetrationBatch", model1, closed1, model2, closed2, tolerance, piece_budget);
  if (code != ResultCode::Ok) return code;
  if (n == 0) return ResultCode::Ok;

  // Runs of chain_length poses carry the cache from pose to pose; a thread takes whole runs, so no
  // answer depends on how the runs are shared out.
  const std::size_t run_length = options.chain_length > 1 ? options.chain_length : 1;
  const std::size_t runs = n / run_length + (n % run_length != 0 ? 1 : 0);
  detail::ParallelForOn(options.threads, runs, [&](std::size_t first_run, std::size_t end_run) {
    for (std::size_t run = first_run; run < end_run; ++run) {
      const std::size_t begin = run * run_length;
      const std::size_t end = n - begin > run_length ? begin + run_length : n;
      PenetrationCache cache;
      cache.distance = options.start;
      for (std::size_t i = begin; i < end; ++i) {
        const PosePair& p = poses[i];
        Penetrate(answers[i], p.R1, p.T1, model1, closed1, p.R2, p.T2, model2, closed2, tolerance, piece_budget,
                  cache);
      }
    }
  });
  return ResultCode::Ok;
}

}  // namespace pqp
