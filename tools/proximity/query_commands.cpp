// collide, distance and clearance: one query of two meshes at one pose.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "commands.h"
#include "exit_status.h"
#include "meshes.h"
#include "numbers.h"
#include "output.h"
#include "poses.h"
#include "pqp/clearance.h"
#include "pqp/collide.h"
#include "pqp/distance.h"
#include "timing.h"

using namespace pqp;

namespace proximity {

namespace {

// Said wherever closest points are shown with a distance of 0.
constexpr char kTouchingNote[] =
    "the meshes intersect: closest1 and closest2 are a point on each of two intersecting triangles, not one "
    "shared point, and can lie apart";

}  // namespace

// Both meshes are loaded and the pose is worked out once, then only the query repeats, so the
// median leaves out file reading, hierarchy building and printing. The pairs and counters shown
// are those of the last run.
int RunCollide(const Options& o) {
  const MeshPair meshes = LoadPair(o);
  const PosePair p = PoseOf(o);
  // 0 asks for every pair: the same pairs and counters as the query without a limit.
  const CollideRequest request{o.max_pairs.value_or(0)};
  RunTimes seconds;
  std::unique_ptr<PQP_CollideResult> last;
  ResultCode code = ResultCode::Ok;
  for (long long run = 0; run < o.repeat; ++run) {
    // Each run gets a result of its own, made before the clock starts. The move into last comes
    // after the clock stops, so freeing the previous run's result is not timed either. The loop
    // must run at least once, because last is dereferenced below; --repeat accepts nothing under
    // 1.
    auto contacts = std::make_unique<PQP_CollideResult>();
    const Clock::time_point start = Clock::now();
    code = QueryCollision(*contacts, p.R1, p.T1, meshes.first->Model(), p.R2, p.T2, meshes.second->Model(), request);
    seconds.Add(SecondsSince(start));
    last = std::move(contacts);
  }
  const Real median = seconds.Median();
  // With --json, --count changes nothing here: the full record with its pairs is printed, and a
  // script that parses JSON gets the same shape either way.
  if (o.count && !o.json) {
    // One line, the count first, so that a script can take its first word.
    std::printf("%d pair%s, result %s (%d), bv_tests %d, tri_tests %d, query_seconds_median %s\n", last->num_pairs,
                last->num_pairs == 1 ? "" : "s", ToString(code), static_cast<int>(code), last->bv_tests,
                last->tri_tests, TextReal(median).c_str());
    return StatusOf(code);
  }
  Record r(StyleFor(o.json));
  r.Code("result", code)
      .Int("bv_tests", last->bv_tests)
      .Int("tri_tests", last->tri_tests)
      .Int("num_pairs", last->num_pairs);
  // A limit of 0 means no limit, so the note appears for positive values only.
  if (request.max_pairs > 0)
    r.Note("at most " + std::to_string(request.max_pairs) + ": the first pairs the query without a limit finds");
  r.Pairs("pairs", *last);
  // FacePairs translates triangle ids into the files' face numbers, which matter to a reader only
  // when ShowsFaces says so.
  if (ShowsFaces(o, meshes)) r.Pairs("face_pairs", FacePairs(*last, meshes), "the faces of the pairs, in the files");
  r.Real1("query_seconds_median", median);
  r.Print();
  return StatusOf(code);
}

int RunDistance(const Options& o) {
  const MeshPair meshes = LoadPair(o);
  const PosePair p = PoseOf(o);
  RunTimes seconds;
  PQP_DistanceReport last;
  ResultCode code = ResultCode::Ok;
  // With --contact-first the closest triangles carry over in a cache, which starts where the models'
  // closest_tri start; the query without it is the viewer's, on the models' own.
  const DistanceRequest request{o.rel_tol, o.abs_tol, true};
  // Declared outside the loop so that it lasts from run to run. Inside the loop, every run would
  // start cold and the median would time a different query.
  DistanceCache cache;
  for (long long run = 0; run < o.repeat; ++run) {
    // A fresh report each run; the closest triangles carry over, as from frame to frame.
    PQP_DistanceReport report;
    const Clock::time_point start = Clock::now();
    code = o.contact_first
               ? QueryDistance(report, p.R1, p.T1, meshes.first->Model(), p.R2, p.T2, meshes.second->Model(), request, cache)
               : QueryDistance(report, p.R1, p.T1, meshes.first->Model(), p.R2, p.T2, meshes.second->Model(), o.rel_tol, o.abs_tol);
    seconds.Add(SecondsSince(start));
    last = report;
  }
  Record r(StyleFor(o.json));
  r.Code("result", code).Real1("distance", last.distance);
  // The code is tested along with the distance, so that a query that failed with 0 in its report
  // is not described as contact.
  if (code == ResultCode::Ok && last.distance == 0) r.Note(kTouchingNote);
  r.Vec("closest1", last.closest1)
      .Note("in the first mesh's coordinates")
      .Vec("closest2", last.closest2)
      .Note("in the second mesh's coordinates")
      .Int("bv_tests", last.bv_tests)
      .Int("tri_tests", last.tri_tests)
      .Real1("query_seconds_median", seconds.Median());
  r.Print();
  return StatusOf(code);
}

int RunClearance(const Options& o) {
  // Parsed before the meshes are loaded, so a bad D is reported without waiting for large files.
  const Real clearance = ParseClearance(o.operand, "clearance D");
  const MeshPair meshes = LoadPair(o);
  const PosePair p = PoseOf(o);
  PQP_ClearanceResult result;
  const ResultCode code = QueryClearance(result, p.R1, p.T1, meshes.first->Model(), p.R2, p.T2, meshes.second->Model(), clearance);
  // A failed query counts as not below, whatever its result holds, so the witness points are
  // printed only from an answered query.
  const bool below = code == ResultCode::Ok && result.below;
  Record r(StyleFor(o.json));
  r.Code("result", code).Real1("clearance", clearance).Raw("below", below ? "true" : "false");
  r.Real1("distance", result.distance)
      .Note(!below           ? "not below: a lower bound on the distance, at least the clearance"
            : clearance == 0 ? "clearance 0 asks whether the meshes touch: the witness is a touching pair"
                             : "the witness pair's distance, under the clearance");
  if (below) {
    r.Vec("closest1", result.closest1)
        .Note("the witness point on the first mesh, in its coordinates")
        .Vec("closest2", result.closest2)
        .Note("on the second mesh, in its coordinates");
  } else {
    // The fields stay in the output without a witness, so a reader finds the same keys for each
    // answer: null in JSON, the word none in text.
    r.Raw("closest1", o.json ? "null" : "none").Raw("closest2", o.json ? "null" : "none");
  }
  r.Int("first_id", result.first_id).Int("second_id", result.second_id);
  if (ShowsFaces(o, meshes)) {
    r.Int("first_face", meshes.first->FaceOf(result.first_id))
        .Note("the face of first_id in the file")
        .Int("second_face", meshes.second->FaceOf(result.second_id));
  }
  r.Int("bv_tests", result.bv_tests)
      .Int("tri_tests", result.tri_tests);
  r.Print();
  return StatusOf(code);
}

}  // namespace proximity
