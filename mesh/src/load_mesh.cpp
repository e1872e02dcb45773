// LoadMesh: reads a file whole, picks its reader by its contents (then by its extension), then
// welds, scales and reports.
#include "mesh/load_mesh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "mesh/obj_model.h"
#include "mesh/polygons.h"
#include "readers.h"

// The glTF and Assimp readers live in their own files where the build has them.
#if __has_include("backends.h")
#include "backends.h"
#define PQP_MESH_HAVE_BACKENDS 1
#endif

namespace pqp::mesh {
namespace detail {

void Fail(const std::string& path, const std::string& problem) { throw MeshError(path + ": " + problem); }

void FailAtLine(const std::string& path, std::size_t line, const std::string& problem) {
  throw MeshError(path + ":" + std::to_string(line) + ": " + problem);
}

void FailAtByte(const std::string& path, std::size_t offset, const std::string& problem) {
  throw MeshError(path + ": byte " + std::to_string(offset) + ": " + problem);
}

bool AppendFan(LoadedMesh& mesh, const std::int32_t* corners, std::size_t count, std::size_t face) {
  if (count < 3) return false;
  // A fan from the first corner, as FanFaces makes for OBJ faces: a triangle stays itself.
  for (std::size_t i = 1; i + 1 < count; ++i) {
    mesh.triangles.push_back(corners[0]);
    mesh.triangles.push_back(corners[i]);
    mesh.triangles.push_back(corners[i + 1]);
    mesh.face_of_triangle.push_back(static_cast<std::int32_t>(face));
  }
  if (count > 3) ++mesh.report.polygons;
  return true;
}

bool SameWordNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

namespace {

using detail::Fail;

// The whole file, through the POSIX calls: a directory, a device or a pipe is refused before any
// byte is read (opened without blocking, so a pipe with no writer cannot hang the open), and an
// empty file is refused here for every format.
std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) Fail(path, std::string("cannot open: ") + std::strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) Fail(path, std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) Fail(path, "is a directory, not a mesh file");
  if (!S_ISREG(info.st_mode)) Fail(path, "is not a regular file (a device, a pipe or a socket)");
  if (info.st_size == 0) Fail(path, "is empty");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (got == 0) break;  // the file shrank while it was read
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  if (bytes.empty()) Fail(path, "is empty");
  return bytes;
}

std::string LowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool StartsWith(const std::string& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::string_view(bytes.data(), prefix.size()) == prefix;
}

// "solid" at the start (after blanks) and a "facet" word further on: the binary files whose header
// begins with "solid" have already been told apart by their size.
bool LooksLikeAsciiStl(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (bytes.size() - i < 5 || !detail::SameWordNoCase(std::string_view(bytes.data() + i, 5), "solid")) return false;
  const std::size_t window = std::min<std::size_t>(bytes.size(), i + 4096);
  for (std::size_t k = i + 5; k + 5 <= window; ++k) {
    if (detail::SameWordNoCase(std::string_view(bytes.data() + k, 5), "facet")) return true;
  }
  return false;
}

// An OFF keyword ("OFF", "COFF", "NOFF", "CNOFF", "STOFF", "4OFF", ...) as the first word, after
// any comment lines.
bool LooksLikeOff(const std::string& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '#') {
      while (i < bytes.size() && bytes[i] != '\n') ++i;
    } else {
      break;
    }
  }
  std::size_t j = i;
  while (j < bytes.size() && j - i < 16 && bytes[j] != ' ' && bytes[j] != '\t' && bytes[j] != '\r' &&
         bytes[j] != '\n' && bytes[j] != '#')
    ++j;
  const std::string_view word(bytes.data() + i, j - i);
  return word.size() >= 3 && word.substr(word.size() - 3) == "OFF";
}

// The OBJ parser's "v" lines, to name the line of a vertex that is not finite (the Raw read keeps
// such coordinates as written, so it is this loader that refuses them).
std::size_t LineOfObjVertex(const std::string& bytes, std::size_t vertex) {
  std::size_t line = 1;
  std::size_t seen = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = i;
    while (j < bytes.size() && (bytes[j] == ' ' || bytes[j] == '\t')) ++j;
    if (j + 1 < bytes.size() && bytes[j] == 'v' && (bytes[j + 1] == ' ' || bytes[j + 1] == '\t')) {
      if (seen == vertex) return line;
      ++seen;
    }
    while (i < bytes.size() && bytes[i] != '\n') ++i;
    ++i;
    ++line;
  }
  return 0;
}

LoadedMesh ReadObj(const std::string& path, const std::string& bytes) {
  LoadedMesh mesh;
  try {
    ObjModel obj(path.c_str(), ObjReadMode::Raw);
    mesh.vertices.reserve(obj.vertices.size() * 3);
    for (std::size_t k = 0; k < obj.vertices.size(); ++k) {
      const Vec3& v = obj.vertices[k];
      if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
        const std::size_t line = LineOfObjVertex(bytes, k);
        const std::string problem = "vertex " + std::to_string(k + 1) + " is not finite";
        if (line > 0) detail::FailAtLine(path, line, problem);
        Fail(path, problem);
      }
      mesh.vertices.push_back(v.x);
      mesh.vertices.push_back(v.y);
      mesh.vertices.push_back(v.z);
    }
    FannedFaces fanned = FanFaces(obj.face_vertices);
    mesh.triangles = std::move(fanned.corners);
    mesh.face_of_triangle = std::move(fanned.face_of_triangle);
    mesh.report.polygons = CountPolygons(obj.face_vertices);
  } catch (const ObjError& e) {
    throw MeshError(e.what());
  }
  mesh.report.format = "obj";
  return mesh;
}

