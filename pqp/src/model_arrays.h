// Allocation, first touch and copies of a model's large arrays, where a build of a large model spends
// much of its time outside the tree: page faults on new memory and copies of the triangles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pqp/model.h"

namespace pqp::detail {

/// Asks the kernel to back the 2 MiB-aligned pages inside [p, p + bytes) with huge pages (Linux; a
/// no-op elsewhere and for arrays under 4 MiB). One fault then maps 2 MiB instead of 4 KiB, which
/// takes most of the cost of first touch and of release off arrays of tens of megabytes.
void AdviseHugePages(void* p, std::size_t bytes);

/// Copies n triangles; across the current task arena's threads when on_threads.
void CopyTris(const Tri* from, std::int32_t n, Tri* to, bool on_threads);

/// Storage for n BVs, not yet constructed, or nullptr when it cannot be allocated: the nothrow array
/// form, as `new (std::nothrow) BV[n]` makes it. Released by DeleteBVArray.
BV* AllocateBVArray(std::int32_t n);

/// Constructs the n BVs of array (link = 0), which faults in every page: across the current task
/// arena's threads when on_threads.
void ConstructBVs(BV* array, std::int32_t n, bool on_threads);

/// Releases an array from AllocateBVArray or `new BV[]` (nullptr: nothing).
void DeleteBVArray(BV* array);

}  // namespace pqp::detail
