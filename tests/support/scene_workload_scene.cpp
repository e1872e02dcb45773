// SceneWorkload::BuildScene apart from the rest, so that the workload's states and oracle link
// into programs that never build a Scene.
#include <cstdio>

#include "scene_workload.h"

using namespace pqp;

Scene SceneWorkload::BuildScene(const Pose* link_poses) const {
  Scene scene;
  char name[32];
  for (int i = 0; i < ObstacleCount(); ++i) {
    std::snprintf(name, sizeof name, "obstacle_%02d", i);
    ObjectOptions o;
    o.pose = obstacle_poses_[i];
    o.is_static = true;
    scene.Add(name, ObstacleMesh(i).model, o);
  }
  for (int i = 0; i < LinkCount(); ++i) {
    std::snprintf(name, sizeof name, "link_%d", i);
    ObjectOptions o;
    o.pose = link_poses[i];
    scene.Add(name, LinkMesh(i).model, o);
  }
  for (const auto& [a, b] : allowed_) scene.Allow(LinkId(a), LinkId(b));
  return scene;
}
