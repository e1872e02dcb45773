// Hostile and broken input, row by row as docs/bad_inputs.md lists it: files the reader must refuse
// with one clear line, files it reads in a documented way, a mesh of a million copies of one
// triangle, and poses with NaNs, infinities or matrices that are not rotations. Every file row is
// run through the library and through the `proximity` program, which reads files as the viewer does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brute_collide.h"
#include "brute_distance.h"
#include "distance_internal.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "run_program.h"
#include "scenes.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::detail::PosedTriangleDistance;
using pqp::mesh::ObjError;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime, whose allocator replaces malloc's (and its statistics).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace fs = std::filesystem;

namespace {

// A refusal as the command-line contract has it: exit status 2, nothing on stdout, one line on stderr
// naming the file, and the line when there is one to blame.
::testing::AssertionResult RefusedInOneLine(const RunResult& r, const std::string& file, int line) {
  if (r.status != 2) return ::testing::AssertionFailure() << "exit status " << r.status << ", stderr: " << r.err;
  if (!r.out.empty()) return ::testing::AssertionFailure() << "stdout not empty: " << r.out;
  if (r.err.empty() || r.err.back() != '\n' || r.err.find('\n') != r.err.size() - 1)
    return ::testing::AssertionFailure() << "stderr is not one line: " << r.err;
  const std::string where = line > 0 ? file + ":" + std::to_string(line) + ":" : file;
  if (r.err.find(where) == std::string::npos)
    return ::testing::AssertionFailure() << "stderr does not name " << where << ": " << r.err;
  return ::testing::AssertionSuccess();
}

const std::string kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

// A string literal with the NUL bytes inside it kept.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// ---- files the reader refuses ---------------------------------------------------------------------

struct RefusedFile {
  const char* name;
  std::string bytes;
  int line;                  // the line the message names; 0 for none
  const char* problem;       // part of the message, after "FILE:LINE: " or "FILE: "
  bool placed_only = false;  // refused for its placement, which a raw read skips
};

const RefusedFile kRefusedFiles[] = {
    {"empty file", "", 0, "no vertices"},
    {"only a byte-order mark", "\xEF\xBB\xBF", 0, "no vertices"},
    {"no vertices", "# faces only\nf 1 2 3\n", 0, "no vertices"},
    {"faces and a comment but no vertices", "# nothing\nf 1 2 3\n", 0, "no vertices"},
    {"face with two indices", kTriangle + "f 1 2\n", 4, "face has 2 vertex indices"},
    {"face with no indices", kTriangle + "f \n", 4, "0 vertex indices"},
    {"face with no indices after a good one", kTriangle + "f 1 2 3\nf \n", 5, "face has 0 vertex indices"},
    {"face led by a minus sign", kTriangle + "f -1 -2 -3\n", 4, "face has 0 vertex indices"},
    {"face led by a minus sign after a blank line", kTriangle + "\nf -1 2 3\n", 5, "indices"},
    {"index 0", kTriangle + "f 0 1 2\n", 4, "vertex index 0 is outside 1..3"},
    {"index 0 on a later corner", kTriangle + "f 1 0 2\n", 4, "index 0"},
    {"index beyond the vertices", kTriangle + "f 1 2 4\n", 4, "vertex index 4 is outside 1..3"},
    {"index one past the end after a good face", kTriangle + "f 1 2 3\nf 2 3 4\n", 5, "index 4"},
    {"index past the end on a quad's fourth corner", kTriangle + "f 1 2 3 7\n", 4, "index 7"},
    {"index beyond 32 bits", kTriangle + "f 1 2 99999999999\n", 4, "vertex index 2147483647 is outside 1..3"},
    {"index beyond 64 bits", kTriangle + "f 1 2 99999999999999999999\n", 4, "outside"},
    {"normal form index beyond", kTriangle + "f 1//1 2//1 7//1\n", 4, "vertex index 7 is outside 1..3"},
    {"truncated last line", kTriangle + "f 1 2", 4, "face has 2 vertex indices"},
    {"error after a line of 10,000 characters", "#" + std::string(9999, 'x') + "\n" + kTriangle + "f 1 2 9\n", 5,
     "vertex index 9 is outside 1..3"},
    {"error after NUL bytes", Bytes("\0\0\n") + kTriangle + Bytes("f 1 \0 2 3\n"), 5, "face has 1 vertex indices"},
    // "1/" names no texture index, and reading on would take the next corner as this one's normal.
    {"slash with no index after it", kTriangle + "f 1/ 2/ 3/\n", 4, "face corner has a slash with no index after it"},
    // An index that a 254-character buffer used to cut in two is one index, and out of range.
    {"index at the end of a long face line", kTriangle + "f" + Repeat(" 1 2 3", 48) + " 45\n", 4,
     "vertex index 45 is outside 1..3"},
    // Placement that is not a finite number would turn every vertex into NaNs or infinities.
    {"scale not a number", kTriangle + "scale nan\nf 1 2 3\n", 4, "scale is not a finite number", true},
    {"scale infinite", "scale inf\n" + kTriangle + "f 1 2 3\n", 1, "scale is not a finite number", true},
    {"scale beyond a double", "scale 1e400\n" + kTriangle + "f 1 2 3\n", 1, "scale is not a finite number", true},
    {"rotate with a NaN", "rotate 1 0 0 0 nan 0 0 0 1\n" + kTriangle + "f 1 2 3\n", 1,
     "rotate has a number that is not finite", true},
    {"translate infinite, after a tab", kTriangle + "translate\t0 -inf 0\nf 1 2 3\n", 4,
     "translate has a number that is not finite", true},
    {"vertex not finite", "v 0 0 0\nv 1 nan 0\nv 0 1 0\nf 1 2 3\n", 2, "vertex 2 is not finite", true},
    {"finite vertices whose centroid overflows", "scale 1\nv 1e308 0 0\nv 1.7e308 0 0\nv 0 1 0\nf 1 2 3\n", 2,
     "vertex 1 is not finite once placed", true},
};

// The reader's message: "FILE:LINE: problem" (or "FILE: problem" with no line to blame), one line.
void ExpectReaderMessage(const ObjError& e, const std::string& path, int line, const char* problem) {
  const std::string what = e.what();
  EXPECT_EQ(e.file(), path);
  EXPECT_EQ(e.line(), line);
  const std::string prefix = line > 0 ? path + ":" + std::to_string(line) + ": " : path + ": ";
  EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
  EXPECT_NE(what.find(problem, prefix.size()), std::string::npos) << what;
  EXPECT_EQ(what.find('\n'), std::string::npos) << what;
}

TEST(BadInputFiles, RefusedWithOneLineNamingFileAndLine) {
  const ScratchDir scratch;
  int k = 0;
  for (const RefusedFile& c : kRefusedFiles) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.Write("bad" + std::to_string(k++) + ".obj", c.bytes);
    for (ObjReadMode mode : {ObjReadMode::Placed, ObjReadMode::Raw}) {
      if (c.placed_only && mode == ObjReadMode::Raw) continue;
      try {
        ObjModel mesh(path.c_str(), mode);
        ADD_FAILURE() << "accepted";
      } catch (const ObjError& e) {
        ExpectReaderMessage(e, path, c.line, c.problem);
      }
    }
    EXPECT_TRUE(RefusedInOneLine(RunProximity({"info", path}), path, c.line));
    EXPECT_TRUE(RefusedInOneLine(RunProximity({"collide", path, path, "--json"}), path, c.line));
  }
}

