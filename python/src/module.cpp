// The proximity library for Python: meshes from numpy arrays or OBJ files, the single queries and
// the batches over pose arrays. Every search runs with the GIL released, on a private copy of its
// inputs, so Python threads query in parallel and a caller's arrays are never read mid-change.
//
// Inputs are converted only where no value can change: float64 stays as it is (copied to C order
// when it is strided, transposed or of the other byte order), integers are taken when float64 holds
// them exactly, and everything else (float32 included: it would hide a rounding the caller made) is
// a ValueError that names the argument. The answers are then the C++ library's, bit for bit.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mesh/obj_model.h"
#include "pqp/pqp.h"

namespace py = pybind11;

using pqp::DistanceCache;
using pqp::Mat3;
using pqp::PosePair;
using pqp::PQP_Model;
using pqp::Real;
using pqp::ResultCode;
using pqp::Vec3;

namespace {

// Integers above 2^53 in magnitude are not all representable as doubles.
constexpr long long kLargestExactInteger = 1LL << 53;

using RealArray = py::array_t<double, py::array::c_style>;
using IndexArray = py::array_t<std::int32_t, py::array::c_style>;

[[noreturn]] void Refuse(const std::string& message) { throw py::value_error(message); }

std::string ShapeText(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) out += ", ";
    out += std::to_string(a.shape(d));
  }
  return out + (a.ndim() == 1 ? ",)" : ")");
}

std::string DtypeText(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

std::string RealText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

py::array AsArray(py::handle obj, const std::string& what) {
  if (py::isinstance<py::array>(obj)) return py::reinterpret_borrow<py::array>(obj);
  py::array a = py::array::ensure(obj);
  if (!a) Refuse(what + ": expected an array of numbers");
  return a;
}

// Compared as integers: a double would round 2^53 + 1 into the range.
template <typename Int>
bool InRange(Int v, long long low, long long high) {
  if constexpr (std::is_signed_v<Int>) {
    return v >= low && v <= high;
  } else {
    return high >= 0 && v <= static_cast<unsigned long long>(high) &&
           (low <= 0 || v >= static_cast<unsigned long long>(low));
  }
}

// Every integer of `a` (an integer array) lies in [low, high]; the first that does not is refused.
template <typename Int>
void CheckIntegerRange(const py::array& a, long long low, long long high, const std::string& what,
                       const std::string& problem) {
  const auto values = py::array_t<Int, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!values) Refuse(what + ": could not be read as integers");
  const Int* data = values.data();
  for (py::ssize_t i = 0; i < values.size(); ++i)
    if (!InRange(data[i], low, high)) Refuse(what + ": " + std::to_string(data[i]) + " " + problem);
}

// Float64 in C order, copied only when it has to be. Integers are accepted when every one is exact as
// a double.
RealArray AsReals(py::handle obj, const std::string& what) {
  const py::array a = AsArray(obj, what);
  const char kind = a.dtype().kind();
  if (kind == 'i') {
    CheckIntegerRange<std::int64_t>(a, -kLargestExactInteger, kLargestExactInteger, what, "is not exact as a float64");
  } else if (kind == 'u') {
    CheckIntegerRange<std::uint64_t>(a, 0, kLargestExactInteger, what, "is not exact as a float64");
  } else if (!(kind == 'f' && a.dtype().itemsize() == 8)) {
    Refuse(what + ": expected float64 numbers, got dtype " + DtypeText(a) +
           (kind == 'f' ? " (convert it with .astype(numpy.float64) if its values are what you mean)" : ""));
  }
  // forcecast: integers (checked above) and the other byte order become native float64 exactly.
  RealArray out = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!out) Refuse(what + ": could not be read as float64");
  return out;
}

// ---- meshes ----------------------------------------------------------------------------------------

struct Mesh {
  std::shared_ptr<const PQP_Model> model;
  RealArray vertices;  // (n, 3), read-only, owned
  IndexArray faces;    // (m, 3), read-only, owned
  std::array<double, 6> bounds;
};

template <typename T>
py::array_t<T, py::array::c_style> ReadOnlyCopy(const T* data, py::ssize_t rows, py::ssize_t cols) {
  py::array_t<T, py::array::c_style> out({rows, cols});
  if (rows * cols > 0) std::memcpy(out.mutable_data(), data, sizeof(T) * static_cast<std::size_t>(rows * cols));
  out.attr("setflags")(py::arg("write") = false);
  return out;
}

