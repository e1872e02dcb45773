/*
 * Turns Python arguments into the plain buffers and structs that the pqp calls take, and refuses
 * input it cannot take over exactly. AsReals is the gate for real numbers: it yields contiguous
 * native float64, on which the pointer arithmetic further down depends. MakeMesh checks vertices
 * and faces, copies them, then computes the bounds and builds the hierarchy from those copies.
 * ReadPoses brings the accepted pose forms into a PoseSource, whose Read decodes one pose by
 * index; ReadPoseBatch pairs two sources and Pack writes the pairs out. Checks report through
 * Refuse, which throws, so the code after a check relies on what it established.
 */
#include "convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace proximity {

using pqp::Mat3;
using pqp::PosePair;
using pqp::PQP_Model;
using pqp::ResultCode;
using pqp::Vec3;

namespace {

// Integers above 2^53 in magnitude are not all representable as doubles.
constexpr long long kLargestExactInteger = 1LL << 53;

std::string DtypeText(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// An existing array is borrowed with its dtype untouched, so the callers can still judge what was
// passed. Other objects go through numpy's conversion; ensure clears the Python error when that
// fails and returns a null array, which is turned into a message naming the argument.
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
    // With low 0 and high -1, the range for a mesh without vertices, no value passes.
    return v >= low && v <= high;
  } else {
    // A negative high has to be caught before the cast: -1 would become 2^64 - 1 and let every
    // index through. For the same reason low is cast only when it is above 0.
    return high >= 0 && v <= static_cast<unsigned long long>(high) &&
           (low <= 0 || v >= static_cast<unsigned long long>(low));
  }
}

// Every integer of `a` (an integer array) lies in [low, high]; the first that does not is refused.
template <typename Int>
void CheckIntegerRange(const py::array& a, long long low, long long high, const std::string& what,
                       const std::string& problem) {
  // The callers pass the 64-bit type of the array's own signedness, so this conversion widens and
  // changes no value. c_style makes the result contiguous, which lets one flat index visit the
  // elements whatever the shape or strides of the input.
  const auto values = py::array_t<Int, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!values) Refuse(what + ": could not be read as integers");
  const Int* data = values.data();
  for (py::ssize_t i = 0; i < values.size(); ++i)
    if (!InRange(data[i], low, high)) Refuse(what + ": " + std::to_string(data[i]) + " " + problem);
}

const char kPoseForms[] = "a (4, 4) homogeneous matrix, a (3, 4) matrix [R | T] or a tuple (R, T)";
const char kQuaternionForm[] = "[tx, ty, tz] and a quaternion, 7 numbers";

// The rotation tolerance as it is written (1e-06), not with every digit of its double.
std::string ToleranceText() {
  char text[24];
  std::snprintf(text, sizeof text, "%g", pqp::kRotationTolerance);
  return text;
}

// Names the pose a message is about: poses_a[3] within a batch, the plain argument name for a
// single pose.
std::string Indexed(const std::string& what, bool batch, std::size_t i) {
  return batch ? what + "[" + std::to_string(i) + "]" : what;
}

}  // namespace

// pybind11 raises this in Python as ValueError. Callers use it as a statement that does not
// return: after a failed check they go straight on to use the value.
void Refuse(const std::string& message) { throw py::value_error(message); }

void RefuseType(const std::string& message) { throw py::type_error(message); }

std::string ShapeText(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (d > 0) out += ", ";
    out += std::to_string(a.shape(d));
  }
  // Follows Python's way of writing tuples: (7,) for one dimension, (4, 4) for two, () for a
  // scalar.
  return out + (a.ndim() == 1 ? ",)" : ")");
}

// 17 significant digits identify a double uniquely, so a value just beyond a limit does not print
// as the limit itself; the price is that 0.1 reads 0.10000000000000001. The longest result, with
// sign and three-digit exponent, is 24 characters and fits the buffer.
std::string RealText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string VecText(const Vec3& v) { return "[" + RealText(v.x) + ", " + RealText(v.y) + ", " + RealText(v.z) + "]"; }

// Accepts float64 in either byte order, and integers up to 2^53 in magnitude. Other dtypes are
// refused instead of converted, among them float32, bool, complex and object. An array that is
// already contiguous native float64 is not copied, so the result can share the caller's memory;
// MakeMesh takes its own copies for that reason.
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

