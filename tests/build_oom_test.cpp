// Allocation failures of the model build, provoked by array allocators that can be told to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "expect.h"
#include "mesh/obj_model.h"
#include "pqp/collide.h"
#include "scenes.h"
#include "scratch_dir.h"
#include "stderr_capture.h"

using namespace pqp;

namespace {

// Countdowns: -1 never fails; k lets k array allocations through and fails the next one.
int nothrow_countdown = -1;
int throwing_countdown = -1;

bool Trip(int& countdown) {
  if (countdown < 0) return false;
  if (countdown == 0) {
    countdown = -1;
    return true;
  }
  --countdown;
  return false;
}

}  // namespace

// Array forms only; they forward to the ordinary single-object allocator so that every deallocation
// still matches its allocation (which the sanitizer build checks).
void* operator new[](std::size_t size) {
  if (Trip(throwing_countdown)) throw std::bad_alloc();
  return ::operator new(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (Trip(nothrow_countdown)) return nullptr;
  return ::operator new(size, std::nothrow);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

const char kBeginOom[] = "PQP Error!  Out of memory for tri array on BeginModel() call!\n";
const char kAddTriOom[] = "PQP Error!  Out of memory for tri array on AddTri() call!\n";
const char kTrimOom[] = "PQP Error!  Out of memory for tri array in EndModel() call!\n";
const char kBvOom[] = "PQP Error! out of memory for BV array in EndModel()\n";

class BuildOom : public ::testing::Test {
 protected:
  void TearDown() override {
    nothrow_countdown = -1;
    throwing_countdown = -1;
  }
};

// Adds SomeTriangle(0) .. SomeTriangle(n - 1), ids 0 .. n - 1, and returns them.
std::vector<TriCorners> AddSome(PQP_Model& model, int n) {
  std::vector<TriCorners> tris;
  for (int i = 0; i < n; ++i) tris.push_back(SomeTriangle(i));
  EXPECT_EQ(AddTriangles(model, tris), ResultCode::Ok);
  return tris;
}

// Runs op with the next nothrow array allocation failing; returns its result and its messages.
template <typename Op>
ResultCode FailingNothrow(Op op, std::string& err) {
  StderrCapture capture;
  nothrow_countdown = 0;
  const ResultCode r = op();
  nothrow_countdown = -1;
  err = capture.Take();
  return r;
}

// A model left without arrays by a failed BeginModel is Fresh, whatever it was before, and begins
// again normally.
struct BeginCase {
  const char* name;
  int triangles_before;  // -1: never begun
  bool built_before;
};
const BeginCase kBeginCases[] = {
    {"fresh", -1, false},
    {"adding, empty", 0, false},
    {"adding, with triangles", 5, false},
    {"built", 5, true},
};

TEST_F(BuildOom, FailedBeginModelLeavesAnEmptyFreshModel) {
  for (const BeginCase& c : kBeginCases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    if (c.triangles_before >= 0) {
      model.BeginModel();
      AddSome(model, c.triangles_before);
      if (c.built_before) {
        ASSERT_EQ(model.EndModel(), ResultCode::Ok);
      }
    }
    std::string err;
    EXPECT_EQ(FailingNothrow([&] { return model.BeginModel(); }, err), ResultCode::OutOfMemory);
    EXPECT_EQ(err, kBeginOom);
    EXPECT_EQ(model.state, ModelState::Fresh);
    EXPECT_EQ(model.tri_array, nullptr);
    EXPECT_EQ(model.bv_array, nullptr);
    EXPECT_EQ(model.closest_tri, nullptr);
    EXPECT_EQ(model.tri_count | model.tri_capacity | model.bv_count | model.bv_capacity, 0);

    // Never taken for built: EndModel refuses it like any empty model, and a new start works.
    StderrCapture capture;
    EXPECT_EQ(model.EndModel(), ResultCode::NoTriangles);
    capture.Take();
    std::vector<TriCorners> added = AddSome(model, 20);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    EXPECT_TRUE(CheckModelInvariants(model, added));
  }
}

TEST_F(BuildOom, ImplicitBeginOfAddTriReportsTheBeginFailure) {
  PQP_Model model;
  const TriCorners t = SomeTriangle(1);
  std::string err;
  EXPECT_EQ(FailingNothrow([&] { return model.AddTri(t.p[0], t.p[1], t.p[2], 1); }, err), ResultCode::OutOfMemory);
  EXPECT_EQ(err, kBeginOom);
  EXPECT_EQ(model.state, ModelState::Fresh);
  EXPECT_EQ(model.tri_count, 0);
  EXPECT_EQ(model.AddTri(t.p[0], t.p[1], t.p[2], 1), ResultCode::Ok);
  EXPECT_EQ(model.tri_count, 1);
}

TEST_F(BuildOom, FailedGrowthKeepsEveryEarlierTriangle) {
  for (int full : {8, 16, 32}) {
    SCOPED_TRACE(full);
    PQP_Model model;
    std::vector<TriCorners> added = AddSome(model, full);
    const TriCorners t = SomeTriangle(full);
    std::string err;
    EXPECT_EQ(FailingNothrow([&] { return model.AddTri(t.p[0], t.p[1], t.p[2], full); }, err), ResultCode::OutOfMemory);
    EXPECT_EQ(err, kAddTriOom);
    EXPECT_EQ(model.state, ModelState::Adding);
    EXPECT_EQ(model.tri_count, full);
    EXPECT_EQ(model.tri_capacity, full);
    for (int i = 0; i < full; ++i) {
      EXPECT_EQ(model.tri_array[i].id, i);
      EXPECT_EQ(std::memcmp(model.tri_array[i].corner, added[i].p, sizeof added[i].p), 0);
    }
    // The next attempt grows the array and the model builds as usual.
    ASSERT_EQ(model.AddTri(t.p[0], t.p[1], t.p[2], full), ResultCode::Ok);
    added.push_back(t);
    EXPECT_EQ(model.tri_capacity, 2 * full);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    EXPECT_TRUE(CheckModelInvariants(model, added));
  }
}

TEST_F(BuildOom, FailedTrimLeavesTheModelAddingUntrimmed) {
  PQP_Model model;
  std::vector<TriCorners> added = AddSome(model, 11);
  std::string err;
  EXPECT_EQ(FailingNothrow([&] { return model.EndModel(); }, err), ResultCode::OutOfMemory);
  EXPECT_EQ(err, kTrimOom);
  EXPECT_EQ(model.state, ModelState::Adding);
  EXPECT_EQ(model.tri_capacity, 16);
  EXPECT_EQ(model.tri_count, 11);
  EXPECT_EQ(model.bv_array, nullptr);
  ASSERT_EQ(model.EndModel(), ResultCode::Ok);
  EXPECT_TRUE(CheckModelInvariants(model, added));
}

// With the count already equal to the capacity there is nothing to trim, so the first allocation
// EndModel makes is the BV array's.
struct BvCase {
  const char* name;
  int triangles;
  int allocations_before;  // nothrow allocations EndModel makes before the BV array
};
const BvCase kBvCases[] = {{"trimmed first", 11, 1}, {"nothing to trim", 8, 0}, {"one triangle", 1, 1}};

TEST_F(BuildOom, FailedBvArrayLeavesTheModelAddingWithoutOne) {
  for (const BvCase& c : kBvCases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    std::vector<TriCorners> added = AddSome(model, c.triangles);
    StderrCapture capture;
    nothrow_countdown = c.allocations_before;
    EXPECT_EQ(model.EndModel(), ResultCode::OutOfMemory);
    nothrow_countdown = -1;
    EXPECT_EQ(capture.Take(), kBvOom);
    EXPECT_EQ(model.state, ModelState::Adding);
    EXPECT_EQ(model.tri_capacity, c.triangles);
    EXPECT_EQ(model.bv_array, nullptr);
    EXPECT_EQ(model.bv_count, 0);
    EXPECT_EQ(model.bv_capacity, 0);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    EXPECT_TRUE(CheckModelInvariants(model, added));
  }
}

// A model large enough to be built on threads allocates both arrays there before it fills either:
// a failure of either must leave what one thread leaves (the trim done or not, every triangle in its
// place, no BV array), and the retry must build. Catches a trimmed array left unfilled or a trim
// left half done on the threaded path.
TEST_F(BuildOom, FailedArraysOfALargeModelLeaveWhatOneThreadLeaves) {
  struct Case {
    const char* name;
    int allocations_before;  // nothrow allocations EndModel makes before the failing one
    const char* message;
    bool trimmed;
  };
  const Case cases[] = {{"trimmed array", 0, kTrimOom, false}, {"BV array", 1, kBvOom, true}};
  const int n = 5000;  // over the threads' 4,096, in an array of 8,192
  for (const Case& c : cases) {
    for (int threads : {1, 0, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      PQP_Model model;
      const std::vector<TriCorners> added = AddSome(model, n);
      StderrCapture capture;
      nothrow_countdown = c.allocations_before;
      EXPECT_EQ(model.EndModel(pqp::BuildOptions{threads}), ResultCode::OutOfMemory);
      nothrow_countdown = -1;
      EXPECT_EQ(capture.Take(), c.message);
      EXPECT_EQ(model.state, ModelState::Adding);
      EXPECT_EQ(model.tri_count, n);
      EXPECT_EQ(model.tri_capacity, c.trimmed ? n : 8192);
      EXPECT_EQ(model.bv_array, nullptr);
      EXPECT_EQ(model.bv_count | model.bv_capacity, 0);
      int misplaced = 0;
      for (int i = 0; i < n; ++i) {
        if (model.tri_array[i].id != i || std::memcmp(model.tri_array[i].corner, added[i].p, sizeof added[i].p) != 0) {
          ++misplaced;
        }
      }
      EXPECT_EQ(misplaced, 0);
      ASSERT_EQ(model.EndModel(pqp::BuildOptions{threads}), ResultCode::Ok);
      EXPECT_TRUE(CheckModelInvariants(model, added));
    }
  }
}

// The fit's scratch array fails at the k-th node built: the failure reaches the caller of EndModel,
// the model stays Adding with its trimmed triangles, and both a retry and a fresh start work (the
// partial BV array is released, not leaked: the sanitizer build checks).
TEST_F(BuildOom, FitFailureMidBuildPropagatesAndLeavesTheModelAdding) {
  std::mt19937 rng(17);
  const std::vector<TriCorners> tris = RandomSoup(rng, 40, 1.0);
  for (int k : {0, 1, 10, 78}) {
    SCOPED_TRACE(k);
    for (bool retry_with_end : {true, false}) {
      PQP_Model model;
      AddTriangles(model, tris);
      throwing_countdown = k;
      EXPECT_THROW(model.EndModel(), std::bad_alloc);
      throwing_countdown = -1;
      EXPECT_EQ(model.state, ModelState::Adding);
      EXPECT_EQ(model.tri_capacity, 40);
      EXPECT_EQ(model.tri_count, 40);
      EXPECT_NE(model.bv_array, nullptr);
      if (retry_with_end) {
        ASSERT_EQ(model.EndModel(), ResultCode::Ok);
        EXPECT_TRUE(CheckModelInvariants(model, tris));
      } else {
        StderrCapture capture;
        EXPECT_EQ(model.BeginModel(), ResultCode::BuildOutOfOrder);
        capture.Take();
        EXPECT_EQ(model.bv_array, nullptr);
        EXPECT_EQ(model.tri_count, 0);
        AddTriangles(model, tris);
        ASSERT_EQ(model.EndModel(), ResultCode::Ok);
        EXPECT_TRUE(CheckModelInvariants(model, tris));
      }
    }
  }
}

// With one node fewer than the tree has, the last node's fit is the one that fails: every node
// allocates exactly one scratch array.
TEST_F(BuildOom, EveryNodeFitsOnce) {
  std::mt19937 rng(23);
  const std::vector<TriCorners> tris = RandomSoup(rng, 25, 1.0);
  PQP_Model model;
  AddTriangles(model, tris);
  throwing_countdown = 2 * 25 - 2;
  EXPECT_THROW(model.EndModel(), std::bad_alloc);
  throwing_countdown = 2 * 25 - 1;
  EXPECT_EQ(model.EndModel(), ResultCode::Ok);
  EXPECT_EQ(throwing_countdown, 0) << "more or fewer fits than nodes";
  throwing_countdown = -1;
  EXPECT_TRUE(CheckModelInvariants(model, tris));
}

}  // namespace

// A mesh read from a file is all of the file or nothing. A failed AddTri used to be passed over, and
// EndModel then built a model without that face, whose queries missed its contacts.
TEST_F(BuildOom, AMeshModelFromAFileIsAllOfItOrFails) {
  const ScratchDir scratch;
  std::string text;
  const int faces = 2000;
  for (int k = 0; k < faces; ++k) {
    const TriCorners t = SomeTriangle(k);
    for (const pqp::Vec3& p : t.p)
      text += "v " + std::to_string(p.x) + " " + std::to_string(p.y) + " " + std::to_string(p.z) + "\n";
    text += "f " + std::to_string(3 * k + 1) + " " + std::to_string(3 * k + 2) + " " + std::to_string(3 * k + 3) + "\n";
  }
  const std::string path = scratch.Write("mesh.obj", text);

  // Every array allocation of the build after BeginModel's fails in turn, until the whole build goes
  // through. (A failed BeginModel leaves the model Fresh, and the first AddTri begins it again.)
  int failures = 0;
  for (int countdown = 1;; ++countdown) {
    SCOPED_TRACE("allocation " + std::to_string(countdown));
    StderrCapture capture;
    nothrow_countdown = countdown;
    try {
      pqp::mesh::ObjModel mesh(path.c_str());
      nothrow_countdown = -1;
      EXPECT_EQ(capture.Take(), "");
      EXPECT_EQ(mesh.state, ModelState::Built);
      EXPECT_EQ(mesh.tri_count, faces);
      break;
    } catch (const pqp::mesh::ObjError& e) {
      nothrow_countdown = -1;
      ++failures;
      EXPECT_EQ(std::string(e.what()), path + ": out of memory building its proximity model (2000 faces)");
      // The library's own message, once: nothing goes on after the first failure.
      const std::string said = capture.Take();
      EXPECT_EQ(said.rfind("PQP Error", 0), 0u) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
  }
  EXPECT_GE(failures, 10);  // eight growths of the triangle array, its trim and the BV array

  // The same through the shared hand-over: a failed AddTri leaves the model unbuilt, refused by queries.
  pqp::mesh::ObjModel mesh(path.c_str());
  PQP_Model copy;
  std::string err;
  nothrow_countdown = 1;  // BeginModel's array, then the first growth fails
  const ResultCode code = [&] {
    StderrCapture capture;
    const ResultCode r = pqp::mesh::BuildFromFaces(copy, mesh.vertices, mesh.face_vertices);
    err = capture.Take();
    return r;
  }();
  nothrow_countdown = -1;
  EXPECT_EQ(code, ResultCode::OutOfMemory);
  EXPECT_EQ(err, kAddTriOom);
  EXPECT_NE(copy.state, ModelState::Built);
  pqp::PQP_CollideResult contacts;
  EXPECT_EQ(pqp::QueryCollision(contacts, pqp::Identity3(), {0, 0, 0}, copy, pqp::Identity3(), {0, 0, 0}, mesh),
            ResultCode::ModelNotBuilt);
}