// Over the corners of the faces: the triangles are what the queries see.
std::array<double, 6> BoundsOf(const double* vertices, const std::int32_t* faces, std::size_t n_faces) {
  const double inf = std::numeric_limits<double>::infinity();
  std::array<double, 6> b = {inf, inf, inf, -inf, -inf, -inf};
  for (std::size_t k = 0; k < 3 * n_faces; ++k) {
    const double* v = vertices + 3 * static_cast<std::size_t>(faces[k]);
    for (int c = 0; c < 3; ++c) {
      b[c] = std::min(b[c], v[c]);
      b[3 + c] = std::max(b[3 + c], v[c]);
    }
  }
  return b;
}

void BuildInto(PQP_Model& model, const Mesh& mesh) {
  ResultCode code;
  {
    py::gil_scoped_release nogil;
    code = pqp::BuildModel(model, mesh.vertices.data(), static_cast<std::size_t>(mesh.vertices.shape(0)),
                           mesh.faces.data(), static_cast<std::size_t>(mesh.faces.shape(0)));
  }
  if (code == ResultCode::OutOfMemory) throw std::bad_alloc();
  if (code != ResultCode::Ok)
    throw std::runtime_error(std::string("building the mesh's hierarchy failed: ") + pqp::ToString(code));
}

Mesh MakeMesh(py::handle vertices_in, py::handle faces_in) {
  const RealArray v = AsReals(vertices_in, "vertices");
  if (v.ndim() != 2 || v.shape(1) != 3) Refuse("vertices: expected shape (n, 3), got " + ShapeText(v));
  const py::ssize_t n = v.shape(0);
  for (py::ssize_t i = 0; i < 3 * n; ++i)
    if (!std::isfinite(v.data()[i])) Refuse("vertices: vertex " + std::to_string(i / 3) + " is not finite");

  const py::array f = AsArray(faces_in, "faces");
  const char kind = f.dtype().kind();
  if (kind != 'i' && kind != 'u') Refuse("faces: expected integer indices, got dtype " + DtypeText(f));
  if (f.ndim() != 2 || f.shape(1) != 3) Refuse("faces: expected shape (m, 3), got " + ShapeText(f));
  const py::ssize_t m = f.shape(0);
  if (m == 0) Refuse("faces: the mesh has no faces");
  const std::string outside = "lies outside the " + std::to_string(n) + " vertices";
  if (kind == 'i')
    CheckIntegerRange<std::int64_t>(f, 0, static_cast<long long>(n) - 1, "faces", outside);
  else
    CheckIntegerRange<std::uint64_t>(f, 0, static_cast<long long>(n) - 1, "faces", outside);
  // Every index is checked to lie in 0 .. n - 1, so the cast to int32 keeps each one.
  const IndexArray f32 = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(f);
  if (!f32) Refuse("faces: could not be read as int32");

  Mesh mesh;
  mesh.vertices = ReadOnlyCopy(v.data(), n, 3);
  mesh.faces = ReadOnlyCopy(f32.data(), m, 3);
  mesh.bounds = BoundsOf(mesh.vertices.data(), mesh.faces.data(), static_cast<std::size_t>(m));
  auto model = std::make_shared<PQP_Model>();
  BuildInto(*model, mesh);
  mesh.model = std::move(model);
  return mesh;
}

