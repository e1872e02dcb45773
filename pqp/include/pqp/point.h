// Point queries: the distance from points to a posed model with the closest point and feature, whether
// points lie inside a closed model (decided exactly), the signed distance, batches of them on every core,
// and signed-distance grids.
//
// Every query reads the model only: any number of them may run at once on a shared model, each with its
// own result and cache. A point's answer never depends on the cache, the thread count or the order in
// which points are visited; the cache and the warm starts change only the work done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

namespace detail {
struct ClosedMeshData;
}

/// The part of a triangle that holds the closest point: a corner, an edge, or the inside of the face.
enum class PointFeature : std::int8_t {
  None = -1,   ///< no triangle: the point is farther than max_distance, or not finite
  Vertex = 0,  ///< corner feature_index of the triangle
  Edge = 1,    ///< the edge from corner feature_index to corner (feature_index + 1) % 3
  Face = 2,    ///< the inside of the triangle (feature_index 0)
};

/// What a point distance query is asked for. Only triangles at a distance of at most max_distance
/// count (infinity, the default, counts every triangle); a closer bound lets the query stop early.
struct PointRequest {
  Real max_distance = std::numeric_limits<Real>::infinity();

  PointRequest() = default;
  explicit PointRequest(Real max) : max_distance(max) {}
};

/// The warm start of point queries, held by the caller: the tri_array index of the triangle that was
/// closest to the last point. Queries on coherent sequences of points (a scan line, a trajectory)
/// start from it and visit fewer nodes. A default cache, or an index outside the model, starts from
/// triangle 0. The answer does not depend on it.
struct PointCache {
  std::int32_t tri = 0;
};

/// Answer of QueryPointDistance. Owns nothing; every successful query writes every field.
///
/// The answer is the minimum, over every triangle of the model, of the point-triangle kernel's
/// squared distance from the point (mapped into model coordinates as Rᵀ·(p − T)) to the triangle;
/// distance is its square root. Tie rule: among triangles whose squared distances are equal to the
/// bit, the one with the smallest index in tri_array is reported. So the answer equals, to the bit,
/// a loop over all triangles that keeps the first strictly smaller value.
struct PointDistanceResult {
  Real distance = 0;             ///< >= 0; +infinity when farther; NaN for a point that is not finite
  Vec3 closest_model = {0, 0, 0};  ///< the closest point, in the model's coordinates (NaN when no triangle)
  Vec3 closest = {0, 0, 0};        ///< the same point in the world: R·closest_model + T
  std::int32_t id = -1;            ///< the closest triangle's id as given to AddTri; -1 when no triangle
  std::int32_t tri = -1;           ///< its index in tri_array; -1 when no triangle
  PointFeature feature = PointFeature::None;  ///< where on the triangle the closest point lies
  std::int8_t feature_index = 0;              ///< which corner or edge (see PointFeature); 0 for a face
  /// closest_model = b[0]·corner[0] + b[1]·corner[1] + b[2]·corner[2], b >= 0 and summing to 1, all
  /// within rounding; a Vertex has exactly one 1 and two 0s, an Edge an exact 0 at the corner off it.
  /// NaN when no triangle.
  Real barycentric[3] = {0, 0, 0};
  bool farther = false;          ///< no triangle lies within max_distance (distance +infinity)
  std::int32_t bv_tests = 0;     ///< rectangle distances computed
  std::int32_t tri_tests = 0;    ///< point-triangle distances computed (the warm start's included)
};

/// The distance from `point` (world coordinates) to model at pose (R, T): model point x lies at R·x + T.
/// Seeded by, and updating, `cache` (left as it was when no triangle is found). InvalidArgument with a
/// message for a negative or NaN max_distance; ModelNotBuilt when the model is not Built; both leave
/// result and cache untouched. A point or pose with a NaN or an infinity gives Ok with a NaN distance,
/// NaN points, feature None, id and tri -1, farther false, and no search.
ResultCode QueryPointDistance(PointDistanceResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                              const Vec3& point, const PointRequest& request, PointCache& cache);

/// Whether a model's triangles bound a volume, checked once, and what the inside test searches: made by
/// CheckClosed, read by QueryContains, QuerySignedDistance, their batches and SignedDistanceGrid.
///
/// Closed means: every edge, two corners joined by a triangle side and identified by their coordinates
/// (equal to the bit), is used by exactly two triangles that traverse it in opposite directions. Sides
/// whose two corners coincide (degenerate triangles) are not edges. The counts say what breaks it.
///
/// It refers to the model's triangles without copying them: the model must outlive it and must not be
/// rebuilt while it is used (a ClosedMesh made for another model, or for an earlier build whose
/// triangle array is gone, is refused when the address or count differ). Move-only; a default one is
/// closed() == false and is refused by every query.
class ClosedMesh {
 public:
  ClosedMesh();
  ~ClosedMesh();
  ClosedMesh(ClosedMesh&&) noexcept;
  ClosedMesh& operator=(ClosedMesh&&) noexcept;
  ClosedMesh(const ClosedMesh&) = delete;
  ClosedMesh& operator=(const ClosedMesh&) = delete;

