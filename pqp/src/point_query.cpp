// The point queries and their batches: argument checks, the mapping of points into the model, and
// the answers the descents give, written out.
//
// Batches cut the points into blocks that a single thread walks in an order of nearness, carrying the
// warm start along it; since no answer depends on the warm start, the cut, the order and the thread
// count change nothing in the output.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "parallel.h"
#include "point_descent.h"
#include "pqp/point.h"

namespace pqp {

ClosedMesh::ClosedMesh() = default;
ClosedMesh::~ClosedMesh() = default;
ClosedMesh::ClosedMesh(ClosedMesh&&) noexcept = default;
ClosedMesh& ClosedMesh::operator=(ClosedMesh&&) noexcept = default;

std::string ClosedMesh::Reason() const {
  if (!checked_) return "not checked: made by no successful CheckClosed";
  if (closed()) return "";
  std::string reason = "not closed:";
  const char* separator = " ";
  auto add = [&](std::size_t count, const char* what) {
    if (count == 0) return;
    reason += separator + std::to_string(count) + what;
    separator = ", ";
  };
  add(boundary_edges, boundary_edges == 1 ? " boundary edge (used by one triangle)"
                                          : " boundary edges (used by one triangle)");
  add(non_manifold_edges, non_manifold_edges == 1 ? " non-manifold edge (used by three or more triangles)"
                                                  : " non-manifold edges (used by three or more triangles)");
  add(inconsistent_edges, inconsistent_edges == 1
                              ? " inconsistent edge (two triangles traverse it the same way)"
                              : " inconsistent edges (two triangles traverse it the same way)");
  return reason;
}

namespace {

constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
constexpr Real kInfinity = std::numeric_limits<Real>::infinity();

bool Built(const PQP_Model& model) { return model.state == ModelState::Built; }

bool AcceptMaxDistance(const char* query, Real max_distance) {
  if (max_distance >= 0) return true;
  std::fprintf(stderr, "PQP Error! %s(): max_distance must be a number >= 0, got %g\n", query, max_distance);
  return false;
}

// The closed mesh's refusal, printed; null when it is refused.
const detail::ClosedMeshData* AcceptClosed(const char* query, const ClosedMesh& closed, const PQP_Model& model) {
  if (!closed.closed()) {
    std::fprintf(stderr, "PQP Error! %s(): the mesh is refused for inside tests, %s\n", query,
                 closed.Reason().c_str());
    return nullptr;
  }
  const detail::ClosedMeshData* data = closed.Data();
  if (data == nullptr || data->model != &model || data->tris != model.tri_array ||
      data->tri_count != model.tri_count) {
    std::fprintf(stderr, "PQP Error! %s(): the ClosedMesh was made for another model, or for an earlier build\n",
                 query);
    return nullptr;
  }
  return data;
}

bool AcceptThreads(const char* batch, int threads) {
  if (threads >= 0) return true;
  std::fprintf(stderr, "PQP Error! %s(): threads = %d is negative (0 means every core)\n", batch, threads);
  return false;
}

bool AcceptPoints(const char* batch, std::size_t n, const Real* points) {
  if (n == 0 || points != nullptr) return true;
  std::fprintf(stderr, "PQP Error! %s(): %zu points but a null point array\n", batch, n);
  return false;
}

void SetNaN(Vec3& v) { v = Vec3{kNaN, kNaN, kNaN}; }

// The answer for no triangle: farther than max_distance (distance infinity) or a point that is not
// finite (NaN).
void NoTriangle(PointDistanceResult& result, Real distance, bool farther) {
  result.distance = distance;
  SetNaN(result.closest_model);
  SetNaN(result.closest);
  result.id = -1;
  result.tri = -1;
  result.feature = PointFeature::None;
  result.feature_index = 0;
  result.barycentric[0] = result.barycentric[1] = result.barycentric[2] = kNaN;
  result.farther = farther;
}

void NotFinite(PointDistanceResult& result) {
  NoTriangle(result, kNaN, false);
  result.bv_tests = 0;
  result.tri_tests = 0;
}

// The distance answer of point p (world) from a finite pose and point, updating the cache.
void PointDistance(PointDistanceResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                   const Vec3& p_model, Real max_distance, PointCache& cache) {
  const detail::PointSearch search = detail::PointDescent(model, p_model, max_distance, cache.tri);
  result.bv_tests = search.bv_tests;
  result.tri_tests = search.tri_tests;
  if (search.tri < 0) {
    NoTriangle(result, kInfinity, true);
    return;
  }
  result.distance = std::sqrt(search.best.dist_sq);
  result.closest_model = search.best.closest;
  result.closest = MxV(R, search.best.closest) + T;
  result.id = model.tri_array[search.tri].id;
  result.tri = search.tri;
  result.feature = search.best.feature;
  result.feature_index = search.best.feature_index;
  for (int k = 0; k < 3; ++k) result.barycentric[k] = search.best.barycentric[k];
  result.farther = false;
  cache.tri = search.tri;
}

bool FiniteQuery(const Mat3& R, const Vec3& T, const Vec3& point) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (!std::isfinite(R[i][j])) return false;
  return detail::IsFinitePoint(T) && detail::IsFinitePoint(point);
}

Real Signed(const PointDistanceResult& nearest, PointSide side) {
  switch (side) {
    case PointSide::Inside:
      return -nearest.distance;
    case PointSide::Outside:
      return nearest.distance;
    case PointSide::OnSurface:
      return 0;
    case PointSide::Undefined:
      break;
  }
  return kNaN;
}

// What a run of points carries for the sign: the last point of the run whose side is known (exactly,
// by the inside test or carried to it), in model coordinates.
struct SideCarry {
  Vec3 p{0, 0, 0};
  PointSide side = PointSide::Undefined;
};

// The warm start and the side carried along a run of a signed batch.
struct SignedRun {
  PointCache cache;
  SideCarry carry;
};

// The signed answer of a finite point in model coordinates. With a carry, a point that the last one's
// side reaches (see SideCarries) takes that side and casts no ray (rays 0); the side is the inside
// test's either way, so the answer is the same.
void SignedDistance(SignedDistanceResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                    const detail::ClosedMeshData& data, const Vec3& p_model, Real max_distance, PointCache& cache,
                    SideCarry* carry = nullptr) {
  PointDistance(result.nearest, R, T, model, p_model, max_distance, cache);
  if (carry != nullptr && (carry->side == PointSide::Inside || carry->side == PointSide::Outside) &&
      result.nearest.tri >= 0 && detail::SideCarries(p_model, result.nearest.distance, carry->p, data.side_slack)) {
    result.side = carry->side;
    result.rays = 0;
  } else {
    const ContainsResult inside = detail::InsideTest(data, p_model);
    result.side = inside.side;
    result.rays = inside.rays;
  }
  result.signed_distance = Signed(result.nearest, result.side);
  if (carry != nullptr) *carry = SideCarry{p_model, result.side};
}

Vec3 Point(const Real* points, std::size_t i) { return Vec3{points[3 * i], points[3 * i + 1], points[3 * i + 2]}; }

void Put3(Real* out, std::size_t i, const Vec3& v) {
  if (out == nullptr) return;
  out[3 * i] = v.x;
  out[3 * i + 1] = v.y;
  out[3 * i + 2] = v.z;
}

void Write(const PointBatchOutput& output, std::size_t i, const PointDistanceResult& r, Real distance) {
  if (output.distance != nullptr) output.distance[i] = distance;
  Put3(output.closest, i, r.closest);
  Put3(output.closest_model, i, r.closest_model);
  if (output.id != nullptr) output.id[i] = r.id;
  if (output.tri != nullptr) output.tri[i] = r.tri;
  if (output.feature != nullptr) output.feature[i] = r.feature;
  if (output.feature_index != nullptr) output.feature_index[i] = r.feature_index;
  Put3(output.barycentric, i, Vec3{r.barycentric[0], r.barycentric[1], r.barycentric[2]});
}

// A batch visits its points in blocks of consecutive points, each block in the order of its points
// along a Morton curve through their bounding box, so that one point's warm start is the closest
// triangle of a point near it and the volumes it reads are the ones the point before it read. The
// order changes no answer (the tie rule), only the work. A block's order is a 64-bit key a point:
// the curve's 45 bits above the point's index in the block, sorted by radix (on the curve's top
// bits, see SortKeys) in scratch of the same size. The blocks being sorted at once, one a thread, hold kBlockPoints points together (16 bytes a
// point: 8 MiB), whatever the batch's size and the thread count.
constexpr int kCurveBits = 15;  // a coordinate's cells along the curve: 2^15
constexpr int kIndexBits = 64 - 3 * kCurveBits;
constexpr std::size_t kBlockPoints = std::size_t(1) << kIndexBits;

// Bits 0 .. 14 of v moved to bits 0, 3, 6, .., 42.
inline std::uint64_t SpreadBits(std::uint64_t v) {
  v &= 0x7fff;
  v = (v | v << 16) & 0x0000ff0000ffULL;
  v = (v | v << 8) & 0x00f00f00f00fULL;
  v = (v | v << 4) & 0x0c30c30c30c3ULL;
  v = (v | v << 2) & 0x249249249249ULL;
  return v;
}

// The cell of x along one axis of the box [lo, lo + 2^15 / scale); NaN and what lies below go to the
// first cell, what lies above to the last.
inline std::uint64_t Cell(Real x, Real lo, Real scale) {
  const Real t = (x - lo) * scale;
  if (!(t > 0)) return 0;
  const Real last = static_cast<Real>((1 << kCurveBits) - 1);
  return t >= last ? static_cast<std::uint64_t>(last) : static_cast<std::uint64_t>(t);
}

// The curve's bits the sort orders by: its top 30, ten cells a coordinate. Finer cells would order
// points closer together than a block's points lie, for three more passes.
constexpr int kSortedBits = 30;
constexpr int kDigitBits = 10;

// Sorts keys[0 .. m − 1] by their top kSortedBits bits (least significant digit first, kDigitBits a
// pass, passes whose digit is the same for every key left out). Returns keys or scratch, whichever
// holds the sorted keys.
std::uint64_t* SortKeys(std::uint64_t* keys, std::uint64_t* scratch, std::size_t m) {
  std::uint64_t* from = keys;
  std::uint64_t* to = scratch;
  constexpr std::uint64_t kDigitMask = (std::uint64_t(1) << kDigitBits) - 1;
  for (int shift = 64 - kSortedBits; shift < 64; shift += kDigitBits) {
    std::size_t start[std::size_t(1) << kDigitBits] = {};
    for (std::size_t j = 0; j < m; ++j) ++start[(from[j] >> shift) & kDigitMask];
    if (start[(from[0] >> shift) & kDigitMask] == m) continue;
    std::size_t sum = 0;
    for (std::size_t& s : start) {
      const std::size_t c = s;
      s = sum;
      sum += c;
    }
    for (std::size_t j = 0; j < m; ++j) to[start[(from[j] >> shift) & kDigitMask]++] = from[j];
    std::swap(from, to);
  }
  return from;
}

// Orders the points [first, first + m) of a block (m <= kBlockPoints) along the curve through the
// box of their finite points: keys[j] & (kBlockPoints − 1) is the offset of the j-th point to visit.
const std::uint64_t* OrderBlock(const Real* points, std::size_t first, std::size_t m, std::uint64_t* keys,
                                std::uint64_t* scratch) {
  Vec3 lo{kInfinity, kInfinity, kInfinity};
  Vec3 hi{-kInfinity, -kInfinity, -kInfinity};
  for (std::size_t j = 0; j < m; ++j) {
    const Vec3 p = Point(points, first + j);
    if (!detail::IsFinitePoint(p)) continue;
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], p[c]);
      hi[c] = std::max(hi[c], p[c]);
    }
  }
  Real scale[3];
  for (int c = 0; c < 3; ++c) {
    // An empty box (no finite point), a flat one, or one too wide to measure puts every point in one cell.
    const Real width = hi[c] - lo[c];
    scale[c] = width > 0 && width < kInfinity ? static_cast<Real>(1 << kCurveBits) / width : 0;
  }
  for (std::size_t j = 0; j < m; ++j) {
    const Vec3 p = Point(points, first + j);
    const std::uint64_t curve = SpreadBits(Cell(p.x, lo.x, scale[0])) | SpreadBits(Cell(p.y, lo.y, scale[1])) << 1 |
                                SpreadBits(Cell(p.z, lo.z, scale[2])) << 2;
    keys[j] = curve << kIndexBits | j;
  }
  return SortKeys(keys, scratch, m);
}

