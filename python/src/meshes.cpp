// Meshes for Python: from numpy arrays, OBJ files or mesh files of any format LoadMesh reads, with their arrays kept for the properties and
// for pickling; and the distance queries' warm start.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "mesh/load_mesh.h"
#include "mesh/obj_model.h"
#include "mesh/polygons.h"
#include "pqp/pqp.h"

namespace proximity {

using pqp::DistanceCache;
using pqp::Vec3;

namespace {

// Going through os.fsencode lets str, bytes and path-like objects all work, and turns a str into
// the bytes Python's own open() would use. The result can hold a NUL byte, which c_str() would cut
// the name at, so both readers search for one before they use the name.
std::string FileSystemBytes(const py::object& path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// PyErr_SetFromErrnoWithFilenameObject reads the C errno, so the code saved by OpenError is put
// back first; calls made in between may have changed it. Python picks the subclass from the
// number, for example FileNotFoundError for ENOENT. This needs the GIL, so callers wait until
// their nogil block has ended.
[[noreturn]] void RaiseOSError(int error, const py::object& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// The errno that opening `name` for reading gives (0: it opens), found without blocking: a FIFO is
// not opened here, since opening its read end waits for a writer, and a writer that saw this open and
// its close would lose the file. The reader's own open then reports any failure of a FIFO.
int OpenError(const std::string& name) {
  struct stat info;
  // stat follows symbolic links, so a link to a FIFO is recognised as a FIFO below, and a dangling
  // link gives its ENOENT here.
  if (::stat(name.c_str(), &info) != 0) return errno;
  if (S_ISFIFO(info.st_mode)) return 0;
  // O_NONBLOCK keeps the probe from waiting if the name has become a FIFO since the stat, and
  // O_CLOEXEC keeps the descriptor out of a program that another thread starts in the meantime.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

enum class Placement { AsWritten, Viewer };

// The type is tested before the cast, so a placement that is not a str gets the same ValueError as
// a wrong word, with its repr, instead of a cast error. Refuse does not return, so the function
// needs no return after it.
Placement ReadPlacement(const py::object& placement) {
  if (placement.is_none()) return Placement::AsWritten;
  if (py::isinstance<py::str>(placement) && placement.cast<std::string>() == "viewer") return Placement::Viewer;
  Refuse("placement: expected None (coordinates as written) or 'viewer' (the viewer's placement), got " +
         py::repr(placement).cast<std::string>());
}

// Arguments are checked first, then the file is read without the GIL, its vertices are checked and
// scaled, its faces become triangles, and the numpy arrays are copied out. Last, the mesh takes
// over the reader's own hierarchy where that matches the arrays, or gets a new one built from
// them.
Mesh MeshFromObj(const py::object& path, const py::object& placement_in, std::optional<double> scale,
                 std::optional<bool> triangulate_in, const py::object& raw) {
  // Every value but None is refused, raw=False included, so passing the argument at all is an
  // error.
  if (!raw.is_none())
    Refuse("raw: from_obj reads coordinates as written unless placement='viewer' is given; drop raw=True, and "
           "write placement='viewer' where raw=False was meant");
  const Placement placement = ReadPlacement(placement_in);
  const std::string name = FileSystemBytes(path);
  // As open() refuses it: the C library would read the file named by the part before the NUL.
  if (name.find('\0') != std::string::npos) Refuse("embedded null byte");
  // An omitted scale passes. Zero, negative numbers, infinities and NaN are all refused before the
  // file is touched.
  if (scale.has_value() && !(std::isfinite(*scale) && *scale > 0))
    Refuse("scale: expected a finite number above 0, got " + RealText(*scale));
  // The viewer's reading takes each face's first three corners; any other reading fans them all.
  const bool triangulate = triangulate_in.value_or(placement == Placement::AsWritten);

  pqp::mesh::ObjReadOptions options;
  // The two modes treat scale differently. In Placed mode the reader gets it, to use in place of
  // the default and of the file's own scale line. In Raw mode it is withheld from the reader and
  // applied below, after the coordinates as written have been found finite.
  options.mode = placement == Placement::Viewer ? pqp::mesh::ObjReadMode::Placed : pqp::mesh::ObjReadMode::Raw;
  if (placement == Placement::Viewer) options.scale = scale;
  std::shared_ptr<pqp::mesh::ObjModel> obj;
  std::string error;
  // The outcome of the read is carried out of the nogil block in plain C++ values (open_error,
  // error, obj), because raising a Python exception needs the GIL back.
  int open_error = 0;
  {
    // Released before the file is opened: a FIFO's open waits for its writer, which may be another
    // Python thread of this program.
    py::gil_scoped_release nogil;
    open_error = OpenError(name);
    if (open_error == 0) {
      try {
        // If the constructor throws, obj stays null, and that is what marks a failed read below.
        // An exception other than ObjError passes through, and the GIL is taken again as the block
        // unwinds.
        obj = std::make_shared<pqp::mesh::ObjModel>(name.c_str(), options);
      } catch (const pqp::mesh::ObjError& e) {
        error = e.what();
      }
    }
  }
  // The reader says only that it could not open the file; the OSError says why, with errno.
  if (open_error != 0) RaiseOSError(open_error, path);
  // This test follows the one on open_error because obj is null in that case too, with an empty
  // error text.
  if (!obj) Refuse(error);

  // A read as written keeps every number as the file has it; the queries need finite ones.
  for (std::size_t k = 0; k < obj->vertices.size(); ++k)
    if (!std::isfinite(obj->vertices[k].x) || !std::isfinite(obj->vertices[k].y) || !std::isfinite(obj->vertices[k].z))
      Refuse(py::module_::import("os").attr("fsdecode")(path).cast<std::string>() + ": vertex " +
             std::to_string(k + 1) + " is not finite");
  // The count is taken now because face_vertices is emptied further down, while the number is
  // still needed to choose the model and to word the warning.
  const std::size_t polygons = pqp::mesh::CountPolygons(obj->face_vertices);
  // With placement='viewer' the reader has already used the scale, so multiplying here as well
  // would apply it twice.
  const bool scaled = placement == Placement::AsWritten && scale.has_value();
  if (scaled)
    for (Vec3& v : obj->vertices) {
      // For example, a coordinate of 1e300 with scale=1e10 would be 1e310, above float64's limit
      // of about 1.8e308, so it becomes infinite and the mesh is refused.
      v = Vec3{v.x * *scale, v.y * *scale, v.z * *scale};
      // A finite coordinate times a large scale can overflow.
      if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
        Refuse("scale: " + RealText(*scale) + " takes a vertex of the file beyond the range of float64");
    }

  std::vector<std::int32_t> faces;
  std::vector<std::int32_t> face_of_triangle;
  if (triangulate) {
    // A face of n corners gives n − 2 triangles, all carrying that face's index. A quad followed
    // by a triangle gives three triangles and the map 0, 0, 1.
    pqp::mesh::FannedFaces fanned = pqp::mesh::FanFaces(obj->face_vertices);
    faces = std::move(fanned.corners);
    face_of_triangle = std::move(fanned.face_of_triangle);
  } else {
    const std::size_t m = obj->face_vertices.size();
    faces.resize(3 * m);
    face_of_triangle.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
      // OBJ corners count from 1 and the arrays from 0, hence the − 1. Face k fills places 3k to
      // 3k + 2, so a quad 5 6 7 8 stored as face 2 puts 4, 5, 6 at places 6, 7, 8 and its fourth
      // corner is left out.
      for (int c = 0; c < 3; ++c) faces[3 * k + c] = obj->face_vertices[k][c] - 1;
      face_of_triangle[k] = static_cast<std::int32_t>(k);
    }
  }
  // From here on m counts triangles, not faces of the file: a single fanned quad gives m = 2.
  const std::size_t m = face_of_triangle.size();
  Mesh mesh;
  // The vertex list is read as one run of doubles starting at the first x, which relies on Vec3
  // being three doubles with no padding. The copy comes after the scaling, so the array holds the
  // scaled coordinates.
  mesh.vertices = ReadOnlyCopy(&obj->vertices[0].x, static_cast<py::ssize_t>(obj->vertices.size()), 3);
  mesh.faces = ReadOnlyCopy(faces.data(), static_cast<py::ssize_t>(m), 3);
  // ReadOnlyCopy makes two-dimensional arrays, so the map is first (m, 1) and then reshaped to
  // (m,). The reshaped array is a view, and numpy gives a view of a read-only array the same
  // read-only flag.
  mesh.face_of_triangle = ReadOnlyCopy(face_of_triangle.data(), static_cast<py::ssize_t>(m), 1)
                              .attr("reshape")(static_cast<py::ssize_t>(m))
                              .cast<IndexArray>();
  mesh.bounds = BoundsOf(mesh.vertices.data(), mesh.faces.data(), m);
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity. It
  // matters because obj may live on as the mesh's model, and the arrays already hold what is
  // needed. These lines have to stay after the copies above.
  std::vector<Vec3>().swap(obj->vertices);
  std::vector<Vec3>().swap(obj->normals);
  std::vector<std::vector<std::int32_t>>().swap(obj->face_vertices);
  std::vector<std::vector<std::int32_t>>().swap(obj->face_normals);
  // The reader's model can be kept when its coordinates and triangles equal the arrays'. A scale
  // applied here rules it out, since that model holds the unscaled numbers. So does fanning a file
  // with larger faces: for one quad the reader has one triangle and the arrays have two. With no
  // larger faces, fanning changes nothing and the model is kept.
  if (!scaled && (polygons == 0 || !triangulate)) {
    // The reader's own model: one triangle a face, the face's first three corners, id the face's
    // index, the same triangles and ids BuildModel gives the arrays.
    mesh.model = std::move(obj);
  } else {
    // The reader's hierarchy is dropped before the new one is built, so the two are not in memory
    // together.
    obj.reset();
    auto model = std::make_shared<pqp::PQP_Model>();
    // The model is built while still private to this function and handed to the mesh as const
    // afterwards. If the build fails, the exception leaves before any mesh is returned.
    BuildInto(*model, mesh);
    mesh.model = std::move(model);
  }
  // A caller who passed triangulate=False asked for the cut and gets no warning; it is for those
  // who got it through placement='viewer' alone.
  if (polygons > 0 && !triangulate && !triangulate_in.has_value()) {
    const std::string shown = py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
    const std::string message = shown + ": " + std::to_string(polygons) +
                                " faces of more than three corners read as their first three corners only, as "
                                "the viewer reads them; triangulate=True fans them into triangles";
    // PyErr_WarnEx returns nonzero when the warning filters turn the warning into an exception.
    // That exception is then passed on and the finished mesh is discarded.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
  }
  return mesh;
}

// The match is exact and case-sensitive, so 'Auto' is refused.
pqp::mesh::MeshBackend ReadBackend(const std::string& backend) {
  if (backend == "auto") return pqp::mesh::MeshBackend::Auto;
  if (backend == "assimp") return pqp::mesh::MeshBackend::Assimp;
  Refuse("backend: expected 'auto' (this project's reader for the format, Assimp for the rest) or 'assimp', got '" +
         backend + "'");
}

// A mesh file read by LoadMesh, with the GIL released: a large binary STL takes a while, and other
// Python threads run meanwhile. Errors as from_obj raises them: OSError (with errno) for a file that
// does not open, ValueError naming the file and the place for one that cannot be read.
pqp::mesh::LoadedMesh ReadMeshFile(const py::object& path, std::optional<double> scale, bool weld,
                                   pqp::mesh::MeshBackend backend) {
  // The name is turned into a C++ string while the GIL is held, since the block below may not
  // touch path.
  const std::string name = FileSystemBytes(path);
  if (name.find('\0') != std::string::npos) Refuse("embedded null byte");
  // The loader takes any finite scale but 0; a negative one would mirror the mesh, turning it inside out.
  if (scale.has_value() && !(std::isfinite(*scale) && *scale > 0))
    Refuse("scale: expected a finite number above 0, got " + RealText(*scale));
  pqp::mesh::LoadOptions options;
  options.backend = backend;
  options.weld = weld;
  // Unlike from_obj, the loader applies the scale itself, so callers of this function must not
  // multiply again.
  options.scale = scale;
  pqp::mesh::LoadedMesh read;
  std::string error;
  int open_error = 0;
  // LoadedMesh is returned by value and has no null state to mark a failure as obj does in
  // from_obj, so success is recorded separately, after LoadMesh has returned.
  bool loaded = false;
  {
    // Released before the file is opened, for the FIFO's sake as in from_obj.
    py::gil_scoped_release nogil;
    open_error = OpenError(name);
    if (open_error == 0) {
      try {
        read = pqp::mesh::LoadMesh(name, options);
        loaded = true;
      } catch (const pqp::mesh::MeshError& e) {
        // The text is copied because the exception object is gone once the handler ends, and
        // Refuse is called after that. Exceptions of other types are not turned into a ValueError
        // here.
        error = e.what();
      }
    }
  }
  if (open_error != 0) RaiseOSError(open_error, path);
  if (!loaded) Refuse(error);
  return read;
}

// The keys are what Python callers look up and are listed in load_mesh's docstring, so renaming
// one here breaks those callers and leaves the docstring wrong.
py::dict ReportDict(const pqp::mesh::MeshReport& report) {
  py::dict d;
  d["format"] = report.format;
  d["vertices"] = report.vertices;
  d["triangles"] = report.triangles;
  d["vertices_merged"] = report.vertices_merged;
  d["polygons"] = report.polygons;
  d["degenerate_faces"] = report.degenerate_faces;
  d["duplicate_faces"] = report.duplicate_faces;
  d["boundary_edges"] = report.boundary_edges;
  d["non_manifold_edges"] = report.non_manifold_edges;
  d["inconsistent_edges"] = report.inconsistent_edges;
  d["components"] = report.components;
  d["closed"] = report.closed;
  d["volume"] = report.volume;
  return d;
}

py::tuple LoadMeshFile(const py::object& path, bool weld, std::optional<double> scale, const std::string& backend) {
  // Reading the backend first means a misspelt one is reported even when the path is wrong as
  // well.
  const pqp::mesh::MeshBackend chosen = ReadBackend(backend);
  const pqp::mesh::LoadedMesh read = ReadMeshFile(path, scale, weld, chosen);
  // The loader's vectors are flat, three numbers to a vertex or triangle: 24 doubles are 8
  // vertices, and 36 indices are 12 triangles.
  const auto n = static_cast<py::ssize_t>(read.vertices.size() / 3);
  const auto m = static_cast<py::ssize_t>(read.triangles.size() / 3);
  // Arrays of the caller's own, writable: nothing else holds them.
  py::array_t<double, py::array::c_style> vertices({n, py::ssize_t{3}});
  py::array_t<std::int32_t, py::array::c_style> faces({m, py::ssize_t{3}});
  // The guards on this copy and the next keep memcpy from being given the null pointer that an
  // empty vector's data() may return, which is undefined even for zero bytes.
  if (n > 0) std::memcpy(vertices.mutable_data(), read.vertices.data(), sizeof(double) * read.vertices.size());
  if (m > 0) std::memcpy(faces.mutable_data(), read.triangles.data(), sizeof(std::int32_t) * read.triangles.size());
  return py::make_tuple(vertices, faces, ReportDict(read.report));
}

Mesh MeshFromFile(const py::object& path, std::optional<double> scale) {
  // Welding is fixed to on and the backend to Auto, so vertex_count can be lower than the number
  // of vertices in the file. An STL cube of 12 triangles stores 36 corners and ends up with 8
  // vertices.
  const pqp::mesh::LoadedMesh read = ReadMeshFile(path, scale, true, pqp::mesh::MeshBackend::Auto);
  const auto n = static_cast<py::ssize_t>(read.vertices.size() / 3);
  const auto m = static_cast<py::ssize_t>(read.triangles.size() / 3);
  Mesh mesh;
  mesh.vertices = ReadOnlyCopy(read.vertices.data(), n, 3);
  mesh.faces = ReadOnlyCopy(read.triangles.data(), m, 3);
  mesh.face_of_triangle =
      ReadOnlyCopy(read.face_of_triangle.data(), m, 1).attr("reshape")(m).cast<IndexArray>();
  mesh.bounds = BoundsOf(mesh.vertices.data(), mesh.faces.data(), static_cast<std::size_t>(m));
  // Built over the loaded triangles as the arrays' constructor builds them: triangle k with id k.
  auto model = std::make_shared<pqp::PQP_Model>();
  // BuildInto reads the mesh's arrays, so they have to be filled in before this call.
  BuildInto(*model, mesh);
  mesh.model = std::move(model);
  return mesh;
}

// A pickled face map: (m,) integers, each one a face index (0 or more).
IndexArray ReadFaceMap(py::handle obj, py::ssize_t m) {
  // ensure gives an empty handle instead of throwing when obj cannot become an array. The next
  // test checks for that first, before it asks for the dtype or shape.
  const py::array a = py::array::ensure(obj);
  // Only signed and unsigned integers pass. Floats and booleans are refused even when their values
  // are whole numbers.
  if (!a || (a.dtype().kind() != 'i' && a.dtype().kind() != 'u') || a.ndim() != 1 || a.shape(0) != m)
    Refuse("Mesh: a pickled face_of_triangle is (" + std::to_string(m) + ",) integers");
  // Widening every integer type to int64 leaves one type to range-check. A uint64 value of 2^63 or
  // more wraps to a negative number, so 2^64 − 1 becomes −1 and is refused by the id < 0 test
  // below.
  const auto ids = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
  std::vector<std::int32_t> out(static_cast<std::size_t>(m));
  for (py::ssize_t k = 0; k < m; ++k) {
    const std::int64_t id = ids.data()[k];
    // Each index must fit int32, the type of the stored map. It is not compared with m: the map
    // holds faces of the file, while m counts triangles.
    if (id < 0 || id > std::numeric_limits<std::int32_t>::max())
      Refuse("Mesh: a pickled face_of_triangle holds " + std::to_string(id) + ", not a face index");
    out[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(id);
  }
  return ReadOnlyCopy(out.data(), m, 1).attr("reshape")(m).cast<IndexArray>();
}

// The methods below reach their C++ object through these overloads, which raise a TypeError for an
// instance that was never initialised. The const and non-const versions for DistanceCache let the
// setters and reset change the cache, while the getters take it as const.
const Mesh& Self(const Mesh* mesh) { return Initialised(mesh, "self", "Mesh"); }
const DistanceCache& Self(const DistanceCache* cache) { return Initialised(cache, "self", "DistanceCache"); }
DistanceCache& Self(DistanceCache* cache) { return Initialised(cache, "self", "DistanceCache"); }

}  // namespace

void BindMeshes(py::module_& m) {
  m.def("load_mesh", &LoadMeshFile, py::arg("path"), py::arg("weld") = true, py::arg("scale") = py::none(),
        py::arg("backend") = "auto",
        "Reads a mesh file as written: (vertices (n, 3) float64, faces (m, 3) int32 indices from 0, report).\n\n"
        "STL (binary and ASCII), PLY (ASCII and binary), OFF, OBJ and glTF/GLB are read by this project's "
        "readers, chosen by the file's contents where they tell and else by its extension; any other format "
        "goes through Assimp where the build has it (backend='assimp' forces it for every file). Faces of more "
        "than three corners are fanned into triangles. weld=True merges vertices whose coordinates are "
        "bit-identical (STL stores each triangle's corners apart), nothing else. scale=s multiplies every "
        "coordinate by s after welding.\n\n"
        "report is a dict: format, vertices, triangles, vertices_merged, polygons, degenerate_faces, "
        "duplicate_faces, boundary_edges, non_manifold_edges, inconsistent_edges, components, closed (every "
        "edge used by exactly two triangles, traversed oppositely) and volume (of a closed mesh: positive with "
        "outward normals, negative inward; 0 when open).\n\n"
        "OSError when the file does not open; ValueError, naming the file and the line, element or byte, "
        "when it cannot be read.");
  // Every method takes its object by pointer and checks it (Self): an instance made by __new__, or
  // unpickled without its state, has no C++ object behind it.
  PickledByState(py::class_<DistanceCache>(m, "DistanceCache",
                            "The warm start of distance queries between one pair of meshes: the two triangles "
                            "(by their place in each mesh's hierarchy) whose distance seeds the next search. "
                            "distance() updates it in place.")
      .def(py::init([](std::int32_t tri_a, std::int32_t tri_b) {
             // The two numbers are stored as given. No mesh is known here, so they cannot be
             // checked against a triangle count.
             return DistanceCache{tri_a, tri_b};
           }),
           py::arg("tri_a") = 0, py::arg("tri_b") = 0)
      .def_property(
          "tri_a", [](const DistanceCache* c) { return Self(c).first_tri; },
          [](DistanceCache* c, std::int32_t v) { Self(c).first_tri = v; })
      .def_property(
          "tri_b", [](const DistanceCache* c) { return Self(c).second_tri; },
          [](DistanceCache* c, std::int32_t v) { Self(c).second_tri = v; })
      .def(
          "reset",
          [](DistanceCache* c) { Self(c) = DistanceCache{}; },
          "Back to the cold start.")
      .def("__eq__",
           [](const DistanceCache* x, const py::object& y) {
             // Compare returns NotImplemented for an object of another type, so cache == 3 ends as
             // False in Python and raises nothing. Because the class defines __eq__ without
             // __hash__, pybind11 makes it unhashable, which suits an object that distance()
             // changes in place.
             return Compare(x, y, "DistanceCache", [](const DistanceCache& p, const DistanceCache& q) {
               return p.first_tri == q.first_tri && p.second_tri == q.second_tri;
             });
           })
      .def("__repr__",
           [](const DistanceCache* self) {
             const DistanceCache& c = Self(self);
             return "DistanceCache(tri_a=" + std::to_string(c.first_tri) + ", tri_b=" + std::to_string(c.second_tri) +
                    ")";
           })
      .def(py::pickle(
          [](const DistanceCache* self) {
            // Self runs here too, so pickling an uninitialised cache raises a TypeError instead of
            // reading memory that was never set.
            const DistanceCache& c = Self(self);
            return py::make_tuple(c.first_tri, c.second_tri);
          },
          [](const py::tuple& t) {
            // The size is checked before the items are read. Their order is that of the tuple made
            // above: first_tri, then second_tri.
            if (t.size() != 2) Refuse("DistanceCache: a pickled cache holds its two triangles");
            return DistanceCache{t[0].cast<std::int32_t>(), t[1].cast<std::int32_t>()};
          })));

  // The array properties hand out the stored arrays themselves, not copies. Their read-only flag
  // is what keeps an ordinary write from Python from putting them out of step with the hierarchy
  // built from them.
  PickledByState(py::class_<Mesh>(m, "Mesh",
                   "A rigid triangle mesh and its bounding-volume hierarchy, built on construction. Triangle k "
                   "is (vertices[faces[k, 0]], vertices[faces[k, 1]], vertices[faces[k, 2]]), the queries "
                   "report it as k, and it comes from the file's face face_of_triangle[k].")
      .def(py::init(&MakeMesh), py::arg("vertices"), py::arg("faces"),
           "vertices: (n, 3) float64; faces: (m, 3) integer indices into vertices, from 0.")
      .def_static("from_obj", &MeshFromObj, py::arg("path"), py::arg("placement") = py::none(),
                  py::arg("scale") = py::none(), py::arg("triangulate") = py::none(), py::arg("raw") = py::none(),
                  "Reads a Wavefront OBJ file.\n\n"
                  "placement=None takes the vertex and face lines as written: no placement lines, no default "
                  "scale, no recentring, so every spelling of a path gives the same mesh. scale=s then "
                  "multiplies every coordinate by s.\n"
                  "placement='viewer' reads the file as the viewer and the `proximity` program do: its "
                  "rotate, translate and scale lines, the default scale for its name (0.1 for a name that "
                  "is exactly 'bunny.obj', 0.01 for any other, so 'data/bunny.obj' and 'bunny.obj' differ), "
                  "recentred on its centroid; scale=s replaces the default and the file's scale line.\n\n"
                  "Faces of more than three corners are fanned into triangles (c0, c[i], c[i + 1]), unless "
                  "placement='viewer', which keeps the viewer's reading, each face's first three corners, and "
                  "warns (UserWarning) naming the file and how many faces it cut; triangulate=True or False "
                  "says which, with no warning. face_of_triangle maps each triangle to its face. raw= is "
                  "refused: placement=None is what raw=True read.")
      .def_static("from_file", &MeshFromFile, py::arg("path"), py::arg("scale") = py::none(),
                  "Reads a mesh file of any format load_mesh reads (STL, PLY, OFF, OBJ, glTF/GLB, and the "
                  "others through Assimp where the build has it), as written: no placement, no recentring, "
                  "no default scale; scale=s multiplies every coordinate by s. Vertices whose coordinates "
                  "are bit-identical are merged and every face is fanned into triangles (c0, c[i], "
                  "c[i + 1]); face_of_triangle maps each triangle to its face of the file. An OBJ file is "
                  "read as from_obj reads it with placement=None, then welded.")
      .def_property_readonly("triangle_count", [](const Mesh* mesh) { return Self(mesh).faces.shape(0); })
      .def_property_readonly("vertex_count", [](const Mesh* mesh) { return Self(mesh).vertices.shape(0); })
      .def_property_readonly(
          "vertices", [](const Mesh* mesh) { return Self(mesh).vertices; },
          "(n, 3) float64, read-only: the coordinates the hierarchy was built from.")
      .def_property_readonly(
          "faces", [](const Mesh* mesh) { return Self(mesh).faces; }, "(m, 3) int32, read-only.")
      .def_property_readonly(
          "face_of_triangle", [](const Mesh* mesh) { return Self(mesh).face_of_triangle; },
          "(m,) int32, read-only: the face of the file (or of the faces array) each triangle came from; "
          "0, 1, …, m - 1 for a mesh of triangles.")
      .def_property_readonly(
          "bounds",
          [](const Mesh* self) {
            const Mesh& mesh = Self(self);
            // Each access makes a new array, so a caller may write to it without changing the
            // mesh. The six doubles fill it row by row: the three smallest coordinates in row 0,
            // the three largest in row 1.
            py::array_t<double> out({py::ssize_t{2}, py::ssize_t{3}});
            std::memcpy(out.mutable_data(), mesh.bounds.data(), sizeof mesh.bounds);
            return out;
          },
          "(2, 3): the smallest and the largest coordinates of the faces' corners.")
      .def("__len__", [](const Mesh* mesh) { return Self(mesh).faces.shape(0); })
      .def("__repr__",
           [](const Mesh* self) {
             const Mesh& mesh = Self(self);
             return "<proximity.Mesh: " + std::to_string(mesh.faces.shape(0)) + " triangles, " +
                    std::to_string(mesh.vertices.shape(0)) + " vertices>";
           })
      .def(py::pickle(
          [](const Mesh* self) {
            const Mesh& mesh = Self(self);
            // Neither the hierarchy nor the inside test's structure is stored. The first is
            // rebuilt on unpickling, so loading a large mesh costs a full build, and the second is
            // made again by the first point query that needs it.
            return py::make_tuple(mesh.vertices, mesh.faces, mesh.face_of_triangle);
          },
          [](const py::tuple& t) {
            // Two items: a pickle made before meshes kept their face map.
            if (t.size() != 2 && t.size() != 3)
              Refuse("Mesh: a pickled mesh holds its vertices, faces and face_of_triangle");
            // Going through MakeMesh gives pickled arrays the same checks as the constructor's
            // arguments and builds the hierarchy. It also sets the map to 0, 1, …, m − 1, which a
            // pickle of two items keeps.
            Mesh mesh = MakeMesh(t[0], t[1]);
            // The map is read after MakeMesh because its length is checked against the number of
            // triangles in the rebuilt mesh. A map of another length is refused.
            if (t.size() == 3) mesh.face_of_triangle = ReadFaceMap(t[2], mesh.faces.shape(0));
            return mesh;
          })));
}

}  // namespace proximity
