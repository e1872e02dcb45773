// The viewer's window-free handlers: keys, mouse buttons and drags, resizing, the camera moves in
// their degenerate cases, and the idle animation, observed through the state and the redraw hook.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "expect.h"
#include "test_math.h"
#include "viewer_state.h"

using namespace pqp;

namespace {

// Camera moves are a handful of roundings of values near 0.1; anything larger is a wrong move.
constexpr Real kMoveTolerance = 1e-15;

// CountRedraw raises this through the request_redisplay hook. SetUp zeroes it, and tests zero it
// again after their preparatory events, so that a later check counts just the redraws of the event
// under test.
int redraws = 0;
void CountRedraw() { ++redraws; }

Real Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }

// The start camera as the viewer builds it: 0.1 in front of the first mesh's recentred translation.
const Vec3 kStartCenter = {0.0012, -0.0034, 0.0056};

// Tables of cases call SetUp again inside their loops, with no TearDown between, so SetUp has to
// restore everything a previous case may have changed: the animation, the window size, the camera
// and the redraw count.
class ViewerState : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetViewerState();
    // The eye sits 0.1 along +z from the centre with +y up, so the view runs toward -z and the
    // screen's right is +x. The expected moves in the tables below rely on this pose and on the
    // distance 0.1.
    view = ViewCamera{kStartCenter + Vec3{0, 0, 0.1}, kStartCenter, {0, 1, 0}};
    // The global points into the fixture object, so a test can edit `view` directly and the
    // handlers see the change at once.
    camera = &view;
    redraws = 0;
    request_redisplay = &CountRedraw;
  }
  void TearDown() override {
    // googletest destroys the fixture after each test; a camera pointer left set would dangle.
    camera = nullptr;
    request_redisplay = nullptr;
    ResetViewerState();
  }

  ViewCamera view{};
};

// --- keys -------------------------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  unsigned char key;
  Vec3 shift;  // expected move of both eye and centre, start camera
  // SetUp leaves the animation running, so a toggling key is expected to leave `animating` false
  // and other keys leave it true.
  bool toggles_pause;
};

// The last row is 'w' (0x77) with 0x80 added, 0xF7: a handler that dropped the high bit, or folded
// case in the rows above, would move the camera and fail here.
const KeyCase kKeyCases[] = {
    {"w dollies forward (toward -z)", 'w', {0, 0, -0.0003}, false},
    {"s dollies backward", 's', {0, 0, 0.0003}, false},
    {"a strafes to the screen's left (-x)", 'a', {-0.0005, 0, 0}, false},
    {"d strafes to the screen's right", 'd', {0.0005, 0, 0}, false},
    {"space pauses", ' ', {0, 0, 0}, true},
    {"upper-case W only redraws", 'W', {0, 0, 0}, false},
    {"upper-case S only redraws", 'S', {0, 0, 0}, false},
    {"upper-case A only redraws", 'A', {0, 0, 0}, false},
    {"upper-case D only redraws", 'D', {0, 0, 0}, false},
    {"q only redraws", 'q', {0, 0, 0}, false},
    {"escape only redraws", 27, {0, 0, 0}, false},
    {"NUL only redraws", 0, {0, 0, 0}, false},
    {"byte 0xF7 (w with the high bit) only redraws", 0xF7, {0, 0, 0}, false},
};

TEST_F(ViewerState, EveryKeyHasItsEffectAndOneRedraw) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    // A fresh start for each key; otherwise the pause from the space row would carry into the rows
    // after it.
    SetUp();
    const ViewCamera before = view;
    OnKeyboard(c.key, 123, 456);
    // The moves are recovered by subtracting positions that were already rounded, so they match
    // the table only to within the tolerance. `up` takes no part in a move and is compared bit for
    // bit.
    EXPECT_TRUE(ExpectVecNear(view.eye - before.eye, c.shift, kMoveTolerance));
    EXPECT_TRUE(ExpectVecNear(view.center - before.center, c.shift, kMoveTolerance));
    EXPECT_TRUE(ExpectSameBits(view.up, before.up));
    EXPECT_EQ(animating, !c.toggles_pause);
    EXPECT_EQ(redraws, 1);
    if (c.shift.x == 0 && c.shift.y == 0 && c.shift.z == 0) {
      EXPECT_TRUE(SameBits(view.eye, before.eye) && SameBits(view.center, before.center))
          << "a key without a move must leave the camera bit for bit";
    }
  }
}