TEST(BadInputFiles, MissingFileAndDirectoryAreRefused) {
  const ScratchDir scratch;
  const std::string missing = scratch.Path("no_such.obj");
  const std::string folder = scratch.Path("folder.obj");
  fs::create_directory(folder);
  const std::pair<std::string, const char*> cases[] = {{missing, "cannot open"}, {folder, "cannot read"}};
  for (const auto& [path, problem] : cases) {
    SCOPED_TRACE(path);
    try {
      ObjModel mesh(path.c_str());
      ADD_FAILURE() << "accepted";
    } catch (const ObjError& e) {
      ExpectReaderMessage(e, path, 0, problem);
    }
    EXPECT_TRUE(RefusedInOneLine(RunProximity({"info", path, "--json"}), path, 0));
    EXPECT_TRUE(RefusedInOneLine(RunProximity({"frames", path, path, "--ticks", "1"}), path, 0));
  }
}

// ---- files the reader reads, in a documented way ----------------------------------------------------

struct ReadFile {
  const char* name;
  std::string bytes;
  std::vector<Vec3> vertices;  // as read, in raw mode
  std::vector<std::vector<std::int32_t>> faces;
};

const ReadFile kReadFiles[] = {
    // Indices carry no sign: a '-' after the first index is passed over like a blank.
    {"minus sign inside a face", kTriangle + "f 1 -2 -3\n", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 2, 3}}},
    // A number the scan cannot fill keeps the value of the previous vertex line, 0 before the first.
    {"missing numbers", "v 1 2 3\nv 4\nv \nf 1 2 3\n", {{1, 2, 3}, {4, 2, 3}, {4, 2, 3}}, {{1, 2, 3}}},
    {"malformed numbers", "v 5 x 6\nv 1 2 3\nv a b c\nf 1 2 3\n", {{5, 0, 0}, {1, 2, 3}, {1, 2, 3}}, {{1, 2, 3}}},
    // A line of any length is read whole.
    {"line of 10,000 characters",
     "v 1 2 3" + std::string(9993, ' ') + "\nv 4 5 6\nv 7 8 9\nf 1 2 3\n",
     {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}},
     {{1, 2, 3}}},
    {"long comment that holds a vertex record",
     "#" + std::string(253, 'x') + "v 9 9 9\n" + kTriangle + "f 1 2 3\n",
     {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
     {{1, 2, 3}}},
    // Text stops at a NUL byte; a line that starts with one is ignored.
    {"NUL bytes",
     Bytes("v 1\0 7 7\n\0f 9 9 9\nv 0 1 0\nv 0 0 1\nf 1 2 3\n"),
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
     {{1, 2, 3}}},
    {"truncated last line", kTriangle + "v 4 5\nf 1 2 4", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {4, 5, 0}}, {{1, 2, 4}}},
    // The scan reads "nan" and "inf" like any other number; the coordinates stay as written.
    {"non-finite coordinates",
     "v nan 0 0\nv inf 0 0\nv 0 -inf 1e300\nf 1 2 3\n",
     {{kNaN, 0, 0}, {kInf, 0, 0}, {0, -kInf, 1e300}},
     {{1, 2, 3}}},
};

