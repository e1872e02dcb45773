#include "build.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "answer_bytes.h"
#include "expect.h"
#include "model_check.h"
#include "reference_build.h"
#include "scenes.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::detail::PartitionTris;
using pqp::mesh::ObjModel;

namespace {

const char kBeginWarning[] =
    "PQP Warning! Called BeginModel() on a PQP_Model that \nwas not empty. This model was cleared and previous\n"
    "triangle additions were lost.\n";
const char kAddTriWarning[] =
    "PQP Warning! Called AddTri() on PQP_Model \nobject that was already ended. AddTri() was\nignored.  Must do a "
    "BeginModel() to clear the\nmodel for addition of new triangles\n";
const char kEndWarning[] =
    "PQP Warning! Called EndModel() on PQP_Model \nobject that was already ended. EndModel() was\nignored.  Must do a "
    "BeginModel() to clear the\nmodel for addition of new triangles\n";
const char kNoTriangles[] = "PQP Error! EndModel() called on model with no triangles\n";
const char kEigenGaveUp[] = "eigen: too many iterations in Jacobi transform.\n";

// Whether two built models hold the same triangles in the same order and the same BVs, every field
// to the bit; names the first difference.
::testing::AssertionResult SameBuild(const PQP_Model& a, const PQP_Model& b) {
  if (a.tri_count != b.tri_count || a.bv_count != b.bv_count)
    return ::testing::AssertionFailure() << "counts differ: " << a.tri_count << " and " << b.tri_count << " triangles, "
                                         << a.bv_count << " and " << b.bv_count << " BVs";
  for (int t = 0; t < a.tri_count; ++t) {
    const Tri& x = a.tri_array[t];
    const Tri& y = b.tri_array[t];
    if (x.id != y.id || !SameBits(x.corner[0], y.corner[0]) || !SameBits(x.corner[1], y.corner[1]) ||
        !SameBits(x.corner[2], y.corner[2]))
      return ::testing::AssertionFailure() << "triangle slot " << t << " holds ids " << x.id << " and " << y.id;
  }
  for (int i = 0; i < a.bv_count; ++i) {
    const BV& x = a.bv_array[i];
    const BV& y = b.bv_array[i];
    const char* field = !SameBits(x.R, y.R)                       ? "R"
                        : !SameBits(x.rect_origin, y.rect_origin) ? "rect_origin"
                        : !SameBits(x.rect_len[0], y.rect_len[0]) ? "rect_len[0]"
                        : !SameBits(x.rect_len[1], y.rect_len[1]) ? "rect_len[1]"
                        : !SameBits(x.radius, y.radius)           ? "radius"
                        : !SameBits(x.box_center, y.box_center)   ? "box_center"
                        : !SameBits(x.box_half, y.box_half)       ? "box_half"
                        : x.link != y.link                        ? "link"
                                                                  : nullptr;
    if (field != nullptr) return ::testing::AssertionFailure() << "BV " << i << " differs in " << field;
  }
  return ::testing::AssertionSuccess();
}

// A small triangle in the z = 0 plane centred near x = c, symmetric in y, so that any run of such
// triangles has a diagonal scatter matrix (every product is exact) and splits along +x.
TriCorners SliverAt(Real c) { return {{{c, -0.5, 0}, {c, 0.5, 0}, {c + 0.5, 0, 0}}}; }

// ---------------------------------------------------------------------------------------------------
// The state table: every state against every operation, with the result, the message and what is left.

enum class Start { Fresh, AddingEmpty, AddingWithTriangles, Built };
enum class Op { Begin, Add, End };

void Prepare(PQP_Model& model, Start start) {
  StderrCapture capture;
  if (start != Start::Fresh) model.BeginModel();
  if (start == Start::AddingWithTriangles || start == Start::Built)
    AddTriangles(model, {SomeTriangle(0), SomeTriangle(1), SomeTriangle(2)});
  if (start == Start::Built) model.EndModel();
  ASSERT_EQ(capture.Take(), "");
}

ResultCode Apply(PQP_Model& model, Op op) {
  const TriCorners t = SomeTriangle(7);
  switch (op) {
    case Op::Begin:
      return model.BeginModel();
    case Op::Add:
      return model.AddTri(t.p[0], t.p[1], t.p[2], 77);
    case Op::End:
      return model.EndModel();
  }
  return ResultCode::Ok;
}

struct StateCase {
  const char* name;
  Start start;
  Op op;
  ResultCode result;
  const char* message;
  ModelState after;
  int tri_count_after;
  int tri_capacity_after;
  int bv_count_after;
};

const StateCase kStateCases[] = {
    {"Fresh BeginModel", Start::Fresh, Op::Begin, ResultCode::Ok, "", ModelState::Adding, 0, 8, 0},
    {"Fresh AddTri begins implicitly", Start::Fresh, Op::Add, ResultCode::Ok, "", ModelState::Adding, 1, 8, 0},
    {"Fresh EndModel", Start::Fresh, Op::End, ResultCode::NoTriangles, kNoTriangles, ModelState::Fresh, 0, 0, 0},
    {"Adding BeginModel twice", Start::AddingEmpty, Op::Begin, ResultCode::BuildOutOfOrder, kBeginWarning,
     ModelState::Adding, 0, 8, 0},
    {"Adding BeginModel discards triangles", Start::AddingWithTriangles, Op::Begin, ResultCode::BuildOutOfOrder,
     kBeginWarning, ModelState::Adding, 0, 8, 0},
    {"Adding AddTri", Start::AddingWithTriangles, Op::Add, ResultCode::Ok, "", ModelState::Adding, 4, 8, 0},
    {"Adding EndModel with triangles", Start::AddingWithTriangles, Op::End, ResultCode::Ok, "", ModelState::Built, 3, 3,
     5},
    {"Adding EndModel right after BeginModel", Start::AddingEmpty, Op::End, ResultCode::NoTriangles, kNoTriangles,
     ModelState::Adding, 0, 8, 0},
    {"Built BeginModel discards everything", Start::Built, Op::Begin, ResultCode::BuildOutOfOrder, kBeginWarning,
     ModelState::Adding, 0, 8, 0},
    {"Built AddTri is ignored", Start::Built, Op::Add, ResultCode::BuildOutOfOrder, kAddTriWarning, ModelState::Built,
     3, 3, 5},
    {"Built EndModel is ignored", Start::Built, Op::End, ResultCode::BuildOutOfOrder, kEndWarning, ModelState::Built, 3,
     3, 5},
};

TEST(ModelState, EveryOperationInEveryState) {
  for (const StateCase& c : kStateCases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    Prepare(model, c.start);
    // What an ignored call must leave exactly as it was.
    std::vector<Tri> tris_before(model.tri_array, model.tri_array + model.tri_count);
    const BV* bv_array_before = model.bv_array;
    const Tri* closest_before = model.closest_tri;

    StderrCapture capture;
    const ResultCode result = Apply(model, c.op);
    EXPECT_EQ(capture.Take(), c.message);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(model.state, c.after);
    EXPECT_EQ(model.tri_count, c.tri_count_after);
    EXPECT_EQ(model.tri_capacity, c.tri_capacity_after);
    EXPECT_EQ(model.bv_count, c.bv_count_after);
    EXPECT_EQ(model.bv_capacity, c.bv_count_after);
    EXPECT_EQ(model.tri_array == nullptr, c.tri_capacity_after == 0);
    EXPECT_EQ(model.bv_array == nullptr, c.bv_count_after == 0);

    if (c.result == ResultCode::BuildOutOfOrder && c.op != Op::Begin) {
      EXPECT_EQ(model.bv_array, bv_array_before);
      EXPECT_EQ(model.closest_tri, closest_before);
      ASSERT_EQ(static_cast<std::size_t>(model.tri_count), tris_before.size());
      for (std::size_t t = 0; t < tris_before.size(); ++t) {
        EXPECT_EQ(model.tri_array[t].id, tris_before[t].id);
        EXPECT_EQ(std::memcmp(model.tri_array[t].corner, tris_before[t].corner, sizeof(Tri::corner)), 0);
      }
    }
    if (c.op == Op::Begin) {
      EXPECT_EQ(model.closest_tri, nullptr);
    }
    if (model.state == ModelState::Built) {
      EXPECT_TRUE(CheckModelInvariants(model));
    }
  }
}

TEST(ModelState, NewModelIsEmptyAndFresh) {
  PQP_Model model;
  EXPECT_EQ(model.state, ModelState::Fresh);
  EXPECT_EQ(model.tri_array, nullptr);
  EXPECT_EQ(model.bv_array, nullptr);
  EXPECT_EQ(model.closest_tri, nullptr);
  EXPECT_EQ(model.tri_count | model.tri_capacity | model.bv_count | model.bv_capacity, 0);
}

TEST(ModelState, BeginModelIgnoresItsSizeHint) {
  for (int hint : {0, 1, 8, 1000, -5}) {
    SCOPED_TRACE(hint);
    PQP_Model model;
    EXPECT_EQ(model.BeginModel(hint), ResultCode::Ok);
    EXPECT_EQ(model.tri_capacity, 8);
  }
}

TEST(ModelState, ModelRebuildsAfterBeginModel) {
  std::mt19937 rng(11);
  PQP_Model model;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::vector<TriCorners> tris = RandomSoup(rng, 10 + 37 * round, 2.0);
    StderrCapture capture;
    const ResultCode begun = model.BeginModel();
    const std::string err = capture.Take();
    EXPECT_EQ(begun, round == 0 ? ResultCode::Ok : ResultCode::BuildOutOfOrder);
    EXPECT_EQ(err, round == 0 ? "" : kBeginWarning);
    AddTriangles(model, tris);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    EXPECT_TRUE(CheckModelInvariants(model, tris));
  }
}

