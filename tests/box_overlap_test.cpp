#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>

#include "box_overlap.h"
#include "descent_lanes.h"
#include "pqp/math.h"
#include "scenes.h"
#include "test_math.h"

using pqp::BV;
using pqp::Column;
using pqp::Cross;
using pqp::Dot;
using pqp::Mat3;
using pqp::MTxV;
using pqp::MxV;
using pqp::Real;
using pqp::Vec3;
using pqp::detail::BoxSeparatingAxis;
using pqp::detail::FramePose;
using pqp::detail::PoseInFirstChild;
using pqp::detail::PoseOfSecondChild;
using pqp::detail::LaneCopies;
using pqp::detail::LaneCopy;
using pqp::detail::NameOf;
using pqp::detail::SplitBoxesIn;

namespace {

const Vec3 kUnitCube = {1, 1, 1};

// 45 degrees about x times 45 degrees about y: no entry is 0 or 1, so every cross-product axis counts.
Mat3 TiltedRotation() {
  const Real h = std::sqrt(2.0) / 2;
  return Mat3{{{h, 0, h}, {0.5, h, -0.5}, {-0.5, h, 0.5}}};
}

struct BoxCase {
  const char* name;
  Mat3 R;
  Vec3 T;
  int expected;
};

TEST(BoxSeparatingAxis, KnownCases) {
  const Mat3 I = kIdentity;
  const Mat3 W = TiltedRotation();
  const BoxCase cases[] = {
      {"concentric", I, {0, 0, 0}, 0},
      {"face to face, zero gap", I, {2, 0, 0}, 0},
      {"apart along x", I, {3, 0, 0}, 1},
      {"apart along -x", I, {-3, 0, 0}, 1},
      {"apart along y: B0 does not separate, A1 is third", I, {0, 3, 0}, 3},
      {"apart along z", I, {0, 0, 3}, 4},
      {"tilted, only A2 x B2 separates", W, {2.1, 2.1, 0}, 15},
      {"tilted, B0 separates", W, {2.4, 2.4, 0}, 2},
      {"tilted, overlapping", W, {1.5, 1.5, 0}, 0},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BoxSeparatingAxis(c.R, c.T, kUnitCube, kUnitCube), c.expected);
  }
}

// The inflation adds eps * (b0 + b1 + b2) = 3e-6 of reach along A0 for unit cubes: a smaller gap is
// still overlap, a larger one separates.
TEST(BoxSeparatingAxis, InflationMakesNearTouchingBoxesOverlap) {
  const Mat3 I = kIdentity;
  EXPECT_EQ(BoxSeparatingAxis(I, {2 + 2e-6, 0, 0}, kUnitCube, kUnitCube), 0);
  EXPECT_EQ(BoxSeparatingAxis(I, {2 + 4e-6, 0, 0}, kUnitCube, kUnitCube), 1);
  // Flat boxes (a leaf around one triangle) get the same margin: here b = (1, 1, 0), so 2e-6.
  EXPECT_EQ(BoxSeparatingAxis(I, {0, 0, 1 + 1e-6}, {1, 1, 1}, {1, 1, 0}), 0);
  EXPECT_EQ(BoxSeparatingAxis(I, {0, 0, 1 + 3e-6}, {1, 1, 1}, {1, 1, 0}), 4);
  EXPECT_EQ(BoxSeparatingAxis(I, {0, 0, 0}, {1, 1, 0}, {1, 1, 0}), 0);
}

struct NanCase {
  const char* name;
  int which;  // 0: T, 1: a, 2: b, 3: R
  int row, col;
  int expected;  // the first test whose t or s reads the NaN
};

TEST(BoxSeparatingAxis, NanSeparatesAtFirstTestThatReadsIt) {
  const NanCase cases[] = {
      {"T0", 0, 0, 0, 1},  {"T1", 0, 1, 0, 2},  {"T2", 0, 2, 0, 2},  {"a0", 1, 0, 0, 1},  {"a1", 1, 1, 0, 2},
      {"a2", 1, 2, 0, 2},  {"b0", 2, 0, 0, 1},  {"b1", 2, 1, 0, 1},  {"b2", 2, 2, 0, 1},  {"R00", 3, 0, 0, 1},
      {"R02", 3, 0, 2, 1}, {"R10", 3, 1, 0, 2}, {"R11", 3, 1, 1, 3}, {"R21", 3, 2, 1, 4}, {"R22", 3, 2, 2, 4},
  };
  for (const NanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mat3 R = kIdentity;
    Vec3 T = {0, 0, 0}, a = kUnitCube, b = kUnitCube;
    switch (c.which) {
      case 0:
        T[c.row] = kNaN;
        break;
      case 1:
        a[c.row] = kNaN;
        break;
      case 2:
        b[c.row] = kNaN;
        break;
      default:
        R[c.row][c.col] = kNaN;
        break;
    }
    EXPECT_EQ(BoxSeparatingAxis(R, T, a, b), c.expected);
  }
}

