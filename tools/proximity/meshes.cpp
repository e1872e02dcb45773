/*
 * Loads mesh files into proximity models and maps triangle ids back to the faces of the file. Load
 * picks a reader by the file's extension: LoadObj keeps an ObjModel that is itself the model,
 * while LoadOther keeps the data read plus a separate PQP_Model built over it. Both set polygons
 * and, when faces were fanned, face_of_triangle, on which ShowsFaces and FacePairs rely. ObjError,
 * MeshError and running out of memory leave Load as UsageError.
 */
#include "meshes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "exit_status.h"
#include "mesh/polygons.h"
#include "output.h"

using namespace pqp;
using namespace pqp::mesh;

namespace proximity {

namespace {

// The largest coordinate magnitude of n vertices, three Reals each.
Real LargestCoordinate(const Real* coordinates, std::size_t n) {
  Real largest = 0;
  // With n = 0 the loop never touches the pointer, so a null one gives 0. A NaN is passed over,
  // because std::max keeps its first argument when the comparison is false.
  for (std::size_t k = 0; k < 3 * n; ++k) largest = std::max(largest, std::fabs(coordinates[k]));
  return largest;
}

// Says on standard error when a mesh has a coordinate or an edge outside the exact range; such a
// mesh is still read and queried.
void WarnIfOutsideExactRange(const std::string& file, Real largest, const PQP_Model& model) {
  // Stays infinite when no edge has a positive length, so the comparison with kExactFrom below is
  // false and nothing is printed.
  Real shortest = std::numeric_limits<Real>::infinity();
  for (int t = 0; t < model.tri_count; ++t) {
    const Tri& tri = model.tri_array[t];
    for (int k = 0; k < 3; ++k) {
      const Vec3 e = tri.corner[(k + 1) % 3] - tri.corner[k];
      // The largest component stands in for the Euclidean length: squaring an edge of 1e-200 would
      // underflow to 0 and hide it. An edge (3e-80, 4e-80, 0) counts as 4e-80.
      const Real length = std::max({std::fabs(e.x), std::fabs(e.y), std::fabs(e.z)});
      // Edges between coinciding corners are left out, or one degenerate triangle would make the
      // shortest edge 0.
      if (length > 0) shortest = std::min(shortest, length);
    }
  }
  // At most one warning per mesh: a coordinate that is too large hides an edge that is too short.
  if (largest > kExactTo) {
    std::fprintf(
        stderr, "proximity: warning: %s: a coordinate of magnitude %s lies beyond %s, where answers stop being exact\n",
        file.c_str(), TextReal(largest).c_str(), TextReal(kExactTo).c_str());
  } else if (shortest < kExactFrom) {
    std::fprintf(stderr, "proximity: warning: %s: an edge of length %s lies below %s, where answers stop being exact\n",
                 file.c_str(), TextReal(shortest).c_str(), TextReal(kExactFrom).c_str());
  }
}

// Rebuilds the mesh's model over its faces fanned into triangles, triangle t with id t, and returns the
// face of each triangle; the vertices and faces stay as read. A mesh of triangles only is left alone:
// fanning would give it the same model.
std::vector<std::int32_t> Triangulate(const std::string& file, ObjModel& mesh) {
  FannedFaces fanned = FanFaces(mesh.face_vertices);
  std::vector<Real> coordinates;
  coordinates.reserve(3 * mesh.vertices.size());
  // BuildModel takes one flat array, so vertex i starts at index 3 * i.
  for (const Vec3& v : mesh.vertices) coordinates.insert(coordinates.end(), {v.x, v.y, v.z});
  const std::size_t triangles = fanned.face_of_triangle.size();
  const ResultCode code =
      BuildModel(mesh, coordinates.data(), mesh.vertices.size(), fanned.corners.data(), triangles);
  // Rethrown as bad_alloc so that Load reports it with the same message as a failed allocation.
  if (code == ResultCode::OutOfMemory) throw std::bad_alloc();
  if (code != ResultCode::Ok) {
    throw UsageError{file + ": cannot build its " + std::to_string(triangles) + " fanned triangles: " +
                     ToString(code)};
  }
  // The move is needed: a member of a local is not moved implicitly on return, so the vector would
  // be copied.
  return std::move(fanned.face_of_triangle);
}

// Reads an OBJ file into a model. The range check comes last because it walks the model's
// triangles, which Triangulate may have replaced.
std::unique_ptr<LoadedMesh> LoadObj(const std::string& file, const Options& o) {
  auto mesh = std::make_unique<LoadedMesh>();
  mesh->obj = std::make_unique<ObjModel>(file.c_str(),
                                         ObjReadOptions{o.raw ? ObjReadMode::Raw : ObjReadMode::Placed, o.scale});
  ObjModel& obj = *mesh->obj;
  mesh->polygons = CountPolygons(obj.face_vertices);
  // For a mesh of triangles only, face_of_triangle stays empty even with --triangulate, and FaceOf
  // then returns the id itself.
  if (mesh->polygons > 0 && o.triangulate) mesh->face_of_triangle = Triangulate(file, obj);
  if (mesh->polygons > 0 && !o.triangulate) {
    std::fprintf(stderr,
                 "proximity: warning: %s: %zu face%s more than three corners, read as the viewer reads them: "
                 "the first three only (--triangulate fans them into triangles)\n",
                 file.c_str(), mesh->polygons, mesh->polygons == 1 ? " has" : "s have");
  }
  // Indexing an empty vector is undefined, so a file without vertices passes null with a count of
  // 0.
  WarnIfOutsideExactRange(file, LargestCoordinate(obj.vertices.empty() ? nullptr : obj.vertices[0].data(),
                                                  obj.vertices.size()),
                          obj);
  return mesh;
}

// Any other format: as written, welded where coordinates are bit-identical, faces fanned, times
// --scale; built over the triangles as BuildModel builds an indexed mesh.
std::unique_ptr<LoadedMesh> LoadOther(const std::string& file, const Options& o) {
  auto mesh = std::make_unique<LoadedMesh>();
  LoadOptions options;
  options.scale = o.scale;
  mesh->file = LoadMesh(file, options);
  // The qualified name is needed: inside this namespace a plain LoadedMesh means the struct that
  // holds this one.
  const pqp::mesh::LoadedMesh& read = *mesh->file;
  mesh->polygons = read.report.polygons;
  // Copied only when a face was fanned, since ShowsFaces takes a non-empty table to mean that face
  // and triangle ids can differ.
  if (mesh->polygons > 0) mesh->face_of_triangle = read.face_of_triangle;
  mesh->built = std::make_unique<PQP_Model>();
  // Both arrays are flat, three entries per item: 24 coordinates make 8 vertices.
  const std::size_t vertices = read.vertices.size() / 3;
  const std::size_t triangles = read.triangles.size() / 3;
  const ResultCode code = BuildModel(*mesh->built, read.vertices.data(), vertices, read.triangles.data(), triangles);
  if (code == ResultCode::OutOfMemory) throw std::bad_alloc();
  if (code != ResultCode::Ok) {
    throw UsageError{file + ": cannot build its " + std::to_string(triangles) + " triangles: " + ToString(code)};
  }
  WarnIfOutsideExactRange(file, LargestCoordinate(read.vertices.data(), vertices), *mesh->built);
  return mesh;
}

struct ScaleSourceEntry {
  ScaleSource source;
  const char* name;
  const char* note;
};

const ScaleSourceEntry kScaleSources[] = {
    {ScaleSource::Default, "default",
     "the default for a file without a scale line: 0.1 if named exactly \"bunny.obj\", else 0.01"},
    {ScaleSource::File, "file", "from the file's scale line"},
    {ScaleSource::Caller, "option", "from --scale"},
    {ScaleSource::Raw, "raw", "--raw: coordinates as written"},
};

// Returns a pointer into the static table, or null for a source it does not list; the two callers
// below replace null with a fallback text.
const ScaleSourceEntry* FindScaleSource(ScaleSource source) {
  for (const ScaleSourceEntry& entry : kScaleSources)
    if (entry.source == source) return &entry;
  return nullptr;
}

}  // namespace

bool IsObjFile(const std::string& file) {
  const std::size_t slash = file.find_last_of('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // The dot counts only inside the last path component. In "a.b/mesh" the dot is at 1 and the name
  // starts at 4, so there is no extension and the file is read as OBJ.
  const std::size_t dot = file.find_last_of('.');
  // A leading dot starts a hidden file's name, not an extension.
  if (dot == std::string::npos || dot <= name) return true;
  // A name ending in a dot, such as "mesh.", gives an empty extension, which is not "obj", so it
  // goes to LoadOther.
  std::string ext = file.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "obj";
}

std::unique_ptr<LoadedMesh> Load(const std::string& file, const Options& o) {
  try {
    return IsObjFile(file) ? LoadObj(file, o) : LoadOther(file, o);
  } catch (const ObjError& e) {
    throw UsageError{e.what()};
  } catch (const MeshError& e) {
    throw UsageError{e.what()};
  } catch (const std::bad_alloc&) {
    // The file is named here because a bad_alloc does not carry it.
    throw UsageError{file + ": out of memory"};
  }
}

// Needs two entries in o.files. The same path given twice is read twice, into two independent
// models.
MeshPair LoadPair(const Options& o) {
  MeshPair meshes;
  meshes.first = Load(o.files[0], o);
  meshes.second = Load(o.files[1], o);
  return meshes;
}

bool ShowsFaces(const Options& o, const MeshPair& meshes) {
  return o.triangulate || !meshes.first->face_of_triangle.empty() || !meshes.second->face_of_triangle.empty();
}

// Repeats are kept. If face 0 of the first mesh is fanned into triangles 0 and 1 and both touch
// triangle 7 of an unfanned mesh, the pairs (0, 7) and (1, 7) become (0, 7) twice.
std::vector<std::pair<std::int32_t, std::int32_t>> FacePairs(const PQP_CollideResult& contacts,
                                                             const MeshPair& meshes) {
  std::vector<std::pair<std::int32_t, std::int32_t>> faces;
  for (std::int32_t i = 0; i < contacts.num_pairs; ++i)
    faces.emplace_back(meshes.first->FaceOf(contacts.pairs[i].first_id),
                       meshes.second->FaceOf(contacts.pairs[i].second_id));
  return faces;
}

const char* ScaleSourceName(ScaleSource source) {
  const ScaleSourceEntry* entry = FindScaleSource(source);
  return entry != nullptr ? entry->name : "unknown";
}

const char* ScaleNote(ScaleSource source) {
  const ScaleSourceEntry* entry = FindScaleSource(source);
  return entry != nullptr ? entry->note : "";
}

}  // namespace proximity