std::string FileSystemBytes(const py::object& path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

Mesh MeshFromObj(const py::object& path, std::optional<double> scale, bool raw) {
  const std::string name = FileSystemBytes(path);
  if (scale.has_value() && raw) Refuse("scale: a raw read takes coordinates as written, with no scale");
  if (scale.has_value() && !(std::isfinite(*scale) && *scale > 0))
    Refuse("scale: expected a finite number above 0, got " + RealText(*scale));
  // The reader says only that it could not open the file; the OSError says why, with errno.
  std::FILE* probe = std::fopen(name.c_str(), "rb");
  if (probe == nullptr) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  std::fclose(probe);

  pqp::mesh::ObjReadOptions options;
  options.mode = raw ? pqp::mesh::ObjReadMode::Raw : pqp::mesh::ObjReadMode::Placed;
  options.scale = scale;
  std::shared_ptr<pqp::mesh::ObjModel> obj;
  std::string error;
  {
    py::gil_scoped_release nogil;
    try {
      obj = std::make_shared<pqp::mesh::ObjModel>(name.c_str(), options);
    } catch (const pqp::mesh::ObjError& e) {
      error = e.what();
    }
  }
  if (!obj) Refuse(error);

  // The mesh keeps the model the reader built (the same triangles and ids BuildModel gives the arrays),
  // and the arrays for its properties and for pickling.
  const std::size_t m = obj->face_vertices.size();
  std::vector<std::int32_t> faces(3 * m);
  for (std::size_t k = 0; k < m; ++k)
    for (int c = 0; c < 3; ++c) faces[3 * k + c] = obj->face_vertices[k][c] - 1;
  Mesh mesh;
  mesh.vertices = ReadOnlyCopy(&obj->vertices[0].x, static_cast<py::ssize_t>(obj->vertices.size()), 3);
  mesh.faces = ReadOnlyCopy(faces.data(), static_cast<py::ssize_t>(m), 3);
  mesh.bounds = BoundsOf(mesh.vertices.data(), mesh.faces.data(), m);
  std::vector<Vec3>().swap(obj->vertices);
  std::vector<Vec3>().swap(obj->normals);
  std::vector<std::vector<std::int32_t>>().swap(obj->face_vertices);
  std::vector<std::vector<std::int32_t>>().swap(obj->face_normals);
  mesh.model = std::move(obj);
  return mesh;
}

// ---- poses -----------------------------------------------------------------------------------------

// Where one argument's poses are, once checked: pose i's rotation and translation read from the
// arrays' C-ordered data.
struct PoseSource {
  enum Form { Matrix, RotationTranslation } form = Matrix;
  RealArray first;   // (…, 4, 4) or (…, 3, 4) matrices, or the rotations (…, 3, 3)
  RealArray second;  // the translations (…, 3) of the (R, T) form
  bool batch = false;
  std::size_t count = 1;
  const double* m = nullptr;
  const double* t = nullptr;
  std::size_t stride = 16;  // Reals per matrix

  void Read(std::size_t i, Mat3& R, Vec3& T) const {
    if (!batch) i = 0;
    if (form == Matrix) {
      const double* p = m + stride * i;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) R.e[r][c] = p[4 * r + c];
        T[r] = p[4 * r + 3];
      }
    } else {
      const double* p = m + 9 * i;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R.e[r][c] = p[3 * r + c];
      const double* q = t + 3 * i;
      T = Vec3{q[0], q[1], q[2]};
    }
  }
};

const char kPoseForms[] = "a (4, 4) homogeneous matrix, a (3, 4) matrix [R | T] or a tuple (R, T)";

PoseSource ReadPoses(py::handle obj, const std::string& what, bool batch_allowed) {
  PoseSource s;
  if (py::isinstance<py::tuple>(obj) && py::len(obj) == 2) {
    const py::tuple rt = py::reinterpret_borrow<py::tuple>(obj);
    s.form = PoseSource::RotationTranslation;
    s.first = AsReals(rt[0], what + " rotation");
    s.second = AsReals(rt[1], what + " translation");
    const bool single = s.first.ndim() == 2 && s.second.ndim() == 1;
    const bool many = s.first.ndim() == 3 && s.second.ndim() == 2;
    const py::ssize_t last = s.first.ndim() - 1;
    if (!(single || many) || s.first.shape(last) != 3 || s.first.shape(last - 1) != 3 ||
        s.second.shape(s.second.ndim() - 1) != 3 || (many && s.first.shape(0) != s.second.shape(0)))
      Refuse(what + ": (R, T) takes R of shape (3, 3) and T of (3,), or (N, 3, 3) and (N, 3); got " +
             ShapeText(s.first) + " and " + ShapeText(s.second));
    s.batch = many;
  } else {
    s.first = AsReals(obj, what);
    const py::ssize_t nd = s.first.ndim();
    const bool shaped = (nd == 2 || nd == 3) && s.first.shape(nd - 1) == 4 &&
                        (s.first.shape(nd - 2) == 4 || s.first.shape(nd - 2) == 3);
    if (!shaped)
      Refuse(what + ": a pose is " + kPoseForms + (batch_allowed ? ", and a batch N of them" : "") + "; got shape " +
             ShapeText(s.first));
    s.batch = nd == 3;
    s.stride = static_cast<std::size_t>(4 * s.first.shape(nd - 2));
  }
  if (s.batch && !batch_allowed)
    Refuse(what + ": one pose expected (" + kPoseForms + "), got shape " + ShapeText(s.first) +
           "; the *_many functions take batches");
  s.count = s.batch ? static_cast<std::size_t>(s.first.shape(0)) : 1;
  s.m = s.first.data();
  if (s.form == PoseSource::RotationTranslation) s.t = s.second.data();
  if (s.form == PoseSource::Matrix && s.stride == 16) {
    // The queries take R and T only; a bottom row other than 0 0 0 1 means the matrix is not a pose.
    for (std::size_t i = 0; i < s.count; ++i) {
      const double* row = s.m + 16 * i + 12;
      if (!(row[0] == 0 && row[1] == 0 && row[2] == 0 && row[3] == 1))
        Refuse(what + (s.batch ? "[" + std::to_string(i) + "]" : std::string()) +
               ": the bottom row of a (4, 4) pose must be 0 0 0 1, got " + RealText(row[0]) + " " + RealText(row[1]) +
               " " + RealText(row[2]) + " " + RealText(row[3]));
    }
  }
  return s;
}

