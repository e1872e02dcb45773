// Every use of the thread pool, for the batches and the build: how many threads work may run on, and
// the three ways the library spreads work over them. Only parallel.cpp knows the pool is oneTBB; a
// build without it runs every call below on the caller's thread, with the same answers.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace pqp::detail {

/// A call to a callable that the caller keeps alive for the duration of the call: what the functions
/// below take, so that the pool's own headers stay in parallel.cpp. Costs one indirect call.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(const F& f) : object_(&f), call_([](const void* object, Args... args) -> R {  // NOLINT: implicit
          return (*static_cast<const F*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  const void* object_;
  R (*call_)(const void*, Args...);
};

/// Whether the library was built with a thread pool; without one, everything runs on the caller's
/// thread and UsableThreads is always 1.
bool HasThreadPool();

/// The threads a caller's count can give: 0 asks for every core the pool may use (the process's
/// affinity mask, not the machine's core count), and a larger count is lowered to that.
int UsableThreads(int threads);

/// Whether the pool's threads can be counted on to start: false under an address-space limit, and
/// without a pool.
bool ThreadsCanStart();

/// Runs work(), inside which the functions below use at most `threads` threads (0: every core).
void WithThreads(int threads, FunctionRef<void()> work);

/// Calls body(begin, end) on disjoint ranges that together cover [0, count), on the threads of the
/// current WithThreads (all of the pool outside one); a range of at most `grain` items is not split.
void ParallelFor(std::size_t count, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> body);

/// Calls body(begin, end) on disjoint ranges that together cover [0, count), on at most `threads`
/// threads (0: every core). One thread, or one item, runs inline on the caller's thread without
/// touching the pool at all.
void ParallelForOn(int threads, std::size_t count, FunctionRef<void(std::size_t, std::size_t)> body);

/// Calls first() and second(), possibly at the same time on the current WithThreads's threads;
/// whatever either throws reaches the caller once both have stopped.
void ParallelInvoke(FunctionRef<void()> first, FunctionRef<void()> second);

}  // namespace pqp::detail
