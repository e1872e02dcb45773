#include "mesh/obj_model.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace pqp::mesh {

namespace {

// The reader takes a line at a time into a buffer of this many characters, terminator included, so a
// longer line arrives in pieces and each piece is classified on its own, as the viewer reads it.
constexpr int kLineBufferSize = 255;

std::string Describe(const std::string& file, int line, const std::string& problem) {
  if (line > 0) return file + ":" + std::to_string(line) + ": " + problem;
  return file + ": " + problem;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits at p (none gives 0) and leaves p after it. The value saturates at the
// int32 maximum: an index that large names no vertex and is then rejected, never wrapped.
std::int32_t ReadDigits(const char*& p) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::int64_t value = 0;
  while (IsDigit(*p)) {
    value = value * 10 + (*p - '0');
    if (value > kMax) value = kMax;
    ++p;
  }
  return static_cast<std::int32_t>(value);
}

// Parses the indices of an "f " line, starting at its third character. Indices carry no sign: a '-'
// is passed over like any separator. Every step stops at the terminator.
void ParseFace(const char* text, std::vector<std::int32_t>& vertex_list, std::vector<std::int32_t>& normal_list) {
  const char* p = text;
  while (IsDigit(*p)) {
    vertex_list.push_back(ReadDigits(p));
    if (*p == '/') {
      if (p[1] == '/') {  // a//k
        p += 2;
        normal_list.push_back(ReadDigits(p));
      } else {  // a/t/k: the texture index is read and dropped, then one character is skipped
        ++p;
        ReadDigits(p);
        if (*p != '\0') ++p;
        normal_list.push_back(ReadDigits(p));
      }
    } else {
      normal_list.push_back(-1);
    }
    while (*p != '\0' && !IsDigit(*p)) ++p;
  }
}

bool StartsWith(const char* line, const char* prefix) { return std::strncmp(line, prefix, std::strlen(prefix)) == 0; }

// Closes the file on every way out of the constructor, thrown errors included.
struct FileCloser {
  std::FILE* file;
  ~FileCloser() {
    if (file != nullptr) std::fclose(file);
  }
};

}  // namespace

ObjError::ObjError(const std::string& file, int line, const std::string& problem)
    : std::runtime_error(Describe(file, line, problem)), file_(file), line_(line) {}

Real DefaultScale(const char* file_name) { return std::strcmp(file_name, "bunny.obj") == 0 ? 0.1 : 0.01; }

ResultCode BuildFromFaces(PQP_Model& model, const std::vector<Vec3>& vertices,
                          const std::vector<std::vector<std::int32_t>>& face_vertices) {
  // BeginModel's code is left out: on a used model it is a warning, and the model is cleared anyway.
  model.BeginModel();
  ResultCode first_failure = ResultCode::Ok;
  for (std::size_t k = 0; k < face_vertices.size(); ++k) {
    const std::vector<std::int32_t>& f = face_vertices[k];
    const ResultCode added =
        model.AddTri(vertices[f[0] - 1], vertices[f[1] - 1], vertices[f[2] - 1], static_cast<std::int32_t>(k));
    if (first_failure == ResultCode::Ok) first_failure = added;
  }
  const ResultCode ended = model.EndModel();
  return first_failure != ResultCode::Ok ? first_failure : ended;
}

ObjModel::ObjModel(const char* file_name, ObjReadMode mode) : ObjModel(file_name, ObjReadOptions{mode, {}}) {}

