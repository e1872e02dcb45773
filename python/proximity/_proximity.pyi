"""Type stubs of the extension module (pybind11 gives no annotations of its own)."""

import os
from typing import List, Literal, Optional, Tuple, TypedDict, Union, overload

import numpy as np
import numpy.typing as npt

# A single pose: (4, 4) homogeneous, (3, 4) [R | T], or (R (3, 3), T (3,)).
# A batch: (N, 4, 4), (N, 3, 4), (R (N, 3, 3), T (N, 3)), or (N, 7) [tx, ty, tz, quaternion] with
# order=; a single pose is used for every pose.
Pose = Union[npt.ArrayLike, Tuple[npt.ArrayLike, npt.ArrayLike]]
Poses = Union[npt.ArrayLike, Tuple[npt.ArrayLike, npt.ArrayLike]]
QuaternionOrder = Literal["wxyz", "xyzw"]

__version__: str

class _BuildInfo(TypedDict):
    version: str
    lanes: List[str]
    selected: List[str]
    tbb: bool

def build_info() -> _BuildInfo: ...

class _MeshReport(TypedDict):
    format: str
    vertices: int
    triangles: int
    vertices_merged: int
    polygons: int
    degenerate_faces: int
    duplicate_faces: int
    boundary_edges: int
    non_manifold_edges: int
    inconsistent_edges: int
    components: int
    closed: bool
    volume: float

def load_mesh(
    path: Union[str, bytes, os.PathLike[str]],
    weld: bool = True,
    scale: Optional[float] = None,
    backend: Literal["auto", "assimp"] = "auto",
) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.int32], _MeshReport]: ...

class DistanceCache:
    tri_a: int
    tri_b: int
    def __init__(self, tri_a: int = ..., tri_b: int = ...) -> None: ...
    def reset(self) -> None: ...
    def __eq__(self, other: object) -> bool: ...

class Mesh:
    def __init__(self, vertices: npt.ArrayLike, faces: npt.ArrayLike) -> None: ...
    @staticmethod
    def from_obj(
        path: Union[str, bytes, os.PathLike[str]],
        placement: Optional[Literal["viewer"]] = None,
        scale: Optional[float] = None,
        triangulate: Optional[bool] = None,
        raw: None = None,
    ) -> Mesh: ...
    @staticmethod
    def from_file(path: Union[str, bytes, os.PathLike[str]], scale: Optional[float] = None) -> Mesh: ...
    @property
    def triangle_count(self) -> int: ...
    @property
    def vertex_count(self) -> int: ...
    @property
    def vertices(self) -> npt.NDArray[np.float64]: ...
    @property
    def faces(self) -> npt.NDArray[np.int32]: ...
    @property
    def face_of_triangle(self) -> npt.NDArray[np.int32]: ...
    @property
    def bounds(self) -> npt.NDArray[np.float64]: ...
    def __len__(self) -> int: ...

