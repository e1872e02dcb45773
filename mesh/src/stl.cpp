// STL, binary and ASCII. Each triangle stores its own three corners; the welding after joins them.
#include <algorithm>
#include <cstring>
#include <optional>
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

// Inlined by force: the weld calls these for every corner, from inside its lambdas.
#define PQP_STL_INLINE inline __attribute__((always_inline))

// Corner k (0, 1, 2) of the triangle whose 50-byte record is at `record`.
PQP_STL_INLINE CornerBits CornerOf(const char* record, std::size_t k) {
  const char* p = record + 12 + 12 * k;
  return {LittleEndian32(p), LittleEndian32(p + 4), LittleEndian32(p + 8)};
}

PQP_STL_INLINE bool Same(const CornerBits& a, const CornerBits& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// A mix of the three bit patterns (multiply and fold, as in the murmur finaliser), so that the few
// high mantissa bits in which a grid's coordinates differ reach the tables' low bits.
PQP_STL_INLINE std::uint64_t Hash(const CornerBits& b) {
  std::uint64_t h = (static_cast<std::uint64_t>(b.x) | (static_cast<std::uint64_t>(b.y) << 32)) * 0x9E3779B97F4A7C15ull;
  h ^= (b.z + 0x85EBCA77C2B2AE63ull) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

PQP_STL_INLINE void StoreCorner(Real* out, const char* record, std::size_t k) {
  const char* p = record + 12 + 12 * k;
  out[0] = static_cast<Real>(LittleEndianFloat(p));  // exact: every float is a double
  out[1] = static_cast<Real>(LittleEndianFloat(p + 4));
  out[2] = static_cast<Real>(LittleEndianFloat(p + 8));
}

// Triangles a block: every pass over the file takes the same blocks, whose records (533 KiB) stay in
// a core's cache while it works on them. Corner i is corner i % 3 of triangle i / 3.
constexpr std::size_t kBlockTriangles = 10922;
constexpr std::size_t kBlockCorners = 3 * kBlockTriangles;
// Slots asked of memory ahead of their use, so that their misses overlap.
constexpr std::size_t kBatch = 32;

// A slot of the shared table: the corner's index + 1 (0: empty, kFilling: being filled) and its bits,
// which a probe compares within the slot's own cache line.
struct SharedSlot {
  std::uint32_t corner;
  std::uint32_t x, y, z;
};
constexpr std::uint32_t kFilling = 0xFFFFFFFFu;

// Where blocks of the file's records come from, into a buffer of each thread's own.
class Records {
 public:
  Records(const StlRecords& source, std::size_t n) : source_(source), n_(n) {}

  // The records of block b, or null when the file ended before them.
  const char* Block(std::size_t b) const {
    thread_local std::vector<char> scratch;
    if (scratch.size() < kBlockTriangles * kTriangleBytes) scratch.resize(kBlockTriangles * kTriangleBytes);
    const std::size_t first = b * kBlockTriangles;
    const std::size_t count = n_ - first < kBlockTriangles ? n_ - first : kBlockTriangles;
    return source_(first, count, scratch.data());
  }

 private:
  const StlRecords& source_;
  std::size_t n_;
};

// The table the threads share: the first corner of each of its bits in each block goes in, and
// every slot ends up with the lowest such corner however the threads interleave. At most three
// quarters full; its capacity is at most 2^32, so a slot's number fits 32 bits. A filled slot only
// ever takes a lower corner of the same bits, so the slot a corner lands in is its bits' only slot.
struct SharedTable {
  explicit SharedTable(std::size_t capacity) : slots(capacity, true), mask(capacity - 1), room(capacity / 4 * 3) {}

  ScratchArray<SharedSlot> slots;
  std::size_t mask;
  std::size_t room;  // the firsts it takes, at most three quarters of its capacity
};

// The smallest table with room for `firsts` corners.
std::size_t CapacityFor(std::size_t firsts) {
  std::size_t capacity = 16;
  while (capacity / 4 * 3 < firsts) capacity *= 2;
  return capacity;
}

// Puts the corners [begin, end) of a block whose records are at `record` that are their bits' first
// in the block (first[i] == i) into the table, and notes each one's slot in slot_of.
void InsertFirsts(const char* record, std::size_t begin, std::size_t end, const ScratchArray<std::uint32_t>& first,
                  const SharedTable& shared, ScratchArray<std::uint32_t>& slot_of) {
  SharedSlot* table = shared.slots.data();
  const std::size_t mask = shared.mask;
  std::uint64_t hash[kBatch];
  for (std::size_t i = begin; i < end; ++i) {
    if ((i - begin) % kBatch == 0) {
      for (std::size_t k = i; k < end && k < i + kBatch; ++k) {
        if (first[k] != k) continue;
        hash[k - i] = Hash(CornerOf(record + ((k - begin) / 3) * kTriangleBytes, k % 3));
        __builtin_prefetch(&table[static_cast<std::size_t>(hash[k - i]) & mask]);
      }
    }
    if (first[i] != i) continue;
    const CornerBits b = CornerOf(record + ((i - begin) / 3) * kTriangleBytes, i % 3);
    const auto mine = static_cast<std::uint32_t>(i + 1);
    std::size_t slot = static_cast<std::size_t>(hash[(i - begin) % kBatch]) & mask;
    for (;;) {
      SharedSlot& s = table[slot];
      std::uint32_t entry = __atomic_load_n(&s.corner, __ATOMIC_ACQUIRE);
      if (entry == 0) {
        // Claimed, filled, then published: a probe that sees the index sees the bits.
        if (!ExchangeShared(s.corner, entry, kFilling)) continue;
        StoreShared(s.x, b.x);
        StoreShared(s.y, b.y);
        StoreShared(s.z, b.z);
        __atomic_store_n(&s.corner, mine, __ATOMIC_RELEASE);
        break;
      }
      if (entry == kFilling) continue;  // another thread is filling it; its bits come next
      if (LoadShared(s.x) == b.x && LoadShared(s.y) == b.y && LoadShared(s.z) == b.z) {
        while (mine < entry && !ExchangeShared(s.corner, entry, mine)) {
        }
        break;
      }
      slot = (slot + 1) & mask;
    }
    slot_of[i] = static_cast<std::uint32_t>(slot);
  }
}

// Welds the corners of the n triangles as WeldVertices welds the doubles they widen to, and fills
// the mesh's vertices and triangles; on entry first[i] holds the first corner of i's bits within
// i's block, and the shared table and slot_of hold the blocks' firsts. The lowest of the blocks'
// firsts is the first in the file, so the kept corners, numbered in order block by block, are those
// WeldVertices keeps. Returns false when the file ended early.
bool WeldCorners(const Records& records, std::size_t n, const SharedTable& shared, ScratchArray<std::uint32_t>& first,
                 ScratchArray<std::uint32_t>& slot_of, LoadedMesh& mesh, std::size_t& merged) {
  const std::size_t corners = 3 * n;
  const std::size_t blocks = BlockCount(n, kBlockTriangles);
  const SharedSlot* table = shared.slots.data();
  std::vector<char> ended(blocks, 0);
  // In order within a block: a corner's first in the block comes before it and is resolved already.
  // A kept corner's rank among its block's kept ones goes where its slot was.
  std::vector<std::size_t> kept_before(blocks + 1, 0);
  ForEachBlock(corners, kBlockCorners, [&](std::size_t block, std::size_t begin, std::size_t end) {
    std::size_t kept = 0;
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kBatch == 0) {
        for (std::size_t k = i; k < end && k < i + kBatch; ++k)
          if (first[k] == k) __builtin_prefetch(&table[slot_of[k]]);
      }
      first[i] = first[i] == i ? table[slot_of[i]].corner - 1 : first[first[i]];
      if (first[i] == i) slot_of[i] = static_cast<std::uint32_t>(kept++);
    }
    kept_before[block + 1] = kept;
  });
  for (std::size_t b = 0; b < blocks; ++b) kept_before[b + 1] += kept_before[b];
  const std::size_t kept = kept_before[blocks];

  mesh.vertices.resize(3 * kept);
  mesh.triangles.resize(corners);
  Real* out = mesh.vertices.data();
  std::int32_t* index = mesh.triangles.data();
  ForEachBlock(corners, kBlockCorners, [&](std::size_t block, std::size_t begin, std::size_t end) {
    const char* record = records.Block(block);
    if (record == nullptr) {
      ended[block] = 1;
      return;
    }
    // A corner's number is its first's: the kept corners before that one's block, and its rank.
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t f = first[i];
      const std::size_t number = kept_before[f / kBlockCorners] + slot_of[f];
      if (f == i) StoreCorner(out + 3 * number, record + ((i - begin) / 3) * kTriangleBytes, i % 3);
      index[i] = static_cast<std::int32_t>(number);
    }
  });
  if (std::find(ended.begin(), ended.end(), 1) != ended.end()) return false;
  merged = corners - kept;
  return true;
}

}  // namespace