bool SameValue(Real a, Real b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(BadInputFiles, ReadInTheDocumentedWay) {
  const ScratchDir scratch;
  int k = 0;
  for (const ReadFile& c : kReadFiles) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.Write("odd" + std::to_string(k++) + ".obj", c.bytes);
    std::unique_ptr<ObjModel> mesh;
    StderrOf([&] { mesh = std::make_unique<ObjModel>(path.c_str(), ObjReadMode::Raw); });
    ASSERT_EQ(mesh->vertices.size(), c.vertices.size());
    for (std::size_t i = 0; i < c.vertices.size(); ++i)
      for (int j = 0; j < 3; ++j)
        EXPECT_TRUE(SameValue(mesh->vertices[i][j], c.vertices[i][j])) << "vertex " << i << " component " << j;
    EXPECT_EQ(mesh->face_vertices, c.faces);
    EXPECT_EQ(mesh->state, ModelState::Built);
    EXPECT_EQ(mesh->tri_count, static_cast<int>(c.faces.size()));

    const RunResult r = RunProximity({"build", path, "--raw", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"tri_count\":" + std::to_string(c.faces.size())), std::string::npos) << r.out;
  }
}

TEST(BadInputFiles, VerticesWithoutFacesGiveAnUnbuiltModelThatQueriesRefuse) {
  const ScratchDir scratch;
  const std::string path = scratch.Write("points.obj", kTriangle);
  std::unique_ptr<ObjModel> mesh;
  const std::string said = StderrOf([&] { mesh = std::make_unique<ObjModel>(path.c_str()); });
  EXPECT_EQ(said, "PQP Error! EndModel() called on model with no triangles\n");
  EXPECT_NE(mesh->state, ModelState::Built);
  PQP_CollideResult contacts;
  EXPECT_EQ(QueryCollision(contacts, kIdentity, {0, 0, 0}, *mesh, kIdentity, {0, 0, 0}, *mesh),
            ResultCode::ModelNotBuilt);
  PQP_DistanceReport report;
  EXPECT_EQ(QueryDistance(report, kIdentity, {0, 0, 0}, *mesh, kIdentity, {0, 0, 0}, *mesh, 0, 0),
            ResultCode::ModelNotBuilt);

  const RunResult r = RunProximity({"collide", path, path, "--json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("\"result\":-3"), std::string::npos) << r.out;
}

