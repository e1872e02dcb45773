// points and sdf: the point queries on one mesh, for points read one a line and for a grid written
// as a numpy .npy file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "meshes.h"
#include "numbers.h"
#include "output.h"
#include "pqp/point.h"
#include "timing.h"

using namespace pqp;

namespace proximity {

namespace {

// ---- the point input --------------------------------------------------------------------------------

// The longest line a point input may have: three numbers take under 100 bytes, so this leaves room for
// any comment while a stream without line breaks is refused at its first MiB instead of filling memory.
constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// One number of a point line: anything strtod reads whole, nan and inf included (their answers are
// NaN, as the library gives them).
bool ReadNumber(const std::string& word, Real& value) {
  if (word.empty() || std::isspace(static_cast<unsigned char>(word[0]))) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtod(word.c_str(), &end);
  // Overflow is refused; underflow to a subnormal or 0 is a number all the same.
  if (errno == ERANGE && std::isinf(value)) return false;
  return end == word.c_str() + word.size();
}

// The numbers of one line, blank- or comma-separated, a comma standing between two numbers.
std::vector<Real> LineNumbers(const std::string& line, const std::string& where) {
  std::vector<Real> values;
  bool after_number = false, after_comma = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ',') {
      if (!after_number) throw UsageError{where + ": a comma must stand between two numbers"};
      after_number = false;
      after_comma = true;
      ++i;
    } else {
      std::size_t end = i;
      while (end < line.size() && line[end] != ',' && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
      const std::string word = line.substr(i, end - i);
      Real value = 0;
      if (!ReadNumber(word, value)) throw UsageError{where + ": malformed number " + QuotedForMessage(word)};
      values.push_back(value);
      after_number = true;
      after_comma = false;
      i = end;
    }
  }
  if (after_comma) throw UsageError{where + ": a comma must stand between two numbers"};
  return values;
}

// The points of a point input, 3 numbers a point, and the line each was read from, counted from 1.
struct PointInput {
  std::vector<Real> xyz;
  std::vector<long long> lines;
};

// Every point of `in`: three numbers a line; blank lines and everything from a # on skipped. Lines end
// in "\n", "\r\n" or a lone "\r". Any read failure is an error, so that only the true end ends the input.
PointInput ReadPoints(std::FILE* in, const std::string& source) {
  PointInput input;
  std::vector<char> buffer(std::size_t{1} << 16);
  std::string line;
  long long number = 1;
  bool after_cr = false;
  const auto finish_line = [&] {
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::string where = source + ":" + std::to_string(number);
    const std::vector<Real> v = LineNumbers(line, where);
    if (!v.empty()) {
      if (v.size() != 3) throw UsageError{where + ": expected 3 numbers, got " + std::to_string(v.size())};
      input.xyz.insert(input.xyz.end(), v.begin(), v.end());
      input.lines.push_back(number);
    }
    line.clear();
    ++number;
  };
  for (;;) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
    if (got == 0) {
      if (std::ferror(in)) throw UsageError{source + ": cannot read: " + std::strerror(errno)};
      break;
    }
    for (std::size_t k = 0; k < got; ++k) {
      const char c = buffer[k];
      const bool second_half_of_crlf = after_cr && c == '\n';
      after_cr = c == '\r';
      if (second_half_of_crlf) continue;
      if (c == '\n' || c == '\r') {
        finish_line();
        continue;
      }
      if (line.size() == kMaxLineBytes)
        throw UsageError{source + ":" + std::to_string(number) + ": a line longer than " +
                         std::to_string(kMaxLineBytes) + " bytes"};
      line += c;
    }
  }
  if (!line.empty()) finish_line();
  return input;
}

// Refuses an input that never ends or has no lines: a directory, a device, a terminal.
void CheckKind(const struct stat& st, const std::string& source) {
  if (S_ISDIR(st.st_mode)) throw UsageError{source + ": is a directory"};
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode))
    throw UsageError{source + ": not a regular file or a pipe"};
}

PointInput ReadPointInput(const Options& o) {
  if (!o.points_file.has_value() || *o.points_file == "-") {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0) throw UsageError{std::string("points: cannot read: ") + std::strerror(errno)};
    CheckKind(st, "points");
    return ReadPoints(stdin, "points");
  }
  const std::string& path = *o.points_file;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) CheckKind(st, path);
  std::FILE* in = std::fopen(path.c_str(), "r");
  if (in == nullptr) throw UsageError{path + ": cannot open: " + std::strerror(errno)};
  try {
    PointInput input = ReadPoints(in, path);
    std::fclose(in);
    return input;
  } catch (...) {
    std::fclose(in);
    throw;
  }
}

// ---- answers ------------------------------------------------------------------------------------------

const char* FeatureName(PointFeature f) {
  switch (f) {
    case PointFeature::Vertex:
      return "vertex";
    case PointFeature::Edge:
      return "edge";
    case PointFeature::Face:
      return "face";
    case PointFeature::None:
      break;
  }
  return "none";
}

