// The numpy side of the binding: arguments checked and converted to the library's types, answers
// made into arrays. Inputs are converted only where no value can change: float64 stays as it is
// (copied to C order when it is strided, transposed or of the other byte order), integers are taken
// when float64 holds them exactly, and everything else (float32 included: it would hide a rounding
// the caller made) is a ValueError that names the argument. The answers are then the C++ library's,
// bit for bit.
//
// Shared by the module and the benchmark's timing extension, which takes the module's own Mesh
// objects: the types live in a named namespace, so that both shared objects see them as one type.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pqp/pqp.h"

namespace proximity {

namespace py = pybind11;

using RealArray = py::array_t<double, py::array::c_style>;
using IndexArray = py::array_t<std::int32_t, py::array::c_style>;

/// Throws the ValueError that carries `message`.
[[noreturn]] void Refuse(const std::string& message);

/// The shape as Python prints it, e.g. "(3,)" or "(2, 4, 4)".
std::string ShapeText(const py::array& a);
/// A double with every digit that tells it apart (%.17g).
std::string RealText(double value);
/// "[x, y, z]" with RealText's digits.
std::string VecText(const pqp::Vec3& v);

/// `obj` as float64 in C order, copied only when it has to be; integers are accepted when every one
/// is exact as a double. Anything else is refused, naming `what`.
RealArray AsReals(py::handle obj, const std::string& what);

/// A read-only (rows, cols) array holding a copy of `data`.
template <typename T>
py::array_t<T, py::array::c_style> ReadOnlyCopy(const T* data, py::ssize_t rows, py::ssize_t cols) {
  py::array_t<T, py::array::c_style> out({rows, cols});
  if (rows * cols > 0) std::memcpy(out.mutable_data(), data, sizeof(T) * static_cast<std::size_t>(rows * cols));
  out.attr("setflags")(py::arg("write") = false);
  return out;
}

/// A (3,) float64 array holding v.
py::array_t<double> VecArray(const pqp::Vec3& v);

/// p, given in a mesh's own frame, in the world: R p + T.
pqp::Vec3 ToWorld(const pqp::Mat3& R, const pqp::Vec3& T, const pqp::Vec3& p);

// ---- meshes ----------------------------------------------------------------------------------------

/// Throws the TypeError that carries `message`.
[[noreturn]] void RefuseType(const std::string& message);

/// *object, or a TypeError when it is not a constructed object of this module. An instance that was
/// never initialised (made by __new__ without __init__, or unpickled without its state) still reaches
/// a method: pybind11 gives it memory for a value but constructs nothing in it, and never registers
/// it, so the registry of live instances tells the two apart. `what` names the argument; `type` the
/// class.
template <typename T>
T& Initialised(T* object, const std::string& what, const char* type) {
  if (object == nullptr || !py::detail::get_object_handle(object, py::detail::get_type_info(typeid(T))))
    RefuseType(what + ": this proximity." + type +
               " was never initialised (made by __new__ without __init__, or unpickled without its state)");
  return *object;
}

/// self == other for a class of this module: NotImplemented when other is not a T (so Python tries
/// the other side), otherwise same(*self, *other), both checked as Initialised does.
template <typename T, typename Same>
py::object Compare(const T* self, const py::object& other, const char* type, Same same) {
  const T& x = Initialised(self, "self", type);
  if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  return py::bool_(same(x, Initialised(other.cast<const T*>(), "other", type)));
}

/// Adds __reduce_ex__ to a class that has py::pickle's __getstate__ and __setstate__: the object is
/// remade by its class's __new__ and given its state, at every protocol. Left to copyreg, protocols 0
/// and 1 would call the pybind11 base class on the object, which aborts the process.
template <typename Class>
Class& PickledByState(Class& cls) {
  cls.def("__reduce_ex__", [](const py::object& self, int) {
    const py::object newobj = py::module_::import("copyreg").attr("__newobj__");
    return py::make_tuple(newobj, py::make_tuple(py::type::of(self)), self.attr("__getstate__")());
  });
  return cls;
}

/// A Python mesh: the built model and the arrays it was built from.
struct Mesh {
  std::shared_ptr<const pqp::PQP_Model> model;
  RealArray vertices;            // (n, 3), read-only, owned
  IndexArray faces;              // (m, 3), read-only, owned
  IndexArray face_of_triangle;   // (m,), read-only: the file's face each triangle came from
  std::array<double, 6> bounds;
  /// The inside test's structure over model's triangles, made by the first point query that needs it.
  mutable std::shared_ptr<const pqp::ClosedMesh> closed;
};

/// The smallest and the largest coordinates over the corners of the faces: the triangles are what the
/// queries see, not every vertex.
std::array<double, 6> BoundsOf(const double* vertices, const std::int32_t* faces, std::size_t n_faces);

/// Builds `model` from the mesh's arrays with the GIL released; a failure is a MemoryError or a
/// RuntimeError that names the library's code.
void BuildInto(pqp::PQP_Model& model, const Mesh& mesh);

/// A mesh from (n, 3) vertices and (m, 3) integer faces, both checked, its hierarchy built; triangle
/// k comes from face k.
Mesh MakeMesh(py::handle vertices_in, py::handle faces_in);

/// (m,) int32 0, 1, …, m − 1, read-only: the faces of a mesh made of triangles.
IndexArray IdentityFaceMap(py::ssize_t m);

// ---- poses -----------------------------------------------------------------------------------------

/// The order of a quaternion's four numbers.
enum class QuaternionOrder { None, Wxyz, Xyzw };

/// `order` ("wxyz", "xyzw" or None) read, or a ValueError.
QuaternionOrder ReadQuaternionOrder(const py::object& order);

/// The rotation of the quaternion q (its four numbers in `order`), scaled to unit length first; a
/// quaternion of length 0 or one that is not finite is refused, naming `what`.
pqp::Mat3 QuaternionRotation(const double* q, QuaternionOrder order, const std::string& what);

/// How a pose argument is read: whether a batch may be given, whether each rotation must be rigid,
/// and the quaternion order of the (N, 7) form (None: that form is refused).
struct PoseRules {
  bool batch_allowed = false;
  bool check = true;
  QuaternionOrder order = QuaternionOrder::None;
};

/// Where one argument's poses are, once checked: pose i's rotation and translation read from the
/// arrays' C-ordered data.
struct PoseSource {
  enum Form { Matrix, RotationTranslation } form = Matrix;
  RealArray first;   // (…, 4, 4) or (…, 3, 4) matrices, or the rotations (…, 3, 3)
  RealArray second;  // the translations (…, 3) of the (R, T) form
  bool batch = false;
  std::size_t count = 1;
  const double* m = nullptr;
  const double* t = nullptr;
  std::size_t stride = 16;  // Reals per matrix

