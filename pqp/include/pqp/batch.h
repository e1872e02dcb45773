// Queries over many poses of one model pair, on every core.
//
// Each batch runs the single query of its kind for every pose pair, spread over threads by oneTBB.
// Every answer is written to its own slot, and every pose's answer depends only on that pose (and, for
// chained distance runs, on the poses before it in its run), so the output is the same, bit for bit,
// at every thread count and equal to a loop of single queries on the caller's thread. Batches read
// the models only; any number of batches and const-model queries may run at once on shared models.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pqp/collide.h"
#include "pqp/distance.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace pqp {

/// One pose of each model: model1 at (R1, T1), model2 at (R2, T2). Its 24 Reals lie in the order R1
/// row by row, T1, R2 row by row, T2, so an array of pose pairs is an array of 24 numbers per pose.
struct PosePair {
  Mat3 R1;
  Vec3 T1;
  Mat3 R2;
  Vec3 T2;
};
static_assert(sizeof(PosePair) == 24 * sizeof(Real), "PosePair must be 24 contiguous Reals");

/// How a batch runs. threads: 0 = every core, 1 = the caller's thread only, n = at most n threads
/// (more than there are cores is allowed). Every batch takes its single query's request and these
/// options, and checks its arguments first, then the models: a negative thread count, or n > 0 with a
/// null pose or answer array, gives InvalidArgument with a message, as do the batch's own arguments
/// below; then ModelNotBuilt. n = 0 with good arguments is Ok.
///
/// start and chain_length are read by the distance batch only: how it seeds each query. Every pose
/// starts from `start` when chain_length is 0 or 1. With chain_length = k > 1 the poses are cut into
/// runs of k consecutive poses (the last may be shorter); each run starts from `start` and carries the
/// warm start from one pose to the next, as a trajectory would, so the answers never depend on the
/// thread count or the order runs execute in. An index of `start` outside its model is taken as 0, as
/// the query takes it, and reported so.
struct BatchOptions {
  int threads = 0;
  DistanceCache start;
  std::size_t chain_length = 1;

  BatchOptions() = default;
  /// Every field as by default but the thread count: BatchOptions{threads}, without a warning for the
  /// fields left out.
  explicit BatchOptions(int thread_count) : threads(thread_count) {}
};

/// Per pose, the number of intersecting pairs the collision query reports under request's pair limit
/// (1 answers yes (1) or no (0), 0 counts every pair), in num_pairs[0 .. n − 1]. InvalidArgument for a
/// negative max_pairs; ModelNotBuilt when either model is not Built; both write nothing. n = 0 is Ok
/// and writes nothing.
ResultCode CollideBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                        const CollideRequest& request, std::int32_t* num_pairs, const BatchOptions& options = {});

/// One pose's collision answer: the number of pairs (under the request's pair limit), the first pair
/// the query reports ({-1, -1} when there is none), and the work done.
struct CollideAnswer {
  std::int32_t num_pairs;
  ContactPair first_pair;
  std::int32_t bv_tests;
  std::int32_t tri_tests;
};

/// CollideBatch above, each pose's whole answer in answers[0 .. n − 1]: what QueryCollision under
/// `request` leaves in its result, to the bit. The same checks, refusals and messages.
ResultCode CollideBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                        const CollideRequest& request, CollideAnswer* answers, const BatchOptions& options = {});

/// Per pose, whether the minimum distance is below `clearance`, or the models touch (1), or not (0),
/// in below[0 .. n − 1], as QueryClearance answers (at clearance 0: whether they touch); the
/// clearance is that query's whole request. InvalidArgument for a negative or NaN clearance;
/// ModelNotBuilt when either model is not Built; both write nothing.
ResultCode ClearanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                          Real clearance, std::uint8_t* below, const BatchOptions& options = {});

/// One pose's clearance answer: the fields of ClearanceResult, closest1 in the first model's
/// coordinates, closest2 in the second's.
struct ClearanceAnswer {
  bool below;
  Real distance;
  Vec3 closest1;
  Vec3 closest2;
  std::int32_t first_id;
  std::int32_t second_id;
  std::int32_t bv_tests;
  std::int32_t tri_tests;
};

/// ClearanceBatch above, each pose's whole answer in answers[0 .. n − 1]: what QueryClearance leaves
/// in its result, to the bit. The same checks, refusals and messages.
ResultCode ClearanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                          Real clearance, ClearanceAnswer* answers, const BatchOptions& options = {});

/// One pose's distance answer: the report's distance and closest points (closest1 in the first
/// model's coordinates, closest2 in the second's), the closest triangles' ids and their indices in
/// tri_array (what a DistanceCache holds), and the work done.
struct DistanceAnswer {
  Real distance;
  Vec3 closest1;
  Vec3 closest2;
  std::int32_t first_id;
  std::int32_t second_id;
  std::int32_t first_tri;
  std::int32_t second_tri;
  std::int32_t bv_tests;
  std::int32_t tri_tests;
};

/// Per pose, the answer of the distance query on const models under `request` (contact_first
/// included), in answers[0 .. n − 1], each query seeded as options' start and chain_length say.
/// ModelNotBuilt when either model is not Built, writing nothing.
ResultCode DistanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                         const DistanceRequest& request, DistanceAnswer* answers, const BatchOptions& options = {});

}  // namespace pqp
