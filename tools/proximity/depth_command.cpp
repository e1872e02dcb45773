// depth: the certified signed distance of two closed meshes at one pose, with its witnesses.

#include <cstdio>
#include <string>

#include "commands.h"
#include "exit_status.h"
#include "meshes.h"
#include "output.h"
#include "poses.h"
#include "pqp/penetration.h"
#include "pqp/point.h"
#include "timing.h"

using namespace pqp;

namespace proximity {

namespace {

// Names the case in the words printed as "state". The default gives any other value a printable
// word, so the result is never null.
const char* CaseName(PenetrationCase state) {
  switch (state) {
    case PenetrationCase::Apart:
      return "apart";
    case PenetrationCase::Intersecting:
      return "intersecting";
    case PenetrationCase::FirstInsideSecond:
      return "first_inside_second";
    case PenetrationCase::SecondInsideFirst:
      return "second_inside_first";
    default:
      return "undefined";
  }
}

}  // namespace

int RunDepth(const Options& o) {
  // Checked before the meshes are loaded, so a missing tolerance is reported without reading a
  // file. The dereferences of o.depth_tolerance below rely on this check.
  if (!o.depth_tolerance.has_value()) throw UsageError{"depth needs --tolerance X (a length above 0)"};
  const MeshPair meshes = LoadPair(o);
  const PosePair p = PoseOf(o);
  const PQP_Model& first = meshes.first->Model();
  const PQP_Model& second = meshes.second->Model();
  // The library's own refusal names the mesh that is open and why; the query then refuses it too.
  ClosedMesh closed1, closed2;
  // Both checks run once, ahead of the clock, so their cost is not in the query times. Every run
  // then shares closed1 and closed2.
  CheckClosed(closed1, first);
  CheckClosed(closed2, second);
  RunTimes seconds;
  // These two outlive the loop and are overwritten by each run, so the record describes the last
  // run, while the median covers them all. The loop must run at least once for them to hold an
  // answer.
  PenetrationResult last;
  ResultCode code = ResultCode::Ok;
  for (long long run = 0; run < o.repeat; ++run) {
    // A fresh cache each run: every run is the cold query.
    PenetrationCache cache;
    PenetrationResult result;
    const Clock::time_point start = Clock::now();
    code = QueryPenetration(result, p.R1, p.T1, first, closed1, p.R2, p.T2, second, closed2, *o.depth_tolerance, cache);
    // The clock is read straight after the query, so copying the result is not timed.
    seconds.Add(SecondsSince(start));
    last = result;
  }
  Record r(StyleFor(o.json));
  r.Code("result", code);
  // After a failure the record holds just the result code and the median time, since there is no
  // answer to describe.
  if (code == ResultCode::Ok) {
    r.Text("state", CaseName(last.state))
        .Real1("signed_distance", last.signed_distance)
        .Note(last.state == PenetrationCase::Apart ? "apart: the distance" : "minus the penetration depth")
        .Real1("lower", last.lower)
        .Real1("upper", last.upper)
        .Note("the true signed distance lies in [lower, upper]")
        .Real1("tolerance", *o.depth_tolerance)
        .Raw("converged", last.converged ? "true" : "false")
        .Note("false: the search met its piece budget, and the interval is wider than the tolerance")
        .Int("deepest", last.deepest)
        .Note("which mesh holds the deepest point (1 or 2; 0 apart)")
        .Vec("point1", last.point1)
        .Note("in the world")
        .Vec("point2", last.point2)
        .Vec("local1", last.point1_model)
        .Note("in the first mesh's coordinates")
        .Vec("local2", last.point2_model)
        .Note("in the second mesh's coordinates")
        .Int("first_id", last.id1)
        .Int("second_id", last.id2)
        .Vec("direction", last.direction)
        .Note("unit, from the deepest point to its closest point on the other surface (apart: point1 to point2)")
        .Int("pieces", last.pieces)
        .Int("point_queries", last.point_queries);
  }
  r.Real1("query_seconds_median", seconds.Median());
  r.Print();
  // The exit status follows the last run's code: 0 for Ok, 1 for anything else.
  return StatusOf(code);
}

}  // namespace proximity
