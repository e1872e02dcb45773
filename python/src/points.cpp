// The point queries for Python: distances and closest points, the inside test and the signed distance
// for arrays of points, and signed-distance grids. Arguments are checked with the GIL held; the
// library's batches then write straight into the answer arrays with the GIL released, so a batch holds
// its input, its output and nothing that grows with the number of points. Unlike the pose queries, the
// points are read in place rather than copied (a copy would double the memory of a large batch): the
// array stays alive for the call, but a thread that writes it meanwhile gets answers for what was read.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "pqp/pqp.h"

namespace proximity {

using pqp::Mat3;
using pqp::Vec3;

namespace {

const Mesh& MeshArg(const Mesh* mesh) { return Initialised(mesh, "mesh", "Mesh"); }

// (n, 3) float64 points in C order, n >= 0; a single (3,) point is refused so that the answers'
// shapes never depend on the input's rank.
RealArray PointsArg(py::handle obj) {
  RealArray p = AsReals(obj, "points");
  if (p.ndim() != 2 || p.shape(1) != 3) Refuse("points: expected shape (n, 3), got " + ShapeText(p));
  return p;
}

double MaxDistanceArg(double d) {
  if (!(d >= 0)) Refuse("max_distance: expected a number >= 0 (inf: no bound), got " + RealText(d));
  return d;
}

// The single pose of `pose`, None being the identity.
void PoseArg(py::handle pose, Mat3& R, Vec3& T) {
  if (pose.is_none()) {
    R = pqp::Identity3();
    T = Vec3{0, 0, 0};
    return;
  }
  PoseRules rules;
  ReadPoses(pose, "pose", rules).Read(0, R, T);
}

// The library's search structure for the inside test, made once per mesh and kept beside it; a mesh
// that is not closed is refused with the library's reason.
const pqp::ClosedMesh& ClosedArg(const Mesh& mesh) {
  if (!mesh.closed) {
    auto closed = std::make_shared<pqp::ClosedMesh>();
    pqp::ResultCode code;
    {
      py::gil_scoped_release nogil;
      code = pqp::CheckClosed(*closed, *mesh.model);
    }
    if (code == pqp::ResultCode::OutOfMemory) throw std::bad_alloc();
    if (!closed->closed())
      Refuse(std::string("mesh: the inside test and the signed distance need a closed mesh; this one has ") +
             closed->Reason());
    if (code != pqp::ResultCode::Ok)
      throw std::runtime_error(std::string("checking the mesh for closedness failed: ") + pqp::ToString(code));
    // Another thread may have made one meanwhile; both describe the same model.
    if (!mesh.closed) mesh.closed = std::move(closed);
  }
  return *mesh.closed;
}

// A batch's code other than Ok: the arguments were checked here, so only memory can run out.
void CheckBatch(pqp::ResultCode code, const char* what) {
  if (code == pqp::ResultCode::Ok) return;
  if (code == pqp::ResultCode::OutOfMemory) throw std::bad_alloc();
  throw std::runtime_error(std::string(what) + " failed: " + pqp::ToString(code));
}

py::tuple ClosestPoints(const Mesh* mesh_in, py::handle points_in, py::handle pose, double max_distance,
                        int threads) {
  const Mesh& mesh = MeshArg(mesh_in);
  const RealArray points = PointsArg(points_in);
  Mat3 R;
  Vec3 T;
  PoseArg(pose, R, T);
  const pqp::PointRequest request{MaxDistanceArg(max_distance)};
  const pqp::PointBatchOptions options{CheckThreads(threads)};
  const py::ssize_t n = points.shape(0);
  py::array_t<double> distance(n);
  py::array_t<double> closest({n, py::ssize_t{3}});
  py::array_t<std::int32_t> faces(n);
  pqp::PointBatchOutput out;
  out.distance = distance.mutable_data();
  out.closest = closest.mutable_data();
  out.id = faces.mutable_data();
  pqp::ResultCode code;
  {
    py::gil_scoped_release nogil;
    code = pqp::PointDistanceBatch(*mesh.model, R, T, points.data(), static_cast<std::size_t>(n), request, out,
                                   options);
  }
  CheckBatch(code, "the point distance batch");
  return py::make_tuple(distance, closest, faces);
}

py::array Contains(const Mesh* mesh_in, py::handle points_in, py::handle pose, int threads, bool return_side) {
  const Mesh& mesh = MeshArg(mesh_in);
  const RealArray points = PointsArg(points_in);
  Mat3 R;
  Vec3 T;
  PoseArg(pose, R, T);
  const pqp::PointBatchOptions options{CheckThreads(threads)};
  const pqp::ClosedMesh& closed = ClosedArg(mesh);
  const py::ssize_t n = points.shape(0);
  static_assert(sizeof(pqp::PointSide) == sizeof(std::int8_t), "a side is one signed byte");
  py::array_t<std::int8_t> sides(n);
  pqp::PointSide* side = reinterpret_cast<pqp::PointSide*>(sides.mutable_data());
  pqp::ResultCode code;
  {
    py::gil_scoped_release nogil;
    code = pqp::ContainsBatch(*mesh.model, closed, R, T, points.data(), static_cast<std::size_t>(n), side, options);
  }
  CheckBatch(code, "the inside test's batch");
  if (return_side) return std::move(sides);
  // The flags are written over the sides and the same bytes viewed as bool: no second array of n.
  std::uint8_t* flag = reinterpret_cast<std::uint8_t*>(sides.mutable_data());
  for (py::ssize_t i = 0; i < n; ++i) flag[i] = flag[i] == static_cast<std::uint8_t>(pqp::PointSide::Inside) ? 1 : 0;
  return sides.attr("view")(py::dtype::of<bool>()).cast<py::array>();
}

py::array_t<double> SignedDistance(const Mesh* mesh_in, py::handle points_in, py::handle pose, double max_distance,
                                   int threads) {
  const Mesh& mesh = MeshArg(mesh_in);
  const RealArray points = PointsArg(points_in);
  Mat3 R;
  Vec3 T;
  PoseArg(pose, R, T);
  const pqp::PointRequest request{MaxDistanceArg(max_distance)};
  const pqp::PointBatchOptions options{CheckThreads(threads)};
  const pqp::ClosedMesh& closed = ClosedArg(mesh);
  const py::ssize_t n = points.shape(0);
  py::array_t<double> distance(n);
  pqp::PointBatchOutput out;
  out.distance = distance.mutable_data();
  pqp::ResultCode code;
  {
    py::gil_scoped_release nogil;
    code = pqp::SignedDistanceBatch(*mesh.model, closed, R, T, points.data(), static_cast<std::size_t>(n), request,
                                    out, options);
  }
  CheckBatch(code, "the signed distance batch");
  return distance;
}

Vec3 CornerArg(py::handle obj, const char* what) {
  const RealArray a = AsReals(obj, what);
  if (a.ndim() != 1 || a.shape(0) != 3) Refuse(std::string(what) + ": expected shape (3,), got " + ShapeText(a));
  const Vec3 v{a.data()[0], a.data()[1], a.data()[2]};
  if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
    Refuse(std::string(what) + ": expected finite numbers, got " + VecText(v));
  return v;
}

py::array_t<double> SdfGrid(const Mesh* mesh_in, py::handle lower_in, py::handle upper_in, py::handle shape_in,
                            int threads) {
  const Mesh& mesh = MeshArg(mesh_in);
  const Vec3 lower = CornerArg(lower_in, "lower");
  const Vec3 upper = CornerArg(upper_in, "upper");
  std::vector<long long> shape;
  try {
    shape = py::cast<std::vector<long long>>(shape_in);
  } catch (const py::cast_error&) {
    Refuse("shape: expected three integers (nx, ny, nz), got " + py::repr(shape_in).cast<std::string>());
  }
  if (shape.size() != 3)
    Refuse("shape: expected three integers (nx, ny, nz), got " + std::to_string(shape.size()));
  for (const long long s : shape)
    if (s < 1) Refuse("shape: every side must be 1 or more, got (" + std::to_string(shape[0]) + ", " +
                      std::to_string(shape[1]) + ", " + std::to_string(shape[2]) + ")");
  const auto nx = static_cast<std::size_t>(shape[0]), ny = static_cast<std::size_t>(shape[1]),
             nz = static_cast<std::size_t>(shape[2]);
  // Refused before the array is made: a shape whose bytes cannot be addressed is no MemoryError.
  std::size_t count = 0;
  if (pqp::GridPointCount(nx, ny, nz, count) != pqp::ResultCode::Ok ||
      count > static_cast<std::size_t>(std::numeric_limits<py::ssize_t>::max()) / sizeof(double))
    Refuse("shape: (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + ", " +
           std::to_string(shape[2]) + ") holds more values than memory can address");
  // A grid larger than the machine's memory is refused here rather than left to the allocator, which
  // may promise the pages and fail only when they are written.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0 &&
      count / static_cast<std::size_t>(page_size) >= static_cast<std::size_t>(pages) / sizeof(double))
    Refuse("shape: (" + std::to_string(shape[0]) + ", " + std::to_string(shape[1]) + ", " +
           std::to_string(shape[2]) + ") takes " + std::to_string(count) + " float64 values, more than this "
           "machine's memory (" + std::to_string(static_cast<unsigned long long>(pages) *
                                                 static_cast<unsigned long long>(page_size)) + " bytes)");
  const pqp::PointBatchOptions options{CheckThreads(threads)};
  const pqp::ClosedMesh& closed = ClosedArg(mesh);
  py::array_t<double> grid({static_cast<py::ssize_t>(nx), static_cast<py::ssize_t>(ny), static_cast<py::ssize_t>(nz)});
  double* out = grid.mutable_data();
  pqp::ResultCode code;
  {
    py::gil_scoped_release nogil;
    code = pqp::SignedDistanceGrid(*mesh.model, closed, lower, upper, nx, ny, nz, out, options);
  }
  CheckBatch(code, "the signed distance grid");
  return grid;
}

const char kPointsFrame[] =
    " points is an (n, 3) float64 array in the world; the mesh is placed by pose (None: the identity; a "
    "(4, 4) matrix, a (3, 4) [R | T] or a tuple (R, T), its rotation checked to be rigid). A point that is "
    "not finite gets NaN, the others are unaffected. The GIL is released; threads=0 runs on every core, 1 "
    "on the calling thread; the answers are the same bits at every thread count.";
const char kClosed[] =
    " The mesh must be closed (every edge shared by exactly two triangles traversed oppositely, corners "
    "matched by their coordinates); any other is a ValueError naming its boundary, non-manifold or "
    "inconsistent edges. The check runs once per mesh and is kept with it.";

}  // namespace

