#include "bullet_peer.h"

#include <BulletCollision/CollisionShapes/btTriangleIndexVertexArray.h>
#include <BulletCollision/Gimpact/btBoxCollision.h>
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

// The exact test our query makes on a leaf pair: the second triangle mapped by the relative pose
// (R, T), term for term, so the two answers can be compared pair for pair.
bool ExactContact(const TriCorners& s, const TriCorners& u, const Mat3& R, const Vec3& T) {
  return TrianglesIntersect(s.p[0], s.p[1], s.p[2], MxV(R, u.p[0]) + T, MxV(R, u.p[1]) + T, MxV(R, u.p[2]) + T) == 1;
}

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
  const Mat3 R = MTxM(pose.R1, pose.R2);
  const Vec3 T = MTxV(pose.R1, pose.T2 - pose.T1);
  pairs.clear();
  for (int k = 0; k < m.box_pairs.size(); ++k) {
    const int i = m.box_pairs[k].m_index1;
    const int j = m.box_pairs[k].m_index2;
    if (ExactContact(m.first.tris[i], m.second.tris[j], R, T)) pairs.emplace_back(i, j);
  }
  return m.box_pairs.size();
}

BulletPeer::FirstContactResult BulletPeer::PipelineFirstContact(const PosePair& pose) {
  Impl& m = *impl;
  m.box_pairs.clear();
  btGImpactQuantizedBvh::find_collision(m.first.BoxTree(), ToTransform(pose.R1, pose.T1), m.second.BoxTree(),
                                        ToTransform(pose.R2, pose.T2), m.box_pairs);
  const Mat3 R = MTxM(pose.R1, pose.R2);
  const Vec3 T = MTxV(pose.R1, pose.T2 - pose.T1);
  FirstContactResult result;
  result.box_tests = m.box_pairs.size();
  for (int k = 0; k < m.box_pairs.size(); ++k) {
    const int i = m.box_pairs[k].m_index1;
    const int j = m.box_pairs[k].m_index2;
    result.tri_tests += 1;
    if (ExactContact(m.first.tris[i], m.second.tris[j], R, T)) {
      result.found = true;
      result.pair = {i, j};
      break;
    }
  }
  return result;
}

namespace {

// find_collision's descent over two quantized box trees, written out so that it can stop: the same
// box test (the second tree's boxes in the first's frame through the transform cache, the full test
// at the root pair only), the same order of children, and the exact test at every leaf pair.
struct FirstContactSearch {
  const btGImpactQuantizedBvh* tree0;
  const btGImpactQuantizedBvh* tree1;
  const std::vector<TriCorners>& tris0;
  const std::vector<TriCorners>& tris1;
  BT_BOX_BOX_TRANSFORM_CACHE cache_1to0;
  Mat3 R;
  Vec3 T;
  BulletPeer::FirstContactResult result;

  bool Descend(int node0, int node1, bool full_test) {
    btAABB box0, box1;
    tree0->getNodeBound(node0, box0);
    tree1->getNodeBound(node1, box1);
    ++result.box_tests;
    if (!box0.overlapping_trans_cache(box1, cache_1to0, full_test)) return false;
    const bool leaf0 = tree0->isLeafNode(node0);
    const bool leaf1 = tree1->isLeafNode(node1);
    if (leaf0 && leaf1) {
      const int i = tree0->getNodeData(node0);
      const int j = tree1->getNodeData(node1);
      ++result.tri_tests;
      if (!ExactContact(tris0[i], tris1[j], R, T)) return false;
      result.pair = {i, j};
      return result.found = true;
    }
    if (leaf0)
      return Descend(node0, tree1->getLeftNode(node1), false) || Descend(node0, tree1->getRightNode(node1), false);
    if (leaf1)
      return Descend(tree0->getLeftNode(node0), node1, false) || Descend(tree0->getRightNode(node0), node1, false);
    const int left0 = tree0->getLeftNode(node0), right0 = tree0->getRightNode(node0);
    const int left1 = tree1->getLeftNode(node1), right1 = tree1->getRightNode(node1);
    return Descend(left0, left1, false) || Descend(left0, right1, false) || Descend(right0, left1, false) ||
           Descend(right0, right1, false);
  }
};

}  // namespace

BulletPeer::FirstContactResult BulletPeer::FirstContact(const PosePair& pose) {
  Impl& m = *impl;
  FirstContactSearch search{m.first.BoxTree(), m.second.BoxTree(), m.first.tris, m.second.tris, {}, {}, {}, {}};
  search.cache_1to0.calc_from_homogenic(ToTransform(pose.R1, pose.T1), ToTransform(pose.R2, pose.T2));
  search.R = MTxM(pose.R1, pose.R2);
  search.T = MTxV(pose.R1, pose.T2 - pose.T1);
  search.Descend(0, 0, true);
  return search.result;
}
