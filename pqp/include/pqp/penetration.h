// Penetration depth of two closed meshes: their signed distance, certified within a tolerance, with
// the witness points, their triangles and the direction that pushes the deepest point out.
//
// Apart, the signed distance is the distance query's answer. Intersecting, or one mesh inside the
// other, it is −depth: depth is the largest distance from a point of either surface that lies inside
// the other mesh to that other mesh's surface. It is 0 at first touch from either side, equal to the
// translational penetration depth of two boxes overlapping along a face, never above the
// translational penetration depth (moving a mesh by t carries each such point out of the other, so
// |t| is at least its distance to the other surface), and defined when one mesh is wholly inside the
// other. Deepest-vertex estimates miss an edge pushed through a face; this does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pqp/batch.h"
#include "pqp/distance.h"
#include "pqp/math.h"
#include "pqp/model.h"
#include "pqp/point.h"

namespace pqp {

/// How the two meshes were found to lie.
enum class PenetrationCase : std::int8_t {
  Undefined = -1,         ///< a pose is not finite
  Apart = 0,              ///< no contact, neither inside the other: the distance query's answer
  Intersecting = 1,       ///< the surfaces touch or cross
  FirstInsideSecond = 2,  ///< the first mesh lies wholly inside the second, the surfaces apart
  SecondInsideFirst = 3,  ///< the second mesh lies wholly inside the first, the surfaces apart
};

/// One part of a surface that a penetration search left: a hierarchy node's box, a whole triangle or
/// a piece of one, with a bound on the depth of its points at the pose it was bounded at.
struct PenetrationPart {
  Real bound = 0;           ///< no point of the part lies deeper than this inside the other mesh
  std::int8_t holder = 0;   ///< 0: a part of the first model's surface; 1: of the second's
  std::int8_t kind = 0;     ///< 0: a node's box; 1: a whole triangle; 2: a piece of a triangle
  std::int32_t index = -1;  ///< the node (bv_array) or the triangle (tri_array)
  Mat3 R = {};              ///< a node's box axes, in its model's coordinates
  Vec3 corner[3] = {};      ///< a piece's corners; corner[0] is a node's box centre
};

/// The warm start of penetration queries along a trajectory, held by the caller: the last witness
/// (the deepest point's mesh, triangle and model coordinates), whose depth at the next pose is the
/// search's first lower bound; the parts of both surfaces the last search left, with their bounds
/// and the poses they were bounded at; and the warm starts of the distance and point queries the
/// search runs. A default cache is the cold start. The certified interval holds the true value for a
/// default cache and for any cache the queries left, whatever the models and poses it was left at;
/// which point within the tolerance is reported, and the time, may depend on it. (A part whose bound
/// the caller lowered by hand would be believed.)
///
/// Moving from the last pose moves every point of a model, relative to the other, by at most a
/// length the two pose pairs give; the depth of a point moves by no more (it is 1-Lipschitz), so a
/// part's bound grown by that length still bounds it, and the parts that still drop need no query.
/// The parts are taken only when the last query was on these same two models and found the surfaces
/// crossing, as this one does; else the search starts at the roots. Models are told apart as a
/// ClosedMesh tells them: by address, arrays and sizes, so a model built again in place into arrays
/// at the same addresses and of the same sizes is taken for the one before, as its ClosedMesh is.
struct PenetrationCache {
  DistanceCache distance;        ///< the distance query's, for the apart case
  PointCache point[2];           ///< point[0]: points measured against the first model; [1]: the second
  std::int8_t holder = 0;        ///< 1 or 2: the model that held the last witness; 0: none
  std::int32_t tri = -1;         ///< its triangle (tri_array index)
  Vec3 point_model = {0, 0, 0};  ///< the witness point in that model's coordinates
  /// The parts the last crossing search left, covering both surfaces; empty after any other answer.
  std::vector<PenetrationPart> parts;
  PosePair parts_pose = {};  ///< the poses the parts were bounded at
  /// What the parts belong to: the models, their triangle and node arrays, and those arrays' sizes.
  const PQP_Model* parts_models[2] = {nullptr, nullptr};
  const void* parts_arrays[4] = {nullptr, nullptr, nullptr, nullptr};
  std::int32_t parts_counts[4] = {0, 0, 0, 0};
};

/// The pieces QueryPenetration bounds at most, by default, before it stops short of the tolerance.
/// Near first contact the parts along the curves where the surfaces cross are split down to about
/// the tolerance, and a small tolerance there would otherwise cost seconds or more. This many pieces
/// take about 0.04 s on two boxes crossing, and about a second where faces lie in the other surface's
/// planes, whose inside tests take the exact path.
constexpr std::int32_t kPenetrationPieceBudget = 50000;

/// Answer of QueryPenetration. Owns nothing; every successful query writes every field.
///
/// The true signed distance lies in [lower, upper], and upper − lower <= the tolerance unless the
/// piece budget ran out first (converged is then false and the interval, still certified, is wider). Apart,
/// lower = upper = signed_distance = the exact distance. Otherwise signed_distance = upper = −(the
/// depth of the reported deepest point, an exact point query), and lower = −(the largest bound on the
/// depth of every part of both surfaces the search left).
struct PenetrationResult {
  PenetrationCase state = PenetrationCase::Undefined;
  Real signed_distance = 0;  ///< >= 0 apart, <= 0 otherwise; NaN when Undefined
  Real lower = 0;            ///< the certified interval; NaN when Undefined
  Real upper = 0;
  /// 1 or 2: which model holds the deepest point (its witness is point1 or point2 accordingly); 0 when
  /// apart or Undefined.
  std::int8_t deepest = 0;
  Vec3 point1_model = {0, 0, 0};  ///< the first model's witness, in the first model's coordinates
  Vec3 point2_model = {0, 0, 0};  ///< the second model's witness, in the second model's coordinates
  Vec3 point1 = {0, 0, 0};        ///< point1_model in the world: R1·point1_model + T1
  Vec3 point2 = {0, 0, 0};        ///< point2_model in the world: R2·point2_model + T2
  std::int32_t tri1 = -1;         ///< the first witness's triangle (tri_array index); -1 when Undefined
  std::int32_t tri2 = -1;
  std::int32_t id1 = -1;  ///< those triangles' ids as given to AddTri
  std::int32_t id2 = -1;
  /// Unit, in the world: from the deepest point to its closest point on the other surface (the way to
  /// push it out); apart, from point1 to point2. {0, 0, 0} when the two points coincide (touching).
  Vec3 direction = {0, 0, 0};
  /// Hierarchy nodes and triangle pieces bounded by the search; parts carried in the cache that still
  /// drop at this pose are not bounded again and not counted.
  std::int32_t pieces = 0;
  std::int32_t point_queries = 0;  ///< point distance and inside tests run
  /// False when the piece budget stopped the search before upper − lower reached the tolerance: the
  /// interval still holds the true value; it is as wide as the largest bound left. True otherwise.
  bool converged = true;
};

// Free of units in the way the queries it runs are. The depth of a point is the point query's
// distance and its side the exact inside test, so the answer is exact within their rounding; the
// certified interval is exact within that rounding too.
/// The signed distance of model1 at pose (R1, T1) and model2 at (R2, T2), within `tolerance` (an
/// absolute length, > 0), seeded by and updating `cache`, bounding about `piece_budget` pieces at most
/// (a split adds up to four at once). closed1 and closed2 are CheckClosed of each model. Apart (no
/// pair from the first-contact collision query, and neither mesh's first corner inside the other) the
/// answer is the exact distance query's on const models, to the bit. Refuses, leaving result and
/// cache untouched: a tolerance that is not a finite number > 0, then a piece_budget below 1, then a
/// ClosedMesh that is not closed or was made for another model (InvalidArgument, the message naming
/// the model and why), then a model that is not Built (ModelNotBuilt). A pose that is not finite
/// gives Ok and Undefined, with NaN numbers and points and -1 triangles. Reads the models only: any
/// number of these may run at once on shared models, each with its own result and cache.
ResultCode QueryPenetration(PenetrationResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                            const ClosedMesh& closed1, const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
                            const ClosedMesh& closed2, Real tolerance, PenetrationCache& cache,
                            std::int32_t piece_budget = kPenetrationPieceBudget);

/// QueryPenetration for every pose pair, answers[i] for poses[i], on options.threads threads. Each
/// run of options.chain_length consecutive poses (1 when 0 or 1) starts from a default
/// PenetrationCache whose distance start is options.start, and carries the cache from pose to pose,
/// so the answers are the same bits at every thread count and equal to a loop of single queries.
/// Checks, writing nothing: a negative thread count or n > 0 with a null array (InvalidArgument), then
/// QueryPenetration's refusals. n = 0 with good arguments is Ok. piece_budget applies to each query.
ResultCode PenetrationBatch(const PQP_Model& model1, const ClosedMesh& closed1, const PQP_Model& model2,
                            const ClosedMesh& closed2, const PosePair* poses, std::size_t n, Real tolerance,
                            PenetrationResult* answers, const BatchOptions& options = {},
                            std::int32_t piece_budget = kPenetrationPieceBudget);

}  // namespace pqp
