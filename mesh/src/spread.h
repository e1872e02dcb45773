// The loader's use of the library's threads: a large array cut into blocks of a fixed size, the
// blocks spread over the threads of the caller's WithThreads. The blocks do not depend on how many
// threads there are, so whatever is gathered per block and then combined in block order (a count,
// the first bad item, a running sum) is the same at every thread count. Beside them, the loader's
// scratch arrays, and the relaxed atomic operations its shared tables are built with.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>

#include "parallel.h"

namespace pqp::mesh::detail {

/// Items in a block: enough that a block costs far more than handing it to a thread.
constexpr std::size_t kBlockItems = std::size_t{1} << 15;

/// The blocks of `block` items that cover count items.
inline std::size_t BlockCount(std::size_t count, std::size_t block = kBlockItems) {
  return (count + block - 1) / block;
}

/// Calls body(b, begin, end) once for each block b of `block` items of [0, count), on the pool's
/// threads when there are two blocks or more and threads can start (not under an address-space
/// limit, where a pool thread that fails to start would end the process), else on the caller's
/// thread in block order.
template <typename Body>
void ForEachBlock(std::size_t count, std::size_t block, const Body& body) {
  const std::size_t blocks = BlockCount(count, block);
  const auto run = [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t begin = b * block;
      const std::size_t end = count - begin > block ? begin + block : count;
      body(b, begin, end);
    }
  };
  if (blocks >= 2 && pqp::detail::ThreadsCanStart()) {
    pqp::detail::ParallelFor(blocks, 1, run);
  } else {
    run(0, blocks);
  }
}

/// ForEachBlock in blocks of kBlockItems.
template <typename Body>
void ForEachBlock(std::size_t count, const Body& body) {
  ForEachBlock(count, kBlockItems, body);
}

/// n items of a plain type, left unfilled, or set to all bits 0 on the pool's threads when `zeroed`.
/// From malloc, which reuses the pages of earlier large arrays (calloc would take fresh pages from the
/// system for a large one, and the threads' first touches of fresh pages contend in the kernel).
/// Throws std::bad_alloc.
template <typename T>
class ScratchArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, "plain data only");

 public:
  ScratchArray(std::size_t n, bool zeroed) : data_(Allocate(n)) {
    if (!zeroed) return;
    T* data = data_.get();
    ForEachBlock(n, [&](std::size_t, std::size_t begin, std::size_t end) {
      std::memset(static_cast<void*>(data + begin), 0, (end - begin) * sizeof(T));
    });
  }

  T* data() const { return data_.get(); }
  T& operator[](std::size_t i) const { return data_.get()[i]; }

 private:
  static T* Allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = (n == 0 ? 1 : n) * sizeof(T);
    // A record aligned past what malloc promises (one that must not straddle two cache lines).
    void* p = alignof(T) > alignof(std::max_align_t) ? std::aligned_alloc(alignof(T), bytes) : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
};

// Relaxed atomic operations on plain integers that threads share in one step of the loader: the
// order between the threads comes from the step's start and end, and a value read is only ever
// used for what it holds.
template <typename T>
T LoadShared(const T& x) {
  return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

template <typename T>
void StoreShared(T& x, T value) {
  __atomic_store_n(&x, value, __ATOMIC_RELAXED);
}

/// Replaces x by desired if it holds expected; else expected becomes what it holds.
template <typename T>
bool ExchangeShared(T& x, T& expected, T desired) {
  return __atomic_compare_exchange_n(&x, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

/// Adds to x; returns what it held.
template <typename T>
T AddShared(T& x, T value) {
  return __atomic_fetch_add(&x, value, __ATOMIC_RELAXED);
}

}  // namespace pqp::mesh::detail
