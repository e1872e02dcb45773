// The report of a mesh in memory: degenerate and duplicate faces, the edges' uses, the connected
// components, and whether the surface is closed, with its enclosed volume. Spread over the library's
// threads: every figure is a count, the same however the work is shared out, except the volume, a
// sum taken in triangle order on one thread.
#include <algorithm>
#include <array>
#include <vector>

#include "mesh/load_mesh.h"
#include "spread.h"

namespace pqp::mesh {
namespace {

using detail::BlockCount;
using detail::AddShared;
using detail::ExchangeShared;
using detail::ForEachBlock;
using detail::LoadShared;
using detail::ScratchArray;
using detail::StoreShared;

// What the report keeps of each vertex, side by side so that a triangle's visit to one of its
// corners touches one cache line: the cursors of its edges and its faces, its parent in the
// union-find of the components, and whether a triangle uses it.
struct alignas(32) VertexRecord {
  std::size_t edges;
  std::size_t faces;
  std::int32_t parent;
  std::uint32_t used;
};

// The records of n vertices, for threads to update at the same time.
//
// The components: a union-find in which a root is linked, by a compare-and-swap that fails if
// another thread linked it first, under the lower of the two roots, so every parent is below its
// child and no cycle can form; path halving keeps the trees shallow (a parent is replaced by one of
// its ancestors, which stays right whatever else changes). The trees depend on the threads'
// interleaving; which vertices share a root does not.
//
// The values gathered per vertex (edges and faces): each vertex's count, turned into where its
// values start, then advanced past each value placed. After the placing, vertex v's values are
// [End(v - 1), End(v)), in an order that depends on the threads; each vertex's values are sorted
// before they are counted.
class VertexTable {
 public:
  // Every vertex unused, its own root and with no values once Reset(v) has run for each.
  explicit VertexTable(std::size_t n) : records_(n, false) {}

  void Reset(std::size_t v) const { records_[v] = VertexRecord{0, 0, static_cast<std::int32_t>(v), 0}; }

  void Use(std::int32_t v) const { StoreShared(At(v).used, 1u); }
  bool Used(std::size_t v) const { return records_[v].used != 0; }

  std::int32_t Find(std::int32_t v) const {
    for (;;) {
      const std::int32_t up = LoadShared(At(v).parent);
      if (up == v) return v;
      const std::int32_t above = LoadShared(At(up).parent);
      if (above != up) StoreShared(At(v).parent, above);
      v = above;
    }
  }

  void Join(std::int32_t a, std::int32_t b) const {
    for (;;) {
      a = Find(a);
      b = Find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      std::int32_t root = a;
      if (ExchangeShared(At(a).parent, root, b)) return;
    }
  }

  bool IsRoot(std::size_t v) const { return records_[v].parent == static_cast<std::int32_t>(v); }

  void CountEdges(std::int32_t v, std::size_t values) const { AddShared(At(v).edges, values); }
  void CountFace(std::int32_t v) const { AddShared(At(v).faces, std::size_t{1}); }

  // The counts of the n vertices turned into starts, block by block, both prefix sums in the same
  // two passes; returns the totals of edges and faces.
  std::array<std::size_t, 2> Start(std::size_t n) const {
    const std::size_t blocks = BlockCount(n);
    std::vector<std::array<std::size_t, 2>> before(blocks + 1, {0, 0});
    ForEachBlock(n, [&](std::size_t block, std::size_t begin, std::size_t end) {
      std::array<std::size_t, 2> sum = {0, 0};
      for (std::size_t v = begin; v < end; ++v) {
        sum[0] += records_[v].edges;
        sum[1] += records_[v].faces;
      }
      before[block + 1] = sum;
    });
    for (std::size_t k = 0; k < blocks; ++k) {
      before[k + 1][0] += before[k][0];
      before[k + 1][1] += before[k][1];
    }
    ForEachBlock(n, [&](std::size_t block, std::size_t begin, std::size_t end) {
      std::array<std::size_t, 2> at = before[block];
      for (std::size_t v = begin; v < end; ++v) {
        VertexRecord& r = records_[v];
        const std::size_t edges = r.edges;
        const std::size_t faces = r.faces;
        r.edges = at[0];
        r.faces = at[1];
        at[0] += edges;
        at[1] += faces;
      }
    });
    return before[blocks];
  }

