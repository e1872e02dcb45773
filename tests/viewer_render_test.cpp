// The viewer's frame in a real window: OnDisplay drawn once at a chosen state and read back with
// glReadPixels. Runs under tests/with_display.sh, which supplies an X display (Xvfb when there is none).

#include <GL/freeglut.h>
#include <GL/glu.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "frame.h"
#include "scratch_dir.h"
#include "viewer_state.h"

using namespace pqp;
using pqp::mesh::ObjModel;

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;

struct Rgb {
  int r, g, b;
};

bool IsBlack(const Rgb& p) { return p.r < 8 && p.g < 8 && p.b < 8; }
// The material is grey and the light white, so a lit mesh pixel has three nearly equal channels.
bool IsGrey(const Rgb& p) {
  const int hi = std::max({p.r, p.g, p.b});
  const int lo = std::min({p.r, p.g, p.b});
  return hi >= 24 && hi - lo <= 12;
}
bool IsRed(const Rgb& p) { return p.r > 200 && p.g < 40 && p.b < 40; }
bool IsBlue(const Rgb& p) { return p.b > 200 && p.r < 40 && p.g < 40; }
bool IsYellow(const Rgb& p) { return p.r > 200 && p.g > 200 && p.b < 40; }

/// One frame read back; row 0 is the bottom of the window, as GL counts.
struct Frame {
  std::vector<unsigned char> rgb;
  Rgb At(int x, int y) const {
    const std::size_t i = 3 * (static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x));
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  template <class Pred>
  int Count(Pred pred, int x0 = 0, int x1 = kWidth) const {
    int n = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = x0; x < x1; ++x) n += pred(At(x, y)) ? 1 : 0;
    return n;
  }
};

#if defined(__SANITIZE_ADDRESS__)
struct LeakCheckPause {
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
};
#else
struct LeakCheckPause {
  LeakCheckPause() {}
  ~LeakCheckPause() {}
};
#endif

bool exposed = false;
void MarkExposed() { exposed = true; }

// The window of the viewer, made as main makes it, and the two shipped meshes; once per process.
void OpenViewerWindow() {
  static bool opened = false;
  if (opened) return;
  opened = true;
  // The GL driver never frees the window's buffers, not even when the window is destroyed; in a
  // sanitized build its allocations are kept out of the leak report, the meshes' are not.
  LeakCheckPause pause_leak_check;
  int argc = 1;
  char name[] = "viewer_render_test";
  char* argv[] = {name, nullptr};
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowPosition(50, 50);
  glutInitWindowSize(window_width, window_height);
  glutCreateWindow("display");
  // Until the window is mapped its front buffer cannot be read back; the toolkit's first display
  // request tells us it is.
  glutDisplayFunc(MarkExposed);
  glutReshapeFunc(OnReshape);
  for (int i = 0; i < 400 && !exposed; ++i) {
    glutMainLoopEvent();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glutSwapBuffers();
  glFinish();
}

void LoadMeshes() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  first_mesh = new ObjModel("bunny.obj");
  second_mesh = new ObjModel("wt_teapot.obj");
}

Frame DrawFrame() {
  // The driver also keeps state it builds on the way through a frame; the frame's own allocations
  // (the pair array) are checked by the collision tests.
  LeakCheckPause pause_leak_check;
  OnDisplay();
  glFinish();
  Frame frame;
  frame.rgb.resize(3 * kWidth * kHeight);
  // The back buffer, after the swap: Mesa's software GLX (the one Xvfb runs) copies it to the window
  // and keeps it, while its front buffer is a stand-in that a swap does not refresh. The end-to-end
  // test checks the window itself through screenshots.
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, kWidth, kHeight, GL_RGB, GL_UNSIGNED_BYTE, frame.rgb.data());
  return frame;
}

/// A world point in window pixels (GL's, y up) under the camera and the projection InitView set.
Vec3 Project(const Vec3& world) {
  GLdouble model_view[16], projection[16];
  GLint viewport[4];
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  gluLookAt(camera->eye.x, camera->eye.y, camera->eye.z, camera->center.x, camera->center.y, camera->center.z,
            camera->up.x, camera->up.y, camera->up.z);
  glGetDoublev(GL_MODELVIEW_MATRIX, model_view);
  glPopMatrix();
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glGetIntegerv(GL_VIEWPORT, viewport);
  Vec3 win{};
  gluProject(world.x, world.y, world.z, model_view, projection, viewport, &win.x, &win.y, &win.z);
  return win;
}

Real DistanceToSegment(Real px, Real py, const Vec3& a, const Vec3& b) {
  const Real dx = b.x - a.x, dy = b.y - a.y;
  const Real len_sq = dx * dx + dy * dy;
  Real t = len_sq > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len_sq : 0;
  t = std::min<Real>(1, std::max<Real>(0, t));
  return std::hypot(px - (a.x + t * dx), py - (a.y + t * dy));
}

/// The state of the viewer after `ticks` idle ticks from the start, camera as InitView leaves it.
void ViewerAtTick(int ticks) {
  ResetViewerState();
  for (int t = 0; t < ticks; ++t) OnIdle();
  InitView();
  first_mesh->visible = true;
  second_mesh->visible = true;
}

int ContactPairsNow() {
  PQP_DistanceReport report;
  PQP_CollideResult contacts;
  RunFrameQueries(*first_mesh, *second_mesh, report, contacts);
  return contacts.num_pairs;
}

