// The report of a mesh in memory: degenerate and duplicate faces, the edges' uses, the connected
// components, and whether the surface is closed, with its enclosed volume.
#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "mesh/load_mesh.h"

namespace pqp::mesh {
namespace {

// Union-find over vertices, with path halving and union by size.
struct Components {
  std::vector<std::int32_t> parent;
  std::vector<std::int32_t> size;

  explicit Components(std::size_t n) : parent(n), size(n, 1) { std::iota(parent.begin(), parent.end(), 0); }

  std::int32_t Find(std::int32_t v) {
    while (parent[static_cast<std::size_t>(v)] != v) {
      const std::int32_t up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(v)])];
      parent[static_cast<std::size_t>(v)] = up;
      v = up;
    }
    return v;
  }

  void Join(std::int32_t a, std::int32_t b) {
    a = Find(a);
    b = Find(b);
    if (a == b) return;
    if (size[static_cast<std::size_t>(a)] < size[static_cast<std::size_t>(b)]) std::swap(a, b);
    parent[static_cast<std::size_t>(b)] = a;
    size[static_cast<std::size_t>(a)] += size[static_cast<std::size_t>(b)];
  }
};

Vec3 VertexAt(const std::vector<Real>& vertices, std::int32_t i) {
  const std::size_t k = 3 * static_cast<std::size_t>(i);
  return {vertices[k], vertices[k + 1], vertices[k + 2]};
}

}  // namespace

MeshReport Analyze(const std::vector<Real>& vertices, const std::vector<std::int32_t>& triangles) {
  MeshReport report;
  const std::size_t n = vertices.size() / 3;
  const std::size_t m = triangles.size() / 3;
  report.vertices = n;
  report.triangles = m;
  if (m == 0) return report;

  // An edge is (lower index, higher index) with the triangle's direction along it in the low bit:
  // 0 when the triangle goes lower → higher. Indices are below 2^31, so the key fits 64 bits.
  std::vector<std::uint64_t> edges;
  edges.reserve(3 * m);
  std::vector<std::array<std::int32_t, 3>> sorted_faces(m);
  Components components(n);
  for (std::size_t t = 0; t < m; ++t) {
    const std::int32_t c[3] = {triangles[3 * t], triangles[3 * t + 1], triangles[3 * t + 2]};
    std::array<std::int32_t, 3> key = {c[0], c[1], c[2]};
    std::sort(key.begin(), key.end());
    sorted_faces[t] = key;
    components.Join(c[0], c[1]);
    components.Join(c[0], c[2]);
    if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) {
      // A repeated corner: no surface, so its edges take no part in the closed test.
      ++report.degenerate_faces;
      continue;
    }
    const Vec3 a = VertexAt(vertices, c[0]);
    const Vec3 b = VertexAt(vertices, c[1]);
    const Vec3 d = VertexAt(vertices, c[2]);
    const Vec3 u = {b.x - a.x, b.y - a.y, b.z - a.z};
    const Vec3 w = {d.x - a.x, d.y - a.y, d.z - a.z};
    const Vec3 cross = {u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
    // Zero area as computed: three distinct corners on a line. Its edges still join its neighbours.
    if (cross.x == 0 && cross.y == 0 && cross.z == 0) ++report.degenerate_faces;
    for (int k = 0; k < 3; ++k) {
      const std::int32_t from = c[k];
      const std::int32_t to = c[(k + 1) % 3];
      const auto lo = static_cast<std::uint64_t>(std::min(from, to));
      const auto hi = static_cast<std::uint64_t>(std::max(from, to));
      edges.push_back((lo << 33) | (hi << 1) | (from < to ? 0u : 1u));
    }
  }

  std::sort(sorted_faces.begin(), sorted_faces.end());
  for (std::size_t t = 1; t < m; ++t) {
    if (sorted_faces[t] == sorted_faces[t - 1]) ++report.duplicate_faces;
  }

  std::sort(edges.begin(), edges.end());
  std::size_t undirected = 0;
  for (std::size_t i = 0; i < edges.size();) {
    std::size_t j = i;
    std::size_t backward = 0;
    while (j < edges.size() && (edges[j] >> 1) == (edges[i] >> 1)) {
      backward += edges[j] & 1u;
      ++j;
    }
    const std::size_t uses = j - i;
    ++undirected;
    if (uses == 1) {
      ++report.boundary_edges;
    } else if (uses >= 3) {
      ++report.non_manifold_edges;
    } else if (backward != 1) {
      ++report.inconsistent_edges;
    }
    i = j;
  }

  std::vector<char> used(n, 0);
  for (std::int32_t v : triangles) used[static_cast<std::size_t>(v)] = 1;
  for (std::size_t v = 0; v < n; ++v) {
    if (used[v] && components.Find(static_cast<std::int32_t>(v)) == static_cast<std::int32_t>(v)) ++report.components;
  }

  report.closed = undirected > 0 && report.boundary_edges == 0 && report.non_manifold_edges == 0 &&
                  report.inconsistent_edges == 0;
  if (report.closed) {
    // Signed tetrahedra from the first corner of the first triangle rather than the origin: the
    // same sum on paper, with far less cancellation for a mesh placed away from the origin.
    const Vec3 o = VertexAt(vertices, triangles[0]);
    Real six_volume = 0;
    for (std::size_t t = 0; t < m; ++t) {
      const Vec3 a = VertexAt(vertices, triangles[3 * t]);
      const Vec3 b = VertexAt(vertices, triangles[3 * t + 1]);
      const Vec3 c = VertexAt(vertices, triangles[3 * t + 2]);
      const Vec3 p = {a.x - o.x, a.y - o.y, a.z - o.z};
      const Vec3 q = {b.x - o.x, b.y - o.y, b.z - o.z};
      const Vec3 r = {c.x - o.x, c.y - o.y, c.z - o.z};
      six_volume += p.x * (q.y * r.z - q.z * r.y) + p.y * (q.z * r.x - q.x * r.z) + p.z * (q.x * r.y - q.y * r.x);
    }
    report.volume = six_volume / 6;
  }
  return report;
}

}  // namespace pqp::mesh
