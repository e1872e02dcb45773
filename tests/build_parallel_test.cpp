// The hierarchy build of large models on several threads: allocation failures on any thread reach
// the caller of EndModel only after every thread has stopped, and the model then behaves as after a
// failure on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "build.h"
#include "model_check.h"
#include "scenes.h"

namespace {

// -1 never fails; k lets k array allocations through, on whichever threads make them, and fails the
// next one, remembering whether that one was made on the thread that started the build.
std::atomic<long> throwing_countdown{-1};
std::atomic<bool> failed_off_main{false};
std::thread::id main_thread;

}  // namespace

void* operator new[](std::size_t size) {
  long left = throwing_countdown.load();
  while (left >= 0) {
    if (throwing_countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        if (std::this_thread::get_id() != main_thread) failed_off_main = true;
        throw std::bad_alloc();
      }
      break;
    }
  }
  return ::operator new(size);
}
// The other array forms forward to the single-object allocator too, so that every deallocation
// matches its allocation (which the sanitizer build checks).
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

std::vector<TriCorners> LargeSoup() {
  std::mt19937 rng(41);
  return RandomSoup(rng, 30000, 4.0);
}

void AddAll(PQP_Model& model, const std::vector<TriCorners>& tris) {
  for (std::size_t i = 0; i < tris.size(); ++i)
    model.AddTri(tris[i].p[0], tris[i].p[1], tris[i].p[2], static_cast<std::int32_t>(i));
}

class BuildParallel : public ::testing::Test {
 protected:
  void SetUp() override { main_thread = std::this_thread::get_id(); }
  void TearDown() override { throwing_countdown = -1; }
};

// Fits fail at nodes spread over the whole build, most of them on worker threads. Each failure is
// rethrown by BuildHierarchy, and the arrays can be released at once: a thread still writing into
// them would be a use after free, which the sanitizer build reports.
TEST_F(BuildParallel, FitFailureOnAnyThreadReachesTheCaller) {
  const std::vector<TriCorners> tris = LargeSoup();
  const long nodes = 2 * static_cast<long>(tris.size()) - 1;
  failed_off_main = false;
  for (long k : {0L, 1L, 2L, 3L, 7L, nodes / 7, nodes / 3, nodes / 2, nodes - 2, nodes - 1}) {
    SCOPED_TRACE(k);
    PQP_Model model;
    AddAll(model, tris);
    model.bv_array = new BV[nodes];
    model.bv_capacity = static_cast<std::int32_t>(nodes);
    throwing_countdown = k;
    EXPECT_THROW(BuildHierarchy(model, 8), std::bad_alloc);
    EXPECT_EQ(throwing_countdown.load(), -1) << "the failing allocation was not made";
    throwing_countdown = -1;
  }
  EXPECT_TRUE(failed_off_main.load()) << "no failure was provoked on a worker thread";
}

// One fit per node, whichever thread makes it: with every allocation allowed, exactly as many are
// made as the tree has nodes.
TEST_F(BuildParallel, EveryNodeFitsOnceOnEveryThreadCount) {
  const std::vector<TriCorners> tris = LargeSoup();
  const long nodes = 2 * static_cast<long>(tris.size()) - 1;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    PQP_Model model;
    AddAll(model, tris);
    model.bv_array = new BV[nodes];
    model.bv_capacity = static_cast<std::int32_t>(nodes);
    throwing_countdown = nodes;
    BuildHierarchy(model, threads);
    EXPECT_EQ(throwing_countdown.load(), 0);
    throwing_countdown = -1;
  }
}

// Through EndModel: the model stays Adding after the failure and a retry builds a sound model (over
// the triangles as the partitions before the failure left them, as on one thread); a fresh start
// builds exactly the model a clean build gives.
TEST_F(BuildParallel, EndModelAfterAParallelFailure) {
  const std::vector<TriCorners> tris = LargeSoup();
  const std::unique_ptr<PQP_Model> clean = BuildModel(tris);
  ASSERT_EQ(clean->state, ModelState::Built);
  const long nodes = 2 * static_cast<long>(tris.size()) - 1;
  for (bool retry_with_end : {true, false}) {
    SCOPED_TRACE(retry_with_end ? "retry" : "fresh start");
    PQP_Model model;
    AddAll(model, tris);
    // EndModel's own arrays are allocated without exceptions, so the countdown counts fits alone
    // and this fails one well inside the tree.
    throwing_countdown = nodes / 2;
    EXPECT_THROW(model.EndModel(), std::bad_alloc);
    throwing_countdown = -1;
    EXPECT_EQ(model.state, ModelState::Adding);
    EXPECT_EQ(model.tri_count, static_cast<std::int32_t>(tris.size()));
    EXPECT_NE(model.bv_array, nullptr);
    if (retry_with_end) {
      ASSERT_EQ(model.EndModel(), ResultCode::Ok);
      EXPECT_TRUE(CheckModelInvariants(model, tris));
      continue;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.BeginModel(), ResultCode::BuildOutOfOrder);
    testing::internal::GetCapturedStderr();
    AddAll(model, tris);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    ASSERT_EQ(model.bv_count, clean->bv_count);
    for (std::int32_t i = 0; i < model.tri_count; ++i) ASSERT_EQ(model.tri_array[i].id, clean->tri_array[i].id) << i;
    for (std::int32_t i = 0; i < model.bv_count; ++i) {
      const BV& a = model.bv_array[i];
      const BV& b = clean->bv_array[i];
      ASSERT_EQ(std::memcmp(&a.R, &b.R, sizeof a.R), 0) << i;
      ASSERT_EQ(std::memcmp(&a.box_center, &b.box_center, sizeof a.box_center), 0) << i;
      ASSERT_EQ(std::memcmp(&a.rect_origin, &b.rect_origin, sizeof a.rect_origin), 0) << i;
      ASSERT_EQ(a.link, b.link) << i;
    }
  }
}

}  // namespace
