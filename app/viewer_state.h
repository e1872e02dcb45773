// The viewer's application state and its window-free logic: camera moves, input handlers, the idle
// animation step and the frame's two queries. OpenGL stays in frame.cpp and main.cpp, so all of this
// runs headless.
#pragma once

#include <cstdint>

#include "mesh/obj_model.h"
#include "pqp/collide.h"
#include "pqp/distance.h"
#include "pqp/math.h"

/// Eye, look-at point and up vector, in world coordinates.
struct ViewCamera {
  pqp::Vec3 eye;
  pqp::Vec3 center;
  pqp::Vec3 up;
};

// The viewer's start: the definitions of the state below, ResetViewerState and InitView all take
// their values from here.
constexpr std::int32_t kStartWindowWidth = 800;
constexpr std::int32_t kStartWindowHeight = 600;
constexpr bool kStartAnimating = true;
/// Each mesh slides on x between −kSlideBound and +kSlideBound; the first starts at +, the second at −.
constexpr pqp::Real kSlideBound = 0.04;
constexpr pqp::Vec3 kFirstStartPos = {kSlideBound, 0, 0};
constexpr pqp::Vec3 kSecondStartPos = {-kSlideBound, 0, 0};
constexpr pqp::Real kStartSpin = 0;      ///< degrees, both meshes
constexpr bool kStartReturning = false;  ///< both meshes set off toward each other
constexpr std::int32_t kStartDragButton = 0;
constexpr std::int32_t kStartPointer = 0;  ///< last_x and last_y
/// The start camera looks at the first mesh's recentred translation from this offset, +y up.
constexpr pqp::Vec3 kStartEyeOffset = {0, 0, 0.1};
constexpr pqp::Vec3 kCameraUp = {0, 1, 0};

/// Idle ticks in one animation cycle: each mesh slides 0.04 → −0.04 → 0.04 (or the mirror) at 0.0001 a
/// tick, back where it started, though the spins go on.
constexpr int kCycleTicks = 1600;

extern std::int32_t window_width;
extern std::int32_t window_height;
extern bool animating;
extern pqp::Vec3 first_pos;
extern pqp::Vec3 second_pos;
extern pqp::Real first_spin;   ///< degrees about +z
extern pqp::Real second_spin;  ///< degrees about +y
extern bool first_returning;
extern bool second_returning;
extern ViewCamera* camera;
extern std::int32_t drag_button;
extern std::int32_t last_x;
extern std::int32_t last_y;

/// Called whenever a handler asks for a redraw; the viewer points it at glutPostRedisplay. Null: none.
extern void (*request_redisplay)();

/// Puts every variable above back to its start value (camera excepted), as at program start.
void ResetViewerState();

/// Rotation by degrees about +z (first mesh) and about +y (second mesh), as the frame builds them.
pqp::Mat3 FirstRotation(pqp::Real spin_degrees);
pqp::Mat3 SecondRotation(pqp::Real spin_degrees);

/// What the two queries of a frame returned; the frame draws an answer only when its query succeeded.
struct FrameQueryCodes {
  pqp::ResultCode distance;
  pqp::ResultCode collision;
};

/// The frame's two queries at the current poses: distance (tolerances 0), then collision.
FrameQueryCodes RunFrameQueries(pqp::PQP_Model& first, pqp::PQP_Model& second,
                                pqp::PQP_DistanceReport& report, pqp::PQP_CollideResult& contacts);

void OnReshape(int width, int height);
void OnKeyboard(unsigned char key, int x, int y);
void OnMouse(int button, int state, int x, int y);
void OnMotion(int x, int y);
void OnIdle();

void DollyCamera(bool forward);
void StrafeCamera(bool along_plus_s);
void ZoomCamera(pqp::Real factor);
void DragLookAt(pqp::Real a, pqp::Real b);
