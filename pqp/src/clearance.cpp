// The clearance query: a joint descent like the distance query's, but against a fixed threshold, so
// it prunes more and stops at the first triangle pair that is closer.
#include "pqp/clearance.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include "collide_internal.h"
#include "distance_internal.h"
#include "tri_distance.h"

namespace pqp {

namespace {

// One search: what it reads, and what it has found so far.
struct ClearanceSearch {
  const PQP_Model& model1;
  const PQP_Model& model2;
  ClearanceResult& result;                              // R, T and clearance set; counters counted as the search goes
  Real lowest = std::numeric_limits<Real>::infinity();  // smallest bound or leaf distance met
};

// The descent below model1's node bv1 and model2's node bv2, whose rectangle frame lies at `node` in
// bv1's. Returns true, with the witness in the result, at the first leaf pair closer than the
// clearance. The split, the frames, the bounds and the nearer-first order are the distance query's,
// but the threshold does not move, so a pair is pruned when its bound reaches the clearance. size1 and
// size2 are the two nodes' Size().
bool DescendClearance(ClearanceSearch& search, const detail::FramePose& node, int bv1, Real size1, int bv2,
                      Real size2) {
  ClearanceResult& result = search.result;
  const BV& A = search.model1.bv_array[bv1];
  const BV& B = search.model2.bv_array[bv2];

  if (A.IsLeaf() && B.IsLeaf()) {
    result.tri_tests += 1;
    const Tri& s = search.model1.tri_array[-A.link - 1];
    const Tri& u = search.model2.tri_array[-B.link - 1];
    Vec3 v[3];
    detail::MapCorners(result.R, result.T, u, v);
    Vec3 P, Q;
    const Real d = detail::TrianglePairDistance(P, Q, s.corner, v);
    if (d < result.clearance) {
      result.below = true;
      result.distance = d;
      result.closest1 = P;
      result.closest2 = Q;
      result.first_id = s.id;
      result.second_id = u.id;
      return true;
    }
    if (d < search.lowest) search.lowest = d;
    return false;
  }

  const bool split_first = detail::SplitFirst(A, B, size1, size2);
  const int first_bv[2] = {split_first ? A.link : bv1, split_first ? A.link + 1 : bv1};
  const int second_bv[2] = {split_first ? bv2 : B.link, split_first ? bv2 : B.link + 1};
  detail::FramePose child[2];
  Real child_size[2];
  detail::ChildPoses(node, split_first ? &search.model1.bv_array[A.link] : &search.model2.bv_array[B.link], split_first,
                     &BV::rect_origin, child, child_size);

  result.bv_tests += 2;
  Real d[2];
  for (int k = 0; k < 2; ++k)
    d[k] = detail::VolumeLowerBound(child[k].R, child[k].T, search.model1.bv_array[first_bv[k]],
                                    search.model2.bv_array[second_bv[k]]);

  // The nearer pair first: the likelier to hold a witness, and so the likelier to end the search.
  const int order[2] = {d[1] < d[0] ? 1 : 0, d[1] < d[0] ? 0 : 1};
  for (int k : order) {
    if (d[k] < result.clearance) {
      if (DescendClearance(search, child[k], first_bv[k], split_first ? child_size[k] : size1, second_bv[k],
                           split_first ? size2 : child_size[k]))
        return true;
    } else if (d[k] < search.lowest) {
      search.lowest = d[k];
    }
  }
  return false;
}

}  // namespace

ResultCode QueryClearance(ClearanceResult& result, const Mat3& R1, const Vec3& T1, const PQP_Model& model1,
                          const Mat3& R2, const Vec3& T2, const PQP_Model& model2, Real clearance) {
  // Written so that a NaN fails it too. No clock is read: this result has no duration to fill.
  if (!(clearance >= 0)) {
    std::fprintf(stderr, "PQP Error! QueryClearance(): clearance must be a number >= 0, got %g\n", clearance);
    return ResultCode::InvalidArgument;
  }
  if (model1.state != ModelState::Built || model2.state != ModelState::Built) return ResultCode::ModelNotBuilt;

  const detail::FramePose relative = detail::RelativePose(R1, T1, R2, T2);
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  result.bv_tests = 0;
  result.tri_tests = 0;
  result.R = relative.R;
  result.T = relative.T;
  result.clearance = clearance;
  result.below = false;
  result.distance = nan;
  result.closest1 = Vec3{nan, nan, nan};
  result.closest2 = Vec3{nan, nan, nan};
  result.first_id = -1;
  result.second_id = -1;

  // A pose with a NaN or an infinity places the second model nowhere: no distance, so no witness (the
  // triangle distance would otherwise fall back on 0 and report a contact that does not exist).
  if (!detail::IsFinitePose(result.R, result.T)) return ResultCode::Ok;

  // Nothing is closer than 0, so at clearance 0 `below` asks whether the meshes touch: the
  // first-contact collision test, its pair the witness at distance 0, its points the triangle
  // distance's for that pair. Without contact, the search below still gives its lower bound.
  std::int32_t contact_bv_tests = 0;
  std::int32_t contact_tri_tests = 0;
  if (clearance == 0) {
    PQP_CollideResult contact;
    const detail::FirstContact first = detail::FindFirstContact(contact, R1, T1, model1, R2, T2, model2);
    if (first.found) {
      const Tri& s = model1.tri_array[first.first_tri];
      const Tri& u = model2.tri_array[first.second_tri];
      Vec3 P, Q;
      detail::PosedTriangleDistance(result.R, result.T, s, u, P, Q);
      result.bv_tests = contact.bv_tests;
      result.tri_tests = contact.tri_tests;
      result.below = true;
      result.distance = 0;
      result.closest1 = P;
      result.closest2 = MTxV(result.R, Q - result.T);
      result.first_id = s.id;
      result.second_id = u.id;
      return ResultCode::Ok;
    }
    contact_bv_tests = contact.bv_tests;
    contact_tri_tests = contact.tri_tests;
  }

  ClearanceSearch search{model1, model2, result};
  const detail::FramePose root =
      detail::RootPose(result.R, result.T, model1.bv_array[0], model2.bv_array[0], &BV::rect_origin);
  if (DescendClearance(search, root, 0, model1.bv_array[0].Size(), 0, model2.bv_array[0].Size())) {
    // The witness points were found in the first model's frame; report the second in its own model's.
    result.closest2 = MTxV(result.R, result.closest2 - result.T);
  } else {
    result.distance = search.lowest;
  }
  result.bv_tests += contact_bv_tests;
  result.tri_tests += contact_tri_tests;
  return ResultCode::Ok;
}

}  // namespace pqp
