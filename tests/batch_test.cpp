// The batches against a loop of single queries on the caller's thread: the same answers, bit for bit,
// at every thread count, on the shipped meshes at the viewer's poses, random ones and poses that are
// not finite; chained distance runs against a serial chained loop; and the misuses each batch refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "answer_bytes.h"
#include "collide_internal.h"
#include "distance_internal.h"
#include "expect.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "scenes.h"
#include "stderr_capture.h"

using namespace pqp;
using pqp::mesh::ObjModel;

namespace {

// The batch tests run through these counts against one expected answer computed serially, so a
// result that depends on how poses are shared out among threads shows up as a mismatch. 0 is a
// valid count here; a negative one is refused, as the misuse table below checks.
const int kThreadCounts[] = {1, 2, 7, 16, 0};

// Loaded on the first call and kept for the rest of the program, so the tests share one built
// model. It is handed out const: the queries used on it keep their warm start in a caller's cache,
// and a test that lets a query write closest_tri into a model loads its own copy. The dereference
// needs the load to have succeeded.
const ObjModel& Bunny() {
  static const std::unique_ptr<ObjModel> mesh = LoadShippedMesh("bunny.obj");
  return *mesh;
}

const ObjModel& Teapot() {
  static const std::unique_ptr<ObjModel> mesh = LoadShippedMesh("wt_teapot.obj");
  return *mesh;
}

// The scene helpers and the batch interface have separate pose types, which is why the batch one
// is spelled pqp::PosePair throughout. The fields are copied in the order R1, T1, R2, T2, first
// model before second.
pqp::PosePair ToBatchPose(const PosePair& p) { return pqp::PosePair{p.R1, p.T1, p.R2, p.T2}; }

// The viewer's cycle (the meshes apart, touching and passing through each other), random poses around
// it, and poses that are not finite at scattered places, one of them first.
std::vector<pqp::PosePair> TestPoses() {
  constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
  constexpr Real kInf = std::numeric_limits<Real>::infinity();
  std::vector<pqp::PosePair> poses;
  for (const PosePair& p : ViewerPoseSweep(48)) poses.push_back(ToBatchPose(p));
  // A fixed seed gives the same poses on each run with a given standard library, so a failing pose
  // index can be reproduced.
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<Real> offset(-0.06, 0.06);
  for (int i = 0; i < 24; ++i) {
    // The draws sit inside braced lists, which C++ evaluates left to right, so the order in which
    // the generator is used is fixed: first rotation, first offset, second rotation, second
    // offset. Passing the same draws as ordinary function arguments would leave that order to the
    // compiler.
    poses.push_back(pqp::PosePair{RandomRotation(rng), Vec3{offset(rng), offset(rng), offset(rng)}, RandomRotation(rng),
                                  Vec3{offset(rng), offset(rng), offset(rng)}});
  }
  // The three broken poses are copies of finite ones, taken before any insertion moves the
  // indices. Each has one bad component, in a translation, a rotation and the other model's
  // translation, so a check that looked at just one of these would miss the others.
  pqp::PosePair nan_translation = poses[10];
  nan_translation.T1.y = kNaN;
  pqp::PosePair nan_rotation = poses[30];
  nan_rotation.R2[1][2] = kNaN;
  pqp::PosePair infinite = poses[50];
  infinite.T2.x = kInf;
  // Inserting from the back to the front keeps the later insertion points meaningful. The infinite
  // pose goes in at 61 and is pushed along by the three insertions before it to 64; likewise the
  // bad rotation ends at 29 and the bad translation at 6, with its second copy at 0. Tests below
  // rely on index 0 being not finite and index 1 being the first viewer pose.
  poses.insert(poses.begin() + 61, infinite);
  poses.insert(poses.begin() + 27, nan_rotation);
  poses.insert(poses.begin() + 5, nan_translation);
  poses.insert(poses.begin(), nan_translation);
  return poses;
}

// Built once and shared, so the index printed by a failing test means the same pose in the other
// tests that use this list.
const std::vector<pqp::PosePair>& Poses() {
  static const std::vector<pqp::PosePair> poses = TestPoses();
  return poses;
}

// ---- the single queries, one pose after another on this thread ----------------------------------

std::vector<std::int32_t> SerialCollide(const std::vector<pqp::PosePair>& poses, std::int32_t max_pairs) {
  std::vector<std::int32_t> out;
  for (const pqp::PosePair& p : poses) {
    // A fresh result for each pose, so that nothing left from the previous query can reach the
    // count taken below.
    PQP_CollideResult result;
    EXPECT_EQ(pqp::QueryCollision(result, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), CollideRequest{max_pairs}),
              ResultCode::Ok);
    out.push_back(result.num_pairs);
  }
  return out;
}

std::vector<std::uint8_t> SerialClearance(const std::vector<pqp::PosePair>& poses, Real clearance) {
  std::vector<std::uint8_t> out;
  for (const pqp::PosePair& p : poses) {
    ClearanceResult result;
    EXPECT_EQ(pqp::QueryClearance(result, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), clearance), ResultCode::Ok);
    // Stored as 1 or 0 in a byte, the form the batch writes, so the two vectors can be compared
    // directly.
    out.push_back(result.below ? 1 : 0);
  }
  return out;
}

