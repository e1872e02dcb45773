// STL, binary and ASCII. Each triangle stores its own three corners; the welding after joins them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "readers.h"
#include "spread.h"

namespace pqp::mesh::detail {
namespace {

constexpr std::size_t kHeaderBytes = 80;
constexpr std::size_t kFirstTriangle = 84;
constexpr std::size_t kTriangleBytes = 50;  // normal, three corners (12 floats), attribute count (2)

inline __attribute__((always_inline)) std::uint32_t LittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

float LittleEndianFloat(const char* p) {
  const std::uint32_t bits = LittleEndian32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A corner's three coordinates as the file stores them: the bits that welding compares. Two floats
// have the same bits exactly when the doubles they widen to do, so welding these is welding the
// doubles (+0 and -0 stay apart, as they do there).
struct CornerBits {
  std::uint32_t x, y, z;
};

// Inlined by force: the weld calls it for every corner, several times, from inside its lambdas.
#define PQP_STL_INLINE inline __attribute__((always_inline))

PQP_STL_INLINE CornerBits CornerAt(const char* triangles, std::size_t corner) {
  const char* p = triangles + (corner / 3) * kTriangleBytes + 12 + (corner % 3) * 12;
  return {LittleEndian32(p), LittleEndian32(p + 4), LittleEndian32(p + 8)};
}

PQP_STL_INLINE bool Same(const CornerBits& a, const CornerBits& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A mix of the three bit patterns (multiply and fold, as in the murmur finaliser), so that the few
// high mantissa bits in which a grid's coordinates differ reach the table's low bits.
PQP_STL_INLINE std::uint64_t Hash(const CornerBits& b) {
  std::uint64_t h = (static_cast<std::uint64_t>(b.x) | (static_cast<std::uint64_t>(b.y) << 32)) * 0x9E3779B97F4A7C15ull;
  h ^= (b.z + 0x85EBCA77C2B2AE63ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

PQP_STL_INLINE void StoreCorner(Real* out, const char* triangles, std::size_t corner) {
  const char* p = triangles + (corner / 3) * kTriangleBytes + 12 + (corner % 3) * 12;
  out[0] = static_cast<Real>(LittleEndianFloat(p));  // exact: every float is a double
  out[1] = static_cast<Real>(LittleEndianFloat(p + 4));
  out[2] = static_cast<Real>(LittleEndianFloat(p + 8));
}

// Welds the corners of the n triangles at `triangles` as WeldVertices welds the doubles they widen
// to, and fills the mesh's vertices and triangles. Two rounds: each block of corners first finds its
// own repeats in a small table of its own (a corner's other uses are mostly in nearby triangles, and
// the block's bytes are in cache), then the first corner of each of its bits in the block goes into
// a table shared by the threads, whose every slot ends up with the lowest such corner of its bits
// however the threads interleave. The lowest of the blocks' firsts is the first in the file, so the
// kept corners, numbered in order block by block, are those WeldVertices keeps.
constexpr std::size_t kBatch = 32;

std::size_t WeldCorners(const char* triangles, std::size_t n, LoadedMesh& mesh) {
  const std::size_t corners = 3 * n;
  const std::size_t blocks = BlockCount(corners);
  // first[i]: the first corner of i's bits, in i's block, then in the file.
  ScratchArray<std::uint32_t> first(corners, false);
  std::vector<std::size_t> firsts_before(blocks + 1, 0);
  ForEachBlock(corners, [&](std::size_t block, std::size_t begin, std::size_t end) {
    // At most half full. Each slot holds a corner's index + 1 (0: empty); corners < 2^31.
    std::size_t capacity = 16;
    while (capacity < 2 * (end - begin)) capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<std::uint32_t> table(capacity, 0);
    std::size_t firsts = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const CornerBits b = CornerAt(triangles, i);
      for (std::size_t slot = static_cast<std::size_t>(Hash(b)) & mask;; slot = (slot + 1) & mask) {
        const std::uint32_t entry = table[slot];
        if (entry == 0) {
          table[slot] = static_cast<std::uint32_t>(i + 1);
          first[i] = static_cast<std::uint32_t>(i);
          ++firsts;
          break;
        }
        if (Same(CornerAt(triangles, entry - 1), b)) {
          first[i] = entry - 1;
          break;
        }
      }
    }
    firsts_before[block + 1] = firsts;
  });
  for (std::size_t b = 0; b < blocks; ++b) firsts_before[b + 1] += firsts_before[b];

  // The shared table, at most half full of the blocks' firsts: its capacity is at most 2^32, so a
  // slot's number fits 32 bits. Each slot holds a corner's index + 1 in its low 32 bits (0: empty) and
  // the high 32 bits of the corner's hash in its high ones, so that a probe reads the bytes of another
  // corner only when it is likely the same. A filled slot only ever takes a lower corner of the same
  // bits, so the slot a corner lands in is its bits' only slot.
  std::size_t capacity = 16;
  while (capacity < 2 * firsts_before[blocks]) capacity *= 2;
  const std::size_t mask = capacity - 1;
  ScratchArray<std::uint64_t> table(capacity, true);
  ScratchArray<std::uint32_t> slot_of(corners, false);
  ForEachBlock(corners, [&](std::size_t, std::size_t begin, std::size_t end) {
    // In batches whose slots are asked of memory first, so that their misses overlap.
    std::uint64_t hash[kBatch];
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kBatch == 0) {
        for (std::size_t k = i; k < end && k < i + kBatch; ++k) {
          if (first[k] != k) continue;
          hash[k - i] = Hash(CornerAt(triangles, k));
          __builtin_prefetch(&table[static_cast<std::size_t>(hash[k - i]) & mask]);
        }
      }
      if (first[i] != i) continue;
      const CornerBits b = CornerAt(triangles, i);
      const std::uint64_t h = hash[(i - begin) % kBatch];
      const std::uint64_t mine = (h & 0xFFFFFFFF00000000ull) | (i + 1);
      std::size_t slot = static_cast<std::size_t>(h) & mask;
      std::uint64_t entry = LoadShared(table[slot]);
      for (;;) {
        if (entry == 0) {
          // On failure entry is the corner another thread put there; it is looked at next.
          if (ExchangeShared(table[slot], entry, mine)) break;
          continue;
        }
        if ((entry >> 32) == (h >> 32) && Same(CornerAt(triangles, (entry & 0xFFFFFFFFu) - 1), b)) {
          // The same hash bits in both, so the lower corner is the lower entry.
          while (mine < entry && !ExchangeShared(table[slot], entry, mine)) {
          }
          break;
        }
        slot = (slot + 1) & mask;
        entry = LoadShared(table[slot]);
      }
      slot_of[i] = static_cast<std::uint32_t>(slot);
    }
  });
  // In order within a block: a corner's first in the block comes before it and is resolved already.
  std::vector<std::size_t> kept_before(blocks + 1, 0);
  ForEachBlock(corners, [&](std::size_t block, std::size_t begin, std::size_t end) {
    std::size_t kept = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kBatch == 0) {
        for (std::size_t k = i; k < end && k < i + kBatch; ++k)
          if (first[k] == k) __builtin_prefetch(&table[slot_of[k]]);
      }
      first[i] = first[i] == i ? static_cast<std::uint32_t>((table[slot_of[i]] & 0xFFFFFFFFu) - 1) : first[first[i]];
      kept += first[i] == i;
    }
    kept_before[block + 1] = kept;
  });
  for (std::size_t b = 0; b < blocks; ++b) kept_before[b + 1] += kept_before[b];
  const std::size_t kept = kept_before[blocks];

