// A program with its own global Vec3 and Dot, out of line so that they are link-time symbols too, that
// includes the library's headers: neither name may clash with the library's when compiling or linking,
// and each call must reach the intended function.
#include <cstdio>

#include <mesh/obj_model.h>
#include <pqp/pqp.h>

struct Vec3 {
  float x, y, z;
};

float Dot(const Vec3& a, const Vec3& b);
float Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z + 1000; }  // marked: +1000

int main() {
  const Vec3 own = {1, 2, 3};
  const pqp::Vec3 theirs = {1, 2, 3};
  // Unqualified on the library's type: argument-dependent lookup finds pqp::Dot, not the global one.
  const double library_dot = Dot(theirs, theirs);
  const float own_dot = Dot(own, own);

  pqp::PQP_Model a, b;
  for (pqp::PQP_Model* m : {&a, &b}) {
    m->BeginModel();
    m->AddTri(pqp::Vec3{0, 0, 0}, pqp::Vec3{1, 0, 0}, pqp::Vec3{0, 1, 0}, 7);
    m->EndModel();
  }
  const pqp::Mat3 I = pqp::Identity3();
  pqp::PQP_DistanceReport report;
  pqp::QueryDistance(report, I, pqp::Vec3{0, 0, 0}, a, I, pqp::Vec3{0, 0, 3}, b, 0.0, 0.0);

  std::printf("own %g, library %g, distance %g\n", static_cast<double>(own_dot), library_dot, report.distance);
  return 0;
}