py::array_t<double> VecArray(const Vec3& v) {
  py::array_t<double> out(3);
  // Copies the three components as one block, which requires Vec3 to be exactly three doubles
  // without padding.
  std::memcpy(out.mutable_data(), v.data(), sizeof(Vec3));
  return out;
}

Vec3 ToWorld(const Mat3& R, const Vec3& T, const Vec3& p) { return pqp::MxV(R, p) + T; }

// ---- meshes ----------------------------------------------------------------------------------------

// Over the corners of the faces: the triangles are what the queries see.
std::array<double, 6> BoundsOf(const double* vertices, const std::int32_t* faces, std::size_t n_faces) {
  const double inf = std::numeric_limits<double>::infinity();
  // Laid out as min x, y, z and then max x, y, z. The inverted start lets the first corner replace
  // both ends; with no faces the box would stay inverted, but MakeMesh refuses a mesh without
  // faces.
  std::array<double, 6> b = {inf, inf, inf, -inf, -inf, -inf};
  for (std::size_t k = 0; k < 3 * n_faces; ++k) {
    // The index is widened before it is multiplied by 3, since the product could overflow 32 bits.
    // It is not checked here: the faces must already have passed the range check.
    const double* v = vertices + 3 * static_cast<std::size_t>(faces[k]);
    for (int c = 0; c < 3; ++c) {
      b[c] = std::min(b[c], v[c]);
      b[3 + c] = std::max(b[3 + c], v[c]);
    }
  }
  return b;
}

