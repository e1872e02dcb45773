// The queries for Python: each checks its arguments with the GIL held, then runs with the GIL
// released on a private copy of its inputs, so Python threads query in parallel and a caller's
// arrays are never read mid-change.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "pqp/pqp.h"

namespace proximity {

using pqp::DistanceCache;
using pqp::Mat3;
using pqp::PosePair;
using pqp::Vec3;

namespace {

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
    pqp::CollideBatch(*a.model, *b.model, poses.data(), poses.size(), pqp::CollideRequest{limit}, out, options);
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
  const pqp::DistanceRequest request{CheckTolerance(rel_tol, "rel_tol"), CheckTolerance(abs_tol, "abs_tol")};
  pqp::BatchOptions options;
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
    pqp::DistanceBatch(*a.model, *b.model, poses.data(), poses.size(), request, answers.data(), options);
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

}  // namespace

void BindQueries(py::module_& m) {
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
}

}  // namespace proximity
