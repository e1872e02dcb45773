/*
 * Builds a model's tree in two recursive walks that share model.bv_array. The first fits and
 * splits top-down in model coordinates; the second rewrites frames bottom-up and must run after
 * it, since it reads each parent's frame before converting it.
 */
#include "reference_build.h"

#include <cstddef>

#include "build.h"

using namespace pqp;
using pqp::detail::ConvertToParent;
using pqp::detail::FitAndSplit;
using pqp::detail::FrameOf;

void ReferenceBuildNode(PQP_Model& model, int b, int first, int n) {
  BV& bv = model.bv_array[b];
  const int k = FitAndSplit(model.tri_array + first, n, FrameOf(model.tri_array + first, n), bv);
  if (n == 1) {
    // A negative link marks a leaf: triangle 0 becomes -1 and triangle 4 becomes -5, so neither
    // can be mistaken for a child index.
    bv.link = -first - 1;
    return;
  }
  const int link = model.bv_count;
  bv.link = link;
  model.bv_count += 2;
  ReferenceBuildNode(model, link, first, k);
  ReferenceBuildNode(model, link + 1, first + k, n - k);
}

void ReferenceToParentFrame(PQP_Model& model, int b, const Mat3& P, const Vec3& po, const Vec3& pc) {
  BV& bv = model.bv_array[b];
  if (!bv.IsLeaf()) {
    // Children first, against this node's frame while it is still in model coordinates.
    const Mat3 R = bv.R;
    const Vec3 ro = bv.rect_origin;
    const Vec3 bc = bv.box_center;
    ReferenceToParentFrame(model, bv.link, R, ro, bc);
    ReferenceToParentFrame(model, bv.link + 1, R, ro, bc);
  }
  ConvertToParent(bv, P, po, pc);
}

void ReferenceBuild(PQP_Model& model) {
  const int n = model.tri_count;
  delete[] model.bv_array;
  // Needs n of at least 1; one triangle gives a single leaf.
  model.bv_array = new BV[2 * static_cast<std::size_t>(n) - 1];
  model.bv_capacity = 2 * n - 1;
  model.bv_count = 1;
  ReferenceBuildNode(model, 0, 0, n);
  ReferenceToParentFrame(model, 0, Identity3(), Vec3{0, 0, 0}, Vec3{0, 0, 0});
}