// Builds from a single query the record a batch writes for one pose. The triangle indices come
// from the cache as the query left it, and the ids are looked up through those indices, so the
// cache must come from a query on Bunny first and Teapot second, and must hold indices inside both
// models.
DistanceAnswer AnswerOf(const PQP_DistanceReport& report, const DistanceCache& cache) {
  return DistanceAnswer{report.distance,
                        report.closest1,
                        report.closest2,
                        Bunny().tri_array[cache.first_tri].id,
                        Teapot().tri_array[cache.second_tri].id,
                        cache.first_tri,
                        cache.second_tri,
                        report.bv_tests,
                        report.tri_tests};
}

// Runs of `chain` poses (1 when chain is 0), each from `start`, the cache carried along a run.
std::vector<DistanceAnswer> SerialDistance(const std::vector<pqp::PosePair>& poses, std::size_t chain,
                                           DistanceCache start = {}, Real rel_tol = 0, Real abs_tol = 0) {
  // A run length of 0 means unchained, the same as 1. Setting it here also keeps the remainder
  // below from dividing by zero.
  if (chain == 0) chain = 1;
  std::vector<DistanceAnswer> out;
  DistanceCache cache = start;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // Starts a new run. With chain 3 the cache is reset at poses 0, 3 and 6, while poses 1 and 2
    // go on from what the pose before left; with a chain at least as long as the list, the reset
    // happens at pose 0 alone.
    if (i % chain == 0) cache = start;
    const pqp::PosePair& p = poses[i];
    PQP_DistanceReport report;
    // The cache goes in as the warm start and comes out holding the triangles of this answer,
    // which is what carries a run from one pose to the next.
    EXPECT_EQ(pqp::QueryDistance(report, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), rel_tol, abs_tol, cache),
              ResultCode::Ok);
    out.push_back(AnswerOf(report, cache));
  }
  return out;
}

// Compares the bytes and not the values. A NaN equals an identical NaN, which == would deny and so
// fail the poses that are not finite, and 0.0 differs from -0.0, which == would let pass.
bool SameBits(Real a, Real b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult SameAnswer(const DistanceAnswer& actual, const DistanceAnswer& expected) {
  // Reports the first field that differs and stops, so the message names one cause. The distance
  // and points are compared by bits, the rest as integers.
  if (!SameBits(actual.distance, expected.distance))
    return ::testing::AssertionFailure() << "distance " << actual.distance << " != " << expected.distance;
  for (const auto& [name, a, e] : {std::make_tuple("closest1", actual.closest1, expected.closest1),
                                   std::make_tuple("closest2", actual.closest2, expected.closest2)}) {
    const ::testing::AssertionResult same = ExpectSameBits(a, e);
    if (!same) return ::testing::AssertionFailure() << name << ": " << same.message();
  }
  // The test counts are part of the comparison, so two answers with the same distance still differ
  // if the search took another amount of work to get there. This is what lets the tests notice a
  // wrong warm start that happens to reach the right distance.
  const std::int32_t actual_ints[] = {actual.first_id,   actual.second_id, actual.first_tri,
                                      actual.second_tri, actual.bv_tests,  actual.tri_tests};
  const std::int32_t expected_ints[] = {expected.first_id,   expected.second_id, expected.first_tri,
                                        expected.second_tri, expected.bv_tests,  expected.tri_tests};
  // These names and the two arrays above must keep the same order and length, since the loop walks
  // all three with one index up to 6.
  const char* names[] = {"first_id", "second_id", "first_tri", "second_tri", "bv_tests", "tri_tests"};
  for (int k = 0; k < 6; ++k) {
    if (actual_ints[k] != expected_ints[k])
      return ::testing::AssertionFailure() << names[k] << " " << actual_ints[k] << " != " << expected_ints[k];
  }
  return ::testing::AssertionSuccess();
}

void ExpectSameAnswers(const std::vector<DistanceAnswer>& actual, const std::vector<DistanceAnswer>& expected) {
  // A fatal failure in a helper returns from the helper and not from the calling test. Here that
  // is enough: it keeps the loop from reading past the end of the shorter vector.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_TRUE(SameAnswer(actual[i], expected[i])) << "pose " << i;
}

// The distance batch's options: the warm start, the run length and the thread count.
BatchOptions DistanceOptions(DistanceCache start, std::size_t chain_length, int threads) {
  // The thread count is the first member and is set by the braces; the other two are set by name,
  // so they do not depend on the order of the members.
  BatchOptions options{threads};
  options.start = start;
  options.chain_length = chain_length;
  return options;
}

std::vector<DistanceAnswer> Batch(const std::vector<pqp::PosePair>& poses, const BatchOptions& options,
                                  const DistanceRequest& request = {}) {
  // Sized before the call because the batch writes through a plain pointer, one slot per pose. A
  // refused call is recorded as a non-fatal failure and the default answers are still returned, so
  // the comparison that follows will usually fail as well.
  std::vector<DistanceAnswer> out(poses.size());
  EXPECT_EQ(DistanceBatch(Bunny(), Teapot(), poses.data(), poses.size(), request, out.data(), options),
            ResultCode::Ok);
  return out;
}

// ---- answers equal to the single queries ---------------------------------------------------------

TEST(CollideBatch, CountsAsThePairLimitedQueryAtEveryThreadCount) {
  const std::vector<pqp::PosePair>& poses = Poses();
  // 0 stands for no limit, 1 stops at the first contact, and 7 lies between, where a query can
  // stop partway through its contacts.
  for (const std::int32_t max_pairs : {0, 1, 7}) {
    SCOPED_TRACE("max_pairs " + std::to_string(max_pairs));
    const std::vector<std::int32_t> expected = SerialCollide(poses, max_pairs);
    // The poses must exercise the limit: some apart, some with more pairs than any limit tried.
    int apart = 0, many = 0;
    // A limited count that reaches max_pairs shows the limit took effect. Without a limit the bar
    // is 8, one more than the largest limit tried, so at least one pose has enough pairs for each
    // of the limits to cut it short.
    for (std::int32_t count : expected) apart += count == 0, many += count >= (max_pairs == 0 ? 8 : max_pairs);
    EXPECT_GT(apart, 0);
    EXPECT_GT(many, 0);
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      // Filled with -7, which no count can be, so a slot the batch skipped cannot pass for an
      // answer.
      std::vector<std::int32_t> counts(poses.size(), -7);
      ASSERT_EQ(CollideBatch(Bunny(), Teapot(), poses.data(), poses.size(), CollideRequest{max_pairs}, counts.data(),
                             BatchOptions{threads}),
                ResultCode::Ok);
      EXPECT_EQ(counts, expected);
    }
  }
}

