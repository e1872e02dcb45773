// Batches of one query kind over many poses, spread over threads by oneTBB.
//
// Every pose's answer is computed by the single query of its kind, without the clock reads that only
// fill its duration, and written to that pose's own slot, so the way the poses are cut into chunks, and the number of threads that run them, changes
// nothing in the output. Distance runs are chunked by whole runs: the warm start passes from pose to
// pose only inside a run, which a single thread walks in order.

#include "pqp/batch.h"

#include <cstdio>

#include "collide_internal.h"
#include "distance_internal.h"
#include "parallel.h"
#include "pqp/clearance.h"
#include "pqp/collide.h"

namespace pqp {
namespace {

bool BothBuilt(const PQP_Model& model1, const PQP_Model& model2) {
  return model1.state == ModelState::Built && model2.state == ModelState::Built;
}

// The checks every batch makes before it looks at its own arguments. Arguments come before the
// models, so that a misuse is reported even on models that are not built yet.
ResultCode CheckCommon(const char* batch, std::size_t n, const PosePair* poses, const void* out, int threads) {
  if (threads < 0) {
    std::fprintf(stderr, "PQP Error! %s(): threads = %d is negative (0 means every core)\n", batch, threads);
    return ResultCode::InvalidArgument;
  }
  if (n > 0 && (poses == nullptr || out == nullptr)) {
    std::fprintf(stderr, "PQP Error! %s(): %zu poses but a null %s array\n", batch, n,
                 poses == nullptr ? "pose" : "answer");
    return ResultCode::InvalidArgument;
  }
  return ResultCode::Ok;
}

// Calls body(begin, end) on disjoint ranges that together cover [0, count), on at most `threads`
// threads (0: every core). One thread, or one item, runs inline on the caller's thread without
// touching the thread pool at all.
template <typename Body>
void ForEachRange(std::size_t count, int threads, const Body& body) {
  detail::ParallelForOn(threads, count, body);
}

// A collision batch: each pose's result handed to store(i, result).
template <typename Store>
ResultCode RunCollideBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                           const CollideRequest& request, const void* out, const BatchOptions& options,
                           const Store& store) {
  const ResultCode common = CheckCommon("CollideBatch", n, poses, out, options.threads);
  if (common != ResultCode::Ok) return common;
  if (request.max_pairs < 0) {
    std::fprintf(stderr, "PQP Error! CollideBatch(): max_pairs = %d is negative (0 counts every pair)\n",
                 static_cast<int>(request.max_pairs));
    return ResultCode::InvalidArgument;
  }
  if (!BothBuilt(model1, model2)) return ResultCode::ModelNotBuilt;

  ForEachRange(n, options.threads, [&](std::size_t begin, std::size_t end) {
    // One result per range: its pair array grows once and is reused by every pose after.
    PQP_CollideResult result;
    for (std::size_t i = begin; i < end; ++i) {
      const PosePair& p = poses[i];
      detail::QueryCollisionUntimed(result, p.R1, p.T1, model1, p.R2, p.T2, model2, request);
      store(i, result);
    }
  });
  return ResultCode::Ok;
}

// A clearance batch: each pose's result handed to store(i, result).
template <typename Store>
ResultCode RunClearanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                             Real clearance, const void* out, const BatchOptions& options, const Store& store) {
  const ResultCode common = CheckCommon("ClearanceBatch", n, poses, out, options.threads);
  if (common != ResultCode::Ok) return common;
  // Written so that a NaN fails it too.
  if (!(clearance >= 0)) {
    std::fprintf(stderr, "PQP Error! ClearanceBatch(): clearance = %g is negative or NaN\n", clearance);
    return ResultCode::InvalidArgument;
  }
  if (!BothBuilt(model1, model2)) return ResultCode::ModelNotBuilt;

  ForEachRange(n, options.threads, [&](std::size_t begin, std::size_t end) {
    ClearanceResult result;
    for (std::size_t i = begin; i < end; ++i) {
      const PosePair& p = poses[i];
      QueryClearance(result, p.R1, p.T1, model1, p.R2, p.T2, model2, clearance);
      store(i, result);
    }
  });
  return ResultCode::Ok;
}

}  // namespace

