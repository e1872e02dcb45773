// proximity: the viewer's queries without a window. Reads meshes exactly as the viewer does and
// prints what the library answers, for people (default) or for scripts (--json, one object a line).

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "viewer_state.h"

using pqp::BV;
using pqp::Identity3;
using pqp::Mat3;
using pqp::ModelState;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::PQP_Model;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;
using pqp::Vec3;
using pqp::mesh::ObjError;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitQueryFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage:\n"
    "  proximity info     FILE                    read FILE as the viewer does and describe the placed mesh\n"
    "  proximity build    FILE                    also build its hierarchy and describe it\n"
    "  proximity collide  FILE1 FILE2 [pose] [--repeat N]\n"
    "  proximity distance FILE1 FILE2 [pose] [--rel-tol X] [--abs-tol Y] [--repeat N]\n"
    "  proximity frames   FILE1 FILE2 [--ticks N] [--every K]\n"
    "  proximity --help | proximity COMMAND --help\n"
    "\n"
    "every command:\n"
    "  --json              one JSON object per line on standard output, nothing else\n"
    "  --raw               read vertex and face lines only: coordinates as written, scale 1,\n"
    "                      no recentring, no placement lines\n"
    "pose (collide, distance; each mesh at the identity unless given):\n"
    "  --spin1 DEG         first mesh turned about +z, as the viewer turns it\n"
    "  --pos1 X,Y,Z        first mesh's translation\n"
    "  --spin2 DEG         second mesh turned about +y\n"
    "  --pos2 X,Y,Z        second mesh's translation\n"
    "  --rot1 R00,...,R22  first mesh's rotation, nine numbers row by row; replaces --spin1\n"
    "  --rot2 R00,...,R22  likewise for the second mesh\n"
    "  --repeat N          run the query N times (default 1) and time the median\n"
    "distance:\n"
    "  --rel-tol X         relative tolerance (default 0)\n"
    "  --abs-tol Y         absolute tolerance (default 0)\n"
    "frames:\n"
    "  --ticks N           idle ticks to replay (default 1600)\n"
    "  --every K           run a frame's queries every K ticks (default 1)\n"
    "\n"
    "exit status: 0 success, 1 a query returned a non-zero code, 2 bad usage or an unreadable file\n";

const char* const kCommandUsage[][2] = {
    {"info",
     "usage: proximity info FILE [--json] [--raw]\n"
     "Reads FILE as the viewer does and prints its vertex and face counts and its placement.\n"},
    {"build",
     "usage: proximity build FILE [--json] [--raw]\n"
     "Reads FILE, builds its hierarchy and prints its size, depth, build time and root volume.\n"},
    {"collide",
     "usage: proximity collide FILE1 FILE2 [pose] [--repeat N] [--json] [--raw]\n"
     "Every intersecting triangle pair of the two posed meshes, in the order found.\n"
     "pose: --spin1 DEG --pos1 X,Y,Z --spin2 DEG --pos2 X,Y,Z --rot1 R00,...,R22 --rot2 R00,...,R22\n"},
    {"distance",
     "usage: proximity distance FILE1 FILE2 [pose] [--rel-tol X] [--abs-tol Y] [--repeat N] [--json] [--raw]\n"
     "The minimum distance of the two posed meshes and a closest point on each, in its mesh's coordinates.\n"
     "With --repeat N each run starts from the closest triangles the previous one left.\n"
     "pose: --spin1 DEG --pos1 X,Y,Z --spin2 DEG --pos2 X,Y,Z --rot1 R00,...,R22 --rot2 R00,...,R22\n"},
    {"frames",
     "usage: proximity frames FILE1 FILE2 [--ticks N] [--every K] [--json] [--raw]\n"
     "Replays the viewer: its start state, N idle ticks, and a frame's two queries every K ticks.\n"},
};

// A bad command line or an unusable file: reported on stderr, exit status 2, nothing on stdout.
struct UsageError {
  std::string message;
};

// ---- numbers ------------------------------------------------------------------------------------