// The eight corners of a box centred at c with axes the columns of R and half-extents h.
void BoxCorners(const Mat3& R, const Vec3& c, const Vec3& h, Vec3 out[8]) {
  for (int k = 0; k < 8; ++k) {
    const Vec3 local = {(k & 1) ? h.x : -h.x, (k & 2) ? h.y : -h.y, (k & 4) ? h.z : -h.z};
    out[k] = MxV(R, local) + c;
  }
}

// Gap between the projections of two corner sets on axis L, in units of |L|; negative when they overlap.
Real GapAlong(const Vec3& L, const Vec3 p[8], const Vec3 q[8]) {
  Real p_lo = Dot(p[0], L), p_hi = p_lo, q_lo = Dot(q[0], L), q_hi = q_lo;
  for (int k = 1; k < 8; ++k) {
    const Real dp = Dot(p[k], L), dq = Dot(q[k], L);
    p_lo = std::fmin(p_lo, dp);
    p_hi = std::fmax(p_hi, dp);
    q_lo = std::fmin(q_lo, dq);
    q_hi = std::fmax(q_hi, dq);
  }
  return std::fmax(p_lo - q_hi, q_lo - p_hi);
}

// Oracle from the corners themselves: the axis the test names must really separate the two boxes, and
// no axis before it (or none at all, when it names none) may separate them by more than the margin the
// inflation grants.
TEST(BoxSeparatingAxis, AgreesWithProjectedCornersOnRandomBoxes) {
  std::mt19937 rng(20240611);
  std::normal_distribution<Real> normal(0, 1);
  std::uniform_real_distribution<Real> extent(0, 1.5);
  std::uniform_real_distribution<Real> offset(-4, 4);
  // Rounding of the corner projections, for coordinates of a few units.
  constexpr Real kRounding = 1e-12;
  int separated = 0, overlapping = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    SCOPED_TRACE(trial);
    const Mat3 R = RotationFromQuaternion(normal(rng), normal(rng), normal(rng), normal(rng));
    const Vec3 T = {offset(rng), offset(rng), offset(rng)};
    const Vec3 a = {extent(rng), extent(rng), extent(rng)};
    const Vec3 b = {extent(rng), extent(rng), extent(rng)};
    Vec3 pa[8], pb[8];
    BoxCorners(kIdentity, {0, 0, 0}, a, pa);
    BoxCorners(R, T, b, pb);

    const Vec3 A[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Vec3 B[3] = {Column(R, 0), Column(R, 1), Column(R, 2)};
    Vec3 axes[15] = {A[0], B[0], A[1], A[2], B[1], B[2]};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) axes[6 + 3 * i + j] = Cross(A[i], B[j]);
    // The inflation adds at most eps times all six half-extents to a reach along an unnormalised axis.
    const Real inflation = 1e-6 * (a.x + a.y + a.z + b.x + b.y + b.z);
    auto gap = [&](int k) { return GapAlong(axes[k], pa, pb); };  // measured on the unnormalised axis
    auto usable = [&](int k) { return Dot(axes[k], axes[k]) > 1e-18; };

    const int got = BoxSeparatingAxis(R, T, a, b);
    const int checked_below = got == 0 ? 15 : got - 1;
    for (int k = 0; k < checked_below; ++k) {
      if (usable(k)) {
        EXPECT_LE(gap(k), inflation + kRounding) << "axis " << k + 1;
      }
    }
    if (got != 0) {
      ++separated;
      ASSERT_TRUE(usable(got - 1));
      EXPECT_GT(gap(got - 1), -kRounding) << "axis " << got;
    } else {
      ++overlapping;
    }
  }
  // Both outcomes must occur often for the comparison to mean anything.
  EXPECT_GT(separated, 1000);
  EXPECT_GT(overlapping, 1000);
}