// How far ahead in a block's order the batch asks for a point's coordinates.
constexpr std::size_t kPointsAhead = 8;

inline void PrefetchPoint(const Real* points, std::size_t i) {
#if defined(__GNUC__)
  __builtin_prefetch(points + 3 * i);
#else
  static_cast<void>(points);
  static_cast<void>(i);
#endif
}

// Calls point(i, cache) once for each i in [0, n): block by block, each block in its curve order,
// the cache carried along runs of chain_length points of that order, each run from a default cache.
// A batch on more threads cuts smaller blocks, at least eight a thread, so that a thread the system
// holds back leaves its later blocks to the others.
template <typename Run = PointCache, typename PointFn>
void ForEachPoint(const Real* points, std::size_t n, const PointBatchOptions& options, const PointFn& point) {
  if (n == 0) return;
  const std::size_t chain = options.chain_length == 0 ? 1 : options.chain_length;
  const std::size_t threads =
      options.threads == 1 ? 1 : static_cast<std::size_t>(std::max(1, detail::UsableThreads(options.threads)));
  const std::size_t share = threads == 1 ? n : (n + 8 * threads - 1) / (8 * threads);
  const std::size_t block = std::max(std::size_t(1), std::min(kBlockPoints / threads, share));
  const std::size_t blocks = n / block + (n % block != 0);
  detail::ParallelForOn(options.threads, blocks, [&](std::size_t begin, std::size_t end) {
    // Without the scratch the points are visited in their own order, with the same answers.
    const std::unique_ptr<std::uint64_t[]> keys(new (std::nothrow) std::uint64_t[2 * block]);
    for (std::size_t b = begin; b < end; ++b) {
      const std::size_t first = b * block;
      const std::size_t m = std::min(n, first + block) - first;
      const std::uint64_t* order = keys ? OrderBlock(points, first, m, keys.get(), keys.get() + block) : nullptr;
      Run cache;
      for (std::size_t j = 0; j < m; ++j) {
        if (j % chain == 0) cache = Run{};
        if (order == nullptr) {
          point(first + j, cache);
          continue;
        }
        // The curve's order reads the points far apart in memory: ask for the coordinates of a point
        // a few ahead while this one is answered.
        if (j + kPointsAhead < m) PrefetchPoint(points, first + (order[j + kPointsAhead] & (kBlockPoints - 1)));
        point(first + static_cast<std::size_t>(order[j] & (kBlockPoints - 1)), cache);
      }
    }
  });
}