#ifndef PQP_MESH_HAVE_BACKENDS
[[noreturn]] void NoBackend(const std::string& path, const std::string& what) {
  Fail(path, what + " needs a build with the glTF and Assimp readers");
}
#endif

LoadedMesh ReadGltfFile(const std::string& path, const std::string& bytes, bool binary) {
#ifdef PQP_MESH_HAVE_BACKENDS
  return detail::ReadGltf(path, bytes, binary);
#else
  (void)bytes;
  NoBackend(path, binary ? "GLB" : "glTF");
#endif
}

LoadedMesh ReadAssimpFile(const std::string& path) {
#ifdef PQP_MESH_HAVE_BACKENDS
  return detail::ReadWithAssimp(path);
#else
  NoBackend(path, "this format");
#endif
}

LoadedMesh ReadAny(const std::string& path, const std::string& bytes, const LoadOptions& options) {
  if (options.backend == MeshBackend::Assimp) return ReadAssimpFile(path);
  const std::string ext = LowerExtension(path);
  if (StartsWith(bytes, "ply\n") || StartsWith(bytes, "ply\r\n")) return detail::ReadPly(path, bytes);
  if (StartsWith(bytes, "glTF")) return ReadGltfFile(path, bytes, true);
  if (detail::IsBinaryStlSize(bytes)) return detail::ReadStl(path, bytes);
  if (LooksLikeAsciiStl(bytes)) return detail::ReadStl(path, bytes);
  if (ext == "obj") return ReadObj(path, bytes);
  if (ext == "gltf") return ReadGltfFile(path, bytes, false);
  if (ext == "glb") return ReadGltfFile(path, bytes, true);
  if (LooksLikeOff(bytes) || ext == "off") return detail::ReadOff(path, bytes);
  // The STL reader names what is wrong: a count that disagrees with the size, or a broken text file.
  if (ext == "stl") return detail::ReadStl(path, bytes);
  if (ext == "ply") return detail::ReadPly(path, bytes);
  return ReadAssimpFile(path);
}

}  // namespace

LoadedMesh LoadMesh(const std::string& path, const LoadOptions& options) {
  if (options.scale.has_value() && !(std::isfinite(*options.scale) && *options.scale != 0)) {
    Fail(path, "the scale must be a finite number other than 0");
  }
  const std::string bytes = ReadWholeFile(path);
  LoadedMesh mesh = ReadAny(path, bytes, options);

  const std::size_t vertex_count = mesh.vertices.size() / 3;
  if (mesh.triangles.empty()) Fail(path, "has no triangles");
  if (mesh.face_of_triangle.size() != mesh.triangles.size() / 3) {
    // A reader whose format has no faces beyond its triangles: triangle t is face t.
    mesh.face_of_triangle.resize(mesh.triangles.size() / 3);
    for (std::size_t t = 0; t < mesh.face_of_triangle.size(); ++t)
      mesh.face_of_triangle[t] = static_cast<std::int32_t>(t);
  }
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    const std::int32_t v = mesh.triangles[t];
    if (v < 0 || static_cast<std::size_t>(v) >= vertex_count) {
      // Every reader checks its indices; this guards what any reader hands over.
      Fail(path, "face " + std::to_string(mesh.face_of_triangle[t / 3]) + ": vertex index " + std::to_string(v) +
                     " is outside 0.." + std::to_string(vertex_count == 0 ? 0 : vertex_count - 1));
    }
  }
  for (std::size_t k = 0; k < mesh.vertices.size(); ++k) {
    if (!std::isfinite(mesh.vertices[k])) Fail(path, "vertex " + std::to_string(k / 3) + " is not finite");
  }

  // Welded on the coordinates as written, so a scale cannot make two distinct vertices one.
  const std::size_t merged = options.weld ? WeldVertices(mesh.vertices, mesh.triangles) : 0;
  if (options.scale.has_value()) {
    const Real s = *options.scale;
    for (std::size_t k = 0; k < mesh.vertices.size(); ++k) {
      mesh.vertices[k] *= s;
      if (!std::isfinite(mesh.vertices[k])) {
        Fail(path, "vertex " + std::to_string(k / 3) + " is not finite once scaled by " + std::to_string(s));
      }
    }
  }
  const std::string format = mesh.report.format;
  const std::size_t polygons = mesh.report.polygons;
  mesh.report = Analyze(mesh.vertices, mesh.triangles);
  mesh.report.format = format;
  mesh.report.polygons = polygons;
  mesh.report.vertices_merged = merged;
  return mesh;
}

#if !defined(PQP_MESH_HAVE_BACKENDS)
// Without the backends' files there is no Assimp to read through; with them, they say.
bool HaveAssimp() { return false; }
#endif

}  // namespace pqp::mesh
