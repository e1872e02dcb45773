// Two one-triangle models, one query of each kind.
#include <cstdio>
#include <initializer_list>

#include <pqp/pqp.h>

int main() {
  pqp::PQP_Model a, b;
  for (pqp::PQP_Model* m : {&a, &b}) {
    m->BeginModel();
    m->AddTri(pqp::Vec3{0, 0, 0}, pqp::Vec3{1, 0, 0}, pqp::Vec3{0, 1, 0}, 0);
    m->EndModel();
  }
  const pqp::Mat3 I = pqp::Identity3();

  pqp::PQP_CollideResult contacts;  // b shifted within the plane of a: the triangles overlap
  pqp::QueryCollision(contacts, I, pqp::Vec3{0, 0, 0}, a, I, pqp::Vec3{0.2, 0.2, 0}, b);

  pqp::PQP_DistanceReport report;  // b lifted by 2: closest points (x, y, 0) and (x, y, 2)
  pqp::QueryDistance(report, I, pqp::Vec3{0, 0, 0}, a, I, pqp::Vec3{0, 0, 2}, b, 0.0, 0.0);

  std::printf("pairs %d, first (%d, %d), distance %g\n", contacts.num_pairs, contacts.pairs[0].first_id,
              contacts.pairs[0].second_id, report.distance);
  return 0;
}