// Coordinate i of n spread over [lo, hi], both ends exact.
inline Real GridCoordinate(Real lo, Real hi, std::size_t i, std::size_t n) {
  // The blend need not round back to an end (0.003·49/49 is not 0.003): the end planes are the box's
  // faces as given.
  if (i == 0) return lo;
  if (i == n - 1) return hi;
  return (lo * static_cast<Real>(n - 1 - i) + hi * static_cast<Real>(i)) / static_cast<Real>(n - 1);
}

ResultCode CountGrid(const char* caller, std::size_t nx, std::size_t ny, std::size_t nz, std::size_t& count) {
  if (nx == 0 || ny == 0 || nz == 0) {
    std::fprintf(stderr, "PQP Error! %s(): grid shape %zu x %zu x %zu has a side of 0\n", caller, nx, ny, nz);
    return ResultCode::InvalidArgument;
  }
  const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(Real);
  if (nx > limit || ny > limit / nx || nz > limit / (nx * ny)) {
    std::fprintf(stderr, "PQP Error! %s(): grid shape %zu x %zu x %zu has more values than memory can hold\n",
                 caller, nx, ny, nz);
    return ResultCode::InvalidArgument;
  }
  count = nx * ny * nz;
  return ResultCode::Ok;
}

}  // namespace

