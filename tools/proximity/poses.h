// Poses: the single queries' pose options, the pose lines frames --poses writes and batch reads, and the
// scene states scene --states reads.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "pqp/batch.h"
#include "pqp/scene.h"

namespace proximity {

/// The pose the options give, each mesh at the identity unless told: --rot1 or the viewer's own
/// rotation for --spin1, --pos1, and likewise for the second mesh. Warns on stderr when a translation
/// lies outside the exact range.
pqp::PosePair PoseOf(const Options& o);

/// R1 row by row, T1, R2 row by row, T2: 24 numbers, blank-separated, that read back to the same doubles.
std::string PoseLine(const pqp::PosePair& pose);

/// The poses of a pose input, and the line each was read from, counted from 1.
struct PoseInput {
  std::vector<pqp::PosePair> poses;
  std::vector<long long> lines;
};

/// Every pose of --poses FILE (standard input without it or for "-"), all read and checked before any
/// is used. Throws UsageError naming the input and the line of the first thing wrong.
PoseInput ReadPoseInput(const Options& o);

/// The states of a state input: `moving` poses per state, state after state, and the line each state
/// was read from, counted from 1.
struct StateInput {
  std::vector<pqp::Pose> poses;
  std::vector<long long> lines;
};

/// Every state of --states FILE (standard input for "-"): one a line, 12 numbers for each of the
/// `moving` objects (R row by row, then T), read and checked as pose lines are. Throws UsageError
/// naming the input and the line of the first thing wrong.
StateInput ReadStateInput(const Options& o, std::size_t moving);

}  // namespace proximity
