// The hierarchy build alone, with thresholds of a test's choosing, for tests that place a task
// boundary at every level of the tree.
#pragma once

#include "pqp/model.h"

/// Builds the whole tree over model.tri_array into model.bv_array (2n - 1 BVs, constructed by the
/// caller), as EndModel does but with its thresholds: threads as in BuildOptions; a model of at least
/// min_model_tris triangles is built on that many threads, where nodes of at least min_node_tris
/// triangles (0: none) build their two subtrees as tasks; a smaller model is built on the caller's
/// thread. Leaves the state and closest_tri alone.
void BuildHierarchy(pqp::PQP_Model& model, int threads, int min_model_tris, int min_node_tris);
