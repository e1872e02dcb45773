// proximity: the viewer's queries without a window. Reads meshes exactly as the viewer does and
// prints what the library answers, for people (default) or for scripts (--json, one object a line).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "viewer_state.h"

using pqp::BatchOptions;
using pqp::BV;
using pqp::CollideRequest;
using pqp::DistanceAnswer;
using pqp::DistanceBatchOptions;
using pqp::Identity3;
using pqp::Mat3;
using pqp::ModelState;
using pqp::PosePair;
using pqp::PQP_ClearanceResult;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::QueryClearance;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;
using pqp::Vec3;
using pqp::mesh::BuildFromFaces;
using pqp::mesh::ObjError;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;
using pqp::mesh::ObjReadOptions;
using pqp::mesh::ScaleSource;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitQueryFailed = 1;
constexpr int kExitUsage = 2;

// A bad command line or an unusable file: reported on stderr, exit status 2, nothing on stdout.
struct UsageError {
  std::string message;
};

// ---- numbers ------------------------------------------------------------------------------------

// For JSON, %.17g: it reads back to the same double, and scripts already compare its digits. JSON
// has no spelling for infinities and NaNs: they print as null.
std::string JsonReal(Real r) {
  if (!std::isfinite(r)) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", r);
  return text;
}

// For a person, the shortest text that reads back to the same double: 0.1, not 0.10000000000000001.
// Infinities and NaNs print as inf, -inf and nan.
std::string TextReal(Real r) {
  char text[64];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, r);
  return std::string(text, written.ptr);
}

Real ParseReal(const std::string& text, const std::string& option) {
  if (text.empty()) throw UsageError{"option " + option + ": missing number"};
  errno = 0;
  char* end = nullptr;
  const Real value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) ||
      !std::isfinite(value)) {
    throw UsageError{"option " + option + ": malformed number \"" + text + "\""};
  }
  return value;
}

// Comma-separated, exactly `count` of them.
std::vector<Real> ParseReals(const std::string& text, const std::string& option, std::size_t count) {
  std::vector<Real> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    values.push_back(ParseReal(text.substr(start, comma == std::string::npos ? comma : comma - start), option));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() != count) {
    throw UsageError{"option " + option + ": expected " + std::to_string(count) + " comma-separated numbers, got " +
                     std::to_string(values.size())};
  }
  return values;
}

long long ParseInt(const std::string& text, const std::string& option, long long min_value, long long max_value) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) ||
      errno == ERANGE) {
    throw UsageError{"option " + option + ": malformed integer \"" + text + "\""};
  }
  if (value < min_value || value > max_value) {
    throw UsageError{"option " + option + ": " + text + " is out of range " + std::to_string(min_value) + ".." +
                     std::to_string(max_value)};
  }
  return value;
}

// ---- output -------------------------------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the byte there does not
// start one: overlong forms, surrogates and code points past U+10FFFF are not well formed.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const unsigned b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // Whether s[k] exists and is a continuation byte in [lo, hi].
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && static_cast<unsigned char>(s[k]) >= lo && static_cast<unsigned char>(s[k]) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// A JSON string for any bytes. A byte that is not part of well-formed UTF-8 (a file name in another
// encoding) becomes the escape \udcXX, as Python's "surrogateescape" writes it, so the line stays
// valid JSON and the original bytes can be recovered from it.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      i += 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i += 1;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      i += 1;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

// How a record is printed: one JSON object on one line; "key: value" lines for a person, with lists
// (the pairs, a nested record) after the other fields, one entry a line; or "key=value" pairs on one
// line (frames), where lists are left to --json.
enum class Style { Json, Lines, OneLine };

// One output record: keys in order, values already rendered for its style.
class Record {
 public:
  explicit Record(Style style) : style_(style) {}

  Record& Raw(const char* key, std::string value) {
    fields_.push_back(Field{key, std::move(value), "", {}, false});
    return *this;
  }
  Record& Int(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  Record& Real1(const char* key, Real value) { return Raw(key, Number(value)); }
  Record& Text(const char* key, const std::string& value) {
    return Raw(key, style_ == Style::Json ? JsonString(value) : value);
  }
  // A code as the library's number in JSON, by name for a person: "ModelNotBuilt (-3)".
  Record& Code(const char* key, ResultCode code) {
    const std::string number = std::to_string(static_cast<long long>(code));
    return Raw(key, style_ == Style::Json ? number : std::string(pqp::ToString(code)) + " (" + number + ")");
  }
  Record& Reals(const char* key, const Real* values, int n) { return Raw(key, List(values, n)); }
  Record& Vec(const char* key, const Vec3& v) { return Reals(key, v.data(), 3); }
  // Row-major: nine numbers in JSON, three rows for a person.
  Record& Matrix(const char* key, const Mat3& M) {
    if (style_ == Style::Json) return Reals(key, &M.e[0][0], 9);
    const char* comma = style_ == Style::Lines ? ", " : ",";
    return Raw(key, "[" + List(M.e[0], 3) + comma + List(M.e[1], 3) + comma + List(M.e[2], 3) + "]");
  }
  Record& Pairs(const char* key, const PQP_CollideResult& contacts) {
    if (style_ != Style::Json) {
      std::vector<std::string> lines;
      for (std::int32_t i = 0; i < contacts.num_pairs; ++i)
        lines.push_back(std::to_string(contacts.pairs[i].first_id) + " " + std::to_string(contacts.pairs[i].second_id));
      return Block(key, std::move(lines)).Note("first_id second_id, in the order found");
    }
    std::string out = "[";
    for (std::int32_t i = 0; i < contacts.num_pairs; ++i) {
      out += (i ? ",[" : "[") + std::to_string(contacts.pairs[i].first_id) + "," +
             std::to_string(contacts.pairs[i].second_id) + "]";
    }
    return Raw(key, out + "]");
  }
  // inner must have this record's style.
  Record& Object(const char* key, const Record& inner) {
    if (style_ == Style::Json) return Raw(key, inner.Json());
    std::vector<std::string> lines;
    for (const Field& f : inner.fields_) lines.push_back(f.key + ": " + f.value);
    return Block(key, std::move(lines));
  }
  // A few words for a person after the last field's value, in brackets; JSON leaves them out.
  Record& Note(const std::string& note) {
    if (style_ == Style::Lines && !fields_.empty()) fields_.back().note = note;
    return *this;
  }

  void Print() const {
    if (style_ == Style::Json) {
      std::printf("%s\n", Json().c_str());
      return;
    }
    if (style_ == Style::OneLine) {
      std::string out;
      for (const Field& f : fields_)
        if (!f.is_block) out += (out.empty() ? "" : " ") + f.key + "=" + f.value;
      std::printf("%s\n", out.c_str());
      return;
    }
    for (const Field& f : fields_)
      if (!f.is_block) std::printf("%s: %s%s\n", f.key.c_str(), f.value.c_str(), Bracketed(f.note).c_str());
    for (const Field& f : fields_) {
      if (!f.is_block) continue;
      if (f.lines.empty()) {
        std::printf("%s: none\n", f.key.c_str());
        continue;
      }
      std::printf("%s:%s\n", f.key.c_str(), Bracketed(f.note).c_str());
      for (const std::string& line : f.lines) std::printf("  %s\n", line.c_str());
    }
  }

 private:
  struct Field {
    std::string key;
    std::string value;
    std::string note;
    std::vector<std::string> lines;
    bool is_block;
  };

  std::string Number(Real r) const { return style_ == Style::Json ? JsonReal(r) : TextReal(r); }
  std::string List(const Real* values, int n) const {
    const char* comma = style_ == Style::Lines ? ", " : ",";
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? comma : "") + Number(values[i]);
    return out + "]";
  }
  Record& Block(const char* key, std::vector<std::string> lines) {
    fields_.push_back(Field{key, "", "", std::move(lines), true});
    return *this;
  }
  static std::string Bracketed(const std::string& note) { return note.empty() ? "" : " (" + note + ")"; }

