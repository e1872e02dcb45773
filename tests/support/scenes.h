// Scenes shared by the tests and the benchmarks: triangle soups, refined meshes, poses.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mesh/obj_model.h"
#include "pqp/pqp.h"

/// A triangle as three corners, in model coordinates.
struct TriCorners {
  pqp::Vec3 p[3];
};

/// Absolute path of a shipped mesh in data/ ("bunny.obj", "wt_teapot.obj").
std::string DataPath(const std::string& name);

/// A shipped mesh read and placed exactly as the viewer does (the bunny with its 0.1 default scale).
std::unique_ptr<pqp::mesh::ObjModel> LoadShippedMesh(const std::string& name);

/// The triangles of a mesh: every face's first three placed corners, with the face index as id.
std::vector<TriCorners> MeshTriangles(const pqp::mesh::ObjModel& mesh);

/// Splits every triangle into four at its edge midpoints, `levels` times.
std::vector<TriCorners> Subdivide(const std::vector<TriCorners>& tris, int levels);

/// Adds tris to model, triangle i with id i; returns the first code that is not Ok (every triangle is
/// offered regardless), or Ok.
pqp::ResultCode AddTriangles(pqp::PQP_Model& model, const std::vector<TriCorners>& tris);

/// tris as triangle records, triangle i with id i (as AddTriangles adds them).
std::vector<pqp::Tri> NumberedTris(const std::vector<TriCorners>& tris);

/// Triangle i of a fixed family, for the tests that need a few distinct triangles.
TriCorners SomeTriangle(int i);

/// A model built from tris (ids 0, 1, 2, ... in order).
std::unique_ptr<pqp::PQP_Model> ModelFromTriangles(const std::vector<TriCorners>& tris);

/// Puts closest_tri back where EndModel leaves it (the first triangle), so that the next distance
/// query starts from the model as built.
void ResetClosest(pqp::PQP_Model& model);
void ResetClosest(pqp::PQP_Model& first, pqp::PQP_Model& second);

/// Both shipped meshes, placed as LoadShippedMesh places them.
struct ShippedMeshPair {
  std::unique_ptr<pqp::mesh::ObjModel> bunny = LoadShippedMesh("bunny.obj");
  std::unique_ptr<pqp::mesh::ObjModel> teapot = LoadShippedMesh("wt_teapot.obj");
};

/// The shipped meshes, read on first use and kept for the process. A test that runs the distance
/// query on them puts closest_tri back (ResetClosest) before it returns.
ShippedMeshPair& Shipped();

/// n random triangles with corners in a cube of side `extent` around `center`; about one in eight
/// is degenerate (repeated or collinear corners).
std::vector<TriCorners> RandomSoup(std::mt19937& rng, int n, pqp::Real extent, pqp::Vec3 center = {0, 0, 0});

/// RandomSoup with slivers added: every fifth triangle's third corner moved a hair (1e-9 × extent
/// on each axis) off the point 0.625 of the way along its first edge.
std::vector<TriCorners> RandomSoupWithSlivers(std::mt19937& rng, int n, pqp::Real extent, pqp::Vec3 center);

/// n triangles with corners on a coarse grid (x in −c..c, y in halves and z in quarters of that, c =
/// `cells`): many centroids project to exactly a split value and many corners tie for the extremes, so
/// the build's strict and non-strict comparisons are exercised at equality.
std::vector<TriCorners> GridSoup(unsigned seed, int n, int cells);

/// The rotation of the quaternion (w, x, y, z), normalised first; (0, 0, 0, 0) has none.
pqp::Mat3 RotationFromQuaternion(pqp::Real w, pqp::Real x, pqp::Real y, pqp::Real z);

/// A uniformly random rotation.
pqp::Mat3 RandomRotation(std::mt19937& rng);

/// One pose of each model: the library's own pose pair, so that a scene's poses go to a batch as they are.
using PosePair = pqp::PosePair;

/// `count` random rigid poses of both models about the origin, translations within `reach` of it on
/// each axis: with reach below the models' size most poses overlap or nearly touch, the rest are
/// apart. Each pose draws the first rotation, the first translation's x, y and z, then the same for
/// the second model, in that order.
std::vector<PosePair> RandomPoses(std::mt19937& rng, int count, pqp::Real reach);

/// The viewer's pose at idle tick t of its animation (t = 0: the start state), replayed tick by tick.
PosePair ViewerPoseAtTick(int tick);

/// `count` poses spread evenly over the viewer's 1600-tick animation cycle.
std::vector<PosePair> ViewerPoseSweep(int count);
