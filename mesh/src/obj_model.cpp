#include "mesh/obj_model.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace pqp::mesh {

namespace {

// Limits no real mesh reaches, so that a file that never ends (a device, a runaway generator) stops
// with a clear error instead of reading until memory runs out. The line limit is what 4 GiB of the
// shortest lines that add geometry ("v 0 0 0\n", 8 bytes) would hold.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{4} << 30;
constexpr std::uint64_t kMaxLines = kMaxFileBytes / 8;

std::string Describe(const std::string& file, int line, const std::string& problem) {
  if (line > 0) return file + ":" + std::to_string(line) + ": " + problem;
  return file + ": " + problem;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Blanks separate a record's keyword from its numbers and the numbers from each other, as in C's
// isblank: a space or a tab.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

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

// A corner with a slash and no texture index after it ("1/ 2/ 3/"): nothing says which index the
// author meant, so the face is refused rather than read as other corners.
struct BadCorner {};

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
      } else {  // a/t/k or a/t: the texture index is read and dropped
        ++p;
        if (!IsDigit(*p)) throw BadCorner{};
        ReadDigits(p);
        if (*p == '\0' || IsBlank(*p)) {
          // a/t, the common form of files with texture coordinates and no normals: the corner ends
          // here, and stepping over the blank would read the next corner's vertex as this normal.
          normal_list.push_back(-1);
        } else {
          ++p;  // the second slash of a/t/k
          normal_list.push_back(ReadDigits(p));
        }
      }
    } else {
      normal_list.push_back(-1);
    }
    while (*p != '\0' && !IsDigit(*p)) ++p;
  }
}

// Whether the line begins with the keyword followed by a blank.
bool StartsWithKeyword(const char* line, const char* keyword) {
  const std::size_t n = std::strlen(keyword);
  return std::strncmp(line, keyword, n) == 0 && IsBlank(line[n]);
}

// Splits a file into lines of any length. A line ends at "\n", "\r\n" or a lone "\r" (old Mac
// files); a UTF-8 byte-order mark before the first line is dropped.
class LineReader {
 public:
  LineReader(std::FILE* file, const char* file_name) : file_(file), file_name_(file_name) {}