TEST(ClearanceBatch, AnswersAsTheClearanceQueryAtEveryThreadCount) {
  const std::vector<pqp::PosePair>& poses = Poses();
  // 0 is the edge of the accepted range; the other values widen the margin until poses that were
  // clear begin to answer 1.
  for (const Real clearance : {0.0, 0.002, 0.01, 0.03}) {
    SCOPED_TRACE("clearance " + std::to_string(clearance));
    const std::vector<std::uint8_t> expected = SerialClearance(poses, clearance);
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      // 7 is neither of the two answers, so a slot left unwritten fails the comparison.
      std::vector<std::uint8_t> below(poses.size(), 7);
      ASSERT_EQ(
          ClearanceBatch(Bunny(), Teapot(), poses.data(), poses.size(), clearance, below.data(), BatchOptions{threads}),
          ResultCode::Ok);
      EXPECT_EQ(below, expected);
    }
  }
  // Between them the clearances tried answer both ways on these poses, and 0 answers whether the
  // models touch, as the first-contact collision batch does.
  const std::vector<std::uint8_t> tight = SerialClearance(poses, 0.002);
  // The tight clearance must leave some pose clear and the loose one must catch some pose. Without
  // both, a batch that wrote one constant answer could pass the loop above.
  const std::vector<std::uint8_t> loose = SerialClearance(poses, 0.03);
  EXPECT_NE(std::count(tight.begin(), tight.end(), 0), 0);
  EXPECT_NE(std::count(loose.begin(), loose.end(), 1), 0);
  const std::vector<std::uint8_t> zero = SerialClearance(poses, 0);
  std::vector<std::int32_t> touching(poses.size(), 7);
  // With max_pairs 1 a count can be just 0 or 1, the same values as the clearance flags, so the
  // flags need no more than widening to be compared. The options are left out here, which also
  // exercises their defaults.
  ASSERT_EQ(CollideBatch(Bunny(), Teapot(), poses.data(), poses.size(), CollideRequest{1}, touching.data()),
            ResultCode::Ok);
  EXPECT_EQ(std::vector<std::int32_t>(zero.begin(), zero.end()), touching);
  // Both answers must occur, or the equality above would hold between two constant vectors and
  // show nothing.
  EXPECT_NE(std::count(zero.begin(), zero.end(), 1), 0);
  EXPECT_NE(std::count(zero.begin(), zero.end(), 0), 0);
}

TEST(DistanceBatch, EachPoseFromTheStartAsTheCacheQueryAtEveryThreadCount) {
  const std::vector<pqp::PosePair>& poses = Poses();
  struct StartCase {
    const char* name;
    DistanceCache start;
    Real rel_tol, abs_tol;
  };
  // The warm start names triangles away from index 0, so a batch that ignored options.start would
  // do different work and differ in the test counts. The tolerances case checks that the request
  // reaches the query too.
  const StartCase cases[] = {
      {"cold start, exact", {0, 0}, 0, 0},
      {"warm start elsewhere, exact", {1234, 567}, 0, 0},
      {"cold start, tolerances", {0, 0}, 0.1, 0.001},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DistanceAnswer> expected = SerialDistance(poses, 1, c.start, c.rel_tol, c.abs_tol);
    // Lengths 0 and 1 must both leave the poses unchained, so both are held to the same serial
    // answers.
    for (const std::size_t chain : {std::size_t{0}, std::size_t{1}}) {
      for (const int threads : kThreadCounts) {
        SCOPED_TRACE("chain " + std::to_string(chain) + ", threads " + std::to_string(threads));
        ExpectSameAnswers(Batch(poses, DistanceOptions(c.start, chain, threads), DistanceRequest{c.rel_tol, c.abs_tol}),
                          expected);
      }
    }
  }
}

