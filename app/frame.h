// The viewer's drawing: the view set-up, the frame, and the two overlays that show the query answers.
// OpenGL, GLU and GLUT live here and in main.cpp only.
#pragma once

#include "mesh/obj_model.h"
#include "pqp/collide.h"
#include "pqp/distance.h"

/// Model 1 and model 2 of both queries ("bunny.obj" and "wt_teapot.obj" in the viewer). Set before
/// InitView and never freed.
extern pqp::mesh::ObjModel* first_mesh;
extern pqp::mesh::ObjModel* second_mesh;

/// Black clear colour, the 60-degree projection at the window's aspect ratio, and the start camera
/// 0.1 in front of the first mesh's recentred translation. Needs a current GL context.
void InitView();

/// One frame: both meshes at their poses, the distance and collision queries, the yellow segment, the
/// red and blue contact triangles, then the buffer swap.
void OnDisplay();

/// The yellow segment between the report's closest points, carried to the world by the current poses.
void DrawClosestSegment(const pqp::PQP_DistanceReport& report);

/// Every reported pair's triangles over the scene: the first mesh's in red, the second's in blue.
void DrawContacts(const pqp::PQP_CollideResult& contacts);
