// What this build of the library carries: its version, its vector-lane copies, the ones this process
// runs, and whether the batches and the build can use oneTBB's threads.
#pragma once

#include <string>
#include <vector>

namespace pqp {

/// A description of the library as compiled and as running on this CPU.
struct BuildInfo {
  std::string version;                 ///< the project's version, e.g. "0.1.0"
  /// The kernel copies compiled in, in this order where present: "scalar" (a build without lanes),
  /// "sse2", "avx2" (the box tests), "avx" (the batched eigen solves).
  std::vector<std::string> lanes;
  /// The copies this process runs: the compiled ones that this CPU has and that the environment
  /// variable PQP_LANES allows ("sse2" there keeps every kernel on its SSE2 copy).
  std::vector<std::string> selected;
  bool thread_pool = false;  ///< the batches and large builds can run on oneTBB's threads ("tbb" in JSON)
};

/// The description of this build and process. Every answer of the library is the same bits whatever
/// it says; it tells only how fast they come.
BuildInfo GetBuildInfo();

}  // namespace pqp