TEST(DistanceBatch, ChainedRunsAsASerialChainedLoopAtEveryThreadCountAndLength) {
  const std::vector<pqp::PosePair>& poses = Poses();
  // Covers short runs, a long run, one run over the whole list, and a length five past its end,
  // which must behave as a single run and not read beyond the last pose. Threads may share out
  // whole runs but cannot split one without changing its warm starts.
  for (const std::size_t chain : {std::size_t{3}, std::size_t{64}, poses.size(), poses.size() + 5}) {
    SCOPED_TRACE("chain " + std::to_string(chain));
    const std::vector<DistanceAnswer> expected = SerialDistance(poses, chain);
    for (const int threads : kThreadCounts) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      ExpectSameAnswers(Batch(poses, DistanceOptions({}, chain, threads)), expected);
    }
  }
  // Chaining is not a no-op on these poses: a warm start does less work than a cold one somewhere.
  const std::vector<DistanceAnswer> cold = SerialDistance(poses, 1);
  const std::vector<DistanceAnswer> warm = SerialDistance(poses, poses.size());
  bool differs = false;
  // Compared by tri_tests, since a warm start changes the work done to find the distance. If no
  // pose differed, the chained comparisons above could not tell a carried cache from a dropped
  // one.
  for (std::size_t i = 0; i < poses.size(); ++i) differs = differs || cold[i].tri_tests != warm[i].tri_tests;
  EXPECT_TRUE(differs);
}

// The viewer's frames carry closest_tri in the models from one frame to the next; one chained run
// over the cycle, from the cold start EndModel leaves, must give every frame's answer.
TEST(DistanceBatch, OneRunOverTheCycleAnswersAsTheViewersFrames) {
  std::vector<pqp::PosePair> poses;
  for (const PosePair& p : ViewerPoseSweep(160)) poses.push_back(ToBatchPose(p));
  // Separate copies of the meshes, because the query form used below keeps its warm start inside
  // the models, and the shared ones are const.
  std::unique_ptr<ObjModel> first = LoadShippedMesh("bunny.obj");
  std::unique_ptr<ObjModel> second = LoadShippedMesh("wt_teapot.obj");
  std::vector<DistanceAnswer> batch(poses.size());
  // Run before the frame loop, while the models are still as they were loaded. A chain as long as
  // the list makes it one run, matching a viewer that never resets its start.
  ASSERT_EQ(DistanceBatch(*first, *second, poses.data(), poses.size(), DistanceRequest{}, batch.data(),
                          DistanceOptions({}, poses.size(), 0)),
            ResultCode::Ok);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const pqp::PosePair& p = poses[i];
    PQP_DistanceReport report;
    // This form takes no cache: it starts from each model's closest_tri and leaves the new pair
    // there, so the loop has to visit the poses in order.
    ASSERT_EQ(pqp::QueryDistance(report, p.R1, p.T1, *first, p.R2, p.T2, *second, 0, 0), ResultCode::Ok);
    // The models hold pointers where the batch reports indices; subtracting tri_array turns one
    // into the other. This must be read before the next query moves the pointers.
    const DistanceAnswer frame{report.distance,
                               report.closest1,
                               report.closest2,
                               first->closest_tri->id,
                               second->closest_tri->id,
                               static_cast<std::int32_t>(first->closest_tri - first->tri_array),
                               static_cast<std::int32_t>(second->closest_tri - second->tri_array),
                               report.bv_tests,
                               report.tri_tests};
    EXPECT_TRUE(SameAnswer(batch[i], frame)) << "frame " << i;
  }
}

TEST(DistanceBatch, AStartOutsideTheModelsIsTheColdStart) {
  const std::vector<pqp::PosePair>& poses = Poses();
  for (const std::size_t chain : {std::size_t{1}, std::size_t{3}}) {
    const BatchOptions cold = DistanceOptions({}, chain, 0);
    // One index just below the first triangle and one just past the last, since valid indices run
    // from 0 to tri_count - 1. Either end getting through would read outside the triangle array.
    const BatchOptions outside = DistanceOptions(DistanceCache{-1, Teapot().tri_count}, chain, 0);
    const std::vector<DistanceAnswer> expected = Batch(poses, cold);
    ExpectSameAnswers(Batch(poses, outside), expected);
    // The poses that are not finite keep the start, reported as the index it stands for.
    EXPECT_EQ(expected[0].first_tri, 0);
    // Pose 0 is one of those that are not finite, so no search replaces its start and the slot
    // shows what the start was turned into. With the outside start, -1 and tri_count must
    // therefore come back as 0 and 0.
    EXPECT_EQ(expected[0].second_tri, 0);
    EXPECT_TRUE(std::isnan(expected[0].distance));
  }
}