struct PoseBatch {
  PoseSource a, b;
  std::size_t count = 0;

  std::vector<PosePair> Pack() const {
    std::vector<PosePair> poses(count);
    for (std::size_t i = 0; i < count; ++i) {
      a.Read(i, poses[i].R1, poses[i].T1);
      b.Read(i, poses[i].R2, poses[i].T2);
    }
    return poses;
  }
};

// A single pose on either side is used for every pose of the other, as numpy broadcasts.
PoseBatch ReadPoseBatch(py::handle poses_a, py::handle poses_b) {
  PoseBatch batch{ReadPoses(poses_a, "poses_a", true), ReadPoses(poses_b, "poses_b", true)};
  if (batch.a.batch && batch.b.batch && batch.a.count != batch.b.count)
    Refuse("poses_a holds " + std::to_string(batch.a.count) + " poses and poses_b " + std::to_string(batch.b.count) +
           ": a batch pairs them one to one");
  batch.count = batch.a.batch ? batch.a.count : batch.b.count;
  return batch;
}

int CheckThreads(int threads) {
  if (threads < 0) Refuse("threads: expected 0 (every core) or a positive count, got " + std::to_string(threads));
  return threads;
}

std::int32_t CheckMaxPairs(long long max_pairs) {
  if (max_pairs < 0 || max_pairs > std::numeric_limits<std::int32_t>::max())
    Refuse("max_pairs: expected 0 (every pair) or a positive limit, got " + std::to_string(max_pairs));
  return static_cast<std::int32_t>(max_pairs);
}

double CheckClearance(double d) {
  if (!(d >= 0)) Refuse("clearance: expected a number >= 0, got " + RealText(d));
  return d;
}

double CheckTolerance(double tol, const char* what) {
  if (!(tol >= 0)) Refuse(std::string(what) + ": expected a number >= 0, got " + RealText(tol));
  return tol;
}

// ---- answers ---------------------------------------------------------------------------------------

py::array_t<double> VecArray(const Vec3& v) {
  py::array_t<double> out(3);
  std::memcpy(out.mutable_data(), v.data(), sizeof(Vec3));
  return out;
}

Vec3 ToWorld(const Mat3& R, const Vec3& T, const Vec3& p) { return pqp::MxV(R, p) + T; }

struct DistanceResult {
  double distance;
  Vec3 point_a, point_b;  // world
  Vec3 local_a, local_b;  // each mesh's own coordinates
  std::int32_t face_a, face_b;
  std::int32_t bv_tests, tri_tests;
};

struct ClearanceResult {
  bool below;
  double clearance;
  double distance;
  Vec3 point_a, point_b, local_a, local_b;
  std::int32_t face_a, face_b;
  std::int32_t bv_tests, tri_tests;
};

// The arrays of distance_many, one row per pose.
struct DistanceManyResult {
  py::array_t<double> distance, point_a, point_b, local_a, local_b;
  py::array_t<std::int32_t> face_a, face_b, bv_tests, tri_tests;
};

// ---- queries ---------------------------------------------------------------------------------------

py::array_t<std::int32_t> Collide(const Mesh& a, py::handle pose_a, const Mesh& b, py::handle pose_b,
                                  long long max_pairs) {
  const PoseSource sa = ReadPoses(pose_a, "pose_a", false);
  const PoseSource sb = ReadPoses(pose_b, "pose_b", false);
  const pqp::CollideRequest request{CheckMaxPairs(max_pairs)};
  Mat3 R1, R2;
  Vec3 T1, T2;
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  pqp::PQP_CollideResult result;
  {
    py::gil_scoped_release nogil;
    pqp::QueryCollision(result, R1, T1, *a.model, R2, T2, *b.model, request);
  }
  py::array_t<std::int32_t> pairs({static_cast<py::ssize_t>(result.num_pairs), py::ssize_t{2}});
  static_assert(sizeof(pqp::ContactPair) == 2 * sizeof(std::int32_t), "pairs must copy as two ints each");
  if (result.num_pairs > 0)
    std::memcpy(pairs.mutable_data(), result.pairs,
                sizeof(pqp::ContactPair) * static_cast<std::size_t>(result.num_pairs));
  return pairs;
}