  std::string Json() const {
    std::string out = "{";
    for (std::size_t i = 0; i < fields_.size(); ++i)
      out += (i ? "," : "") + JsonString(fields_[i].key) + ":" + fields_[i].value;
    return out + "}";
  }

  Style style_;
  std::vector<Field> fields_;
};

using Clock = std::chrono::steady_clock;

Real SecondsSince(Clock::time_point start) { return std::chrono::duration<Real>(Clock::now() - start).count(); }

Real Median(std::vector<Real> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

// Run times in bounded memory, however many runs --repeat or --ticks asks for: up to kMaxSamples
// every run is kept; beyond, every second sample is dropped and only every stride-th run is taken,
// so the samples stay evenly spread over all the runs and the median is theirs.
class RunTimes {
 public:
  static constexpr std::size_t kMaxSamples = std::size_t{1} << 16;

  void Add(Real seconds) {
    count_ += 1;
    if (seconds > max_) max_ = seconds;
    if ((count_ - 1) % stride_ != 0) return;
    samples_.push_back(seconds);
    if (samples_.size() == kMaxSamples) {
      for (std::size_t i = 0; i < kMaxSamples / 2; ++i) samples_[i] = samples_[2 * i];
      samples_.resize(kMaxSamples / 2);
      stride_ *= 2;
    }
  }
  long long Count() const { return count_; }
  Real Median() const { return ::Median(samples_); }
  Real Max() const { return max_; }

 private:
  std::vector<Real> samples_;
  long long count_ = 0;
  long long stride_ = 1;
  Real max_ = 0;
};

// ---- what the command line sets -----------------------------------------------------------------

struct Options {
  std::string command;
  std::vector<std::string> files;
  bool json = false;
  bool raw = false;
  bool help = false;
  std::optional<Real> scale;
  Real spin1 = 0, spin2 = 0;
  Vec3 pos1 = {0, 0, 0}, pos2 = {0, 0, 0};
  bool has_rot1 = false, has_rot2 = false;
  Mat3 rot1 = Identity3(), rot2 = Identity3();
  long long repeat = 1;
  bool count = false;
  Real rel_tol = 0, abs_tol = 0;
  long long ticks = kCycleTicks;
  long long every = 1;
  bool frame_poses = false;               // frames --poses: the poses, not the answers
  std::optional<std::int32_t> max_pairs;  // --max-pairs K or --first-contact (1)
  bool first_contact = false;
  std::string operand;            // clearance's D, as written
  std::string query;              // batch --query
  std::optional<Real> clearance;  // batch --clearance
  int threads = 0;
  std::optional<std::size_t> chain;  // batch --chain; SIZE_MAX for "all"
  std::optional<std::string> poses_file;
  bool has_tolerance = false;
};

Style StyleOf(const Options& o) { return o.json ? Style::Json : Style::Lines; }

// The magnitudes within which both queries' answers are exact: beyond them products of four lengths
// in the triangle tests overflow or underflow (measured by scaling the shipped meshes by powers of two
// until the answers changed; the collision query holds a little further at both ends).
constexpr Real kExactFrom = 1e-75;
constexpr Real kExactTo = 1e76;

// Says on standard error when a mesh has a coordinate or an edge outside the exact range; such a
// mesh is still read and queried.
void WarnIfOutsideExactRange(const std::string& file, const ObjModel& mesh) {
  Real largest = 0;
  for (const Vec3& v : mesh.vertices)
    for (int j = 0; j < 3; ++j) largest = std::max(largest, std::fabs(v[j]));
  Real shortest = std::numeric_limits<Real>::infinity();
  for (int t = 0; t < mesh.tri_count; ++t) {
    const pqp::Tri& tri = mesh.tri_array[t];
    for (int k = 0; k < 3; ++k) {
      const Vec3 e = tri.corner[(k + 1) % 3] - tri.corner[k];
      const Real length = std::max({std::fabs(e.x), std::fabs(e.y), std::fabs(e.z)});
      if (length > 0) shortest = std::min(shortest, length);
    }
  }
  if (largest > kExactTo) {
    std::fprintf(
        stderr, "proximity: warning: %s: a coordinate of magnitude %s lies beyond %s, where answers stop being exact\n",
        file.c_str(), TextReal(largest).c_str(), TextReal(kExactTo).c_str());
  } else if (shortest < kExactFrom) {
    std::fprintf(stderr, "proximity: warning: %s: an edge of length %s lies below %s, where answers stop being exact\n",
                 file.c_str(), TextReal(shortest).c_str(), TextReal(kExactFrom).c_str());
  }
}

std::unique_ptr<ObjModel> Load(const std::string& file, const Options& o) {
  try {
    auto mesh = std::make_unique<ObjModel>(file.c_str(),
                                           ObjReadOptions{o.raw ? ObjReadMode::Raw : ObjReadMode::Placed, o.scale});
    WarnIfOutsideExactRange(file, *mesh);
    return mesh;
  } catch (const ObjError& e) {
    throw UsageError{e.what()};
  } catch (const std::bad_alloc&) {
    throw UsageError{file + ": out of memory"};
  }
}

// ---- the commands -------------------------------------------------------------------------------

// What a person is told about where the scale came from.
std::string ScaleNote(ScaleSource source) {
  switch (source) {
    case ScaleSource::Default:
      return "the default for a file without a scale line: 0.1 if named exactly \"bunny.obj\", else 0.01";
    case ScaleSource::File:
      return "from the file's scale line";
    case ScaleSource::Caller:
      return "from --scale";
    case ScaleSource::Raw:
      return "--raw: coordinates as written";
  }
  return "";
}

const char* ScaleSourceName(ScaleSource source) {
  switch (source) {
    case ScaleSource::Default:
      return "default";
    case ScaleSource::File:
      return "file";
    case ScaleSource::Caller:
      return "option";
    case ScaleSource::Raw:
      return "raw";
  }
  return "unknown";
}

int RunInfo(const Options& o) {
  const std::unique_ptr<ObjModel> mesh = Load(o.files[0], o);
  // The box of the placed vertices. A NaN coordinate fails every comparison and so is passed over.
  constexpr Real kInf = std::numeric_limits<Real>::infinity();
  Vec3 lo = {kInf, kInf, kInf}, hi = {-kInf, -kInf, -kInf};
  for (const Vec3& v : mesh->vertices) {
    for (int i = 0; i < 3; ++i) {
      if (v[i] < lo[i]) lo[i] = v[i];
      if (v[i] > hi[i]) hi[i] = v[i];
    }
  }
  Record r(StyleOf(o));
  r.Text("file", o.files[0])
      .Int("vertices", static_cast<long long>(mesh->vertices.size()))
      .Int("faces", static_cast<long long>(mesh->face_vertices.size()))
      .Real1("scale", mesh->scale)
      .Note(ScaleNote(mesh->scale_source))
      .Vec("translation", mesh->translation)
      .Note("the file's translation minus the centre")
      .Matrix("rotation", mesh->rotation)
      .Note("row-major")
      .Text("scale_from", ScaleSourceName(mesh->scale_source))
      .Vec("centre", mesh->centroid)
      .Note(o.raw ? "--raw: not recentred" : "the centroid of the scaled, rotated vertices, taken off")
      .Vec("extent_min", lo)
      .Vec("extent_max", hi)
      .Note("the placed mesh's bounding box");
  r.Print();
  return kExitOk;
}

// Levels of the tree below bv_array[0], the root counting as 1; walked without recursion, since a
// hierarchy over unlucky input can be as deep as it has triangles.
int Depth(const PQP_Model& model) {
  if (model.bv_count <= 0) return 0;
  int depth = 0;
  std::vector<std::pair<std::int32_t, int>> stack = {{0, 1}};
  while (!stack.empty()) {
    const auto [b, level] = stack.back();
    stack.pop_back();
    depth = std::max(depth, level);
    const BV& bv = model.bv_array[b];
    if (!bv.IsLeaf()) {
      stack.push_back({bv.link, level + 1});
      stack.push_back({bv.link + 1, level + 1});
    }
  }
  return depth;
}

int RunBuild(const Options& o) {
  const std::unique_ptr<ObjModel> mesh = Load(o.files[0], o);
  // The mesh's constructor has built it already. The timed build hands the same faces to a fresh
  // model through the same function, so it builds the same hierarchy. A mesh without faces is not
  // built again: its build has already reported its one message.
  ResultCode code = ResultCode::NoTriangles;
  Real build_seconds = 0;
  if (!mesh->face_vertices.empty()) {
    PQP_Model timed;
    const Clock::time_point start = Clock::now();
    code = BuildFromFaces(timed, mesh->vertices, mesh->face_vertices);
    build_seconds = SecondsSince(start);
  }
  const bool built = mesh->state == ModelState::Built && code == ResultCode::Ok;
  Record r(StyleOf(o));
  r.Text("file", o.files[0])
      .Code("result", code)
      .Int("tri_count", mesh->tri_count)
      .Int("bv_count", built ? mesh->bv_count : 0)
      .Int("depth", built ? Depth(*mesh) : 0)
      .Real1("build_seconds", build_seconds);
  if (built) {
    const BV& root = mesh->bv_array[0];
    Record bv(StyleOf(o));
    bv.Matrix("R", root.R)
        .Vec("rect_origin", root.rect_origin)
        .Reals("rect_len", root.rect_len, 2)
        .Real1("radius", root.radius)
        .Vec("box_center", root.box_center)
        .Vec("box_half", root.box_half)
        .Int("link", root.link);
    r.Object("root", bv);
  } else {
    r.Raw("root", o.json ? "null" : "none");
  }
  r.Print();
  return built ? kExitOk : kExitQueryFailed;
}

struct Poses {
  Mat3 R1;
  Vec3 T1;
  Mat3 R2;
  Vec3 T2;
};

Poses PosesOf(const Options& o) {
  // The spins are turned into matrices by the viewer's own code, so a pose given here is the one the
  // viewer would query.
  const Poses p{o.has_rot1 ? o.rot1 : FirstRotation(o.spin1), o.pos1, o.has_rot2 ? o.rot2 : SecondRotation(o.spin2),
                o.pos2};
  for (const Vec3* T : {&p.T1, &p.T2}) {
    const Real largest = std::max({std::fabs(T->x), std::fabs(T->y), std::fabs(T->z)});
    if (largest > kExactTo) {
      std::fprintf(stderr,
                   "proximity: warning: a translation of magnitude %s lies beyond %s, where answers stop being exact\n",
                   TextReal(largest).c_str(), TextReal(kExactTo).c_str());
      break;
    }
  }
  return p;
}

int RunCollide(const Options& o) {
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o);
  const Poses p = PosesOf(o);
  // 0 asks for every pair: the same pairs and counters as the query without a limit.
  const CollideRequest request{o.max_pairs.value_or(0)};
  RunTimes seconds;
  std::unique_ptr<PQP_CollideResult> last;
  ResultCode code = ResultCode::Ok;
  for (long long run = 0; run < o.repeat; ++run) {
    auto contacts = std::make_unique<PQP_CollideResult>();
    const Clock::time_point start = Clock::now();
    code = QueryCollision(*contacts, p.R1, p.T1, *first, p.R2, p.T2, *second, request);
    seconds.Add(SecondsSince(start));
    last = std::move(contacts);
  }
  const Real median = seconds.Median();
  if (o.count && !o.json) {
    // One line, the count first, so that a script can take its first word.
    std::printf("%d pair%s, result %s (%d), bv_tests %d, tri_tests %d, query_seconds_median %s\n", last->num_pairs,
                last->num_pairs == 1 ? "" : "s", pqp::ToString(code), static_cast<int>(code), last->bv_tests,
                last->tri_tests, TextReal(median).c_str());
    return code == ResultCode::Ok ? kExitOk : kExitQueryFailed;
  }
  Record r(StyleOf(o));
  r.Code("result", code)
      .Int("bv_tests", last->bv_tests)
      .Int("tri_tests", last->tri_tests)
      .Int("num_pairs", last->num_pairs);
  if (request.max_pairs > 0)
    r.Note("at most " + std::to_string(request.max_pairs) + ": the first pairs the query without a limit finds");
  r.Pairs("pairs", *last).Real1("query_seconds_median", median);
  r.Print();
  return code == ResultCode::Ok ? kExitOk : kExitQueryFailed;
}

