// ObjModel::Draw: the lit, flat-shaded mesh in immediate mode. The only OpenGL of the mesh library,
// kept here so the reader links on a headless machine.

#include <GL/gl.h>

#include <cassert>
#include <cstddef>

#include "mesh/obj_model.h"

namespace pqp::mesh {

void ObjModel::Draw() const {
  if (!visible) return;

  glEnable(GL_LIGHT0);
  glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  // Given under the current model-view matrix: a point light fixed to the mesh, turning with its pose.
  const GLfloat light_position[4] = {static_cast<GLfloat>(translation.x), static_cast<GLfloat>(translation.y + 0.2),
                                     static_cast<GLfloat>(translation.z + 0.2), 1.0f};
  glLightfv(GL_LIGHT0, GL_POSITION, light_position);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_LIGHTING);

  const GLfloat ambient[4] = {0.59f, 0.59f, 0.59f, 0.6f};
  const GLfloat diffuse[4] = {0.51f, 0.51f, 0.51f, 0.6f};
  const GLfloat specular[4] = {0.51f, 0.51f, 0.51f, 0.6f};
  const GLfloat emission[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, ambient);
  glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, diffuse);
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, emission);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 50.0f);
  // The face normals below are not unit length; the pipeline normalises them.
  glEnable(GL_NORMALIZE);

  for (const std::vector<std::int32_t>& face : face_vertices) {
    // The reader guarantees three in-range indices per face.
    assert(face.size() >= 3);
    const Vec3& p = vertices[static_cast<std::size_t>(face[0] - 1)];
    const Vec3& q = vertices[static_cast<std::size_t>(face[1] - 1)];
    const Vec3& r = vertices[static_cast<std::size_t>(face[2] - 1)];
    const Vec3 normal = Cross(q - p, r - q);  // flat shading: one normal for the whole polygon
    glBegin(GL_POLYGON);
    for (const std::int32_t index : face) {
      const Vec3& v = vertices[static_cast<std::size_t>(index - 1)];
      glNormal3d(normal.x, normal.y, normal.z);
      glVertex3d(v.x, v.y, v.z);
    }
    glEnd();
  }

  glDisable(GL_NORMALIZE);
  glDisable(GL_LIGHT0);
  glDisable(GL_LIGHTING);
  glDisable(GL_DEPTH_TEST);
}

}  // namespace pqp::mesh
