// Assertions shared by the tests: each returns ::testing::AssertionResult and says what differs.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "pqp/pqp.h"
#include "scenes.h"

/// Every component of actual within tolerance of expected; a failure names the component.
::testing::AssertionResult ExpectVecNear(const pqp::Vec3& actual, const pqp::Vec3& expected, pqp::Real tolerance);

/// Bit for bit (-0 and +0 differ, NaN equals the same NaN); a failure names the component.
::testing::AssertionResult ExpectSameBits(const pqp::Vec3& actual, const pqp::Vec3& expected);
::testing::AssertionResult ExpectSameBits(const pqp::Mat3& actual, const pqp::Mat3& expected);

/// A Built model's invariants hold (model_check.h, with the geometry); a failure lists the violations.
::testing::AssertionResult CheckModelInvariants(const pqp::PQP_Model& model);

/// CheckModelInvariants, and tri_array holds exactly the triangles `added`, bit for bit, triangle i of
/// `added` carrying id i (as ModelFromTriangles and AddTriangles number them), in any order.
::testing::AssertionResult CheckModelInvariants(const pqp::PQP_Model& model, const std::vector<TriCorners>& added);
