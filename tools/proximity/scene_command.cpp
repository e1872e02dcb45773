// scene: a scene file of many posed meshes asked which object pairs collide, come closer than a
// clearance or lie closest, through the library's scenes; with --states, whether each state of the
// moving objects collides.

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "meshes.h"
#include "numbers.h"
#include "output.h"
#include "poses.h"
#include "pqp/scene.h"
#include "timing.h"

using namespace pqp;
using nlohmann::json;

namespace proximity {

namespace {

// Every option must fit the query before the scene file is read.
void CheckFitsTheQuery(const Options& o) {
  // No --query means collide. RunScene applies the same default on its own, so the two must be
  // changed together.
  const std::string query = o.query.empty() ? "collide" : o.query;
  if (!o.mode.empty() && query != "collide") throw UsageError{"option --mode is for --query collide"};
  // RunScene reads the clearance without testing for it again and relies on this check.
  if (query == "clearance" && !o.clearance.has_value()) throw UsageError{"scene --query clearance needs --clearance D"};
  if (query != "clearance" && o.clearance.has_value()) throw UsageError{"option --clearance is for --query clearance"};
  if (query != "distance" && o.max_distance.has_value())
    throw UsageError{"option --max-distance is for --query distance"};
  if (o.states_file.has_value() && query != "collide") throw UsageError{"option --states is for --query collide"};
  // A batch of states answers whether each collides and its first pair: --mode any.
  if (o.states_file.has_value() && !o.mode.empty() && o.mode != "any")
    throw UsageError{"option --states answers --mode any only, got --mode " + o.mode};
  // 0 is also the default, so an explicit --threads 0 without --states passes as if it had not
  // been given.
  if (!o.states_file.has_value() && o.threads != 0) throw UsageError{"option --threads is for --states"};
}

// One object as the scene file gives it.
struct FileObject {
  std::string name;
  std::string mesh;  // as written
  // Empty when the file gives no scale; LoadScene then falls back to --scale.
  std::optional<Real> scale;
  // Fields missing from the file keep the library's defaults here, since ReadObject assigns only
  // those it finds.
  ObjectOptions options;
};

// The scene file's objects and allowed pairs, every field checked.
struct SceneFile {
  std::vector<FileObject> objects;
  // Still plain names at this stage. LoadScene checks that both exist and differ, once the objects
  // have ids.
  std::vector<std::pair<std::string, std::string>> allowed;
};

// How messages name an object: its index in the file and, once known, its name.
std::string ObjectLabel(std::size_t index, const std::string& name) {
  std::string label = "object " + std::to_string(index);
  if (!name.empty()) label += " (" + QuotedForMessage(name) + ")";
  return label;
}

// Turns the scene file into plain data and checks the form of every field, without opening a mesh.
// Each problem ends in Fail, which puts the file's name before the message and throws. LoadScene
// uses the same Fail for what shows up only later, such as a repeated name or an unreadable mesh,
// so all messages read alike.
class FileReader {
 public:
  explicit FileReader(const std::string& file, bool check_poses) : file_(file), check_poses_(check_poses) {}