// A pose that is not finite answers as the single query does (covered above); here: it changes no
// other pose's slot, chained or not.
TEST(Batches, APoseThatIsNotFiniteChangesOnlyItsOwnSlot) {
  std::vector<pqp::PosePair> finite;
  for (const PosePair& p : ViewerPoseSweep(24)) finite.push_back(ToBatchPose(p));
  std::vector<pqp::PosePair> with_nan = finite;
  // In the middle of the list, so there are finite poses on both sides to watch for changes.
  const std::size_t bad = 9;
  with_nan[bad].T2.z = std::numeric_limits<Real>::quiet_NaN();
  // No start or chain length is set, so the first part of the test uses the default options with
  // several threads. The chained case is handled separately at the end.
  const BatchOptions options{4};

  std::vector<std::int32_t> counts(finite.size()), counts_nan(finite.size());
  ASSERT_EQ(CollideBatch(Bunny(), Teapot(), finite.data(), finite.size(), CollideRequest{}, counts.data(), options),
            ResultCode::Ok);
  ASSERT_EQ(
      CollideBatch(Bunny(), Teapot(), with_nan.data(), with_nan.size(), CollideRequest{}, counts_nan.data(), options),
      ResultCode::Ok);
  std::vector<std::uint8_t> below(finite.size()), below_nan(finite.size());
  ASSERT_EQ(ClearanceBatch(Bunny(), Teapot(), finite.data(), finite.size(), 0.01, below.data(), options),
            ResultCode::Ok);
  ASSERT_EQ(ClearanceBatch(Bunny(), Teapot(), with_nan.data(), with_nan.size(), 0.01, below_nan.data(), options),
            ResultCode::Ok);
  const std::vector<DistanceAnswer> answers = Batch(finite, options);
  const std::vector<DistanceAnswer> answers_nan = Batch(with_nan, options);
  for (std::size_t i = 0; i < finite.size(); ++i) {
    if (i == bad) continue;
    EXPECT_EQ(counts_nan[i], counts[i]) << "pose " << i;
    EXPECT_EQ(below_nan[i], below[i]) << "pose " << i;
    EXPECT_TRUE(SameAnswer(answers_nan[i], answers[i])) << "pose " << i;
  }
  // A distance that is NaN is not below any clearance, so the flag is 0.
  EXPECT_EQ(below_nan[bad], 0);
  EXPECT_TRUE(std::isnan(answers_nan[bad].distance));

  // In a chain the pose that is not finite passes the warm start on untouched: the pose after it
  // starts from the triangles the pose before it left.
  const BatchOptions chained = DistanceOptions({}, finite.size(), 4);
  const std::vector<DistanceAnswer> run_nan = Batch(with_nan, chained);
  // The slot repeats the indices of pose 8, which is how the carried start shows in the answers.
  EXPECT_EQ(run_nan[bad].first_tri, run_nan[bad - 1].first_tri);
  EXPECT_EQ(run_nan[bad].second_tri, run_nan[bad - 1].second_tri);
  std::vector<pqp::PosePair> skipped = with_nan;
  // With pose 9 removed, pose 10 follows pose 8 directly, so its answer moves to slot 9: slot i of
  // the run with the bad pose matches slot i - 1 here. The comparison includes the test counts, so
  // pose 10 must have started from the same triangles in both runs, not just found the same
  // distance.
  skipped.erase(skipped.begin() + bad);
  const std::vector<DistanceAnswer> run_skipped = Batch(skipped, chained);
  for (std::size_t i = bad + 1; i < with_nan.size(); ++i)
    EXPECT_TRUE(SameAnswer(run_nan[i], run_skipped[i - 1])) << "pose " << i;
}

// ---- what the batches refuse ---------------------------------------------------------------------

TEST(Batches, ZeroPosesIsOkAndWritesNothing) {
  // Index 1 is a finite viewer pose, so a batch that wrongly ran it would have a real answer to
  // write over the markers.
  const pqp::PosePair pose = Poses()[1];
  for (const int threads : kThreadCounts) {
    std::int32_t count = -7;
    std::uint8_t below = 7;
    DistanceAnswer answer{};
    // One marked field stands for the whole record, here and in the tests below.
    answer.first_id = -7;
    const BatchOptions options{threads};
    EXPECT_EQ(CollideBatch(Bunny(), Teapot(), &pose, 0, CollideRequest{}, &count, options), ResultCode::Ok);
    EXPECT_EQ(ClearanceBatch(Bunny(), Teapot(), &pose, 0, 0.01, &below, options), ResultCode::Ok);
    EXPECT_EQ(DistanceBatch(Bunny(), Teapot(), &pose, 0, DistanceRequest{}, &answer, options), ResultCode::Ok);
    // The casts choose an overload: CollideBatch and ClearanceBatch each write either one number
    // per pose or a full answer record, and a bare nullptr would fit both. DistanceBatch is called
    // below without a cast. Null arrays are accepted here because the count is 0; with poses to
    // answer they are refused.
    EXPECT_EQ(CollideBatch(Bunny(), Teapot(), nullptr, 0, CollideRequest{}, static_cast<std::int32_t*>(nullptr),
                           options),
              ResultCode::Ok);
    EXPECT_EQ(ClearanceBatch(Bunny(), Teapot(), nullptr, 0, 0.01, static_cast<std::uint8_t*>(nullptr), options),
              ResultCode::Ok);
    EXPECT_EQ(CollideBatch(Bunny(), Teapot(), nullptr, 0, CollideRequest{}, static_cast<pqp::CollideAnswer*>(nullptr),
                           options),
              ResultCode::Ok);
    EXPECT_EQ(ClearanceBatch(Bunny(), Teapot(), nullptr, 0, 0.01, static_cast<pqp::ClearanceAnswer*>(nullptr), options),
              ResultCode::Ok);
    EXPECT_EQ(DistanceBatch(Bunny(), Teapot(), nullptr, 0, DistanceRequest{}, nullptr, options), ResultCode::Ok);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(below, 7);
    EXPECT_EQ(answer.first_id, -7);
  }
}

// Each misuse: the batch, what it returns, and the word its message must name.
struct MisuseCase {
  const char* name;
  // The arguments one row feeds to the three batches. Each batch reads just the ones it takes, so
  // a bad max_pairs concerns CollideBatch alone and a bad clearance ClearanceBatch alone, while
  // the thread count and the arrays concern all three.
  std::int32_t max_pairs;
  Real clearance;
  int threads;
  bool null_poses;
  bool null_answers;
  const char* collide_word;    // null: CollideBatch accepts these arguments
  const char* clearance_word;  // likewise
  const char* distance_word;
};