// %.17g reads back to the same double. JSON has no spelling for infinities and NaNs: they print as
// null there, and as C prints them for a person.
std::string FormatReal(Real r, bool json) {
  if (json && !std::isfinite(r)) return "null";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", r);
  return text;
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

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One output record: keys in order, values already rendered. Printed as one JSON object on one line,
// or for a person as "key: value" lines (or "key=value" pairs on one line, for frames).
class Record {
 public:
  explicit Record(bool json) : json_(json) {}

  Record& Raw(const char* key, std::string value) {
    fields_.emplace_back(key, std::move(value));
    return *this;
  }
  Record& Int(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  Record& Real1(const char* key, Real value) { return Raw(key, FormatReal(value, json_)); }
  Record& Text(const char* key, const std::string& value) { return Raw(key, json_ ? JsonString(value) : value); }
  Record& Reals(const char* key, const Real* values, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + FormatReal(values[i], json_);
    return Raw(key, out + "]");
  }
  Record& Vec(const char* key, const Vec3& v) { return Reals(key, v.data(), 3); }
  Record& Matrix(const char* key, const Mat3& M) { return Reals(key, &M.e[0][0], 9); }
  Record& Pairs(const char* key, const PQP_CollideResult& contacts) {
    std::string out = "[";
    for (std::int32_t i = 0; i < contacts.num_pairs; ++i) {
      out += (i ? ",[" : "[") + std::to_string(contacts.pairs[i].first_id) + "," +
             std::to_string(contacts.pairs[i].second_id) + "]";
    }
    return Raw(key, out + "]");
  }
  Record& Object(const char* key, const Record& inner) { return Raw(key, inner.Json()); }

  std::string Json() const {
    std::string out = "{";
    for (std::size_t i = 0; i < fields_.size(); ++i)
      out += (i ? "," : "") + JsonString(fields_[i].first) + ":" + fields_[i].second;
    return out + "}";
  }

  void Print(bool one_line) const {
    if (json_) {
      std::printf("%s\n", Json().c_str());
    } else if (one_line) {
      std::string out;
      for (std::size_t i = 0; i < fields_.size(); ++i)
        out += (i ? " " : "") + fields_[i].first + "=" + fields_[i].second;
      std::printf("%s\n", out.c_str());
    } else {
      for (const auto& field : fields_) std::printf("%s: %s\n", field.first.c_str(), field.second.c_str());
    }
  }

 private:
  bool json_;
  std::vector<std::pair<std::string, std::string>> fields_;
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

// ---- the command line ---------------------------------------------------------------------------

struct Options {
  std::string command;
  std::vector<std::string> files;
  bool json = false;
  bool raw = false;
  bool help = false;
  Real spin1 = 0, spin2 = 0;
  Vec3 pos1 = {0, 0, 0}, pos2 = {0, 0, 0};
  bool has_rot1 = false, has_rot2 = false;
  Mat3 rot1 = Identity3(), rot2 = Identity3();
  long long repeat = 1;
  Real rel_tol = 0, abs_tol = 0;
  long long ticks = 1600;
  long long every = 1;
};

Mat3 MatrixFrom(const std::vector<Real>& v) {
  return Mat3{{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}};
}

Vec3 VecFrom(const std::vector<Real>& v) { return Vec3{v[0], v[1], v[2]}; }

bool Takes(const std::string& command, const std::string& option) {
  const bool pair = command == "collide" || command == "distance";
  if (option == "--json" || option == "--raw" || option == "--help") return true;
  if (option == "--spin1" || option == "--spin2" || option == "--pos1" || option == "--pos2" || option == "--rot1" ||
      option == "--rot2" || option == "--repeat") {
    return pair;
  }
  if (option == "--rel-tol" || option == "--abs-tol") return command == "distance";
  if (option == "--ticks" || option == "--every") return command == "frames";
  return false;
}

std::size_t FileCount(const std::string& command) { return command == "info" || command == "build" ? 1 : 2; }

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) throw UsageError{"missing command; see proximity --help"};
  o.command = argv[1];
  if (o.command == "--help" || o.command == "-h") {
    o.help = true;
    o.command.clear();
    return o;
  }
  if (o.command != "info" && o.command != "build" && o.command != "collide" && o.command != "distance" &&
      o.command != "frames") {
    throw UsageError{"unknown command \"" + o.command + "\"; see proximity --help"};
  }
  bool options_done = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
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
    if (!Takes(o.command, arg)) {
      throw UsageError{"unknown option " + arg + " for " + o.command + "; see proximity " + o.command + " --help"};
    }
    const bool is_flag = arg == "--json" || arg == "--raw" || arg == "--help";
    if (is_flag) {
      if (has_inline_value) throw UsageError{"option " + arg + " takes no value"};
      if (arg == "--json") o.json = true;
      if (arg == "--raw") o.raw = true;
      if (arg == "--help") o.help = true;
      continue;
    }
    if (!has_inline_value) {
      if (i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
      value = argv[++i];
    }
    if (arg == "--spin1") o.spin1 = ParseReal(value, arg);
    if (arg == "--spin2") o.spin2 = ParseReal(value, arg);
    if (arg == "--pos1") o.pos1 = VecFrom(ParseReals(value, arg, 3));
    if (arg == "--pos2") o.pos2 = VecFrom(ParseReals(value, arg, 3));
    if (arg == "--rot1") {
      o.rot1 = MatrixFrom(ParseReals(value, arg, 9));
      o.has_rot1 = true;
    }
    if (arg == "--rot2") {
      o.rot2 = MatrixFrom(ParseReals(value, arg, 9));
      o.has_rot2 = true;
    }
    if (arg == "--repeat") o.repeat = ParseInt(value, arg, 1, 1000000000);
    if (arg == "--ticks") o.ticks = ParseInt(value, arg, 0, 2000000000);
    if (arg == "--every") o.every = ParseInt(value, arg, 1, 2000000000);
    // A negative tolerance is no tolerance at all: it would let the search stop short of the answer.
    if (arg == "--rel-tol" || arg == "--abs-tol") {
      const Real tol = ParseReal(value, arg);
      if (tol < 0) throw UsageError{"option " + arg + ": tolerance must not be negative"};
      (arg == "--rel-tol" ? o.rel_tol : o.abs_tol) = tol;
    }
  }
  if (o.help) return o;
  const std::size_t needed = FileCount(o.command);
  if (o.files.size() != needed) {
    throw UsageError{o.command + " takes " + std::string(needed == 1 ? "one file" : "two files") + ", got " +
                     std::to_string(o.files.size()) + "; see proximity " + o.command + " --help"};
  }
  return o;
}

std::unique_ptr<ObjModel> Load(const std::string& file, bool raw) {
  try {
    return std::make_unique<ObjModel>(file.c_str(), raw ? ObjReadMode::Raw : ObjReadMode::Placed);
  } catch (const ObjError& e) {
    throw UsageError{e.what()};
  }
}

// ---- the commands -------------------------------------------------------------------------------

int RunInfo(const Options& o) {
  const std::unique_ptr<ObjModel> mesh = Load(o.files[0], o.raw);
  Record r(o.json);
  r.Text("file", o.files[0])
      .Int("vertices", static_cast<long long>(mesh->vertices.size()))
      .Int("faces", static_cast<long long>(mesh->face_vertices.size()))
      .Real1("scale", mesh->scale)
      .Vec("translation", mesh->translation)
      .Matrix("rotation", mesh->rotation);
  r.Print(false);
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
  const std::unique_ptr<ObjModel> mesh = Load(o.files[0], o.raw);
  // The mesh's constructor has built it already. The timed build hands the same triangles in the same
  // order to a fresh model, exactly as the constructor does, so it builds the same hierarchy. A mesh
  // without faces is not built again: its build has already reported its one message.
  ResultCode code = ResultCode::NoTriangles;
  Real build_seconds = 0;
  if (!mesh->face_vertices.empty()) {
    PQP_Model timed;
    const Clock::time_point start = Clock::now();
    timed.BeginModel();
    for (std::size_t k = 0; k < mesh->face_vertices.size(); ++k) {
      const std::vector<std::int32_t>& f = mesh->face_vertices[k];
      timed.AddTri(mesh->vertices[f[0] - 1], mesh->vertices[f[1] - 1], mesh->vertices[f[2] - 1],
                   static_cast<std::int32_t>(k));
    }
    code = timed.EndModel();
    build_seconds = SecondsSince(start);
  }
  const bool built = mesh->state == ModelState::Built && code == ResultCode::Ok;
  Record r(o.json);
  r.Text("file", o.files[0])
      .Int("result", static_cast<long long>(code))
      .Int("tri_count", mesh->tri_count)
      .Int("bv_count", built ? mesh->bv_count : 0)
      .Int("depth", built ? Depth(*mesh) : 0)
      .Real1("build_seconds", build_seconds);
  if (built) {
    const BV& root = mesh->bv_array[0];
    Record bv(true);
    bv.Matrix("R", root.R)
        .Vec("rect_origin", root.rect_origin)
        .Reals("rect_len", root.rect_len, 2)
        .Real1("radius", root.radius)
        .Vec("box_center", root.box_center)
        .Vec("box_half", root.box_half)
        .Int("link", root.link);
    r.Object("root", bv);
  } else {
    r.Raw("root", "null");
  }
  r.Print(false);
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
  return Poses{o.has_rot1 ? o.rot1 : FirstRotation(o.spin1), o.pos1, o.has_rot2 ? o.rot2 : SecondRotation(o.spin2),
               o.pos2};
}

int RunCollide(const Options& o) {
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o.raw);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o.raw);
  const Poses p = PosesOf(o);
  std::vector<Real> seconds;
  std::unique_ptr<PQP_CollideResult> last;
  ResultCode code = ResultCode::Ok;
  for (long long run = 0; run < o.repeat; ++run) {
    auto contacts = std::make_unique<PQP_CollideResult>();
    const Clock::time_point start = Clock::now();
    code = QueryCollision(*contacts, p.R1, p.T1, *first, p.R2, p.T2, *second);
    seconds.push_back(SecondsSince(start));
    last = std::move(contacts);
  }
  Record r(o.json);
  r.Int("result", static_cast<long long>(code))
      .Int("bv_tests", last->bv_tests)
      .Int("tri_tests", last->tri_tests)
      .Int("num_pairs", last->num_pairs)
      .Pairs("pairs", *last)
      .Real1("query_seconds_median", Median(seconds));
  r.Print(false);
  return code == ResultCode::Ok ? kExitOk : kExitQueryFailed;
}

