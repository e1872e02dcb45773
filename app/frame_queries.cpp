// The two proximity queries of one frame, kept apart from the handlers so that the window-free state
// links on its own.

#include "viewer_state.h"

using pqp::Mat3;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::PQP_Model;

FrameQueryCodes RunFrameQueries(PQP_Model& first, PQP_Model& second, PQP_DistanceReport& report,
                                PQP_CollideResult& contacts) {
  // Both queries see the same two poses, rebuilt from the state exactly as the drawing applies them.
  const Mat3 R1 = FirstRotation(first_spin);
  const Mat3 R2 = SecondRotation(second_spin);
  FrameQueryCodes codes;
  codes.distance = QueryDistance(report, R1, first_pos, first, R2, second_pos, second, 0.0, 0.0);
  codes.collision = QueryCollision(contacts, R1, first_pos, first, R2, second_pos, second);
  return codes;
}
