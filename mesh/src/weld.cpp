// Welding: vertices merged where all three coordinates are bit-identical, through an open-addressing
// hash table of the kept vertices (expected O(n), nothing compared but bits).
#include <cstring>
#include <vector>

#include "mesh/load_mesh.h"

namespace pqp::mesh {
namespace {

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
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  const std::size_t mask = capacity - 1;
  // Each slot holds a kept vertex's new index + 1 (0: empty). Kept vertices are compacted in place
  // in first-appearance order: the new index never exceeds the old, so nothing unread is overwritten.
  std::vector<std::uint32_t> table(capacity, 0);
  std::vector<std::int32_t> remap(n);
  std::size_t kept = 0;
  Real* v = vertices.data();
  for (std::size_t i = 0; i < n; ++i) {
    const Bits b = BitsOf(v + 3 * i);
    std::size_t slot = static_cast<std::size_t>(Hash(b)) & mask;
    for (;;) {
      const std::uint32_t entry = table[slot];
      if (entry == 0) {
        table[slot] = static_cast<std::uint32_t>(kept + 1);
        if (kept != i) {
          v[3 * kept] = v[3 * i];
          v[3 * kept + 1] = v[3 * i + 1];
          v[3 * kept + 2] = v[3 * i + 2];
        }
        remap[i] = static_cast<std::int32_t>(kept);
        ++kept;
        break;
      }
      const Bits o = BitsOf(v + 3 * static_cast<std::size_t>(entry - 1));
      if (o.x == b.x && o.y == b.y && o.z == b.z) {
        remap[i] = static_cast<std::int32_t>(entry - 1);
        break;
      }
      slot = (slot + 1) & mask;
    }
  }
  vertices.resize(3 * kept);
  for (std::int32_t& t : triangles) {
    // Indices out of range are left for the caller to refuse.
    if (t >= 0 && static_cast<std::size_t>(t) < n) t = remap[static_cast<std::size_t>(t)];
  }
  return n - kept;
}

}  // namespace pqp::mesh