ClearanceResult Clearance(const Mesh& a, py::handle pose_a, const Mesh& b, py::handle pose_b, double d) {
  const PoseSource sa = ReadPoses(pose_a, "pose_a", false);
  const PoseSource sb = ReadPoses(pose_b, "pose_b", false);
  CheckClearance(d);
  Mat3 R1, R2;
  Vec3 T1, T2;
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  pqp::PQP_ClearanceResult r;
  {
    py::gil_scoped_release nogil;
    pqp::QueryClearance(r, R1, T1, *a.model, R2, T2, *b.model, d);
  }
  return ClearanceResult{r.below,
                         r.clearance,
                         r.distance,
                         ToWorld(R1, T1, r.closest1),
                         ToWorld(R2, T2, r.closest2),
                         r.closest1,
                         r.closest2,
                         r.first_id,
                         r.second_id,
                         r.bv_tests,
                         r.tri_tests};
}

DistanceResult Distance(const Mesh& a, py::handle pose_a, const Mesh& b, py::handle pose_b, double rel_tol,
                        double abs_tol, DistanceCache* cache) {
  const PoseSource sa = ReadPoses(pose_a, "pose_a", false);
  const PoseSource sb = ReadPoses(pose_b, "pose_b", false);
  CheckTolerance(rel_tol, "rel_tol");
  CheckTolerance(abs_tol, "abs_tol");
  Mat3 R1, R2;
  Vec3 T1, T2;
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  // A copy of the cache is searched from, and written back once the GIL is held again, so a cache
  // shared by two threads is never written by both at once.
  DistanceCache local = cache != nullptr ? *cache : DistanceCache{};
  pqp::PQP_DistanceReport r;
  {
    py::gil_scoped_release nogil;
    pqp::QueryDistance(r, R1, T1, *a.model, R2, T2, *b.model, rel_tol, abs_tol, local);
  }
  if (cache != nullptr) *cache = local;
  // The query maps an index outside its model to 0 and leaves such a cache as it was at a pose that
  // is not finite; the ids are read the same way.
  const std::int32_t tri_a = local.first_tri >= 0 && local.first_tri < a.model->tri_count ? local.first_tri : 0;
  const std::int32_t tri_b = local.second_tri >= 0 && local.second_tri < b.model->tri_count ? local.second_tri : 0;
  return DistanceResult{r.distance, ToWorld(R1, T1, r.closest1),  ToWorld(R2, T2, r.closest2),  r.closest1,
                        r.closest2, a.model->tri_array[tri_a].id, b.model->tri_array[tri_b].id, r.bv_tests,
                        r.tri_tests};
}

py::array_t<std::int32_t> CollideMany(const Mesh& a, py::handle poses_a, const Mesh& b, py::handle poses_b,
                                      long long max_pairs, int threads) {
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b);
  const std::int32_t limit = CheckMaxPairs(max_pairs);
  const pqp::BatchOptions options{CheckThreads(threads)};
  py::array_t<std::int32_t> counts(static_cast<py::ssize_t>(batch.count));
  std::int32_t* out = counts.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    pqp::CollideBatch(*a.model, *b.model, poses.data(), poses.size(), limit, out, options);
  }
  return counts;
}

py::array_t<bool> ClearanceMany(const Mesh& a, py::handle poses_a, const Mesh& b, py::handle poses_b, double d,
                                int threads) {
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b);
  CheckClearance(d);
  const pqp::BatchOptions options{CheckThreads(threads)};
  static_assert(sizeof(bool) == sizeof(std::uint8_t), "numpy's bool is one byte");
  py::array_t<bool> below(static_cast<py::ssize_t>(batch.count));
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(below.mutable_data());
  {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    pqp::ClearanceBatch(*a.model, *b.model, poses.data(), poses.size(), d, out, options);
  }
  return below;
}