  // The first of `values` places in a row for v's edges; the place for one of v's faces.
  std::size_t PlaceEdges(std::int32_t v, std::size_t values) const { return AddShared(At(v).edges, values); }
  std::size_t PlaceFace(std::int32_t v) const { return AddShared(At(v).faces, std::size_t{1}); }

  std::size_t EdgesBegin(std::size_t v) const { return v == 0 ? 0 : records_[v - 1].edges; }
  std::size_t EdgesEnd(std::size_t v) const { return records_[v].edges; }
  std::size_t FacesBegin(std::size_t v) const { return v == 0 ? 0 : records_[v - 1].faces; }
  std::size_t FacesEnd(std::size_t v) const { return records_[v].faces; }

 private:
  VertexRecord& At(std::int32_t v) const { return records_[static_cast<std::size_t>(v)]; }

  ScratchArray<VertexRecord> records_;
};

Vec3 VertexAt(const std::vector<Real>& vertices, std::int32_t i) {
  const std::size_t k = 3 * static_cast<std::size_t>(i);
  return {vertices[k], vertices[k + 1], vertices[k + 2]};
}

bool RepeatsCorner(const std::int32_t* c) { return c[0] == c[1] || c[1] == c[2] || c[0] == c[2]; }

// The corners in increasing order: the same three vertices in any order give the same key.
std::array<std::int32_t, 3> SortedCorners(const std::int32_t* c) {
  std::array<std::int32_t, 3> key = {c[0], c[1], c[2]};
  if (key[0] > key[1]) std::swap(key[0], key[1]);
  if (key[1] > key[2]) std::swap(key[1], key[2]);
  if (key[0] > key[1]) std::swap(key[0], key[1]);
  return key;
}

struct Counts {
  std::size_t degenerate = 0, duplicate = 0, boundary = 0, non_manifold = 0, inconsistent = 0, undirected = 0,
              components = 0;
};

}  // namespace

MeshReport Analyze(const std::vector<Real>& vertices, const std::vector<std::int32_t>& triangles) {
  MeshReport report;
  const std::size_t n = vertices.size() / 3;
  const std::size_t m = triangles.size() / 3;
  report.vertices = n;
  report.triangles = m;
  if (m == 0) return report;
  const std::int32_t* tri = triangles.data();

  // Each edge of a triangle without a repeated corner is kept at its lower vertex as (higher vertex,
  // direction): the direction bit 0 when the triangle goes lower → higher. Indices are below 2^31, so
  // the value fits 32 bits. Each triangle is kept at its lowest vertex as its two other corners. With
  // its corners sorted, k0 < k1 < k2, a triangle's edges are two at k0 and one at k1, each vertex's
  // places taken in one step.
  const VertexTable table(n);
  ForEachBlock(n, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v < end; ++v) table.Reset(v);
  });
  std::vector<Counts> per_block(std::max(BlockCount(m), BlockCount(n)));
  ForEachBlock(m, [&](std::size_t block, std::size_t begin, std::size_t end) {
    std::size_t degenerate = 0;
    for (std::size_t t = begin; t < end; ++t) {
      const std::int32_t* c = tri + 3 * t;
      const std::array<std::int32_t, 3> key = SortedCorners(c);
      for (int k = 0; k < 3; ++k) table.Use(c[k]);
      table.CountFace(key[0]);
      table.Join(c[0], c[1]);
      table.Join(c[0], c[2]);
      if (RepeatsCorner(c)) {
        // A repeated corner: no surface, so its edges take no part in the closed test.
        ++degenerate;
        continue;
      }
      const Vec3 a = VertexAt(vertices, c[0]);
      const Vec3 b = VertexAt(vertices, c[1]);
      const Vec3 d = VertexAt(vertices, c[2]);
      const Vec3 u = {b.x - a.x, b.y - a.y, b.z - a.z};
      const Vec3 w = {d.x - a.x, d.y - a.y, d.z - a.z};
      const Vec3 cross = {u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
      // Zero area as computed: three distinct corners on a line. Its edges still join its neighbours.
      if (cross.x == 0 && cross.y == 0 && cross.z == 0) ++degenerate;
      table.CountEdges(key[0], 2);
      table.CountEdges(key[1], 1);
    }
    per_block[block].degenerate = degenerate;
  });

  const std::array<std::size_t, 2> totals = table.Start(n);
  const ScratchArray<std::uint32_t> edges(totals[0], false);
  const ScratchArray<std::uint64_t> faces(totals[1], false);
  ForEachBlock(m, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::int32_t* c = tri + 3 * t;
      const std::array<std::int32_t, 3> key = SortedCorners(c);
      faces[table.PlaceFace(key[0])] =
          (static_cast<std::uint64_t>(key[1]) << 32) | static_cast<std::uint64_t>(static_cast<std::uint32_t>(key[2]));
      if (RepeatsCorner(c)) continue;
      // Going round k0 → k1 → k2 (the corners an even turn of the sorted three), the triangle goes
      // up along k0-k1 and k1-k2 and down along k0-k2; going round the other way, the reverse.
      const std::uint32_t down = (c[0] < c[1]) + (c[1] < c[2]) + (c[2] < c[0]) == 2 ? 0u : 1u;
      const auto k1 = static_cast<std::uint32_t>(key[1]);
      const auto k2 = static_cast<std::uint32_t>(key[2]);
      const std::size_t at_k0 = table.PlaceEdges(key[0], 2);
      edges[at_k0] = (k1 << 1) | down;
      edges[at_k0 + 1] = (k2 << 1) | (1u - down);
      edges[table.PlaceEdges(key[1], 1)] = (k2 << 1) | down;
    }
  });

  ForEachBlock(n, [&](std::size_t block, std::size_t begin, std::size_t end) {
    Counts& counts = per_block[block];
    for (std::size_t v = begin; v < end; ++v) {
      std::uint32_t* e = edges.data() + table.EdgesBegin(v);
      std::uint32_t* e_end = edges.data() + table.EdgesEnd(v);
      std::sort(e, e_end);
      for (const std::uint32_t* i = e; i < e_end;) {
        const std::uint32_t* j = i;
        std::size_t backward = 0;
        while (j < e_end && (*j >> 1) == (*i >> 1)) {
          backward += *j & 1u;
          ++j;
        }
        const std::size_t uses = static_cast<std::size_t>(j - i);
        ++counts.undirected;
        if (uses == 1) {
          ++counts.boundary;
        } else if (uses >= 3) {
          ++counts.non_manifold;
        } else if (backward != 1) {
          ++counts.inconsistent;
        }
        i = j;
      }
      std::uint64_t* f = faces.data() + table.FacesBegin(v);
      std::uint64_t* f_end = faces.data() + table.FacesEnd(v);
      std::sort(f, f_end);
      for (const std::uint64_t* i = f + 1; i < f_end; ++i) counts.duplicate += *i == *(i - 1);
      if (table.Used(v) && table.IsRoot(v)) ++counts.components;
    }
  });
  Counts total;
  for (const Counts& c : per_block) {
    total.degenerate += c.degenerate;
    total.duplicate += c.duplicate;
    total.boundary += c.boundary;
    total.non_manifold += c.non_manifold;
    total.inconsistent += c.inconsistent;
    total.undirected += c.undirected;
    total.components += c.components;
  }
  report.degenerate_faces = total.degenerate;
  report.duplicate_faces = total.duplicate;
  report.boundary_edges = total.boundary;
  report.non_manifold_edges = total.non_manifold;
  report.inconsistent_edges = total.inconsistent;
  report.components = total.components;

  report.closed = total.undirected > 0 && report.boundary_edges == 0 && report.non_manifold_edges == 0 &&
                  report.inconsistent_edges == 0;
  if (report.closed) {
    // Signed tetrahedra from the first corner of the first triangle rather than the origin: the
    // same sum on paper, with far less cancellation for a mesh placed away from the origin. Each
    // triangle's term on any thread, the sum in triangle order on this one.
    const Vec3 o = VertexAt(vertices, tri[0]);
    const ScratchArray<Real> terms(m, false);
    ForEachBlock(m, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        const Vec3 a = VertexAt(vertices, tri[3 * t]);
        const Vec3 b = VertexAt(vertices, tri[3 * t + 1]);
        const Vec3 c = VertexAt(vertices, tri[3 * t + 2]);
        const Vec3 p = {a.x - o.x, a.y - o.y, a.z - o.z};
        const Vec3 q = {b.x - o.x, b.y - o.y, b.z - o.z};
        const Vec3 r = {c.x - o.x, c.y - o.y, c.z - o.z};
        terms[t] = p.x * (q.y * r.z - q.z * r.y) + p.y * (q.z * r.x - q.x * r.z) + p.z * (q.x * r.y - q.y * r.x);
      }
    });
    Real six_volume = 0;
    for (std::size_t t = 0; t < m; ++t) six_volume += terms[t];
    report.volume = six_volume / 6;
  }
  return report;
}

}  // namespace pqp::mesh
