// frames: the viewer's animation replayed headless, through the viewer's own state and frame queries.

#include <cstdio>

#include "commands.h"
#include "exit_status.h"
#include "meshes.h"
#include "output.h"
#include "poses.h"
#include "timing.h"
#include "viewer_state.h"

using namespace pqp;

namespace proximity {

// Steps the viewer's shared state through ticks 0 to o.ticks inclusive and either prints the poses
// or queries them. Tick 0 is the state before any motion.
int RunFrames(const Options& o) {
  const MeshPair meshes = LoadPair(o);
  const Style style = StyleFor(o.json, Style::OneLine);
  ResetViewerState();
  // Set after the reset, so these two values hold whatever the reset leaves. There is no window to
  // redraw here, hence no redisplay callback.
  animating = true;
  request_redisplay = nullptr;
  if (o.frame_poses) {
    // The poses each frame's two queries would be asked at, built as the frame builds them.
    for (long long t = 0; t <= o.ticks; ++t) {
      // o.every must be at least 1, as it divides. With ticks 10 and every 4, the lines are for
      // ticks 0, 4 and 8.
      if (t % o.every == 0) {
        const PosePair pose{FirstRotation(first_spin), first_pos, SecondRotation(second_spin), second_pos};
        // Pose input skips everything from a # on, so the tick label does not stop these lines
        // from being piped into batch.
        std::printf("%s  # tick %lld\n", PoseLine(pose).c_str(), t);
      }
      if (t < o.ticks) OnIdle();
    }
    return kExitOk;
  }
  RunTimes frame_seconds;
  long long in_contact = 0;
  bool all_ok = true;
  for (long long t = 0; t <= o.ticks; ++t) {
    if (t % o.every == 0) {
      PQP_DistanceReport report;
      PQP_CollideResult contacts;
      const Clock::time_point start = Clock::now();
      const FrameQueryCodes codes =
          RunFrameQueries(meshes.first->Model(), meshes.second->Model(), report, contacts);
      // Taken before the record is built, so formatting and printing stay out of the frame's time.
      const Real elapsed = SecondsSince(start);
      frame_seconds.Add(elapsed);
      // A failing frame does not end the replay: its record is still printed, and the failure is
      // remembered for the exit status.
      all_ok = all_ok && codes.distance == ResultCode::Ok && codes.collision == ResultCode::Ok;
      if (contacts.num_pairs > 0) ++in_contact;
      Record r(style);
      r.Int("tick", t)
          .Vec("first_pos", first_pos)
          .Vec("second_pos", second_pos)
          .Real1("first_spin", first_spin)
          .Real1("second_spin", second_spin)
          .Real1("distance", report.distance)
          .Vec("closest1", report.closest1)
          .Vec("closest2", report.closest2)
          .Int("distance_bv_tests", report.bv_tests)
          .Int("distance_tri_tests", report.tri_tests)
          .Int("collide_bv_tests", contacts.bv_tests)
          .Int("collide_tri_tests", contacts.tri_tests)
          .Int("num_pairs", contacts.num_pairs)
          .Pairs("pairs", contacts);
      if (ShowsFaces(o, meshes)) r.Pairs("face_pairs", FacePairs(contacts, meshes), "the faces of the pairs");
      r.Real1("frame_seconds", elapsed);
      r.Print();
    }
    // Every tick advances the state, queried or not, except the last, which has no frame after it.
    if (t < o.ticks) OnIdle();
  }
  Record summary(style);
  // Counts the queried frames, not the ticks: 3 for ticks 10 and every 4.
  summary.Int("frames", frame_seconds.Count())
      .Real1("median_frame_seconds", frame_seconds.Median())
      .Real1("max_frame_seconds", frame_seconds.Max())
      .Int("frames_in_contact", in_contact);
  summary.Print();
  return all_ok ? kExitOk : kExitQueryFailed;
}

}  // namespace proximity