  SceneFile Read() {
    const json root = Parse();
    if (!root.is_object()) Fail("the scene is a JSON object with an \"objects\" list, got " + Kind(root));
    SceneFile scene;
    // Unknown keys are refused rather than skipped: a misspelt "alowed" would otherwise drop the
    // allowed pairs and change the answer without a word.
    for (const auto& [key, value] : root.items()) {
      if (key != "objects" && key != "allowed")
        Fail("unknown field " + QuotedForMessage(key) + " (a scene has \"objects\" and \"allowed\")");
    }
    if (!root.contains("objects")) Fail("no \"objects\" list");
    const json& objects = root.at("objects");
    if (!objects.is_array()) Fail("field \"objects\": expected a list of objects, got " + Kind(objects));
    for (std::size_t i = 0; i < objects.size(); ++i) scene.objects.push_back(ReadObject(objects[i], i));
    if (root.contains("allowed")) {
      const json& allowed = root.at("allowed");
      if (!allowed.is_array()) Fail("field \"allowed\": expected a list of name pairs, got " + Kind(allowed));
      for (std::size_t i = 0; i < allowed.size(); ++i) {
        const json& pair = allowed[i];
        const std::string where = "allowed[" + std::to_string(i) + "]";
        // The order of the tests matters: the type and the length are known before elements 0 and
        // 1 are looked at.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          Fail(where + ": expected a pair of object names, [\"a\", \"b\"]");
        scene.allowed.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    return scene;
  }

  // Marked noreturn because callers go on as if their check had held, and Parse ends in a catch
  // block that returns nothing.
  [[noreturn]] void Fail(const std::string& what) const { throw UsageError{file_ + ": " + what}; }

 private:
  json Parse() const {
    // Looked at before it is opened: a device such as /dev/zero never ends, and opening one can wait.
    struct stat st;
    // A failed stat is not reported here: the open below then fails too, or works, and gives its
    // own message. Pipes are let through, so a scene can come from another program's output.
    if (::stat(file_.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) Fail("is a directory");
      if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) Fail("not a regular file or a pipe");
    }
    std::ifstream in(file_, std::ios::binary);
    if (!in) throw UsageError{file_ + ": cannot open: " + std::strerror(errno)};
    std::ostringstream text;
    // The whole text is read before parsing, which also works for a pipe. An empty file leaves an
    // empty string, which the parser refuses as a syntax error.
    text << in.rdbuf();
    if (in.bad()) throw UsageError{file_ + ": cannot read: " + std::strerror(errno)};
    // JSON lets an object repeat a key, and the reader would keep the last one silently: a scene
    // with two "pose" fields would be answered at one of them. Each object's keys are tracked here.
    std::vector<std::set<std::string>> keys;
    // The parser calls this as it goes. The vector works as a stack with one set for each object
    // still open, so "name" in two different objects lands in two sets and is fine, while a second
    // "name" in the same object is already in the top set and fails. A JSON object's start event
    // comes before its keys, so the stack is not empty when back() is called.
    const json::parser_callback_t no_repeats = [&](int, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::object_start) keys.emplace_back();
      if (event == json::parse_event_t::object_end) keys.pop_back();
      // The insertion reports false in second when the key was there already. Fail throws a
      // UsageError, which the catch for JSON exceptions below does not take, so the message
      // arrives unchanged.
      if (event == json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second)
        Fail("field " + QuotedForMessage(parsed.get<std::string>()) + " given twice in one object");
      // Returning true keeps the value; false would drop it from the parsed result.
      return true;
    };
    try {
      return json::parse(text.str(), no_repeats);
    } catch (const json::exception& e) {
      // A syntax error, or a number beyond a double's range (1e999).
      Fail(std::string("not a JSON scene: ") + e.what());
    }
  }

  // Words for a value's JSON type, used in "expected ..., got ..." messages. The final return is
  // reached only by an object, as parsed text holds no other type.
  static std::string Kind(const json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "a list";
    return "an object";
  }

  // The name is read before anything else so that every later message can carry it: "object 2"
  // grows into a label with the name as soon as that is known. Unknown fields are refused next,
  // then each known field is read.
  FileObject ReadObject(const json& v, std::size_t index) const {
    FileObject object;
    std::string label = ObjectLabel(index, "");
    if (!v.is_object()) Fail(label + ": expected an object with \"name\" and \"mesh\", got " + Kind(v));
    if (v.contains("name")) {
      const json& name = v.at("name");
      if (!name.is_string() || name.get<std::string>().empty())
        Fail(label + ": field \"name\": expected a name (a string, not empty), got " + Kind(name));
      object.name = name.get<std::string>();
      label = ObjectLabel(index, object.name);
    } else {
      Fail(label + ": no \"name\"");
    }
    // Captures label by reference, after the name has been added to it. The text it builds ends in
    // a colon and a space, and ReadPose counts on those two characters.
    const auto field = [&](const char* key) { return label + ": field \"" + key + "\": "; };
    for (const auto& [key, value] : v.items()) {
      // A new field has to be added to this list and to the message below, besides being read
      // further down; otherwise files that use it are refused.
      if (key != "name" && key != "mesh" && key != "scale" && key != "pose" && key != "group" && key != "mask" &&
          key != "static")
        Fail(label + ": unknown field " + QuotedForMessage(key) +
             " (an object has name, mesh, scale, pose, group, mask and static)");
    }
    if (!v.contains("mesh")) Fail(label + ": no \"mesh\"");
    const json& mesh = v.at("mesh");
    if (!mesh.is_string() || mesh.get<std::string>().empty())
      Fail(field("mesh") + "expected a file name, got " + Kind(mesh));
    object.mesh = mesh.get<std::string>();
    if (v.contains("scale")) {
      const json& scale = v.at("scale");
      // Zero would collapse the mesh to a point and a negative scale would mirror it.
      if (!scale.is_number() || !(scale.get<double>() > 0) || !std::isfinite(scale.get<double>()))
        Fail(field("scale") + "expected a finite number above 0");
      object.scale = scale.get<double>();
    }
    if (v.contains("pose")) object.options.pose = ReadPose(v.at("pose"), field("pose"));
    if (v.contains("group")) object.options.filter.group = ReadBits(v.at("group"), field("group"));
    if (v.contains("mask")) object.options.filter.mask = ReadBits(v.at("mask"), field("mask"));
    if (v.contains("static")) {
      const json& is_static = v.at("static");
      if (!is_static.is_boolean()) Fail(field("static") + "expected true or false, got " + Kind(is_static));
      object.options.is_static = is_static.get<bool>();
    }
    return object;
  }

