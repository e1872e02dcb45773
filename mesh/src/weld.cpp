// Welding: vertices merged where all three coordinates are bit-identical, through an open-addressing
// hash table shared by the threads (expected O(n), nothing compared but bits). Each slot of the table
// ends up holding the lowest index of its vertex's bits however the threads interleave, so the kept
// vertices, their order (first appearance) and the renumbering are the same at every thread count.
#include <cstring>
#include <vector>

#include "mesh/load_mesh.h"
#include "spread.h"

namespace pqp::mesh {
namespace {

using detail::BlockCount;
using detail::ExchangeShared;
using detail::ForEachBlock;
using detail::LoadShared;
using detail::ScratchArray;

struct Bits {
  std::uint64_t x, y, z;
};

Bits BitsOf(const Real* v) {
  Bits b;
  std::memcpy(&b.x, v, 8);
  std::memcpy(&b.y, v + 1, 8);
  std::memcpy(&b.z, v + 2, 8);
  return b;
}

bool Same(const Bits& a, const Bits& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A mix of the three bit patterns (multiply and fold, as in the murmur finaliser): coordinates of
// a grid differ in a few high mantissa bits, which must reach the table's low bits.
std::uint64_t Hash(const Bits& b) {
  std::uint64_t h = b.x * 0x9E3779B97F4A7C15ull;
  h ^= (b.y + 0x632BE59BD9B4E019ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= (b.z + 0x85EBCA77C2B2AE63ull) * 0x165667B19E3779F9ull;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

}  // namespace

std::size_t WeldVertices(std::vector<Real>& vertices, std::vector<std::int32_t>& triangles) {
  const std::size_t n = vertices.size() / 3;
  if (n == 0) return 0;
  // At most half full. n < 2^31 (indices are int32), so the capacity is at most 2^32 and a slot's
  // number fits 32 bits, as does a vertex's index + 1.
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  const std::size_t mask = capacity - 1;
  const Real* v = vertices.data();

  // Each slot holds the lowest index + 1 seen so far of one vertex's bits (0: empty). A slot, once
  // filled, only ever takes a lower index of the same bits, so a probe that passes it never needs to
  // look again, and the slot a vertex lands in is its bits' only slot.
  ScratchArray<std::uint32_t> table(capacity, true);
  // First the slot of each vertex, then the lowest index of its bits.
  ScratchArray<std::uint32_t> first(n, false);
  ForEachBlock(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Bits b = BitsOf(v + 3 * i);
      const auto mine = static_cast<std::uint32_t>(i + 1);
      std::size_t slot = static_cast<std::size_t>(Hash(b)) & mask;
      std::uint32_t entry = LoadShared(table[slot]);
      for (;;) {
        if (entry == 0) {
          // On failure entry is the index another thread put there; it is looked at next.
          if (ExchangeShared(table[slot], entry, mine)) break;
          continue;
        }
        if (Same(BitsOf(v + 3 * static_cast<std::size_t>(entry - 1)), b)) {
          while (mine < entry && !ExchangeShared(table[slot], entry, mine)) {
          }
          break;
        }
        slot = (slot + 1) & mask;
        entry = LoadShared(table[slot]);
      }
      first[i] = static_cast<std::uint32_t>(slot);
    }
  });

  // A vertex is kept where it is the first of its bits; the kept ones are numbered in order, block
  // by block from each block's count of them.
  const std::size_t blocks = BlockCount(n);
  std::vector<std::size_t> kept_before(blocks + 1, 0);
  ForEachBlock(n, [&](std::size_t block, std::size_t begin, std::size_t end) {
    std::size_t kept = 0;
    for (std::size_t i = begin; i < end; ++i) {
      first[i] = table[first[i]] - 1;
      kept += first[i] == i;
    }
    kept_before[block + 1] = kept;
  });
  for (std::size_t b = 0; b < blocks; ++b) kept_before[b + 1] += kept_before[b];
  const std::size_t kept = kept_before[blocks];

  ScratchArray<std::int32_t> remap(n, false);
  std::vector<Real> welded(3 * kept);
  ForEachBlock(n, [&](std::size_t block, std::size_t begin, std::size_t end) {
    std::size_t next = kept_before[block];
    for (std::size_t i = begin; i < end; ++i) {
      if (first[i] != i) continue;
      welded[3 * next] = v[3 * i];
      welded[3 * next + 1] = v[3 * i + 1];
      welded[3 * next + 2] = v[3 * i + 2];
      remap[i] = static_cast<std::int32_t>(next);
      ++next;
    }
  });
  // The first of a vertex's bits is at a lower index, numbered in the pass before.
  ForEachBlock(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (first[i] != i) remap[i] = remap[first[i]];
    }
  });
  vertices.swap(welded);
  ForEachBlock(triangles.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      // Indices out of range are left for the caller to refuse.
      const std::int32_t t = triangles[k];
      if (t >= 0 && static_cast<std::size_t>(t) < n) triangles[k] = remap[static_cast<std::size_t>(t)];
    }
  });
  return n - kept;
}

}  // namespace pqp::mesh