class DistanceResult:
    @property
    def distance(self) -> float: ...
    @property
    def point_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def point_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def face_a(self) -> int: ...
    @property
    def face_b(self) -> int: ...
    @property
    def bv_tests(self) -> int: ...
    @property
    def tri_tests(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

class ClearanceResult:
    @property
    def below(self) -> bool: ...
    @property
    def clearance(self) -> float: ...
    @property
    def distance(self) -> float: ...
    @property
    def point_a(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def point_b(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def local_a(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def local_b(self) -> Optional[npt.NDArray[np.float64]]: ...
    @property
    def face_a(self) -> int: ...
    @property
    def face_b(self) -> int: ...
    @property
    def bv_tests(self) -> int: ...
    @property
    def tri_tests(self) -> int: ...
    def __bool__(self) -> bool: ...
    def __eq__(self, other: object) -> bool: ...

class DistanceManyResult:
    @property
    def distance(self) -> npt.NDArray[np.float64]: ...
    @property
    def point_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def point_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def face_a(self) -> npt.NDArray[np.int32]: ...
    @property
    def face_b(self) -> npt.NDArray[np.int32]: ...
    @property
    def bv_tests(self) -> npt.NDArray[np.int32]: ...
    @property
    def tri_tests(self) -> npt.NDArray[np.int32]: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

class ClearanceManyResult:
    @property
    def clearance(self) -> float: ...
    @property
    def below(self) -> npt.NDArray[np.bool_]: ...
    @property
    def distance(self) -> npt.NDArray[np.float64]: ...
    @property
    def point_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def point_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def face_a(self) -> npt.NDArray[np.int32]: ...
    @property
    def face_b(self) -> npt.NDArray[np.int32]: ...
    @property
    def bv_tests(self) -> npt.NDArray[np.int32]: ...
    @property
    def tri_tests(self) -> npt.NDArray[np.int32]: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...

def pose(
    *,
    quaternion: Optional[npt.ArrayLike] = None,
    translation: Optional[npt.ArrayLike] = None,
    order: QuaternionOrder = "wxyz",
) -> npt.NDArray[np.float64]: ...
def collide(
    a: Mesh, pose_a: Pose, b: Mesh, pose_b: Pose, max_pairs: int = 0, *, check: bool = True
) -> npt.NDArray[np.int32]: ...
def clearance(
    a: Mesh, pose_a: Pose, b: Mesh, pose_b: Pose, clearance: float, *, check: bool = True
) -> ClearanceResult: ...
def distance(
    a: Mesh,
    pose_a: Pose,
    b: Mesh,
    pose_b: Pose,
    rel_tol: float = 0.0,
    abs_tol: float = 0.0,
    cache: Optional[DistanceCache] = None,
    *,
    contact_first: bool = True,
    check: bool = True,
) -> DistanceResult: ...
@overload
def collide_many(
    a: Mesh,
    poses_a: Poses,
    b: Mesh,
    poses_b: Poses,
    max_pairs: int = 0,
    threads: int = 0,
    *,
    return_first_pair: Literal[True],
    check: bool = True,
    order: Optional[QuaternionOrder] = None,
) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]: ...
@overload
def collide_many(
    a: Mesh,
    poses_a: Poses,
    b: Mesh,
    poses_b: Poses,
    max_pairs: int = 0,
    threads: int = 0,
    *,
    return_first_pair: Literal[False] = False,
    check: bool = True,
    order: Optional[QuaternionOrder] = None,
) -> npt.NDArray[np.int32]: ...
@overload
def clearance_many(
    a: Mesh,
    poses_a: Poses,
    b: Mesh,
    poses_b: Poses,
    clearance: float,
    threads: int = 0,
    *,
    return_witness: Literal[True],
    check: bool = True,
    order: Optional[QuaternionOrder] = None,
) -> ClearanceManyResult: ...
@overload
def clearance_many(
    a: Mesh,
    poses_a: Poses,
    b: Mesh,
    poses_b: Poses,
    clearance: float,
    threads: int = 0,
    *,
    return_witness: Literal[False] = False,
    check: bool = True,
    order: Optional[QuaternionOrder] = None,
) -> npt.NDArray[np.bool_]: ...
def distance_many(
    a: Mesh,
    poses_a: Poses,
    b: Mesh,
    poses_b: Poses,
    rel_tol: float = 0.0,
    abs_tol: float = 0.0,
    chain_length: int = 1,
    start: Optional[DistanceCache] = None,
    threads: int = 0,
    *,
    contact_first: bool = True,
    check: bool = True,
    order: Optional[QuaternionOrder] = None,
) -> DistanceManyResult: ...

class PenetrationResult:
    @property
    def state(self) -> Literal["apart", "intersecting", "a_inside_b", "b_inside_a", "undefined"]: ...
    @property
    def signed_distance(self) -> float: ...
    @property
    def lower(self) -> float: ...
    @property
    def upper(self) -> float: ...
    @property
    def deepest(self) -> int: ...
    @property
    def point_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def point_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_a(self) -> npt.NDArray[np.float64]: ...
    @property
    def local_b(self) -> npt.NDArray[np.float64]: ...
    @property
    def face_a(self) -> int: ...
    @property
    def face_b(self) -> int: ...
    @property
    def direction(self) -> npt.NDArray[np.float64]: ...
    @property
    def pieces(self) -> int: ...
    @property
    def point_queries(self) -> int: ...

def penetration(
    a: Mesh,
    pose_a: Pose,
    b: Mesh,
    pose_b: Pose,
    *,
    tolerance: float,
    check: bool = True,
) -> PenetrationResult: ...
def penetration_many(
    a: Mesh,
    poses_a: Poses,
    b: Mesh,
    poses_b: Poses,
    *,
    tolerance: float,
    chain_length: int = 1,
    threads: int = 0,
    check: bool = True,
    order: Optional[QuaternionOrder] = None,
) -> dict: ...