ObjModel::ObjModel(const char* file_name, const ObjReadOptions& options) {
  const bool raw = options.mode == ObjReadMode::Raw;
  rotation = Identity3();
  translation = {0, 0, 0};
  if (raw) {
    scale = 1;
    scale_source = ScaleSource::Raw;
  } else {
    scale = DefaultScale(file_name);
    scale_source = ScaleSource::Default;
  }
  visible = true;

  FileCloser closer{std::fopen(file_name, "r")};
  if (closer.file == nullptr) {
    const int error = errno;
    throw ObjError(file_name, 0, std::string("cannot open: ") + std::strerror(error));
  }

  // Fields a scan cannot fill keep their previous values: those of the previous vertex or normal
  // line, 0 before the first.
  Vec3 vertex = {0, 0, 0};
  Vec3 normal = {0, 0, 0};
  // The physical line of each face, to name it if its indices turn out to be unusable.
  std::vector<int> face_lines;

  char buffer[kLineBufferSize];
  int line_number = 1;
  for (;;) {
    // Zeroed first so that a newline anywhere in the buffer can only be the one that ended this piece,
    // even when the line holds NUL bytes: the line count then follows the file, not the pieces.
    std::memset(buffer, 0, sizeof buffer);
    if (std::fgets(buffer, kLineBufferSize, closer.file) == nullptr) break;
    const int this_line = line_number;
    if (std::memchr(buffer, '\n', sizeof buffer) != nullptr) ++line_number;

    if (!raw && StartsWith(buffer, "rotate ")) {
      // Column by column: the first three numbers are the image of the x axis.
      std::sscanf(buffer + 7, "%lf%lf%lf%lf%lf%lf%lf%lf%lf", &rotation[0][0], &rotation[1][0], &rotation[2][0],
                  &rotation[0][1], &rotation[1][1], &rotation[2][1], &rotation[0][2], &rotation[1][2], &rotation[2][2]);
    } else if (!raw && StartsWith(buffer, "translate ")) {
      std::sscanf(buffer + 10, "%lf%lf%lf", &translation.x, &translation.y, &translation.z);
    } else if (!raw && StartsWith(buffer, "scale ")) {
      // A line whose number cannot be read leaves the scale as it was, and so its source too.
      if (std::sscanf(buffer + 6, "%lf", &scale) == 1) scale_source = ScaleSource::File;
    } else if (buffer[0] == 'v') {
      if (buffer[1] == ' ') {
        std::sscanf(buffer + 2, "%lf%lf%lf", &vertex.x, &vertex.y, &vertex.z);
        vertices.push_back(vertex);
      } else if (!raw && buffer[1] == 'n' && buffer[2] == ' ') {
        std::sscanf(buffer + 3, "%lf%lf%lf", &normal.x, &normal.y, &normal.z);
        normals.push_back(normal);
      }
    } else if (buffer[0] == 'f' && buffer[1] == ' ') {
      face_vertices.emplace_back();
      face_normals.emplace_back();
      face_lines.push_back(this_line);
      ParseFace(buffer + 2, face_vertices.back(), face_normals.back());
    }
  }
  if (std::ferror(closer.file)) {
    const int error = errno;
    throw ObjError(file_name, 0, std::string("cannot read: ") + std::strerror(error));
  }

  if (vertices.empty()) throw ObjError(file_name, 0, "no vertices");
  // Checked after the whole file is read, so a face may name a vertex given further down. Drawing and
  // the proximity build read the first three indices of every face.
  const std::size_t vertex_count = vertices.size();
  for (std::size_t k = 0; k < face_vertices.size(); ++k) {
    const std::vector<std::int32_t>& face = face_vertices[k];
    if (face.size() < 3) {
      throw ObjError(file_name, face_lines[k],
                     "face has " + std::to_string(face.size()) + " vertex indices, at least 3 are needed");
    }
    for (std::int32_t index : face) {
      if (index < 1 || static_cast<std::size_t>(index) > vertex_count) {
        throw ObjError(file_name, face_lines[k],
                       "vertex index " + std::to_string(index) + " is outside 1.." + std::to_string(vertex_count));
      }
    }
  }

  if (!raw && options.scale.has_value()) {
    // Set after the whole file is read, so no "scale" line, before or after the vertices, can undo it.
    scale = *options.scale;
    scale_source = ScaleSource::Caller;
  }

  if (!raw) {
    // Centroid of the vertices as read, under the scaled rotation: sums in vertex order, then / n.
    Mat3 M;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[i][j] = scale * rotation[i][j];
    Vec3 sum = {0, 0, 0};
    for (const Vec3& v : vertices) {
      const Vec3 placed = MxV(M, v);
      sum.x += placed.x;
      sum.y += placed.y;
      sum.z += placed.z;
    }
    const Real n = static_cast<Real>(vertices.size());
    centroid = {sum.x / n, sum.y / n, sum.z / n};
    translation = translation - centroid;
    ApplyPlacement();
  }
  // Raw coordinates stay exactly as written: even a placement by the identity would turn an infinite
  // coordinate into NaNs (0·inf) and -0 into +0.

  BuildProximity();
}

void ObjModel::ApplyPlacement() {
  Mat3 M;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M[i][j] = scale * rotation[i][j];
  for (Vec3& v : vertices) v = MxV(M, v) + translation;
  for (Vec3& n : normals) n = MxV(M, n);
}

void ObjModel::BuildProximity() {
  // The result codes are not examined: the library reports its own failures on stderr, and a model
  // that could not be built is refused by every query.
  BuildFromFaces(*this, vertices, face_vertices);
}

}  // namespace pqp::mesh
