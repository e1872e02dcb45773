// Allocation, first touch and copies of a model's large arrays.
#include "model_arrays.h"

#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "parallel.h"

namespace pqp::detail {

namespace {

// Pieces of the parallel copy and construction: large enough that a task's cost is small beside its
// work (320 KiB of triangles, 704 KiB of BVs), small enough to spread a 235,136-triangle model over
// every core.
constexpr std::int32_t kTrisPerTask = 4096;
constexpr std::int32_t kBVsPerTask = 4096;

// A new[] of BVs has no array cookie only because nothing needs to be destroyed; AllocateBVArray's raw
// allocation and DeleteBVArray rely on it to match what `new BV[]` and `delete[]` do.
static_assert(std::is_trivially_destructible_v<BV>);
static_assert(std::is_trivially_copyable_v<Tri>);

// fill(begin, end) over [0, n): in pieces of per_task on the build's threads when on_threads, else in
// one call on this thread.
template <class Fill>
void InPieces(std::int32_t n, std::int32_t per_task, bool on_threads, const Fill& fill) {
  if (on_threads && n > per_task) {
    ParallelFor(static_cast<std::size_t>(n), static_cast<std::size_t>(per_task),
                [&](std::size_t begin, std::size_t end) {
                  fill(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
                });
    return;
  }
  fill(0, n);
}

}  // namespace

void AdviseHugePages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  // Under two huge pages' worth, the aligned interior could be empty or a small part of the array.
  if (p == nullptr || bytes < 2 * kHuge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  // Advice only: where the kernel has no huge pages to give (or refuses), the array keeps small ones.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void CopyTris(const Tri* from, std::int32_t n, Tri* to, bool on_threads) {
  // A plain loop: on small builds the C library's memcpy (rep movsb from a few kilobytes) cost more
  // than the loop (docs/performance-log.md, "Threads in the build").
  InPieces(n, kTrisPerTask, on_threads, [&](std::int32_t begin, std::int32_t end) {
    for (std::int32_t i = begin; i < end; ++i) to[i] = from[i];
  });
}

BV* AllocateBVArray(std::int32_t n) {
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(BV);
  void* raw = ::operator new[](bytes, std::nothrow);
  AdviseHugePages(raw, bytes);
  return static_cast<BV*>(raw);
}

void ConstructBVs(BV* array, std::int32_t n, bool on_threads) {
  InPieces(n, kBVsPerTask, on_threads, [array](std::int32_t begin, std::int32_t end) {
    for (std::int32_t i = begin; i < end; ++i) new (array + i) BV;
  });
}

void DeleteBVArray(BV* array) { ::operator delete[](array); }

}  // namespace pqp::detail
