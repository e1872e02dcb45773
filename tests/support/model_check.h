// Structural and geometric invariants of a built model.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "pqp/model.h"
#include "scenes.h"

/// Checks a Built model: counts, links, each triangle in one leaf, ids, and every triangle's corners
/// inside the box and the swept-sphere rectangle of its leaf and every ancestor (tolerance relative to
/// the model's size).
::testing::AssertionResult CheckModelInvariants(const pqp::PQP_Model& model);

/// CheckModelInvariants, and also that tri_array holds exactly the triangles `added`, bit for bit, with
/// triangle i of `added` carrying id i (as BuildModel numbers them), in any order.
::testing::AssertionResult CheckModelInvariants(const pqp::PQP_Model& model, const std::vector<TriCorners>& added);