TEST_F(ViewerState, SpaceTogglesBackAndForth) {
  OnKeyboard(' ', 0, 0);
  EXPECT_FALSE(animating);
  OnKeyboard(' ', 0, 0);
  EXPECT_TRUE(animating);
  EXPECT_EQ(redraws, 2);
}

// Dolly and strafe from arbitrary cameras: both points move by the same step, of the fixed length,
// along the view (dolly) or across both the view and up (strafe), and the eye-to-centre distance stays.
TEST_F(ViewerState, DollyAndStrafeMoveRigidlyFromAnyCamera) {
  // The fixed seed repeats the same cameras on each run with a given standard library, so the
  // index in a failure trace is enough to reproduce it.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<Real> coord(-1.0, 1.0);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    const Vec3 center = {coord(rng), coord(rng), coord(rng)};
    const Vec3 offset = Vec3{coord(rng), coord(rng), coord(rng)} * 0.3;
    view = ViewCamera{center + offset, center, {0, 1, 0}};
    const Vec3 to_center = view.center - view.eye;
    const Real dist = Length(to_center);
    // For the start camera this is (0, 0, 0.1) × (0, 1, 0) = (-0.1, 0, 0), which points to the
    // screen's left, the way 'a' goes.
    const Vec3 sideways = Cross(view.eye - view.center, view.up);
    // `up` has length 1, so the ratio of the two lengths is the sine of the angle between view and
    // up. Below 0.001 the strafe direction is mostly rounding error and the tight tolerances would
    // not hold.
    if (Length(sideways) < 1e-3 * dist) continue;  // nearly along up: covered by the degenerate cases

    for (const unsigned char key : {'w', 's', 'a', 'd'}) {
      const ViewCamera before = view;
      OnKeyboard(key, 0, 0);
      const Vec3 eye_move = view.eye - before.eye;
      const Vec3 center_move = view.center - before.center;
      EXPECT_TRUE(ExpectVecNear(eye_move, center_move, 1e-15)) << key;
      EXPECT_NEAR(Length(view.center - view.eye), dist, 1e-14) << key;
      const Real step = (key == 'w' || key == 's') ? 0.0003 : 0.0005;
      EXPECT_NEAR(Length(eye_move), step, 1e-15) << key;
      if (key == 'w' || key == 's') {
        const Real sign = key == 'w' ? 1 : -1;
        // Dividing by the distance gives the signed part of the move along the view. As it equals
        // the whole step length checked above, nothing is left over for a sideways part.
        EXPECT_NEAR(Dot(eye_move, to_center) / dist, sign * step, 1e-15) << key;
      } else {
        // A strafe is perpendicular to both the view and up; with up = (0, 1, 0) the latter means
        // no change in y.
        EXPECT_NEAR(Dot(eye_move, to_center), 0, 1e-15) << key;
        EXPECT_NEAR(eye_move.y, 0, 1e-15) << key;
        // 'a' goes along +s = n × up, 'd' against it.
        const Real sign = key == 'a' ? 1 : -1;
        EXPECT_GT(sign * Dot(eye_move, sideways), 0) << key;
      }
      // Each key starts from the same camera, so `to_center`, `dist` and `sideways` stay valid for
      // all four.
      view = before;
    }
  }
}

// --- mouse buttons ----------------------------------------------------------------------------------

struct MouseCase {
  const char* name;
  int button;
  // 0 is a press and 1 a release, as GLUT numbers them.
  int state;
  Real zoom;         // factor applied to eye - centre; 1 for none
  bool starts_drag;  // records the pressed position
};

