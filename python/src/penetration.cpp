// Penetration depth for Python: penetration() at one pose and penetration_many() over pose arrays,
// both the C++ library's answers bit for bit.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "convert.h"
#include "pqp/pqp.h"

namespace proximity {

namespace {

using pqp::Mat3;
using pqp::PenetrationCase;
using pqp::PenetrationResult;
using pqp::PosePair;
using pqp::Vec3;

// Turns Python arguments into calls of the penetration query and its answers back into Python
// objects. Both entry points check their arguments with the GIL held, poses and numbers first and
// the closedness of the two meshes last, so a bad argument is refused before any search starts.
// Only the packing of poses and the library call run with the GIL released. The single query hands
// back the library's own result struct, exposed through read-only properties, while the batch
// collects its results in a vector and then spreads them over one numpy array per field.
const char* CaseName(PenetrationCase state) {
  switch (state) {
    case PenetrationCase::Apart:
      return "apart";
    case PenetrationCase::Intersecting:
      return "intersecting";
    case PenetrationCase::FirstInsideSecond:
      return "a_inside_b";
    case PenetrationCase::SecondInsideFirst:
      return "b_inside_a";
    default:
      return "undefined";
  }
}

// The closedness check of a mesh's model, or a ValueError naming the argument and why.
pqp::ClosedMesh ClosedOf(const Mesh& mesh, const char* what) {
  // Built afresh on every call, without reading or filling the structure kept in mesh.closed. A
  // batch therefore pays for one check per mesh, not one per pose.
  pqp::ClosedMesh closed;
  if (pqp::CheckClosed(closed, *mesh.model) != pqp::ResultCode::Ok)
    Refuse(std::string(what) + ": the mesh is " + closed.Reason());
  return closed;
}

double CheckPenetrationTolerance(double tolerance) {
  // Written as !(tolerance > 0) because every comparison with NaN is false: NaN is refused here
  // together with 0 and negative lengths. Infinity passes the first test and is stopped by the
  // second.
  if (!(tolerance > 0) || !std::isfinite(tolerance))
    Refuse("tolerance: expected a finite length above 0, got " + RealText(tolerance));
  return tolerance;
}

// Meshes arrive as pointers so that an instance without a C++ object behind it can be refused
// under its argument's name.
const Mesh& MeshOf(const Mesh* mesh, const char* what) { return Initialised(mesh, what, "Mesh"); }

// Only check is changed in the pose rules, and index 0 is read from each source, so this is the
// one-pose counterpart of PenetrationMany with the same checks in nearly the same order.
PenetrationResult Penetration(const Mesh* a_in, py::handle pose_a, const Mesh* b_in, py::handle pose_b,
                              double tolerance, bool check) {
  const Mesh& a = MeshOf(a_in, "a");
  const Mesh& b = MeshOf(b_in, "b");
  PoseRules rules;
  rules.check = check;
  const PoseSource sa = ReadPoses(pose_a, "pose_a", rules);
  const PoseSource sb = ReadPoses(pose_b, "pose_b", rules);
  const double tol = CheckPenetrationTolerance(tolerance);
  const pqp::ClosedMesh closed_a = ClosedOf(a, "a");
  const pqp::ClosedMesh closed_b = ClosedOf(b, "b");
  Mat3 R1, R2;
  Vec3 T1, T2;
  // The poses are read into locals while the GIL is still held, so the block below touches no
  // Python object.
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  PenetrationResult r;
  {
    py::gil_scoped_release nogil;
    // A fresh cache per call: no answer depends on an earlier call, and threads querying at the
    // same time share no search state.
    pqp::PenetrationCache cache;
    pqp::QueryPenetration(r, R1, T1, *a.model, closed_a, R2, T2, *b.model, closed_b, tol, cache);
  }
  return r;
}

// The answers keep the order of the poses: answers[i] belongs to pose pair i and becomes row i of
// every array and item i of the state list.
py::dict PenetrationMany(const Mesh* a_in, py::handle poses_a, const Mesh* b_in, py::handle poses_b, double tolerance,
                         long long chain_length, int threads, bool check, const py::object& order) {
  const Mesh& a = MeshOf(a_in, "a");
  const Mesh& b = MeshOf(b_in, "b");
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b, check, order);
  const double tol = CheckPenetrationTolerance(tolerance);
  // Tested before the cast to an unsigned type, where -1 would turn into the largest std::size_t,
  // a run longer than any batch. 0 is accepted and passed on as it is.
  if (chain_length < 0) Refuse("chain_length: expected 0 or more, got " + std::to_string(chain_length));
  pqp::BatchOptions options;
  options.chain_length = static_cast<std::size_t>(chain_length);
  options.threads = CheckThreads(threads);
  const pqp::ClosedMesh closed_a = ClosedOf(a, "a");
  const pqp::ClosedMesh closed_b = ClosedOf(b, "b");