// Swapping the boxes lists the same fifteen axes, so the verdict (apart or not) must not change away
// from the boundary.
TEST(BoxSeparatingAxis, VerdictSurvivesSwappingTheBoxes) {
  std::mt19937 rng(7);
  std::normal_distribution<Real> normal(0, 1);
  std::uniform_real_distribution<Real> extent(0.1, 1.5);
  std::uniform_real_distribution<Real> offset(-4, 4);
  for (int trial = 0; trial < 5000; ++trial) {
    const Mat3 R = RotationFromQuaternion(normal(rng), normal(rng), normal(rng), normal(rng));
    const Vec3 T = {offset(rng), offset(rng), offset(rng)};
    const Vec3 a = {extent(rng), extent(rng), extent(rng)};
    const Vec3 b = {extent(rng), extent(rng), extent(rng)};
    Mat3 Rt;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) Rt[i][j] = R[j][i];
    const Vec3 T_swapped = MTxV(R, T) * -1.0;
    // Skip configurations within a small margin of touching, where rounding may decide either way.
    const Vec3 T_in = T * (1 - 1e-4), T_out = T * (1 + 1e-4);
    const bool apart_in = BoxSeparatingAxis(R, T_in, a, b) != 0;
    const bool apart_out = BoxSeparatingAxis(R, T_out, a, b) != 0;
    if (apart_in != apart_out) continue;
    EXPECT_EQ(BoxSeparatingAxis(R, T, a, b) != 0, BoxSeparatingAxis(Rt, T_swapped, b, a) != 0) << "trial " << trial;
  }
}

// --- SplitBoxes: both children at once, in vector lanes where the build has them ---------------

// Numbers where lanes and scalar code could part: signed zeros, NaN, infinities, subnormals, the
// largest finite number, and the reach inflation itself.
const Real kSpecialValues[] = {0.0, -0.0, kNaN, kInf, -kInf, 4.9e-324, -2.2e-308, 1.7976931348623157e308, 1e-6, 1, -1};

// A random number for an input of SplitBoxes, now and then one of kSpecialValues.
struct InputSource {
  std::mt19937 rng;
  Real special_rate;

  Real Next(Real scale) {
    if (std::uniform_real_distribution<Real>(0, 1)(rng) < special_rate) {
      return kSpecialValues[std::uniform_int_distribution<int>(0, std::size(kSpecialValues) - 1)(rng)];
    }
    return std::normal_distribution<Real>(0, scale)(rng);
  }
  Mat3 Rotation() {
    std::normal_distribution<Real> normal(0, 1);
    Mat3 R = RotationFromQuaternion(normal(rng), normal(rng), normal(rng), normal(rng));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        if (special_rate > 0 && std::uniform_real_distribution<Real>(0, 1)(rng) < special_rate) R[i][j] = Next(1);
    return R;
  }
  Vec3 Point(Real scale) { return {Next(scale), Next(scale), Next(scale)}; }
  Vec3 HalfExtents() { return {std::fabs(Next(0.5)), std::fabs(Next(0.5)), std::fabs(Next(0.5))}; }
  BV Node() {
    BV node;
    node.R = Rotation();
    node.box_center = Point(0.5);
    node.box_half = HalfExtents();
    // The size's inputs taken from the box, so that the draws, and with them every case, stay as
    // they were before SplitBoxes also gave the sizes.
    node.rect_len[0] = node.box_half.x * 2;
    node.rect_len[1] = node.box_half.y * 2;
    node.radius = node.box_half.z;
    return node;
  }
};

// The same bits, or NaN in both. Which NaN an add or multiply of two NaNs returns depends on its
// operands' order, and for these commutative operations the compiler picks that order in the scalar
// code too; a NaN in a pose only ever fails comparisons, whatever its bits.
bool SameNumber(Real got, Real expected) {
  return SameBits(got, expected) || (std::isnan(got) && std::isnan(expected));
}

::testing::AssertionResult SamePose(const FramePose& got, const FramePose& expected) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      if (!SameNumber(got.R[i][j], expected.R[i][j]))
        return ::testing::AssertionFailure()
               << "R[" << i << "][" << j << "] " << got.R[i][j] << " against " << expected.R[i][j];
    if (!SameNumber(got.T[i], expected.T[i]))
      return ::testing::AssertionFailure() << "T[" << i << "] " << got.T[i] << " against " << expected.T[i];
  }
  return ::testing::AssertionSuccess();
}

