// batch: one query at every pose of a pose input, answered by the library's batches.

#include <cstdint>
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
}

}  // namespace

int RunBatch(const Options& o) {
  CheckFitsTheQuery(o);
  const MeshPair meshes = LoadPair(o);
  const PoseInput input = ReadPoseInput(o);
  const std::size_t n = input.poses.size();
  const Style style = StyleFor(o.json, Style::OneLine);
  const BatchOptions options{o.threads};

  // The answers are all computed before the first line is written. Each pose's record starts with
  // its index and its line.
  std::vector<Record> records;
  records.reserve(n);
  const auto next_record = [&](std::size_t i) -> Record& {
    records.emplace_back(style);
    return records.back().Int("pose", static_cast<long long>(i)).Int("line", input.lines[i]);
  };
  ResultCode code = ResultCode::Ok;
  if (o.query == "collide") {
    std::vector<std::int32_t> num_pairs(n);
    code = CollideBatch(*meshes.first, *meshes.second, input.poses.data(), n, CollideRequest{o.max_pairs.value_or(0)}, num_pairs.data(),
                        options);
    for (std::size_t i = 0; i < n && code == ResultCode::Ok; ++i) next_record(i).Int("num_pairs", num_pairs[i]);
  } else if (o.query == "clearance") {
    std::vector<std::uint8_t> below(n);
    code = ClearanceBatch(*meshes.first, *meshes.second, input.poses.data(), n, *o.clearance, below.data(), options);
    for (std::size_t i = 0; i < n && code == ResultCode::Ok; ++i)
      next_record(i).Raw("below", below[i] != 0 ? "true" : "false");
  } else {
    BatchOptions chained = options;
    chained.chain_length = o.chain.value_or(1);
    std::vector<DistanceAnswer> answers(n);
    code = DistanceBatch(*meshes.first, *meshes.second, input.poses.data(), n, DistanceRequest{o.rel_tol, o.abs_tol},
                         answers.data(), chained);
    for (std::size_t i = 0; i < n && code == ResultCode::Ok; ++i) {
      const DistanceAnswer& a = answers[i];
      next_record(i)
          .Real1("distance", a.distance)
          .Vec("closest1", a.closest1)
          .Vec("closest2", a.closest2)
          .Int("first_id", a.first_id)
          .Int("second_id", a.second_id)
          .Int("first_tri", a.first_tri)
          .Int("second_tri", a.second_tri)
          .Int("bv_tests", a.bv_tests)
          .Int("tri_tests", a.tri_tests);
    }
  }
  if (code != ResultCode::Ok) {
    Record r(style);
    r.Code("result", code);
    r.Print();
    return kExitQueryFailed;
  }
  for (const Record& r : records) r.Print();
  return kExitOk;
}

}  // namespace proximity
