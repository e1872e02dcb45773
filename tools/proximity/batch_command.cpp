// batch: one query at every pose of a pose input, answered by the library's batches.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "meshes.h"
#include "output.h"
#include "poses.h"
#include "pqp/batch.h"

using namespace pqp;

namespace proximity {

namespace {

// Every option must fit the query before any file is read.
void CheckFitsTheQuery(const Options& o) {
  const bool collide = o.query == "collide", clearance = o.query == "clearance", distance = o.query == "distance";
  if (o.query.empty()) throw UsageError{"batch needs --query collide, clearance or distance"};
  if (clearance && !o.clearance.has_value()) throw UsageError{"batch --query clearance needs --clearance D"};
  if (!clearance && o.clearance.has_value()) throw UsageError{"option --clearance is for --query clearance"};
  if (!collide && o.max_pairs.has_value())
    throw UsageError{std::string("option ") + (o.first_contact ? "--first-contact" : "--max-pairs") +
                     " is for --query collide"};
  if (!distance && o.chain.has_value()) throw UsageError{"option --chain is for --query distance"};
  if (!distance && o.has_tolerance) throw UsageError{"options --rel-tol and --abs-tol are for --query distance"};
  if (!distance && o.contact_first) throw UsageError{"option --contact-first is for --query distance"};
}

// Poses answered through one batch call, whose answers are then written before the next call: enough
// for every thread to have work, few enough that the answers in memory stay a few megabytes whatever
// the input's length.
constexpr std::size_t kWindow = 4096;

// The poses [begin, end) of one window, and how the distance batch seeds them.
struct Window {
  std::size_t begin;
  std::size_t end;
  bool continues_chain;  // its first pose starts where the pose before it left the closest triangles
  std::size_t chain_length;
};

// The window starting at `begin` of n poses cut into runs of `chain` (0 or 1: no runs). Runs that fit
// a window are never cut by one; a longer run is cut into windows that each carry on its warm start.
Window WindowAt(std::size_t begin, std::size_t n, std::size_t chain) {
  const std::size_t left = n - begin;
  if (chain <= 1) return {begin, begin + std::min(left, kWindow), false, 1};
  if (chain <= kWindow) {
    const std::size_t whole_runs = kWindow / chain * chain;
    return {begin, begin + std::min(left, whole_runs), false, chain};
  }
  const std::size_t into_run = begin % chain;
  const std::size_t run_left = chain - into_run;
  const std::size_t length = std::min({left, kWindow, run_left});
  return {begin, begin + length, into_run != 0, length};
}

}  // namespace

int RunBatch(const Options& o) {
  CheckFitsTheQuery(o);
  const MeshPair meshes = LoadPair(o);
  // Every line is read and checked before the first answer, so bad input writes nothing.
  const PoseInput input = ReadPoseInput(o);
  const std::size_t n = input.poses.size();
  const Style style = StyleFor(o.json, Style::OneLine);
  const BatchOptions options{o.threads};
  const std::size_t chain = o.query == "distance" ? o.chain.value_or(1) : 1;

  std::vector<std::int32_t> num_pairs;
  std::vector<std::uint8_t> below;
  std::vector<DistanceAnswer> answers;
  // Each pose's record starts with its index and its line.
  const auto record = [&](std::size_t i) {
    Record r(style);
    r.Int("pose", static_cast<long long>(i)).Int("line", input.lines[i]);
    return r;
  };
  // The answers are written window by window, in the input's order. A failing batch call stops the
  // run there: the windows before it stay written, then its result. The calls fail only on the models
  // and the options, which every window shares, so a failure shows at the first, before any answer.
  // No poses still asks the batch once, which checks the models.
  std::size_t begin = 0;
  do {
    const Window w = WindowAt(begin, n, chain);
    const std::size_t count = w.end - w.begin;
    const PosePair* poses = input.poses.data() + w.begin;
    ResultCode code = ResultCode::Ok;
    if (o.query == "collide") {
      num_pairs.resize(count);
      code = CollideBatch(meshes.first->Model(), meshes.second->Model(), poses, count, CollideRequest{o.max_pairs.value_or(0)},
                          num_pairs.data(), options);
      for (std::size_t k = 0; k < count && code == ResultCode::Ok; ++k)
        record(w.begin + k).Int("num_pairs", num_pairs[k]).Print();
    } else if (o.query == "clearance") {
      below.resize(count);
      code = ClearanceBatch(meshes.first->Model(), meshes.second->Model(), poses, count, *o.clearance, below.data(), options);
      for (std::size_t k = 0; k < count && code == ResultCode::Ok; ++k)
        record(w.begin + k).Raw("below", below[k] != 0 ? "true" : "false").Print();
    } else {
      BatchOptions chained = options;
      chained.chain_length = w.chain_length;
      // A run longer than a window goes on from the closest triangles the window before left.
      if (w.continues_chain) chained.start = DistanceCache{answers.back().first_tri, answers.back().second_tri};
      answers.resize(count);
      code = DistanceBatch(meshes.first->Model(), meshes.second->Model(), poses, count, DistanceRequest{o.rel_tol, o.abs_tol, o.contact_first},
                           answers.data(), chained);
      for (std::size_t k = 0; k < count && code == ResultCode::Ok; ++k) {
        const DistanceAnswer& a = answers[k];
        Record r = record(w.begin + k);
        r.Real1("distance", a.distance)
            .Vec("closest1", a.closest1)
            .Vec("closest2", a.closest2)
            .Int("first_id", a.first_id)
            .Int("second_id", a.second_id);
        if (ShowsFaces(o, meshes))
          r.Int("first_face", meshes.first->FaceOf(a.first_id)).Int("second_face", meshes.second->FaceOf(a.second_id));
        r.Int("first_tri", a.first_tri)
            .Int("second_tri", a.second_tri)
            .Int("bv_tests", a.bv_tests)
            .Int("tri_tests", a.tri_tests)
            .Print();
      }
    }
    if (code != ResultCode::Ok) {
      Record r(style);
      r.Code("result", code);
      r.Print();
      return kExitQueryFailed;
    }
    begin = w.end;
    // Output that cannot be written ends the run; main reports it.
    if (std::ferror(stdout)) break;
  } while (begin < n);
  return kExitOk;
}

}  // namespace proximity
