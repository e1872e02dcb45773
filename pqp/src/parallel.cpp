// The thread pool behind parallel.h: oneTBB when the library is built with it, else the caller's
// thread alone. A test build (PQP_PARALLEL_STD_THREADS) runs the same calls on plain std::threads
// started per call instead, so that ThreadSanitizer, which cannot see into the uninstrumented oneTBB,
// sees every thread the batches and the build run on.
#include "parallel.h"

#if defined(PQP_HAVE_TBB)
#include <sys/resource.h>
#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>
#elif defined(PQP_PARALLEL_STD_THREADS)
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>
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

#elif defined(PQP_PARALLEL_STD_THREADS)

namespace {

// The threads oneTBB would use: the process's affinity mask, read once.
int DefaultThreads() {
  static const int threads = [] {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int>(cores) : 1;
  }();
  return threads;
}

// The threads that work inside one WithThreads (or outside any: every core) may run on, and the
// helpers started in it that are still running. A helper starts only while fewer than limit - 1 run,
// so the build's invokes nested inside invokes stay within the limit, as they do in a oneTBB arena;
// when none is spare, the caller runs the work itself.
struct Scope {
  explicit Scope(int threads) : limit(threads) {}
  const int limit;
  std::atomic<int> helpers{0};
};

Scope& EveryCore() {
  static Scope scope(DefaultThreads());
  return scope;
}

// The scope of the WithThreads this thread runs in; a helper takes its starter's.
thread_local Scope* current_scope = nullptr;

Scope& CurrentScope() { return current_scope != nullptr ? *current_scope : EveryCore(); }

// One task that may run on a helper thread: whatever it throws is kept for the thread that joins it.
class Helper {
 public:
  // Starts task() on a new thread of `scope`, or leaves it for the caller (Started() false) when the
  // scope has no thread to spare or the system refuses a new one.
  Helper(Scope& scope, FunctionRef<void()> task) : scope_(scope), task_(task) {
    // Relaxed: the count only limits the threads; it must not order one thread's work before
    // another's, or ThreadSanitizer would miss a race that oneTBB's scheduling could expose.
    if (scope_.helpers.fetch_add(1, std::memory_order_relaxed) >= scope_.limit - 1) {
      Release();
      return;
    }
    try {
      thread_ = std::thread([this] {
        current_scope = &scope_;
        try {
          task_();
        } catch (...) {
          error_ = std::current_exception();
        }
        Release();
      });
    } catch (...) {
      // The system refused a thread (or the memory for one): the caller runs the task itself.
      Release();
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { Join(); }

  bool Started() const { return thread_.joinable() || joined_; }

  // Waits for the thread and returns what its task threw (null when nothing, or when it never started).
  std::exception_ptr Join() {
    if (thread_.joinable()) {
      thread_.join();
      joined_ = true;
    }
    return error_;
  }

 private:
  void Release() { scope_.helpers.fetch_sub(1, std::memory_order_relaxed); }

  Scope& scope_;
  FunctionRef<void()> task_;
  std::thread thread_;
  bool joined_ = false;
  std::exception_ptr error_;
};

}  // namespace

bool HasThreadPool() { return true; }

int UsableThreads(int threads) {
  const int available = DefaultThreads();
  return threads == 0 || threads > available ? available : threads;
}

// A thread reserves its stack of address space, and under an address-space limit (ulimit -v) the
// build keeps to the caller's thread, as it does with oneTBB.
bool ThreadsCanStart() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

void WithThreads(int threads, FunctionRef<void()> work) {
  Scope scope(UsableThreads(threads));
  Scope* const outer = current_scope;
  current_scope = &scope;
  struct Restore {
    Scope* outer;
    ~Restore() { current_scope = outer; }
  } restore{outer};
  work();
}

// The range is cut into a few more pieces than threads, never below `grain` (a range of at most grain
// items stays whole, as in oneTBB's blocked_range), and dealt out in turn: thread t of T runs pieces
// t, t + T, t + 2T, ... The deal is fixed, not taken from a shared counter, so every started thread
// really runs pieces however slowly it starts, and the only ordering between the threads is their
// start and their join, which is all the batches may rely on: ThreadSanitizer then reports any
// write that two pieces share.
void ParallelFor(std::size_t count, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (count == 0) return;
  Scope& scope = CurrentScope();
  const std::size_t threads = static_cast<std::size_t>(scope.limit);
  const std::size_t fine = grain > 1 ? count / grain + (count % grain != 0 ? 1 : 0) : count;
  const std::size_t pieces = fine < 4 * threads ? fine : 4 * threads;
  if (pieces <= 1 || threads <= 1) {
    body(0, count);
    return;
  }
  // Piece i starts at i * (count / pieces) plus one item for each earlier piece that takes one of the
  // remainder's: sizes differ by at most one, and nothing overflows.
  const std::size_t size = count / pieces;
  const std::size_t extra = count % pieces;
  const std::size_t lanes = pieces < threads ? pieces : threads;
  std::atomic<bool> stop{false};
  const auto run_lane = [&](std::size_t lane) {
    for (std::size_t i = lane; i < pieces && !stop.load(std::memory_order_relaxed); i += lanes) {
      const std::size_t begin = i * size + (i < extra ? i : extra);
      const std::size_t end = begin + size + (i < extra ? 1 : 0);
      try {
        body(begin, end);
      } catch (...) {
        // The other threads finish the piece they are in and start no other.
        stop.store(true, std::memory_order_relaxed);
        throw;
      }
    }
  };
  // Lane l's task for its helper; the lanes whose helper could not start run on this thread.
  struct LaneTask {
    const decltype(run_lane)* run;
    std::size_t lane;
    void operator()() const { (*run)(lane); }
  };
  std::vector<LaneTask> tasks;
  std::vector<std::unique_ptr<Helper>> helpers;
  std::exception_ptr error;
  std::size_t started = 1;
  try {
    tasks.reserve(lanes);
    helpers.reserve(lanes - 1);
    for (std::size_t lane = 0; lane < lanes; ++lane) tasks.push_back(LaneTask{&run_lane, lane});
    for (; started < lanes; ++started) {
      auto helper = std::make_unique<Helper>(scope, tasks[started]);
      if (!helper->Started()) break;
      helpers.push_back(std::move(helper));
    }
    run_lane(0);
    for (std::size_t lane = started; lane < lanes; ++lane) run_lane(lane);
  } catch (...) {
    stop.store(true, std::memory_order_relaxed);
    error = std::current_exception();
  }
  for (const std::unique_ptr<Helper>& helper : helpers) {
    const std::exception_ptr thrown = helper->Join();
    if (error == nullptr) error = thrown;
  }
  if (error != nullptr) std::rethrow_exception(error);
}

void ParallelForOn(int threads, std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body) {
  // threads == 1 is decided first, so that a batch on one thread never starts a thread.
  if (count > 1 && threads != 1 && UsableThreads(threads) > 1) {
    WithThreads(threads, [&] { ParallelFor(count, 1, body); });
    return;
  }
  if (count > 0) body(0, count);
}

// second() on a helper when the scope has one to spare, first() on the caller's thread; the first
// error of first() and second(), in that order, reaches the caller once both have stopped.
void ParallelInvoke(FunctionRef<void()> first, FunctionRef<void()> second) {
  Helper helper(CurrentScope(), second);
  if (!helper.Started()) {
    first();
    second();
    return;
  }
  std::exception_ptr error;
  try {
    first();
  } catch (...) {
    error = std::current_exception();
  }
  const std::exception_ptr thrown = helper.Join();
  if (error == nullptr) error = thrown;
  if (error != nullptr) std::rethrow_exception(error);
}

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