// The wheel rows zoom on press and on release alike, so a pair of events from button 3 scales the
// distance by 0.995 twice, to 0.990025 of what it was.
const MouseCase kMouseCases[] = {
    {"left press", 0, 0, 1, true},
    {"left release", 0, 1, 1, false},
    {"middle press", 1, 0, 1, false},
    {"right press", 2, 0, 1, false},
    {"right release", 2, 1, 1, false},
    {"wheel closer, press", 3, 0, 0.995, false},
    {"wheel closer, release", 3, 1, 0.995, false},
    {"wheel farther, press", 4, 0, 1.005, false},
    {"wheel farther, release", 4, 1, 1.005, false},
    {"extra button 7", 7, 0, 1, false},
};

TEST_F(ViewerState, EveryMouseButtonEventRecordsTheButtonAndRedraws) {
  for (const MouseCase& c : kMouseCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Marker values that a press at (250, 100) cannot produce, so an event that should leave the
    // drag position alone is told apart from one that rewrites it.
    last_x = -7;
    last_y = -9;
    const ViewCamera before = view;
    OnMouse(c.button, c.state, 250, 100);
    EXPECT_EQ(drag_button, c.button);
    EXPECT_EQ(redraws, 1);
    EXPECT_TRUE(ExpectSameBits(view.center, before.center)) << "only the eye zooms";
    EXPECT_TRUE(ExpectVecNear(view.eye - view.center, (before.eye - before.center) * c.zoom, 1e-16));
    if (c.zoom == 1) {
      EXPECT_TRUE(ExpectSameBits(view.eye, before.eye));
    }
    EXPECT_EQ(last_x, c.starts_drag ? 250 : -7);
    // Window y counts downward and the stored y upward, so 100 in a 600-pixel-high window is kept
    // as 500.
    EXPECT_EQ(last_y, c.starts_drag ? 600 - 100 : -9);
  }
}

TEST_F(ViewerState, ZoomingInNeverReachesTheLookAtPoint) {
  // Presses and releases alternate, and each of the 1000 events scales the distance once.
  for (int i = 0; i < 1000; ++i) OnMouse(3, i % 2, 0, 0);
  const Real dist = Length(view.eye - view.center);
  EXPECT_GT(dist, 0);
  // The distance ends near 0.1 × 0.00665 = 0.000665, so the check is on the ratio to the expected
  // value; an absolute tolerance would say little at that size.
  EXPECT_NEAR(dist / (0.1 * std::pow(0.995, 1000)), 1, 1e-9);
}

// --- drags ------------------------------------------------------------------------------------------

struct DragCase {
  const char* name;
  int dx, dy;        // pointer motion in window pixels, y downward
  Vec3 center_move;  // with the start camera and a 600-pixel-high window
};

// Both axes are scaled by the window height: 60 pixels right is 60/600 = 0.1, and 120 pixels up is
// 0.2. The 0.1 between eye and centre does not enter the scale.
const DragCase kDragCases[] = {
    {"one height right", 600, 0, {1, 0, 0}}, {"one height left", -600, 0, {-1, 0, 0}},
    {"one height up", 0, -600, {0, 1, 0}},   {"half a height down", 0, 300, {0, -0.5, 0}},
    {"diagonal", 60, -120, {0.1, 0.2, 0}},
};

TEST_F(ViewerState, LeftDragMovesTheLookAtPointAcrossTheView) {
  for (const DragCase& c : kDragCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const ViewCamera before = view;
    OnMouse(0, 0, 100, 400);
    // The press has already asked for one redraw; only the motion's is counted below.
    redraws = 0;
    OnMotion(100 + c.dx, 400 + c.dy);
    EXPECT_TRUE(ExpectVecNear(view.center - before.center, c.center_move, 1e-15));
    EXPECT_TRUE(ExpectSameBits(view.eye, before.eye));
    EXPECT_TRUE(ExpectSameBits(view.up, before.up));
    EXPECT_EQ(last_x, 100 + c.dx);
    // The motion stores its own position for the next step, flipped as in the press: the diagonal
    // case ends at 600 - 280 = 320.
    EXPECT_EQ(last_y, 600 - (400 + c.dy));
    EXPECT_EQ(redraws, 1);
  }
}