// Fills model from the mesh's arrays, so vertices and faces must be set beforehand. Failures leave
// as exceptions: pybind11 turns bad_alloc into MemoryError and runtime_error into RuntimeError.
void BuildInto(PQP_Model& model, const Mesh& mesh) {
  ResultCode code;
  {
    // Other Python threads can run during the build. Inside this block only raw pointers and
    // shapes are read, and no reference count may change; the block closes before the result is
    // examined, so the lock is held again when an exception is made.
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
  // Runs over the flat coordinates, so i / 3 is the vertex: a NaN at i = 7 is reported as vertex
  // 2. Vertices that no face uses are checked too.
  for (py::ssize_t i = 0; i < 3 * n; ++i)
    if (!std::isfinite(v.data()[i])) Refuse("vertices: vertex " + std::to_string(i / 3) + " is not finite");

  // Not read through AsReals, which would turn the indices into doubles. An empty Python list
  // becomes a float64 array and is refused by its dtype, before the test for zero faces.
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
  // From here on the mesh works with its own copies; v and f32 may still be the caller's arrays,
  // which can be changed later.
  mesh.vertices = ReadOnlyCopy(v.data(), n, 3);
  mesh.faces = ReadOnlyCopy(f32.data(), m, 3);
  mesh.face_of_triangle = IdentityFaceMap(m);
  mesh.bounds = BoundsOf(mesh.vertices.data(), mesh.faces.data(), static_cast<std::size_t>(m));
  // The model is attached only after its build has succeeded; if BuildInto throws, the local mesh
  // and model are both discarded.
  auto model = std::make_shared<PQP_Model>();
  BuildInto(*model, mesh);
  mesh.model = std::move(model);
  return mesh;
}

// Maps triangle k to face k, the numbering of a mesh whose faces were taken as given.
IndexArray IdentityFaceMap(py::ssize_t m) {
  IndexArray ids(m);
  std::int32_t* out = ids.mutable_data();
  for (py::ssize_t k = 0; k < m; ++k) out[k] = static_cast<std::int32_t>(k);
  // Has to follow the filling, because pybind11's mutable_data throws on a read-only array.
  ids.attr("setflags")(py::arg("write") = false);
  return ids;
}

// ---- poses -----------------------------------------------------------------------------------------

QuaternionOrder ReadQuaternionOrder(const py::object& order) {
  // A missing order is no error yet: ReadPoses complains only when it meets a pose of seven
  // numbers, the one form that needs it.
  if (order.is_none()) return QuaternionOrder::None;
  if (py::isinstance<py::str>(order)) {
    const std::string text = order.cast<std::string>();
    if (text == "wxyz") return QuaternionOrder::Wxyz;
    if (text == "xyzw") return QuaternionOrder::Xyzw;
  }
  // Reached by other strings and by objects that are not strings. The match is case-sensitive, and
  // repr keeps the quotes, so a string can be told from another object in the message.
  Refuse("order: expected 'wxyz' (scalar first) or 'xyzw' (scalar last), got " +
         py::repr(order).cast<std::string>());
}

// Reads four numbers from q and normalises them, so a quaternion need not have unit length. An
// order other than Wxyz is read as scalar last, None included, which is why ReadPoses refuses None
// before it calls this.
Mat3 QuaternionRotation(const double* q, QuaternionOrder order, const std::string& what) {
  const bool scalar_first = order == QuaternionOrder::Wxyz;
  double w = scalar_first ? q[0] : q[3];
  double x = scalar_first ? q[1] : q[0];
  double y = scalar_first ? q[2] : q[1];
  double z = scalar_first ? q[3] : q[2];
  // The squares can leave the range of a double while the components are in it: components near
  // 1e200 give an infinite length and ones near 1e-200 give 0, and both are refused below.
  const double length = std::sqrt(w * w + x * x + y * y + z * z);
  // Length 0 names no rotation; an infinite or NaN one would make every entry NaN.
  if (!(length > 0) || !std::isfinite(length))
    Refuse(what + ": the quaternion [" + RealText(q[0]) + ", " + RealText(q[1]) + ", " + RealText(q[2]) + ", " +
           RealText(q[3]) + "] has length " + RealText(length) + "; a rotation needs a finite length above 0");
  w /= length;
  x /= length;
  y /= length;
  z /= length;
  // The rotation matrix of a unit quaternion (Shoemake, "Animating rotation with quaternion curves",
  // 1985), each entry in the one order written here.
  Mat3 R;
  // Example: w = z = sqrt(0.5), x = y = 0 is a quarter turn about z. This entry is 1 - 2 * 0.5 =
  // 0, the next -1, and R.e[1][0] is 1, up to rounding. Each term multiplies two components, so q
  // and -q give the same matrix.
  R.e[0][0] = 1 - 2 * (y * y + z * z);
  R.e[0][1] = 2 * (x * y - w * z);
  R.e[0][2] = 2 * (x * z + w * y);
  R.e[1][0] = 2 * (x * y + w * z);
  R.e[1][1] = 1 - 2 * (x * x + z * z);
  R.e[1][2] = 2 * (y * z - w * x);
  R.e[2][0] = 2 * (x * z - w * y);
  R.e[2][1] = 2 * (y * z + w * x);
  R.e[2][2] = 1 - 2 * (x * x + y * y);
  return R;
}

void PoseSource::Read(std::size_t i, Mat3& R, Vec3& T) const {
  // A single pose answers for whatever index is asked; this is what lets it be paired with a whole
  // batch.
  if (!batch) i = 0;
  if (form == Matrix) {
    // Both matrix forms have rows of four numbers, so only the stride differs: 16 for (4, 4) and
    // 12 for (3, 4). The translation sits at offsets 3, 7 and 11; a fourth row is skipped.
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

PoseSource ReadPoses(py::handle obj, const std::string& what, const PoseRules& rules) {
  const bool batch_allowed = rules.batch_allowed;
  PoseSource s;
  // Only a tuple of length 2 means (R, T). A list of two matrices goes to the other branch and is
  // read as one array, a batch of two.
  if (py::isinstance<py::tuple>(obj) && py::len(obj) == 2) {
    const py::tuple rt = py::reinterpret_borrow<py::tuple>(obj);
    s.form = PoseSource::RotationTranslation;
    s.first = AsReals(rt[0], what + " rotation");
    s.second = AsReals(rt[1], what + " translation");
    const bool single = s.first.ndim() == 2 && s.second.ndim() == 1;
    const bool many = s.first.ndim() == 3 && s.second.ndim() == 2;
    // This is -1 for a scalar R. The test below relies on its order: single or many must hold
    // before a shape is looked up with this index.
    const py::ssize_t last = s.first.ndim() - 1;
    if (!(single || many) || s.first.shape(last) != 3 || s.first.shape(last - 1) != 3 ||
        s.second.shape(s.second.ndim() - 1) != 3 || (many && s.first.shape(0) != s.second.shape(0)))
      Refuse(what + ": (R, T) takes R of shape (3, 3) and T of (3,), or (N, 3, 3) and (N, 3); got " +
             ShapeText(s.first) + " and " + ShapeText(s.second));
    s.batch = many;
  } else {
    s.first = AsReals(obj, what);
    const py::ssize_t nd = s.first.ndim();
    // The dimension count is tested first, so nd - 1 and nd - 2 are valid where they are used. The
    // last axis, 4 or 7, tells the two families apart, and a shape cannot match both.
    const bool shaped = (nd == 2 || nd == 3) && s.first.shape(nd - 1) == 4 &&
                        (s.first.shape(nd - 2) == 4 || s.first.shape(nd - 2) == 3);
    const bool seven = (nd == 1 || nd == 2) && s.first.shape(nd - 1) == 7;
    // Comes before the test for a missing order, because asking for an order would not help here:
    // a single query does not take this form at all.
    if (seven && !batch_allowed)
      Refuse(what + ": one query takes " + kPoseForms + "; proximity.pose(quaternion=..., translation=..., "
             "order=...) makes one from a quaternion, got shape " + ShapeText(s.first));
    if (seven && rules.order == QuaternionOrder::None)
      Refuse(what + ": a pose of " + kQuaternionForm + ", needs order='wxyz' ([tx, ty, tz, qw, qx, qy, qz]) or "
             "order='xyzw' ([tx, ty, tz, qx, qy, qz, qw]); got shape " + ShapeText(s.first) + " and no order");
    if (!shaped && !seven)
      Refuse(what + ": a pose is " + kPoseForms + (batch_allowed ? std::string(", or ") + kQuaternionForm +
             " with order=; and a batch N of them" : std::string()) + "; got shape " + ShapeText(s.first));
    // The extra leading axis makes a batch, not the number of poses: shape (1, 7) is a batch of
    // one.
    s.batch = seven ? nd == 2 : nd == 3;
    if (seven) {
      // Made into [R | T] matrices once, so the queries read every form alike.
      const py::ssize_t n = s.batch ? s.first.shape(0) : 1;
      RealArray matrices({n, py::ssize_t{3}, py::ssize_t{4}});
      const double* in = s.first.data();
      double* out = matrices.mutable_data();
      for (py::ssize_t i = 0; i < n; ++i) {
        const double* p = in + 7 * i;
        // The seven numbers are the translation, p[0] to p[2], followed by the quaternion at p +
        // 3.
        const Mat3 R = QuaternionRotation(p + 3, rules.order, Indexed(what, s.batch, static_cast<std::size_t>(i)));
        for (int r = 0; r < 3; ++r) {
          // Pose i fills 12 numbers in rows of four. For i = 1 these are out[12] to out[23], with
          // the translation at 15, 19 and 23.
          for (int c = 0; c < 3; ++c) out[12 * i + 4 * r + c] = R.e[r][c];
          out[12 * i + 4 * r + 3] = p[r];
        }
      }
      // The source now owns the matrices in place of the input. Their first axis is still the
      // number of poses, so the count below holds, and the stride of 12 keeps them out of the
      // bottom-row check.
      s.first = matrices;
      s.stride = 12;
    } else {
      // 4 numbers per row times the rows: 16 for (4, 4), 12 for (3, 4).
      s.stride = static_cast<std::size_t>(4 * s.first.shape(nd - 2));
    }
  }
  if (s.batch && !batch_allowed)
    Refuse(what + ": one pose expected (" + kPoseForms + "), got shape " + ShapeText(s.first) +
           "; the *_many functions take batches");
  s.count = s.batch ? static_cast<std::size_t>(s.first.shape(0)) : 1;
  // Taken only now, as first may have been replaced above. The pointers lead into the arrays held
  // by first and second, so they are valid as long as those arrays are kept alive.
  s.m = s.first.data();
  if (s.form == PoseSource::RotationTranslation) s.t = s.second.data();
  if (s.form == PoseSource::Matrix && s.stride == 16) {
    // The queries take R and T only; a bottom row other than 0 0 0 1 means the matrix is not a pose.
    for (std::size_t i = 0; i < s.count; ++i) {
      // Skips the three rows of [R | T] to reach the fourth. The comparison is exact, without a
      // tolerance, and a NaN fails it.
      const double* row = s.m + 16 * i + 12;
      if (!(row[0] == 0 && row[1] == 0 && row[2] == 0 && row[3] == 1))
        Refuse(Indexed(what, s.batch, i) + ": the bottom row of a (4, 4) pose must be 0 0 0 1, got " +
               RealText(row[0]) + " " + RealText(row[1]) + " " + RealText(row[2]) + " " + RealText(row[3]));
    }
  }
  if (rules.check) {
    // A scaled, skewed or mirrored matrix is answered as if it were a rotation, in the wrong units;
    // refused unless the caller says otherwise. A NaN error (a NaN in R) is refused as well.
    for (std::size_t i = 0; i < s.count; ++i) {
      Mat3 R;
      Vec3 T;
      // Goes through Read, so the matrix judged is the one the queries will get, whichever form it
      // came in.
      s.Read(i, R, T);
      const double error = pqp::RotationError(R);
      if (!(error <= pqp::kRotationTolerance))
        Refuse(Indexed(what, s.batch, i) + ": the rotation is not rigid: its error " + RealText(error) +
               " (the largest of |R^T R - I| and |det R - 1|) is above " + ToleranceText() +
               "; a scaled, skewed or mirrored matrix gives answers in the wrong units; check=False takes it "
               "as given");
    }
  }
  return s;
}

// The single side of a batch is repeated into each pair here, so the result needs no broadcasting
// rule of its own.
std::vector<PosePair> PoseBatch::Pack() const {
  std::vector<PosePair> poses(count);
  for (std::size_t i = 0; i < count; ++i) {
    a.Read(i, poses[i].R1, poses[i].T1);
    b.Read(i, poses[i].R2, poses[i].T2);
  }
  return poses;
}

// A single pose on either side is used for every pose of the other, as numpy broadcasts.
PoseBatch ReadPoseBatch(py::handle poses_a, py::handle poses_b, bool check, const py::object& order) {
  PoseRules rules;
  rules.batch_allowed = true;
  rules.check = check;
  rules.order = ReadQuaternionOrder(order);
  // Braced initialisers are evaluated left to right, so when both arguments are wrong, the message
  // is about poses_a.
  PoseBatch batch{ReadPoses(poses_a, "poses_a", rules), ReadPoses(poses_b, "poses_b", rules)};
  if (batch.a.batch && batch.b.batch && batch.a.count != batch.b.count)
    Refuse("poses_a holds " + std::to_string(batch.a.count) + " poses and poses_b " + std::to_string(batch.b.count) +
           ": a batch pairs them one to one");
  // A single pose against a batch of 5 gives 5, and two single poses give 1. A batch of one does
  // not stretch: paired with a batch of 5 it was refused above.
  batch.count = batch.a.batch ? batch.a.count : batch.b.count;
  return batch;
}

int CheckThreads(int threads) {
  if (threads < 0) Refuse("threads: expected 0 (every core) or a positive count, got " + std::to_string(threads));
  return threads;
}

std::int32_t CheckMaxPairs(long long max_pairs) {
  // The parameter is wider than the result, so a limit above 2147483647 is refused here instead of
  // wrapping in the cast.
  if (max_pairs < 0 || max_pairs > std::numeric_limits<std::int32_t>::max())
    Refuse("max_pairs: expected 0 (every pair) or a positive limit, got " + std::to_string(max_pairs));
  return static_cast<std::int32_t>(max_pairs);
}

double CheckClearance(double d) {
  // Written as a negation so that NaN, which fails every comparison, is refused along with
  // negative numbers; infinity passes.
  if (!(d >= 0)) Refuse("clearance: expected a number >= 0, got " + RealText(d));
  return d;
}

double CheckTolerance(double tol, const char* what) {
  // Refuses NaN by the same negated test; what names the argument in the message, as several
  // tolerances can share this check.
  if (!(tol >= 0)) Refuse(std::string(what) + ": expected a number >= 0, got " + RealText(tol));
  return tol;
}

}  // namespace proximity
