// The viewer's entry: both meshes are read and built before main, then one window and the event loop.

#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "frame.h"
#include "viewer_state.h"

using pqp::mesh::ObjError;
using pqp::mesh::ObjModel;

namespace {

/// Reads, places and builds one mesh. A file the reader rejects stops the program here, before any
/// window opens, with the reader's one-line message.
ObjModel* LoadMesh(const char* file_name) {
  try {
    return new ObjModel(file_name);
  } catch (const ObjError& error) {
    std::fprintf(stderr, "%s\n", error.what());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", file_name);
  }
  std::exit(EXIT_FAILURE);
}

// Static start-up, in this order: "bunny.obj" is read and built completely before "wt_teapot.obj" is
// opened. Both pointers are constant-initialised to null in frame.cpp, so these assignments are safe
// whatever order the translation units are initialised in.
const bool meshes_loaded = (first_mesh = LoadMesh("bunny.obj"), second_mesh = LoadMesh("wt_teapot.obj"), true);

void PostRedisplay() { glutPostRedisplay(); }

}  // namespace

int main(int argc, char** argv) {
  (void)meshes_loaded;
  request_redisplay = &PostRedisplay;

  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE | GLUT_DEPTH);
  glutInitWindowPosition(50, 50);
  glutInitWindowSize(window_width, window_height);
  glutCreateWindow("display");
  InitView();

  glutDisplayFunc(OnDisplay);
  glutReshapeFunc(OnReshape);
  glutKeyboardFunc(OnKeyboard);
  glutMouseFunc(OnMouse);
  glutMotionFunc(OnMotion);
  glutIdleFunc(OnIdle);

  glutMainLoop();
  return 0;
}
