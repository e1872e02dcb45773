// The binding's areas, each registering its classes and functions on the module: the meshes first,
// so that the queries' signatures name proximity.Mesh and proximity.DistanceCache.
#pragma once

#include <pybind11/pybind11.h>

namespace proximity {

/// DistanceCache and Mesh (from arrays, from OBJ files, pickled).
void BindMeshes(pybind11::module_& m);
/// The result types, the single queries and the batches over pose arrays.
void BindQueries(pybind11::module_& m);
/// Scene, its result types, and the trimesh-style CollisionManager over it.
void BindScenes(pybind11::module_& m);
/// The point queries: closest points, the inside test, the signed distance and grids of it.
void BindPoints(pybind11::module_& m);
/// The penetration result and penetration(), penetration_many().
void BindPenetration(pybind11::module_& m);

}  // namespace proximity