// ---- a million copies of one triangle ---------------------------------------------------------------

// Bytes the heap holds right now, from whichever allocator is in use.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(BadInputFiles, MillionCopiesOfOneTriangleAreReadBuiltAndQueried) {
  constexpr int kCopies = 1000000;
  const ScratchDir scratch;
  std::string bytes = kTriangle;
  bytes.reserve(bytes.size() + 8 * static_cast<std::size_t>(kCopies));
  for (int i = 0; i < kCopies; ++i) bytes += "f 1 2 3\n";
  const std::string path = scratch.Write("million.obj", bytes);
  bytes = std::string();

  const std::size_t before = HeapInUse();
  ObjModel mesh(path.c_str(), ObjReadMode::Raw);
  const std::size_t after_read = HeapInUse();
  ASSERT_EQ(mesh.state, ModelState::Built);
  ASSERT_EQ(mesh.tri_count, kCopies);
  ASSERT_EQ(mesh.bv_count, 2 * kCopies - 1);

  // The memory per triangle the build benchmark reports: the triangle and BV arrays and the model.
  const Real reported = (static_cast<Real>(sizeof(Tri)) * mesh.tri_capacity +
                         static_cast<Real>(sizeof(BV)) * mesh.bv_capacity + static_cast<Real>(sizeof(PQP_Model))) /
                        kCopies;
  // Read from the file, the mesh adds the reader's face lists: per face two index arrays of three,
  // each a vector header and one heap block, at most 112 bytes, and a little for the lists' growth.
  const Real read_per_triangle = static_cast<Real>(after_read - before) / kCopies;
  EXPECT_LE(read_per_triangle, reported + 120);
  RecordProperty("read_bytes_per_triangle", std::to_string(read_per_triangle));

  // Identical triangles cannot be split by a plane: the build halves the runs, so the tree stays
  // shallow instead of degenerating into a list.
  std::vector<int> depth(static_cast<std::size_t>(mesh.bv_count), 1);
  int deepest = 1;
  for (int b = 0; b < mesh.bv_count; ++b) {
    const BV& bv = mesh.bv_array[b];
    if (bv.IsLeaf()) continue;
    depth[bv.link] = depth[bv.link + 1] = depth[b] + 1;
    deepest = std::max(deepest, depth[b] + 1);
  }
  EXPECT_LE(deepest, 21);

  // A triangle piercing every copy touches all of them; at a distance, every copy is equally close.
  PQP_Model probe;
  probe.AddTri(Vec3{0.25, 0.25, -1}, Vec3{0.25, 0.25, 1}, Vec3{0.5, 0.5, 0}, 0);
  probe.EndModel();
  const std::size_t before_query = HeapInUse();
  {
    PQP_CollideResult contacts;
    ASSERT_EQ(QueryCollision(contacts, kIdentity, {0, 0, 0}, mesh, kIdentity, {0, 0, 0}, probe), ResultCode::Ok);
    EXPECT_EQ(contacts.num_pairs, kCopies);
  }
  PQP_DistanceReport report;
  ASSERT_EQ(QueryDistance(report, kIdentity, {0, 0, 0}, mesh, kIdentity, {0, 0, 5}, probe, 0, 0), ResultCode::Ok);
  EXPECT_NEAR(report.distance, 4, 1e-12);
  // Nothing per triangle stays behind (the allocator's caches may keep a few freed blocks counted).
  EXPECT_LE(HeapInUse(), before_query + 65536) << "the queries kept memory";

  // What the model itself held on the heap, released by beginning it anew (which allocates the
  // first 8 slots again): the reported figure, give or take a byte per triangle of bookkeeping.
  const std::size_t before_release = HeapInUse();
  EXPECT_EQ(StderrOf([&] { mesh.BeginModel(); }).rfind("PQP Warning! Called BeginModel()", 0), 0u);
  const Real model_per_triangle = static_cast<Real>(before_release - HeapInUse()) / kCopies;
  EXPECT_NEAR(model_per_triangle, reported, 1);
  RecordProperty("model_bytes_per_triangle", std::to_string(model_per_triangle));
}