  // 3 rows [R | T], or 4 whose last is 0 0 0 1: a pose, not a projective matrix.
  Pose ReadPose(const json& v, const std::string& where) const {
    const bool rows = v.is_array() && (v.size() == 3 || v.size() == 4);
    if (!rows) Fail(where + "expected 3 or 4 rows of 4 numbers, [[r00, r01, r02, tx], ...]");
    // Left uninitialised on purpose of size: the fourth row is filled only when the file gives
    // four, and the test of the last row looks at the size before reading it.
    Real m[4][4];
    for (std::size_t r = 0; r < v.size(); ++r) {
      const json& row = v[r];
      if (!row.is_array() || row.size() != 4) Fail(where + "row " + std::to_string(r) + " is not 4 numbers");
      for (std::size_t c = 0; c < 4; ++c) {
        if (!row[c].is_number()) Fail(where + "row " + std::to_string(r) + " is not 4 numbers");
        m[r][c] = row[c].get<double>();
        if (!std::isfinite(m[r][c])) Fail(where + "row " + std::to_string(r) + " holds a number that is not finite");
      }
    }
    if (v.size() == 4 && !(m[3][0] == 0 && m[3][1] == 0 && m[3][2] == 0 && m[3][3] == 1))
      Fail(where + "the last row of a 4x4 pose must be 0 0 0 1");
    // The left three columns become R and the fourth becomes T. A first row of [1, 0, 0, 5] gives
    // R's first row 1 0 0 and a translation of 5 along x.
    Pose pose;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) pose.R.e[r][c] = m[r][c];
    }
    pose.T = Vec3{m[0][3], m[1][3], m[2][3]};
    // Cuts the closing colon and space off the label, so that 'field "pose": ' turns into 'field
    // "pose"' followed by "'s R". With --no-pose-check the matrix is taken as it stands, though
    // its numbers must still be finite.
    if (check_poses_) CheckRotation(pose.R, file_ + ": " + where.substr(0, where.size() - 2) + "'s R");
    return pose;
  }

  std::uint32_t ReadBits(const json& v, const std::string& where) const {
    // The test goes by how the number was written: 3 is whole, while 3.0 and 3e0 are parsed as
    // floating point and refused, as is -1.
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    // Compared at 64 bits before narrowing. 4294967296 is refused here, where the cast alone would
    // turn it into 0.
    if (!whole || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      Fail(where + "expected a whole number from 0 to 4294967295");
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }

  // A reference, not a copy: the string given to the constructor must outlive the reader, so a
  // temporary will not do. LoadScene passes the entry in the options.
  const std::string& file_;
  bool check_poses_;
};

// A mesh path as written in the scene file, taken relative to the file's folder. A scene file in the
// working folder leaves the path as written, so a bare "bunny.obj" keeps the viewer's default scale.
std::string MeshPath(const std::string& scene_file, const std::string& mesh) {
  if (!mesh.empty() && mesh[0] == '/') return mesh;
  // The cut keeps the slash: "scenes/a.json" with mesh "bunny.obj" gives "scenes/bunny.obj".
  const std::size_t slash = scene_file.find_last_of('/');
  return slash == std::string::npos ? mesh : scene_file.substr(0, slash + 1) + mesh;
}

// The scene of the file: every mesh file read once for each scale it is asked at, however many
// objects share it, each model shared by its objects.
struct LoadedScene {
  // Held through unique_ptr so that a mesh keeps its address while the vector grows; mesh_of and
  // the scene's models point into these objects.
  std::vector<std::unique_ptr<LoadedMesh>> meshes;  // first, so that the scene goes before its models
  Scene scene;
  // LoadScene adds one entry after each object it adds to the scene, so indexing by id relies on
  // ids counting up from 0 in that order.
  std::vector<const LoadedMesh*> mesh_of;  // each object's, by id
  bool shows_faces = false;                // a mesh had faces fanned: answers name the files' faces too