void BindPoints(py::module_& m) {
  const auto mesh = py::arg("mesh").none(false);
  m.def("closest_points", &ClosestPoints, mesh, py::arg("points"), py::arg("pose") = py::none(),
        py::arg("max_distance") = std::numeric_limits<double>::infinity(), py::arg("threads") = 0,
        (std::string("(distance (n,) float64, points (n, 3) float64, faces (n,) int32): per point, its distance "
                     "to the mesh, the closest point on the mesh in the world, and the triangle it lies on (the "
                     "row of mesh.faces). Only triangles within max_distance count: a point farther than that "
                     "gets distance inf, NaN points and face -1. Every distance is the least over all "
                     "triangles to the bit; of equally close triangles the first is named.") +
         kPointsFrame)
            .c_str());
  m.def("contains", &Contains, mesh, py::arg("points"), py::arg("pose") = py::none(), py::arg("threads") = 0,
        py::kw_only(), py::arg("return_side") = false,
        (std::string("Per point, whether it lies inside the mesh (bool (n,)), decided exactly: a point on the "
                     "surface, or one that is not finite, is not inside. return_side=True gives int8 sides "
                     "instead: 1 inside, 0 outside, 2 exactly on the surface, -1 not finite.") +
         kPointsFrame + kClosed)
            .c_str());
  m.def("signed_distance", &SignedDistance, mesh, py::arg("points"), py::arg("pose") = py::none(),
        py::arg("max_distance") = std::numeric_limits<double>::infinity(), py::arg("threads") = 0,
        (std::string("Per point, the distance to the mesh, negative inside (float64 (n,)): closest_points()'s "
                     "distance with contains()'s exact sign, exactly 0 on the surface; farther than "
                     "max_distance it is -inf inside and inf outside.") +
         kPointsFrame + kClosed)
            .c_str());
  m.def("sdf_grid", &SdfGrid, mesh, py::arg("lower"), py::arg("upper"), py::arg("shape"), py::arg("threads") = 0,
        (std::string("The signed distance (negative inside) at the points of a grid over the box [lower, upper] "
                     "in the mesh's own coordinates: float64 of shape (nx, ny, nz), grid[i, j, k] at x_i = "
                     "(lower_x (nx - 1 - i) + upper_x i) / (nx - 1) (lower_x when nx is 1) and likewise y_j and "
                     "z_k, so the box's faces are sampled exactly. A side of 0, or a shape whose values would not "
                     "fit in memory, is a ValueError raised before anything is allocated. The GIL is released; "
                     "threads=0 runs on every core, the same bits at every thread count.") +
         kClosed)
            .c_str());
}

}  // namespace proximity