// Said wherever closest points are shown with a distance of 0, and in the help.
constexpr char kTouchingNote[] =
    "the meshes intersect: closest1 and closest2 are a point on each of two intersecting triangles, not one "
    "shared point, and can lie apart";

int RunDistance(const Options& o) {
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o);
  const Poses p = PosesOf(o);
  RunTimes seconds;
  PQP_DistanceReport last;
  ResultCode code = ResultCode::Ok;
  for (long long run = 0; run < o.repeat; ++run) {
    // A fresh report each run; the models' closest_tri carry over, as from frame to frame.
    PQP_DistanceReport report;
    const Clock::time_point start = Clock::now();
    code = QueryDistance(report, p.R1, p.T1, *first, p.R2, p.T2, *second, o.rel_tol, o.abs_tol);
    seconds.Add(SecondsSince(start));
    last = report;
  }
  Record r(StyleOf(o));
  r.Code("result", code).Real1("distance", last.distance);
  if (code == ResultCode::Ok && last.distance == 0) r.Note(kTouchingNote);
  r.Vec("closest1", last.closest1)
      .Note("in the first mesh's coordinates")
      .Vec("closest2", last.closest2)
      .Note("in the second mesh's coordinates")
      .Int("bv_tests", last.bv_tests)
      .Int("tri_tests", last.tri_tests)
      .Real1("query_seconds_median", seconds.Median());
  r.Print();
  return code == ResultCode::Ok ? kExitOk : kExitQueryFailed;
}

