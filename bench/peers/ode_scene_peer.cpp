/*
 * Builds one ODE space from a workload and answers whether any link, at given poses, touches an
 * obstacle or another link it may not touch. Obstacles are posed once at construction; each query
 * moves only the links, then has the space pass candidate pairs to a callback. The answer travels
 * back through one shared flag, so queries on one peer must not overlap.
 */
#include "ode_scene_peer.h"

#include <ode/ode.h>

#include <cstring>
#include <vector>

using pqp::Pose;
using pqp::Real;

static_assert(sizeof(dReal) == sizeof(Real), "the ODE peer expects ODE's double-precision build");

namespace {

// Once per process: ODE's global state and the caller's thread's collision data.
void InitOde() {
  // The initialiser runs on the first thread to arrive, and only that thread gets collision data
  // here.
  static const bool done = [] {
    dInitODE2(0);
    dAllocateODEDataForThread(dAllocateMaskAll);
    return true;
  }();
  (void)done;
}

void SetPose(dGeomID g, const Pose& p) {
  dMatrix3 R;  // 3 rows of 4, the fourth unused
  for (int i = 0; i < 3; ++i) {
    // Rows are four apart, so R[1][2] lands at index 6.
    for (int j = 0; j < 3; ++j) R[4 * i + j] = p.R[i][j];
    R[4 * i + 3] = 0;
  }
  dGeomSetPosition(g, p.T.x, p.T.y, p.T.z);
  dGeomSetRotation(g, R);
}

// ODE tests a pair when either geom's category meets the other's collide bits: two obstacles give
// 1 & 2 = 0, two links 2 & 3 = 2.
constexpr unsigned long kObstacleCategory = 1, kLinkCategory = 2;

}  // namespace

struct OdeScenePeer::Impl {
  // Held by reference and read during queries, so the workload must outlive the peer.
  const SceneWorkload& workload;
  dSpaceID space = nullptr;
  std::vector<dTriMeshDataID> datas;
  std::vector<dGeomID> obstacles;
  std::vector<dGeomID> links;
  // Index of each geom's link, or -1 for an obstacle, reached through dGeomGetData.
  std::vector<int> tags;
  bool hit = false;

  Impl(const SceneWorkload& w, OdeSpace kind) : workload(w) {
    InitOde();
    if (kind == OdeSpace::Hash) {
      space = dHashSpaceCreate(nullptr);
      // Cells from 2^-5 m (3 cm) to 2^1 m: the objects are 5 to 30 cm.
      dHashSpaceSetLevels(space, -5, 1);
    } else {
      space = dSweepAndPruneSpaceCreate(nullptr, dSAP_AXES_XYZ);
    }
    // Sized once, before geoms take pointers into it; growing it later would leave them dangling.
    // With 10 obstacles, link 3 uses tags[13].
    tags.resize(static_cast<std::size_t>(w.ObstacleCount() + w.LinkCount()));
    std::vector<dTriMeshDataID> kind_data(w.Meshes().size(), nullptr);
    auto data_for = [&](const WorkloadMesh& m) {
      // Valid only because m is an element of Meshes() itself, not a copy.
      const std::size_t k = static_cast<std::size_t>(&m - w.Meshes().data());
      if (!kind_data[k]) {
        dTriMeshDataID d = dGeomTriMeshDataCreate();
        // ODE keeps these pointers without copying the arrays, and takes the number of indices,
        // not triangles.
        dGeomTriMeshDataBuildDouble(d, m.vertices.data(), 3 * sizeof(Real), static_cast<int>(m.vertices.size() / 3),
                                    m.triangles.data(), static_cast<int>(m.triangles.size()), 3 * sizeof(int));
        dGeomTriMeshDataPreprocess2(d, 0, nullptr);
        kind_data[k] = d;
        datas.push_back(d);
      }
      return kind_data[k];
    };
    for (int i = 0; i < w.ObstacleCount(); ++i) {
      dGeomID g = dCreateTriMesh(space, data_for(w.ObstacleMesh(i)), nullptr, nullptr, nullptr);
      SetPose(g, w.ObstaclePose(i));
      dGeomSetCategoryBits(g, kObstacleCategory);
      dGeomSetCollideBits(g, kLinkCategory);
      tags[static_cast<std::size_t>(i)] = -1;
      dGeomSetData(g, &tags[static_cast<std::size_t>(i)]);
      obstacles.push_back(g);
    }
    for (int i = 0; i < w.LinkCount(); ++i) {
      dGeomID g = dCreateTriMesh(space, data_for(w.LinkMesh(i)), nullptr, nullptr, nullptr);
      dGeomSetCategoryBits(g, kLinkCategory);
      dGeomSetCollideBits(g, kObstacleCategory | kLinkCategory);
      int& tag = tags[static_cast<std::size_t>(w.ObstacleCount() + i)];
      tag = i;
      dGeomSetData(g, &tag);
      links.push_back(g);
    }
  }

  ~Impl() {
    dSpaceDestroy(space);  // destroys its geoms (cleanup mode is on by default)
    for (dTriMeshDataID d : datas) dGeomTriMeshDataDestroy(d);
  }

  static void Near(void* self, dGeomID a, dGeomID b) {
    Impl& impl = *static_cast<Impl*>(self);
    // dSpaceCollide cannot be stopped early, so remaining pairs return here.
    if (impl.hit) return;
    const int la = *static_cast<const int*>(dGeomGetData(a));
    const int lb = *static_cast<const int*>(dGeomGetData(b));
    if (la >= 0 && lb >= 0 && impl.workload.IsAllowed(la, lb)) return;
    dContactGeom contact;
    if (dCollide(a, b, 1, &contact, sizeof contact) > 0) impl.hit = true;
  }
};

OdeScenePeer::OdeScenePeer(const SceneWorkload& workload, OdeSpace space)
    : impl_(std::make_unique<Impl>(workload, space)) {}
OdeScenePeer::~OdeScenePeer() = default;

bool OdeScenePeer::Collides(const Pose* link_poses) {
  for (std::size_t i = 0; i < impl_->links.size(); ++i) SetPose(impl_->links[i], link_poses[i]);
  // A hit left from the previous query would make Near skip every pair.
  impl_->hit = false;
  dSpaceCollide(impl_->space, impl_.get(), &Impl::Near);
  return impl_->hit;
}

bool OdeScenePeer::HaveTriMesh() {
  InitOde();
  return dCheckConfiguration("ODE_EXT_trimesh") != 0;
}