  std::size_t boundary_edges = 0;      ///< used by one triangle
  std::size_t non_manifold_edges = 0;  ///< used by three or more triangles
  std::size_t inconsistent_edges = 0;  ///< used by two triangles that traverse it the same way

  /// Checked, with no boundary, non-manifold or inconsistent edge.
  bool closed() const { return checked_ && boundary_edges == 0 && non_manifold_edges == 0 && inconsistent_edges == 0; }

  /// Why it is refused, one line ("not closed: 3 boundary edges (used by one triangle)", "not
  /// checked: made by no CheckClosed", ...); "" when closed.
  std::string Reason() const;

  /// The inside test's search structure (the library's own; null until CheckClosed finds it closed).
  const detail::ClosedMeshData* Data() const { return data_.get(); }

 private:
  friend ResultCode CheckClosed(ClosedMesh& closed, const PQP_Model& model);
  bool checked_ = false;
  std::unique_ptr<detail::ClosedMeshData> data_;
};

/// Checks whether model's triangles are closed (see ClosedMesh) and, when they are, builds the search
/// structure of the inside test into `closed` (O(n log n) time; about 40 bytes a triangle kept, twice
/// that while checking). Ok when closed; InvalidArgument with a message naming the reason (the counts
/// of boundary, non-manifold and inconsistent edges) when not, `closed` then holding the counts, and
/// for a corner that is not finite; ModelNotBuilt when the model is not Built. OutOfMemory, with a
/// message, when its arrays cannot be allocated. Every refusal leaves `closed` refused by the queries.
/// Triangles with a repeated corner bound nothing and are left out of both the check and the test.
ResultCode CheckClosed(ClosedMesh& closed, const PQP_Model& model);

/// Where a point lies relative to a closed model.
enum class PointSide : std::int8_t {
  Undefined = -1,  ///< the point (or the pose) is not finite
  Outside = 0,
  Inside = 1,
  OnSurface = 2,  ///< exactly on a triangle: a corner, an edge or the inside of a face
};

/// Answer of QueryContains. Owns nothing; every successful query writes every field.
struct ContainsResult {
  /// Undefined also when 1,024 rays in turn all met an edge or a corner exactly (no mesh seen does that)
  PointSide side = PointSide::Undefined;
  std::int32_t rays = 0;       ///< rays cast: 1, plus one for each ray that met an edge or a corner exactly
  std::int32_t bv_tests = 0;   ///< boxes tested against the rays
  std::int32_t tri_tests = 0;  ///< triangles tested against the rays
};

/// Whether `point` (world coordinates) lies inside, outside or on model at pose (R, T), decided
/// exactly for the point Rᵀ·(p − T) as computed in floating point: the parity of a ray's crossings,
/// with orientation predicates evaluated exactly where floating point cannot decide their sign; a ray
/// that meets an edge or a corner exactly is replaced by another. Needs `closed` from CheckClosed of
/// this model: ModelNotBuilt when the model is not Built; then InvalidArgument, with a message naming
/// the reason, when `closed` is not closed, was never checked, or was made for another model (or an
/// earlier build); both leave result untouched. A point or pose that is not finite gives Ok and
/// Undefined (rays, bv_tests, tri_tests 0).
ResultCode QueryContains(ContainsResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                         const ClosedMesh& closed, const Vec3& point);

/// Answer of QuerySignedDistance: the distance query's answer, the side, and the signed distance.
struct SignedDistanceResult {
  PointDistanceResult nearest;  ///< what QueryPointDistance gives for the same point, to the bit
  PointSide side = PointSide::Undefined;
  /// nearest.distance, negated when Inside; exactly 0 when OnSurface; ±infinity when farther than
  /// max_distance (the side is still decided); NaN when Undefined.
  Real signed_distance = 0;
  std::int32_t rays = 0;  ///< the inside test's rays
};

/// QueryPointDistance and QueryContains of the same point: the distance signed negative inside. The
/// same refusals as both (max_distance first, then the model, then the closed mesh), leaving result
/// and cache untouched; a point or pose that is not finite gives the NaN answers of both.
ResultCode QuerySignedDistance(SignedDistanceResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                               const ClosedMesh& closed, const Vec3& point, const PointRequest& request,
                               PointCache& cache);

