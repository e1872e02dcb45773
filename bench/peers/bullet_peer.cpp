#include "bullet_peer.h"

#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletCollision/Gimpact/btGImpactQuantizedBvh.h>
#include <BulletCollision/Gimpact/btGImpactShape.h>

#include "tri_contact.h"

using pqp::Mat3;
using pqp::MTxM;
using pqp::MTxV;
using pqp::MxV;
using pqp::Real;
using pqp::Vec3;
using pqp::detail::TrianglesIntersect;

static_assert(sizeof(btScalar) == sizeof(Real), "the Bullet peer is built against Bullet's double-precision libraries");

namespace {

btTransform ToTransform(const Mat3& R, const Vec3& T) {
  return btTransform(btMatrix3x3(R[0][0], R[0][1], R[0][2], R[1][0], R[1][1], R[1][2], R[2][0], R[2][1], R[2][2]),
                     btVector3(T.x, T.y, T.z));
}

// One mesh: its corners as Bullet reads them (three per triangle, unshared, so that primitive i is
// triangle i) and the shape that owns the box tree.
struct BulletMesh {
  std::vector<TriCorners> tris;
  std::vector<btScalar> coords;
  std::vector<int> indices;
  std::unique_ptr<btTriangleIndexVertexArray> array;
  std::unique_ptr<btGImpactMeshShape> shape;

  BulletMesh(const std::vector<TriCorners>& t, Real margin) : tris(t) {
    coords.reserve(tris.size() * 9);
    indices.reserve(tris.size() * 3);
    for (const TriCorners& tri : tris)
      for (const Vec3& p : tri.p) {
        indices.push_back(static_cast<int>(indices.size()));
        coords.insert(coords.end(), {p.x, p.y, p.z});
      }
    array = std::make_unique<btTriangleIndexVertexArray>(
        static_cast<int>(tris.size()), indices.data(), static_cast<int>(3 * sizeof(int)),
        static_cast<int>(indices.size()), coords.data(), static_cast<int>(3 * sizeof(btScalar)));
    shape = std::make_unique<btGImpactMeshShape>(array.get());
    shape->setMargin(margin);
    shape->updateBound();  // builds the box tree, once
  }

  const btGImpactQuantizedBvh* BoxTree() const { return shape->getMeshPart(0)->getBoxSet(); }
};

}  // namespace

struct BulletPeer::Impl {
  BulletMesh first;
  BulletMesh second;
  btPairSet box_pairs;

  Impl(const std::vector<TriCorners>& a, const std::vector<TriCorners>& b, Real margin)
      : first(a, margin), second(b, margin) {}
};

BulletPeer::BulletPeer(const std::vector<TriCorners>& first, const std::vector<TriCorners>& second, Real margin)
    : impl(std::make_unique<Impl>(first, second, margin)) {}

BulletPeer::~BulletPeer() = default;

std::int64_t BulletPeer::Collide(const PosePair& pose, std::vector<std::pair<int, int>>& pairs) {
  Impl& m = *impl;
  m.box_pairs.clear();
  btGImpactQuantizedBvh::find_collision(m.first.BoxTree(), ToTransform(pose.R1, pose.T1), m.second.BoxTree(),
                                        ToTransform(pose.R2, pose.T2), m.box_pairs);
  // The exact test sees the corners our query gives it: the second triangle mapped by the
  // relative pose, term for term, so the two answers can be compared pair for pair.
  const Mat3 R = MTxM(pose.R1, pose.R2);
  const Vec3 T = MTxV(pose.R1, pose.T2 - pose.T1);
  pairs.clear();
  for (int k = 0; k < m.box_pairs.size(); ++k) {
    const int i = m.box_pairs[k].m_index1;
    const int j = m.box_pairs[k].m_index2;
    const TriCorners& s = m.first.tris[i];
    const TriCorners& u = m.second.tris[j];
    if (TrianglesIntersect(s.p[0], s.p[1], s.p[2], MxV(R, u.p[0]) + T, MxV(R, u.p[1]) + T, MxV(R, u.p[2]) + T) == 1)
      pairs.emplace_back(i, j);
  }
  return m.box_pairs.size();
}
