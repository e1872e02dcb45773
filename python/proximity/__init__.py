"""Proximity queries between rigid triangle meshes: collision, distance and clearance; and from points to
a mesh: closest points, the exact inside test, signed distances and signed-distance grids.

A pose places a mesh in the world: a (4, 4) homogeneous matrix, a (3, 4) matrix [R | T] or a tuple
(R, T), so that a mesh point x lies at R @ x + T; R must be a rotation (check=False takes any matrix),
and pose() makes one from a quaternion. The *_many functions take a batch of N such poses per mesh
((N, 4, 4), (N, 3, 4), (R of (N, 3, 3), T of (N, 3)), or (N, 7) rows of a translation and a quaternion
with order=); a single pose on one side is used with every pose of the other. Mesh.from_obj reads
coordinates as written, every polygon fanned into triangles; placement="viewer" reads a file as the
viewer does. load_mesh and Mesh.from_file read STL, PLY, OFF, OBJ and glTF files (others through
Assimp where the build has it) as written, with a report of what the mesh is. Every answer is the C++ library's, bit for bit; build_info() tells which of the
library's kernel copies compute them on this CPU.

Scene holds many named meshes at poses, with a broad phase, filters and allowed pairs, and answers
which pairs collide, come closer than a clearance or lie closest, and whether each of many states
of its moving objects collides; CollisionManager is the same scene behind the method names and
return shapes of trimesh's collision manager.

closest_points, contains, signed_distance and sdf_grid take (n, 3) float64 points (or a grid's box)
and run on every core with the GIL released; the last three need a closed mesh and decide inside and
outside exactly (contains(..., return_side=True) also tells points exactly on the surface).
"""

from ._proximity import (
    ClearanceManyResult,
    ClearanceResult,
    CollisionManager,
    DistanceCache,
    DistanceManyResult,
    DistanceResult,
    Mesh,
    PairData,
    Scene,
    SceneClearanceResult,
    SceneCollideResult,
    SceneDistanceCache,
    SceneDistanceResult,
    PenetrationResult,
    __version__,
    build_info,
    clearance,
    clearance_many,
    closest_points,
    collide,
    collide_many,
    contains,
    distance,
    distance_many,
    load_mesh,
    penetration,
    penetration_many,
    pose,
    sdf_grid,
    signed_distance,
)

__all__ = [
    "ClearanceManyResult",
    "ClearanceResult",
    "CollisionManager",
    "DistanceCache",
    "DistanceManyResult",
    "DistanceResult",
    "Mesh",
    "PairData",
    "Scene",
    "SceneClearanceResult",
    "SceneCollideResult",
    "SceneDistanceCache",
    "SceneDistanceResult",
    "PenetrationResult",
    "build_info",
    "clearance",
    "clearance_many",
    "closest_points",
    "collide",
    "collide_many",
    "contains",
    "distance",
    "distance_many",
    "load_mesh",
    "penetration",
    "penetration_many",
    "pose",
    "sdf_grid",
    "signed_distance",
]
