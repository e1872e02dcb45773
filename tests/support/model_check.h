// Structural and geometric invariants of a built model.
#pragma once

#include <gtest/gtest.h>

#include "pqp/model.h"

/// Checks a Built model: counts, links, each triangle in one leaf, ids, and every triangle's corners
/// inside the box and the swept-sphere rectangle of its leaf and every ancestor (tolerance relative to
/// the model's size).
::testing::AssertionResult CheckModelInvariants(const PQP_Model& model);
