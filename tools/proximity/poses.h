// Poses: the single queries' pose options, and the pose lines frames --poses writes and batch reads.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "pqp/batch.h"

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

}  // namespace proximity