DistanceManyResult DistanceMany(const Mesh& a, py::handle poses_a, const Mesh& b, py::handle poses_b, double rel_tol,
                                double abs_tol, long long chain_length, const DistanceCache* start, int threads) {
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b);
  pqp::DistanceBatchOptions options;
  options.rel_tolerance = CheckTolerance(rel_tol, "rel_tol");
  options.abs_tolerance = CheckTolerance(abs_tol, "abs_tol");
  if (chain_length < 0) Refuse("chain_length: expected 0 or more, got " + std::to_string(chain_length));
  options.chain_length = static_cast<std::size_t>(chain_length);
  if (start != nullptr) options.start = *start;
  options.threads = CheckThreads(threads);

  const auto n = static_cast<py::ssize_t>(batch.count);
  DistanceManyResult r{py::array_t<double>(n),
                       py::array_t<double>({n, py::ssize_t{3}}),
                       py::array_t<double>({n, py::ssize_t{3}}),
                       py::array_t<double>({n, py::ssize_t{3}}),
                       py::array_t<double>({n, py::ssize_t{3}}),
                       py::array_t<std::int32_t>(n),
                       py::array_t<std::int32_t>(n),
                       py::array_t<std::int32_t>(n),
                       py::array_t<std::int32_t>(n)};
  double* distance = r.distance.mutable_data();
  double* point_a = r.point_a.mutable_data();
  double* point_b = r.point_b.mutable_data();
  double* local_a = r.local_a.mutable_data();
  double* local_b = r.local_b.mutable_data();
  std::int32_t* face_a = r.face_a.mutable_data();
  std::int32_t* face_b = r.face_b.mutable_data();
  std::int32_t* bv_tests = r.bv_tests.mutable_data();
  std::int32_t* tri_tests = r.tri_tests.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    std::vector<pqp::DistanceAnswer> answers(poses.size());
    pqp::DistanceBatch(*a.model, *b.model, poses.data(), poses.size(), answers.data(), options);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const pqp::DistanceAnswer& ans = answers[i];
      const PosePair& p = poses[i];
      distance[i] = ans.distance;
      std::memcpy(local_a + 3 * i, ans.closest1.data(), sizeof(Vec3));
      std::memcpy(local_b + 3 * i, ans.closest2.data(), sizeof(Vec3));
      const Vec3 wa = ToWorld(p.R1, p.T1, ans.closest1);
      const Vec3 wb = ToWorld(p.R2, p.T2, ans.closest2);
      std::memcpy(point_a + 3 * i, wa.data(), sizeof(Vec3));
      std::memcpy(point_b + 3 * i, wb.data(), sizeof(Vec3));
      face_a[i] = ans.first_id;
      face_b[i] = ans.second_id;
      bv_tests[i] = ans.bv_tests;
      tri_tests[i] = ans.tri_tests;
    }
  }
  return r;
}

// ---- timing helpers for bench/python_bench.py: the C++ side of each comparison -----------------------

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double CollideSeconds(const Mesh& a, py::handle pose_a, const Mesh& b, py::handle pose_b, long long repeats) {
  const PoseSource sa = ReadPoses(pose_a, "pose_a", false);
  const PoseSource sb = ReadPoses(pose_b, "pose_b", false);
  Mat3 R1, R2;
  Vec3 T1, T2;
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  if (repeats < 1) Refuse("repeats: expected 1 or more");
  py::gil_scoped_release nogil;
  pqp::PQP_CollideResult result;
  const Clock::time_point start = Clock::now();
  for (long long i = 0; i < repeats; ++i) pqp::QueryCollision(result, R1, T1, *a.model, R2, T2, *b.model);
  return SecondsSince(start) / static_cast<double>(repeats);
}

double BuildSeconds(const Mesh& mesh) {
  PQP_Model model;
  const Clock::time_point start = Clock::now();
  BuildInto(model, mesh);
  return SecondsSince(start);
}

double CollideBatchSeconds(const Mesh& a, py::handle poses_a, const Mesh& b, py::handle poses_b, long long max_pairs,
                           int threads) {
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b);
  const std::int32_t limit = CheckMaxPairs(max_pairs);
  const pqp::BatchOptions options{CheckThreads(threads)};
  py::gil_scoped_release nogil;
  const std::vector<PosePair> poses = batch.Pack();
  std::vector<std::int32_t> counts(poses.size());
  const Clock::time_point start = Clock::now();
  pqp::CollideBatch(*a.model, *b.model, poses.data(), poses.size(), limit, counts.data(), options);
  return SecondsSince(start);
}

std::string VecText(const Vec3& v) { return "[" + RealText(v.x) + ", " + RealText(v.y) + ", " + RealText(v.z) + "]"; }

}  // namespace