  // The same triangle number means a different face in each mesh, so the object's id picks the
  // mesh first. The id must come from this scene, as it is not checked against the size.
  std::int32_t FaceOf(ObjectId id, std::int32_t tri) const {
    return mesh_of[static_cast<std::size_t>(id)]->FaceOf(tri);
  }
};

// Builds the scene in two passes. The objects come first, each with its mesh loaded or reused; the
// allowed pairs follow, because their names can be looked up only once all objects are in. Any
// problem throws, so a caller never gets a partly built scene.
std::unique_ptr<LoadedScene> LoadScene(const Options& o) {
  const std::string& file = o.files[0];
  FileReader reader(file, !o.no_pose_check);
  const SceneFile read = reader.Read();
  auto loaded = std::make_unique<LoadedScene>();
  // Maps a path and scale to the model and its mesh. An unset scale is a key of its own, as the
  // mesh then gets its default placement. Without --scale, three objects of one file, two with no
  // scale and one at 2, cause two loads. With --scale 2, all three share one.
  std::map<std::pair<std::string, std::optional<Real>>, std::pair<std::shared_ptr<const PQP_Model>, const LoadedMesh*>>
      models;
  loaded->shows_faces = o.triangulate;
  for (std::size_t i = 0; i < read.objects.size(); ++i) {
    const FileObject& object = read.objects[i];
    const std::string label = ObjectLabel(i, object.name);
    // Find gives kOutside for a name it does not know, so anything else means an earlier object
    // has taken it.
    if (loaded->scene.Find(object.name) != kOutside)
      reader.Fail(label + ": field \"name\": a second object of that name");
    if (o.raw && object.scale.has_value())
      reader.Fail(label + ": field \"scale\": --raw reads coordinates as written, unscaled");
    const std::string path = MeshPath(file, object.mesh);
    // The object's own scale wins over --scale, which serves as the default for the rest.
    const std::optional<Real> scale = object.scale.has_value() ? object.scale : o.scale;
    // Both names refer to the map's entry, so assigning them below fills it for later objects. A
    // new key starts with a null model, which is how a first use is recognised.
    auto& [model, mesh] = models[{path, scale}];
    if (model == nullptr) {
      // A copy, so that one object's scale does not leak into the loading of the next.
      Options mesh_options = o;
      mesh_options.scale = scale;
      try {
        loaded->meshes.push_back(Load(path, mesh_options));
      } catch (const UsageError& e) {
        // The loader's message is passed on with the object's label in front, since one scene can
        // name many files.
        reader.Fail(label + ": field \"mesh\": " + e.message);
      }
      // The models live in `meshes`, which outlives the scene's hold on them.
      mesh = loaded->meshes.back().get();
      // This form of shared_ptr points at the model but owns nothing: releasing it frees nothing,
      // and holding it does not keep the model alive. The entry in meshes alone does that.
      model = std::shared_ptr<const PQP_Model>(std::shared_ptr<const PQP_Model>(), &mesh->Model());
      // One fanned mesh is enough to switch face numbers on for the whole scene, so the records of
      // all pairs have the same fields.
      if (!mesh->face_of_triangle.empty()) loaded->shows_faces = true;
    }
    try {
      loaded->scene.Add(object.name, model, object.options);
      // Comes after Add has succeeded and within the same try, which keeps the list in step with
      // the ids.
      loaded->mesh_of.push_back(mesh);
    } catch (const std::invalid_argument& e) {
      reader.Fail(label + ": " + e.what());
    }
  }
  for (std::size_t i = 0; i < read.allowed.size(); ++i) {
    const std::string where = "allowed[" + std::to_string(i) + "]: ";
    const ObjectId a = loaded->scene.Find(read.allowed[i].first);
    const ObjectId b = loaded->scene.Find(read.allowed[i].second);
    // Both names are checked in the order written, so the message names the first one that is
    // unknown.
    for (const auto& [id, name] : {std::pair{a, read.allowed[i].first}, std::pair{b, read.allowed[i].second}})
      if (id == kOutside) reader.Fail(where + "no object named " + QuotedForMessage(name));
    // Must follow the check for unknown names: two unknown names would both be kOutside and look
    // like one object given twice.
    if (a == b)
      reader.Fail(where + "a pair of two different objects, got " + QuotedForMessage(read.allowed[i].first) + " twice");
    loaded->scene.Allow(a, b);
  }
  return loaded;
}

// The option's own check lets through only any, pairs and triangles, so the last return serves
// "pairs" and the empty string of an option not given. A new mode needs a line here, or it would
// run as pairs.
CollideMode ModeOf(const std::string& mode) {
  if (mode == "any") return CollideMode::Any;
  if (mode == "triangles") return CollideMode::Triangles;
  return CollideMode::Pairs;
}

// A record that starts with the pair's names, smaller id first.
Record PairRecord(Style style, const Scene& scene, const ObjectPair& pair) {
  Record r(style);
  r.Text("a", scene.Name(pair.first)).Text("b", scene.Name(pair.second));
  return r;
}

// The fields a distance and a clearance pair share: the witness pair, in the world, and its triangles.
template <typename Pair>
void AddWitness(Record& r, const Pair& p, const LoadedScene& loaded) {
  r.Real1("distance", p.distance)
      .Vec("closest_a", p.closest_first)
      .Vec("closest_b", p.closest_second)
      .Int("first_id", p.first_id)
      .Int("second_id", p.second_id);
  // Each triangle is looked up in its own object's mesh; swapping the two objects would give
  // numbers that look plausible but belong to the other file.
  if (loaded.shows_faces)
    r.Int("first_face", loaded.FaceOf(p.objects.first, p.first_id))
        .Int("second_face", loaded.FaceOf(p.objects.second, p.second_id));
}

Record Summary(Style style, const Scene& scene) {
  Record r(style);
  r.Int("objects", static_cast<long long>(scene.Size()));
  return r;
}

// Answers every state in one batch call, then prints one record for each in the order read and a
// summary last. The exit status is kExitOk whether or not anything collides; that is told by the
// records.
int RunStates(const Options& o, const Scene& scene, Style style) {
  // How many objects move sets the length of an input line: 12 numbers each, so two moving objects
  // need 24. With none there would be nothing to read, hence the refusal.
  const std::vector<ObjectId> moving = scene.MovingObjects();
  if (moving.empty()) throw UsageError{"option --states: " + o.files[0] + " has no moving objects to pose"};
  // Every line is read and checked before the first answer, so bad input writes nothing.
  const StateInput input = ReadStateInput(o, moving.size());
  const std::size_t n = input.lines.size();
  // Sized in advance because the batch call writes through a bare pointer, one answer for each
  // state.
  std::vector<SceneStateAnswer> answers(n);
  const Clock::time_point start = Clock::now();
  const ResultCode code = scene.CollideStates(input.poses.data(), n, answers.data(), BatchOptions{o.threads});
  const Real seconds = SecondsSince(start);
  // On failure the answers are not looked at: a single record with the code takes the place of all
  // the others, the summary included.
  if (code != ResultCode::Ok) {
    Record r(style);
    r.Code("result", code);
    r.Print();
    return kExitQueryFailed;
  }
  long long colliding = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const SceneStateAnswer& a = answers[i];
    Record r(style);
    // The state counts from 0 over the states read, while the line comes from the reader, so that
    // an answer can be traced back to the input.
    r.Int("state", static_cast<long long>(i))
        .Int("line", input.lines[i])
        .Raw("colliding", a.colliding ? "true" : "false");
    // The first pair is read only for a colliding state; for the others its ids are not used to
    // look up names.
    if (a.colliding) {
      ++colliding;
      r.Text("a", scene.Name(a.first_pair.first)).Text("b", scene.Name(a.first_pair.second));
    } else {
      r.Raw("a", style == Style::Json ? "null" : "none").Raw("b", style == Style::Json ? "null" : "none");
    }
    r.Print();
  }
  Record summary = Summary(style, scene);
  summary.Int("states", static_cast<long long>(n)).Int("colliding", colliding).Real1("seconds", seconds);
  summary.Print();
  return kExitOk;
}

}  // namespace

