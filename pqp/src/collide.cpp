#include "pqp/collide.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "box_overlap.h"
#include "tri_contact.h"
#include "wall_clock.h"

namespace pqp {

namespace {

// Largest pair array SizeTo will allocate. Its size in bytes must fit in 32 bits: beyond that the
// allocation fails as out of memory rather than wrapping to a smaller block that the copy and later
// appends would overrun.
constexpr std::int64_t kMaxPairBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t kMaxPairs = kMaxPairBytes / static_cast<std::int64_t>(sizeof(ContactPair));

// One step of the joint descent. (Rn, Tn) place the box frame of model2's node bv2 in the box frame of
// model1's node bv1; the triangles themselves are compared under the query-wide pose in result.R and
// result.T, so every leaf pair sees the same mapped corners whatever path led to it.
void DescendCollision(PQP_CollideResult& result, const Mat3& Rn, const Vec3& Tn, const PQP_Model& model1, int bv1,
                      const PQP_Model& model2, int bv2) {
  const BV& A = model1.bv_array[bv1];
  const BV& B = model2.bv_array[bv2];

  result.bv_tests += 1;
  if (detail::BoxSeparatingAxis(Rn, Tn, A.box_half, B.box_half) != 0) return;

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    const Tri& s = model1.tri_array[-A.link - 1];
    const Tri& u = model2.tri_array[-B.link - 1];
    const Vec3 q0 = MxV(result.R, u.corner[0]) + result.T;
    const Vec3 q1 = MxV(result.R, u.corner[1]) + result.T;
    const Vec3 q2 = MxV(result.R, u.corner[2]) + result.T;
    if (detail::TrianglesIntersect(s.corner[0], s.corner[1], s.corner[2], q0, q1, q2) == 1) result.AddPair(s.id, u.id);
    return;
  }

  // Descend the larger node so both boxes shrink at a similar rate; on a tie the second model's node
  // is split. Size is only evaluated when neither node is a leaf.
  const bool split_first = B.IsLeaf() || (!A.IsLeaf() && A.Size() > B.Size());

  if (split_first) {
    for (int child = A.link; child <= A.link + 1; ++child) {
      const BV& K = model1.bv_array[child];
      const Mat3 R_child = MTxM(K.R, Rn);
      const Vec3 T_child = MTxV(K.R, Tn - K.box_center);
      DescendCollision(result, R_child, T_child, model1, child, model2, bv2);
    }
  } else {
    for (int child = B.link; child <= B.link + 1; ++child) {
      const BV& K = model2.bv_array[child];
      const Mat3 R_child = MxM(Rn, K.R);
      const Vec3 T_child = MxV(Rn, K.box_center) + Tn;
      DescendCollision(result, R_child, T_child, model1, bv1, model2, child);
    }
  }
}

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

ResultCode QueryCollision(PQP_CollideResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2) {
  // The clock starts before anything else, the checks included.
  const detail::WallTime start = detail::ReadWallClock();

  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  result.bv_tests = 0;
  result.tri_tests = 0;
  result.num_pairs = 0;

  // The second model in the first model's coordinates; the leaves compare triangles under this pose.
  result.R = MTxM(R1, R2);
  result.T = MTxV(R1, T2 - T1);

  // The second root's box frame in the first root's box frame. Roots hold model coordinates.
  const BV& A = model1.bv_array[0];
  const BV& B = model2.bv_array[0];
  const Mat3 R_root = MxM(MTxM(A.R, result.R), B.R);
  const Vec3 T_root = MTxV(A.R, MxV(result.R, B.box_center) + result.T - A.box_center);

  DescendCollision(result, R_root, T_root, model1, 0, model2, 0);

  const detail::WallTime end = detail::ReadWallClock();
  result.query_seconds = detail::SecondsBetween(start, end);
  return ResultCode::Ok;
}

}  // namespace pqp
