// LoadMesh: reads a file whole, picks its reader by its contents (then by its extension), then
// welds, scales and reports.
#include "mesh/load_mesh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/obj_model.h"
#include "mesh/polygons.h"
#include "readers.h"
#include "spread.h"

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

// A file opened for reading through the POSIX calls: a directory, a device or a pipe is refused
// before any byte is read (opened without blocking, so a pipe with no writer cannot hang the open),
// and an empty file is refused here for every format.
class OpenedFile {
 public:
  explicit OpenedFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    if (fd_ < 0) Fail(path, std::string("cannot open: ") + std::strerror(errno));
    try {
      struct stat info {};
      if (::fstat(fd_, &info) != 0) Fail(path, std::string("cannot read: ") + std::strerror(errno));
      if (S_ISDIR(info.st_mode)) Fail(path, "is a directory, not a mesh file");
      if (!S_ISREG(info.st_mode)) Fail(path, "is not a regular file (a device, a pipe or a socket)");
      if (info.st_size == 0) Fail(path, "is empty");
      size_ = static_cast<std::size_t>(info.st_size);
    } catch (...) {
      ::close(fd_);  // no destructor runs for a constructor that throws
      throw;
    }
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  /// The size when opened.
  std::size_t size() const { return size_; }

  /// Reads up to `count` bytes from `offset` into `out`; returns how many there were (fewer when the
  /// file shrank since it was opened).
  std::size_t ReadAt(std::size_t offset, char* out, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        Fail(path_, std::string("cannot read: ") + std::strerror(errno));
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

  /// The whole file.
  std::string ReadAll() const {
    std::string bytes;
    bytes.resize(size_);
    bytes.resize(ReadAt(0, &bytes[0], size_));
    if (bytes.empty()) Fail(path_, "is empty");
    return bytes;
  }

 private:
  const std::string& path_;
  int fd_;
  std::size_t size_ = 0;
};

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

// The first item of [0, count) for which bad(k) holds, or count: blocks on the pool's threads, the
// first of the blocks' firsts, so a refusal names the same item as a check in order would.
template <typename Bad>
std::size_t FirstWhere(std::size_t count, const Bad& bad) {
  std::vector<std::size_t> first(detail::BlockCount(count), count);
  detail::ForEachBlock(count, [&](std::size_t block, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (bad(k)) {
        first[block] = k;
        return;
      }
    }
  });
  for (const std::size_t k : first)
    if (k < count) return k;
  return count;
}

// Whether ReadAny takes a file of `size` bytes that begins with these 84 to its binary STL reader:
// its first three tests, in its order (not PLY, not GLB, and 84 + 50 bytes a triangle).
bool IsBinaryStlFile(const char (&head)[84], std::size_t size) {
  const std::string_view first(head, sizeof head);
  if (first.substr(0, 4) == "ply\n" || first.substr(0, 5) == "ply\r\n" || first.substr(0, 4) == "glTF") return false;
  std::uint64_t count = 0;
  for (int k = 3; k >= 0; --k) count = (count << 8) | static_cast<unsigned char>(head[80 + k]);
  return 84 + 50 * count == size;
}