  const auto n = static_cast<py::ssize_t>(batch.count);
  // Sized before the GIL is released, since the library writes through the bare pointer. With no
  // poses the vector is empty and every array below has 0 rows.
  std::vector<PenetrationResult> answers(batch.count);
  {
    py::gil_scoped_release nogil;
    // Packing runs without the GIL, so it must work from what ReadPoseBatch has already taken out
    // of the Python arguments.
    const std::vector<PosePair> poses = batch.Pack();
    pqp::PenetrationBatch(*a.model, closed_a, *b.model, closed_b, poses.data(), poses.size(), tol, answers.data(),
                          options);
  }
  // Numpy arrays can only be made with the GIL held, hence after the block. Their memory starts
  // uninitialised, so the loop below has to write every element of every row.
  py::array_t<double> signed_distance(n), lower(n), upper(n);
  py::array_t<double> point_a({n, py::ssize_t(3)}), point_b({n, py::ssize_t(3)}), local_a({n, py::ssize_t(3)}),
      local_b({n, py::ssize_t(3)}), direction({n, py::ssize_t(3)});
  py::array_t<std::int32_t> face_a(n), face_b(n), deepest(n);
  py::array_t<bool> converged(n);
  py::list state;
  // Writes one vector as row i. The arrays are freshly made in C order, so the three columns of a
  // row lie side by side: row 2 is elements 6, 7 and 8.
  const auto put = [](py::array_t<double>& out, py::ssize_t i, const Vec3& v) {
    double* row = out.mutable_data(i, 0);
    row[0] = v.x;
    row[1] = v.y;
    row[2] = v.z;
  };
  for (py::ssize_t i = 0; i < n; ++i) {
    const PenetrationResult& r = answers[static_cast<std::size_t>(i)];
    signed_distance.mutable_at(i) = r.signed_distance;
    lower.mutable_at(i) = r.lower;
    upper.mutable_at(i) = r.upper;
    converged.mutable_at(i) = r.converged;
    // The naming changes here: 1 in the library's fields is mesh a and 2 is mesh b, and the _model
    // points are the witnesses in each mesh's own coordinates.
    put(point_a, i, r.point1);
    put(point_b, i, r.point2);
    put(local_a, i, r.point1_model);
    put(local_b, i, r.point2_model);
    put(direction, i, r.direction);
    face_a.mutable_at(i) = r.id1;
    face_b.mutable_at(i) = r.id2;
    deepest.mutable_at(i) = r.deepest;
    // Appending creates Python strings, another reason for this loop to run with the GIL held.
    state.append(CaseName(r.state));
  }
  py::dict out;
  out["signed_distance"] = signed_distance;
  out["lower"] = lower;
  out["upper"] = upper;
  out["converged"] = converged;
  out["state"] = state;
  out["deepest"] = deepest;
  out["point_a"] = point_a;
  out["point_b"] = point_b;
  out["local_a"] = local_a;
  out["local_b"] = local_b;
  out["face_a"] = face_a;
  out["face_b"] = face_b;
  out["direction"] = direction;
  return out;
}

}  // namespace

