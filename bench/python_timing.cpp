// The C++ side of bench/python_bench.py's comparisons, as an extension of its own: the same library
// build and the same conversions as the proximity module, called from C++ with the GIL released, on
// the module's own Mesh objects. Built with the benchmarks only; the package never carries it.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "convert.h"
#include "pqp/pqp.h"

namespace py = pybind11;

using proximity::CheckMaxPairs;
using proximity::CheckThreads;
using proximity::Mesh;
using proximity::PoseBatch;
using proximity::PoseSource;
using proximity::ReadPoseBatch;
using proximity::ReadPoses;
using proximity::Refuse;
using pqp::Mat3;
using pqp::PosePair;
using pqp::PQP_Model;
using pqp::Vec3;

namespace {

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
  pqp::CollideBatch(*a.model, *b.model, poses.data(), poses.size(), pqp::CollideRequest{limit}, counts.data(), options);
  return SecondsSince(start);
}

// Seconds per Scene::Collide(CollideMode::Any) call on a scene of meshes[i] at poses[i], every object
// moving, as CollisionManager builds it; and the answer, which the caller holds against the manager's.
py::tuple SceneCollideSeconds(const std::vector<const Mesh*>& meshes, py::handle poses, long long repeats) {
  const PoseSource source = ReadPoses(poses, "poses", true);
  if (source.count != meshes.size()) Refuse("poses: one per mesh");
  if (repeats < 1) Refuse("repeats: expected 1 or more");
  pqp::Scene scene;
  for (std::size_t i = 0; i < meshes.size(); ++i) {
    pqp::ObjectOptions options;
    source.Read(i, options.pose.R, options.pose.T);
    scene.Add(std::to_string(i), meshes[i]->model, options);
  }
  bool colliding = false;
  double seconds = 0;
  {
    py::gil_scoped_release nogil;
    const Clock::time_point start = Clock::now();
    for (long long i = 0; i < repeats; ++i) colliding = scene.Collide(pqp::CollideMode::Any).colliding;
    seconds = SecondsSince(start) / static_cast<double>(repeats);
  }
  return py::make_tuple(seconds, colliding);
}

}  // namespace

PYBIND11_MODULE(proximity_timing, m) {
  m.doc() = "The C++ side of the Python benchmark's comparisons.";
  // The Mesh type is the module's: registered once, by proximity._proximity.
  py::module_::import("proximity._proximity");
  m.def("collide_seconds", &CollideSeconds, py::arg("a"), py::arg("pose_a"), py::arg("b"), py::arg("pose_b"),
        py::arg("repeats"), "Seconds per QueryCollision call, averaged over `repeats` calls in C++.");
  m.def("build_seconds", &BuildSeconds, py::arg("mesh"), "Seconds BuildModel takes on the mesh's arrays.");
  m.def("collide_batch_seconds", &CollideBatchSeconds, py::arg("a"), py::arg("poses_a"), py::arg("b"),
        py::arg("poses_b"), py::arg("max_pairs") = 0, py::arg("threads") = 0,
        "Seconds CollideBatch takes on the packed poses (packing not timed).");
  m.def("scene_collide_seconds", &SceneCollideSeconds, py::arg("meshes"), py::arg("poses"), py::arg("repeats"),
        "(seconds per Scene::Collide(Any) call, colliding) on a scene of every mesh at its pose, all moving.");
}