TEST_F(ViewerState, DragStepsAccumulateFromTheLastPointerPosition) {
  OnMouse(0, 0, 10, 10);
  redraws = 0;
  for (int i = 1; i <= 6; ++i) {
    const Vec3 view_before = view.center - view.eye;
    const Vec3 center_before = view.center;
    OnMotion(10 + 100 * i, 10);
    // Each step moves the look-at point by 100/600 across the view as it then stands, so the
    // eye-to-centre distance grows by Pythagoras, step after step.
    const Vec3 step = view.center - center_before;
    EXPECT_NEAR(Length(step), 100.0 / 600, 1e-15) << i;
    EXPECT_NEAR(Dot(step, view_before), 0, 1e-15) << i;
    EXPECT_NEAR(step.y, 0, 1e-15) << i;
  }
  // Six right-angled steps of 1/6 give sqrt(0.01 + 6/36), about 0.42. One 600-pixel motion would
  // give sqrt(0.01 + 1), about 1.005, so splitting a drag into steps changes where it ends.
  EXPECT_NEAR(Length(view.center - view.eye), std::sqrt(0.01 + 6 * (1.0 / 36)), 1e-14);
  EXPECT_TRUE(ExpectSameBits(view.eye, kStartCenter + Vec3{0, 0, 0.1}));
  EXPECT_EQ(last_x, 610);
  EXPECT_EQ(redraws, 6);
}

// A button event records its button even on release, so after one of these events the motion no
// longer belongs to a left drag, although a left press came first.
TEST_F(ViewerState, MotionIsIgnoredAfterWheelOrOtherButtons) {
  const int interrupting[][2] = {{3, 0}, {3, 1}, {4, 0}, {4, 1}, {2, 0}, {2, 1}, {1, 0}};
  for (const auto& event : interrupting) {
    SCOPED_TRACE(::testing::Message() << "button " << event[0] << " state " << event[1]);
    SetUp();
    OnMouse(0, 0, 100, 100);
    OnMouse(event[0], event[1], 100, 100);
    const ViewCamera before = view;
    redraws = 0;
    OnMotion(400, 50);
    EXPECT_TRUE(SameBits(view.center, before.center) && SameBits(view.eye, before.eye));
    EXPECT_EQ(last_x, 100);
    // Still the y of the press, 600 - 100; the ignored motion to y = 50 would have stored 550.
    EXPECT_EQ(last_y, 500);
    EXPECT_EQ(redraws, 0) << "an ignored motion asks for no redraw";

    // The next left press starts a fresh drag from where it was pressed.
    OnMouse(0, 0, 200, 300);
    // Some of these events zoomed the eye, yet one window height still moves the centre by 1,
    // because the scale does not depend on the distance.
    OnMotion(200 + 600, 300);
    EXPECT_TRUE(ExpectVecNear(view.center - before.center, {1, 0, 0}, 1e-15));
  }
}

TEST_F(ViewerState, ResizingChangesTheDragScaleAndTheYMapping) {
  const int heights[] = {600, 300, 1000, 1};
  for (const int height : heights) {
    SCOPED_TRACE(height);
    SetUp();
    redraws = 0;
    // The width differs from the heights, so a scale taken from it would show: at height 300 the
    // drag of 300 pixels must move the centre by 1, not by 300/640.
    OnReshape(640, height);
    EXPECT_EQ(window_width, 640);
    EXPECT_EQ(window_height, height);
    EXPECT_EQ(redraws, 0) << "a resize asks for no redraw";

    OnMouse(0, 0, 5, 0);
    EXPECT_EQ(last_y, height) << "y is counted upward from the bottom edge of the current window";
    const ViewCamera before = view;
    OnMotion(5 + height, 0);  // one current window height to the right
    EXPECT_TRUE(ExpectVecNear(view.center - before.center, {1, 0, 0}, 1e-15));
  }
}

