/*
 * Checks how ObjModel reads an OBJ file, places its mesh and builds the proximity model, and how
 * FanFaces splits polygons. The ObjFiles tests write small files into a scratch directory,
 * construct a model from a path and compare its public fields with values worked out by hand or by
 * reference arithmetic. Raw reads are used where coordinates must come back as written; placed
 * reads add scale, rotation, recentring and translation. The last tests open shipped meshes by
 * bare name, so they depend on the working directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "mesh/obj_model.h"
#include "mesh/polygons.h"
#include "pqp/model.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::mesh::ObjError;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;
using pqp::mesh::ObjReadOptions;
using pqp::mesh::ScaleSource;

namespace fs = std::filesystem;

namespace {

// Three vertices that any face of the small cases can name.
const char kTriangleVertices[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

// A fresh directory per test, removed afterwards.
class ObjFiles : public ::testing::Test {
 protected:
  // Writes text byte for byte and returns the file's full path.
  std::string Write(const std::string& name, const std::string& text) { return scratch_.Write(name, text); }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is a
  // reference obtained from scratch_.
  const ScratchDir scratch_;
  const std::filesystem::path& dir_ = scratch_.dir();
};

// Seventeen significant digits are enough for a double to survive the trip through text, which the
// bit-for-bit comparisons against values written to a file depend on.
std::string Format(Real r) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", r);
  return text;
}

// The extra counts are what the line adds to a base file of three vertices and one face, so a line
// that must be ignored has 0, 0, 0.
struct ClassifyCase {
  const char* name;
  const char* line;
  std::size_t extra_vertices, extra_normals, extra_faces;
};
const ClassifyCase kClassifyCases[] = {
    {"vertex", "v 1 2 3\n", 1, 0, 0},
    {"vertex with tabs after the blank", "v \t1\t2\t3\n", 1, 0, 0},
    {"normal", "vn 0 0 1\n", 0, 1, 0},
    {"texture coordinate", "vt 0.5 0.5\n", 0, 0, 0},
    {"parameter-space vertex", "vp 0.5\n", 0, 0, 0},
    {"v with no blank", "v1 2 3\n", 0, 0, 0},
    {"vn with no blank", "vn1 2 3\n", 0, 0, 0},
    {"v alone", "v\n", 0, 0, 0},
    {"leading blank", " v 1 2 3\n", 0, 0, 0},
    {"upper-case V", "V 1 2 3\n", 0, 0, 0},
    {"face", "f 1 2 3\n", 0, 0, 1},
    {"f with no blank", "f1 2 3\n", 0, 0, 0},
    {"comment", "# v 1 2 3\n", 0, 0, 0},
    {"group", "g body\n", 0, 0, 0},
    {"object", "o bunny\n", 0, 0, 0},
    {"smoothing", "s 1\n", 0, 0, 0},
    {"material", "usemtl grey\n", 0, 0, 0},
    {"empty", "\n", 0, 0, 0},
    {"carriage return line end", "v 1 2 3\r\n", 1, 0, 0},
    {"rotate without its blank", "rotate\n", 0, 0, 0},
    {"vertex without a final newline", "v 1 2 3", 1, 0, 0},
};

// The line under test goes last, after a complete triangle, so the model has a face to build
// whatever the line turns out to be, and the case without a final newline really ends the file.
// face_normals is expected to grow with face_vertices even though the faces name no normals.
TEST_F(ObjFiles, ClassifiesLinesByTheirFirstCharacters) {
  for (const ClassifyCase& c : kClassifyCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("classify.obj", std::string(kTriangleVertices) + "f 1 2 3\n" + c.line);
    ObjModel model(path.c_str());
    EXPECT_EQ(model.vertices.size(), 3 + c.extra_vertices);
    EXPECT_EQ(model.normals.size(), c.extra_normals);
    EXPECT_EQ(model.face_vertices.size(), 1 + c.extra_faces);
    EXPECT_EQ(model.face_normals.size(), 1 + c.extra_faces);
  }
}

// Indices are kept 1-based, as in the file. In normal_list, -1 marks a corner with no second slash
// and 0 marks a second slash with no number after it: "3/4" gives -1, while "3/4/" and "3//" give
// 0.
struct FaceCase {
  const char* name;
  const char* line;
  std::vector<std::int32_t> vertex_list, normal_list;
};
// A corner index is expected to be found by its digits alone, whatever stands between corners: "f
// 1,2;;3\tx4" gives 1, 2, 3, 4, and the minus in "-2" is passed over rather than counting back
// from the last vertex.
const FaceCase kFaceCases[] = {
    {"plain", "f 1 2 3\n", {1, 2, 3}, {-1, -1, -1}},
    {"vertex//normal", "f 1//4 2//5 3//6\n", {1, 2, 3}, {4, 5, 6}},
    {"vertex/texture/normal", "f 1/7/4 2/8/5 3/9/6\n", {1, 2, 3}, {4, 5, 6}},
    {"quad", "f 1 2 3 4\n", {1, 2, 3, 4}, {-1, -1, -1, -1}},
    {"slashes with no normal", "f 1// 2// 3//\n", {1, 2, 3}, {0, 0, 0}},
    {"texture and empty normal", "f 1/7/ 2/8/ 3/9/\n", {1, 2, 3}, {0, 0, 0}},
    {"minus before a later index reads as the index", "f 1 -2 -3\n", {1, 2, 3}, {-1, -1, -1}},
    {"any separator", "f 1,2;;3\tx4\n", {1, 2, 3, 4}, {-1, -1, -1, -1}},
    {"multi-digit", "f 12 3 10\n", {12, 3, 10}, {-1, -1, -1}},
    {"vertex/texture", "f 1/2 3/4 5/6\n", {1, 3, 5}, {-1, -1, -1}},
    {"vertex/texture at the very end of the file", "f 1 2 3/4", {1, 2, 3}, {-1, -1, -1}},
    {"vertex/texture separated by tabs", "f\t1/4\t2/5\t3/6\n", {1, 2, 3}, {-1, -1, -1}},
    {"vertex/texture/ at the very end of the file", "f 1 2 3/4/", {1, 2, 3}, {-1, -1, 0}},
};

TEST_F(ObjFiles, ParsesTheThreeFaceFormsAndIgnoresSigns) {
  // Twelve vertices keep the largest index used, 12, in range. The file has no vn or vt lines, so
  // cases naming normals 4 to 6 also need those indices to be stored without being checked against
  // the normals read.
  std::string twelve_vertices;
  for (int i = 0; i < 12; ++i) twelve_vertices += "v " + std::to_string(i) + " " + std::to_string(i * i) + " 1\n";
  for (const FaceCase& c : kFaceCases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("face.obj", twelve_vertices + c.line);
    ObjModel model(path.c_str());
    ASSERT_EQ(model.face_vertices.size(), 1u);
    EXPECT_EQ(model.face_vertices[0], c.vertex_list);
    EXPECT_EQ(model.face_normals[0], c.normal_list);
  }
}

// One whole file's text with the vertices and faces it must yield; faces hold the 1-based indices
// of the file.
struct LineCase {
  const char* name;
  std::string text;
  std::vector<Vec3> vertices;  // as read, in raw mode
  std::vector<std::vector<std::int32_t>> faces;
};

// The long cases put meaningful text far into a line. If the 400-character comment were read in
// pieces, one starting at "v 9 9 9" would add a vertex; if the padded face were cut, its corners 3
// and 1 would be lost. The byte-order mark stands before a vertex with x = 5, so skipping that
// first line instead of just the mark would show.
TEST_F(ObjFiles, ReadsEveryLineWholeWhateverItsEnding) {
  const std::string pad(300, ' ');
  const LineCase cases[] = {
      {"a long comment is one line",
       "#" + std::string(400, 'x') + "v 9 9 9\n" + kTriangleVertices + "f 1 2 3\n",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{1, 2, 3}}},
      {"a long face line keeps every corner",
       kTriangleVertices + std::string("f 1 2") + pad + "3 1\n",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{1, 2, 3, 1}}},
      {"lone carriage returns", "v 0 0 0\rv 1 0 0\rv 0 1 0\rf 1 2 3\r", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{1, 2, 3}}},
      {"carriage return and line feed",
       "v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 3 2 1",
       {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{3, 2, 1}}},
      {"byte-order mark",
       "\xEF\xBB\xBFv 5 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n",
       {{5, 0, 0}, {1, 0, 0}, {0, 1, 0}},
       {{1, 2, 3}}},
      {"tabs as blanks",
       "v\t0\t0\t7\nv 1\t0 0\nv\t0 1 0\nf\t1\t2\t3\n",
       {{0, 0, 7}, {1, 0, 0}, {0, 1, 0}},
       {{1, 2, 3}}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("lines.obj", c.text);
    ObjModel model(path.c_str(), ObjReadMode::Raw);
    // Fatal on a mismatch, because the loop below indexes both vectors with the same k.
    ASSERT_EQ(model.vertices.size(), c.vertices.size());
    for (std::size_t k = 0; k < c.vertices.size(); ++k)
      EXPECT_TRUE(ExpectSameBits(model.vertices[k], c.vertices[k])) << k;
    EXPECT_EQ(model.face_vertices, c.faces);
  }
}

// 0.5 differs from the 0.01 default, so the check fails if the tab keeps the scale line from being
// recognised.
TEST_F(ObjFiles, PlacementLinesTakeTabsAsBlanks) {
  const std::string path = Write("tabs.obj", "scale\t0.5\nv 2 0 0\nv -2 0 0\nv 0 4 0\nf 1 2 3\n");
  ObjModel model(path.c_str());
  EXPECT_EQ(model.scale, 0.5);
}

TEST_F(ObjFiles, ErrorsNameTheFilesOwnLines) {
  const std::string long_comment = "#" + std::string(600, 'x');
  {
    SCOPED_TRACE("long lines count once");
    const std::string text = std::string(kTriangleVertices) + long_comment + long_comment + "x\n" + "f 1 2 9\n";
    const std::string path = Write("lines.obj", text);
    try {
      ObjModel model(path.c_str());
      ADD_FAILURE() << "a face naming vertex 9 of 3 was accepted";
    } catch (const ObjError& e) {
      EXPECT_EQ(e.line(), 5);
    }
  }
  {
    SCOPED_TRACE("NUL bytes in a line do not shift the line count");
    // The NUL is added as a one-character string because a literal converted to std::string ends
    // at its first NUL, which would drop the rest of the line.
    std::string text = std::string(kTriangleVertices) + "# a" + std::string(1, '\0') + "b\n" + "f 1 2 0\n";
    const std::string path = Write("nul.obj", text);
    try {
      ObjModel model(path.c_str());
      ADD_FAILURE() << "a face naming vertex 0 was accepted";
    } catch (const ObjError& e) {
      EXPECT_EQ(e.line(), 5);
    }
  }
  {
    SCOPED_TRACE("a lone carriage return ends a line, and CR LF ends one");
    const std::string path = Write("cr.obj", "v 0 0 0\rv 1 0 0\r\nv 0 1 0\r\rf 1 2 9\r");
    try {
      ObjModel model(path.c_str());
      ADD_FAILURE() << "a face naming vertex 9 of 3 was accepted";
    } catch (const ObjError& e) {
      EXPECT_EQ(e.line(), 5);
    }
  }
}

TEST_F(ObjFiles, RefusesADeviceThatNeverEndsAndReadsAPipe) {
  try {
    // Reading /dev/zero never reaches an end of file, so the refusal has to come from the kind of
    // file and not from its content.
    ObjModel model("/dev/zero");
    ADD_FAILURE() << "/dev/zero was read";
  } catch (const ObjError& e) {
    EXPECT_EQ(std::string(e.what()), "/dev/zero: not a regular file or a pipe");
  }

  const std::string fifo = (dir_ / "pipe.obj").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading waits for a writer and the other way round, so the writer needs its
  // own thread while the constructor reads here. Closing the stream when the lambda ends gives the
  // reader its end of file.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << kTriangleVertices << "f 1 2 3\n";
  });
  ObjModel model(fifo.c_str(), ObjReadMode::Raw);
  writer.join();
  EXPECT_EQ(model.vertices.size(), 3u);
  EXPECT_EQ(model.state, ModelState::Built);
}

TEST_F(ObjFiles, DefaultScaleIsTenTimesLargerOnlyForTheBareNameBunnyObj) {
  const std::string text = "v 1 2 3\nv -1 0 5\nv 4 4 4\nf 1 2 3\n";
  Write("bunny.obj", text);
  Write("Bunny.obj", text);
  Write("bunny.obj2", text);
  fs::create_directory(dir_ / "sub");
  Write("sub/bunny.obj", text);
  // The default scale looks at the name as given, so the files are opened by bare name from their folder.
  const WorkingDirectory in_scratch(dir_.string());
  struct NameCase {
    const char* name;
    Real scale;
  };
  const NameCase cases[] = {
      {"bunny.obj", 0.1}, {"./bunny.obj", 0.01}, {"Bunny.obj", 0.01}, {"bunny.obj2", 0.01}, {"sub/bunny.obj", 0.01},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    ObjModel model(c.name);
    EXPECT_EQ(model.scale, c.scale);
    EXPECT_TRUE(model.visible);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(model.rotation[i][j], i == j ? 1.0 : 0.0);
  }
  {
    SCOPED_TRACE("the full path does not match either");
    // This is the same file that gave 0.1 under its bare name, so the difference comes from the
    // path string alone.
    const std::string full = (dir_ / "bunny.obj").string();
    EXPECT_EQ(ObjModel(full.c_str()).scale, 0.01);
  }
  {
    SCOPED_TRACE("a scale line overrides the bunny default");
    // Overwrites bunny.obj, so it has to come after the checks above, which need that file to have
    // no scale line. The line stands after the vertices and must still apply to them.
    Write("bunny.obj", text + "scale 0.5\n");
    EXPECT_EQ(ObjModel("bunny.obj").scale, 0.5);
  }
}

// The order of precedence is the caller's scale, then a readable scale line, then the default
// chosen by name; scale_source reports which one was used.
TEST_F(ObjFiles, ACallersScaleWinsOverTheDefaultAndEveryScaleLine) {
  const std::string body = "v 1 2 3\nv -1 0 5\nv 4 4 4\nf 1 2 3\n";
  Write("bunny.obj", body);
  Write("before.obj", "scale 7\n" + body);
  Write("after.obj", body + "scale 7\n");
  Write("unreadable.obj", body + "scale x\n");
  Write("quarter.obj", "scale 0.25\n" + body);
  const WorkingDirectory in_scratch(dir_.string());
  struct ScaleCase {
    const char* name;
    // Empty means the caller gives no scale and the file or the default decides.
    std::optional<Real> scale;
    Real expected;
    ScaleSource source;
  };
  const ScaleCase cases[] = {
      {"bunny.obj", {}, 0.1, ScaleSource::Default},
      {"bunny.obj", 0.25, 0.25, ScaleSource::Caller},
      {"before.obj", {}, 7, ScaleSource::File},
      {"before.obj", 0.25, 0.25, ScaleSource::Caller},
      {"after.obj", 0.25, 0.25, ScaleSource::Caller},
      // A scale line whose number cannot be read changes nothing, so the default stays and says so.
      {"unreadable.obj", {}, 0.01, ScaleSource::Default},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.scale ? " with a caller's scale" : ""));
    ObjModel model(c.name, ObjReadOptions{ObjReadMode::Placed, c.scale});
    EXPECT_EQ(model.scale, c.expected);
    EXPECT_EQ(model.scale_source, c.source);
    // The centroid taken off is that of the vertices as read, under the scale that was used:
    // (4, 6, 12) / 3 times the scale.
    EXPECT_TRUE(ExpectVecNear(model.centroid, Vec3{4.0 / 3, 2, 4} * c.expected, 1e-14 * c.expected));
    // With no translate line the target is the origin, so the translation is 0 minus the scaled
    // centroid, which is exact and can be compared with ==.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(model.translation[i], -model.centroid[i]);
  }
  {
    SCOPED_TRACE("the same placed mesh as a file with that scale line");
    // after.obj says scale 7 and quarter.obj says scale 0.25. Equal bits show that the overridden
    // 7 leaves no trace and that a caller's scale goes through the same arithmetic as one from a
    // file.
    const ObjModel given("after.obj", ObjReadOptions{ObjReadMode::Placed, 0.25});
    const ObjModel from_file("quarter.obj");
    EXPECT_EQ(from_file.scale_source, ScaleSource::File);
    EXPECT_TRUE(SameBits(given.translation, from_file.translation));
    EXPECT_TRUE(SameBits(given.centroid, from_file.centroid));
    ASSERT_EQ(given.vertices.size(), from_file.vertices.size());
    for (std::size_t k = 0; k < given.vertices.size(); ++k)
      EXPECT_TRUE(SameBits(given.vertices[k], from_file.vertices[k])) << "vertex " << k;
  }
  {
    SCOPED_TRACE("a raw read keeps coordinates as written");
    // Raw mode passes over both the file's 7 and the caller's 0.25: the scale stays 1 and no
    // centroid is taken off.
    const ObjModel raw("before.obj", ObjReadOptions{ObjReadMode::Raw, 0.25});
    EXPECT_EQ(raw.scale, 1);
    EXPECT_EQ(raw.scale_source, ScaleSource::Raw);
    EXPECT_TRUE(SameBits(raw.centroid, {0, 0, 0}));
    EXPECT_TRUE(SameBits(raw.vertices[0], {1, 2, 3}));
  }
}

TEST_F(ObjFiles, RotateReadsColumnByColumn) {
  // Symmetric vertices: the centroid is exactly 0, so the placed vertices are the rotated ones.
  const std::string path = Write("rot.obj",
                                 "rotate 0 1 0 -1 0 0 0 0 1\nscale 1\n"
                                 "v 1 0 0\nv -1 0 0\nv 0 2 0\nv 0 -2 0\nv 0 0 3\nv 0 0 -3\nf 1 3 5\n");
  ObjModel model(path.c_str());
  // Written by rows here, by columns in the file: its first three numbers, 0 1 0, are column 0, so
  // the 1 lands in rotation[1][0] and the -1 in rotation[0][1]. Reading by rows would give the
  // transpose, a turn the other way.
  const Real expected[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(model.rotation[i][j], expected[i][j]) << i << "," << j;
  // x goes to +y, y to -x: a quarter turn about z.
  EXPECT_TRUE(ExpectVecNear(model.vertices[0], {0, 1, 0}, 0));
  EXPECT_TRUE(ExpectVecNear(model.vertices[2], {-2, 0, 0}, 0));
  EXPECT_TRUE(ExpectVecNear(model.vertices[4], {0, 0, 3}, 0));
}

// Every value in the first group of placement lines is meant to be replaced by the second group.
// Since the lines may also follow the vertices, a vertex cannot get its final position until the
// whole file has been read.
TEST_F(ObjFiles, LastPlacementLineWinsWhereverItStands) {
  const std::string body = "v 1 0 0\nv -1 0 0\nv 0 1 0\nv 0 -1 0\nf 1 2 3\n";
  const std::string before = "scale 2\ntranslate 9 9 9\nrotate 0 0 1 0 1 0 -1 0 0\n";
  const std::string after = "scale 3\ntranslate 1 2 3\nrotate 0 1 0 -1 0 0 0 0 1\n";
  const std::string all_first = Write("first.obj", before + after + body);
  const std::string around = Write("around.obj", before + body + after);
  const std::string all_last = Write("last.obj", body + before + after);
  for (const std::string& path : {all_first, around, all_last}) {
    SCOPED_TRACE(path);
    ObjModel model(path.c_str());
    EXPECT_EQ(model.scale, 3);
    EXPECT_EQ(model.rotation[1][0], 1);
    EXPECT_EQ(model.rotation[0][1], -1);
    EXPECT_EQ(model.rotation[2][2], 1);
    // The centroid is 0, so the translation field keeps the file's value.
    EXPECT_TRUE(ExpectVecNear(model.translation, {1, 2, 3}, 0));
    // (1, 0, 0) turns to (0, 1, 0), scales by 3 to (0, 3, 0) and moves by (1, 2, 3) to (1, 5, 3).
    EXPECT_TRUE(ExpectVecNear(model.vertices[0], {1, 2 + 3, 3}, 0));
  }
}

TEST_F(ObjFiles, RecentresThenPlacesExactlyAndTheCentroidLandsOnTheTranslation) {
  // A fixed seed gives the same coordinates on every run, so a failing vertex can be reproduced.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<Real> coord(-3, 3);
  const Real s = 0.37;
  // A proper rotation, written with %.17g so the file reads back to the same doubles.
  const Real angle = 0.7;
  const Mat3 R = {{{std::cos(angle), 0, std::sin(angle)}, {0, 1, 0}, {-std::sin(angle), 0, std::cos(angle)}}};
  const Vec3 t = {0.25, -1.5, 2.0};
  std::string text = "scale " + Format(s) + "\nrotate";
  // The outer loop runs over columns, because a rotate line lists the matrix column by column.
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) text += " " + Format(R[i][j]);
  text += "\ntranslate " + Format(t.x) + " " + Format(t.y) + " " + Format(t.z) + "\n";
  std::vector<Vec3> read;
  std::vector<Vec3> file_normals;
  for (int k = 0; k < 101; ++k) {
    const Vec3 v = {coord(rng), coord(rng), coord(rng)};
    read.push_back(v);
    text += "v " + Format(v.x) + " " + Format(v.y) + " " + Format(v.z) + "\n";
  }
  for (int k = 0; k < 5; ++k) {
    const Vec3 n = {coord(rng), coord(rng), coord(rng)};
    file_normals.push_back(n);
    text += "vn " + Format(n.x) + " " + Format(n.y) + " " + Format(n.z) + "\n";
  }
  text += "f 1 2 3\n";
  const std::string path = Write("placed.obj", text);
  ObjModel model(path.c_str());

  // Reference arithmetic written out: M = s·R, sums in vertex order from 0, each divided by n.
  Real M[3][3];
  // The order of operations matters here, since floating-point addition is not associative and the
  // results are compared bit for bit. Scaling the matrix first, or summing in another order, can
  // differ in the last bits, so a change to the reader's arithmetic has to be mirrored in this
  // reference.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M[i][j] = s * R[i][j];
  Real sum[3] = {0, 0, 0};
  for (const Vec3& v : read)
    for (int i = 0; i < 3; ++i) sum[i] += M[i][0] * v.x + M[i][1] * v.y + M[i][2] * v.z;
  const Real n = static_cast<Real>(read.size());
  // The field holds the requested translation minus the centroid of the scaled, rotated vertices.
  // Adding it once to M·v therefore both recentres the mesh and moves it to t.
  const Vec3 translation = {t.x - sum[0] / n, t.y - sum[1] / n, t.z - sum[2] / n};
  EXPECT_TRUE(ExpectSameBits(model.translation, translation));

  ASSERT_EQ(model.vertices.size(), read.size());
  Vec3 centroid = {0, 0, 0};
  for (std::size_t k = 0; k < read.size(); ++k) {
    const Vec3& v = read[k];
    const Vec3 expected = {M[0][0] * v.x + M[0][1] * v.y + M[0][2] * v.z + translation.x,
                           M[1][0] * v.x + M[1][1] * v.y + M[1][2] * v.z + translation.y,
                           M[2][0] * v.x + M[2][1] * v.y + M[2][2] * v.z + translation.z};
    EXPECT_TRUE(ExpectSameBits(model.vertices[k], expected)) << "vertex " << k;
    // Sums the model's own output, so the final check on the centroid does not lean on the
    // reference formula.
    centroid = centroid + model.vertices[k];
  }
  centroid = centroid * (1 / n);
  // Rounding of 101 sums of values about 1 in size.
  EXPECT_TRUE(ExpectVecNear(centroid, t, 1e-13));

  // Normals are rotated and scaled, never translated or renormalised.
  ASSERT_EQ(model.normals.size(), file_normals.size());
  for (std::size_t k = 0; k < file_normals.size(); ++k) {
    const Vec3& v = file_normals[k];
    const Vec3 expected = {M[0][0] * v.x + M[0][1] * v.y + M[0][2] * v.z, M[1][0] * v.x + M[1][1] * v.y + M[1][2] * v.z,
                           M[2][0] * v.x + M[2][1] * v.y + M[2][2] * v.z};
    EXPECT_TRUE(ExpectSameBits(model.normals[k], expected)) << "normal " << k;
  }
}

TEST_F(ObjFiles, WithoutPlacementLinesTheMeshIsCentredOnTheOrigin) {
  const std::string path = Write("plain.obj", "v 1 2 3\nv 5 -2 7\nv 0 9 1\nv 2 2 2\nf 1 2 3\n");
  ObjModel model(path.c_str());
  EXPECT_EQ(model.scale, 0.01);
  Vec3 centroid = {0, 0, 0};
  for (const Vec3& v : model.vertices) centroid = centroid + v;
  centroid = centroid * 0.25;
  EXPECT_TRUE(ExpectVecNear(centroid, {0, 0, 0}, 1e-16));
  // The field holds minus the scaled centroid of the vertices as read: (8, 11, 13) / 4 · 0.01.
  EXPECT_TRUE(ExpectVecNear(model.translation, {-0.02, -0.0275, -0.0325}, 1e-16));
}

TEST_F(ObjFiles, MissingNumbersKeepTheirPreviousValues) {
  const std::string text =
      "v 7\n"  // (7, 0, 0): nothing before it
      "v 1 2 3\n"
      "v 4\n"        // (4, 2, 3)
      "v x 9 9\n"    // the scan stops at x: (4, 2, 3)
      "v 5 6 7 8\n"  // extra numbers are ignored
      "vn\n"         // not a normal line: needs its blank
      "vn 5\n"       // (5, 0, 0)
      "vn 1 1\n"     // (1, 1, 0)
      "f 1 2 3\n";
  {
    SCOPED_TRACE("vertices, read raw");
    const std::string path = Write("missing.obj", text);
    // Raw mode is needed to see the numbers as scanned; a placed read would scale and recentre
    // them.
    ObjModel model(path.c_str(), ObjReadMode::Raw);
    ASSERT_EQ(model.vertices.size(), 5u);
    EXPECT_TRUE(ExpectSameBits(model.vertices[0], {7, 0, 0}));
    EXPECT_TRUE(ExpectSameBits(model.vertices[1], {1, 2, 3}));
    EXPECT_TRUE(ExpectSameBits(model.vertices[2], {4, 2, 3}));
    EXPECT_TRUE(ExpectSameBits(model.vertices[3], {4, 2, 3}));
    EXPECT_TRUE(ExpectSameBits(model.vertices[4], {5, 6, 7}));
  }
  {
    SCOPED_TRACE("normals and placement lines");
    // "scale oops" leaves the 2 in place, and "rotate 0 1" replaces two entries of the starting
    // identity, leaving the other seven.
    const std::string path = Write("missing_placed.obj", text +
                                                             "scale 2\nscale oops\n"
                                                             "rotate 0 1\n"
                                                             "translate 0.5\n");
    ObjModel model(path.c_str());
    EXPECT_EQ(model.scale, 2);
    // Only the first column's top two entries were given.
    const Real expected[3][3] = {{0, 0, 0}, {1, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(model.rotation[i][j], expected[i][j]) << i << "," << j;
    // Two normals, because the bare "vn" line adds none. Column 0 of 2·rotation is (0, 2, 0), and
    // so is column 1: five times the first is (0, 10, 0), and their sum is (0, 4, 0).
    ASSERT_EQ(model.normals.size(), 2u);
    // M = 2·rotation applied to (5, 0, 0) and (1, 1, 0).
    EXPECT_TRUE(ExpectVecNear(model.normals[0], {0, 10, 0}, 0));
    EXPECT_TRUE(ExpectVecNear(model.normals[1], {0, 4, 0}, 0));
  }
}

// Raw mode must ignore all three placement lines and drop the vn line. The vertices probe the
// number scan: -0 keeps its sign, which only a bit comparison can see, and 1e400 is too large for
// a double and becomes infinity without the file being refused.
TEST_F(ObjFiles, RawReadsVerticesAndFacesAsWritten) {
  const std::string path = Write("raw.obj",
                                 "scale 5\ntranslate 1 1 1\nrotate 0 1 0 -1 0 0 0 0 1\n"
                                 "v -0 0.1 1e300\nv 3 4 5\nv 1e400 -2 0\nvn 1 0 0\nf 1 2 3\n");
  ObjModel model(path.c_str(), ObjReadMode::Raw);
  EXPECT_EQ(model.scale, 1);
  EXPECT_TRUE(ExpectSameBits(model.translation, {0, 0, 0}));
  EXPECT_EQ(model.rotation[0][1], 0);
  EXPECT_TRUE(model.normals.empty());
  ASSERT_EQ(model.vertices.size(), 3u);
  EXPECT_TRUE(ExpectSameBits(model.vertices[0], {-0.0, 0.1, 1e300}));
  EXPECT_TRUE(ExpectSameBits(model.vertices[1], {3, 4, 5}));
  EXPECT_TRUE(ExpectSameBits(model.vertices[2], {std::numeric_limits<Real>::infinity(), -2, 0}));
}

TEST_F(ObjFiles, BuildsOneTrianglePerFaceWithTheFacePositionAsId) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<Real> coord(-1, 1);
  std::uniform_int_distribution<int> pick(1, 40);
  std::string text;
  for (int k = 0; k < 40; ++k)
    text += "v " + Format(coord(rng)) + " " + Format(coord(rng)) + " " + Format(coord(rng)) + "\n";
  const int faces = 60;
  // Corners are drawn independently, so a face may name one vertex twice and still has to give a
  // triangle. Faces with even k are followed by a group line, so an id taken from line numbers
  // instead of face positions would be wrong.
  for (int k = 0; k < faces; ++k) {
    // Every third face is a quad: only its first three corners enter the proximity model.
    const int corners = k % 3 == 0 ? 4 : 3;
    text += "f";
    for (int c = 0; c < corners; ++c) text += " " + std::to_string(pick(rng));
    text += k % 2 ? "\n" : "\ng part\n";
  }
  const std::string path = Write("build.obj", text);
  ObjModel model(path.c_str());
  ASSERT_EQ(model.state, ModelState::Built);
  ASSERT_EQ(model.tri_count, faces);
  // The order of tri_array is not assumed. Sixty triangles with sixty distinct ids, all from 0 to
  // 59, prove that each face is represented exactly once.
  std::set<std::int32_t> ids;
  for (int t = 0; t < model.tri_count; ++t) {
    const Tri& tri = model.tri_array[t];
    ASSERT_GE(tri.id, 0);
    ASSERT_LT(tri.id, faces);
    ids.insert(tri.id);
    const std::vector<std::int32_t>& f = model.face_vertices[static_cast<std::size_t>(tri.id)];
    // Face indices are 1-based, hence the -1. The corners must equal the placed vertices, not
    // those written in the file.
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(ExpectSameBits(tri.corner[c], model.vertices[static_cast<std::size_t>(f[c] - 1)]))
          << "face " << tri.id << " corner " << c;
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(faces));
}

TEST_F(ObjFiles, AFileWithNoFacesLeavesTheModelUnbuilt) {
  const std::string path = Write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
  // Has to be in place before the model is constructed, because the message is printed during
  // construction.
  StderrCapture capture;
  ObjModel model(path.c_str());
  const std::string err = capture.Take();
  EXPECT_EQ(err, "PQP Error! EndModel() called on model with no triangles\n");
  EXPECT_NE(model.state, ModelState::Built);
  EXPECT_EQ(model.tri_count, 0);
  EXPECT_EQ(model.vertices.size(), 3u);
}

TEST(ShippedMeshes, ReadAsTheViewerReadsThem) {
  struct Shipped {
    const char* name;
    std::size_t vertices, faces;
    Real scale;
  };
  // bunny.obj gets 0.1 from its bare name. The teapot's 0.0018 is not the 0.01 default for other
  // names, so it has to come from the file's own scale line.
  const Shipped shipped[] = {{"bunny.obj", 1839, 3674, 0.1}, {"wt_teapot.obj", 792, 992, 0.0018}};
  for (const Shipped& s : shipped) {
    SCOPED_TRACE(s.name);
    // The tests run in data/, so the bare name is the viewer's.
    ObjModel model(s.name);
    EXPECT_EQ(model.vertices.size(), s.vertices);
    EXPECT_EQ(model.face_vertices.size(), s.faces);
    EXPECT_EQ(model.scale, s.scale);
    EXPECT_EQ(model.state, ModelState::Built);
    EXPECT_EQ(model.tri_count, static_cast<std::int32_t>(s.faces));
    Vec3 centroid = {0, 0, 0};
    for (const Vec3& v : model.vertices) centroid = centroid + v;
    centroid = centroid * (1.0 / static_cast<Real>(model.vertices.size()));
    // Neither file has a translate line; rounding of about 2000 sums of values under 0.1.
    EXPECT_TRUE(ExpectVecNear(centroid, {0, 0, 0}, 1e-14));
  }
}

// The general readers' rule for faces of more than three corners: a fan that keeps triangles as
// they are and covers a polygon whole, where the viewer's rule keeps its first triangle only.
TEST(FanFaces, KeepsTrianglesAndFansPolygonsFromTheirFirstCorner) {
  // A face of n corners gives n - 2 triangles, all starting at its first corner, with indices
  // turned 0-based: {1, 2, 3, 4} becomes (0, 1, 2) and (0, 2, 3). The two-corner face gives none,
  // but it still takes position 2, so face_of_triangle jumps from 1 to 3. CountPolygons counts
  // only the quad and the pentagon.
  const std::vector<std::vector<std::int32_t>> faces = {{1, 2, 3}, {1, 2, 3, 4}, {5, 6}, {2, 3, 4, 5, 6}};
  const pqp::mesh::FannedFaces fanned = pqp::mesh::FanFaces(faces);
  EXPECT_EQ(fanned.corners, (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2, 0, 2, 3, 1, 2, 3, 1, 3, 4, 1, 4, 5}));
  EXPECT_EQ(fanned.face_of_triangle, (std::vector<std::int32_t>{0, 1, 1, 3, 3, 3}));
  EXPECT_EQ(pqp::mesh::CountPolygons(faces), 2u);
  EXPECT_EQ(pqp::mesh::CountPolygons({{1, 2, 3}, {3, 2, 1}}), 0u);
  EXPECT_TRUE(pqp::mesh::FanFaces({}).corners.empty());
}

TEST(FanFaces, ShippedMeshesAreTrianglesInFaceOrder) {
  const ObjModel bunny("bunny.obj");
  const pqp::mesh::FannedFaces fanned = pqp::mesh::FanFaces(bunny.face_vertices);
  // Equal sizes alone would not prove that all faces are triangles, since a quad and a two-corner
  // face would cancel out. The check in the loop that triangle t comes from face t rules that out.
  ASSERT_EQ(fanned.face_of_triangle.size(), bunny.face_vertices.size());
  for (std::size_t t = 0; t < fanned.face_of_triangle.size(); ++t) {
    ASSERT_EQ(fanned.face_of_triangle[t], static_cast<std::int32_t>(t));
    // corners is flat, three entries to a triangle, so corner k of triangle t is at 3 * t + k.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(fanned.corners[3 * t + k], bunny.face_vertices[t][k] - 1);
  }
}

}  // namespace
