// Bullet as a collision peer: GImpact's box tree finds the leaf-box pairs, our exact triangle test
// decides them. The interface holds no Bullet type, so only bullet_peer.cpp compiles Bullet.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "scenes.h"

class BulletPeer {
 public:
  /// Builds one btGImpactMeshShape per mesh (triangles in model coordinates, triangle i has id i)
  /// with its quantized box tree. `margin` enlarges every leaf box; keep it tiny against the meshes'
  /// size, only enough to absorb the rounding of Bullet's own box transforms.
  BulletPeer(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second, pqp::Real margin);
  ~BulletPeer();
  BulletPeer(const BulletPeer&) = delete;
  BulletPeer& operator=(const BulletPeer&) = delete;

  /// The pairs of overlapping leaf boxes under the two poses (btGImpactQuantizedBvh::find_collision),
  /// each then tested with TrianglesIntersect exactly as our query tests a leaf pair. Fills pairs
  /// (unsorted) with the (first id, second id) pairs in contact; returns the number of box pairs.
  std::int64_t Collide(const PosePair& pose, std::vector<std::pair<int, int>>& pairs);

  /// The same trees, box test and exact test, stopped at the first pair in contact: descends both
  /// trees in the order find_collision does, testing each leaf-box pair exactly as soon as it is
  /// reached. Returns whether a pair was found (then `pair` holds its ids) and the tests made.
  struct FirstContactResult {
    bool found = false;
    std::pair<int, int> pair{-1, -1};
    std::int64_t box_tests = 0;  ///< box pairs tested
    std::int64_t tri_tests = 0;  ///< leaf pairs tested exactly
  };
  FirstContactResult FirstContact(const PosePair& pose);

  /// Bullet's own pipeline stopped at its first exact pair: find_collision gathers every pair of
  /// overlapping leaf boxes, as the pipeline does before any triangle is looked at, then the pairs
  /// are tested exactly in the order it gave them until one is in contact.
  FirstContactResult PipelineFirstContact(const PosePair& pose);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