// The result class is registered before the functions, so that pybind11 can name the Python type
// in the signature it generates for penetration().
void BindPenetration(py::module_& m) {
  using R = PenetrationResult;
  // An instance made by __new__ alone holds no answer: every use refuses it.
  const auto pr = [](const R* r) -> const R& { return Initialised(r, "self", "PenetrationResult"); };
  // No constructor is bound, so calling the class from Python raises a TypeError. It has no
  // equality or pickling either, unlike the results of the distance and clearance queries.
  py::class_<R>(m, "PenetrationResult",
                "The answer of penetration(): signed_distance (the distance apart, minus the penetration depth "
                "where the meshes overlap) in the certified interval [lower, upper]; deepest is 1 or 2 for the "
                "mesh (a or b) that holds the deepest point, 0 apart; point_a and point_b the witnesses in the "
                "world, local_a and local_b in a's and b's own coordinates, on the faces face_a and face_b; "
                "direction the unit vector from the deepest point to its closest point on the other surface.")
      .def_property_readonly("state",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               // The same strings as in the batch's state list, so callers can
                               // treat both forms alike.
                               return CaseName(r.state);
                             })
      .def_property_readonly("signed_distance",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.signed_distance;
                             })
      .def_property_readonly("lower",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.lower;
                             })
      .def_property_readonly("upper",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.upper;
                             })
      .def_property_readonly("converged",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.converged;
                             })
      .def_property_readonly("deepest",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               // The cast gives Python a plain int whatever integer type the field
                               // has.
                               return static_cast<int>(r.deepest);
                             })
      .def_property_readonly("point_a",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return VecArray(r.point1);
                             })
      .def_property_readonly("point_b",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return VecArray(r.point2);
                             })
      .def_property_readonly("local_a",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return VecArray(r.point1_model);
                             })
      .def_property_readonly("local_b",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return VecArray(r.point2_model);
                             })
      .def_property_readonly("face_a",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.id1;
                             })
      .def_property_readonly("face_b",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.id2;
                             })
      .def_property_readonly("direction",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return VecArray(r.direction);
                             })
      .def_property_readonly("pieces",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               // pieces and point_queries are available on the single result only:
                               // the dict of penetration_many() does not carry them.
                               return r.pieces;
                             })
      .def_property_readonly("point_queries",
                             [pr](const R* self) {
                               const R& r = pr(self);
                               return r.point_queries;
                             })
      .def("__repr__", [pr](const R* self) {
        // Leaves out the points, the faces and converged, so two results with the same text may
        // still differ.
        const R& r = pr(self);
        return std::string("PenetrationResult(state='") + CaseName(r.state) +
               "', signed_distance=" + RealText(r.signed_distance) + ", lower=" + RealText(r.lower) +
               ", upper=" + RealText(r.upper) + ", deepest=" + std::to_string(r.deepest) + ")";
      });
  // none(false) makes pybind11 reject None with a TypeError; otherwise None would reach the
  // function as a null pointer.
  const auto mesh = [](const char* name) { return py::arg(name).none(false); };
  // The tolerance is keyword-only and has no default, so every caller has to choose one.
  m.def("penetration", &Penetration, mesh("a"), py::arg("pose_a"), mesh("b"), py::arg("pose_b"), py::kw_only(),
        py::arg("tolerance"), py::arg("check") = true,
        "The signed distance of the closed meshes a and b at their poses, certified: apart, the distance (as "
        "distance() gives it); overlapping or one inside the other, minus the penetration depth, the largest "
        "distance from a point of either surface inside the other mesh to that mesh's surface. The true value "
        "lies in [lower, upper], upper - lower <= tolerance (a length above 0) when converged; near first touch "
        "the search may meet its budget of pieces first, and then says so (converged false) with a wider "
        "interval that still holds the true value. A mesh that is not closed is a "
        "ValueError saying why.");
  // As an example of the runs, chain_length=3 over 7 poses gives poses 0 to 2, 3 to 5 and 6 alone.
  // The default of 1 makes each pose a run of its own.
  m.def("penetration_many", &PenetrationMany, mesh("a"), py::arg("poses_a"), mesh("b"), py::arg("poses_b"),
        py::kw_only(), py::arg("tolerance"), py::arg("chain_length") = 1, py::arg("threads") = 0,
        py::arg("check") = true, py::arg("order") = py::none(),
        "Per pose pair, penetration()'s answer, as a dict of arrays: signed_distance, lower, upper, converged "
        "(N,), state "
        "(a list of N strings), deepest, face_a, face_b (N,) int32, point_a, point_b, local_a, local_b, "
        "direction (N, 3). chain_length k > 1 cuts the poses into runs of k that each carry the last witness "
        "from pose to pose, as along a trajectory. The same bits at every thread count.");
}

}  // namespace proximity