TEST(Batches, BadArgumentsAreRefusedWithAMessageAndWriteNothing) {
  constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();
  // Each row has one bad argument and keeps the others valid, so the refusal can have a single
  // cause. -1e-300 shows that the clearance check has no slack around zero, and NaN needs a check
  // of its own kind because it compares false with everything.
  const MisuseCase cases[] = {
      {"negative max_pairs", -1, 0.01, 0, false, false, "max_pairs", nullptr, nullptr},
      {"most negative max_pairs", INT32_MIN, 0.01, 1, false, false, "max_pairs", nullptr, nullptr},
      {"negative clearance", 0, -1e-300, 0, false, false, nullptr, "clearance", nullptr},
      {"NaN clearance", 0, kNaN, 2, false, false, nullptr, "clearance", nullptr},
      {"negative threads", 0, 0.01, -1, false, false, "threads", "threads", "threads"},
      {"null poses", 0, 0.01, 0, true, false, "pose", "pose", "pose"},
      {"null answers", 0, 0.01, 0, false, true, "answer", "answer", "answer"},
  };
  const std::vector<pqp::PosePair>& poses = Poses();
  for (const MisuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const pqp::PosePair* pose_array = c.null_poses ? nullptr : poses.data();
    // Markers as in the tests above, set again for each row so that an accepted call in one row
    // cannot hide a stray write in the next.
    std::vector<std::int32_t> counts(poses.size(), -7);
    std::vector<std::uint8_t> below(poses.size(), 7);
    std::vector<DistanceAnswer> answers(poses.size());
    for (DistanceAnswer& a : answers) a.first_id = -7;

    ResultCode code = ResultCode::Ok;
    // The call runs inside the capture, and its code leaves through the reference. The conditional
    // gives the null the type of counts.data(), which selects the overload that writes counts.
    std::string err = StderrOf([&] {
      code = CollideBatch(Bunny(), Teapot(), pose_array, poses.size(), CollideRequest{c.max_pairs},
                          c.null_answers ? nullptr : counts.data(), BatchOptions{c.threads});
    });
    if (c.collide_word != nullptr) {
      EXPECT_EQ(code, ResultCode::InvalidArgument);
      // rfind with position 0 can match just at the start, so this tests the prefix: the message
      // has to open with the name of the batch that was called, not of a query beneath it.
      EXPECT_EQ(err.rfind("PQP Error! CollideBatch", 0), 0u) << err;
      EXPECT_NE(err.find(c.collide_word), std::string::npos) << err;
      EXPECT_EQ(counts, std::vector<std::int32_t>(poses.size(), -7));
    } else {
      // A row whose bad argument this batch does not take must succeed and print nothing.
      EXPECT_EQ(code, ResultCode::Ok);
      EXPECT_EQ(err, "");
    }

    err = StderrOf([&] {
      code = ClearanceBatch(Bunny(), Teapot(), pose_array, poses.size(), c.clearance,
                            c.null_answers ? nullptr : below.data(), BatchOptions{c.threads});
    });
    if (c.clearance_word != nullptr) {
      EXPECT_EQ(code, ResultCode::InvalidArgument);
      EXPECT_EQ(err.rfind("PQP Error! ClearanceBatch", 0), 0u) << err;
      EXPECT_NE(err.find(c.clearance_word), std::string::npos) << err;
      EXPECT_EQ(below, std::vector<std::uint8_t>(poses.size(), 7));
    } else {
      EXPECT_EQ(code, ResultCode::Ok);
      EXPECT_EQ(err, "");
    }

    err = StderrOf([&] {
      code = DistanceBatch(Bunny(), Teapot(), pose_array, poses.size(), DistanceRequest{},
                           c.null_answers ? nullptr : answers.data(), BatchOptions{c.threads});
    });
    if (c.distance_word != nullptr) {
      EXPECT_EQ(code, ResultCode::InvalidArgument);
      EXPECT_EQ(err.rfind("PQP Error! DistanceBatch", 0), 0u) << err;
      EXPECT_NE(err.find(c.distance_word), std::string::npos) << err;
      // A refusal has to come before the first answer is written, so all slots still hold the
      // marker.
      for (const DistanceAnswer& a : answers) EXPECT_EQ(a.first_id, -7);
    } else {
      EXPECT_EQ(code, ResultCode::Ok);
      EXPECT_EQ(err, "");
    }
  }
}