// A clearance: a finite number, 0 or more.
Real ParseClearance(const std::string& text, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  const Real value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == text.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(text[0])) ||
      !std::isfinite(value)) {
    throw UsageError{what + ": malformed number \"" + text + "\""};
  }
  if (value < 0) throw UsageError{what + ": the clearance must not be negative, got " + text};
  return value;
}

int RunClearance(const Options& o) {
  const Real clearance = ParseClearance(o.operand, "clearance D");
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o);
  const Poses p = PosesOf(o);
  PQP_ClearanceResult result;
  const ResultCode code = QueryClearance(result, p.R1, p.T1, *first, p.R2, p.T2, *second, clearance);
  const bool below = code == ResultCode::Ok && result.below;
  Record r(StyleOf(o));
  r.Code("result", code).Real1("clearance", clearance).Raw("below", below ? "true" : "false");
  r.Real1("distance", result.distance)
      .Note(below ? "the witness pair's distance, under the clearance"
                  : "not below: a lower bound on the distance, at least the clearance");
  if (below) {
    r.Vec("closest1", result.closest1)
        .Note("the witness point on the first mesh, in its coordinates")
        .Vec("closest2", result.closest2)
        .Note("on the second mesh, in its coordinates");
  } else {
    r.Raw("closest1", o.json ? "null" : "none").Raw("closest2", o.json ? "null" : "none");
  }
  r.Int("first_id", result.first_id)
      .Int("second_id", result.second_id)
      .Int("bv_tests", result.bv_tests)
      .Int("tri_tests", result.tri_tests);
  r.Print();
  return code == ResultCode::Ok ? kExitOk : kExitQueryFailed;
}

// ---- pose lines: what frames --poses writes and batch reads ---------------------------------------

void AppendReals(std::string& out, const Real* values, int n) {
  for (int i = 0; i < n; ++i) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", values[i]);
    if (!out.empty()) out += ' ';
    out += text;
  }
}

// R1 row by row, T1, R2 row by row, T2: 24 numbers that read back to the same doubles.
std::string PoseLine(const PosePair& p) {
  std::string out;
  AppendReals(out, &p.R1.e[0][0], 9);
  AppendReals(out, p.T1.data(), 3);
  AppendReals(out, &p.R2.e[0][0], 9);
  AppendReals(out, p.T2.data(), 3);
  return out;
}

struct PoseInput {
  std::vector<PosePair> poses;
  std::vector<long long> lines;  // the line each pose was read from, counted from 1
};

// The numbers of one line, blank- or comma-separated; a comma stands between two numbers.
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
      char* stop = nullptr;
      const Real value = std::strtod(word.c_str(), &stop);
      if (stop == word.c_str() || *stop != '\0') throw UsageError{where + ": malformed number \"" + word + "\""};
      values.push_back(value);
      after_number = true;
      after_comma = false;
      i = end;
    }
  }
  if (after_comma) throw UsageError{where + ": a comma must stand between two numbers"};
  return values;
}