ResultCode CollideBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                        const CollideRequest& request, std::int32_t* num_pairs, const BatchOptions& options) {
  return RunCollideBatch(model1, model2, poses, n, request, num_pairs, options,
                         [num_pairs](std::size_t i, const PQP_CollideResult& result) { num_pairs[i] = result.num_pairs; });
}

ResultCode CollideBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                        const CollideRequest& request, CollideAnswer* answers, const BatchOptions& options) {
  return RunCollideBatch(model1, model2, poses, n, request, answers, options,
                         [answers](std::size_t i, const PQP_CollideResult& result) {
                           const ContactPair first =
                               result.num_pairs > 0 ? result.pairs[0] : ContactPair{-1, -1};
                           answers[i] = CollideAnswer{result.num_pairs, first, result.bv_tests, result.tri_tests};
                         });
}

ResultCode ClearanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                          Real clearance, std::uint8_t* below, const BatchOptions& options) {
  return RunClearanceBatch(model1, model2, poses, n, clearance, below, options,
                           [below](std::size_t i, const ClearanceResult& result) { below[i] = result.below ? 1 : 0; });
}

ResultCode ClearanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                          Real clearance, ClearanceAnswer* answers, const BatchOptions& options) {
  return RunClearanceBatch(model1, model2, poses, n, clearance, answers, options,
                           [answers](std::size_t i, const ClearanceResult& r) {
                             answers[i] = ClearanceAnswer{r.below,    r.distance, r.closest1, r.closest2,
                                                          r.first_id, r.second_id, r.bv_tests, r.tri_tests};
                           });
}

ResultCode DistanceBatch(const PQP_Model& model1, const PQP_Model& model2, const PosePair* poses, std::size_t n,
                         const DistanceRequest& request, DistanceAnswer* answers, const BatchOptions& options) {
  const ResultCode common = CheckCommon("DistanceBatch", n, poses, answers, options.threads);
  if (common != ResultCode::Ok) return common;
  if (!BothBuilt(model1, model2)) return ResultCode::ModelNotBuilt;
  if (n == 0) return ResultCode::Ok;

  // An index outside its model is the query's cold start, triangle 0; the answers report indices into
  // tri_array, so the start is mapped the same way before the first query reads it.
  const DistanceCache start = detail::ClampedCache(options.start, model1, model2);
  // Runs of one pose each when unchained; otherwise of chain_length poses, the last one shorter.
  const std::size_t run_length = options.chain_length > 1 ? options.chain_length : 1;
  const std::size_t runs = n / run_length + (n % run_length != 0 ? 1 : 0);
  ForEachRange(runs, options.threads, [&](std::size_t first_run, std::size_t end_run) {
    for (std::size_t run = first_run; run < end_run; ++run) {
      const std::size_t begin = run * run_length;
      const std::size_t end = n - begin > run_length ? begin + run_length : n;
      DistanceCache cache = start;
      for (std::size_t i = begin; i < end; ++i) {
        const PosePair& p = poses[i];
        PQP_DistanceReport report;
        detail::QueryDistanceUntimed(report, p.R1, p.T1, model1, p.R2, p.T2, model2, request, cache);
        answers[i] = DistanceAnswer{report.distance,
                                    report.closest1,
                                    report.closest2,
                                    model1.tri_array[cache.first_tri].id,
                                    model2.tri_array[cache.second_tri].id,
                                    cache.first_tri,
                                    cache.second_tri,
                                    report.bv_tests,
                                    report.tri_tests};
      }
    }
  });
  return ResultCode::Ok;
}

}  // namespace pqp