ResultCode QueryPointDistance(PointDistanceResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                              const Vec3& point, const PointRequest& request, PointCache& cache) {
  if (!AcceptMaxDistance("QueryPointDistance", request.max_distance)) return ResultCode::InvalidArgument;
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  if (!FiniteQuery(R, T, point)) {
    NotFinite(result);
    return ResultCode::Ok;
  }
  PointDistance(result, R, T, model, detail::PointInModel(R, T, point), request.max_distance, cache);
  return ResultCode::Ok;
}

ResultCode CheckClosed(ClosedMesh& closed, const PQP_Model& model) {
  closed = ClosedMesh();
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  for (std::int32_t t = 0; t < model.tri_count; ++t)
    for (const Vec3& c : model.tri_array[t].corner)
      if (!detail::IsFinitePoint(c)) {
        std::fprintf(stderr, "PQP Error! CheckClosed(): triangle %d has a corner that is not finite\n",
                     static_cast<int>(t));
        return ResultCode::InvalidArgument;
      }
  try {
    const detail::EdgeCounts counts = detail::CountOpenEdges(model.tri_array, model.tri_count);
    ClosedMesh checked;
    checked.checked_ = true;
    checked.boundary_edges = counts.boundary;
    checked.non_manifold_edges = counts.non_manifold;
    checked.inconsistent_edges = counts.inconsistent;
    if (!checked.closed()) {
      std::fprintf(stderr, "PQP Error! CheckClosed(): the mesh is %s\n", checked.Reason().c_str());
      closed = std::move(checked);
      return ResultCode::InvalidArgument;
    }
    auto data = std::make_unique<detail::ClosedMeshData>();
    data->model = &model;
    detail::BuildInsideHierarchy(*data, model.tri_array, model.tri_count);
    data->side_slack = detail::SideSlack(model.tri_array, model.tri_count);
    checked.data_ = std::move(data);
    closed = std::move(checked);
  } catch (...) {  // only the arrays' allocations throw here (std::bad_alloc)
    std::fprintf(stderr, "PQP Error! CheckClosed(): out of memory for the edge or hierarchy arrays\n");
    closed = ClosedMesh();
    return ResultCode::OutOfMemory;
  }
  return ResultCode::Ok;
}