// ---------------------------------------------------------------------------------------------------
// The triangle array: doubling from 8 while triangles are added, trimmed once by EndModel.

struct GrowthCase {
  int count;
  int capacity_before_end;
};
const GrowthCase kGrowthCases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {32, 32}, {33, 64}, {100, 128}};

TEST(TriangleArray, DoublesFromEightAndIsTrimmedByEndModel) {
  for (const GrowthCase& c : kGrowthCases) {
    SCOPED_TRACE(c.count);
    PQP_Model model;
    int expected_capacity = 8;
    for (int i = 0; i < c.count; ++i) {
      const TriCorners t = SomeTriangle(i);
      ASSERT_EQ(model.AddTri(t.p[0], t.p[1], t.p[2], 1000 + i), ResultCode::Ok);
      if (i + 1 > expected_capacity) expected_capacity *= 2;
      ASSERT_EQ(model.tri_capacity, expected_capacity);
      ASSERT_EQ(model.tri_count, i + 1);
    }
    EXPECT_EQ(model.tri_capacity, c.capacity_before_end);
    // Growth copies every triangle over intact, in the order added.
    for (int i = 0; i < c.count; ++i) {
      const TriCorners t = SomeTriangle(i);
      EXPECT_EQ(model.tri_array[i].id, 1000 + i);
      EXPECT_EQ(std::memcmp(model.tri_array[i].corner, t.p, sizeof t.p), 0);
    }
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    EXPECT_EQ(model.tri_capacity, c.count);
    EXPECT_EQ(model.tri_count, c.count);
    EXPECT_EQ(model.bv_capacity, 2 * c.count - 1);
  }
}