class ViewerRender : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenViewerWindow();
    LoadMeshes();
    ASSERT_TRUE(exposed) << "the window was never mapped";
  }
};

TEST_F(ViewerRender, StartFrameShowsBothLitMeshesOnBlack) {
  ViewerAtTick(0);
  const Frame both = DrawFrame();

  const int corners[4][2] = {{0, 0}, {kWidth - 1, 0}, {0, kHeight - 1}, {kWidth - 1, kHeight - 1}};
  for (const auto& c : corners) EXPECT_TRUE(IsBlack(both.At(c[0], c[1]))) << c[0] << "," << c[1];
  EXPECT_GT(both.Count(IsBlack), kWidth * kHeight / 4) << "the background is black";

  // Each mesh drawn alone tells where it lies: the bunny starts at +x, right of the centre, the teapot
  // at -x, left of it.
  struct Solo {
    const char* name;
    bool first_visible;
    bool right_of_centre;
  };
  for (const Solo& solo : {Solo{"bunny alone", true, true}, Solo{"teapot alone", false, false}}) {
    SCOPED_TRACE(solo.name);
    first_mesh->visible = solo.first_visible;
    second_mesh->visible = !solo.first_visible;
    const Frame frame = DrawFrame();
    const int left = frame.Count(IsGrey, 0, kWidth / 2);
    const int right = frame.Count(IsGrey, kWidth / 2, kWidth);
    EXPECT_GT(left + right, 500);
    if (solo.right_of_centre) {
      EXPECT_GT(right, 10 * left);
    } else {
      EXPECT_GT(left, 10 * right);
    }
    // Lit and flat-shaded: the faces turn different ways, so many grey levels, not one flat colour.
    std::set<int> levels;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (IsGrey(frame.At(x, y))) levels.insert(frame.At(x, y).g);
    EXPECT_GE(levels.size(), 10u);
    // What a mesh paints alone it also paints with the other drawn: the two frames agree there, but
    // for the overlays.
    int differing = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const Rgb p = frame.At(x, y);
        if (IsGrey(p) && !IsGrey(both.At(x, y)) && !IsYellow(both.At(x, y))) ++differing;
      }
    EXPECT_LT(differing, (left + right) / 20);
  }
  first_mesh->visible = true;
  second_mesh->visible = true;
}

TEST_F(ViewerRender, ContactTrianglesAreRedAndBlueOnlyWhereTheMeshesMeet) {
  struct PoseCase {
    const char* name;
    int tick;
    bool overlapping;
  };
  const PoseCase cases[] = {
      {"start, apart", 0, false},
      {"crossing", 400, true},
      {"passing through", 500, true},
      {"both at the far ends", 800, false},
  };
  for (const PoseCase& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerAtTick(c.tick);
    const int pairs = ContactPairsNow();
    ASSERT_EQ(pairs > 0, c.overlapping) << pairs << " pairs at tick " << c.tick;
    const Frame frame = DrawFrame();
    if (c.overlapping) {
      EXPECT_GT(frame.Count(IsRed), 0);
      EXPECT_GT(frame.Count(IsBlue), 0);
    } else {
      EXPECT_EQ(frame.Count(IsRed), 0);
      EXPECT_EQ(frame.Count(IsBlue), 0);
    }
  }
}

TEST_F(ViewerRender, YellowSegmentJoinsTheClosestPoints) {
  ViewerAtTick(0);
  PQP_DistanceReport report;
  PQP_CollideResult contacts;
  RunFrameQueries(*first_mesh, *second_mesh, report, contacts);
  ASSERT_GT(report.distance, 0);
  const Vec3 a = Project(MxV(FirstRotation(first_spin), report.closest1) + first_pos);
  const Vec3 b = Project(MxV(SecondRotation(second_spin), report.closest2) + second_pos);
  const Real length_px = std::hypot(b.x - a.x, b.y - a.y);
  ASSERT_GT(length_px, 10) << "the segment should span some pixels at the start pose";

  const Frame frame = DrawFrame();
  int yellow = 0;
  int stray = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (!IsYellow(frame.At(x, y))) continue;
      ++yellow;
      if (DistanceToSegment(x + 0.5, y + 0.5, a, b) > 2) ++stray;
    }
  EXPECT_GE(yellow, static_cast<int>(length_px * 0.8));
  EXPECT_EQ(stray, 0) << "every yellow pixel lies on the projected segment";
}

// A model the distance query refuses leaves the closest points unwritten; the frame then draws no
// segment (rather than one from a stale or zeroed report) and, the collision query failing too, no
// contact triangles.
TEST_F(ViewerRender, FailedQueriesDrawNoOverlay) {
  const ScratchDir scratch;
  const std::string file = scratch.Write("vertices_only.obj", "v 0 0 0\nv 0.01 0 0\nv 0 0.01 0\n");
  ObjModel unbuilt(file.c_str());
  ASSERT_NE(unbuilt.state, ModelState::Built);

  ObjModel* const teapot = second_mesh;
  ViewerAtTick(0);  // the meshes' positions far apart: a segment drawn anyway would be long
  second_mesh = &unbuilt;
  const Frame frame = DrawFrame();
  second_mesh = teapot;

  EXPECT_GT(frame.Count(IsGrey), 500) << "the bunny is still drawn";
  EXPECT_EQ(frame.Count(IsYellow), 0);
  EXPECT_EQ(frame.Count(IsRed), 0);
  EXPECT_EQ(frame.Count(IsBlue), 0);
}

}  // namespace
