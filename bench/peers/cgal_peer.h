// CGAL as a peer: box intersection plus exact predicates for collision, AABB trees for distance.
// The interface holds no CGAL type, so only cgal_peer.cpp compiles CGAL.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scenes.h"

class CgalPeer {
 public:
  /// Takes the two meshes' triangles in their model coordinates (triangle i has id i) and builds
  /// everything that depends on one mesh alone: exact triangles, the first mesh's boxes, and for the
  /// distance each mesh's AABB trees over its faces and its edges.
  CgalPeer(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second);
  ~CgalPeer();
  CgalPeer(const CgalPeer&) = delete;
  CgalPeer& operator=(const CgalPeer&) = delete;

  /// Every (first id, second id) pair that CGAL's exact do_intersect reports, candidates from
  /// box_intersection_d over the triangles' boxes; the second mesh is mapped into the first's frame
  /// by the same relative pose and arithmetic as our query. Fills pairs (unsorted); returns the
  /// number of candidate box pairs.
  std::int64_t Collide(const PosePair& pose, std::vector<std::pair<int, int>>& pairs);

  /// Minimum distance between the posed meshes: 0 when an edge of one crosses a face of the other,
  /// else the least vertex-face and edge-edge distance. candidates receives the number of exact
  /// primitive distances and intersection tests made.
  pqp::Real Distance(const PosePair& pose, std::int64_t& candidates);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
