// Meshes for Python: from numpy arrays or OBJ files, with their arrays kept for the properties and
// for pickling; and the distance queries' warm start.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"

namespace proximity {

using pqp::DistanceCache;
using pqp::Vec3;

namespace {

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

}  // namespace

void BindMeshes(py::module_& m) {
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
}

}  // namespace proximity