const char* SideName(PointSide s) {
  switch (s) {
    case PointSide::Inside:
      return "inside";
    case PointSide::Outside:
      return "outside";
    case PointSide::OnSurface:
      return "surface";
    case PointSide::Undefined:
      break;
  }
  return "undefined";
}

// The inside test's structure for the mesh, or the reason it is refused: the signed queries answer
// only for a mesh that bounds a volume.
ClosedMesh ClosedOrRefused(const LoadedMesh& mesh, const std::string& file) {
  ClosedMesh closed;
  const ResultCode code = CheckClosed(closed, mesh.Model());
  if (code == ResultCode::OutOfMemory) throw std::bad_alloc();
  if (!closed.closed())
    throw UsageError{file + ": not a closed mesh, so it has no inside: " + std::string(closed.Reason())};
  if (code != ResultCode::Ok) throw UsageError{file + ": the closedness check failed: " + ToString(code)};
  return closed;
}

// Points answered through one batch call, written before the next: every thread has work, and the
// answers in memory stay a few megabytes whatever the input's length.
constexpr std::size_t kWindow = 1 << 16;

// ---- the .npy file ----------------------------------------------------------------------------------

bool LittleEndian() {
  const std::uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// numpy's format 1.0: the magic, the version, a little-endian uint16 header length, then the header,
// a Python dict literal padded with blanks to end in a newline at a multiple of 64 bytes, then the
// values, little-endian float64 in C order.
std::string NpyHeader(std::size_t nx, std::size_t ny, std::size_t nz) {
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(nx) + ", " +
                     std::to_string(ny) + ", " + std::to_string(nz) + "), }";
  const std::size_t preamble = 10;
  std::size_t total = preamble + dict.size() + 1;
  total = (total + 63) / 64 * 64;
  dict.append(total - preamble - dict.size() - 1, ' ');
  dict += '\n';
  std::string out = "\x93NUMPY";
  out += '\x01';
  out += '\x00';
  const std::size_t len = dict.size();
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>((len >> 8) & 0xff);
  return out + dict;
}

void WriteNpy(const std::string& path, std::size_t nx, std::size_t ny, std::size_t nz, std::vector<Real>& values) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) throw UsageError{path + ": cannot write: " + std::strerror(errno)};
  const std::string header = NpyHeader(nx, ny, nz);
  if (!LittleEndian())
    for (Real& v : values) {
      unsigned char b[sizeof(Real)];
      std::memcpy(b, &v, sizeof b);
      std::reverse(b, b + sizeof b);
      std::memcpy(&v, b, sizeof b);
    }
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  ok = ok && std::fwrite(values.data(), sizeof(Real), values.size(), out) == values.size();
  const int error = ok ? 0 : errno;
  if (std::fclose(out) != 0 && ok) {
    ok = false;
  }
  if (!ok) throw UsageError{path + ": cannot write: " + std::strerror(error != 0 ? error : errno)};
}

}  // namespace

int RunPoints(const Options& o) {
  if (o.signed_distance && o.inside) throw UsageError{"options --signed and --inside exclude each other"};
  if (o.inside && o.max_distance.has_value()) throw UsageError{"option --max-distance is not for --inside"};
  std::unique_ptr<LoadedMesh> mesh = Load(o.files[0], o);
  const bool needs_inside = o.signed_distance || o.inside;
  ClosedMesh closed;
  if (needs_inside) closed = ClosedOrRefused(*mesh, o.files[0]);
  // Every line is read and checked before the first answer, so bad input writes nothing.
  const PointInput input = ReadPointInput(o);
  const std::size_t n = input.lines.size();
  const PointRequest request{o.max_distance.value_or(std::numeric_limits<Real>::infinity())};
  const PointBatchOptions options{o.threads};
  const Style style = StyleFor(o.json, Style::OneLine);
  const bool faces = !mesh->face_of_triangle.empty();
  const Mat3 R = Identity3();
  const Vec3 T = {0, 0, 0};

  std::vector<Real> distance, closest;
  std::vector<std::int32_t> id;
  std::vector<PointFeature> feature;
  std::vector<std::int8_t> feature_index;
  std::vector<PointSide> side;
  for (std::size_t begin = 0; begin < n; begin += kWindow) {
    const std::size_t count = std::min(kWindow, n - begin);
    const Real* points = input.xyz.data() + 3 * begin;
    side.resize(count);
    ResultCode code;
    if (o.inside) {
      code = ContainsBatch(mesh->Model(), closed, R, T, points, count, side.data(), options);
    } else {
      distance.resize(count);
      closest.resize(3 * count);
      id.resize(count);
      feature.resize(count);
      feature_index.resize(count);
      PointBatchOutput out;
      out.distance = distance.data();
      out.closest = closest.data();
      out.id = id.data();
      out.feature = feature.data();
      out.feature_index = feature_index.data();
      out.side = side.data();
      code = o.signed_distance
                 ? SignedDistanceBatch(mesh->Model(), closed, R, T, points, count, request, out, options)
                 : PointDistanceBatch(mesh->Model(), R, T, points, count, request, out, options);
    }
    if (code != ResultCode::Ok) {
      Record r(style);
      r.Code("result", code);
      r.Print();
      return kExitQueryFailed;
    }
    for (std::size_t k = 0; k < count; ++k) {
      Record r(style);
      r.Int("point", static_cast<long long>(begin + k)).Int("line", input.lines[begin + k]);
      if (o.inside) {
        r.Text("side", SideName(side[k])).Print();
        continue;
      }
      r.Real1(o.signed_distance ? "signed_distance" : "distance", distance[k]);
      if (o.signed_distance) r.Text("side", SideName(side[k]));
      r.Reals("closest", &closest[3 * k], 3).Int("id", id[k]);
      if (faces) r.Int("face", mesh->FaceOf(id[k]));
      r.Text("feature", FeatureName(feature[k])).Int("feature_index", feature_index[k]).Print();
    }
    if (std::ferror(stdout)) break;
  }
  return kExitOk;
}