// A zero-height window has no drag scale; a drag step there must not fill the camera with NaNs.
TEST_F(ViewerState, DragInAWindowOfNoHeightLeavesTheCamera) {
  OnReshape(800, 0);
  // The stored y becomes 0 - 0 = 0, the value the last motion of this test has to meet again.
  OnMouse(0, 0, 10, 0);
  const ViewCamera before = view;
  redraws = 0;
  OnMotion(300, 0);
  EXPECT_TRUE(SameBits(view.center, before.center) && SameBits(view.eye, before.eye));
  // The step is dropped but its position is kept, so the pixels crossed at height 0 do not
  // reappear as a jump once the window has a height again.
  EXPECT_EQ(last_x, 300);
  EXPECT_EQ(redraws, 1);
  OnReshape(800, 600);
  // From the kept x of 300 this is 600 pixels, one window height, and y does not change, so the
  // centre moves by exactly 1 in x.
  OnMotion(300 + 600, 600);  // y' = 0, where the step at height 0 left it
  EXPECT_TRUE(ExpectVecNear(view.center - before.center, {1, 0, 0}, 1e-15));
}

// --- degenerate cameras -----------------------------------------------------------------------------

struct DegenerateCase {
  const char* name;
  Vec3 center;
  Vec3 eye_offset;  // eye - centre
  // Whether eye and centre are far enough apart for a view direction to be computed.
  bool dolly_defined;
};

// Looking straight up or down, the view is parallel to up and their cross product is zero, so
// there is no sideways direction, but dollying still works. In the last row 1e-200 squared is
// below the smallest double and gives 0. Its centre must be the origin: added to 0.0056, the
// offset would round away.
const DegenerateCase kDegenerateCases[] = {
    {"eye on the look-at point", kStartCenter, {0, 0, 0}, false},
    {"looking straight down", kStartCenter, {0, 0.1, 0}, true},
    {"looking straight up", kStartCenter, {0, -0.1, 0}, true},
    {"offset whose square underflows to zero", {0, 0, 0}, {0, 0, 1e-200}, false},
};

TEST_F(ViewerState, UndefinedDirectionsLeaveTheCameraAsItIs) {
  for (const DegenerateCase& c : kDegenerateCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    view.center = c.center;
    view.eye = c.center + c.eye_offset;

    for (const unsigned char key : {'a', 'd'}) {
      const ViewCamera before = view;
      redraws = 0;
      OnKeyboard(key, 0, 0);
      EXPECT_TRUE(SameBits(view.eye, before.eye) && SameBits(view.center, before.center)) << key;
      EXPECT_EQ(redraws, 1) << key;
    }

    const ViewCamera before_drag = view;
    OnMouse(0, 0, 0, 0);
    // With a sideways direction this would move the centre by 0.1 across and -0.05 vertically.
    // Without one the whole step is dropped, the vertical part included.
    OnMotion(60, 30);
    EXPECT_TRUE(SameBits(view.eye, before_drag.eye) && SameBits(view.center, before_drag.center));

    for (const unsigned char key : {'w', 's'}) {
      const ViewCamera before = view;
      OnKeyboard(key, 0, 0);
      if (c.dolly_defined) {
        const Real sign = key == 'w' ? -1 : 1;
        // 'w' shortens the offset and 's' lengthens it: from (0, 0.1, 0), 'w' moves the eye by (0,
        // -0.0003, 0). The 0.1 is the offset length of the rows where dollying is defined; a new
        // such row needs the same length.
        EXPECT_TRUE(ExpectVecNear(view.eye - before.eye, c.eye_offset * (sign * 0.0003 / 0.1), kMoveTolerance)) << key;
      } else {
        EXPECT_TRUE(SameBits(view.eye, before.eye) && SameBits(view.center, before.center)) << key;
      }
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::isfinite(view.eye[i]) && std::isfinite(view.center[i]));
    }
  }
}

// --- animation --------------------------------------------------------------------------------------

struct AnimationSnapshot {
  Vec3 first_pos, second_pos;
  Real first_spin, second_spin;
  bool first_returning, second_returning;
};

// The values are listed in the order AnimationSnapshot declares its members; reordering one
// without the other would mix up the two meshes.
AnimationSnapshot Snapshot() {
  return {first_pos, second_pos, first_spin, second_spin, first_returning, second_returning};
}