// Every pose of `in`, all read and checked before any is used: one pose pair a line, blank lines and
// everything from a # on skipped. `source` names the input in messages.
PoseInput ReadPoses(std::FILE* in, const std::string& source) {
  PoseInput input;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  long long number = 0;
  for (ssize_t length; (length = ::getline(&buffer, &capacity, in)) >= 0;) {
    ++number;
    std::string line(buffer, static_cast<std::size_t>(length));
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    const std::string where = source + ":" + std::to_string(number);
    std::vector<Real> v;
    try {
      v = LineNumbers(line, where);
    } catch (...) {
      std::free(buffer);
      throw;
    }
    if (v.empty()) continue;
    if (v.size() != 24) {
      std::free(buffer);
      throw UsageError{where + ": expected 24 numbers, got " + std::to_string(v.size())};
    }
    input.poses.push_back(PosePair{
        Mat3{{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}}, Vec3{v[9], v[10], v[11]},
        Mat3{{{v[12], v[13], v[14]}, {v[15], v[16], v[17]}, {v[18], v[19], v[20]}}}, Vec3{v[21], v[22], v[23]}});
    input.lines.push_back(number);
  }
  std::free(buffer);
  if (std::ferror(in)) throw UsageError{source + ": cannot read: " + std::strerror(errno)};
  return input;
}

PoseInput ReadPoseInput(const Options& o) {
  if (!o.poses_file.has_value() || *o.poses_file == "-") return ReadPoses(stdin, "poses");
  std::FILE* in = std::fopen(o.poses_file->c_str(), "r");
  if (in == nullptr) throw UsageError{*o.poses_file + ": cannot open: " + std::strerror(errno)};
  try {
    PoseInput input = ReadPoses(in, *o.poses_file);
    std::fclose(in);
    return input;
  } catch (...) {
    std::fclose(in);
    throw;
  }
}

int RunBatch(const Options& o) {
  // Every option must fit the query before any file is read.
  const bool collide = o.query == "collide", clearance = o.query == "clearance", distance = o.query == "distance";
  if (o.query.empty()) throw UsageError{"batch needs --query collide, clearance or distance"};
  if (clearance && !o.clearance.has_value()) throw UsageError{"batch --query clearance needs --clearance D"};
  if (!clearance && o.clearance.has_value()) throw UsageError{"option --clearance is for --query clearance"};
  if (!collide && o.max_pairs.has_value())
    throw UsageError{std::string("option ") + (o.first_contact ? "--first-contact" : "--max-pairs") +
                     " is for --query collide"};
  if (!distance && o.chain.has_value()) throw UsageError{"option --chain is for --query distance"};
  if (!distance && o.has_tolerance) throw UsageError{"options --rel-tol and --abs-tol are for --query distance"};

  const std::unique_ptr<ObjModel> first = Load(o.files[0], o);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o);
  const PoseInput input = ReadPoseInput(o);
  const std::size_t n = input.poses.size();
  const Style style = o.json ? Style::Json : Style::OneLine;
  const BatchOptions options{o.threads};

  // The answers are all computed before the first line is written.
  std::vector<Record> records;
  records.reserve(n);
  ResultCode code = ResultCode::Ok;
  if (collide) {
    std::vector<std::int32_t> num_pairs(n);
    code =
        pqp::CollideBatch(*first, *second, input.poses.data(), n, o.max_pairs.value_or(0), num_pairs.data(), options);
    for (std::size_t i = 0; i < n && code == ResultCode::Ok; ++i) {
      records.emplace_back(style);
      records.back().Int("pose", static_cast<long long>(i)).Int("line", input.lines[i]).Int("num_pairs", num_pairs[i]);
    }
  } else if (clearance) {
    std::vector<std::uint8_t> below(n);
    code = pqp::ClearanceBatch(*first, *second, input.poses.data(), n, *o.clearance, below.data(), options);
    for (std::size_t i = 0; i < n && code == ResultCode::Ok; ++i) {
      records.emplace_back(style);
      records.back()
          .Int("pose", static_cast<long long>(i))
          .Int("line", input.lines[i])
          .Raw("below", below[i] != 0 ? "true" : "false");
    }
  } else {
    DistanceBatchOptions distance_options;
    distance_options.rel_tolerance = o.rel_tol;
    distance_options.abs_tolerance = o.abs_tol;
    distance_options.chain_length = o.chain.value_or(1);
    distance_options.threads = o.threads;
    std::vector<DistanceAnswer> answers(n);
    code = pqp::DistanceBatch(*first, *second, input.poses.data(), n, answers.data(), distance_options);
    for (std::size_t i = 0; i < n && code == ResultCode::Ok; ++i) {
      const DistanceAnswer& a = answers[i];
      records.emplace_back(style);
      records.back()
          .Int("pose", static_cast<long long>(i))
          .Int("line", input.lines[i])
          .Real1("distance", a.distance)
          .Vec("closest1", a.closest1)
          .Vec("closest2", a.closest2)
          .Int("first_id", a.first_id)
          .Int("second_id", a.second_id)
          .Int("first_tri", a.first_tri)
          .Int("second_tri", a.second_tri)
          .Int("bv_tests", a.bv_tests)
          .Int("tri_tests", a.tri_tests);
    }
  }
  if (code != ResultCode::Ok) {
    Record r(style);
    r.Code("result", code);
    r.Print();
    return kExitQueryFailed;
  }
  for (const Record& r : records) r.Print();
  return kExitOk;
}

int RunFrames(const Options& o) {
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o);
  const Style style = o.json ? Style::Json : Style::OneLine;
  ResetViewerState();
  animating = true;
  request_redisplay = nullptr;
  if (o.frame_poses) {
    // The poses each frame's two queries would be asked at, built as the frame builds them.
    for (long long t = 0; t <= o.ticks; ++t) {
      if (t % o.every == 0) {
        const PosePair pose{FirstRotation(first_spin), first_pos, SecondRotation(second_spin), second_pos};
        std::printf("%s  # tick %lld\n", PoseLine(pose).c_str(), t);
      }
      if (t < o.ticks) OnIdle();
    }
    return kExitOk;
  }
  RunTimes frame_seconds;
  long long in_contact = 0;
  bool all_ok = true;
  for (long long t = 0; t <= o.ticks; ++t) {
    if (t % o.every == 0) {
      PQP_DistanceReport report;
      PQP_CollideResult contacts;
      const Clock::time_point start = Clock::now();
      const FrameQueryCodes codes = RunFrameQueries(*first, *second, report, contacts);
      const Real elapsed = SecondsSince(start);
      frame_seconds.Add(elapsed);
      all_ok = all_ok && codes.distance == ResultCode::Ok && codes.collision == ResultCode::Ok;
      if (contacts.num_pairs > 0) ++in_contact;
      Record r(style);
      r.Int("tick", t)
          .Vec("first_pos", first_pos)
          .Vec("second_pos", second_pos)
          .Real1("first_spin", first_spin)
          .Real1("second_spin", second_spin)
          .Real1("distance", report.distance)
          .Vec("closest1", report.closest1)
          .Vec("closest2", report.closest2)
          .Int("distance_bv_tests", report.bv_tests)
          .Int("distance_tri_tests", report.tri_tests)
          .Int("collide_bv_tests", contacts.bv_tests)
          .Int("collide_tri_tests", contacts.tri_tests)
          .Int("num_pairs", contacts.num_pairs)
          .Pairs("pairs", contacts)
          .Real1("frame_seconds", elapsed);
      r.Print();
    }
    if (t < o.ticks) OnIdle();
  }
  Record summary(style);
  summary.Int("frames", frame_seconds.Count())
      .Real1("median_frame_seconds", frame_seconds.Median())
      .Real1("max_frame_seconds", frame_seconds.Max())
      .Int("frames_in_contact", in_contact);
  summary.Print();
  return all_ok ? kExitOk : kExitQueryFailed;
}

