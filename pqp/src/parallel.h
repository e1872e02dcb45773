// Running oneTBB work on at most a given number of threads, for the batches and the build.
#pragma once

#if defined(PQP_HAVE_TBB)
#include <tbb/info.h>
#include <tbb/task_arena.h>
#endif

namespace pqp::detail {

#if defined(PQP_HAVE_TBB)
/// The threads oneTBB may use in this process, read once: the answer does not change while the
/// process runs, and oneTBB may allocate to find it.
inline int DefaultThreads() {
  static const int threads = tbb::info::default_concurrency();
  return threads;
}
#endif

/// The threads a caller's count can give: 0 asks for every core oneTBB may use (the process's
/// affinity mask, not the machine's core count), and a larger count is lowered to that.
inline int UsableThreads(int threads) {
#if defined(PQP_HAVE_TBB)
  const int available = DefaultThreads();
  return threads == 0 || threads > available ? available : threads;
#else
  (void)threads;
  return 1;
#endif
}

/// Runs work(), inside which oneTBB's algorithms use at most `threads` threads (0: every core). At
/// every core it runs in oneTBB's own arena: an arena made per call costs its set-up, and memory that
/// oneTBB keeps, each time; and asking an arena for more workers than oneTBB may start prints its
/// warning, so a count above what it can give is lowered first.
template <typename Work>
void WithThreads(int threads, const Work& work) {
#if defined(PQP_HAVE_TBB)
  const int usable = UsableThreads(threads);
  if (usable >= DefaultThreads()) {
    work();
    return;
  }
  tbb::task_arena arena(usable);
  arena.execute(work);
#else
  (void)threads;
  work();
#endif
}

}  // namespace pqp::detail
