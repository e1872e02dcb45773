// ODE's collision spaces as a scene peer: every obstacle and link a dTriMesh geom in one space (a
// multi-resolution hash space, or sweep-and-prune on the three axes), category bits keeping obstacle
// pairs out, dCollide with one contact deciding each pair the space reports. The interface holds no
// ODE type, so only ode_scene_peer.cpp compiles ODE.
#pragma once

#include <memory>

#include "scene_workload.h"

enum class OdeSpace { Hash, SweepAndPrune };

class OdeScenePeer {
 public:
  explicit OdeScenePeer(const SceneWorkload& workload, OdeSpace space);
  ~OdeScenePeer();
  OdeScenePeer(const OdeScenePeer&) = delete;
  OdeScenePeer& operator=(const OdeScenePeer&) = delete;

  /// Places the links at link_poses (link order) and collides the space, skipping adjacent links
  /// and every pair after the first contact; whether a contact was found.
  bool Collides(const pqp::Pose* link_poses);

  /// Whether this ODE was built with the triangle-mesh collider (dGetConfiguration's "ODE_EXT_trimesh").
  static bool HaveTriMesh();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