ResultCode QueryContains(ContainsResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                         const ClosedMesh& closed, const Vec3& point) {
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  const detail::ClosedMeshData* data = AcceptClosed("QueryContains", closed, model);
  if (data == nullptr) return ResultCode::InvalidArgument;
  if (!FiniteQuery(R, T, point)) {
    result = ContainsResult{};
    return ResultCode::Ok;
  }
  result = detail::InsideTest(*data, detail::PointInModel(R, T, point));
  return ResultCode::Ok;
}

ResultCode QuerySignedDistance(SignedDistanceResult& result, const Mat3& R, const Vec3& T, const PQP_Model& model,
                               const ClosedMesh& closed, const Vec3& point, const PointRequest& request,
                               PointCache& cache) {
  if (!AcceptMaxDistance("QuerySignedDistance", request.max_distance)) return ResultCode::InvalidArgument;
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  const detail::ClosedMeshData* data = AcceptClosed("QuerySignedDistance", closed, model);
  if (data == nullptr) return ResultCode::InvalidArgument;
  if (!FiniteQuery(R, T, point)) {
    NotFinite(result.nearest);
    result.side = PointSide::Undefined;
    result.signed_distance = kNaN;
    result.rays = 0;
    return ResultCode::Ok;
  }
  SignedDistance(result, R, T, model, *data, detail::PointInModel(R, T, point), request.max_distance, cache);
  return ResultCode::Ok;
}

ResultCode PointDistanceBatch(const PQP_Model& model, const Mat3& R, const Vec3& T, const Real* points,
                              std::size_t n, const PointRequest& request, const PointBatchOutput& output,
                              const PointBatchOptions& options) {
  const char* name = "PointDistanceBatch";
  if (!AcceptThreads(name, options.threads) || !AcceptPoints(name, n, points) ||
      !AcceptMaxDistance(name, request.max_distance))
    return ResultCode::InvalidArgument;
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  ForEachPoint(points, n, options, [&](std::size_t i, PointCache& cache) {
    PointDistanceResult r;
    QueryPointDistance(r, R, T, model, Point(points, i), request, cache);
    Write(output, i, r, r.distance);
  });
  return ResultCode::Ok;
}