// Catches a lane that forms a child's pose, its size or one of its fifteen reaches with other
// operations, or in another order, than PoseInFirstChild, PoseOfSecondChild, BV::Size and
// BoxSeparatingAxis, and a mask bit given to the wrong child: every pose must have the scalar bits and every verdict
// the scalar one, on plain inputs and on inputs sprinkled with signed zeros, NaN, infinities and subnormals.
// Each compiled copy the CPU can run (SSE2, and AVX2 where it has it) is checked, not only the one
// SplitBoxes takes.
TEST(SplitBoxes, MatchesTheScalarPosesAndBoxTestsBitForBit) {
  struct Mix {
    const char* name;
    Real special_rate;
  };
  for (const LaneCopy copy : LaneCopies())
    for (const Mix mix : {Mix{"plain numbers", 0.0}, Mix{"with special values", 0.08}}) {
      SCOPED_TRACE(NameOf(copy));
      SCOPED_TRACE(mix.name);
      InputSource in{std::mt19937(20261218), mix.special_rate};
      int overlaps[2] = {0, 0}, separations[2] = {0, 0};
      for (int trial = 0; trial < 40000; ++trial) {
        SCOPED_TRACE(trial);
        const FramePose node = {in.Rotation(), in.Point(1.0)};
        const BV children[2] = {in.Node(), in.Node()};
        const BV other = in.Node();
        const bool split_first = trial % 2 == 0;
        const bool every_pose = trial % 4 < 2;

        FramePose child[2];
        Real child_size[2];
        const int mask = SplitBoxesIn(copy, node, children, other, split_first, child, child_size, every_pose);
        // Without every_pose, the poses and sizes need only be there when a pair is to be descended.
        const bool written = every_pose || mask != 0;
        for (int k = 0; k < 2; ++k) {
          const FramePose expected = split_first ? PoseInFirstChild(node, children[k], &BV::box_center)
                                                 : PoseOfSecondChild(node, children[k], &BV::box_center);
          if (written) {
            EXPECT_TRUE(SameNumber(child_size[k], children[k].Size()))
                << "child " << k << ": size " << child_size[k] << " against " << children[k].Size();
            EXPECT_TRUE(SamePose(child[k], expected)) << "child " << k;
          }
          const Vec3& a = split_first ? children[k].box_half : other.box_half;
          const Vec3& b = split_first ? other.box_half : children[k].box_half;
          const bool overlap = BoxSeparatingAxis(expected.R, expected.T, a, b) == 0;
          EXPECT_EQ((mask >> k & 1) != 0, overlap) << "child " << k;
          (overlap ? overlaps : separations)[k] += 1;
        }
        EXPECT_EQ(mask & ~3, 0);
      }
      // Both verdicts, for both lanes, so that neither can be stuck at one answer unnoticed.
      for (int k = 0; k < 2; ++k) {
        EXPECT_GT(overlaps[k], 2000) << "child " << k;
        EXPECT_GT(separations[k], 2000) << "child " << k;
      }
    }
}

// Catches a test decided on fewer than the fifteen axes: each child pair below is apart along one
// axis only (one of the nine edge axes for most), and a verdict that skipped that axis would call
// it overlapping.
TEST(SplitBoxes, EveryAxisCanSeparateEitherChild) {
  for (const LaneCopy copy : LaneCopies()) {
    SCOPED_TRACE(NameOf(copy));
    InputSource in{std::mt19937(5), 0.0};
    int seen[16] = {};
    for (int trial = 0; trial < 200000; ++trial) {
      const FramePose node = {in.Rotation(), in.Point(1.2)};
      const BV children[2] = {in.Node(), in.Node()};
      const BV other = in.Node();
      FramePose child[2];
      Real child_size[2];
      const int mask = SplitBoxesIn(copy, node, children, other, true, child, child_size, true);
      for (int k = 0; k < 2; ++k) {
        const int axis = BoxSeparatingAxis(child[k].R, child[k].T, children[k].box_half, other.box_half);
        seen[axis] += 1;
        ASSERT_EQ((mask >> k & 1) != 0, axis == 0) << "trial " << trial << ", child " << k << ", axis " << axis;
      }
    }
    for (int axis = 0; axis <= 15; ++axis) EXPECT_GT(seen[axis], 0) << "no child pair separated first by axis " << axis;
  }
}

}  // namespace