// ---- the command table: parsing, help and dispatch all read it ----------------------------------

// Options come in groups; a command takes the groups its entry names.
enum OptionGroup : unsigned {
  kEveryCommand = 1u << 0,
  kPose = 1u << 1,
  kRepeat = 1u << 2,
  kCount = 1u << 3,
  kTolerance = 1u << 4,
  kReplay = 1u << 5,
  kPairLimit = 1u << 6,
  kBatch = 1u << 7,
};

static_assert(kCycleTicks == 1600, "the help of --ticks names the cycle's length");

struct OptionEntry {
  const char* name;
  const char* value;  // the value's placeholder in the help; null for a flag
  unsigned group;
  const char* help;
  void (*apply)(Options& o, const std::string& value, const std::string& name);
};

void SetRot(Mat3& R, bool& has_rot, const std::string& value, const std::string& name) {
  const std::vector<Real> v = ParseReals(value, name, 9);
  R = Mat3{{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}};
  has_rot = true;
}

Vec3 ParseVec(const std::string& value, const std::string& name) {
  const std::vector<Real> v = ParseReals(value, name, 3);
  return Vec3{v[0], v[1], v[2]};
}

// A negative tolerance is no tolerance at all: it would let the search stop short of the answer.
Real ParseTolerance(const std::string& value, const std::string& name) {
  const Real tol = ParseReal(value, name);
  if (tol < 0) throw UsageError{"option " + name + ": tolerance must not be negative"};
  return tol;
}

void SetMaxPairs(Options& o, std::int32_t max_pairs, bool first_contact) {
  if (o.max_pairs.has_value()) throw UsageError{"options --max-pairs and --first-contact exclude each other"};
  o.max_pairs = max_pairs;
  o.first_contact = first_contact;
}

const OptionEntry kOptions[] = {
    {"--json", nullptr, kEveryCommand, "one JSON object per line on standard output, nothing else",
     [](Options& o, const std::string&, const std::string&) { o.json = true; }},
    {"--raw", nullptr, kEveryCommand, "vertex and face lines only: coordinates as written, no placement, no recentring",
     [](Options& o, const std::string&, const std::string&) { o.raw = true; }},
    {"--scale", "X", kEveryCommand,
     "scale every mesh by X (finite, above 0) in place of its default and its scale line",
     [](Options& o, const std::string& value, const std::string& name) {
       // Zero would collapse the mesh to a point and a negative scale would mirror it.
       const Real scale = ParseReal(value, name);
       if (!(scale > 0)) throw UsageError{"option " + name + ": the scale must be above 0, got " + value};
       o.scale = scale;
     }},
    {"--help", nullptr, kEveryCommand, "print this command's usage and options",
     [](Options& o, const std::string&, const std::string&) { o.help = true; }},
    {"--spin1", "DEG", kPose, "first mesh turned about +z, as the viewer turns it",
     [](Options& o, const std::string& value, const std::string& name) { o.spin1 = ParseReal(value, name); }},
    {"--pos1", "X,Y,Z", kPose, "first mesh's translation",
     [](Options& o, const std::string& value, const std::string& name) { o.pos1 = ParseVec(value, name); }},
    {"--spin2", "DEG", kPose, "second mesh turned about +y",
     [](Options& o, const std::string& value, const std::string& name) { o.spin2 = ParseReal(value, name); }},
    {"--pos2", "X,Y,Z", kPose, "second mesh's translation",
     [](Options& o, const std::string& value, const std::string& name) { o.pos2 = ParseVec(value, name); }},
    {"--rot1", "R00,...,R22", kPose, "first mesh's rotation, nine numbers row by row; replaces --spin1",
     [](Options& o, const std::string& value, const std::string& name) { SetRot(o.rot1, o.has_rot1, value, name); }},
    {"--rot2", "R00,...,R22", kPose, "likewise for the second mesh; replaces --spin2",
     [](Options& o, const std::string& value, const std::string& name) { SetRot(o.rot2, o.has_rot2, value, name); }},
    {"--repeat", "N", kRepeat,
     "run the query N times (default 1) and time the median; each distance run\n"
     "starts from the closest triangles the one before left",
     [](Options& o, const std::string& value, const std::string& name) {
       o.repeat = ParseInt(value, name, 1, 1000000000);
     }},
    {"--count", nullptr, kCount, "one line: the number of pairs, the result, the counters (--json keeps the pairs)",
     [](Options& o, const std::string&, const std::string&) { o.count = true; }},
    {"--rel-tol", "X", kTolerance, "relative tolerance (default 0)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.rel_tol = ParseTolerance(value, name);
       o.has_tolerance = true;
     }},
    {"--abs-tol", "Y", kTolerance, "absolute tolerance (default 0)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.abs_tol = ParseTolerance(value, name);
       o.has_tolerance = true;
     }},
    {"--ticks", "N", kReplay, "idle ticks to replay (default 1600, one cycle)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.ticks = ParseInt(value, name, 0, 2000000000);
     }},
    {"--every", "K", kReplay, "run a frame's queries every K ticks (default 1)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.every = ParseInt(value, name, 1, 2000000000);
     }},
    {"--poses", nullptr, kReplay,
     "write the frames' poses instead, one line a frame, as batch reads them\n"
     "(not with --json)",
     [](Options& o, const std::string&, const std::string&) { o.frame_poses = true; }},
    {"--max-pairs", "K", kPairLimit, "stop at the first K pairs the query finds (default 0: every pair)",
     [](Options& o, const std::string& value, const std::string& name) {
       SetMaxPairs(o, static_cast<std::int32_t>(ParseInt(value, name, 0, 2147483647)), false);
     }},
    {"--first-contact", nullptr, kPairLimit, "--max-pairs 1: whether the meshes touch at all",
     [](Options& o, const std::string&, const std::string&) { SetMaxPairs(o, 1, true); }},
    {"--query", "KIND", kBatch, "collide, clearance or distance: the query asked at every pose",
     [](Options& o, const std::string& value, const std::string& name) {
       if (value != "collide" && value != "clearance" && value != "distance")
         throw UsageError{"option " + name + ": expected collide, clearance or distance, got \"" + value + "\""};
       o.query = value;
     }},
    {"--clearance", "D", kBatch, "with --query clearance: the clearance asked about (0 or more)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.clearance = ParseClearance(value, "option " + name);
     }},
    {"--threads", "N", kBatch, "at most N threads (default 0: every core; 1: this thread only)",
     [](Options& o, const std::string& value, const std::string& name) {
       o.threads = static_cast<int>(ParseInt(value, name, 0, 4096));
     }},
    {"--chain", "K", kBatch,
     "with --query distance: runs of K poses, each pose starting from where\n"
     "the one before left the closest triangles (default 1: each from the\n"
     "cold start); \"all\": one run, as the viewer's frames do",
     [](Options& o, const std::string& value, const std::string& name) {
       o.chain = value == "all" ? std::numeric_limits<std::size_t>::max()
                                : static_cast<std::size_t>(ParseInt(value, name, 0, 9223372036854775807LL));
     }},
    {"--poses", "FILE", kBatch, "read the poses from FILE (default, or -: standard input)",
     [](Options& o, const std::string& value, const std::string&) { o.poses_file = value; }},
};

