// The hierarchy build on several threads: every thread count gives the model that one thread gives,
// byte for byte, with the same messages; small models never leave the caller's thread; a fit that
// fails on a worker reaches the caller of EndModel once every task has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build.h"
#include "build_hierarchy.h"
#include "expect.h"
#include "parallel.h"
#include "scenes.h"
#include "stderr_capture.h"

using namespace pqp;

namespace {

// The throwing array allocations (only the fit's scratch arrays during a build): -1 never fails, k
// lets k through and fails the next. While `recording`, notes whether one was made off the thread
// that started the test.
std::atomic<long> throwing_countdown{-1};
std::atomic<bool> recording{false};
std::atomic<long> allocations_off_main{0};
std::atomic<bool> failed_off_main{false};
std::thread::id main_thread;

}  // namespace

void* operator new[](std::size_t size) {
  const bool off_main = std::this_thread::get_id() != main_thread;
  if (recording && off_main) ++allocations_off_main;
  long left = throwing_countdown.load();
  while (left >= 0) {
    if (throwing_countdown.compare_exchange_weak(left, left - 1)) {
      if (left == 0) {
        if (off_main) failed_off_main = true;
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

std::vector<TriCorners> Soup(unsigned seed, int n) {
  std::mt19937 rng(seed);
  return RandomSoup(rng, n, 4.0, {1, -0.5, 2});
}

std::vector<TriCorners> Shipped(const char* name) { return MeshTriangles(*LoadShippedMesh(name)); }

// A NaN corner in every 5,000th triangle: the eigen solver gives up, and says so, on every node
// above one, in subtrees that several threads build.
std::vector<TriCorners> SoupWithNaNs(unsigned seed, int n) {
  std::vector<TriCorners> tris = Soup(seed, n);
  for (int i = 1234; i < n; i += 5000) tris[i].p[i % 3].x = std::numeric_limits<Real>::quiet_NaN();
  return tris;
}

// Every field of two models, padding left out, with the first that differs named.
::testing::AssertionResult SameModel(const PQP_Model& a, const PQP_Model& b) {
  if (a.state != b.state || a.tri_count != b.tri_count || a.tri_capacity != b.tri_capacity ||
      a.bv_count != b.bv_count || a.bv_capacity != b.bv_capacity)
    return ::testing::AssertionFailure() << "state or counts differ";
  if ((a.closest_tri - a.tri_array) != (b.closest_tri - b.tri_array))
    return ::testing::AssertionFailure() << "closest_tri differs";
  for (std::int32_t i = 0; i < a.tri_count; ++i) {
    const Tri& s = a.tri_array[i];
    const Tri& t = b.tri_array[i];
    if (std::memcmp(s.corner, t.corner, sizeof s.corner) != 0 || s.id != t.id)
      return ::testing::AssertionFailure() << "tri_array[" << i << "] differs";
  }
  for (std::int32_t i = 0; i < a.bv_count; ++i) {
    const BV& s = a.bv_array[i];
    const BV& t = b.bv_array[i];
    const bool same = std::memcmp(&s.R, &t.R, sizeof s.R) == 0 &&
                      std::memcmp(&s.rect_origin, &t.rect_origin, sizeof s.rect_origin) == 0 &&
                      std::memcmp(s.rect_len, t.rect_len, sizeof s.rect_len) == 0 &&
                      std::memcmp(&s.radius, &t.radius, sizeof s.radius) == 0 &&
                      std::memcmp(&s.box_center, &t.box_center, sizeof s.box_center) == 0 &&
                      std::memcmp(&s.box_half, &t.box_half, sizeof s.box_half) == 0 && s.link == t.link;
    if (!same) return ::testing::AssertionFailure() << "bv_array[" << i << "] differs";
  }
  return ::testing::AssertionSuccess();
}

// The model from the whole protocol with EndModel(options), and what the build wrote on stderr.
struct Built {
  std::unique_ptr<PQP_Model> model;
  std::string messages;
};

Built BuildOn(const std::vector<TriCorners>& tris, int threads) {
  Built built{std::make_unique<PQP_Model>(), ""};
  AddTriangles(*built.model, tris);
  StderrCapture capture;
  const ResultCode code = built.model->EndModel(BuildOptions{threads});
  built.messages = capture.Take();
  EXPECT_EQ(code, ResultCode::Ok);
  return built;
}

// Through EndModel's own steps up to the hierarchy, so that BuildHierarchy can be called with
// thresholds of the test's choosing.
std::unique_ptr<PQP_Model> ReadyForHierarchy(const std::vector<TriCorners>& tris) {
  auto model = std::make_unique<PQP_Model>();
  AddTriangles(*model, tris);
  Tri* trimmed = new Tri[tris.size()];
  std::copy(model->tri_array, model->tri_array + model->tri_count, trimmed);
  delete[] model->tri_array;
  model->tri_array = trimmed;
  model->tri_capacity = model->tri_count;
  model->bv_array = new BV[2 * tris.size() - 1];
  model->bv_capacity = 2 * model->tri_count - 1;
  return model;
}

class BuildThreads : public ::testing::Test {
 protected:
  void SetUp() override { main_thread = std::this_thread::get_id(); }
  void TearDown() override {
    throwing_countdown = -1;
    recording = false;
  }
};

struct MeshCase {
  const char* name;
  std::vector<TriCorners> (*make)();
  bool prints;  // whether the eigen solver gives up on some node
};

const MeshCase kMeshCases[] = {
    {"bunny", [] { return Shipped("bunny.obj"); }, false},
    {"teapot", [] { return Shipped("wt_teapot.obj"); }, false},
    {"bunny refined twice", [] { return Subdivide(Shipped("bunny.obj"), 2); }, false},
    {"teapot refined three times", [] { return Subdivide(Shipped("wt_teapot.obj"), 3); }, false},
    {"soup of 4,096", [] { return Soup(1, 4096); }, false},
    {"soup of 100,000", [] { return Soup(2, 100000); }, false},
    {"grid soup of 30,000", [] { return GridSoup(3, 30000, 4); }, false},
    {"30,000 copies of one triangle",
     [] {
       return std::vector<TriCorners>(30000, TriCorners{{{0.5, 1, -2}, {1.5, 0.25, 1}, {-1, 2, 0.75}}});
     },
     false},
    {"soup of 40,000 with NaN corners", [] { return SoupWithNaNs(4, 40000); }, true},
};

// Catches a subtree numbered from the wrong slot, a frame read after a sibling task moved its run, a
// node converted against a parent already converted, or messages lost or doubled on worker threads.
TEST_F(BuildThreads, EveryThreadCountBuildsTheSameBytesAndMessages) {
  const unsigned cores = std::thread::hardware_concurrency();
  for (const MeshCase& c : kMeshCases) {
    SCOPED_TRACE(c.name);
    const std::vector<TriCorners> tris = c.make();
    const Built one = BuildOn(tris, 1);
    ASSERT_EQ(one.model->state, ModelState::Built);
    EXPECT_EQ(!one.messages.empty(), c.prints) << one.messages;
    for (int threads : {2, 3, 8, 0, static_cast<int>(cores)}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Built many = BuildOn(tris, threads);
      EXPECT_TRUE(SameModel(*many.model, *one.model));
      EXPECT_EQ(many.messages, one.messages);
    }
  }
}

// Tasks at every level down to tiny subtrees, on models small enough to build quickly: each task
// boundary is a place where the numbering or the conversion could go wrong.
TEST_F(BuildThreads, TasksDownToTinySubtreesBuildTheSameBytes) {
  const std::vector<TriCorners> meshes[] = {Soup(5, 2), Soup(6, 3), Soup(7, 301), GridSoup(8, 777, 4),
                                            Shipped("wt_teapot.obj")};
  for (const std::vector<TriCorners>& tris : meshes) {
    SCOPED_TRACE(tris.size());
    const std::unique_ptr<PQP_Model> one = BuildOn(tris, 1).model;
    for (int min_node : {2, 3, 17, 200}) {
      for (int threads : {2, 8}) {
        SCOPED_TRACE("tasks from " + std::to_string(min_node) + " triangles, threads " + std::to_string(threads));
        const std::unique_ptr<PQP_Model> model = ReadyForHierarchy(tris);
        BuildHierarchy(*model, threads, 0, min_node);
        model->closest_tri = model->tri_array;
        model->state = ModelState::Built;
        EXPECT_TRUE(SameModel(*model, *one));
      }
    }
  }
}

// The viewer's meshes are built on the caller's thread whatever the count asked; a large model
// asked for several threads really uses them, and one asked for one does not.
TEST_F(BuildThreads, OnlyLargeModelsLeaveTheCallersThread) {
  struct Case {
    const char* name;
    std::vector<TriCorners> tris;
    int threads;
    bool leaves;
  };
  // Built without a thread pool, every model stays on the caller's thread.
  const bool several_cores = pqp::detail::HasThreadPool() && pqp::detail::UsableThreads(0) > 1;
  const Case cases[] = {
      {"bunny, every core", Shipped("bunny.obj"), 0, false},
      {"teapot, 8 threads", Shipped("wt_teapot.obj"), 8, false},
      {"soup of 4,095, every core", Soup(9, pqp::detail::kMinParallelModelTris - 1), 0, false},
      {"soup of 60,000, one thread", Soup(10, 60000), 1, false},
      {"soup of 60,000, 8 threads", Soup(10, 60000), 8, several_cores},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    AddTriangles(model, c.tris);
    allocations_off_main = 0;
    recording = true;
    EXPECT_EQ(model.EndModel(BuildOptions{c.threads}), ResultCode::Ok);
    recording = false;
    if (c.leaves) {
      EXPECT_GT(allocations_off_main.load(), 0);
    } else {
      EXPECT_EQ(allocations_off_main.load(), 0);
    }
  }
}

// Fits fail at nodes spread over the whole build, most of them on worker threads. Each failure
// reaches the caller with the model Adding, and its arrays can be released at once: a task still
// writing into them would be a use after free, which the sanitizer build reports. A retry builds a
// sound model (over the triangles as the partitions before the failure left them), and a fresh start
// exactly the model of a clean build.
TEST_F(BuildThreads, FitFailureOnAWorkerReachesTheCaller) {
  const std::vector<TriCorners> tris = Soup(11, 30000);
  const std::unique_ptr<PQP_Model> clean = BuildOn(tris, 1).model;
  const long nodes = 2 * static_cast<long>(tris.size()) - 1;
  // Every core, in oneTBB's own arena, which lives as long as the process: an arena made per build
  // would allocate arrays of its own under the countdowns. oneTBB's start-up, once a process, allocates
  // arrays of its own too: it is done here, before any
  // countdown. After it, a build on threads allocates exactly one array a node, so each countdown
  // below fails a fit and nothing of the thread pool.
  ASSERT_TRUE(SameModel(*BuildOn(tris, 0).model, *clean));
  {
    PQP_Model model;
    AddTriangles(model, tris);
    throwing_countdown = nodes;
    EXPECT_EQ(model.EndModel(BuildOptions{0}), ResultCode::Ok);
    EXPECT_EQ(throwing_countdown.load(), 0) << "more or fewer array allocations than nodes";
    throwing_countdown = -1;
  }
  failed_off_main = false;
  for (long k : {0L, 1L, 7L, nodes / 7, nodes / 3, nodes / 2, nodes - 2, nodes - 1}) {
    SCOPED_TRACE(k);
    for (bool retry_with_end : {true, false}) {
      PQP_Model model;
      AddTriangles(model, tris);
      throwing_countdown = k;
      EXPECT_THROW(model.EndModel(BuildOptions{0}), std::bad_alloc);
      EXPECT_EQ(throwing_countdown.load(), -1) << "the failing allocation was not made";
      throwing_countdown = -1;
      EXPECT_EQ(model.state, ModelState::Adding);
      EXPECT_EQ(model.tri_count, static_cast<std::int32_t>(tris.size()));
      EXPECT_NE(model.bv_array, nullptr);
      if (retry_with_end) {
        ASSERT_EQ(model.EndModel(BuildOptions{0}), ResultCode::Ok);
        EXPECT_TRUE(CheckModelInvariants(model, tris));
        continue;
      }
      StderrCapture capture;
      EXPECT_EQ(model.BeginModel(), ResultCode::BuildOutOfOrder);
      capture.Take();
      AddTriangles(model, tris);
      ASSERT_EQ(model.EndModel(BuildOptions{0}), ResultCode::Ok);
      EXPECT_TRUE(SameModel(model, *clean));
    }
  }
  // Which thread makes a given allocation is the scheduler's choice: more failure points are tried
  // until one fails on a worker, as one must when the pool has any.
  if (pqp::detail::HasThreadPool() && pqp::detail::UsableThreads(0) > 1) {
    for (long k = 3; k < nodes && !failed_off_main.load(); k += nodes / 97 + 1) {
      PQP_Model model;
      AddTriangles(model, tris);
      throwing_countdown = k;
      EXPECT_THROW(model.EndModel(BuildOptions{0}), std::bad_alloc);
      throwing_countdown = -1;
    }
    EXPECT_TRUE(failed_off_main.load()) << "no fit failed on a worker";
  }
}

// A negative thread count is refused before anything else, with a message that names it, and
// changes nothing: an Adding model can still be ended, a Built one keeps its tree.
TEST_F(BuildThreads, NegativeThreadCountIsRefusedAndChangesNothing) {
  const std::vector<TriCorners> tris = Soup(12, 5000);
  const std::unique_ptr<PQP_Model> clean = BuildOn(tris, 1).model;

  PQP_Model adding;
  AddTriangles(adding, tris);
  std::string messages = StderrOf([&] { EXPECT_EQ(adding.EndModel(BuildOptions{-1}), ResultCode::InvalidArgument); });
  EXPECT_EQ(messages, "PQP Error! EndModel(): threads = -1 is negative (0 means every core)\n");
  EXPECT_EQ(adding.state, ModelState::Adding);
  EXPECT_EQ(adding.bv_array, nullptr);
  EXPECT_EQ(adding.tri_capacity, 8192);
  ASSERT_EQ(adding.EndModel(), ResultCode::Ok);
  EXPECT_TRUE(SameModel(adding, *clean));

  messages = StderrOf([&] { EXPECT_EQ(adding.EndModel(BuildOptions{-3}), ResultCode::InvalidArgument); });
  EXPECT_EQ(messages, "PQP Error! EndModel(): threads = -3 is negative (0 means every core)\n");
  EXPECT_TRUE(SameModel(adding, *clean));

  // BuildModel checks it with its other arguments, before the model is cleared.
  std::vector<Real> vertices;
  std::vector<std::int32_t> faces;
  for (const TriCorners& t : tris)
    for (const Vec3& p : t.p) {
      faces.push_back(static_cast<std::int32_t>(vertices.size() / 3));
      vertices.insert(vertices.end(), {p.x, p.y, p.z});
    }
  messages = StderrOf([&] {
    EXPECT_EQ(
        pqp::BuildModel(adding, vertices.data(), vertices.size() / 3, faces.data(), tris.size(), BuildOptions{-2}),
        ResultCode::InvalidArgument);
  });
  EXPECT_EQ(messages, "PQP Error! BuildModel(): threads = -2 is negative (0 means every core)\n");
  EXPECT_TRUE(SameModel(adding, *clean));
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    PQP_Model from_arrays;
    ASSERT_EQ(pqp::BuildModel(from_arrays, vertices.data(), vertices.size() / 3, faces.data(), tris.size(),
                              BuildOptions{threads}),
              ResultCode::Ok);
    EXPECT_TRUE(SameModel(from_arrays, *clean));
  }
}

}  // namespace