TEST(TriangleArray, CornersAreCopiedNotReferenced) {
  Real a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3] = {7, 8, 10};
  PQP_Model model;
  model.AddTri(a, b, c, 5);
  a[0] = b[1] = c[2] = -99;
  ASSERT_EQ(model.EndModel(), ResultCode::Ok);
  EXPECT_TRUE(SameBits(model.tri_array[0].corner[0], Vec3{1, 2, 3}));
  EXPECT_TRUE(SameBits(model.tri_array[0].corner[1], Vec3{4, 5, 6}));
  EXPECT_TRUE(SameBits(model.tri_array[0].corner[2], Vec3{7, 8, 10}));
  EXPECT_EQ(model.tri_array[0].id, 5);
}

// ---------------------------------------------------------------------------------------------------
// BV numbering: the root is 0, and each internal node takes the next two free indices when it is built,
// depth-first, first child first.

struct NumberingCase {
  const char* name;
  std::vector<TriCorners> tris;   // added with ids 0, 1, 2, ...
  std::vector<int> links;         // expected link of every BV
  std::vector<int> ids_in_order;  // expected ids of tri_array after the build
};

std::vector<NumberingCase> NumberingCases() {
  const TriCorners same = SomeTriangle(3);
  const TriCorners point{{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}};
  return {
      {"one triangle: a root leaf", {SomeTriangle(2)}, {-1}, {0}},
      {"two triangles: root and two leaves", {SliverAt(3), SliverAt(-3)}, {1, -1, -2}, {1, 0}},
      // Centroids at about -9.8, 1.2, 5.2, 6.2 (added as 5, -10, 6, 1): the root splits 1 | 3, then
      // BV 2 splits 1 | 2, so BV 2 takes 3 and 4 and BV 4 takes 5 and 6.
      {"four triangles: 1 | 3 then 1 | 2",
       {SliverAt(5), SliverAt(-10), SliverAt(6), SliverAt(1)},
       {1, -1, 3, -2, 5, -3, -4},
       {1, 3, 0, 2}},
      // The plane separates nothing: halves of n / 2 and n - n / 2 in the order added.
      {"five identical triangles", {same, same, same, same, same}, {1, 3, 5, -1, -2, -3, 7, -4, -5}, {0, 1, 2, 3, 4}},
      {"four identical points", {point, point, point, point}, {1, 3, 5, -1, -2, -3, -4}, {0, 1, 2, 3}},
  };
}

TEST(Hierarchy, NumbersNodesDepthFirstInAdjacentPairs) {
  for (const NumberingCase& c : NumberingCases()) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    AddTriangles(model, c.tris);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    ASSERT_EQ(static_cast<std::size_t>(model.bv_count), c.links.size());
    for (std::size_t b = 0; b < c.links.size(); ++b) EXPECT_EQ(model.bv_array[b].link, c.links[b]) << "BV " << b;
    for (std::size_t t = 0; t < c.ids_in_order.size(); ++t)
      EXPECT_EQ(model.tri_array[t].id, c.ids_in_order[t]) << "slot " << t;
    EXPECT_EQ(model.closest_tri, &model.tri_array[0]);
    EXPECT_TRUE(CheckModelInvariants(model, c.tris));
  }
}

TEST(Hierarchy, SingleTriangleRootKeepsModelCoordinates) {
  const TriCorners t = SomeTriangle(5);
  PQP_Model model;
  AddTriangles(model, {t});
  ASSERT_EQ(model.EndModel(), ResultCode::Ok);
  // The conversion of the root against the identity frame changes nothing but the sign of a zero.
  BV fitted;
  fitted.FitBV(model.bv_array[0].R, model.tri_array, 1);
  const BV& root = model.bv_array[0];
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(root.rect_origin[j], fitted.rect_origin[j]);
    EXPECT_EQ(root.box_center[j], fitted.box_center[j]);
  }
  EXPECT_EQ(root.radius, fitted.radius);
  EXPECT_TRUE(CheckModelInvariants(model, {t}));
}