// ---- poses --------------------------------------------------------------------------------------------

struct PoseScene {
  std::unique_ptr<PQP_Model> first, second;
};

// Two copies of the teapot, built from its placed triangles: a real mesh, with no degenerate
// triangles, on which the queries agree exactly with the all-pairs oracles at rigid poses.
PoseScene MakeScene() {
  const std::vector<TriCorners> tris = MeshTriangles(*LoadShippedMesh("wt_teapot.obj"));
  return {ModelFromTriangles(tris), ModelFromTriangles(tris)};
}

struct BadPose {
  const char* name;
  Mat3 R1;
  Vec3 T1;
  Mat3 R2;
  Vec3 T2;
};

Mat3 WithEntry(Real value, int i, int j) {
  Mat3 M = kIdentity;
  M[i][j] = value;
  return M;
}

const BadPose kNonFinitePoses[] = {
    {"NaN in the second translation", kIdentity, {0, 0, 0}, kIdentity, {kNaN, 0, 0}},
    {"NaN in the first translation", kIdentity, {0, 0, kNaN}, kIdentity, {0, 0, 0}},
    {"NaN in the first rotation", WithEntry(kNaN, 1, 2), {0, 0, 0}, kIdentity, {0, 0, 0}},
    {"NaN in the second rotation", kIdentity, {0, 0, 0}, WithEntry(kNaN, 0, 0), {0, 0, 0}},
    {"infinite translation", kIdentity, {0, 0, 0}, kIdentity, {0, kInf, 0}},
    {"both translations infinite", kIdentity, {kInf, 0, 0}, kIdentity, {kInf, 0, 0}},
    {"infinity in a rotation", kIdentity, {0, 0, 0}, WithEntry(-kInf, 2, 1), {0, 0, 0}},
};

bool HasNaN(const Vec3& v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

TEST(BadInputPoses, NonFinitePosesAnswerNoContactAndNoDistance) {
  PoseScene scene = MakeScene();
  for (const BadPose& c : kNonFinitePoses) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult contacts;
    ASSERT_EQ(QueryCollision(contacts, c.R1, c.T1, *scene.first, c.R2, c.T2, *scene.second), ResultCode::Ok);
    // Every comparison with a NaN or an infinite offset separates the root boxes at once.
    EXPECT_EQ(contacts.num_pairs, 0);
    EXPECT_EQ(contacts.bv_tests, 1);

    const Tri* closest1 = scene.first->closest_tri;
    const Tri* closest2 = scene.second->closest_tri;
    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, c.R1, c.T1, *scene.first, c.R2, c.T2, *scene.second, 0, 0), ResultCode::Ok);
    // Catches a NaN pose answered as a contact (distance 0): the triangle distance falls back on 0
    // when nothing shows NaN corners apart, so the query must not measure anything at such a pose.
    EXPECT_TRUE(std::isnan(report.distance)) << report.distance;
    EXPECT_TRUE(HasNaN(report.closest1));
    EXPECT_TRUE(HasNaN(report.closest2));
    EXPECT_EQ(report.bv_tests, 0);
    EXPECT_EQ(report.tri_tests, 0);
    EXPECT_EQ(scene.first->closest_tri, closest1);
    EXPECT_EQ(scene.second->closest_tri, closest2);
    // The next query at a sound pose is not harmed.
    const Vec3 apart = {0.1, 0.01, 0};
    PQP_DistanceReport sound;
    ASSERT_EQ(QueryDistance(sound, kIdentity, {0, 0, 0}, *scene.first, kIdentity, apart, *scene.second, 0, 0),
              ResultCode::Ok);
    EXPECT_EQ(sound.distance, AllPairsDistance(kIdentity, {0, 0, 0}, *scene.first, kIdentity, apart, *scene.second));
  }
}

TEST(BadInputPoses, NonFiniteNumbersAreRefusedByTheProgram) {
  const ScratchDir scratch;
  const std::string path = DataPath("wt_teapot.obj");
  const std::vector<std::string> options[] = {
      {"collide", path, path, "--pos2", "nan,0,0"},    {"distance", path, path, "--pos1", "0,inf,0"},
      {"distance", path, path, "--spin1", "-inf"},     {"collide", path, path, "--rot2", "1,0,0,0,1,0,0,0,nan"},
      {"distance", path, path, "--pos2", "1e999,0,0"}, {"collide", path, path, "--pos2", "1,,0"},
      {"distance", path, path, "--abs-tol", "nan"},
  };
  for (const std::vector<std::string>& args : options) {
    SCOPED_TRACE(args[3] + " " + args[4]);
    const RunResult r = RunProximity(args);
    EXPECT_TRUE(RefusedInOneLine(r, args[3], 0));
  }
}