LoadedMesh LoadFile(const std::string& path, const LoadOptions& options) {
  const OpenedFile file(path);
  LoadedMesh mesh;
  std::size_t merged = 0;
  bool welded = false;
  bool checked = false;  // every index in range and every coordinate finite, by how it was read
  // A binary STL, the largest of the files by far, is read a block of records at a time into each
  // thread's own buffer (no copy of the whole file in new memory, whose pages would each be cleared
  // first), and welded as its floats are read: the mesh of its reader followed by WeldVertices.
  char head[84];
  if (options.backend == MeshBackend::Auto && file.size() >= sizeof head &&
      file.ReadAt(0, head, sizeof head) == sizeof head && IsBinaryStlFile(head, file.size())) {
    const detail::StlRecords from_file = [&](std::size_t first, std::size_t count, char* scratch) -> const char* {
      const std::size_t bytes = 50 * count;
      return file.ReadAt(84 + 50 * first, scratch, bytes) == bytes ? scratch : nullptr;
    };
    std::optional<LoadedMesh> read = detail::ReadBinaryStl(path, head, file.size(), from_file, options.weld, merged);
    if (read.has_value()) {
      mesh = std::move(*read);
      welded = options.weld;
      checked = true;
    } else {
      // The file shrank since it was opened: what is left is read as any file is.
      mesh = ReadAny(path, file.ReadAll(), options);
    }
  } else {
    mesh = ReadAny(path, file.ReadAll(), options);
  }

  const std::size_t vertex_count = mesh.vertices.size() / 3;
  if (mesh.triangles.empty()) Fail(path, "has no triangles");
  if (mesh.face_of_triangle.size() != mesh.triangles.size() / 3) {
    // A reader whose format has no faces beyond its triangles: triangle t is face t.
    mesh.face_of_triangle.resize(mesh.triangles.size() / 3);
    std::int32_t* face = mesh.face_of_triangle.data();
    detail::ForEachBlock(mesh.face_of_triangle.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) face[t] = static_cast<std::int32_t>(t);
    });
  }
  if (!checked) {
    const std::int32_t* corners = mesh.triangles.data();
    const std::size_t bad_index = FirstWhere(mesh.triangles.size(), [&](std::size_t t) {
      return corners[t] < 0 || static_cast<std::size_t>(corners[t]) >= vertex_count;
    });
    if (bad_index < mesh.triangles.size()) {
      // Every reader checks its indices; this guards what any reader hands over.
      const std::int32_t v = corners[bad_index];
      Fail(path, "face " + std::to_string(mesh.face_of_triangle[bad_index / 3]) + ": vertex index " + std::to_string(v) +
                     " is outside 0.." + std::to_string(vertex_count == 0 ? 0 : vertex_count - 1));
    }
    const Real* coordinates = mesh.vertices.data();
    const std::size_t not_finite =
        FirstWhere(mesh.vertices.size(), [&](std::size_t k) { return !std::isfinite(coordinates[k]); });
    if (not_finite < mesh.vertices.size()) Fail(path, "vertex " + std::to_string(not_finite / 3) + " is not finite");
  }

  // Welded on the coordinates as written, so a scale cannot make two distinct vertices one.
  if (options.weld && !welded) merged = WeldVertices(mesh.vertices, mesh.triangles);
  if (options.scale.has_value()) {
    const Real s = *options.scale;
    Real* scaled = mesh.vertices.data();
    const std::size_t overflow = FirstWhere(mesh.vertices.size(), [&](std::size_t k) {
      scaled[k] *= s;
      return !std::isfinite(scaled[k]);
    });
    if (overflow < mesh.vertices.size()) {
      Fail(path, "vertex " + std::to_string(overflow / 3) + " is not finite once scaled by " + std::to_string(s));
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

}  // namespace

LoadedMesh LoadMesh(const std::string& path, const LoadOptions& options) {
  if (options.scale.has_value() && !(std::isfinite(*options.scale) && *options.scale != 0)) {
    Fail(path, "the scale must be a finite number other than 0");
  }
  if (options.threads < 0) {
    Fail(path, "threads = " + std::to_string(options.threads) + " is negative (0 means every core)");
  }
  if (!pqp::detail::ThreadsCanStart()) return LoadFile(path, options);
  LoadedMesh mesh;
  pqp::detail::WithThreads(options.threads, [&] { mesh = LoadFile(path, options); });
  return mesh;
}

#if !defined(PQP_MESH_HAVE_BACKENDS)
// Without the backends' files there is no Assimp to read through; with them, they say.
bool HaveAssimp() { return false; }
#endif

}  // namespace pqp::mesh
