// Runs `proximity scene` on scene files of the shipped meshes, from data/, and holds its lines against
// the library's scene and its pair queries called directly on the same meshes and poses; then every
// kind of bad scene file, each refused by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mesh/load_mesh.h"
#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "run_program.h"
#include "scratch_dir.h"

using nlohmann::json;
using pqp::CollideMode;
using pqp::Mat3;
using pqp::ObjectId;
using pqp::Pose;
using pqp::Real;
using pqp::Scene;
using pqp::Vec3;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;
using pqp::mesh::ObjReadOptions;

namespace fs = std::filesystem;

namespace {

// A blank or malformed line makes json::parse throw, which fails the calling test. The newline
// that ends the last line adds no extra entry, so the size is the number of lines the program
// printed.
std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  std::stringstream s(out);
  for (std::string line; std::getline(s, line);) lines.push_back(json::parse(line));
  return lines;
}

// Used to count messages as well as to compare text: "a\nb\n" gives two lines and an empty text
// gives none, so a size of 1 on a run's error output means exactly one message.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// Angles are in radians. The product is Z·Y·X, so a column vector is turned about x first, then y,
// then z. The entries are rounded sines and cosines, so the pose check of the program has to let
// that much rounding through.
Mat3 Rotation(Real ax, Real ay, Real az) {
  const Mat3 X{{{1, 0, 0}, {0, std::cos(ax), -std::sin(ax)}, {0, std::sin(ax), std::cos(ax)}}};
  const Mat3 Y{{{std::cos(ay), 0, std::sin(ay)}, {0, 1, 0}, {-std::sin(ay), 0, std::cos(ay)}}};
  const Mat3 Z{{{std::cos(az), -std::sin(az), 0}, {std::sin(az), std::cos(az), 0}, {0, 0, 1}}};
  return pqp::MxM(Z, pqp::MxM(Y, X));
}

// Row r holds the three entries of R's row r, then component r of T, so the translation is the
// fourth column. With four_rows the constant row 0 0 0 1 follows, giving the 4x4 form. JSON output
// prints a double so that it reads back to the same value, which the exact comparisons of
// distances rely on.
json PoseJson(const Pose& p, bool four_rows) {
  json rows = json::array();
  for (int r = 0; r < 3; ++r) rows.push_back({p.R.e[r][0], p.R.e[r][1], p.R.e[r][2], p.T.data()[r]});
  if (four_rows) rows.push_back({0, 0, 0, 1});
  return rows;
}

// One object of a test scene, and the mesh and scale it is read at.
struct TestObject {
  std::string name;
  std::string mesh;  // bunny.obj or wt_teapot.obj, in data/
  Real scale;
  Pose pose;
  // SceneText leaves both fields out at these values, so they have to equal what the program
  // assumes when a scene file does not give them.
  std::uint32_t group = 1, mask = 0xFFFFFFFFu;
  bool is_static = false;
};

// A seeded heap of bunnies and teapots in a small box, so that many pairs touch and many do not;
// two objects share a pose exactly and several share a mesh file and a scale.
std::vector<TestObject> Heap(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<Real> place(-0.06, 0.06), turn(-3.1, 3.1);
  std::vector<TestObject> objects;
  for (int i = 0; i < count; ++i) {
    TestObject o;
    o.name = (i % 2 == 0 ? "bunny" : "teapot") + std::to_string(i);
    o.mesh = i % 2 == 0 ? "bunny.obj" : "wt_teapot.obj";
    // Even objects are bunnies at one of two scales, odd ones teapots at a single scale. With ten
    // objects, 0, 4 and 8 are bunnies at 0.1, 2 and 6 bunnies at 0.15, so one mesh file is needed
    // at two scales.
    o.scale = i % 2 == 0 ? (i % 4 == 0 ? 0.1 : 0.15) : 0.0018;
    o.pose = Pose{Rotation(turn(rng), turn(rng), turn(rng)), Vec3{place(rng), place(rng), place(rng)}};
    // With ten objects this makes 2, 5 and 8 static and leaves seven that move; pairs among the
    // three static ones must not be tested.
    o.is_static = i % 3 == 2;
    objects.push_back(o);
  }
  // Objects 1 and 3 are both teapots at the same scale, so with one pose their surfaces coincide
  // exactly, the extreme case of contact. The guard keeps index 3 inside the list for small
  // counts.
  if (count > 3) objects[3].pose = objects[1].pose;
  return objects;
}