const BadPose kNonRotations[] = {
    {"scaled by 2", kIdentity, {0, 0, 0}, Mat3{{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}}, {0.03, 0, 0}},
    {"sheared", Mat3{{{1, 0.5, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 0, 0}, kIdentity, {0.02, 0.01, 0}},
    {"all zero", kIdentity, {0, 0, 0}, Mat3{{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}}, {0.01, 0, 0}},
    {"rank one", Mat3{{{1, 1, 1}, {0, 0, 0}, {0, 0, 0}}}, {0, 0, 0}, kIdentity, {0, 0, 0}},
};

TEST(BadInputPoses, NonRotationsGiveRealButIncompleteAnswers) {
  PoseScene scene = MakeScene();
  for (const BadPose& c : kNonRotations) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult contacts;
    ASSERT_EQ(QueryCollision(contacts, c.R1, c.T1, *scene.first, c.R2, c.T2, *scene.second), ResultCode::Ok);
    std::vector<std::pair<int, int>> found;
    for (int k = 0; k < contacts.num_pairs; ++k)
      found.emplace_back(contacts.pairs[k].first_id, contacts.pairs[k].second_id);
    std::sort(found.begin(), found.end());
    const auto all = AllPairsCollide(c.R1, c.T1, *scene.first, c.R2, c.T2, *scene.second);
    // Every reported pair really touches under the map given, but pruning assumed a rotation.
    EXPECT_TRUE(std::includes(all.begin(), all.end(), found.begin(), found.end()));

    PQP_DistanceReport report;
    ASSERT_EQ(QueryDistance(report, c.R1, c.T1, *scene.first, c.R2, c.T2, *scene.second, 0, 0), ResultCode::Ok);
    // The answer is the distance of a real triangle pair under that map, so never below the minimum.
    EXPECT_GE(report.distance, AllPairsDistance(c.R1, c.T1, *scene.first, c.R2, c.T2, *scene.second));
    Vec3 P, Q;
    EXPECT_EQ(report.distance,
              PosedTriangleDistance(report.R, report.T, *scene.first->closest_tri, *scene.second->closest_tri, P, Q));
  }
}

TEST(BadInputPoses, MirrorPosesGiveTheAllPairsAnswers) {
  // A reflection keeps lengths and angles, so pruning stays sound: answers match the all-pairs ones.
  PoseScene scene = MakeScene();
  const Mat3 mirror_z = {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
  const Mat3 mirror_x = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const std::pair<Mat3, Mat3> poses[] = {{kIdentity, mirror_z}, {mirror_x, kIdentity}, {mirror_x, mirror_z}};
  for (const auto& [R1, R2] : poses) {
    for (const Vec3& T2 : {Vec3{0.02, 0.005, 0}, Vec3{0.1, 0.01, 0}}) {
      PQP_CollideResult contacts;
      ASSERT_EQ(QueryCollision(contacts, R1, {0, 0, 0}, *scene.first, R2, T2, *scene.second), ResultCode::Ok);
      std::vector<std::pair<int, int>> found;
      for (int k = 0; k < contacts.num_pairs; ++k)
        found.emplace_back(contacts.pairs[k].first_id, contacts.pairs[k].second_id);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, AllPairsCollide(R1, {0, 0, 0}, *scene.first, R2, T2, *scene.second));

      PQP_DistanceReport report;
      ASSERT_EQ(QueryDistance(report, R1, {0, 0, 0}, *scene.first, R2, T2, *scene.second, 0, 0), ResultCode::Ok);
      EXPECT_EQ(report.distance, AllPairsDistance(R1, {0, 0, 0}, *scene.first, R2, T2, *scene.second));
    }
  }
}

TEST(BadInputPoses, NonRotationIsRefusedByTheProgramUnlessTold) {
  const ScratchDir scratch;
  const std::string path = DataPath("wt_teapot.obj");
  const RunResult refused = RunProximity({"collide", path, path, "--rot2", "2,0,0,0,2,0,0,0,2", "--json"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("option --rot2 is not a rotation"), std::string::npos) << refused.err;
  const RunResult r = RunProximity({"collide", path, path, "--rot2", "2,0,0,0,2,0,0,0,2", "--no-pose-check", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"result\":0"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Runs the program with args and returns its exit status and its own peak resident size in KiB,
// measured by the kernel for that child alone.
std::pair<int, long> StatusAndPeakKiB(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string exe = PROXIMITY_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Under AddressSanitizer freed blocks wait in a quarantine of up to 256 MB before reuse, which
    // would count as the program's own memory here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss};
}

}  // namespace

// --repeat used to keep every run's time: 2,000,000 runs held 16 MB of samples, 10^9 runs 8 GB.
TEST(BadInputCommandLine, RepeatKeepsItsMemoryBounded) {
  const ScratchDir scratch;
  const std::string a = scratch.Write("a.obj", kTriangle + "f 1 2 3\n");
  const std::string b = scratch.Write("b.obj", kTriangle + "f 1 2 3\n");
  const auto once = StatusAndPeakKiB({"collide", a, b, "--raw", "--pos2", "5,0,0", "--repeat", "1"});
  const auto many = StatusAndPeakKiB({"collide", a, b, "--raw", "--pos2", "5,0,0", "--repeat", "2000000"});
  ASSERT_EQ(once.first, 0);
  ASSERT_EQ(many.first, 0);
  EXPECT_LT(many.second - once.second, 4 * 1024) << "peak KiB: " << once.second << " then " << many.second;
}

// A file name in another encoding than UTF-8 used to be copied byte for byte into the JSON line,
// which no JSON reader then accepts.
TEST(BadInputCommandLine, AFileNameThatIsNotUtf8StaysValidJsonAndRecoverable) {
  const ScratchDir scratch;
  const std::string name = std::string("caf\xe9-\xc3\xa9-\xed\xa0\x80-\xf4\x90\x80\x80") + ".obj";
  const std::string path = scratch.Write(name, kTriangle + "f 1 2 3\n");
  const RunResult r = RunProximity({"info", path, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each byte outside well-formed UTF-8 (a Latin-1 e acute, an encoded surrogate, a code point past
  // U+10FFFF) is one \udcXX escape; the well-formed e acute stays as it is.
  const std::string expected_name =
      scratch.Path("caf\\udce9-\xc3\xa9-\\udced\\udca0\\udc80-\\udcf4\\udc90\\udc80\\udc80.obj");
  EXPECT_NE(r.out.find("\"file\":\"" + expected_name + "\""), std::string::npos) << r.out;
  for (unsigned char c : r.out) EXPECT_TRUE(c < 0x80 || c == 0xc3 || c == 0xa9) << int(c);
}

// Coordinates or translations past the magnitudes where the queries stay exact are still answered,
// with a warning on standard error.
TEST(BadInputCommandLine, MeshesAndPosesOutsideTheExactRangeAreWarnedAbout) {
  const ScratchDir scratch;
  const std::string ordinary = scratch.Write("ordinary.obj", kTriangle + "f 1 2 3\n");
  const std::string huge = scratch.Write("huge.obj", "v 0 0 0\nv 1e80 0 0\nv 0 1 0\nf 1 2 3\n");
  const std::string tiny = scratch.Write("tiny.obj", "v 0 0 0\nv 1e-80 0 0\nv 0 1e-80 0\nf 1 2 3\n");
  struct WarnCase {
    const char* name;
    std::vector<std::string> args;
    const char* warning;  // null: none
  };
  const WarnCase cases[] = {
      {"ordinary", {"collide", ordinary, ordinary, "--raw"}, nullptr},
      {"huge coordinate", {"collide", huge, ordinary, "--raw"}, "huge.obj: a coordinate of magnitude 1e+80"},
      {"tiny edges", {"distance", ordinary, tiny, "--raw"}, "tiny.obj: an edge of length 1e-80"},
      {"huge translation",
       {"distance", ordinary, ordinary, "--raw", "--pos2", "0,3e77,0"},
       "a translation of magnitude 3e+77"},
  };
  for (const WarnCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunProximity(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    if (c.warning == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.err.rfind("proximity: warning: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}
