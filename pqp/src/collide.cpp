#include "pqp/collide.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "box_overlap.h"
#include "collide_internal.h"
#include "descent.h"
#include "lanes.h"
#include "wall_clock.h"

namespace pqp {

namespace {

// Largest pair array SizeTo will allocate. Its size in bytes must fit in 32 bits: beyond that the
// allocation fails as out of memory rather than wrapping to a smaller block that the copy and later
// appends would overrun.
constexpr std::int64_t kMaxPairBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMaxPairs = kMaxPairBytes / static_cast<std::int64_t>(sizeof(ContactPair));

}  // namespace

PQP_CollideResult::~PQP_CollideResult() { delete[] pairs; }

void PQP_CollideResult::AddPair(std::int32_t first_id, std::int32_t second_id) {
  if (num_pairs >= pair_capacity) {
    // Grow in 64 bits: doubling a capacity near the int32 limit must fail as out of memory, not wrap
    // to a negative request that SizeTo would refuse and the store below would then overrun.
    const std::int64_t grown = static_cast<std::int64_t>(pair_capacity) * 2 + 8;
    if (grown > std::numeric_limits<std::int32_t>::max()) throw std::bad_alloc();
    SizeTo(static_cast<std::int32_t>(grown));
  }
  pairs[num_pairs].first_id = first_id;
  pairs[num_pairs].second_id = second_id;
  num_pairs += 1;
}

void PQP_CollideResult::SizeTo(std::int32_t n) {
  if (n < num_pairs) {
    std::fprintf(stderr, "PQP Error: Internal error in 'PQP_CollideResult::SizeTo(int n)'\n");
    std::fprintf(stderr, "       n = %d, but num_pairs = %d\n", static_cast<int>(n), static_cast<int>(num_pairs));
    return;
  }
  if (n > kMaxPairs) throw std::bad_alloc();

  // Allocate before releasing anything: if new[] throws, the result keeps its array and its pairs.
  ContactPair* grown = new ContactPair[static_cast<std::size_t>(n)];
  for (std::int32_t i = 0; i < num_pairs; ++i) grown[i] = pairs[i];
  delete[] pairs;
  pairs = grown;
  pair_capacity = n;
}

namespace {

// The collision query's first steps, as far as models far apart need them: the relative pose, written
// to (R_rel, T_rel) as RelativePose forms it, and whether the roots' boxes are apart along A0 or B0,
// the first two axes of BoxSeparatingAxis, at the root pose RootPose(R_rel, T_rel, A, B,
// &BV::box_center). Each of the two axes reads only a part of the root pose, A0 row 0 of its R and
// T.x, B0 column 0 of its R and all of T; only those parts are formed, and B0's only when A0 has not
// decided. Each element comes out of the same products, summed in the same order, as RootPose's MxM,
// MTxM and MTxV form it (a product of two numbers has the same bits either way round), so the verdict
// is the full test's. False: neither axis separates the boxes, and the full test on the full pose
// decides. The poses are all read before (R_rel, T_rel) is written, so a caller may pass the result's
// own relative pose back in as one of them.
#if PQP_LANES_SSE2

using detail::Lanes;

[[gnu::always_inline]] inline Lanes Pair(const Real* p) { return _mm_loadu_pd(p); }
// Lane 0, or lane 1, of x in both lanes.
[[gnu::always_inline]] inline Lanes Low(Lanes x) { return _mm_unpacklo_pd(x, x); }
[[gnu::always_inline]] inline Lanes High(Lanes x) { return _mm_unpackhi_pd(x, x); }

// Two lanes form two elements' sums side by side, neighbours in a row or in a column of a matrix, or
// two components of a vector; an element left over is formed on its own.
bool RelativePoseAndRootsApart(const Mat3& R1, const Vec3& T1, const Mat3& R2, const Vec3& T2, const BV& A, const BV& B,
                               Mat3& R_rel, Vec3& T_rel) {
  using detail::Broadcast;
  using detail::Lane0;
  using detail::Lane1;

  // MTxM(R1, R2): row i is the sum over k of R1[k][i] times row k of R2.
  const Lanes p0 = Pair(R1[0]), p1 = Pair(R1[1]), p2 = Pair(R1[2]);  // (R1[k][0], R1[k][1])
  const Lanes q0 = Pair(R2[0]), q1 = Pair(R2[1]), q2 = Pair(R2[2]);  // (R2[k][0], R2[k][1])
  const Lanes row0 = Low(p0) * q0 + Low(p1) * q1 + Low(p2) * q2;     // (R[0][0], R[0][1])
  const Lanes row1 = High(p0) * q0 + High(p1) * q1 + High(p2) * q2;  // (R[1][0], R[1][1])
  const Lanes row2 = Broadcast(R1[0][2]) * q0 + Broadcast(R1[1][2]) * q1 + Broadcast(R1[2][2]) * q2;
  // (R[0][2], R[1][2]): column 2, the sum over k of (R1[k][0], R1[k][1]) times R2[k][2].
  const Lanes col2 = p0 * Broadcast(R2[0][2]) + p1 * Broadcast(R2[1][2]) + p2 * Broadcast(R2[2][2]);
  const Real R22 = R1[0][2] * R2[0][2] + R1[1][2] * R2[1][2] + R1[2][2] * R2[2][2];
  // MTxV(R1, T2 - T1).
  const Lanes d01 = Pair(&T2.x) - Pair(&T1.x);
  const Real d2 = T2.z - T1.z;
  const Lanes T01 = p0 * Low(d01) + p1 * High(d01) + p2 * Broadcast(d2);
  const Real T2_rel = R1[0][2] * Lane0(d01) + R1[1][2] * Lane1(d01) + R1[2][2] * d2;

  _mm_storeu_pd(&R_rel[0][0], row0);
  _mm_storel_pd(&R_rel[0][2], col2);
  _mm_storeu_pd(&R_rel[1][0], row1);
  _mm_storeh_pd(&R_rel[1][2], col2);
  _mm_storeu_pd(&R_rel[2][0], row2);
  R_rel[2][2] = R22;
  _mm_storeu_pd(&T_rel.x, T01);
  T_rel.z = T2_rel;

  // Row 0 of MTxM(A.R, R_rel), then row 0 of the root's R: that row times B.R.
  const Real a00 = A.R[0][0], a10 = A.R[1][0], a20 = A.R[2][0];
  const Lanes m0 = Broadcast(a00) * row0 + Broadcast(a10) * row1 + Broadcast(a20) * row2;  // (M[0][0], M[0][1])
  const Real m02 = a00 * Lane0(col2) + a10 * Lane1(col2) + a20 * R22;
  const Lanes root_row0 = Low(m0) * Pair(B.R[0]) + High(m0) * Pair(B.R[1]) + Broadcast(m02) * Pair(B.R[2]);
  const Real root_R02 = Lane0(m0) * B.R[0][2] + Lane1(m0) * B.R[1][2] + m02 * B.R[2][2];
  // MxV(R_rel, B.box_center) + T_rel - A.box_center, then its A0 component, T.x of the root pose.
  const Vec3& c = B.box_center;
  const Lanes offset01 = _mm_unpacklo_pd(row0, row1) * Broadcast(c.x) + _mm_unpackhi_pd(row0, row1) * Broadcast(c.y) +
                         col2 * Broadcast(c.z) + T01 - Pair(&A.box_center.x);
  const Real offset2 = Lane0(row2) * c.x + Lane1(row2) * c.y + R22 * c.z + T2_rel - A.box_center.z;
  const Real root_T0 = a00 * Lane0(offset01) + a10 * Lane1(offset01) + a20 * offset2;
  if (detail::SeparatedAlongA0(Vec3{Lane0(root_row0), Lane1(root_row0), root_R02}, root_T0, A.box_half, B.box_half))
    return true;

  // Rows 1 and 2 of MTxM(A.R, R_rel), in lanes over the rows: column j is the sum over k of
  // (A.R[k][1], A.R[k][2]) times R_rel[k][j]. Then column 0 of the root's R and its T, rows 1 and 2.
  const Lanes a0 = Pair(&A.R[0][1]), a1 = Pair(&A.R[1][1]), a2 = Pair(&A.R[2][1]);
  const Lanes m12_0 = a0 * Low(row0) + a1 * Low(row1) + a2 * Low(row2);
  const Lanes m12_1 = a0 * High(row0) + a1 * High(row1) + a2 * High(row2);
  const Lanes m12_2 = a0 * Low(col2) + a1 * High(col2) + a2 * Broadcast(R22);
  const Lanes root_col0_12 = m12_0 * Broadcast(B.R[0][0]) + m12_1 * Broadcast(B.R[1][0]) + m12_2 * Broadcast(B.R[2][0]);
  const Lanes root_T12 = a0 * Low(offset01) + a1 * High(offset01) + a2 * Broadcast(offset2);
  return detail::SeparatedAlongB0(Vec3{Lane0(root_row0), Lane0(root_col0_12), Lane1(root_col0_12)},
                                  Vec3{root_T0, Lane0(root_T12), Lane1(root_T12)}, A.box_half, B.box_half);
}

#else

bool RelativePoseAndRootsApart(const Mat3& R1, const Vec3& T1, const Mat3& R2, const Vec3& T2, const BV& A, const BV& B,
                               Mat3& R_rel, Vec3& T_rel) {
  const detail::FramePose relative = detail::RelativePose(R1, T1, R2, T2);
  R_rel = relative.R;
  T_rel = relative.T;

  const Mat3& R = relative.R;
  // Row i of MTxM(A.R, R) is Rᵀ times column i of A.R; row 0 of the root's R is B.Rᵀ times its row 0.
  const Vec3 M_row0 = MTxV(R, Column(A.R, 0));
  const Vec3 root_row0 = MTxV(B.R, M_row0);
  const Vec3 offset = MxV(R, B.box_center) + relative.T - A.box_center;
  const Real root_T0 = Dot(Column(A.R, 0), offset);
  if (detail::SeparatedAlongA0(root_row0, root_T0, A.box_half, B.box_half)) return true;

  const Vec3 B_col0 = Column(B.R, 0);
  const Vec3 root_col0 = {root_row0.x, Dot(MTxV(R, Column(A.R, 1)), B_col0), Dot(MTxV(R, Column(A.R, 2)), B_col0)};
  const Vec3 root_T = {root_T0, Dot(Column(A.R, 1), offset), Dot(Column(A.R, 2), offset)};
  return detail::SeparatedAlongB0(root_col0, root_T, A.box_half, B.box_half);
}

#endif  // PQP_LANES_SSE2

// The descent from the root pair on, once its boxes are not apart along A0 or B0: the root pose formed
// in full from the relative pose in result, the full box test on it, and everything below. Out of
// line, so that a query of models far apart does not save and restore the registers the descent uses.
[[gnu::noinline]] void DescendFromRoots(PQP_CollideResult& result, const PQP_Model& model1, const PQP_Model& model2,
                                        std::int32_t max_pairs) {
  const detail::FramePose root =
      detail::RootPose(result.R, result.T, model1.bv_array[0], model2.bv_array[0], &BV::box_center);
  detail::NoProbe probe;
  detail::DescendCollision(result, root, model1, 0, model2, 0, max_pairs, probe);
}

// Both collision queries after their argument checks, on Built models: pairs, counters and relative
// pose, the first max_pairs pairs only when max_pairs > 0.
void FindContacts(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1, const Mat3& R2,
                  const Vec3& T2, const PQP_Model& model2, std::int32_t max_pairs) {
  result.bv_tests = 0;
  result.tri_tests = 0;
  result.num_pairs = 0;

  // The second model in the first model's coordinates, which the leaves compare triangles under, and
  // the root pair's box test as far as models far apart need it, counted as the descent counts it.
  if (RelativePoseAndRootsApart(R1, T1, R2, T2, model1.bv_array[0], model2.bv_array[0], result.R, result.T)) {
    result.bv_tests = 1;
    return;
  }
  DescendFromRoots(result, model1, model2, max_pairs);
}

}  // namespace

namespace detail {

ResultCode QueryCollisionUntimed(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                 const Mat3& R2, const Vec3& T2, const PQP_Model& model2) {
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  FindContacts(result, R1, T1, model1, R2, T2, model2, 0);
  return ResultCode::Ok;
}

ResultCode QueryCollisionUntimed(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                                 const Mat3& R2, const Vec3& T2, const PQP_Model& model2,
                                 const CollideRequest& request) {
  if (request.max_pairs < 0) {
    std::fprintf(stderr, "PQP Error! QueryCollision(): max_pairs must be >= 0, got %d\n",
                 static_cast<int>(request.max_pairs));
    return ResultCode::InvalidArgument;
  }
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  FindContacts(result, R1, T1, model1, R2, T2, model2, request.max_pairs);
  return ResultCode::Ok;
}

}  // namespace detail

ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2) {
  // The clock starts before anything else, the checks included.
  const detail::WallTime start = detail::ReadWallClock();
  const ResultCode code = detail::QueryCollisionUntimed(result, R1, T1, model1, R2, T2, model2);
  if (code != ResultCode::Ok) return code;
  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2, const CollideRequest& request) {
  // The result has a duration to fill, so this query reads the clock as the full one does.
  const detail::WallTime start = detail::ReadWallClock();
  const ResultCode code = detail::QueryCollisionUntimed(result, R1, T1, model1, R2, T2, model2, request);
  if (code != ResultCode::Ok) return code;
  result.query_seconds = detail::SecondsBetween(start, detail::ReadWallClock());
  return ResultCode::Ok;
}

}  // namespace pqp