// Checks the options, loads the scene, and hands over to RunStates if states were given. Otherwise
// it asks one query, prints a record for each reported pair and finishes with the summary, which
// holds the totals and the counters. A scene with no reported pairs still prints the summary.
int RunScene(const Options& o) {
  CheckFitsTheQuery(o);
  const std::unique_ptr<LoadedScene> loaded = LoadScene(o);
  const Scene& scene = loaded->scene;
  const Style style = StyleFor(o.json, Style::OneLine);
  if (o.states_file.has_value()) return RunStates(o, scene, style);

  const std::string query = o.query.empty() ? "collide" : o.query;
  // Begun here and printed at the end: each branch adds the fields of its own query, and the
  // counters common to all three follow.
  Record summary = Summary(style, scene);
  std::int64_t pairs_tested = 0, broad_phase_pairs = 0;
  Real seconds = 0;
  if (query == "collide") {
    const Clock::time_point start = Clock::now();
    // Only the call itself lies between the two clock readings, so the seconds exclude loading and
    // printing.
    const SceneCollideResult result = scene.Collide(ModeOf(o.mode));
    seconds = SecondsSince(start);
    for (const PairContacts& p : result.pairs) {
      std::vector<std::pair<std::int32_t, std::int32_t>> triangles;
      for (const ContactPair& c : p.triangles) triangles.emplace_back(c.first_id, c.second_id);
      Record r = PairRecord(style, scene, p.objects);
      r.Int("num_pairs", static_cast<long long>(triangles.size()))
          .Pairs("pairs", triangles, "first_id second_id: a's triangle, b's triangle");
      if (loaded->shows_faces) {
        // Built entry by entry beside the triangle pairs, with no merging: if two triangles of one
        // face both touch the same triangle, that face pair is listed twice.
        std::vector<std::pair<std::int32_t, std::int32_t>> faces;
        for (const auto& [first, second] : triangles)
          faces.emplace_back(loaded->FaceOf(p.objects.first, first), loaded->FaceOf(p.objects.second, second));
        r.Pairs("face_pairs", faces, "the faces of the pairs, in the files");
      }
      r.Print();
    }
    summary.Raw("colliding", result.colliding ? "true" : "false")
        .Int("pairs", static_cast<long long>(result.pairs.size()));
    pairs_tested = result.pairs_tested;
    broad_phase_pairs = result.broad_phase_pairs;
  } else if (query == "clearance") {
    const Clock::time_point start = Clock::now();
    const SceneClearanceResult result = scene.Clearance(*o.clearance);
    seconds = SecondsSince(start);
    for (const PairClearance& p : result.pairs) {
      Record r = PairRecord(style, scene, p.objects);
      AddWitness(r, p, *loaded);
      r.Print();
    }
    summary.Real1("clearance", *o.clearance)
        .Raw("below", result.below ? "true" : "false")
        .Int("pairs", static_cast<long long>(result.pairs.size()));
    pairs_tested = result.pairs_tested;
    broad_phase_pairs = result.broad_phase_pairs;
  } else {
    SceneDistanceCache cache;
    // Giving --max-distance changes the question and not just the limit: every pair within it is
    // listed, where otherwise only the closest pair is. Its absence becomes an infinite limit,
    // which rules out no pair.
    const bool every_pair = o.max_distance.has_value();
    const Real max_distance = o.max_distance.value_or(std::numeric_limits<Real>::infinity());
    const Clock::time_point start = Clock::now();
    const SceneDistanceResult result = scene.MinDistance(max_distance, every_pair, cache);
    seconds = SecondsSince(start);
    if (every_pair) {
      for (const PairDistance& p : result.pairs) {
        Record r = PairRecord(style, scene, p.objects);
        AddWitness(r, p, *loaded);
        r.Print();
      }
    } else if (result.found) {
      Record r = PairRecord(style, scene, result.closest.objects);
      AddWitness(r, result.closest, *loaded);
      r.Print();
    }
    summary.Raw("found", result.found ? "true" : "false");
    if (result.found) {
      summary.Real1("distance", result.closest.distance)
          .Text("nearest_a", scene.Name(result.closest.objects.first))
          .Text("nearest_b", scene.Name(result.closest.objects.second));
    } else {
      // When no pair was found, the closest pair is not read, and the summary keeps its three keys
      // with a placeholder.
      const char* none = style == Style::Json ? "null" : "none";
      summary.Raw("distance", none).Raw("nearest_a", none).Raw("nearest_b", none);
    }
    pairs_tested = result.pairs_tested;
    broad_phase_pairs = result.broad_phase_pairs;
  }
  summary.Int("pairs_tested", pairs_tested).Int("broad_phase_pairs", broad_phase_pairs).Real1("seconds", seconds);
  summary.Print();
  // Reached for every query that did not throw, colliding or not, so a script must read the
  // summary for the answer.
  return kExitOk;
}

}  // namespace proximity