  mesh.vertices.resize(3 * kept);
  mesh.triangles.resize(corners);
  Real* out = mesh.vertices.data();
  std::int32_t* index = mesh.triangles.data();
  ForEachBlock(corners, [&](std::size_t block, std::size_t begin, std::size_t end) {
    std::size_t next = kept_before[block];
    for (std::size_t i = begin; i < end; ++i) {
      if (first[i] != i) continue;
      StoreCorner(out + 3 * next, triangles, i);
      index[i] = static_cast<std::int32_t>(next);
      ++next;
    }
  });
  // The first corner of a corner's bits comes before it, numbered in the pass before.
  ForEachBlock(corners, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (first[i] != i) index[i] = index[first[i]];
    }
  });
  return corners - kept;
}

}  // namespace

LoadedMesh ReadBinaryStl(const std::string& path, const char* bytes, std::size_t size, bool weld,
                         std::size_t& merged) {
  merged = 0;
  if (size < kFirstTriangle) {
    Fail(path, "a binary STL needs 84 bytes before its triangles; the file has " + std::to_string(size));
  }
  const std::uint64_t count = LittleEndian32(bytes + kHeaderBytes);
  const std::uint64_t expected = kFirstTriangle + kTriangleBytes * count;  // no overflow: count < 2^32
  if (expected != size) {
    Fail(path, "the header says " + std::to_string(count) + " triangles, which take " + std::to_string(expected) +
                   " bytes, but the file has " + std::to_string(size) + " bytes");
  }
  if (count * 3 > kMaxVertices) {
    Fail(path, std::to_string(count) + " triangles are more corners than 32-bit indices can name");
  }
  const std::size_t n = static_cast<std::size_t>(count);
  const char* base = bytes + kFirstTriangle;
  // Blocks of triangles on the pool's threads; each block notes its first triangle that is not
  // finite, and the first of those in the file is refused, as a reading in order would.
  std::vector<std::size_t> first_bad(BlockCount(n), n);
  ForEachBlock(n, [&](std::size_t block, std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const char* corners = base + t * kTriangleBytes + 12;  // the stored normal is not used
      bool finite = true;
      for (int k = 0; k < 9; ++k) {
        const float c = LittleEndianFloat(corners + 4 * k);
        finite &= (c - c == 0);
      }
      if (!finite) {
        first_bad[block] = t;
        return;
      }
    }
  });
  for (const std::size_t t : first_bad) {
    if (t < n) {
      FailAtByte(path, kFirstTriangle + t * kTriangleBytes + 12,
                 "triangle " + std::to_string(t) + " has a coordinate that is not finite");
    }
  }

  LoadedMesh mesh;
  mesh.report.format = "stl-binary";
  mesh.face_of_triangle.resize(n);
  std::int32_t* face = mesh.face_of_triangle.data();
  ForEachBlock(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) face[t] = static_cast<std::int32_t>(t);
  });
  if (weld) {
    merged = WeldCorners(base, n, mesh);
    return mesh;
  }
  // Every corner its own vertex, in the file's order.
  mesh.vertices.resize(n * 9);
  mesh.triangles.resize(n * 3);
  Real* out = mesh.vertices.data();
  std::int32_t* index = mesh.triangles.data();
  ForEachBlock(3 * n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      StoreCorner(out + 3 * i, base, i);
      index[i] = static_cast<std::int32_t>(i);
    }
  });
  return mesh;
}