TEST(Batches, UnbuiltModelsAreRefusedInEitherPlaceAndNothingIsWritten) {
  PQP_Model fresh;
  PQP_Model adding;
  const Real a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, c[3] = {0, 1, 0};
  // This model has a triangle but its building was never finished, so it is distinct from the
  // fresh one: a check for an empty model would catch fresh and let this through.
  ASSERT_EQ(adding.AddTri(a, b, c, 0), ResultCode::Ok);
  const std::vector<pqp::PosePair>& poses = Poses();
  struct Pair {
    // The models are held by reference, so the table refers to the two locals and the shared
    // meshes without copying them.
    const char* name;
    const PQP_Model& first;
    const PQP_Model& second;
  };
  const Pair pairs[] = {{"fresh first", fresh, Teapot()},
                        {"fresh second", Bunny(), fresh},
                        {"adding first", adding, Teapot()},
                        {"adding second", Bunny(), adding}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.name);
    for (const int threads : {1, 0}) {
      std::vector<std::int32_t> counts(poses.size(), -7);
      std::vector<std::uint8_t> below(poses.size(), 7);
      std::vector<DistanceAnswer> answers(poses.size());
      for (DistanceAnswer& answer : answers) answer.first_id = -7;
      // One set of options serves all three batches; the chain length of 3 makes the distance
      // batch meet the unbuilt model with chaining on.
      const BatchOptions options = DistanceOptions({}, 3, threads);
      EXPECT_EQ(CollideBatch(p.first, p.second, poses.data(), poses.size(), CollideRequest{1}, counts.data(), options),
                ResultCode::ModelNotBuilt);
      EXPECT_EQ(ClearanceBatch(p.first, p.second, poses.data(), poses.size(), 0.01, below.data(), options),
                ResultCode::ModelNotBuilt);
      EXPECT_EQ(
          DistanceBatch(p.first, p.second, poses.data(), poses.size(), DistanceRequest{}, answers.data(), options),
          ResultCode::ModelNotBuilt);
      EXPECT_EQ(counts, std::vector<std::int32_t>(poses.size(), -7));
      EXPECT_EQ(below, std::vector<std::uint8_t>(poses.size(), 7));
      for (const DistanceAnswer& answer : answers) EXPECT_EQ(answer.first_id, -7);
    }
  }
}

// ---- the requests, the untimed queries and the earlier argument forms ----------------------------

// A few poses of each kind: apart, touching, passing through, random, and not finite.
std::vector<pqp::PosePair> SomePoses() {
  const std::vector<pqp::PosePair>& poses = Poses();
  std::vector<pqp::PosePair> some;
  // Every seventh pose keeps the nested loops below short. The step lands on 0, 7, 14 and so on,
  // so of the four poses that are not finite, at 0, 6, 29 and 64, it takes the first. Moving the
  // insertions in TestPoses or changing the step can lose that case.
  for (std::size_t i = 0; i < poses.size(); i += 7) some.push_back(poses[i]);
  return some;
}

// The default field set leaves out query_seconds, which differs between any two timed runs; the
// tests compare results with different durations through it. Everything includes the duration and
// serves to show that a result was not touched at all.
AnswerBytes CollisionBytes(const PQP_CollideResult& r, ResultFields fields = ResultFields::Answer) {
  AnswerBytes bytes;
  WriteCollision(bytes, r, fields);
  return bytes;
}

// Adds the cache to the report's fields, so two queries that agree on the answer but leave
// different warm starts still compare unequal. The duration is not among the bytes, so tests that
// care about it check it separately.
AnswerBytes DistanceBytes(const PQP_DistanceReport& r, const DistanceCache& cache) {
  AnswerBytes bytes;
  WriteDistance(bytes, r);
  bytes.Field("cache.first_tri", cache.first_tri);
  bytes.Field("cache.second_tri", cache.second_tri);
  return bytes;
}

struct ToleranceCase {
  const char* name;
  Real rel_tolerance, abs_tolerance;
};
// Each tolerance is tried alone as well as together, so a request that swapped or dropped one of
// them would show.
const ToleranceCase kToleranceCases[] = {
    {"exact", 0, 0},
    {"relative only", 0.1, 0},
    {"absolute only", 0, 0.002},
    {"both", 0.25, 0.001},
};

TEST(DistanceRequest, QueryDistanceGivesTheToleranceFormsBitsAndCache) {
  // The last start lies outside both models, so the two forms must also agree on how they replace
  // it.
  const DistanceCache starts[] = {{0, 0}, {1234, 567}, {-3, Teapot().tri_count}};
  std::size_t pose_index = 0;
  for (const pqp::PosePair& p : SomePoses()) {
    for (const ToleranceCase& c : kToleranceCases) {
      for (const DistanceCache& start : starts) {
        SCOPED_TRACE(std::string(c.name) + ", pose " + std::to_string(pose_index) + ", start " +
                     std::to_string(start.first_tri));
        PQP_DistanceReport by_tolerances, by_request;
        // Each call gets its own copy of the start because the query overwrites its cache; sharing
        // one would start the second query from the first one's result.
        DistanceCache cache_tolerances = start, cache_request = start;
        ASSERT_EQ(pqp::QueryDistance(by_tolerances, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), c.rel_tolerance,
                                     c.abs_tolerance, cache_tolerances),
                  ResultCode::Ok);
        ASSERT_EQ(pqp::QueryDistance(by_request, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(),
                                     DistanceRequest{c.rel_tolerance, c.abs_tolerance}, cache_request),
                  ResultCode::Ok);
        const AnswerBytes expected = DistanceBytes(by_tolerances, cache_tolerances);
        const AnswerBytes actual = DistanceBytes(by_request, cache_request);
        EXPECT_EQ(actual, expected) << FirstDifference(actual, expected);
      }
    }
    ++pose_index;
  }
  // The request's defaults are the exact query's zeros.
  const DistanceRequest defaults;
  EXPECT_EQ(defaults.rel_tolerance, 0);
  EXPECT_EQ(defaults.abs_tolerance, 0);
}