int RunSdf(const Options& o) {
  if (!o.out_file.has_value()) throw UsageError{"sdf needs --out GRID.npy"};
  if (o.grid_shape.empty()) throw UsageError{"sdf needs --shape NX,NY,NZ"};
  const auto nx = static_cast<std::size_t>(o.grid_shape[0]), ny = static_cast<std::size_t>(o.grid_shape[1]),
             nz = static_cast<std::size_t>(o.grid_shape[2]);
  // Refused before the mesh is read or anything allocated.
  std::size_t count = 0;
  if (GridPointCount(nx, ny, nz, count) != ResultCode::Ok || count > std::vector<Real>().max_size())
    throw UsageError{"option --shape: " + std::to_string(nx) + "," + std::to_string(ny) + "," + std::to_string(nz) +
                     " holds more values than memory can address"};
  // Refused here rather than left to the allocator, which may promise the pages and fail only when
  // they are written.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0 &&
      count / static_cast<std::size_t>(page_size) >= static_cast<std::size_t>(pages) / sizeof(Real))
    throw UsageError{"option --shape: " + std::to_string(nx) + "," + std::to_string(ny) + "," + std::to_string(nz) +
                     " takes " + std::to_string(count) + " float64 values, more than this machine's memory (" +
                     std::to_string(static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size)) +
                     " bytes)"};
  std::unique_ptr<LoadedMesh> mesh = Load(o.files[0], o);
  const ClosedMesh closed = ClosedOrRefused(*mesh, o.files[0]);
  const PQP_Model& model = mesh->Model();
  constexpr Real kInf = std::numeric_limits<Real>::infinity();
  Vec3 lower = {kInf, kInf, kInf}, upper = {-kInf, -kInf, -kInf};
  for (std::int32_t t = 0; t < model.tri_count; ++t)
    for (const Vec3& c : model.tri_array[t].corner)
      for (int i = 0; i < 3; ++i) {
        lower[i] = std::min(lower[i], c[i]);
        upper[i] = std::max(upper[i], c[i]);
      }
  // The default margin: a tenth of the box's longest side on every side.
  const Real longest = std::max({upper.x - lower.x, upper.y - lower.y, upper.z - lower.z});
  const Real pad = o.pad.value_or(0.1 * longest);
  for (int i = 0; i < 3; ++i) {
    lower[i] -= pad;
    upper[i] += pad;
  }
  std::vector<Real> grid(count);
  const Clock::time_point start = Clock::now();
  const ResultCode code = SignedDistanceGrid(model, closed, lower, upper, nx, ny, nz, grid.data(), PointBatchOptions{o.threads});
  const Real seconds = SecondsSince(start);
  Record r(StyleFor(o.json));
  if (code != ResultCode::Ok) {
    r.Code("result", code).Print();
    return kExitQueryFailed;
  }
  Real lo = kInf, hi = -kInf;
  std::size_t inside = 0;
  for (const Real v : grid) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    if (v < 0) ++inside;
  }
  WriteNpy(*o.out_file, nx, ny, nz, grid);
  const Real shape[3] = {static_cast<Real>(nx), static_cast<Real>(ny), static_cast<Real>(nz)};
  r.Code("result", code)
      .Text("out", *o.out_file)
      .Reals("shape", shape, 3)
      .Vec("lower", lower)
      .Vec("upper", upper)
      .Real1("pad", pad)
      .Real1("min", lo)
      .Real1("max", hi)
      .Int("inside", static_cast<long long>(inside))
      .Real1("seconds", seconds);
  r.Print();
  return kExitOk;
}

}  // namespace proximity
