// Two one-triangle models, one query of each kind.
#include <cstdio>
#include <initializer_list>

#include <pqp/pqp.h>

int main() {
  PQP_Model a, b;
  for (PQP_Model* m : {&a, &b}) {
    m->BeginModel();
    m->AddTri(Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 1, 0}, 0);
    m->EndModel();
  }
  const Mat3 I = Identity3();

  PQP_CollideResult contacts;  // b shifted within the plane of a: the triangles overlap
  QueryCollision(contacts, I, Vec3{0, 0, 0}, a, I, Vec3{0.2, 0.2, 0}, b);

  PQP_DistanceReport report;   // b lifted by 2: closest points (x, y, 0) and (x, y, 2)
  QueryDistance(report, I, Vec3{0, 0, 0}, a, I, Vec3{0, 0, 2}, b, 0.0, 0.0);

  std::printf("pairs %d, first (%d, %d), distance %g\n", contacts.num_pairs, contacts.pairs[0].first_id,
              contacts.pairs[0].second_id, report.distance);
  return 0;
}