// Exact comparison is fair because a replay does the same additions in the same order and so
// reaches the same doubles.
bool SameSnapshot(const AnimationSnapshot& a, const AnimationSnapshot& b) {
  return SameBits(a.first_pos, b.first_pos) && SameBits(a.second_pos, b.second_pos) && a.first_spin == b.first_spin &&
         a.second_spin == b.second_spin && a.first_returning == b.first_returning &&
         a.second_returning == b.second_returning;
}

// States after 0, 1, ..., ticks idle ticks from the start.
std::vector<AnimationSnapshot> RunTicks(int ticks) {
  ResetViewerState();
  std::vector<AnimationSnapshot> states{Snapshot()};
  for (int t = 0; t < ticks; ++t) {
    OnIdle();
    states.push_back(Snapshot());
  }
  return states;
}

TEST_F(ViewerState, OneTickFromTheStart) {
  OnIdle();
  // Written as the subtraction, not as 0.0399, so that it rounds the way a single step from 0.04
  // does.
  EXPECT_EQ(first_pos.x, 0.04 - 0.0001);
  EXPECT_EQ(second_pos.x, -0.04 + 0.0001);
  EXPECT_EQ(first_spin, 0.3);
  EXPECT_EQ(second_spin, 0.3);
  EXPECT_FALSE(first_returning);
  EXPECT_FALSE(second_returning);
  EXPECT_EQ(redraws, 1);
}

TEST_F(ViewerState, AnimationCycleTurnsAtTheRoundedTicks) {
  // A crossing covers 0.08 in steps of 0.0001, which is 800 ticks; there and back is 1600, so this
  // is two full cycles.
  const std::vector<AnimationSnapshot> s = RunTicks(3200);

  // They cross at tick 400.
  EXPECT_GT(s[399].first_pos.x, 0);
  // Without rounding the position here would be 0; the accumulated error of 400 subtractions
  // leaves it just below, and the second mesh just above.
  EXPECT_LT(s[400].first_pos.x, 0);
  EXPECT_LT(s[399].second_pos.x, 0);
  EXPECT_GT(s[400].second_pos.x, 0);

  // Both flags turn at tick 800, the first mesh just past -0.04 from the accumulated rounding.
  EXPECT_FALSE(s[799].first_returning);
  EXPECT_FALSE(s[799].second_returning);
  EXPECT_TRUE(s[800].first_returning);
  EXPECT_TRUE(s[800].second_returning);
  // The exact value comes from adding one step per tick. Computing the position from the tick
  // number instead would round differently and could move the turn to another tick.
  EXPECT_EQ(s[800].first_pos.x, -0.04000000000000023);
  EXPECT_EQ(s[800].second_pos.x, 0.04000000000000023);

  // And back at tick 1600, at +-0.04 exactly.
  EXPECT_TRUE(s[1599].first_returning);
  EXPECT_TRUE(s[1599].second_returning);
  EXPECT_FALSE(s[1600].first_returning);
  EXPECT_FALSE(s[1600].second_returning);
  EXPECT_EQ(s[1600].first_pos.x, 0.04);
  EXPECT_EQ(s[1600].second_pos.x, -0.04);

  // The second cycle repeats the first: the state at tick 1600 is the start state but for the spins.
  for (int t = 0; t <= 1600; ++t) {
    // At t = 1600 this reads entry 3200, the last one, so the loop cannot run further without a
    // longer run above.
    EXPECT_EQ(s[1600 + t].first_pos.x, s[t].first_pos.x) << t;
    EXPECT_EQ(s[1600 + t].first_returning, s[t].first_returning) << t;
  }

  for (std::size_t t = 0; t < s.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(s[t].second_pos.x, -s[t].first_pos.x);
    EXPECT_EQ(s[t].first_pos.y, 0);
    EXPECT_EQ(s[t].first_pos.z, 0);
    EXPECT_EQ(s[t].second_pos.y, 0);
    EXPECT_EQ(s[t].second_pos.z, 0);
    // The slack admits the overshoot at the turn, about 2.3e-16.
    EXPECT_LE(std::fabs(s[t].first_pos.x), 0.04 + 1e-15);
    if (t > 0) {
      EXPECT_NEAR(std::fabs(s[t].first_pos.x - s[t - 1].first_pos.x), 0.0001, 1e-15);
      EXPECT_EQ(s[t].first_spin, s[t - 1].first_spin + 0.3) << "spins only grow, never wrapped";
      EXPECT_EQ(s[t].second_spin, s[t].first_spin);
    }
  }
  EXPECT_NEAR(s[3200].first_spin, 960, 1e-9);
}