ResultCode ContainsBatch(const PQP_Model& model, const ClosedMesh& closed, const Mat3& R, const Vec3& T,
                         const Real* points, std::size_t n, PointSide* sides, const PointBatchOptions& options) {
  const char* name = "ContainsBatch";
  if (!AcceptThreads(name, options.threads) || !AcceptPoints(name, n, points)) return ResultCode::InvalidArgument;
  if (n > 0 && sides == nullptr) {
    std::fprintf(stderr, "PQP Error! %s(): %zu points but a null side array\n", name, n);
    return ResultCode::InvalidArgument;
  }
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  const detail::ClosedMeshData* data = AcceptClosed(name, closed, model);
  if (data == nullptr) return ResultCode::InvalidArgument;
  const bool finite_pose = FiniteQuery(R, T, Vec3{0, 0, 0});
  ForEachPoint(points, n, options, [&](std::size_t i, PointCache&) {
    const Vec3 p = Point(points, i);
    sides[i] = finite_pose && detail::IsFinitePoint(p) ? detail::InsideTest(*data, detail::PointInModel(R, T, p)).side
                                                       : PointSide::Undefined;
  });
  return ResultCode::Ok;
}

ResultCode SignedDistanceBatch(const PQP_Model& model, const ClosedMesh& closed, const Mat3& R, const Vec3& T,
                               const Real* points, std::size_t n, const PointRequest& request,
                               const PointBatchOutput& output, const PointBatchOptions& options) {
  const char* name = "SignedDistanceBatch";
  if (!AcceptThreads(name, options.threads) || !AcceptPoints(name, n, points) ||
      !AcceptMaxDistance(name, request.max_distance))
    return ResultCode::InvalidArgument;
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  const detail::ClosedMeshData* data = AcceptClosed(name, closed, model);
  if (data == nullptr) return ResultCode::InvalidArgument;
  ForEachPoint<SignedRun>(points, n, options, [&](std::size_t i, SignedRun& run) {
    SignedDistanceResult r;
    const Vec3 p = Point(points, i);
    if (FiniteQuery(R, T, p)) {
      SignedDistance(r, R, T, model, *data, detail::PointInModel(R, T, p), request.max_distance, run.cache,
                     &run.carry);
    } else {
      NotFinite(r.nearest);
      r.side = PointSide::Undefined;
      r.signed_distance = kNaN;
    }
    Write(output, i, r.nearest, r.signed_distance);
    if (output.side != nullptr) output.side[i] = r.side;
  });
  return ResultCode::Ok;
}

ResultCode GridPointCount(std::size_t nx, std::size_t ny, std::size_t nz, std::size_t& count) {
  return CountGrid("GridPointCount", nx, ny, nz, count);
}

ResultCode SignedDistanceGrid(const PQP_Model& model, const ClosedMesh& closed, const Vec3& lower, const Vec3& upper,
                              std::size_t nx, std::size_t ny, std::size_t nz, Real* out,
                              const PointBatchOptions& options) {
  const char* name = "SignedDistanceGrid";
  std::size_t count = 0;
  if (CountGrid(name, nx, ny, nz, count) != ResultCode::Ok) return ResultCode::InvalidArgument;
  if (out == nullptr) {
    std::fprintf(stderr, "PQP Error! %s(): a null output array\n", name);
    return ResultCode::InvalidArgument;
  }
  if (!detail::IsFinitePoint(lower) || !detail::IsFinitePoint(upper)) {
    std::fprintf(stderr, "PQP Error! %s(): the box's corners must be finite\n", name);
    return ResultCode::InvalidArgument;
  }
  if (!AcceptThreads(name, options.threads)) return ResultCode::InvalidArgument;
  if (!Built(model)) return ResultCode::ModelNotBuilt;
  const detail::ClosedMeshData* data = AcceptClosed(name, closed, model);
  if (data == nullptr) return ResultCode::InvalidArgument;
  const Mat3 R = Identity3();
  const Vec3 T{0, 0, 0};
  detail::ParallelForOn(options.threads, nx * ny, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const Real x = GridCoordinate(lower.x, upper.x, row / ny, nx);
      const Real y = GridCoordinate(lower.y, upper.y, row % ny, ny);
      PointCache cache;
      SideCarry carry;
      for (std::size_t k = 0; k < nz; ++k) {
        const Vec3 p{x, y, GridCoordinate(lower.z, upper.z, k, nz)};
        SignedDistanceResult r;
        SignedDistance(r, R, T, model, *data, p, kInfinity, cache, &carry);
        out[row * nz + k] = r.signed_distance;
      }
    }
  });
  return ResultCode::Ok;
}

}  // namespace pqp