std::optional<LoadedMesh> ReadBinaryStl(const std::string& path, const char* header, std::size_t size,
                                        const StlRecords& source, bool weld, std::size_t& merged) {
  merged = 0;
  if (size < kFirstTriangle) {
    Fail(path, "a binary STL needs 84 bytes before its triangles; the file has " + std::to_string(size));
  }
  const std::uint64_t count = LittleEndian32(header + kHeaderBytes);
  const std::uint64_t expected = kFirstTriangle + kTriangleBytes * count;  // no overflow: count < 2^32
  if (expected != size) {
    Fail(path, "the header says " + std::to_string(count) + " triangles, which take " + std::to_string(expected) +
                   " bytes, but the file has " + std::to_string(size) + " bytes");
  }
  if (count * 3 > kMaxVertices) {
    Fail(path, std::to_string(count) + " triangles are more corners than 32-bit indices can name");
  }
  const std::size_t n = static_cast<std::size_t>(count);
  const std::size_t corners = 3 * n;
  const std::size_t blocks = BlockCount(n, kBlockTriangles);
  const Records records(source, n);
  LoadedMesh mesh;
  mesh.report.format = "stl-binary";

  // The first pass, block by block on the pool's threads: each block notes its first triangle that
  // is not finite (the first of those in the file is refused, as a reading in order would), and
  // either stores its corners apart or finds the repeats among them, in a small table of its own (a
  // corner's other uses are mostly in nearby triangles).
  std::vector<std::size_t> first_bad(blocks, n);
  std::vector<std::size_t> block_firsts(blocks, 0);
  std::vector<char> ended(blocks, 0);
  ScratchArray<std::uint32_t> first(weld ? corners : 0, false);
  ScratchArray<std::uint32_t> slot_of(weld ? corners : 0, false);
  // A block's firsts go into the shared table as soon as the block has found them, while its
  // records are at hand. The table has room for three firsts in four triangles (a closed surface
  // has about half a vertex a triangle; the blocks' firsts are a little more): each block takes its
  // room before it goes in, and when the room runs out, the firsts of every block go into a table
  // of their size in a pass of their own.
  SharedTable shared(weld ? CapacityFor(n / 4 * 3 + n % 4) : 16);
  std::size_t taken = 0;
  std::vector<char> inserted(blocks, 0);
  if (!weld) {
    mesh.vertices.resize(9 * n);
    mesh.triangles.resize(corners);
  }
  mesh.face_of_triangle.resize(n);
  std::int32_t* face = mesh.face_of_triangle.data();
  ForEachBlock(n, kBlockTriangles, [&](std::size_t block, std::size_t begin, std::size_t end) {
    const char* record = records.Block(block);
    if (record == nullptr) {
      ended[block] = 1;
      return;
    }
    // One sweep over the block's records: each triangle numbered as its face, checked, then its
    // corners stored apart or looked up in the block's table.
    const auto finite = [](const char* corners_of_t) {
      bool all = true;
      for (int k = 0; k < 9; ++k) {
        const float c = LittleEndianFloat(corners_of_t + 4 * k);
        all &= (c - c == 0);
      }
      return all;
    };
    if (!weld) {
      for (std::size_t t = begin; t < end; ++t) {
        face[t] = static_cast<std::int32_t>(t);
        const char* record_of_t = record + (t - begin) * kTriangleBytes;
        if (!finite(record_of_t + 12)) {  // the stored normal is not used
          first_bad[block] = t;
          return;
        }
        for (std::size_t k = 0; k < 3; ++k) {
          StoreCorner(&mesh.vertices[9 * t + 3 * k], record_of_t, k);
          mesh.triangles[3 * t + k] = static_cast<std::int32_t>(3 * t + k);
        }
      }
      return;
    }
    // At most half full; each slot holds a corner's index in the block + 1 (0: empty).
    thread_local std::vector<std::uint16_t> table;
    constexpr std::size_t kCapacity = 1 << 16;
    static_assert(kCapacity >= 2 * kBlockCorners && kBlockCorners < 0xFFFF, "a block's table");
    table.assign(kCapacity, 0);
    std::uint16_t* slots = table.data();
    std::size_t firsts = 0;
    const std::size_t base = 3 * begin;
    for (std::size_t t = begin; t < end; ++t) {
      face[t] = static_cast<std::int32_t>(t);
      const char* record_of_t = record + (t - begin) * kTriangleBytes;
      if (!finite(record_of_t + 12)) {
        first_bad[block] = t;
        return;
      }
      // The three corners' hashes first, which do not depend on one another.
      CornerBits b[3];
      std::size_t start[3];
      for (std::size_t k = 0; k < 3; ++k) {
        b[k] = CornerOf(record_of_t, k);
        start[k] = static_cast<std::size_t>(Hash(b[k])) & (kCapacity - 1);
      }
      for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t i = 3 * (t - begin) + k;
        for (std::size_t slot = start[k];; slot = (slot + 1) & (kCapacity - 1)) {
          const std::size_t entry = slots[slot];
          if (entry == 0) {
            slots[slot] = static_cast<std::uint16_t>(i + 1);
            first[base + i] = static_cast<std::uint32_t>(base + i);
            ++firsts;
            break;
          }
          if (Same(CornerOf(record + ((entry - 1) / 3) * kTriangleBytes, (entry - 1) % 3), b[k])) {
            first[base + i] = static_cast<std::uint32_t>(base + entry - 1);
            break;
          }
        }
      }
    }
    block_firsts[block] = firsts;
    if (AddShared(taken, firsts) + firsts <= shared.room) {
      InsertFirsts(record, base, 3 * end, first, shared, slot_of);
      inserted[block] = 1;
    }
  });
  if (std::find(ended.begin(), ended.end(), 1) != ended.end()) return std::nullopt;
  for (const std::size_t t : first_bad) {
    if (t < n) {
      FailAtByte(path, kFirstTriangle + t * kTriangleBytes + 12,
                 "triangle " + std::to_string(t) + " has a coordinate that is not finite");
    }
  }

  if (weld) {
    if (std::find(inserted.begin(), inserted.end(), 0) != inserted.end()) {
      std::size_t firsts = 0;
      for (const std::size_t f : block_firsts) firsts += f;
      shared = SharedTable(CapacityFor(firsts));
      ForEachBlock(corners, kBlockCorners, [&](std::size_t block, std::size_t begin, std::size_t end) {
        const char* record = records.Block(block);
        if (record == nullptr) {
          ended[block] = 1;
          return;
        }
        InsertFirsts(record, begin, end, first, shared, slot_of);
      });
      if (std::find(ended.begin(), ended.end(), 1) != ended.end()) return std::nullopt;
    }
    if (!WeldCorners(records, n, shared, first, slot_of, mesh, merged)) return std::nullopt;
  }
  return mesh;
}

namespace {

LoadedMesh ReadBinary(const std::string& path, const std::string& bytes) {
  std::size_t merged = 0;
  // The records are in memory already: each block is where it lies.
  const StlRecords in_memory = [&](std::size_t first, std::size_t, char*) -> const char* {
    return bytes.data() + kFirstTriangle + first * kTriangleBytes;
  };
  return *ReadBinaryStl(path, bytes.data(), bytes.size(), in_memory, false, merged);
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