// Children are stored relative to their parent: composing each node's frame with its parent's gives
// back the frame it was fitted with in model coordinates, before the conversion.
TEST(Hierarchy, ParentRelativeFramesComposeBackToModelCoordinates) {
  std::mt19937 rng(5);
  const std::vector<TriCorners> tris = RandomSoup(rng, 200, 3.0, {10, -4, 2});
  // The frames as fitted, in model coordinates: the reference's first pass alone.
  PQP_Model fitted_model;
  AddTriangles(fitted_model, tris);
  const int n = fitted_model.tri_count;
  fitted_model.bv_array = new BV[2 * n - 1];
  fitted_model.bv_capacity = 2 * n - 1;
  fitted_model.bv_count = 1;
  ReferenceBuildNode(fitted_model, 0, 0, n);
  ASSERT_EQ(fitted_model.bv_count, 2 * n - 1);
  const std::vector<BV> fitted(fitted_model.bv_array, fitted_model.bv_array + fitted_model.bv_count);

  PQP_Model model;
  AddTriangles(model, tris);
  ASSERT_EQ(model.EndModel(), ResultCode::Ok);
  ASSERT_EQ(model.bv_count, 2 * n - 1);

  // Walk down composing frames, in the order nodes were numbered (parents before children).
  std::vector<Mat3> R(model.bv_count);
  std::vector<Vec3> ro(model.bv_count), bc(model.bv_count);
  R[0] = model.bv_array[0].R;
  ro[0] = model.bv_array[0].rect_origin;
  bc[0] = model.bv_array[0].box_center;
  constexpr Real kTol = 1e-12 * 16;  // coordinates up to about 12, composed a few dozen times
  for (int b = 0; b < model.bv_count; ++b) {
    SCOPED_TRACE(b);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) ASSERT_NEAR(R[b][i][j], fitted[b].R[i][j], 1e-13);
      ASSERT_NEAR(ro[b][i], fitted[b].rect_origin[i], kTol);
      ASSERT_NEAR(bc[b][i], fitted[b].box_center[i], kTol);
    }
    // Lengths never change frame.
    ASSERT_EQ(model.bv_array[b].radius, fitted[b].radius);
    ASSERT_EQ(model.bv_array[b].rect_len[0], fitted[b].rect_len[0]);
    ASSERT_TRUE(SameBits(model.bv_array[b].box_half, fitted[b].box_half));
    ASSERT_EQ(model.bv_array[b].link, fitted[b].link);
    const BV& bv = model.bv_array[b];
    if (bv.IsLeaf()) continue;
    for (int c = bv.link; c <= bv.link + 1; ++c) {
      const BV& child = model.bv_array[c];
      R[c] = MxM(R[b], child.R);
      ro[c] = MxV(R[b], child.rect_origin) + ro[b];
      bc[c] = MxV(R[b], child.box_center) + bc[b];
    }
  }
}

TEST(Hierarchy, BuildIsDeterministic) {
  std::mt19937 rng(99);
  const std::vector<TriCorners> tris = RandomSoup(rng, 300, 1.0);
  const std::unique_ptr<PQP_Model> a = ModelFromTriangles(tris);
  const std::unique_ptr<PQP_Model> b = ModelFromTriangles(tris);
  EXPECT_TRUE(SameBuild(*a, *b));
}

// ---------------------------------------------------------------------------------------------------
// PartitionTris on its own.

struct PartitionCase {
  const char* name;
  std::vector<Real> centroid_x;  // slivers centred at these x (centroid x = c + 1/6)
  Real v;
  int expected_k;
  std::vector<int> expected_order;  // indices into centroid_x after the pass
};
const PartitionCase kPartitionCases[] = {
    {"mixed", {3, -1, 4, -2, 0}, 1, 3, {1, 3, 4, 0, 2}},
    {"all below: halves, order kept", {-3, -2, -1, -4, -5}, 10, 2, {0, 1, 2, 3, 4}},
    {"all above: halves, order kept", {3, 2, 1, 4}, -10, 2, {0, 1, 2, 3}},
    {"on the plane counts as below", {0, 5}, 1.0 / 6, 1, {0, 1}},
    {"a single triangle below", {0}, 10, 0, {0}},
};

TEST(PartitionTris, MovesCentroidsOnOrBelowThePlaneFirst) {
  for (const PartitionCase& c : kPartitionCases) {
    SCOPED_TRACE(c.name);
    std::vector<Tri> run;
    for (std::size_t i = 0; i < c.centroid_x.size(); ++i) {
      const TriCorners s = SliverAt(c.centroid_x[i]);
      run.push_back(Tri{{s.p[0], s.p[1], s.p[2]}, static_cast<std::int32_t>(i)});
    }
    const int k = PartitionTris(run.data(), static_cast<int>(run.size()), Vec3{1, 0, 0}, c.v);
    EXPECT_EQ(k, c.expected_k);
    for (std::size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].id, c.expected_order[i]) << "slot " << i;
  }
}