// Writes the scene file that Build mirrors in memory, so a field added to one has to be added to
// the other. The data prefix makes the mesh paths absolute, because the file is written to a
// scratch directory and the program takes relative paths from there.
std::string SceneText(const std::vector<TestObject>& objects,
                      const std::vector<std::pair<std::string, std::string>>& allowed, const std::string& data) {
  json scene;
  scene["objects"] = json::array();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const TestObject& o = objects[i];
    // Odd objects get the 4x4 pose and even ones the 3x4, so every heap of two or more objects has
    // the program read both forms.
    json v = {{"name", o.name}, {"mesh", data + o.mesh}, {"scale", o.scale}, {"pose", PoseJson(o.pose, i % 2 == 1)}};
    // Fields at their defaults are left out, so the same file also checks what the program assumes
    // for a missing group, mask or static.
    if (o.group != 1) v["group"] = o.group;
    if (o.mask != 0xFFFFFFFFu) v["mask"] = o.mask;
    if (o.is_static) v["static"] = true;
    scene["objects"].push_back(v);
  }
  // Made an array before the loop, so that a scene without allowed pairs still writes the field,
  // as an empty list.
  scene["allowed"] = json::array();
  for (const auto& [a, b] : allowed) scene["allowed"].push_back({a, b});
  return scene.dump();
}

// The same scene built here, on models read as the program reads OBJ files.
struct LibraryScene {
  // In the order of the objects, so models[i] is the model of object i; the tests pass it to the
  // pair queries next to objects_[i].pose.
  std::vector<std::shared_ptr<ObjModel>> models;
  Scene scene;
};

// Objects are added in list order, and the tests use an ObjectId as an index into the object list
// and into models. Keep the order of Add calls equal to the list, or the pair queries would run on
// the wrong mesh and pose.
std::unique_ptr<LibraryScene> Build(const std::vector<TestObject>& objects,
                                    const std::vector<std::pair<std::string, std::string>>& allowed) {
  auto s = std::make_unique<LibraryScene>();
  for (const TestObject& o : objects) {
    // The bare file name is opened from the current directory, the same directory SetUp puts in
    // front of the names in the scene file, so both sides read the same meshes. Every object gets
    // a model of its own here, even where the mesh and scale repeat.
    s->models.push_back(std::make_shared<ObjModel>(o.mesh.c_str(), ObjReadOptions{ObjReadMode::Placed, o.scale}));
    pqp::ObjectOptions options;
    options.pose = o.pose;
    options.filter = {o.group, o.mask};
    options.is_static = o.is_static;
    s->scene.Add(o.name, s->models.back(), options);
  }
  // Done after every Add, because the pairs are given by name and Find can only look up objects
  // already in the scene.
  for (const auto& [a, b] : allowed) s->scene.Allow(s->scene.Find(a), s->scene.Find(b));
  return s;
}

// Whether the filters, the allowed pairs and the static flags let the scene test i against j.
bool Tested(const Scene& scene, ObjectId i, ObjectId j) {
  const pqp::CollisionFilter& a = scene.Filter(i);
  const pqp::CollisionFilter& b = scene.Filter(j);
  // The filter has to pass in both directions. Object 6 of the fixture has group 2 and mask 2:
  // against a default object, 2 & 0xFFFFFFFF is nonzero, but 1 & 2 is 0, so the pair is left out.
  return (a.group & b.mask) != 0 && (b.group & a.mask) != 0 && !scene.IsAllowed(i, j) &&
         !(scene.IsStatic(i) && scene.IsStatic(j));
}

// Gives each test one heap in two forms, a scene file for the program and a LibraryScene for the
// expected answers. Both come from objects_ and allowed_, so these must be complete before either
// form is made.
class SceneCli : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::current_path().string() + "/";
    objects_ = Heap(23, 10);
    // The second pair names the later object first, so an allowed pair has to hold whichever way
    // round it is written.
    allowed_ = {{"bunny0", "teapot1"}, {"teapot5", "bunny4"}};
    // Changed before SceneText and Build run, so that the file and the library scene both carry
    // the filter.
    objects_[6].group = 2;
    objects_[6].mask = 2;  // tested only against objects of group 2: none
    file_ = files_.Write("heap.json", SceneText(objects_, allowed_, data_));
    library_ = Build(objects_, allowed_);
  }

  RunResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"scene", file_});
    return RunProximity(args);
  }

  ScratchDir files_;
  std::string data_;
  std::vector<TestObject> objects_;
  std::vector<std::pair<std::string, std::string>> allowed_;
  std::string file_;
  std::unique_ptr<LibraryScene> library_;
};