// The batches run the untimed queries; these must be the timed ones in every field but the duration,
// which they leave as they found it, and refuse what the timed ones refuse with the same message.
TEST(UntimedQueries, AnswerAsTheTimedQueriesAndLeaveTheDurationAsItWas) {
  constexpr Real kMarker = -1.25;  // no duration a timed query could report
  std::size_t pose_index = 0;
  for (const pqp::PosePair& p : SomePoses()) {
    SCOPED_TRACE("pose " + std::to_string(pose_index++));
    for (const std::int32_t max_pairs : {0, 1, 3}) {
      SCOPED_TRACE("max_pairs " + std::to_string(max_pairs));
      PQP_CollideResult timed, untimed;
      // Set on the untimed result alone. The comparison below skips the duration, and the check
      // after it then finds the marker still in place.
      untimed.query_seconds = kMarker;
      ASSERT_EQ(pqp::QueryCollision(timed, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), CollideRequest{max_pairs}),
                ResultCode::Ok);
      ASSERT_EQ(pqp::detail::QueryCollisionUntimed(untimed, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(),
                                                   CollideRequest{max_pairs}),
                ResultCode::Ok);
      EXPECT_EQ(CollisionBytes(untimed), CollisionBytes(timed))
          << FirstDifference(CollisionBytes(untimed), CollisionBytes(timed));
      EXPECT_EQ(untimed.query_seconds, kMarker);
    }
    PQP_CollideResult timed_full, untimed_full;
    untimed_full.query_seconds = kMarker;
    // The form without a request is a separate overload, so it is compared as well as the limited
    // ones.
    ASSERT_EQ(pqp::QueryCollision(timed_full, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot()), ResultCode::Ok);
    ASSERT_EQ(pqp::detail::QueryCollisionUntimed(untimed_full, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot()),
              ResultCode::Ok);
    EXPECT_EQ(CollisionBytes(untimed_full), CollisionBytes(timed_full))
        << FirstDifference(CollisionBytes(untimed_full), CollisionBytes(timed_full));
    EXPECT_EQ(untimed_full.query_seconds, kMarker);

    for (const ToleranceCase& c : kToleranceCases) {
      SCOPED_TRACE(c.name);
      PQP_DistanceReport timed, untimed;
      untimed.query_seconds = kMarker;
      // Both caches begin with the same triangles away from index 0, so the two searches start
      // alike and the carried start is really used.
      DistanceCache timed_cache{1234, 567}, untimed_cache{1234, 567};
      ASSERT_EQ(pqp::QueryDistance(timed, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), c.rel_tolerance, c.abs_tolerance,
                                   timed_cache),
                ResultCode::Ok);
      ASSERT_EQ(pqp::detail::QueryDistanceUntimed(untimed, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(),
                                                  DistanceRequest{c.rel_tolerance, c.abs_tolerance}, untimed_cache),
                ResultCode::Ok);
      EXPECT_EQ(DistanceBytes(untimed, untimed_cache), DistanceBytes(timed, timed_cache))
          << FirstDifference(DistanceBytes(untimed, untimed_cache), DistanceBytes(timed, timed_cache));
      EXPECT_EQ(untimed.query_seconds, kMarker);
    }
  }

  // Refusals: the same code, the same message, and the result and cache untouched.
  PQP_Model fresh;
  // The first viewer pose, which is finite, so the refusals below come from the arguments and the
  // models.
  const pqp::PosePair& p = Poses()[1];
  PQP_CollideResult timed, untimed;
  std::string timed_err, untimed_err;
  ResultCode timed_code = ResultCode::Ok, untimed_code = ResultCode::Ok;
  timed_err = StderrOf([&] {
    timed_code = pqp::QueryCollision(timed, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), CollideRequest{-2});
  });
  untimed_err = StderrOf([&] {
    untimed_code =
        pqp::detail::QueryCollisionUntimed(untimed, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), CollideRequest{-2});
  });
  EXPECT_EQ(timed_code, ResultCode::InvalidArgument);
  EXPECT_EQ(untimed_code, timed_code);
  // The exact text is fixed here, with the bad value in it. The untimed query must print the same
  // line, under the name QueryCollision, so a caller sees no trace of which of the two ran.
  EXPECT_EQ(timed_err, "PQP Error! QueryCollision(): max_pairs must be >= 0, got -2\n");
  EXPECT_EQ(untimed_err, timed_err);
  // The baseline is a default result with the duration included. untimed has not been through a
  // successful query, so it must still match this after the refusal, and again after the two calls
  // on an unbuilt model.
  const AnswerBytes untouched = CollisionBytes(PQP_CollideResult{}, ResultFields::Everything);
  EXPECT_EQ(CollisionBytes(untimed, ResultFields::Everything), untouched);
  EXPECT_EQ(pqp::detail::QueryCollisionUntimed(untimed, p.R1, p.T1, fresh, p.R2, p.T2, Teapot()),
            ResultCode::ModelNotBuilt);
  EXPECT_EQ(pqp::detail::QueryCollisionUntimed(untimed, p.R1, p.T1, Bunny(), p.R2, p.T2, fresh, CollideRequest{1}),
            ResultCode::ModelNotBuilt);
  EXPECT_EQ(CollisionBytes(untimed, ResultFields::Everything), untouched);
  PQP_DistanceReport report;
  report.query_seconds = kMarker;
  // Values other than 0, so that a refusal which reset the cache to the cold start would be
  // noticed.
  DistanceCache cache{5, 6};
  EXPECT_EQ(pqp::detail::QueryDistanceUntimed(report, p.R1, p.T1, Bunny(), p.R2, p.T2, fresh, {}, cache),
            ResultCode::ModelNotBuilt);
  EXPECT_EQ(DistanceBytes(report, cache), DistanceBytes(PQP_DistanceReport{}, DistanceCache{5, 6}));
  EXPECT_EQ(report.query_seconds, kMarker);
}

}  // namespace
