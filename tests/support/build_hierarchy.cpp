/*
 * Builds a model's tree, splitting the work into tasks when the thresholds allow it and building
 * serially otherwise.
 */
#include "build_hierarchy.h"

#include "build.h"
#include "parallel.h"

void BuildHierarchy(pqp::PQP_Model& model, int threads, int min_model_tris, int min_node_tris) {
  if (min_node_tris > 0 && pqp::detail::BuildsOnThreads(model.tri_count, threads, min_model_tris)) {
    pqp::detail::WithThreads(threads, [&] { pqp::detail::BuildTree(model, min_node_tris); });
  } else {
    pqp::detail::BuildTree(model, 0);
  }
}