PYBIND11_MODULE(_proximity, m) {
  m.doc() = "Proximity queries between rigid triangle meshes: collision, distance and clearance.";

  py::class_<DistanceCache>(m, "DistanceCache",
                            "The warm start of distance queries between one pair of meshes: the two triangles "
                            "(by their place in each mesh's hierarchy) whose distance seeds the next search. "
                            "distance() updates it in place.")
      .def(py::init([](std::int32_t tri_a, std::int32_t tri_b) {
             return DistanceCache{tri_a, tri_b};
           }),
           py::arg("tri_a") = 0, py::arg("tri_b") = 0)
      .def_readwrite("tri_a", &DistanceCache::first_tri)
      .def_readwrite("tri_b", &DistanceCache::second_tri)
      .def(
          "reset", [](DistanceCache& c) { c = DistanceCache{}; }, "Back to the cold start.")
      .def("__eq__", [](const DistanceCache& x,
                        const DistanceCache& y) { return x.first_tri == y.first_tri && x.second_tri == y.second_tri; })
      .def("__repr__",
           [](const DistanceCache& c) {
             return "DistanceCache(tri_a=" + std::to_string(c.first_tri) + ", tri_b=" + std::to_string(c.second_tri) +
                    ")";
           })
      .def(py::pickle([](const DistanceCache& c) { return py::make_tuple(c.first_tri, c.second_tri); },
                      [](const py::tuple& t) {
                        return DistanceCache{t[0].cast<std::int32_t>(), t[1].cast<std::int32_t>()};
                      }));

  py::class_<Mesh>(m, "Mesh",
                   "A rigid triangle mesh and its bounding-volume hierarchy, built on construction. Face k is "
                   "the triangle (vertices[faces[k, 0]], vertices[faces[k, 1]], vertices[faces[k, 2]]), and the "
                   "queries report it as k.")
      .def(py::init(&MakeMesh), py::arg("vertices"), py::arg("faces"),
           "vertices: (n, 3) float64; faces: (m, 3) integer indices into vertices, from 0.")
      .def_static("from_obj", &MeshFromObj, py::arg("path"), py::arg("scale") = py::none(), py::arg("raw") = false,
                  "Reads a Wavefront OBJ file as the viewer does: its placement lines, the default scale for "
                  "its name unless `scale` is given, recentred. raw=True takes vertex and face lines only.")
      .def_property_readonly("triangle_count", [](const Mesh& mesh) { return mesh.faces.shape(0); })
      .def_property_readonly("vertex_count", [](const Mesh& mesh) { return mesh.vertices.shape(0); })
      .def_property_readonly(
          "vertices", [](const Mesh& mesh) { return mesh.vertices; },
          "(n, 3) float64, read-only: the coordinates the hierarchy was built from.")
      .def_property_readonly(
          "faces", [](const Mesh& mesh) { return mesh.faces; }, "(m, 3) int32, read-only.")
      .def_property_readonly(
          "bounds",
          [](const Mesh& mesh) {
            py::array_t<double> out({py::ssize_t{2}, py::ssize_t{3}});
            std::memcpy(out.mutable_data(), mesh.bounds.data(), sizeof mesh.bounds);
            return out;
          },
          "(2, 3): the smallest and the largest coordinates of the faces' corners.")
      .def("__len__", [](const Mesh& mesh) { return mesh.faces.shape(0); })
      .def("__repr__",
           [](const Mesh& mesh) {
             return "<proximity.Mesh: " + std::to_string(mesh.faces.shape(0)) + " triangles, " +
                    std::to_string(mesh.vertices.shape(0)) + " vertices>";
           })
      .def(py::pickle([](const Mesh& mesh) { return py::make_tuple(mesh.vertices, mesh.faces); },
                      [](const py::tuple& t) {
                        if (t.size() != 2) Refuse("Mesh: a pickled mesh holds its vertices and faces");
                        return MakeMesh(t[0], t[1]);
                      }));

  py::class_<DistanceResult>(m, "DistanceResult", "The answer of distance().")
      .def_readonly("distance", &DistanceResult::distance)
      .def_property_readonly("point_a", [](const DistanceResult& r) { return VecArray(r.point_a); })
      .def_property_readonly("point_b", [](const DistanceResult& r) { return VecArray(r.point_b); })
      .def_property_readonly("local_a", [](const DistanceResult& r) { return VecArray(r.local_a); })
      .def_property_readonly("local_b", [](const DistanceResult& r) { return VecArray(r.local_b); })
      .def_readonly("face_a", &DistanceResult::face_a)
      .def_readonly("face_b", &DistanceResult::face_b)
      .def_readonly("bv_tests", &DistanceResult::bv_tests)
      .def_readonly("tri_tests", &DistanceResult::tri_tests)
      .def("__repr__", [](const DistanceResult& r) {
        return "DistanceResult(distance=" + RealText(r.distance) + ", point_a=" + VecText(r.point_a) +
               ", point_b=" + VecText(r.point_b) + ", face_a=" + std::to_string(r.face_a) +
               ", face_b=" + std::to_string(r.face_b) + ")";
      });

  const auto witness = [](bool below, const Vec3& v) -> py::object {
    return below ? py::object(VecArray(v)) : py::object(py::none());
  };
  py::class_<ClearanceResult>(m, "ClearanceResult", "The answer of clearance().")
      .def_readonly("below", &ClearanceResult::below)
      .def_readonly("clearance", &ClearanceResult::clearance)
      .def_readonly("distance", &ClearanceResult::distance)
      .def_property_readonly("point_a", [witness](const ClearanceResult& r) { return witness(r.below, r.point_a); })
      .def_property_readonly("point_b", [witness](const ClearanceResult& r) { return witness(r.below, r.point_b); })
      .def_property_readonly("local_a", [witness](const ClearanceResult& r) { return witness(r.below, r.local_a); })
      .def_property_readonly("local_b", [witness](const ClearanceResult& r) { return witness(r.below, r.local_b); })
      .def_readonly("face_a", &ClearanceResult::face_a)
      .def_readonly("face_b", &ClearanceResult::face_b)
      .def_readonly("bv_tests", &ClearanceResult::bv_tests)
      .def_readonly("tri_tests", &ClearanceResult::tri_tests)
      .def("__bool__", [](const ClearanceResult& r) { return r.below; })
      .def("__repr__", [](const ClearanceResult& r) {
        return std::string("ClearanceResult(below=") + (r.below ? "True" : "False") +
               ", distance=" + RealText(r.distance) + ", face_a=" + std::to_string(r.face_a) +
               ", face_b=" + std::to_string(r.face_b) + ")";
      });

  py::class_<DistanceManyResult>(m, "DistanceManyResult", "The answers of distance_many(), one row per pose.")
      .def_readonly("distance", &DistanceManyResult::distance)
      .def_readonly("point_a", &DistanceManyResult::point_a)
      .def_readonly("point_b", &DistanceManyResult::point_b)
      .def_readonly("local_a", &DistanceManyResult::local_a)
      .def_readonly("local_b", &DistanceManyResult::local_b)
      .def_readonly("face_a", &DistanceManyResult::face_a)
      .def_readonly("face_b", &DistanceManyResult::face_b)
      .def_readonly("bv_tests", &DistanceManyResult::bv_tests)
      .def_readonly("tri_tests", &DistanceManyResult::tri_tests)
      .def("__len__", [](const DistanceManyResult& r) { return r.distance.shape(0); })
      .def("__repr__", [](const DistanceManyResult& r) {
        return "<proximity.DistanceManyResult: " + std::to_string(r.distance.shape(0)) + " poses>";
      });

  m.def("collide", &Collide, py::arg("a"), py::arg("pose_a"), py::arg("b"), py::arg("pose_b"), py::arg("max_pairs") = 0,
        "Every pair of intersecting triangles of a at pose_a and b at pose_b, as a (k, 2) int32 array of "
        "face indices (of a, of b), in the library's order; max_pairs > 0 stops after that many.");
  m.def("clearance", &Clearance, py::arg("a"), py::arg("pose_a"), py::arg("b"), py::arg("pose_b"), py::arg("clearance"),
        "Whether a and b come closer than `clearance`, with a witness pair when they do.");
  m.def("distance", &Distance, py::arg("a"), py::arg("pose_a"), py::arg("b"), py::arg("pose_b"),
        py::arg("rel_tol") = 0.0, py::arg("abs_tol") = 0.0, py::arg("cache") = py::none(),
        "The minimum distance between a and b and a closest point on each. Without a cache every call "
        "starts cold; a DistanceCache seeds the search and is updated in place.");
  m.def("collide_many", &CollideMany, py::arg("a"), py::arg("poses_a"), py::arg("b"), py::arg("poses_b"),
        py::arg("max_pairs") = 0, py::arg("threads") = 0,
        "Per pose pair, the number of intersecting triangle pairs (int32, shape (N,)).");
  m.def("clearance_many", &ClearanceMany, py::arg("a"), py::arg("poses_a"), py::arg("b"), py::arg("poses_b"),
        py::arg("clearance"), py::arg("threads") = 0, "Per pose pair, whether a and b come closer than `clearance`.");
  m.def("distance_many", &DistanceMany, py::arg("a"), py::arg("poses_a"), py::arg("b"), py::arg("poses_b"),
        py::arg("rel_tol") = 0.0, py::arg("abs_tol") = 0.0, py::arg("chain_length") = 1, py::arg("start") = py::none(),
        py::arg("threads") = 0,
        "Per pose pair, the distance query's answer. chain_length k > 1 cuts the poses into runs of k that "
        "each carry the warm start from pose to pose, as along a trajectory; every run starts from `start`.");

  py::module_ timing = m.def_submodule("_timing", "The C++ side of the Python benchmark's comparisons.");
  timing.def("collide_seconds", &CollideSeconds, py::arg("a"), py::arg("pose_a"), py::arg("b"), py::arg("pose_b"),
             py::arg("repeats"), "Seconds per QueryCollision call, averaged over `repeats` calls in C++.");
  timing.def("build_seconds", &BuildSeconds, py::arg("mesh"), "Seconds BuildModel takes on the mesh's arrays.");
  timing.def("collide_batch_seconds", &CollideBatchSeconds, py::arg("a"), py::arg("poses_a"), py::arg("b"),
             py::arg("poses_b"), py::arg("max_pairs") = 0, py::arg("threads") = 0,
             "Seconds CollideBatch takes on the packed poses (packing not timed).");
}
