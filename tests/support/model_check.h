// Structural and geometric invariants of a built model, as a list of what is wrong: the tests wrap
// it in an assertion (expect.h), the fuzz targets abort on it.
#pragma once

#include <string>
#include <vector>

#include "pqp/model.h"

enum class ModelCheck {
  /// Counts, links, every BV reached once from the root, each triangle in exactly one leaf, the
  /// triangles under a node contiguous in tri_array, closest_tri inside tri_array.
  Structure,
  /// Structure, and orthonormal axes, non-negative extents, and every triangle's corners inside the
  /// box and the swept-sphere rectangle of its leaf and every ancestor (tolerance relative to the
  /// model's size). Holds for finite input only.
  Geometry,
};

/// Everything that is wrong with a model that should be Built, one message each; empty when nothing.
std::vector<std::string> ModelViolations(const pqp::PQP_Model& model, ModelCheck check = ModelCheck::Geometry);

/// ModelViolations, and also that tri_array holds exactly the triangles `added` (corners and ids),
/// bit for bit, in any order.
std::vector<std::string> ModelViolations(const pqp::PQP_Model& model, const std::vector<pqp::Tri>& added,
                                         ModelCheck check = ModelCheck::Geometry);