/// How a point batch runs. threads: 0 = every core, 1 = the caller's thread only, n = at most n
/// threads. A batch cuts the points into blocks of consecutive points (on one thread, blocks of
/// 524,288; on more, smaller ones, at least eight a thread) and visits each block's points in an order
/// of nearness (along a Morton curve through the block's box), so that each point's warm start is
/// the closest triangle of a point near it; the cache is carried along runs of chain_length points
/// of that order (0 is taken as 1), each run from a default PointCache. The order needs 16 bytes a
/// point of a block, and the blocks in work at once hold 524,288 points at most, so a batch's memory
/// beyond its input and output stays under 8 MiB at any thread count (a thread that cannot have it
/// visits its block in the points' own order). None of this changes any answer, which each point's
/// own entry receives; only the time taken.
struct PointBatchOptions {
  int threads = 0;
  std::size_t chain_length = 256;

  PointBatchOptions() = default;
  explicit PointBatchOptions(int thread_count) : threads(thread_count) {}
};

/// Where a point batch writes: any pointer may be null to skip that output; the others must hold n
/// entries (3n for points, x, y, z a point). Entry i is point i's answer, as the single query gives it.
struct PointBatchOutput {
  Real* distance = nullptr;       ///< PointDistanceResult::distance, or SignedDistanceResult::signed_distance
  Real* closest = nullptr;        ///< 3n: the closest point in the world
  Real* closest_model = nullptr;  ///< 3n: the closest point in model coordinates
  std::int32_t* id = nullptr;     ///< the closest triangle's id (-1 when none)
  std::int32_t* tri = nullptr;    ///< its index in tri_array (-1 when none)
  PointFeature* feature = nullptr;
  std::int8_t* feature_index = nullptr;
  Real* barycentric = nullptr;    ///< 3n
  PointSide* side = nullptr;      ///< the signed batch only; ignored by PointDistanceBatch
};

/// QueryPointDistance for points[3i .. 3i + 2], i = 0 .. n − 1, at the one pose (R, T), into `output`.
/// Checks its arguments first: a negative thread count, a negative or NaN max_distance, or n > 0 with
/// a null points array give InvalidArgument with a message; then ModelNotBuilt; both write nothing.
/// n = 0 is Ok and writes nothing. The same bits at every thread count and chain length.
ResultCode PointDistanceBatch(const PQP_Model& model, const Mat3& R, const Vec3& T, const Real* points,
                              std::size_t n, const PointRequest& request, const PointBatchOutput& output,
                              const PointBatchOptions& options = {});

/// QueryContains for each point, the side in sides[0 .. n − 1]. The checks of PointDistanceBatch
/// (a null sides array with n > 0 is InvalidArgument too), then ModelNotBuilt, then the closed
/// mesh's refusal; every refusal writes nothing.
ResultCode ContainsBatch(const PQP_Model& model, const ClosedMesh& closed, const Mat3& R, const Vec3& T,
                         const Real* points, std::size_t n, PointSide* sides, const PointBatchOptions& options = {});

/// QuerySignedDistance for each point, into `output` (distance receives the signed distance, side the
/// side). The checks and refusals of PointDistanceBatch and ContainsBatch.
ResultCode SignedDistanceBatch(const PQP_Model& model, const ClosedMesh& closed, const Mat3& R, const Vec3& T,
                               const Real* points, std::size_t n, const PointRequest& request,
                               const PointBatchOutput& output, const PointBatchOptions& options = {});

/// Largest grid SignedDistanceGrid accepts: nx·ny·nz values whose bytes fit in a ptrdiff_t.
/// Ok with count = nx·ny·nz; InvalidArgument with a message when a side is 0 or the product (or its
/// size in bytes) overflows. Lets a caller refuse a shape before allocating the output.
ResultCode GridPointCount(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t& count);

/// The signed distance of model (in its own coordinates) at the grid points of the box [lower, upper],
/// nx × ny × nz of them, into out[0 .. nx·ny·nz − 1] in numpy's C order for shape (nx, ny, nz): the
/// point (i, j, k) at out[(i·ny + j)·nz + k], x slowest and z fastest. Its coordinates are
/// x_i = (lower.x·(nx − 1 − i) + upper.x·i) / (nx − 1) between the ends, x_0 = lower.x and
/// x_(nx−1) = upper.x (lower.x when nx = 1), and likewise y_j and z_k, so the box's faces are hit
/// exactly. The warm start runs along each row of nz points. Refuses, with
/// InvalidArgument and a message and writing nothing: the shapes GridPointCount refuses, a null out, a
/// lower or upper that is not finite, a negative thread count; then ModelNotBuilt, then the closed
/// mesh's refusal. options.chain_length is not read. The same bits at every thread count.
ResultCode SignedDistanceGrid(const PQP_Model& model, const ClosedMesh& closed, const Vec3& lower, const Vec3& upper,
                              std::size_t nx, std::size_t ny, std::size_t nz, Real* out,
                              const PointBatchOptions& options = {});

}  // namespace pqp