TEST(PartitionTris, NaNCentroidsNeverCountAsBelow) {
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  std::vector<Tri> run = {Tri{{{nan, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0}, Tri{{{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}}, 1},
                          Tri{{{nan, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 2}};
  EXPECT_EQ(PartitionTris(run.data(), 3, Vec3{1, 0, 0}, 0), 1);
  EXPECT_EQ(run[0].id, 1);
  std::vector<Tri> all_nan = {run[1], run[1]};
  all_nan[0].corner[0].x = all_nan[1].corner[0].x = nan;
  EXPECT_EQ(PartitionTris(all_nan.data(), 2, Vec3{1, 0, 0}, 0), 1);
}

// The side of each centroid is the rounded projection's comparison, proj = (a · (c0 + c1 + c2)) / 3
// <= v, also for centroids a few ulps from the plane, where comparing the sum against 3v instead
// would misplace some. Here the corner sums sit at 3v rounded and up to 40 ulps either side of it, at
// every scale of v from subnormal to huge, and the order the run comes out in is checked against the
// plain comparison, triangle by triangle.
TEST(PartitionTris, CentroidsUlpsFromThePlaneGoWhereTheirRoundedProjectionSays) {
  std::mt19937 rng(29);
  std::uniform_int_distribution<int> ulps(-40, 40);
  const Real inf = std::numeric_limits<Real>::infinity();
  const Real scales[] = {0, 5e-324, 1e-310, 1e-300, 1e-8, 1, 3, -7.25, 0.1, 1e150, -1e300};
  for (Real v : scales) {
    SCOPED_TRACE(v);
    for (int round = 0; round < 20; ++round) {
      std::vector<Tri> run;
      std::vector<bool> below;
      for (int i = 0; i < 60; ++i) {
        Real sum = 3 * v;
        for (int step = ulps(rng); step != 0; step += step > 0 ? -1 : 1)
          sum = std::nextafter(sum, step > 0 ? inf : -inf);
        // Corners whose x sum is exactly sum; only x meets the axis.
        run.push_back(Tri{{{sum, 0, 0}, {0, 1, 0}, {0, 0, 1}}, i});
        below.push_back(sum / 3 <= v);
      }
      std::vector<int> expected_order(run.size());
      for (std::size_t i = 0; i < run.size(); ++i) expected_order[i] = static_cast<int>(i);
      int k = 0;
      for (std::size_t i = 0; i < run.size(); ++i)
        if (below[i]) std::swap(expected_order[i], expected_order[k++]);
      PartitionTris(run.data(), static_cast<int>(run.size()), Vec3{1, 0, 0}, v);
      for (std::size_t i = 0; i < run.size(); ++i) ASSERT_EQ(run[i].id, expected_order[i]) << "slot " << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// When the eigen solver gives up, the node falls back to the model's axes instead of reading an
// orientation that was never written.

TEST(Hierarchy, NaNCornerFallsBackToModelAxesOnEveryNodeAboveIt) {
  const Real nan = std::numeric_limits<Real>::quiet_NaN();
  std::mt19937 rng(3);
  std::vector<TriCorners> tris = RandomSoup(rng, 12, 1.0);
  tris[5].p[1].y = nan;
  PQP_Model model;
  AddTriangles(model, tris);
  StderrCapture capture;
  ASSERT_EQ(model.EndModel(), ResultCode::Ok);
  const std::string err = capture.Take();
  ASSERT_EQ(model.state, ModelState::Built);
  ASSERT_EQ(model.bv_count, 2 * 12 - 1);

  // The nodes whose run holds the NaN triangle: its leaf and every ancestor.
  int nan_slot = -1;
  for (int t = 0; t < model.tri_count; ++t)
    if (model.tri_array[t].id == 5) nan_slot = t;
  ASSERT_GE(nan_slot, 0);
  std::vector<int> parent(model.bv_count, -1);
  int nan_leaf = -1;
  for (int b = 0; b < model.bv_count; ++b) {
    const BV& bv = model.bv_array[b];
    if (bv.IsLeaf()) {
      if (-bv.link - 1 == nan_slot) nan_leaf = b;
    } else {
      parent[bv.link] = parent[bv.link + 1] = b;
    }
  }
  ASSERT_GE(nan_leaf, 0);
  std::vector<bool> on_path(model.bv_count, false);
  int path_length = 0;
  for (int b = nan_leaf; b >= 0; b = parent[b]) {
    on_path[b] = true;
    ++path_length;
  }
  // One message per node on the path, nothing else.
  std::string expected;
  for (int i = 0; i < path_length; ++i) expected += kEigenGaveUp;
  EXPECT_EQ(err, expected);

  for (int b = 0; b < model.bv_count; ++b) {
    SCOPED_TRACE(b);
    const BV& bv = model.bv_array[b];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) ASSERT_TRUE(std::isfinite(bv.R[i][j]));
    // On the path every frame is made of the model's axes, so relative to each other they are exact
    // signed permutations.
    if (on_path[b]) {
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          EXPECT_TRUE(bv.R[i][j] == 0 || bv.R[i][j] == 1 || bv.R[i][j] == -1) << bv.R[i][j];
        }
      }
    }
    const Mat3 G = MTxM(bv.R, bv.R);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(G[i][j], i == j ? 1 : 0, 1e-12);
  }
}

// ---------------------------------------------------------------------------------------------------
// Invariants on real meshes and on random soups.

TEST(Hierarchy, ShippedMeshesSatisfyTheInvariants) {
  for (const char* name : {"bunny.obj", "wt_teapot.obj"}) {
    SCOPED_TRACE(name);
    const std::unique_ptr<ObjModel> mesh = LoadShippedMesh(name);
    EXPECT_TRUE(CheckModelInvariants(*mesh));
    const std::vector<TriCorners> tris = MeshTriangles(*mesh);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
    EXPECT_TRUE(CheckModelInvariants(*model, tris));
  }
}

TEST(Hierarchy, RefinedBunnySatisfiesTheInvariants) {
  const std::unique_ptr<ObjModel> mesh = LoadShippedMesh("bunny.obj");
  const std::vector<TriCorners> tris = Subdivide(MeshTriangles(*mesh), 1);
  const std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
  EXPECT_TRUE(CheckModelInvariants(*model, tris));
}

struct SoupCase {
  const char* name;
  unsigned seed;
  int n;
  Real extent;
  Vec3 center;
};
const SoupCase kSoupCases[] = {
    {"tiny", 1, 2, 1.0, {0, 0, 0}},           {"small", 2, 17, 1.0, {0, 0, 0}},
    {"medium", 3, 500, 10.0, {0, 0, 0}},      {"far from the origin", 4, 300, 1.0, {1e4, -2e4, 5e3}},
    {"microscopic", 5, 200, 1e-6, {0, 0, 0}}, {"huge", 6, 200, 1e8, {3e8, 0, 0}},
    {"large", 7, 5000, 2.0, {0.5, 0.5, 0.5}},
};

TEST(Hierarchy, RandomSoupsSatisfyTheInvariants) {
  for (const SoupCase& c : kSoupCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(c.seed);
    const std::vector<TriCorners> tris = RandomSoup(rng, c.n, c.extent, c.center);
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
    EXPECT_TRUE(CheckModelInvariants(*model, tris));
  }
}

// The library builds in one walk, pairs the eigen solves of siblings and numbers each subtree from its
// size; the reference builds in two walks with one solve per node and a shared counter. Any slip in
// the numbering, the paired solver or the order of the conversions shows up as a changed bit, a
// changed triangle order or a different message from the solver.
TEST(Hierarchy, FusedBuildMatchesTheTwoPassReference) {
  struct Mesh {
    std::string name;
    std::vector<TriCorners> tris;
  };
  std::vector<Mesh> meshes;
  for (const char* name : {"bunny.obj", "wt_teapot.obj"})
    meshes.push_back({name, MeshTriangles(*LoadShippedMesh(name))});
  for (const SoupCase& c : kSoupCases) {
    std::mt19937 rng(c.seed);
    meshes.push_back({c.name, RandomSoup(rng, c.n, c.extent, c.center)});
  }
  meshes.push_back({"one triangle", {SomeTriangle(3)}});
  meshes.push_back({"identical triangles", std::vector<TriCorners>(9, SomeTriangle(2))});
  std::mt19937 rng(8);
  std::vector<TriCorners> flat = RandomSoup(rng, 150, 1.0);
  for (TriCorners& t : flat)
    for (Vec3& p : t.p) p.z = 0.25;
  meshes.push_back({"flat", flat});
  std::vector<TriCorners> with_nan = RandomSoup(rng, 150, 1.0);
  with_nan[40].p[1].y = std::numeric_limits<Real>::quiet_NaN();
  meshes.push_back({"a NaN corner", with_nan});

  for (const Mesh& mesh : meshes) {
    SCOPED_TRACE(mesh.name);
    PQP_Model fused, reference;
    AddTriangles(fused, mesh.tris);
    AddTriangles(reference, mesh.tris);
    testing::internal::CaptureStderr();
    ASSERT_EQ(fused.EndModel(), ResultCode::Ok);
    const std::string fused_messages = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    ReferenceBuild(reference);
    const std::string reference_messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fused_messages, reference_messages);
    EXPECT_TRUE(SameBuild(fused, reference));
  }
}

// The invariant checker must itself catch what it claims to: each corruption below breaks the model.
// The structural check alone, which the fuzz targets run on hostile corners, must catch every
// corruption that is not about where the volumes lie.
struct CorruptionCase {
  const char* name;
  std::function<void(PQP_Model&)> corrupt;
  bool structural;
};

TEST(CheckModelInvariants, RejectsCorruptedModels) {
  const std::vector<CorruptionCase> cases = {
      {"shrunken box", [](PQP_Model& m) { m.bv_array[0].box_half.x *= 0.5; }, false},
      {"shrunken rectangle in a leaf",
       [](PQP_Model& m) {
         for (int b = 0; b < m.bv_count; ++b)
           if (m.bv_array[b].IsLeaf() && m.bv_array[b].rect_len[0] > 0.01) {
             m.bv_array[b].rect_len[0] *= 0.5;
             return;
           }
       },
       false},
      {"child frame left in model coordinates",
       [](PQP_Model& m) {
         m.bv_array[m.bv_array[0].link].box_center = Vec3{5, 5, 5};
       },
       false},
      {"two leaves share a triangle",
       [](PQP_Model& m) {
         int first = -1;
         for (int b = 0; b < m.bv_count; ++b)
           if (m.bv_array[b].IsLeaf()) {
             if (first < 0) {
               first = b;
             } else {
               m.bv_array[b].link = m.bv_array[first].link;
               return;
             }
           }
       },
       true},
      {"a moved corner", [](PQP_Model& m) { m.tri_array[3].corner[1].z += 0.75; }, true},
      {"bv_count off by one", [](PQP_Model& m) { --m.bv_count; }, true},
      {"untrimmed capacity", [](PQP_Model& m) { ++m.tri_capacity; }, true},
      {"not built", [](PQP_Model& m) { m.state = ModelState::Adding; }, true},
  };
  std::mt19937 rng(21);
  const std::vector<TriCorners> tris = RandomSoup(rng, 64, 1.0);
  for (const CorruptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
    ASSERT_TRUE(CheckModelInvariants(*model, tris));
    ASSERT_EQ(ModelViolations(*model, NumberedTris(tris), ModelCheck::Structure), std::vector<std::string>{});
    c.corrupt(*model);
    EXPECT_FALSE(CheckModelInvariants(*model, tris));
    if (c.structural) {
      EXPECT_FALSE(ModelViolations(*model, NumberedTris(tris), ModelCheck::Structure).empty());
    }
  }
}

// --- Models built from arrays ---------------------------------------------------------------------

// An indexed mesh as BuildModel takes it: three Reals per vertex, three 0-based indices per face.
struct IndexedMesh {
  std::vector<Real> vertices;
  std::vector<std::int32_t> faces;
  std::size_t n_vertices() const { return vertices.size() / 3; }
  std::size_t n_faces() const { return faces.size() / 3; }
};

IndexedMesh IndexedOf(const ObjModel& mesh) {
  IndexedMesh out;
  for (const Vec3& v : mesh.vertices) out.vertices.insert(out.vertices.end(), {v.x, v.y, v.z});
  for (const auto& f : mesh.face_vertices)
    for (int c = 0; c < 3; ++c) out.faces.push_back(f[c] - 1);
  return out;
}

// A grid of n × n squares in a wavy sheet, two triangles a square sharing their vertices.
IndexedMesh WavyGrid(int n) {
  IndexedMesh out;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j <= n; ++j) out.vertices.insert(out.vertices.end(), {Real(i), Real(j), std::sin(0.7 * i * j)});
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const std::int32_t a = i * (n + 1) + j, b = a + 1, c = a + n + 1, d = c + 1;
      out.faces.insert(out.faces.end(), {a, b, d, a, d, c});
    }
  return out;
}

AnswerBytes ModelBytes(const PQP_Model& m) {
  AnswerBytes out;
  WriteModel(out, m);
  return out;
}

// The same model, bit for bit, as adding each face's corners by hand with its index as id.
std::unique_ptr<PQP_Model> ByHand(const IndexedMesh& mesh) {
  auto m = std::make_unique<PQP_Model>();
  for (std::size_t k = 0; k < mesh.n_faces(); ++k) {
    const Real* v[3];
    for (int c = 0; c < 3; ++c) v[c] = &mesh.vertices[3 * static_cast<std::size_t>(mesh.faces[3 * k + c])];
    m->AddTri(v[0], v[1], v[2], static_cast<std::int32_t>(k));
  }
  m->EndModel();
  return m;
}

TEST(BuildModelFromArrays, EqualsAddingEveryFaceByHand) {
  ShippedMeshPair& meshes = Shipped();
  struct Case {
    const char* name;
    IndexedMesh mesh;
  };
  const Case cases[] = {
      {"bunny", IndexedOf(*meshes.bunny)},
      {"teapot", IndexedOf(*meshes.teapot)},
      {"wavy grid", WavyGrid(9)},
      {"one face", {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}}},
      {"a face of one vertex thrice", {{1, 2, 3}, {0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    std::string err = StderrOf([&] {
      EXPECT_EQ(
          pqp::BuildModel(model, c.mesh.vertices.data(), c.mesh.n_vertices(), c.mesh.faces.data(), c.mesh.n_faces()),
          ResultCode::Ok);
    });
    EXPECT_EQ(err, "");
    EXPECT_TRUE(CheckModelInvariants(model));
    EXPECT_EQ(FirstDifference(ModelBytes(model), ModelBytes(*ByHand(c.mesh))), "");

    // Refilled once built, it is the same model again, without BeginModel's warning.
    err = StderrOf([&] {
      EXPECT_EQ(
          pqp::BuildModel(model, c.mesh.vertices.data(), c.mesh.n_vertices(), c.mesh.faces.data(), c.mesh.n_faces()),
          ResultCode::Ok);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(FirstDifference(ModelBytes(model), ModelBytes(*ByHand(c.mesh))), "");
  }
  // The shipped meshes are built from their faces this way by the OBJ model too.
  PQP_Model bunny;
  const IndexedMesh indexed = IndexedOf(*meshes.bunny);
  ASSERT_EQ(
      pqp::BuildModel(bunny, indexed.vertices.data(), indexed.n_vertices(), indexed.faces.data(), indexed.n_faces()),
      ResultCode::Ok);
  PQP_Model& shipped = *meshes.bunny;
  Tri* const closest = shipped.closest_tri;
  shipped.closest_tri = shipped.tri_array;
  EXPECT_EQ(FirstDifference(ModelBytes(bunny), ModelBytes(shipped)), "");
  shipped.closest_tri = closest;
}

TEST(BuildModelFromArrays, RefusesBadIndicesNamingTheFaceAndLeavesTheModel) {
  const IndexedMesh grid = WavyGrid(3);  // 16 vertices, 18 faces
  struct Case {
    const char* name;
    std::size_t face;
    int corner;
    std::int32_t index;
    const char* message;
  };
  const Case cases[] = {
      {"negative, first face", 0, 0, -1,
       "PQP Error! BuildModel(): face 0 has vertex index -1, outside the 16 vertices\n"},
      {"n_vertices, a middle face", 7, 1, 16,
       "PQP Error! BuildModel(): face 7 has vertex index 16, outside the 16 vertices\n"},
      {"the largest, last face", 17, 2, std::numeric_limits<std::int32_t>::max(),
       "PQP Error! BuildModel(): face 17 has vertex index 2147483647, outside the 16 vertices\n"},
      {"the most negative", 3, 0, std::numeric_limits<std::int32_t>::min(),
       "PQP Error! BuildModel(): face 3 has vertex index -2147483648, outside the 16 vertices\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedMesh bad = grid;
    bad.faces[3 * c.face + static_cast<std::size_t>(c.corner)] = c.index;
    for (bool built_before : {false, true}) {
      SCOPED_TRACE(built_before ? "on a built model" : "on a fresh model");
      auto model =
          built_before ? ModelFromTriangles({SomeTriangle(1), SomeTriangle(2)}) : std::make_unique<PQP_Model>();
      const AnswerBytes before = ModelBytes(*model);
      ResultCode code = ResultCode::Ok;
      const std::string err = StderrOf([&] {
        code = pqp::BuildModel(*model, bad.vertices.data(), bad.n_vertices(), bad.faces.data(), bad.n_faces());
      });
      EXPECT_EQ(code, ResultCode::InvalidArgument);
      EXPECT_EQ(err, c.message);
      EXPECT_EQ(FirstDifference(ModelBytes(*model), before), "");
    }
  }
}

TEST(BuildModelFromArrays, CountsAndMissingArrays) {
  const IndexedMesh grid = WavyGrid(2);
  const Real one_vertex[3] = {0, 0, 0};
  struct Case {
    const char* name;
    const Real* vertices;
    std::size_t n_vertices;
    const std::int32_t* faces;
    std::size_t n_faces;
    ResultCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no faces", grid.vertices.data(), grid.n_vertices(), grid.faces.data(), 0, ResultCode::NoTriangles,
       "PQP Error! EndModel() called on model with no triangles\n"},
      {"no faces and no arrays", nullptr, 0, nullptr, 0, ResultCode::NoTriangles,
       "PQP Error! EndModel() called on model with no triangles\n"},
      {"more faces than 32-bit ids", grid.vertices.data(), grid.n_vertices(), grid.faces.data(), std::size_t{1} << 31,
       ResultCode::InvalidArgument,
       "PQP Error! BuildModel(): 2147483648 faces, more than the 2147483647 a model can count\n"},
      {"faces without a face array", grid.vertices.data(), grid.n_vertices(), nullptr, 2, ResultCode::InvalidArgument,
       "PQP Error! BuildModel(): 2 faces, but no face array\n"},
      {"faces without vertices", one_vertex, 0, grid.faces.data(), 1, ResultCode::InvalidArgument,
       "PQP Error! BuildModel(): face 0 has vertex index 0, outside the 0 vertices\n"},
      {"faces with a null vertex array", nullptr, grid.n_vertices(), grid.faces.data(), grid.n_faces(),
       ResultCode::InvalidArgument, "PQP Error! BuildModel(): 9 vertices, but no vertex array\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PQP_Model model;
    ResultCode code = ResultCode::Ok;
    const std::string err =
        StderrOf([&] { code = pqp::BuildModel(model, c.vertices, c.n_vertices, c.faces, c.n_faces); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, c.message);
    EXPECT_NE(model.state, pqp::ModelState::Built);
  }
}

}  // namespace
