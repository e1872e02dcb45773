// The thread pool behind parallel.h: oneTBB when the library is built with it, else the caller's
// thread alone.
#include "parallel.h"

#if defined(PQP_HAVE_TBB)
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#endif

namespace pqp::detail {

#if defined(PQP_HAVE_TBB)

namespace {

// The threads oneTBB may use in this process, read once: the answer does not change while the
// process runs, and oneTBB may allocate to find it.
int DefaultThreads() {
  static const int threads = tbb::info::default_concurrency();
  return threads;
}

}  // namespace

bool HasThreadPool() { return true; }

int UsableThreads(int threads) {
  const int available = DefaultThreads();
  return threads == 0 || threads > available ? available : threads;
}

// Each of the pool's threads reserves a stack and an allocator arena of address space, and under an
// address-space limit (ulimit -v) a thread that oneTBB fails to start ends the process from inside the
// pool, where no caller can catch it.
bool ThreadsCanStart() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

// At every core, work runs in oneTBB's own arena: an arena made per call costs its set-up, and memory
// that oneTBB keeps, each time; and asking an arena for more workers than oneTBB may start prints its
// warning, so a count above what it can give is lowered first.
void WithThreads(int threads, FunctionRef<void()> work) {
  const int usable = UsableThreads(threads);
  if (usable >= DefaultThreads()) {
    work();
    return;
  }
  tbb::task_arena arena(usable);
  arena.execute(work);
}

void ParallelFor(std::size_t count, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                    [&](const tbb::blocked_range<std::size_t>& range) { body(range.begin(), range.end()); });
}

void ParallelForOn(int threads, std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body) {
  // threads == 1 is decided first, so that a batch on one thread never asks oneTBB anything.
  if (count > 1 && threads != 1 && UsableThreads(threads) > 1) {
    WithThreads(threads, [&] { ParallelFor(count, 1, body); });
    return;
  }
  if (count > 0) body(0, count);
}

void ParallelInvoke(FunctionRef<void()> first, FunctionRef<void()> second) { tbb::parallel_invoke(first, second); }

#else

bool HasThreadPool() { return false; }

int UsableThreads(int /*threads*/) { return 1; }

bool ThreadsCanStart() { return false; }

void WithThreads(int /*threads*/, FunctionRef<void()> work) { work(); }

void ParallelFor(std::size_t count, std::size_t /*grain*/, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (count > 0) body(0, count);
}

void ParallelForOn(int /*threads*/, std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (count > 0) body(0, count);
}

void ParallelInvoke(FunctionRef<void()> first, FunctionRef<void()> second) {
  first();
  second();
}

#endif

}  // namespace pqp::detail