TEST_F(ViewerState, PausingKeepsEverythingAndResumingContinues) {
  const std::vector<AnimationSnapshot> reference = RunTicks(1000);
  // Pauses at the start, in mid-course, at the tick where both meshes turn and just after it,
  // where a lost direction flag would send a mesh the wrong way on resuming.
  for (const int pause_at : {0, 123, 800, 801}) {
    SCOPED_TRACE(pause_at);
    ResetViewerState();
    for (int t = 0; t < pause_at; ++t) OnIdle();
    OnKeyboard(' ', 0, 0);
    ASSERT_FALSE(animating);
    const AnimationSnapshot paused = Snapshot();
    redraws = 0;
    for (int i = 0; i < 50; ++i) OnIdle();
    EXPECT_TRUE(SameSnapshot(Snapshot(), paused));
    EXPECT_EQ(redraws, 0) << "a paused idle step asks for no redraw";

    OnKeyboard(' ', 0, 0);
    for (int t = pause_at; t < pause_at + 100; ++t) {
      OnIdle();
      // Entry t + 1 is the state after that many ticks without a pause. The assertion stops at the
      // first difference, since the ticks after it would differ as well.
      ASSERT_TRUE(SameSnapshot(Snapshot(), reference[t + 1])) << "tick " << t + 1;
    }
  }
}

// A plain test without the fixture: the angle is passed in, so neither camera nor animation state
// is needed.
TEST(ViewerRotations, MatchTheSpinAboutTheirAxes) {
  struct RotationCase {
    Real degrees;
    Real c, s;
  };
  const RotationCase cases[] = {{0, 1, 0},    {90, 0, 1},  {180, -1, 0},
                                {-90, 0, -1}, {360, 1, 0}, {30, std::sqrt(3.0) / 2, 0.5}};
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.degrees);
    const Mat3 R1 = FirstRotation(c.degrees);
    const Mat3 R2 = SecondRotation(c.degrees);
    const Real expected1[3][3] = {{c.c, -c.s, 0}, {c.s, c.c, 0}, {0, 0, 1}};
    // The sines sit the other way round than for the first mesh: at 90 degrees the first rotation
    // takes +x to +y, and this one takes +x to -z.
    const Real expected2[3][3] = {{c.c, 0, c.s}, {0, 1, 0}, {-c.s, 0, c.c}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // A tolerance is needed even at right angles, since π is rounded and the cosine of 90
        // degrees comes out near 6e-17 instead of 0.
        EXPECT_NEAR(R1[i][j], expected1[i][j], 1e-15) << i << j;
        EXPECT_NEAR(R2[i][j], expected2[i][j], 1e-15) << i << j;
      }
    }
    // +z and +y are the fixed axes, so the mesh's spin axis itself does not move.
    EXPECT_TRUE(ExpectSameBits(MxV(R1, {0, 0, 1}), Vec3{0, 0, 1}));
    EXPECT_TRUE(ExpectSameBits(MxV(R2, {0, 1, 0}), Vec3{0, 1, 0}));
  }
  // The angle is converted as degrees / 180 × π: divided first.
  const Real spin = 12345.6;
  // Multiplying by π before dividing could differ in the last bit, and the exact comparisons below
  // would then fail. The large angle is a realistic one, as spins are not wrapped: 12345.6 is
  // reached after 41152 ticks of 0.3.
  const Real a = spin / 180 * 3.141592653589793;
  EXPECT_EQ(FirstRotation(spin)[1][0], std::sin(a));
  EXPECT_EQ(SecondRotation(spin)[0][0], std::cos(a));
}

}  // namespace