TEST_F(SceneCli, CollideListsThePairsTheAllPairsLoopOfPairQueriesFindsInEveryMode) {
  const Scene& scene = library_->scene;
  // The oracle: every pair the filters let through, through the full pair query.
  std::vector<std::pair<ObjectId, ObjectId>> colliding;
  std::vector<std::vector<std::pair<int, int>>> triangles;
  for (ObjectId i = 0; i < static_cast<ObjectId>(objects_.size()); ++i) {
    // Starting at i + 1 visits each pair once, lower id first and in rising order. The program's
    // lines are compared with this list by position, so its output has to come in the same order.
    for (ObjectId j = i + 1; j < static_cast<ObjectId>(objects_.size()); ++j) {
      if (!Tested(scene, i, j)) continue;
      pqp::PQP_CollideResult r;
      ASSERT_EQ(pqp::QueryCollision(r, objects_[i].pose.R, objects_[i].pose.T, *library_->models[i], objects_[j].pose.R,
                                    objects_[j].pose.T, *library_->models[j]),
                pqp::ResultCode::Ok);
      if (r.num_pairs == 0) continue;
      colliding.emplace_back(i, j);
      triangles.emplace_back();
      // Kept parallel to colliding: triangles[k] holds all triangle pairs of colliding[k], as the
      // ids in the two models.
      for (int k = 0; k < r.num_pairs; ++k) triangles.back().emplace_back(r.pairs[k].first_id, r.pairs[k].second_id);
    }
  }
  // With a single colliding pair, mode any and mode pairs would give the same number of lines, and
  // the modes could not be told apart.
  ASSERT_GE(colliding.size(), 3u) << "the heap must collide in several pairs to test anything";

  for (const char* mode : {"any", "pairs", "triangles"}) {
    SCOPED_TRACE(mode);
    const RunResult r = Run({"--mode", mode, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    // Mode any reports one pair, and by the checks below it must be the first in id order. The
    // other modes report every colliding pair. One summary line follows in each mode, hence the +
    // 1.
    const std::size_t expected = std::string(mode) == "any" ? 1 : colliding.size();
    ASSERT_EQ(lines.size(), expected + 1);
    for (std::size_t k = 0; k < expected; ++k) {
      const json& line = lines[k];
      EXPECT_EQ(line["a"], objects_[colliding[k].first].name);
      EXPECT_EQ(line["b"], objects_[colliding[k].second].name);
      std::vector<std::pair<int, int>> pairs;
      for (const json& p : line["pairs"]) pairs.emplace_back(p[0].get<int>(), p[1].get<int>());
      EXPECT_EQ(line["num_pairs"].get<std::size_t>(), pairs.size());
      if (std::string(mode) == "triangles") {
        // Compared as sets, since the program may list the triangle pairs in another order than
        // the direct query does.
        const std::set<std::pair<int, int>> got(pairs.begin(), pairs.end());
        const std::set<std::pair<int, int>> want(triangles[k].begin(), triangles[k].end());
        EXPECT_EQ(got, want);
      } else {
        // The first contact: one pair, and a pair the full query finds.
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_NE(std::find(triangles[k].begin(), triangles[k].end(), pairs[0]), triangles[k].end());
      }
    }
    // The expected counts come from the library in the same mode, because a query that may stop at
    // the first contact need not test as many pairs as one that goes through them all.
    const pqp::SceneCollideResult expect = scene.Collide(std::string(mode) == "any"     ? CollideMode::Any
                                                         : std::string(mode) == "pairs" ? CollideMode::Pairs
                                                                                        : CollideMode::Triangles);
    const json& summary = lines.back();
    EXPECT_EQ(summary["objects"], objects_.size());
    EXPECT_EQ(summary["colliding"], true);
    EXPECT_EQ(summary["pairs"], expected);
    EXPECT_EQ(summary["pairs_tested"], expect.pairs_tested);
    EXPECT_EQ(summary["broad_phase_pairs"], expect.broad_phase_pairs);
    // The time differs from run to run, so only its type is checked.
    EXPECT_TRUE(summary["seconds"].is_number());
  }
}

TEST_F(SceneCli, DistanceAndClearanceAreThePairQueriesOnThePairsTheyName) {
  const Scene& scene = library_->scene;
  // The closest pair of all, and every pair within 0.02, as the scene answers them.
  pqp::SceneDistanceCache cache;
  // An infinite limit with false asks for the nearest pair alone; 0.02 with true asks for every
  // pair within that distance. The second call reuses the cache the first one filled, and its
  // answers must still match the program's, which starts afresh.
  const pqp::SceneDistanceResult closest = scene.MinDistance(std::numeric_limits<Real>::infinity(), false, cache);
  const pqp::SceneDistanceResult within = scene.MinDistance(0.02, true, cache);
  const pqp::SceneClearanceResult clear = scene.Clearance(0.01);
  ASSERT_TRUE(closest.found);
  struct Case {
    std::vector<std::string> args;
    std::size_t pairs;
  };
  // The expected number of pair lines: one without a limit, otherwise as many as the library's
  // scene finds. Each case keeps the query name at args[1], which the checks below branch on.
  const Case cases[] = {{{"--query", "distance"}, 1},
                        {{"--query", "distance", "--max-distance", "0.02"}, within.pairs.size()},
                        {{"--query", "clearance", "--clearance", "0.01"}, clear.pairs.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const RunResult r = Run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), c.pairs + 1);
    int apart = 0;
    for (std::size_t k = 0; k < c.pairs; ++k) {
      const json& line = lines[k];
      const ObjectId a = scene.Find(line["a"].get<std::string>()), b = scene.Find(line["b"].get<std::string>());
      // The lower id comes first on a line. The order matters below, since a's mesh and pose are
      // passed to the pair query as the first model.
      ASSERT_LT(a, b);
      // Each line's distance is the pair query's, to the bit, and its points are that far apart.
      pqp::PQP_DistanceReport report;
      // The two zeros are the relative and absolute error allowed, so the query returns the exact
      // minimum and the distances can be compared with EXPECT_EQ.
      ASSERT_EQ(pqp::QueryDistance(report, objects_[a].pose.R, objects_[a].pose.T, *library_->models[a],
                                   objects_[b].pose.R, objects_[b].pose.T, *library_->models[b], 0, 0),
                pqp::ResultCode::Ok);
      const Real distance = line["distance"].get<Real>();
      const Vec3 pa{line["closest_a"][0], line["closest_a"][1], line["closest_a"][2]};
      const Vec3 pb{line["closest_b"][0], line["closest_b"][1], line["closest_b"][2]};
      // Only the distance query is held to the pair query. A clearance line is held to the
      // library's clearance answer at the same position, and has to lie strictly below the 0.01
      // asked for.
      if (c.args[1] == "distance") {
        EXPECT_EQ(distance, report.distance);
        // At 0 the points lie on two intersecting triangles, apart; above, they are that far apart.
        // The heap lies within a few tenths of a metre, and the points are rounded in the world.
        const Real extent = 0.3;
        if (distance > 0) {
          // The tolerance is 1e-12 times 0.3, so 3e-13: room for the rounding of the world
          // coordinates and no more.
          EXPECT_NEAR(std::sqrt(pqp::Dot(pa - pb, pa - pb)), distance, 1e-12 * extent);
          ++apart;
        }
      } else {
        EXPECT_LT(distance, 0.01);
        EXPECT_EQ(distance, clear.pairs[k].distance);
      }
    }
    // The size is tested first because the plain distance case has only two arguments. That case
    // is left out here: the heap has colliding pairs, so its one line is at distance 0 and no pair
    // is apart.
    if (c.args.size() > 2 && c.args[2] == "--max-distance") {
      EXPECT_GT(apart, 0) << "no pair apart to check";
    }
    const json& summary = lines.back();
    EXPECT_EQ(summary["objects"], objects_.size());
    if (c.args[1] == "distance") {
      EXPECT_EQ(summary["found"], true);
      // Both distance cases share this expected value. The heap collides, so the nearest distance
      // is 0, which is also within the limit of 0.02.
      EXPECT_EQ(summary["distance"].get<Real>(), closest.closest.distance);
      EXPECT_EQ(summary["nearest_a"], scene.Name(closest.closest.objects.first));
      EXPECT_EQ(summary["nearest_b"], scene.Name(closest.closest.objects.second));
    } else {
      EXPECT_EQ(summary["below"], clear.below);
    }
  }
}

TEST_F(SceneCli, TextGivesTheSameAnswersOneLineAPair) {
  const RunResult json_run = Run({"--json"});
  const RunResult text = Run({});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<json> lines = JsonLines(json_run.out);
  const std::vector<std::string> text_lines = Lines(text.out);
  ASSERT_EQ(text_lines.size(), lines.size());
  // The bound k + 1 < size leaves out the summary line, and does not wrap round when there are no
  // lines, as size - 1 would.
  for (std::size_t k = 0; k + 1 < lines.size(); ++k)
    EXPECT_EQ(text_lines[k],
              "a=" + lines[k]["a"].get<std::string>() + " b=" + lines[k]["b"].get<std::string>() + " num_pairs=1");
  // rfind with position 0 can match only at the start, so this tests the prefix. The number of
  // pairs and what follows it are left open.
  EXPECT_EQ(text_lines.back().rfind("objects=10 colliding=true pairs=", 0), 0u) << text_lines.back();
}

// The same random states go to the library as an array and to the program as text. Both sides must
// agree on the layout: one line a state, and in it each moving object in the order of
// MovingObjects, as nine entries of R row by row and then T. Seven moving objects make 84 numbers
// a line.
TEST_F(SceneCli, StatesAreAnsweredAsTheLibrarysBatchAtEveryThreadCount) {
  const Scene& scene = library_->scene;
  const std::vector<ObjectId> moving = scene.MovingObjects();
  std::mt19937 rng(7);
  std::uniform_real_distribution<Real> place(-0.08, 0.08), turn(-3.1, 3.1);
  std::vector<Pose> states;
  std::string text = "# a state a line\n\n";
  const int n = 60;
  for (int s = 0; s < n; ++s) {
    for (std::size_t k = 0; k < moving.size(); ++k) {
      const Pose p{Rotation(turn(rng), turn(rng), turn(rng)), Vec3{place(rng), place(rng), place(rng)}};
      // One flat array: object k of state s lands at s * moving.size() + k, the layout
      // CollideStates is given.
      states.push_back(p);
      char buffer[64];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) text += (std::snprintf(buffer, sizeof buffer, "%.17g ", p.R.e[r][c]), buffer);
      for (int c = 0; c < 3; ++c) text += (std::snprintf(buffer, sizeof buffer, "%.17g ", p.T.data()[c]), buffer);
    }
    text += "\n";
  }
  const std::string path = files_.Write("states.txt", text);
  std::vector<pqp::SceneStateAnswer> answers(n);
  ASSERT_EQ(scene.CollideStates(states.data(), n, answers.data()), pqp::ResultCode::Ok);
  int free = 0;
  for (const auto& a : answers) free += a.colliding ? 0 : 1;
  // Colliding and free states must both occur, or one branch of the checks below would never run.
  ASSERT_GT(free, 0);
  ASSERT_LT(free, n);

  std::string first_out;
  for (const char* threads : {"1", "4", "0"}) {
    SCOPED_TRACE(threads);
    const RunResult r = Run({"--states", path, "--threads", threads, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(n + 1));
    for (int s = 0; s < n; ++s) {
      const json& line = lines[s];
      EXPECT_EQ(line["state"], s);
      EXPECT_EQ(line["line"], s + 3);
      EXPECT_EQ(line["colliding"], answers[s].colliding);
      if (answers[s].colliding) {
        EXPECT_EQ(line["a"], scene.Name(answers[s].first_pair.first));
        EXPECT_EQ(line["b"], scene.Name(answers[s].first_pair.second));
      } else {
        EXPECT_TRUE(line["a"].is_null() && line["b"].is_null());
      }
    }
    EXPECT_EQ(lines.back()["states"], n);
    EXPECT_EQ(lines.back()["colliding"], n - free);
    // Everything but the time is the same at every thread count.
    std::string without_time = r.out.substr(0, r.out.rfind(",\"seconds\""));
    if (first_out.empty()) first_out = without_time;
    EXPECT_EQ(without_time, first_out);
  }
}

// Here the reference is the library's own scene rather than a loop of pair queries, so this test
// shows that the program loads and poses these meshes as the library does, not that the scene's
// answers are right by themselves.
TEST(SceneCliFiles, OffMeshesNoOneHereWroteAnswerAsTheLibrarysSceneOnThem) {
  if (std::strlen(PQP_CGAL_MESHES) == 0) GTEST_SKIP() << "libcgal-demo is not installed";
  const char* kMeshes[] = {"elephant.off", "knot1.off", "pinion_small.off", "mushroom.off"};
  std::mt19937 rng(11);
  std::uniform_real_distribution<Real> place(-0.07, 0.07), turn(-3.1, 3.1);
  Scene scene;
  std::vector<std::shared_ptr<pqp::PQP_Model>> models;
  json file;
  file["objects"] = json::array();
  for (int i = 0; i < 8; ++i) {
    const std::string mesh = std::string(PQP_CGAL_MESHES) + "/" + kMeshes[i % 4];
    // Four meshes, each at two scales: object 5, for example, is knot1.off at 0.15. A mesh read
    // once by path alone would give objects 4 to 7 the wrong size.
    const Real scale = i < 4 ? 0.1 : 0.15;
    // Read as the program reads a file that is not OBJ: as written, times the object's scale.
    pqp::mesh::LoadOptions options;
    options.scale = scale;
    const pqp::mesh::LoadedMesh read = pqp::mesh::LoadMesh(mesh, options);
    models.push_back(std::make_shared<pqp::PQP_Model>());
    // The vertices and triangles are flat arrays, three coordinates a vertex and three indices a
    // triangle, so the counts passed are the sizes divided by 3.
    ASSERT_EQ(pqp::BuildModel(*models.back(), read.vertices.data(), read.vertices.size() / 3, read.triangles.data(),
                              read.triangles.size() / 3),
              pqp::ResultCode::Ok);
    const Pose pose{Rotation(turn(rng), turn(rng), turn(rng)), Vec3{place(rng), place(rng), place(rng)}};
    pqp::ObjectOptions object;
    object.pose = pose;
    scene.Add("m" + std::to_string(i), models.back(), object);
    file["objects"].push_back(
        {{"name", "m" + std::to_string(i)}, {"mesh", mesh}, {"scale", scale}, {"pose", PoseJson(pose, false)}});
  }
  const ScratchDir files;
  const std::string path = files.Write("cgal.json", file.dump());

  const RunResult collide = RunProximity({"scene", path, "--mode", "triangles", "--json"});
  ASSERT_EQ(collide.status, 0) << collide.err;
  const std::vector<json> lines = JsonLines(collide.out);
  const pqp::SceneCollideResult expect = scene.Collide(CollideMode::Triangles);
  ASSERT_GE(expect.pairs.size(), 2u) << "the scene must collide in several pairs to test anything";
  ASSERT_EQ(lines.size(), expect.pairs.size() + 1);
  for (std::size_t k = 0; k < expect.pairs.size(); ++k) {
    const pqp::PairContacts& p = expect.pairs[k];
    EXPECT_EQ(lines[k]["a"], scene.Name(p.objects.first));
    EXPECT_EQ(lines[k]["b"], scene.Name(p.objects.second));
    ASSERT_EQ(lines[k]["pairs"].size(), p.triangles.size());
    // Compared position by position, unlike the heap test: both sides are answers of a scene, so
    // the order of the triangle pairs must match too.
    for (std::size_t t = 0; t < p.triangles.size(); ++t) {
      EXPECT_EQ(lines[k]["pairs"][t][0], p.triangles[t].first_id);
      EXPECT_EQ(lines[k]["pairs"][t][1], p.triangles[t].second_id);
    }
  }

  const RunResult distance = RunProximity({"scene", path, "--query", "distance", "--max-distance", "0.05", "--json"});
  ASSERT_EQ(distance.status, 0) << distance.err;
  const std::vector<json> d = JsonLines(distance.out);
  pqp::SceneDistanceCache cache;
  const pqp::SceneDistanceResult within = scene.MinDistance(0.05, true, cache);
  ASSERT_EQ(d.size(), within.pairs.size() + 1);
  for (std::size_t k = 0; k < within.pairs.size(); ++k) {
    EXPECT_EQ(d[k]["a"], scene.Name(within.pairs[k].objects.first));
    // Exact equality again: scale, pose and limit go through JSON or the command line as text and
    // must come back as the same doubles.
    EXPECT_EQ(d[k]["distance"].get<Real>(), within.pairs[k].distance);
    EXPECT_EQ(d[k]["first_id"], within.pairs[k].first_id);
  }
}

TEST(SceneCliFiles, MeshPathsAreRelativeToTheSceneFileAndEachFileIsReadOnce) {
  const ScratchDir files;
  fs::create_directory(files.Path("meshes"));
  // A face of four corners warns once per read, so the warnings count the reads.
  files.Write("meshes/quad.obj", "scale 1\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n");
  // Three unit squares in the plane z = 0. Object a has no pose and stays at the origin, b is
  // moved by 0.5 along x and overlaps it, and c is moved by 5 and touches neither. The relative
  // path only resolves from the scene file's own directory.
  const std::string scene = files.Write("scene.json",
                                        R"({"objects": [{"name": "a", "mesh": "meshes/quad.obj"},
                      {"name": "b", "mesh": "meshes/quad.obj", "pose": [[1, 0, 0, 0.5], [0, 1, 0, 0], [0, 0, 1, 0]]},
                      {"name": "c", "mesh": "meshes/quad.obj", "pose": [[1, 0, 0, 5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]}]})");
  const RunResult r = RunProximity({"scene", scene, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Three objects use the file and one warning comes out, so it was read once and shared.
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("meshes/quad.obj"), std::string::npos) << r.err;
  const std::vector<json> lines = JsonLines(r.out);
  // One line for the pair a and b, and the summary.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["a"], "a");
  EXPECT_EQ(lines[0]["b"], "b");
  EXPECT_EQ(lines[1]["objects"], 3);
  // Fanned, each quad is two triangles of face 0, and the answers name the faces beside the triangles.
  const RunResult fanned = RunProximity({"scene", scene, "--triangulate", "--mode", "triangles", "--json"});
  ASSERT_EQ(fanned.status, 0) << fanned.err;
  const std::vector<json> fanned_lines = JsonLines(fanned.out);
  ASSERT_EQ(fanned_lines.size(), 2u);
  ASSERT_EQ(fanned_lines[0]["face_pairs"].size(), fanned_lines[0]["pairs"].size());
  std::set<int> triangles_of_a;
  for (std::size_t k = 0; k < fanned_lines[0]["pairs"].size(); ++k) {
    triangles_of_a.insert(fanned_lines[0]["pairs"][k][0].get<int>());
    EXPECT_EQ(fanned_lines[0]["face_pairs"][k], json::array({0, 0}));
  }
  // Both halves of a's square reach into the strip from x = 0.5 to 1 that b covers, so both of its
  // triangles must appear among the pairs.
  EXPECT_EQ(triangles_of_a, (std::set<int>{0, 1}));
  const RunResult nearest = RunProximity({"scene", scene, "--triangulate", "--query", "distance", "--json"});
  ASSERT_EQ(nearest.status, 0) << nearest.err;
  EXPECT_EQ(JsonLines(nearest.out)[0]["first_face"], 0);
  // From the first run, made without --triangulate: the face fields appear only when that option
  // is given.
  EXPECT_FALSE(lines[0].contains("face_pairs"));
  // A scale of its own is another reading of the file: a second warning.
  const std::string scaled = files.Write(
      "scaled.json",
      R"({"objects": [{"name": "a", "mesh": "meshes/quad.obj"}, {"name": "b", "mesh": "meshes/quad.obj", "scale": 2}]})");
  const RunResult again = RunProximity({"scene", scaled, "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Lines(again.err).size(), 2u) << again.err;
}

// Neither scene has a pair to test. That is a valid answer with status 0 and the summary line
// alone, and the distance is null rather than a number that could be taken for a result.
TEST(SceneCliFiles, EmptyAndOneObjectScenesAnswerNothingFound) {
  const ScratchDir files;
  const std::string data = fs::current_path().string() + "/";
  const std::string empty = files.Write("empty.json", R"({"objects": []})");
  const std::string one =
      files.Write("one.json", R"({"objects": [{"name": "b", "mesh": ")" + data + R"(bunny.obj"}]})");
  for (const std::string& file : {empty, one}) {
    SCOPED_TRACE(file);
    const RunResult collide = RunProximity({"scene", file, "--json"});
    ASSERT_EQ(collide.status, 0) << collide.err;
    const std::vector<json> lines = JsonLines(collide.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["colliding"], false);
    const RunResult distance = RunProximity({"scene", file, "--query", "distance", "--json"});
    ASSERT_EQ(distance.status, 0) << distance.err;
    const std::vector<json> d = JsonLines(distance.out);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["found"], false);
    EXPECT_TRUE(d[0]["distance"].is_null());
  }
}

TEST(SceneCliFiles, RotationsAreCheckedUnlessTold) {
  const ScratchDir files;
  const std::string data = fs::current_path().string() + "/";
  // The first column of R has length 2, so the matrix stretches the mesh along x and is not a
  // rotation. The same file is then accepted with --no-pose-check, which shows that this check
  // alone refused it.
  const std::string scaled =
      files.Write("skew.json", R"({"objects": [{"name": "big", "mesh": ")" + data +
                                   R"(bunny.obj", "pose": [[2, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]}]})");
  const RunResult refused = RunProximity({"scene", scaled});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("object 0 (\"big\"): field \"pose\"'s R is not a rotation"), std::string::npos)
      << refused.err;
  EXPECT_EQ(RunProximity({"scene", scaled, "--no-pose-check"}).status, 0);
}