  /// Pose i (pose 0 when this is a single pose).
  void Read(std::size_t i, pqp::Mat3& R, pqp::Vec3& T) const;
};

/// The pose or poses of `obj`, checked as `rules` say: with rules.check, a rotation whose
/// pqp::RotationError is not within pqp::kRotationTolerance is refused, naming the pose (pose_a,
/// poses_b[17]) and its error.
PoseSource ReadPoses(py::handle obj, const std::string& what, const PoseRules& rules);

/// ReadPoses with rotations checked and no quaternion rows.
inline PoseSource ReadPoses(py::handle obj, const std::string& what, bool batch_allowed) {
  PoseRules rules;
  rules.batch_allowed = batch_allowed;
  return ReadPoses(obj, what, rules);
}

/// The two sides of a batch, paired one to one; a single pose on one side goes with every pose of the
/// other.
struct PoseBatch {
  PoseSource a, b;
  std::size_t count = 0;

  /// The pose pairs the library's batches take; no Python object is touched.
  std::vector<pqp::PosePair> Pack() const;
};

/// Both sides of a batch, read as ReadPoses reads them with `check` and the quaternion `order` (None,
/// 'wxyz' or 'xyzw').
PoseBatch ReadPoseBatch(py::handle poses_a, py::handle poses_b, bool check, const py::object& order);

/// ReadPoseBatch with rotations checked and no quaternion rows.
inline PoseBatch ReadPoseBatch(py::handle poses_a, py::handle poses_b) {
  return ReadPoseBatch(poses_a, poses_b, true, py::none());
}

// ---- scalar arguments: each returns its argument or refuses it, naming it ----------------------------

int CheckThreads(int threads);
std::int32_t CheckMaxPairs(long long max_pairs);
double CheckClearance(double d);
double CheckTolerance(double tol, const char* what);

}  // namespace proximity