namespace {

LoadedMesh ReadBinary(const std::string& path, const std::string& bytes) {
  std::size_t merged = 0;
  return ReadBinaryStl(path, bytes.data(), bytes.size(), false, merged);
}

// "solid NAME", then "facet normal N N N / outer loop / vertex X Y Z ... / endloop / endfacet"
// until "endsolid"; another solid may follow. A loop of more than three vertices is fanned.
LoadedMesh ReadAscii(const std::string& path, const std::string& bytes) {
  LoadedMesh mesh;
  mesh.report.format = "stl-ascii";
  TextCursor in(path, bytes.data(), bytes.data() + bytes.size(), false);
  auto expect = [&](std::string_view want, std::size_t facet) {
    const std::size_t line = in.line();
    const std::string_view got = in.Word();
    if (!SameWordNoCase(got, want)) {
      FailAtLine(path, got.empty() ? line : in.line(),
                 "facet " + std::to_string(facet) + ": expected \"" + std::string(want) + "\", found " +
                     (got.empty() ? std::string("the end of the file") : "\"" + std::string(got) + "\""));
    }
  };
  std::size_t facet = 0;
  std::vector<std::int32_t> loop;
  bool in_solid = false;
  while (in.More()) {
    const std::string_view word = in.Word();
    if (!in_solid) {
      if (!SameWordNoCase(word, "solid")) {
        FailAtLine(path, in.line(), "expected \"solid\", found \"" + std::string(word) + "\"");
      }
      in.SkipLine();  // the solid's name, which may hold any words
      in_solid = true;
      continue;
    }
    if (SameWordNoCase(word, "endsolid")) {
      in.SkipLine();
      in_solid = false;
      continue;
    }
    if (!SameWordNoCase(word, "facet")) {
      FailAtLine(path, in.line(),
                 "facet " + std::to_string(facet) + ": expected \"facet\" or \"endsolid\", found \"" +
                     std::string(word) + "\"");
    }
    expect("normal", facet);
    for (int k = 0; k < 3; ++k) in.Number("facet " + std::to_string(facet) + " normal");
    expect("outer", facet);
    expect("loop", facet);
    loop.clear();
    for (;;) {
      const std::size_t line = in.line();
      const std::string_view w = in.Word();
      if (SameWordNoCase(w, "endloop")) break;
      if (!SameWordNoCase(w, "vertex")) {
        FailAtLine(path, w.empty() ? line : in.line(),
                   "facet " + std::to_string(facet) + ": expected \"vertex\" or \"endloop\", found " +
                       (w.empty() ? std::string("the end of the file") : "\"" + std::string(w) + "\""));
      }
      if (mesh.vertices.size() / 3 >= kMaxVertices) Fail(path, "more corners than 32-bit indices can name");
      const std::string what = "facet " + std::to_string(facet) + " vertex";
      for (int k = 0; k < 3; ++k) mesh.vertices.push_back(in.Number(what));
      loop.push_back(static_cast<std::int32_t>(mesh.vertices.size() / 3 - 1));
    }
    if (!AppendFan(mesh, loop.data(), loop.size(), facet)) {
      FailAtLine(path, in.line(), "facet " + std::to_string(facet) + " has fewer than three vertices");
    }
    expect("endfacet", facet);
    ++facet;
  }
  if (in_solid) FailAtLine(path, in.line(), "the file ends before \"endsolid\"");
  return mesh;
}

}  // namespace

bool IsBinaryStlSize(const std::string& bytes) {
  if (bytes.size() < kFirstTriangle) return false;
  const std::uint64_t count = LittleEndian32(bytes.data() + kHeaderBytes);
  return kFirstTriangle + kTriangleBytes * count == bytes.size();
}

LoadedMesh ReadStl(const std::string& path, const std::string& bytes) {
  if (IsBinaryStlSize(bytes)) return ReadBinary(path, bytes);
  // Text that starts with "solid" is read as ASCII; anything else as a binary file whose count is
  // refused for disagreeing with its size.
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (bytes.size() - i >= 5 && SameWordNoCase(std::string_view(bytes.data() + i, 5), "solid")) {
    bool text = true;
    const std::size_t window = std::min<std::size_t>(bytes.size(), 512);
    for (std::size_t k = 0; k < window; ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v')) text = false;
    }
    if (text || bytes.size() < kFirstTriangle) return ReadAscii(path, bytes);
  }
  return ReadBinary(path, bytes);
}

}  // namespace pqp::mesh::detail