// How a group is shown in a usage line, and the heading of its options in the help.
struct GroupEntry {
  unsigned group;
  const char* synopsis;
  const char* heading;
};

const GroupEntry kGroups[] = {
    {kEveryCommand, "[--json] [--raw] [--scale X]", "every command"},
    {kPose, "[pose]", "pose, each mesh at the identity unless given"},
    {kRepeat, "[--repeat N]", "timing"},
    {kCount, "[--count]", "pairs"},
    {kTolerance, "[--rel-tol X] [--abs-tol Y]", "tolerances"},
    {kReplay, "[--ticks N] [--every K] [--poses]", "replay"},
    {kPairLimit, "[--max-pairs K | --first-contact]", "pair limit"},
    {kBatch, "--query KIND [--clearance D] [--threads N] [--chain K] [--poses FILE]", "the query and its poses"},
};

struct CommandEntry {
  const char* name;
  std::size_t file_count;
  const char* operand;  // a number after the files, by its placeholder; null for none
  unsigned groups;
  const char* summary;
  int (*run)(const Options& o);
};

const CommandEntry kCommands[] = {
    {"info", 1, nullptr, kEveryCommand,
     "read FILE as the viewer does and describe the placed mesh: scale, centre, bounding box", RunInfo},
    {"build", 1, nullptr, kEveryCommand,
     "also build its hierarchy and describe it: size, depth, build time, root volume", RunBuild},
    {"collide", 2, nullptr, kEveryCommand | kPose | kRepeat | kCount | kPairLimit,
     "every intersecting triangle pair of the two posed meshes, in the order found", RunCollide},
    {"distance", 2, nullptr, kEveryCommand | kPose | kRepeat | kTolerance,
     "the minimum distance of the two posed meshes and a closest point on each", RunDistance},
    {"clearance", 2, "D", kEveryCommand | kPose,
     "whether the two posed meshes come closer than D, with a witness pair if so", RunClearance},
    {"frames", 2, nullptr, kEveryCommand | kReplay,
     "replay the viewer headless, one line a frame (the pairs only with --json)", RunFrames},
    {"batch", 2, nullptr, kEveryCommand | kBatch | kPairLimit | kTolerance,
     "one query at many poses, read one pose pair a line, answered on every core", RunBatch},
};

const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// The option of that name among the groups a command takes: frames' --poses is a flag, batch's
// takes a file.
const OptionEntry* FindOption(const std::string& name, unsigned groups) {
  for (const OptionEntry& option : kOptions)
    if (name == option.name && (groups & option.group) != 0) return &option;
  return nullptr;
}

// "proximity collide  FILE1 FILE2 [pose] [--repeat N] [--count]", the name padded to `width`.
std::string UsageLine(const CommandEntry& c, std::size_t width, bool with_common) {
  std::string name = c.name;
  if (name.size() < width) name.append(width - name.size(), ' ');
  std::string line = "proximity " + name;
  line += c.file_count == 1 ? " FILE" : " FILE1 FILE2";
  if (c.operand != nullptr) line += std::string(" ") + c.operand;
  for (const GroupEntry& g : kGroups)
    if ((c.groups & g.group) != 0 && (with_common || g.group != kEveryCommand)) line += std::string(" ") + g.synopsis;
  return line;
}

// The options of the given groups under their headings, with the commands that take each group.
std::string OptionHelp(unsigned groups) {
  std::string out;
  for (const GroupEntry& g : kGroups) {
    if ((groups & g.group) == 0) continue;
    std::string takers;
    for (const CommandEntry& c : kCommands)
      if ((c.groups & g.group) != 0) takers += (takers.empty() ? "" : ", ") + std::string(c.name);
    out += std::string(g.heading) + (g.group == kEveryCommand ? "" : " (" + takers + ")") + ":\n";
    for (const OptionEntry& option : kOptions) {
      if (option.group != g.group) continue;
      std::string left = std::string("  ") + option.name + (option.value ? std::string(" ") + option.value : "");
      left.append(left.size() < 22 ? 22 - left.size() : 1, ' ');
      // A help text of several lines is indented under its first.
      for (const char* c = option.help; *c != '\0'; ++c) {
        left += *c;
        if (*c == '\n') left.append(22, ' ');
      }
      out += left + "\n";
    }
  }
  return out;
}

