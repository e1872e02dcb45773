// Drawing of one frame and the view it is drawn in.

#include "frame.h"

#include <GL/freeglut.h>
#include <GL/glu.h>

#include <cassert>
#include <cstddef>

#include "viewer_state.h"

using pqp::ContactPair;
using pqp::MxV;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::ResultCode;
using pqp::Vec3;
using pqp::mesh::ObjModel;

ObjModel* first_mesh = nullptr;
ObjModel* second_mesh = nullptr;

namespace {

void Translate(const Vec3& v) { glTranslated(v.x, v.y, v.z); }

void Vertex(const Vec3& v) { glVertex3d(v.x, v.y, v.z); }

enum class Mesh { First, Second };

/// Runs `draw` under the mesh's current pose (translate by its position, then rotate by its spin in
/// degrees, about +z for the first mesh and +y for the second), the pose the queries are given.
template <typename DrawFn>
void UnderPose(Mesh mesh, DrawFn draw) {
  glPushMatrix();
  if (mesh == Mesh::First) {
    Translate(first_pos);
    glRotated(first_spin, 0, 0, 1);
  } else {
    Translate(second_pos);
    glRotated(second_spin, 0, 1, 0);
  }
  draw();
  glPopMatrix();
}

/// The triangle a query tested for face `id`: the face's first three corners.
void FaceTriangle(const ObjModel& mesh, std::int32_t id) {
  assert(id >= 0 && static_cast<std::size_t>(id) < mesh.face_vertices.size());
  const std::vector<std::int32_t>& face = mesh.face_vertices[static_cast<std::size_t>(id)];
  glBegin(GL_POLYGON);
  for (int k = 0; k < 3; ++k) Vertex(mesh.vertices[static_cast<std::size_t>(face[k] - 1)]);
  glEnd();
}

}  // namespace

void InitView() {
  glClearColor(0, 0, 0, 1);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // The aspect ratio is a float quotient, widened afterwards.
  const float aspect = static_cast<float>(window_width) / static_cast<float>(window_height);
  gluPerspective(60, static_cast<double>(aspect), 0.0001, 1000);

  const Vec3 center = first_mesh->translation;
  const ViewCamera start = {center + kStartEyeOffset, center, kCameraUp};
  if (camera == nullptr) camera = new ViewCamera;  // lives until the process ends
  *camera = start;
}

void DrawClosestSegment(const PQP_DistanceReport& report) {
  // The same rotations as the queries were given, so the ends land on the drawn meshes.
  const Vec3 W1 = MxV(FirstRotation(first_spin), report.closest1) + first_pos;
  const Vec3 W2 = MxV(SecondRotation(second_spin), report.closest2) + second_pos;
  glColor3f(1, 1, 0);
  glBegin(GL_LINES);
  Vertex(W1);
  Vertex(W2);
  glEnd();
}

void DrawContacts(const PQP_CollideResult& contacts) {
  for (std::int32_t i = 0; i < contacts.num_pairs; ++i) {
    const ContactPair& pair = contacts.pairs[i];

    glColor3f(1, 0, 0);
    UnderPose(Mesh::First, [&] { FaceTriangle(*first_mesh, pair.first_id); });
    glColor3f(0, 0, 1);
    UnderPose(Mesh::Second, [&] { FaceTriangle(*second_mesh, pair.second_id); });
  }
}

void OnDisplay() {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  gluLookAt(camera->eye.x, camera->eye.y, camera->eye.z, camera->center.x, camera->center.y, camera->center.z,
            camera->up.x, camera->up.y, camera->up.z);

  UnderPose(Mesh::First, [] { first_mesh->Draw(); });
  UnderPose(Mesh::Second, [] { second_mesh->Draw(); });

  // Both queries run before either answer is drawn; Draw has left lighting and the depth test off, so
  // the overlays are flat and in front of the meshes. The report needs no initialising: a successful
  // query writes every field, and a failed one is not drawn.
  PQP_DistanceReport report;
  PQP_CollideResult contacts;
  const FrameQueryCodes codes = RunFrameQueries(*first_mesh, *second_mesh, report, contacts);

  // A failed distance query leaves the closest points unwritten: no segment rather than a made-up one.
  if (codes.distance == ResultCode::Ok) DrawClosestSegment(report);
  // A failed collision query leaves the result empty, so nothing is painted.
  DrawContacts(contacts);

  glutSwapBuffers();
  // contacts frees its pair array here, at the end of the frame.
}