TEST(SceneCliFiles, BadFilesAndOptionsAreRefusedByNameWithNothingWritten) {
  const ScratchDir files;
  const std::string data = fs::current_path().string() + "/";
  const std::string bunny = "\"mesh\": \"" + data + "bunny.obj\"";
  const std::string pose = R"("pose": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]])";
  struct Case {
    const char* name;
    std::string text;  // the scene file
    std::vector<std::string> args;
    std::string named;  // what the message must contain after the file's name
  };
  // Left without its closing brace, so that a case can add an "allowed" field or just close the
  // object.
  const std::string two = R"({"objects": [{"name": "a", )" + bunny + R"(}, {"name": "b", )" + bunny + "}]";
  // Each file has one thing wrong, and the message must say where: by index until the name is
  // known, then by index and name. Some values sit just past a limit: the mask 4294967296 is 2^32,
  // one more than 32 bits hold, and 1e999 overflows a double, so the JSON parser itself refuses
  // it. The repeated field needs a check of its own, as the parser would otherwise keep one value
  // without complaint.
  const Case cases[] = {
      {"not JSON", "{\"objects\": [", {}, "not a JSON scene"},
      {"not an object", "[1, 2]", {}, "the scene is a JSON object"},
      {"number beyond a double",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "scale": 1e999}]})",
       {},
       "not a JSON scene"},
      {"a field twice",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "name": "b"}]})",
       {},
       "field \"name\" given twice in one object"},
      {"no objects", "{}", {}, "no \"objects\" list"},
      {"unknown top field", R"({"objects": [], "object": []})", {}, "unknown field \"object\""},
      {"objects not a list", R"({"objects": 3})", {}, "field \"objects\""},
      {"object not an object", R"({"objects": [3]})", {}, "object 0: expected an object"},
      {"no name", R"({"objects": [{)" + bunny + "}]}", {}, "object 0: no \"name\""},
      {"empty name", R"({"objects": [{"name": "", )" + bunny + "}]}", {}, "object 0: field \"name\""},
      {"duplicate name",
       R"({"objects": [{"name": "a", )" + bunny + R"(}, {"name": "a", )" + bunny + "}]}",
       {},
       "object 1 (\"a\"): field \"name\": a second object of that name"},
      {"no mesh", R"({"objects": [{"name": "a"}]})", {}, "object 0 (\"a\"): no \"mesh\""},
      {"missing mesh file",
       R"({"objects": [{"name": "a", "mesh": "nowhere.obj"}]})",
       {},
       "object 0 (\"a\"): field \"mesh\": "},
      {"unknown object field",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "colour": 1}]})",
       {},
       "object 0 (\"a\"): unknown field \"colour\""},
      {"zero scale",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "scale": 0}]})",
       {},
       "object 0 (\"a\"): field \"scale\""},
      {"scale a string",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "scale": "1"}]})",
       {},
       "object 0 (\"a\"): field \"scale\""},
      {"scale with --raw",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "scale": 1}]})",
       {"--raw"},
       "object 0 (\"a\"): field \"scale\""},
      {"two rows",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "pose": [[1, 0, 0, 0], [0, 1, 0, 0]]}]})",
       {},
       "object 0 (\"a\"): field \"pose\": expected 3 or 4 rows"},
      {"short row",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "pose": [[1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]}]})",
       {},
       "object 0 (\"a\"): field \"pose\": row 0"},
      {"projective last row",
       R"({"objects": [{"name": "a", )" + bunny +
           R"(, "pose": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 1, 1]]}]})",
       {},
       "object 0 (\"a\"): field \"pose\": the last row of a 4x4 pose must be 0 0 0 1"},
      {"number as text",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "pose": [["1", 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]}]})",
       {},
       "object 0 (\"a\"): field \"pose\": row 0"},
      {"negative group",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "group": -1}]})",
       {},
       "object 0 (\"a\"): field \"group\""},
      {"mask too wide",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "mask": 4294967296}]})",
       {},
       "object 0 (\"a\"): field \"mask\""},
      {"static not a boolean",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "static": 1}]})",
       {},
       "object 0 (\"a\"): field \"static\""},
      {"allowed not a list", two + R"(, "allowed": 1})", {}, "field \"allowed\""},
      {"allowed of one name", two + R"(, "allowed": [["a"]]})", {}, "allowed[0]: expected a pair"},
      {"allowed unknown name",
       two + R"(, "allowed": [["a", "b"], ["a", "c"]]})",
       {},
       "allowed[1]: no object named \"c\""},
      {"allowed with itself", two + R"(, "allowed": [["a", "a"]]})", {}, "allowed[0]: a pair of two different"},
      {"states not a state", two + "}", {"--states", "STATES"}, "STATES:1: expected 24 numbers"},
      {"states of a scene of statics",
       R"({"objects": [{"name": "a", )" + bunny + R"(, "static": true}]})",
       {"--states", "STATES"},
       "no moving objects"},
  };
  // One state of twelve numbers, enough for one moving object. The scene in `two` has two that
  // move, so the line is refused for not having 24; in the scene of statics there is nothing to
  // move.
  const std::string states = files.Write("states.txt", "1 0 0 0 1 0 0 0 1 0 0 0\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = files.Write("bad.json", c.text);
    std::vector<std::string> args = {"scene", file, "--json"};
    // STATES stands for the path of the states file, which is known only at run time; it is
    // replaced here in the arguments and below in the expected message.
    for (const std::string& a : c.args) args.push_back(a == "STATES" ? states : a);
    const RunResult r = RunProximity(args);
    EXPECT_EQ(r.status, 2);
    // Even with --json nothing may reach the output before the refusal, so a caller never sees a
    // partial answer.
    EXPECT_EQ(r.out, "");
    std::string named = c.named;
    // Messages about a states file begin with its path in place of the six letters of STATES. The
    // others begin with the scene file's path, except for the scene of statics, where only the
    // text itself is looked for.
    if (named.rfind("STATES", 0) == 0) {
      named = states + named.substr(6);
    } else if (std::string(c.name) != "states of a scene of statics") {
      named = file + ": " + named;
    }
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }

  // Files that are not scene files at all.
  fs::create_directory(files.Path("folder.json"));
  // A directory, a device that never ends and a path that does not exist. A program that read its
  // input to the end before checking it would hang or run out of memory on /dev/zero.
  for (const std::string& file : {files.Path("folder.json"), std::string("/dev/zero"), files.Path("none.json")}) {
    SCOPED_TRACE(file);
    const RunResult r = RunProximity({"scene", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("proximity: " + file + ": ", 0), 0u) << r.err;
  }

  // Options that do not fit the query, refused before the file is read (it does not exist).
  const std::string missing = files.Path("missing.json");
  // Each entry pairs the extra arguments with a part of the message expected. Some options are
  // wrong in themselves, such as an unknown mode or a negative clearance; the others are well
  // formed but belong to another query or lack the option they need.
  const std::vector<std::pair<std::vector<std::string>, std::string>> options = {
      {{"--mode", "pairs", "--query", "distance"}, "--mode is for --query collide"},
      {{"--mode", "some"}, "--mode"},
      {{"--query", "clearance"}, "needs --clearance D"},
      {{"--clearance", "0.1"}, "--clearance is for --query clearance"},
      {{"--clearance", "-1", "--query", "clearance"}, "--clearance"},
      {{"--max-distance", "0.1"}, "--max-distance is for --query distance"},
      {{"--states", "x", "--query", "distance"}, "--states is for --query collide"},
      {{"--states", "x", "--mode", "triangles"}, "--mode any only"},
      {{"--threads", "2"}, "--threads is for --states"},
  };
  for (const auto& [extra, named] : options) {
    SCOPED_TRACE(named);
    std::vector<std::string> args = {"scene", missing};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = RunProximity(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    // Had the program opened the scene file first, its message would name missing.json. The name's
    // absence shows that the options are checked before any reading.
    EXPECT_EQ(r.err.find("missing.json"), std::string::npos) << r.err;
  }
}

}  // namespace