constexpr char kReadingHelp[] =
    "reading meshes:\n"
    "  A file is read as the viewer reads it: its rotate, translate and scale lines, then recentred so\n"
    "  that the centroid of its vertices lands on its translation (the origin without a translate\n"
    "  line). A file without a scale line is scaled by 0.1 if it is named exactly \"bunny.obj\" (no\n"
    "  directory part) and by 0.01 otherwise, so run from the folder that holds it to match the viewer.\n"
    "  --scale X replaces both the default and the file's scale line. info says which scale it used and\n"
    "  why, the centre it took off and the placed mesh's bounding box.\n";

constexpr char kAnswersHelp[] =
    "answers:\n"
    "  Pairs are first_id second_id: the positions (from 0) of the faces in the two files. closest1 and\n"
    "  closest2 are each in its own mesh's coordinates, before the pose. At distance 0 the meshes\n"
    "  intersect, and closest1 and closest2 are a point on each of two intersecting triangles, not one\n"
    "  shared point. Text output gives numbers in the shortest form that reads back to the same double,\n"
    "  and result codes by name (ModelNotBuilt (-3)); --json gives every number with 17 significant\n"
    "  digits (%.17g), codes as numbers, and always the whole pair list.\n";

constexpr char kPosesHelp[] =
    "poses (batch, frames --poses):\n"
    "  One pose pair a line: 24 numbers, blank- or comma-separated: R1 row by row, T1, R2 row by\n"
    "  row, T2 (a point x of mesh k lies at Rk x + Tk). Blank lines and everything from a # on are\n"
    "  skipped; any other line with a number count other than 24 is an error naming its line, and\n"
    "  every line is read and checked before a query runs. nan and inf are read, and answered as the\n"
    "  single query answers them. batch writes one line a pose, in the input's order: pose (from 0),\n"
    "  line, then num_pairs (collide), below (clearance), or distance, closest1, closest2, first_id,\n"
    "  second_id, first_tri, second_tri, bv_tests, tri_tests (distance). The answers are the single\n"
    "  query's, bit for bit, at every --threads. frames --poses writes the poses frames queries, and\n"
    "  frames --poses | batch --query distance --chain all answers exactly as frames does.\n";

constexpr char kExitHelp[] =
    "exit status: 0 success, 1 a query returned a non-zero code, 2 bad usage or an unreadable file\n";

std::string GeneralHelp() {
  std::size_t width = 0;
  for (const CommandEntry& c : kCommands) width = std::max(width, std::strlen(c.name));
  std::string out = "usage:\n";
  for (const CommandEntry& c : kCommands) out += "  " + UsageLine(c, width, false) + "\n      " + c.summary + "\n";
  out += "  proximity --help | proximity COMMAND --help\n\n";
  unsigned all = 0;
  for (const CommandEntry& c : kCommands) all |= c.groups;
  out += OptionHelp(all) + "\n" + kReadingHelp + "\n" + kAnswersHelp + "\n" + kPosesHelp + "\n" + kExitHelp;
  return out;
}

std::string CommandHelp(const CommandEntry& c) {
  std::string summary = c.summary;
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string out = "usage: " + UsageLine(c, 0, true) + "\n" + summary + ".\n\n" + OptionHelp(c.groups) + "\n";
  // Only what bears on this command: every command reads meshes; the queries answer; batch and
  // frames read or write pose lines.
  out += kReadingHelp;
  if ((c.groups & (kPose | kBatch)) != 0) out += std::string("\n") + kAnswersHelp;
  if ((c.groups & (kBatch | kReplay)) != 0) out += std::string("\n") + kPosesHelp;
  return out + "\n" + kExitHelp;
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) throw UsageError{"missing command; see proximity --help"};
  o.command = argv[1];
  if (o.command == "--help" || o.command == "-h") {
    o.help = true;
    o.command.clear();
    return o;
  }
  const CommandEntry* command = FindCommand(o.command);
  if (command == nullptr) throw UsageError{"unknown command \"" + o.command + "\"; see proximity --help"};
  bool options_done = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // A command's number operand may be negative; it is refused as a number, not as an option.
    const bool negative_number = command->operand != nullptr && arg.size() >= 2 && arg[0] == '-' &&
                                 (std::isdigit(static_cast<unsigned char>(arg[1])) != 0 || arg[1] == '.');
    if (options_done || arg.size() < 2 || arg[0] != '-' || negative_number) {
      o.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h") arg = "--help";
    std::string value;
    bool has_inline_value = false;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      has_inline_value = true;
    }
    const OptionEntry* option = FindOption(arg, command->groups);
    if (option == nullptr) {
      throw UsageError{"unknown option " + arg + " for " + o.command + "; see proximity " + o.command + " --help"};
    }
    if (option->value == nullptr) {
      if (has_inline_value) throw UsageError{"option " + arg + " takes no value"};
    } else if (!has_inline_value) {
      if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
      value = argv[++i];
    }
    option->apply(o, value, arg);
  }
  if (o.help) return o;
  // --raw reads coordinates as written; a scale on top would make them something else.
  if (o.raw && o.scale.has_value()) throw UsageError{"options --raw and --scale exclude each other"};
  // frames --poses writes pose lines, which have no JSON form.
  if (o.frame_poses && o.json) throw UsageError{"options --poses and --json exclude each other"};
  if (command->operand != nullptr) {
    if (o.files.size() != command->file_count + 1) {
      throw UsageError{o.command + " takes two files and " + command->operand + ", got " +
                       std::to_string(o.files.size()) + " operands; see proximity " + o.command + " --help"};
    }
    o.operand = o.files.back();
    o.files.pop_back();
  }
  if (o.files.size() != command->file_count) {
    throw UsageError{o.command + " takes " + std::string(command->file_count == 1 ? "one file" : "two files") +
                     ", got " + std::to_string(o.files.size()) + "; see proximity " + o.command + " --help"};
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int status = kExitOk;
  try {
    const Options o = Parse(argc, argv);
    const CommandEntry* command = FindCommand(o.command);
    if (o.help) {
      std::fputs((command == nullptr ? GeneralHelp() : CommandHelp(*command)).c_str(), stdout);
    } else {
      status = command->run(o);
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "proximity: %s\n", e.message.c_str());
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "proximity: out of memory\n");
    return kExitUsage;
  }
  // A full disk or a closed pipe must not pass for success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "proximity: cannot write to standard output: %s\n", std::strerror(errno));
    return kExitUsage;
  }
  return status;
}
