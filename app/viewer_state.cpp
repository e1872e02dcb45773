// The viewer's application state, its camera moves, input handlers and idle animation step.

#include "viewer_state.h"

#include <cassert>
#include <cmath>

using pqp::Cross;
using pqp::Dot;
using pqp::Mat3;
using pqp::Real;
using pqp::Vec3;

namespace {

constexpr Real kPi = 3.141592653589793;

constexpr Real kDollyStep = 0.0003;
constexpr Real kStrafeStep = 0.0005;
constexpr Real kZoomInFactor = 0.995;
constexpr Real kZoomOutFactor = 1.005;

constexpr Real kSlideStep = 0.0001;
constexpr Real kSpinStep = 0.3;

constexpr int kLeftButton = 0;
constexpr int kWheelCloser = 3;
constexpr int kWheelFarther = 4;
constexpr int kPressed = 0;

void RequestRedisplay() {
  if (request_redisplay != nullptr) request_redisplay();
}

Real Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }

/// v / |v|, component by component. False, with `unit` untouched, when v has no usable length: it is
/// zero (or so small that its square underflows), infinite or NaN.
bool Normalised(const Vec3& v, Vec3& unit) {
  const Real len = Length(v);
  if (!(len > 0) || !std::isfinite(len)) return false;
  unit = Vec3{v.x / len, v.y / len, v.z / len};
  return true;
}

/// n, from the look-at point back to the eye, and s = n × up normalised, the screen's left. False when
/// the eye sits on the look-at point or looks along `up`: then no sideways direction exists.
bool ViewFrame(Vec3& n, Vec3& s) {
  return Normalised(camera->eye - camera->center, n) && Normalised(Cross(n, camera->up), s);
}

// Divide first, then multiply: the order fixes the last bit of every pose.
Real Radians(Real degrees) { return degrees / 180 * kPi; }

}  // namespace

std::int32_t window_width = kStartWindowWidth;
std::int32_t window_height = kStartWindowHeight;
bool animating = kStartAnimating;
Vec3 first_pos = kFirstStartPos;
Vec3 second_pos = kSecondStartPos;
Real first_spin = kStartSpin;
Real second_spin = kStartSpin;
bool first_returning = kStartReturning;
bool second_returning = kStartReturning;
ViewCamera* camera = nullptr;
std::int32_t drag_button = kStartDragButton;
std::int32_t last_x = kStartPointer;
std::int32_t last_y = kStartPointer;

void (*request_redisplay)() = nullptr;

void ResetViewerState() {
  window_width = kStartWindowWidth;
  window_height = kStartWindowHeight;
  animating = kStartAnimating;
  first_pos = kFirstStartPos;
  second_pos = kSecondStartPos;
  first_spin = kStartSpin;
  second_spin = kStartSpin;
  first_returning = kStartReturning;
  second_returning = kStartReturning;
  drag_button = kStartDragButton;
  last_x = kStartPointer;
  last_y = kStartPointer;
}

Mat3 FirstRotation(Real spin_degrees) {
  const Real a = Radians(spin_degrees);
  const Real c = std::cos(a);
  const Real s = std::sin(a);
  return Mat3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
}

Mat3 SecondRotation(Real spin_degrees) {
  const Real b = Radians(spin_degrees);
  const Real c = std::cos(b);
  const Real s = std::sin(b);
  return Mat3{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
}

void OnReshape(int width, int height) {
  // Only the pointer mapping follows the window: the viewport and the projection keep their start values.
  window_width = width;
  window_height = height;
}

void OnKeyboard(unsigned char key, int /*x*/, int /*y*/) {
  switch (key) {
    case 'w':
      DollyCamera(true);
      break;
    case 's':
      DollyCamera(false);
      break;
    case 'a':
      StrafeCamera(true);
      break;
    case 'd':
      StrafeCamera(false);
      break;
    case ' ':
      animating = !animating;
      break;
    default:
      break;
  }
  RequestRedisplay();
}

void OnMouse(int button, int state, int x, int y) {
  drag_button = button;
  if (button == kLeftButton) {
    if (state == kPressed) {
      last_x = x;
      last_y = window_height - y;
    }
  } else if (button == kWheelCloser) {
    // Press and release both zoom: the wheel's state is not looked at.
    ZoomCamera(kZoomInFactor);
  } else if (button == kWheelFarther) {
    ZoomCamera(kZoomOutFactor);
  }
  RequestRedisplay();
}

void OnMotion(int x, int y) {
  if (drag_button != kLeftButton) return;
  const int y_up = window_height - y;
  // A window of no height gives no drag scale (the step would be infinite and poison the camera with
  // NaNs for good), so such a step moves nothing; the drag still follows the pointer.
  if (window_height > 0) {
    const Real height = static_cast<Real>(window_height);
    const Real a = static_cast<Real>(x - last_x) / height;
    const Real b = static_cast<Real>(y_up - last_y) / height;
    DragLookAt(a, b);
  }
  last_x = x;
  last_y = y_up;
  RequestRedisplay();
}

void OnIdle() {
  if (!animating) return;
  const Vec3 step = {kSlideStep, 0, 0};

  // Strict before the step, inclusive after it: the turning ticks follow from the rounding of the
  // repeated additions, so the positions are accumulated, never recomputed from a tick count.
  if (!first_returning) {
    if (first_pos.x > -kSlideBound) {
      first_pos = first_pos - step;
      if (first_pos.x <= -kSlideBound) first_returning = true;
    }
  } else {
    if (first_pos.x < kSlideBound) {
      first_pos = first_pos + step;
      if (first_pos.x >= kSlideBound) first_returning = false;
    }
  }

  if (!second_returning) {
    if (second_pos.x < kSlideBound) {
      second_pos = second_pos + step;
      if (second_pos.x >= kSlideBound) second_returning = true;
    }
  } else {
    if (second_pos.x > -kSlideBound) {
      second_pos = second_pos - step;
      if (second_pos.x <= -kSlideBound) second_returning = false;
    }
  }

  first_spin += kSpinStep;
  second_spin += kSpinStep;
  RequestRedisplay();
}

void DollyCamera(bool forward) {
  assert(camera != nullptr);
  Vec3 view = {0, 0, 0};
  // Eye on the look-at point: there is no direction to move along, so the camera stays.
  if (!Normalised(camera->center - camera->eye, view)) return;
  const Vec3 f = view * kDollyStep;
  if (forward) {
    camera->eye = camera->eye + f;
    camera->center = camera->center + f;
  } else {
    camera->eye = camera->eye - f;
    camera->center = camera->center - f;
  }
}

void StrafeCamera(bool along_plus_s) {
  assert(camera != nullptr);
  Vec3 n = {0, 0, 0};
  Vec3 s = {0, 0, 0};
  if (!ViewFrame(n, s)) return;
  const Vec3 d = s * kStrafeStep;
  if (along_plus_s) {
    camera->eye = camera->eye + d;
    camera->center = camera->center + d;
  } else {
    camera->eye = camera->eye - d;
    camera->center = camera->center - d;
  }
}

void ZoomCamera(Real factor) {
  assert(camera != nullptr);
  camera->eye = camera->center + (camera->eye - camera->center) * factor;
}

void DragLookAt(Real a, Real b) {
  assert(camera != nullptr);
  Vec3 n = {0, 0, 0};
  Vec3 s = {0, 0, 0};
  Vec3 t = {0, 0, 0};
  if (!ViewFrame(n, s) || !Normalised(Cross(s, n), t)) return;
  camera->center = camera->center - a * s + b * t;
}
