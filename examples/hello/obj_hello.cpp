// Two OBJ meshes read and placed as the viewer reads them, then one query of each kind with both at
// the identity pose. Run it where the files are, so that "bunny.obj" gets its default scale.
#include <cstdio>

#include <mesh/obj_model.h>
#include <pqp/pqp.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: obj_hello FILE1 FILE2\n");
    return 2;
  }
  try {
    pqp::mesh::ObjModel first(argv[1]);  // read, placed and built
    pqp::mesh::ObjModel second(argv[2]);
    const pqp::Mat3 I = pqp::Identity3();
    const pqp::Vec3 origin = {0, 0, 0};

    pqp::PQP_CollideResult contacts;
    pqp::QueryCollision(contacts, I, origin, first, I, origin, second);
    pqp::PQP_DistanceReport report;
    pqp::QueryDistance(report, I, origin, first, I, origin, second, 0.0, 0.0);

    std::printf("%s %d triangles, %s %d triangles, pairs %d, distance %g\n", argv[1], first.tri_count, argv[2],
                second.tri_count, contacts.num_pairs, report.distance);
  } catch (const pqp::mesh::ObjError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
