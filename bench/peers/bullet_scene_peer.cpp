/*
 * Answers whether a scene's links, at given poses, touch an obstacle or one another, using one
 * Bullet collision world. Construction wraps the workload's mesh arrays in shapes, puts those on
 * collision objects and registers the objects once. Each query rewrites only the link transforms,
 * runs one detection pass and reduces the contact manifolds to a bool. The world is reused, so a
 * query has to leave the manifolds empty for the next.
 */
#include "bullet_scene_peer.h"

#include <btBulletCollisionCommon.h>
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include <vector>

using pqp::Pose;
using pqp::Real;

static_assert(sizeof(btScalar) == sizeof(Real), "the Bullet peer is built against Bullet's double-precision libraries");

namespace {

btTransform ToTransform(const Pose& p) {
  return btTransform(btMatrix3x3(p.R[0][0], p.R[0][1], p.R[0][2], p.R[1][0], p.R[1][1], p.R[1][2], p.R[2][0],
                                 p.R[2][1], p.R[2][2]),
                     btVector3(p.T.x, p.T.y, p.T.z));
}

// A mesh's arrays as Bullet reads them in place: btScalar is Real, and the indices are 32-bit.
std::unique_ptr<btTriangleIndexVertexArray> MeshArray(const WorkloadMesh& m) {
  // Bullet keeps these pointers, so the workload's vectors must outlive the peer and not
  // reallocate. Counts are elements over three: 36 indices make 12 triangles.
  return std::make_unique<btTriangleIndexVertexArray>(
      static_cast<int>(m.triangles.size() / 3), const_cast<int*>(m.triangles.data()), static_cast<int>(3 * sizeof(int)),
      static_cast<int>(m.vertices.size() / 3), const_cast<btScalar*>(m.vertices.data()),
      static_cast<int>(3 * sizeof(btScalar)));
}

}  // namespace

struct BulletScenePeer::Impl {
  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher{&configuration};
  btDbvtBroadphase broadphase;
  btCollisionWorld world{&dispatcher, &broadphase, &configuration};
  std::vector<std::unique_ptr<btTriangleIndexVertexArray>> arrays;
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btCollisionObject>> obstacles;
  std::vector<std::unique_ptr<btCollisionObject>> links;

  explicit Impl(const SceneWorkload& w) {
    btGImpactCollisionAlgorithm::registerAlgorithm(&dispatcher);
    // Static objects are left out of the per-step box update: only the links move.
    world.setForceUpdateAllAabbs(false);
    std::vector<btCollisionShape*> kind_shape(w.Meshes().size(), nullptr);
    for (int i = 0; i < w.ObstacleCount(); ++i) {
      const WorkloadMesh& m = w.ObstacleMesh(i);
      // The mesh's position in Meshes() serves as its key, which requires ObstacleMesh to return a
      // reference into that same array. Obstacles sharing a mesh then share one shape and its
      // tree.
      const std::size_t kind = static_cast<std::size_t>(&m - w.Meshes().data());
      if (!kind_shape[kind]) {
        arrays.push_back(MeshArray(m));
        auto shape = std::make_unique<btBvhTriangleMeshShape>(arrays.back().get(), true);
        shape->setMargin(0);
        kind_shape[kind] = shape.get();
        shapes.push_back(std::move(shape));
      }
      auto object = std::make_unique<btCollisionObject>();
      object->setCollisionShape(kind_shape[kind]);
      // The pose must be set before addCollisionObject, which computes the broadphase box from it;
      // a sleeping object's box is not refreshed afterwards.
      object->setWorldTransform(ToTransform(w.ObstaclePose(i)));
      object->setCollisionFlags(object->getCollisionFlags() | btCollisionObject::CF_STATIC_OBJECT);
      object->setActivationState(ISLAND_SLEEPING);
      // The mask is every bit except StaticFilter, so two obstacles never pair, while a link, in
      // DefaultFilter, still pairs with them.
      world.addCollisionObject(object.get(), btBroadphaseProxy::StaticFilter,
                               btBroadphaseProxy::AllFilter ^ btBroadphaseProxy::StaticFilter);
      obstacles.push_back(std::move(object));
    }
    for (int i = 0; i < w.LinkCount(); ++i) {
      arrays.push_back(MeshArray(w.LinkMesh(i)));
      auto shape = std::make_unique<btGImpactMeshShape>(arrays.back().get());
      shape->setMargin(0);
      shape->updateBound();
      auto object = std::make_unique<btCollisionObject>();
      object->setCollisionShape(shape.get());
      // Keeps the link active, so each detection pass recomputes its box from the new transform.
      object->setActivationState(DISABLE_DEACTIVATION);
      shapes.push_back(std::move(shape));
      world.addCollisionObject(object.get(), btBroadphaseProxy::DefaultFilter, btBroadphaseProxy::AllFilter);
      links.push_back(std::move(object));
    }
    for (const auto& [a, b] : w.AllowedPairs()) {
      links[a]->setIgnoreCollisionCheck(links[b].get(), true);
      links[b]->setIgnoreCollisionCheck(links[a].get(), true);
    }
  }

  // Members are destroyed in reverse order, objects before the world, whose destructor still
  // visits registered objects; they must be removed first.
  ~Impl() {
    for (auto& o : links) world.removeCollisionObject(o.get());
    for (auto& o : obstacles) world.removeCollisionObject(o.get());
  }
};

BulletScenePeer::BulletScenePeer(const SceneWorkload& workload) : impl_(std::make_unique<Impl>(workload)) {}
BulletScenePeer::~BulletScenePeer() = default;

// Reads one pose per link, so link_poses must hold at least links.size() entries.
bool BulletScenePeer::Collides(const Pose* link_poses) {
  for (std::size_t i = 0; i < impl_->links.size(); ++i) impl_->links[i]->setWorldTransform(ToTransform(link_poses[i]));
  impl_->world.performDiscreteCollisionDetection();
  bool hit = false;
  btDispatcher* dispatcher = impl_->world.getDispatcher();
  for (int m = 0; m < dispatcher->getNumManifolds(); ++m) {
    btPersistentManifold* manifold = dispatcher->getManifoldByIndexInternal(m);
    // A hit ends only the reading of points; the outer loop goes on so that every manifold is
    // cleared. Bullet also keeps points slightly apart, so a distance of 0 counts and 0.001 does
    // not.
    for (int c = 0; c < manifold->getNumContacts() && !hit; ++c)
      if (manifold->getContactPoint(c).getDistance() <= 0) hit = true;
    // A persistent manifold keeps its points into the next step; states are unrelated, so each
    // starts from none.
    manifold->clearManifold();
  }
  return hit;
}