int RunDistance(const Options& o) {
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o.raw);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o.raw);
  const Poses p = PosesOf(o);
  std::vector<Real> seconds;
  PQP_DistanceReport last;
  ResultCode code = ResultCode::Ok;
  for (long long run = 0; run < o.repeat; ++run) {
    // A fresh report each run; the models' closest_tri carry over, as from frame to frame.
    PQP_DistanceReport report;
    const Clock::time_point start = Clock::now();
    code = QueryDistance(report, p.R1, p.T1, *first, p.R2, p.T2, *second, o.rel_tol, o.abs_tol);
    seconds.push_back(SecondsSince(start));
    last = report;
  }
  Record r(o.json);
  r.Int("result", static_cast<long long>(code))
      .Real1("distance", last.distance)
      .Vec("closest1", last.closest1)
      .Vec("closest2", last.closest2)
      .Int("bv_tests", last.bv_tests)
      .Int("tri_tests", last.tri_tests)
      .Real1("query_seconds_median", Median(seconds));
  r.Print(false);
  return code == ResultCode::Ok ? kExitOk : kExitQueryFailed;
}

int RunFrames(const Options& o) {
  const std::unique_ptr<ObjModel> first = Load(o.files[0], o.raw);
  const std::unique_ptr<ObjModel> second = Load(o.files[1], o.raw);
  ResetViewerState();
  animating = true;
  request_redisplay = nullptr;
  std::vector<Real> frame_seconds;
  long long in_contact = 0;
  bool all_ok = true;
  for (long long t = 0; t <= o.ticks; ++t) {
    if (t % o.every == 0) {
      PQP_DistanceReport report;
      PQP_CollideResult contacts;
      const Clock::time_point start = Clock::now();
      const FrameQueryCodes codes = RunFrameQueries(*first, *second, report, contacts);
      const Real elapsed = SecondsSince(start);
      frame_seconds.push_back(elapsed);
      all_ok = all_ok && codes.distance == ResultCode::Ok && codes.collision == ResultCode::Ok;
      if (contacts.num_pairs > 0) ++in_contact;
      Record r(o.json);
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
      r.Print(true);
    }
    if (t < o.ticks) OnIdle();
  }
  Record summary(o.json);
  summary.Int("frames", static_cast<long long>(frame_seconds.size()))
      .Real1("median_frame_seconds", Median(frame_seconds))
      .Real1("max_frame_seconds",
             frame_seconds.empty() ? 0 : *std::max_element(frame_seconds.begin(), frame_seconds.end()))
      .Int("frames_in_contact", in_contact);
  summary.Print(true);
  return all_ok ? kExitOk : kExitQueryFailed;
}

const char* CommandUsage(const std::string& command) {
  for (const auto& entry : kCommandUsage)
    if (command == entry[0]) return entry[1];
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  int status = kExitOk;
  try {
    const Options o = Parse(argc, argv);
    if (o.help) {
      std::fputs(o.command.empty() ? kUsage : CommandUsage(o.command), stdout);
    } else if (o.command == "info") {
      status = RunInfo(o);
    } else if (o.command == "build") {
      status = RunBuild(o);
    } else if (o.command == "collide") {
      status = RunCollide(o);
    } else if (o.command == "distance") {
      status = RunDistance(o);
    } else {
      status = RunFrames(o);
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
