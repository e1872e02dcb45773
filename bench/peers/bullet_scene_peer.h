// Bullet's collision world as a scene peer: a btCollisionWorld with the dynamic-tree broad phase
// (btDbvtBroadphase), the obstacles as static btBvhTriangleMeshShapes and the links as
// btGImpactMeshShapes (Bullet collides a concave mesh with another only when one of the two is a
// GImpact shape, so the moving ones are), Bullet's own narrow phase deciding each pair. The interface
// holds no Bullet type, so only bullet_scene_peer.cpp compiles Bullet.
#pragma once

#include <cstdint>
#include <memory>

#include "scene_workload.h"

class BulletScenePeer {
 public:
  /// Adds the workload's obstacles and links (at the identity until a state is set); margins are 0.
  explicit BulletScenePeer(const SceneWorkload& workload);
  ~BulletScenePeer();
  BulletScenePeer(const BulletScenePeer&) = delete;
  BulletScenePeer& operator=(const BulletScenePeer&) = delete;

  /// Places the links at link_poses (link order) and runs the world's collision detection; whether
  /// any contact point lies at a distance <= 0. Adjacent links are excluded with
  /// setIgnoreCollisionCheck, obstacle pairs by the collision filter and the sleeping static objects.
  bool Collides(const pqp::Pose* link_poses);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