  // The next line without its line break, in `line`; false at the end of the file. Throws ObjError
  // past the size limits.
  bool Next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
      // A loop, not a test: a first chunk that is only the byte-order mark leaves nothing to read.
      while (pos_ == end_) {
        if (!Fill()) return any;
      }
      any = true;
      const char c = chunk_[pos_++];
      if (skip_lf_) {
        skip_lf_ = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        skip_lf_ = c == '\r';
        if (++lines_ > kMaxLines) throw ObjError(file_name_, 0, "more than " + std::to_string(kMaxLines) + " lines");
        return true;
      }
      line += c;
    }
  }

 private:
  bool Fill() {
    pos_ = 0;
    end_ = std::fread(chunk_, 1, sizeof chunk_, file_);
    if (end_ == 0) return false;
    if (first_chunk_) {
      first_chunk_ = false;
      // The mark may in principle straddle chunks only if a read returns fewer than three bytes.
      if (end_ >= 3 && std::memcmp(chunk_, "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
    }
    bytes_ += end_;
    if (bytes_ > kMaxFileBytes) {
      throw ObjError(file_name_, 0, "larger than " + std::to_string(kMaxFileBytes >> 30) + " GiB");
    }
    return true;
  }

  std::FILE* file_;
  const char* file_name_;
  char chunk_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_ = 0;
  bool first_chunk_ = true;
  bool skip_lf_ = false;
};

bool AllFinite(const Real* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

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
  for (std::size_t k = 0; k < face_vertices.size(); ++k) {
    const std::vector<std::int32_t>& f = face_vertices[k];
    const ResultCode added =
        model.AddTri(vertices[f[0] - 1], vertices[f[1] - 1], vertices[f[2] - 1], static_cast<std::int32_t>(k));
    // Building on after a lost triangle would give a model without it, whose queries miss its
    // contacts; unbuilt, the model is refused by every query instead.
    if (added != ResultCode::Ok) return added;
  }
  return model.EndModel();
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

  // A device such as /dev/zero never ends; pipes are fine, and a directory fails on its first read
  // with the system's own words.
  struct stat info;
  if (fstat(fileno(closer.file), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode) &&
      !S_ISDIR(info.st_mode)) {
    throw ObjError(file_name, 0, "not a regular file or a pipe");
  }

  // The physical line of each vertex, to name the first one whose placed position is not finite.
  std::vector<int> vertex_lines;
  LineReader reader(closer.file, file_name);
  std::string text;
  int line_number = 0;
  while (reader.Next(text)) {
    ++line_number;
    // The text of a line ends at its first NUL byte, as every scan below would read it.
    const char* line = text.c_str();

    if (!raw && StartsWithKeyword(line, "rotate")) {
      // Column by column: the first three numbers are the image of the x axis.
      Mat3 r = rotation;
      std::sscanf(line + 7, "%lf%lf%lf%lf%lf%lf%lf%lf%lf", &r[0][0], &r[1][0], &r[2][0], &r[0][1], &r[1][1], &r[2][1],
                  &r[0][2], &r[1][2], &r[2][2]);
      if (!AllFinite(&r[0][0], 9)) throw ObjError(file_name, line_number, "rotate has a number that is not finite");
      rotation = r;
    } else if (!raw && StartsWithKeyword(line, "translate")) {
      Vec3 t = translation;
      std::sscanf(line + 10, "%lf%lf%lf", &t.x, &t.y, &t.z);
      if (!AllFinite(t.data(), 3)) throw ObjError(file_name, line_number, "translate has a number that is not finite");
      translation = t;
    } else if (!raw && StartsWithKeyword(line, "scale")) {
      // A line whose number cannot be read leaves the scale as it was, and so its source too.
      Real k = scale;
      if (std::sscanf(line + 6, "%lf", &k) == 1) {
        if (!AllFinite(&k, 1)) throw ObjError(file_name, line_number, "scale is not a finite number");
        scale = k;
        scale_source = ScaleSource::File;
      }
    } else if (line[0] == 'v') {
      if (IsBlank(line[1])) {
        std::sscanf(line + 2, "%lf%lf%lf", &vertex.x, &vertex.y, &vertex.z);
        vertices.push_back(vertex);
        vertex_lines.push_back(line_number);
      } else if (!raw && line[1] == 'n' && IsBlank(line[2])) {
        std::sscanf(line + 3, "%lf%lf%lf", &normal.x, &normal.y, &normal.z);
        normals.push_back(normal);
      }
    } else if (line[0] == 'f' && IsBlank(line[1])) {
      face_vertices.emplace_back();
      face_normals.emplace_back();
      face_lines.push_back(line_number);
      try {
        ParseFace(line + 2, face_vertices.back(), face_normals.back());
      } catch (const BadCorner&) {
        throw ObjError(file_name, line_number, "face corner has a slash with no index after it");
      }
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
    // A NaN or an infinity would carry through the centroid into every placed vertex.
    for (std::size_t k = 0; k < vertices.size(); ++k) {
      if (!AllFinite(vertices[k].data(), 3)) {
        throw ObjError(file_name, vertex_lines[k], "vertex " + std::to_string(k + 1) + " is not finite");
      }
    }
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
    // Finite coordinates whose sum or scaled product overflows would place the mesh at infinities.
    for (std::size_t k = 0; k < vertices.size(); ++k) {
      if (!AllFinite(vertices[k].data(), 3)) {
        throw ObjError(file_name, vertex_lines[k], "vertex " + std::to_string(k + 1) + " is not finite once placed");
      }
    }
  }
  // Raw coordinates stay exactly as written: even a placement by the identity would turn an infinite
  // coordinate into NaNs (0·inf) and -0 into +0.

  // The library has said what it could not allocate; the file is named here. A file with no faces
  // still gives an unbuilt model, as EndModel reports it.
  if (BuildProximity() == ResultCode::OutOfMemory) {
    throw ObjError(file_name, 0,
                   "out of memory building its proximity model (" + std::to_string(face_vertices.size()) + " faces)");
  }
}

void ObjModel::ApplyPlacement() {
  Mat3 M;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M[i][j] = scale * rotation[i][j];
  for (Vec3& v : vertices) v = MxV(M, v) + translation;
  for (Vec3& n : normals) n = MxV(M, n);
}

ResultCode ObjModel::BuildProximity() { return BuildFromFaces(*this, vertices, face_vertices); }

}  // namespace pqp::mesh
