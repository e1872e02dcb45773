// Scenes for Python: proximity.Scene, the library's scene with names for ids, numpy poses and the
// GIL released in every query; and proximity.CollisionManager, the same scene behind the method names
// and return shapes of trimesh's collision manager.
//
// Threads. A query releases the GIL, then holds the scene's lock shared while it runs; a change takes
// the lock alone, and makes its change with the GIL held. No thread ever waits for the lock with the
// GIL held, so a change waits for the queries running on other threads and never deadlocks with them.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "pqp/pqp.h"

namespace proximity {

using pqp::CollideMode;
using pqp::ObjectId;
using pqp::ObjectPair;
using pqp::Pose;
using pqp::Vec3;

namespace {

// Raises Python's KeyError. Being marked noreturn lets callers such as IdOf and Side end on this
// call without a return value.
[[noreturn]] void RefuseKey(const std::string& message) { throw py::key_error(message); }

// Uses Python's own repr, so quotes and control characters in a name are escaped as a Python user
// expects. It creates Python objects, so it needs the GIL and must not be called from a query
// running inside Read.
std::string Quoted(const std::string& name) { return py::repr(py::str(name)).cast<std::string>(); }

// ---- the scene ---------------------------------------------------------------------------------------

struct PyScene {
  pqp::Scene scene;
  std::map<ObjectId, py::object> meshes;            // each object's proximity.Mesh, for pickling
  std::set<std::pair<ObjectId, ObjectId>> allowed;  // (smaller id, larger id)
  // Mutable because queries take a const scene and still have to lock it.
  mutable std::shared_mutex mutex;
};

// The bindings receive `self` as a pointer and turn it into a reference here, under the name that
// an error message should show. The const overload serves the queries, the other one the changes.
const PyScene& Self(const PyScene* s) { return Initialised(s, "self", "Scene"); }
PyScene& Self(PyScene* s) { return Initialised(s, "self", "Scene"); }

// The lock held alone, taken with the GIL released when a query holds it.
std::unique_lock<std::shared_mutex> LockToChange(const PyScene& s) {
  // An attempt without waiting comes first, so that the usual case, with no query running, never
  // gives up the GIL. The caller must keep the returned lock in a named variable; a discarded one
  // would unlock at once.
  std::unique_lock<std::shared_mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Other Python threads run while this one waits and may change the scene themselves. Callers
    // therefore look up names and ids only after this function has returned, never before it.
    py::gil_scoped_release nogil;
    // The lock is taken before the scope ends, so the GIL is taken back with the lock already
    // held. That order cannot block for good, because no thread keeps the GIL while it waits for
    // this mutex.
    lock.lock();
  }
  // The lock moves out to the caller, which then holds both it and the GIL while it makes its
  // change.
  return lock;
}

// `what` is the Python argument blamed in the error: PairIds passes "a" and "b", SetPoses "names".
// An id stays good only until the object is removed, so a change calls this with the lock held,
// and the short accessors call it while they keep the GIL.
ObjectId IdOf(const PyScene& s, const std::string& name, const char* what = "name") {
  const ObjectId id = s.scene.Find(name);
  if (id == pqp::kOutside) RefuseKey(std::string(what) + ": no object named " + Quoted(name) + " in the scene");
  return id;
}

// A proximity.Mesh, or any object with vertices and faces (a trimesh.Trimesh) made into one.
py::object MeshObject(py::handle mesh, const char* what) {
  // A Mesh passes through as the same Python object, with one more reference, so Scene.mesh()
  // later hands back the very object the caller added.
  if (py::isinstance<Mesh>(mesh)) {
    Initialised(mesh.cast<const Mesh*>(), what, "Mesh");
    return py::reinterpret_borrow<py::object>(mesh);
  }
  // Reading these attributes can run arbitrary Python code, so this function is called before a
  // lock is taken. A new Mesh is built at each call: a caller that queries often with the same
  // vertices and faces pays for the build every time unless it makes a proximity.Mesh once.
  if (!mesh.is_none() && py::hasattr(mesh, "vertices") && py::hasattr(mesh, "faces"))
    return py::cast(MakeMesh(mesh.attr("vertices"), mesh.attr("faces")));
  RefuseType(std::string(what) + ": expected a proximity.Mesh or an object with vertices and faces, got " +
             py::repr(py::type::of(mesh)).cast<std::string>());
}

// The reference points into the Mesh that the Python object owns, so it is good only while `mesh`
// is alive. Outside has a `keep` argument for this reason.
const std::shared_ptr<const pqp::PQP_Model>& ModelOf(const py::object& mesh) { return mesh.cast<const Mesh&>().model; }

// None gives the default Pose, which the bindings document as the identity, and then neither
// `check` nor `what` matters. Otherwise the one pose is copied out as R and T, so nothing refers
// to the caller's array afterwards.
Pose PoseArg(py::handle pose, const char* what, bool check) {
  Pose p;
  if (pose.is_none()) return p;
  PoseRules rules;
  rules.check = check;
  ReadPoses(pose, what, rules).Read(0, p.R, p.T);
  return p;
}

// The arguments are long long, wider than the 32 bits wanted, so that a value out of range arrives
// intact and is refused by name. Without the check the cast would wrap it: 4294967296 would become
// 0, a mask that meets no group. The largest value taken is 4294967295, the default mask.
pqp::CollisionFilter FilterArg(long long group, long long mask) {
  const long long top = std::numeric_limits<std::uint32_t>::max();
  if (group < 0 || group > top) Refuse("group: expected a bit mask from 0 to 0xFFFFFFFF, got " + std::to_string(group));
  if (mask < 0 || mask > top) Refuse("mask: expected a bit mask from 0 to 0xFFFFFFFF, got " + std::to_string(mask));
  return pqp::CollisionFilter{static_cast<std::uint32_t>(group), static_cast<std::uint32_t>(mask)};
}

// The match is exact and case-sensitive, so 'Pairs' is refused with a message listing the three
// choices.
CollideMode ModeArg(const std::string& mode) {
  if (mode == "any") return CollideMode::Any;
  if (mode == "pairs") return CollideMode::Pairs;
  if (mode == "triangles") return CollideMode::Triangles;
  Refuse("mode: expected 'any', 'pairs' or 'triangles', got " + Quoted(mode));
}

void Add(PyScene& s, const std::string& name, py::handle mesh_in, py::handle pose, long long group, long long mask,
         bool is_static, bool check, const char* pose_name = "pose") {
  // The arguments are read and checked before the lock is taken, so a refused mesh, pose or filter
  // leaves the scene as it was, and Python code run by the conversion never runs under the lock.
  if (name.empty()) Refuse("name: an object's name is not empty");
  py::object mesh = MeshObject(mesh_in, "mesh");
  pqp::ObjectOptions options;
  options.pose = PoseArg(pose, pose_name, check);
  options.filter = FilterArg(group, mask);
  options.is_static = is_static;
  // From here to the end the name check, the scene and `meshes` are one step for other threads.
  const auto lock = LockToChange(s);
  // Tested after the lock is held, because another thread may have added the same name while this
  // one waited for it.
  if (s.scene.Find(name) != pqp::kOutside) Refuse("name: the scene already holds an object named " + Quoted(name));
  const ObjectId id = s.scene.Add(name, ModelOf(mesh), options);
  // Moved last, since ModelOf has to read `mesh` on the line before. The entry keeps the Python
  // Mesh alive as long as the object is in the scene.
  s.meshes[id] = std::move(mesh);
}

// An unknown name raises in IdOf before anything is touched.
void Remove(PyScene& s, const std::string& name) {
  const auto lock = LockToChange(s);
  const ObjectId id = IdOf(s, name);
  s.scene.Remove(id);
  s.meshes.erase(id);
  // Each allowed pair that has the object on either side goes with it. SceneState asks the scene
  // for the name of both ids of each pair, so a pair left behind would ask for an object that is
  // gone. The iterator comes from erase when an entry is dropped, because erasing invalidates the
  // old one.
  for (auto it = s.allowed.begin(); it != s.allowed.end();)
    it = it->first == id || it->second == id ? s.allowed.erase(it) : std::next(it);
}

// The pose is read before the lock and the name looked up after it, so a bad pose or an unknown
// name changes nothing.
void SetPose(PyScene& s, const std::string& name, py::handle pose, bool check, const char* pose_name = "pose") {
  const Pose p = PoseArg(pose, pose_name, check);
  const auto lock = LockToChange(s);
  s.scene.SetPose(IdOf(s, name), p);
}

// Moves many objects under one lock, so a query on another thread sees either all the old poses or
// all the new ones.
void SetPoses(PyScene& s, const std::vector<std::string>& names, py::handle poses, bool check) {
  PoseRules rules;
  rules.batch_allowed = true;
  rules.check = check;
  const PoseSource source = ReadPoses(poses, "poses", rules);
  // A single pose is refused even for one name: it has to come as a batch of one. Three names with
  // a batch of two poses are refused too, before the scene is locked.
  if (!source.batch || source.count != names.size())
    Refuse("poses: expected one pose per name (" + std::to_string(names.size()) + "), got " +
           (source.batch ? std::to_string(source.count) : std::string("a single pose")));
  // The poses are copied out of the caller's arrays before the lock is taken, which leaves only
  // the id lookups and the update itself under it.
  std::vector<Pose> p(names.size());
  for (std::size_t i = 0; i < p.size(); ++i) source.Read(i, p[i].R, p[i].T);
  const auto lock = LockToChange(s);
  // All names are resolved before the first pose is set, so one unknown name among many leaves
  // each object where it was.
  std::vector<ObjectId> ids;
  for (const std::string& name : names) ids.push_back(IdOf(s, name, "names"));
  s.scene.SetPoses(ids.data(), p.data(), ids.size());
}

// Gives a pair one form whatever the order of its names: ids 7 and 3 come back as (3, 7), and so
// do 3 and 7. `allowed` relies on this to hold a pair once and to find it again. An object paired
// with itself is refused. The ids are good only while the scene cannot change, so the caller holds
// the lock or the GIL.
std::pair<ObjectId, ObjectId> PairIds(const PyScene& s, const std::string& a, const std::string& b) {
  const ObjectId x = IdOf(s, a, "a"), y = IdOf(s, b, "b");
  if (x == y) Refuse("a and b: a pair of two different objects, got " + Quoted(a) + " twice");
  return {std::min(x, y), std::max(x, y)};
}

// The pair is recorded twice: in the library's scene, which the queries consult, and in `allowed`,
// from which pickling reads it. Allowing a pair again adds no second entry to the set.
void Allow(PyScene& s, const std::string& a, const std::string& b) {
  const auto lock = LockToChange(s);
  const auto ids = PairIds(s, a, b);
  s.scene.Allow(ids.first, ids.second);
  s.allowed.insert(ids);
}

// Undoes both records that Allow makes. Erasing a pair that is not in the set does nothing.
void Disallow(PyScene& s, const std::string& a, const std::string& b) {
  const auto lock = LockToChange(s);
  const auto ids = PairIds(s, a, b);
  s.scene.Disallow(ids.first, ids.second);
  s.allowed.erase(ids);
}

// Runs `query` on the scenes with the GIL released and their locks held shared; `query` copies out
// the names it needs while the locks are held.
template <typename Query>
void Read(const PyScene& s, const PyScene* other, Query query) {
  // Declared first so that it is destroyed last: the locks are dropped before the GIL is taken
  // back, also when `query` throws, and a thread never waits for the GIL while it holds a scene.
  // From here on `query` may touch no Python object, not even to copy a reference.
  py::gil_scoped_release nogil;
  std::shared_lock<std::shared_mutex> lock(s.mutex);
  std::shared_lock<std::shared_mutex> other_lock;
  // A scene asked about itself is locked once, because locking a shared_mutex again from the
  // thread that already holds it is undefined behaviour.
  if (other != nullptr && other != &s) other_lock = std::shared_lock<std::shared_mutex>(other->mutex);
  query();
}

// A pair's two names, the outside model's as `outside`.
struct NamedPair {
  // Plain C++ strings, since these are filled with the GIL released; they become Python strings
  // only when the result is built.
  std::string a, b;
  // A flag of its own marks the outside model; `a` is then left empty and is not to be read as a
  // name.
  bool a_outside = false;
};

// The names of `pair`: its first object in `first`'s scene (or the outside model), its second in `second`'s.
NamedPair Names(const pqp::Scene& first, const pqp::Scene& second, const ObjectPair& pair) {
  // The names are copied, and must be while the scenes are still locked: once the locks go,
  // another thread may remove an object and its id would name nothing.
  NamedPair n;
  n.a_outside = pair.first == pqp::kOutside;
  // kOutside is no object of the scene, so it has no name to ask for.
  if (!n.a_outside) n.a = first.Name(pair.first);
  n.b = second.Name(pair.second);
  return n;
}

// Both branches are made py::object because the conditional operator needs one common type for
// None and a string.
py::object NameOrNone(const NamedPair& n) { return n.a_outside ? py::object(py::none()) : py::object(py::str(n.a)); }
py::tuple PairTuple(const NamedPair& n) { return py::make_tuple(NameOrNone(n), py::str(n.b)); }

// ---- results ---------------------------------------------------------------------------------------

struct CollideOut {
  bool colliding = false;
  py::list pairs;      // (a, b) names
  py::list triangles;  // (k, 2) int32 per pair: a's triangle, b's
  long long broad_phase_pairs = 0, pairs_tested = 0;
};

// The arrays run parallel to `pairs`: entry or row i of each describes pairs[i].
struct ClearanceOut {
  bool below = false;
  // The clearance the caller asked for, handed back unchanged; the measured distances are in the
  // array.
  double clearance = 0;
  py::list pairs;
  py::array_t<double> distance, point_a, point_b;
  py::array_t<std::int32_t> face_a, face_b;
  long long broad_phase_pairs = 0, pairs_tested = 0;
};

// Carries two answers side by side: the single closest pair in the first fields, and the list of
// pairs with its parallel arrays in the later ones.
struct DistanceOut {
  bool found = false;
  double distance = 0;
  // A default py::object is a null handle and not None, so MakeDistanceOut has to set this and the
  // two points in both cases, found or not.
  py::object pair;  // (a, b), or None
  py::object point_a, point_b;
  std::int32_t face_a = -1, face_b = -1;
  py::list pairs;  // with every_pair
  py::array_t<double> distances, points_a, points_b;
  py::array_t<std::int32_t> faces_a, faces_b;
  long long broad_phase_pairs = 0, pairs_tested = 0;
};

CollideOut MakeCollideOut(const pqp::SceneCollideResult& r, const std::vector<NamedPair>& names) {
  CollideOut out;
  out.colliding = r.colliding;
  out.broad_phase_pairs = r.broad_phase_pairs;
  out.pairs_tested = r.pairs_tested;
  // The memcpy below takes a whole vector of ContactPair as one block of int32, which is right
  // only if the struct holds two of them with no padding.
  static_assert(sizeof(pqp::ContactPair) == 2 * sizeof(std::int32_t), "pairs must copy as two ints each");
  // names[i] goes with r.pairs[i], because NamesOf walks the same vector in the same order.
  for (std::size_t i = 0; i < r.pairs.size(); ++i) {
    out.pairs.append(PairTuple(names[i]));
    const auto& t = r.pairs[i].triangles;
    // One row per triangle pair: an object pair with 5 of them gets an array of shape (5, 2).
    py::array_t<std::int32_t> tri({static_cast<py::ssize_t>(t.size()), py::ssize_t{2}});
    // An empty vector may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!t.empty()) std::memcpy(tri.mutable_data(), t.data(), sizeof(pqp::ContactPair) * t.size());
    out.triangles.append(tri);
  }
  return out;
}

// Shared by the clearance and distance results, whose pair types need only the same field names.
// The five arrays are replaced, not appended to.
template <typename Pair>
void FillWitnesses(const std::vector<Pair>& pairs, py::array_t<double>& distance, py::array_t<double>& point_a,
                   py::array_t<double>& point_b, py::array_t<std::int32_t>& face_a, py::array_t<std::int32_t>& face_b) {
  // With no pairs the arrays are still made, with shapes (0,) and (0, 3), so Python code can index
  // or stack them without a special case.
  const auto n = static_cast<py::ssize_t>(pairs.size());
  distance = py::array_t<double>(n);
  point_a = py::array_t<double>({n, py::ssize_t{3}});
  point_b = py::array_t<double>({n, py::ssize_t{3}});
  face_a = py::array_t<std::int32_t>(n);
  face_b = py::array_t<std::int32_t>(n);
  for (py::ssize_t i = 0; i < n; ++i) {
    const Pair& p = pairs[static_cast<std::size_t>(i)];
    distance.mutable_data()[i] = p.distance;
    // Row i starts at element 3 * i, so row 2 starts at 6. The copy relies on a Vec3 being exactly
    // the three doubles of one row.
    std::memcpy(point_a.mutable_data() + 3 * i, p.closest_first.data(), sizeof(Vec3));
    std::memcpy(point_b.mutable_data() + 3 * i, p.closest_second.data(), sizeof(Vec3));
    face_a.mutable_data()[i] = p.first_id;
    face_b.mutable_data()[i] = p.second_id;
  }
}

// Runs after Read has returned, with the GIL held, on names already copied, so it needs no lock.
ClearanceOut MakeClearanceOut(const pqp::SceneClearanceResult& r, double d, const std::vector<NamedPair>& names) {
  ClearanceOut out;
  out.below = r.below;
  out.clearance = d;
  out.broad_phase_pairs = r.broad_phase_pairs;
  out.pairs_tested = r.pairs_tested;
  for (const NamedPair& n : names) out.pairs.append(PairTuple(n));
  FillWitnesses(r.pairs, out.distance, out.point_a, out.point_b, out.face_a, out.face_b);
  return out;
}

// `closest` has meaning only when r.found is true; otherwise it is an empty NamedPair and is not
// read here.
DistanceOut MakeDistanceOut(const pqp::SceneDistanceResult& r, const NamedPair& closest,
                            const std::vector<NamedPair>& names) {
  DistanceOut out;
  out.found = r.found;
  // When nothing was found the distance is infinity rather than 0, so a caller that compares it
  // with a threshold gets "far" and not "touching".
  out.distance = r.found ? r.closest.distance : std::numeric_limits<double>::infinity();
  out.pair = r.found ? py::object(PairTuple(closest)) : py::object(py::none());
  out.point_a = r.found ? py::object(VecArray(r.closest.closest_first)) : py::object(py::none());
  out.point_b = r.found ? py::object(VecArray(r.closest.closest_second)) : py::object(py::none());
  out.face_a = r.found ? r.closest.first_id : -1;
  out.face_b = r.found ? r.closest.second_id : -1;
  out.broad_phase_pairs = r.broad_phase_pairs;
  out.pairs_tested = r.pairs_tested;
  for (const NamedPair& n : names) out.pairs.append(PairTuple(n));
  // Done whether or not a pair was found; an empty r.pairs gives empty arrays, so these fields are
  // always valid numpy arrays.
  FillWitnesses(r.pairs, out.distances, out.points_a, out.points_b, out.faces_a, out.faces_b);
  return out;
}

// Works for the result types whose `pairs` entries have an `objects` field. It runs inside Read's
// query, where both scenes are locked, and keeps the order of r.pairs.
template <typename Result>
std::vector<NamedPair> NamesOf(const pqp::Scene& first, const pqp::Scene& second, const Result& r) {
  std::vector<NamedPair> names;
  for (const auto& p : r.pairs) names.push_back(Names(first, second, p.objects));
  return names;
}

// ---- the queries -----------------------------------------------------------------------------------

// What the three kinds of query are asked about: the scene itself, one outside model, another scene.
struct Against {
  // The two pointers select the kind: `model` set means an outside mesh, else `other` set means
  // another scene, and both null means the scene against itself. Neither pointer owns what it
  // points to.
  const pqp::PQP_Model* model = nullptr;
  // The pose and the filter are read only together with `model`.
  Pose pose;
  pqp::CollisionFilter filter;
  const PyScene* other = nullptr;
};

// Prepares a query about an outside mesh. `keep` receives the Python mesh, and the caller must
// hold it until the query has ended, since the returned Against has only a raw pointer into it.
Against Outside(py::handle mesh_in, py::handle pose, long long group, long long mask, bool check, py::object& keep,
                const char* pose_name = "pose") {
  // For a mesh just built from vertices and faces, no name but `keep` refers to it; a local
  // variable here would let it die on return, before the query runs.
  keep = MeshObject(mesh_in, "mesh");
  Against a;
  a.model = ModelOf(keep).get();
  a.pose = PoseArg(pose, pose_name, check);
  a.filter = FilterArg(group, mask);
  return a;
}

const pqp::Scene& SecondScene(const PyScene& s, const Against& with) {
  // The second id of a pair is always looked up in the scene it came from: the other scene's when
  // there is one, and this scene's for an outside mesh or for pairs within the scene.
  return with.other != nullptr ? with.other->scene : s.scene;
}

// All three collide bindings come through here and differ only in what `with` holds.
CollideOut CollideWith(const PyScene& s, const Against& with, CollideMode mode) {
  // The result and the names live outside the query so that they survive it; the lambda fills them
  // without the GIL, and MakeCollideOut turns them into Python objects once Read has taken the GIL
  // back.
  pqp::SceneCollideResult r;
  std::vector<NamedPair> names;
  Read(s, with.other, [&] {
    if (with.model != nullptr)
      r = s.scene.Collide(*with.model, with.pose, mode, with.filter);
    else if (with.other != nullptr)
      r = s.scene.Collide(with.other->scene, mode);
    else
      r = s.scene.Collide(mode);
    // The names are fetched within the same lock as the result. Fetched later, they could belong
    // to a scene that has changed since.
    names = NamesOf(s.scene, SecondScene(s, with), r);
  });
  return MakeCollideOut(r, names);
}

ClearanceOut ClearanceWith(const PyScene& s, const Against& with, double d, bool first_only) {
  // Done before Read, while the GIL is held and no lock is taken.
  CheckClearance(d);
  pqp::SceneClearanceResult r;
  std::vector<NamedPair> names;
  Read(s, with.other, [&] {
    if (with.model != nullptr)
      r = s.scene.Clearance(*with.model, with.pose, d, first_only, with.filter);
    else if (with.other != nullptr)
      r = s.scene.Clearance(with.other->scene, d, first_only);
    else
      r = s.scene.Clearance(d, first_only);
    names = NamesOf(s.scene, SecondScene(s, with), r);
  });
  return MakeClearanceOut(r, d, names);
}

// The caller's SceneDistanceCache, or None.
pqp::SceneDistanceCache* CacheArg(const py::object& cache) {
  // Null tells DistanceWith to start from an empty cache and to throw it away afterwards.
  if (cache.is_none()) return nullptr;
  // The binding takes any object for `cache`, so that None can be the default, and the type is
  // therefore tested here.
  if (!py::isinstance<pqp::SceneDistanceCache>(cache))
    RefuseType("cache: expected a proximity.SceneDistanceCache or None");
  // The pointer refers into the caller's Python object, which the call's own arguments keep alive
  // until the binding returns.
  return &Initialised(cache.cast<pqp::SceneDistanceCache*>(), "cache", "SceneDistanceCache");
}

DistanceOut DistanceWith(const PyScene& s, const Against& with, double max_distance, bool every_pair,
                         const py::object& cache_in) {
  // Written as a negated >= rather than as < 0 so that NaN is refused too: NaN >= 0 is false. Both
  // 0 and infinity pass.
  if (!(max_distance >= 0))
    Refuse("max_distance: expected a number >= 0 (inf: every pair), got " + RealText(max_distance));
  pqp::SceneDistanceCache* caller_cache = CacheArg(cache_in);
  // A copy of the cache is searched from and written back with the GIL held, so a cache shared by
  // two threads is never written by both at once.
  pqp::SceneDistanceCache cache = caller_cache != nullptr ? *caller_cache : pqp::SceneDistanceCache{};
  pqp::SceneDistanceResult r;
  std::vector<NamedPair> names;
  NamedPair closest;
  Read(s, with.other, [&] {
    if (with.model != nullptr)
      r = s.scene.MinDistance(*with.model, with.pose, max_distance, every_pair, cache, with.filter);
    else if (with.other != nullptr)
      r = s.scene.MinDistance(with.other->scene, max_distance, every_pair, cache);
    else
      r = s.scene.MinDistance(max_distance, every_pair, cache);
    names = NamesOf(s.scene, SecondScene(s, with), r);
    // Named apart from `names`, because the closest pair is reported even when the list of pairs
    // was not asked for.
    if (r.found) closest = Names(s.scene, SecondScene(s, with), r.closest.objects);
  });
  // Reached only when the query did not throw, so a failed query leaves the caller's cache as it
  // was. When two threads share one cache, the one that finishes last replaces what the other
  // wrote; that costs warm starts but does not change a distance.
  if (caller_cache != nullptr) *caller_cache = std::move(cache);
  return MakeDistanceOut(r, closest, names);
}

// The label "other" is the Python argument's name in collide_scene, clearance_scene and
// min_distance_scene.
const PyScene& OtherScene(const PyScene* other) { return Initialised(other, "other", "Scene"); }

// collide_states: (N, M, 3, 4), (N, M, 4, 4) or (N, M * 12), M the moving objects.
py::tuple CollideStates(const PyScene& s, py::handle states_in, int threads, bool check) {
  // The thread count is checked first, before any work on the states.
  const pqp::BatchOptions options{CheckThreads(threads)};
  // Changes are made with the GIL held, so the scene holds still while this thread holds it.
  const std::size_t moving = s.scene.MovingObjects().size();
  const RealArray states = AsReals(states_in, "states");
  const py::ssize_t nd = states.ndim();
  // Signed like numpy's shapes, so that the comparisons and products below do not mix signed and
  // unsigned numbers.
  const auto m = static_cast<py::ssize_t>(moving);
  // The matrix form needs four axes: the state, the moving object, then 3 or 4 rows of 4 numbers.
  const bool matrices =
      nd == 4 && states.shape(1) == m && states.shape(3) == 4 && (states.shape(2) == 3 || states.shape(2) == 4);
  // The flat form has 12 numbers per moving object: with 2 of them each state is a row of 24.
  const bool rows = nd == 2 && states.shape(1) == 12 * m;
  if (!matrices && !rows)
    Refuse("states: expected (N, " + std::to_string(m) + ", 3, 4), (N, " + std::to_string(m) + ", 4, 4) or (N, " +
           std::to_string(12 * m) + ") for the scene's " + std::to_string(m) + " moving objects, got " +
           ShapeText(states));
  const py::ssize_t n = states.shape(0);
  const py::ssize_t side = matrices ? states.shape(2) : 3;
  // Both forms become one batch of n * m matrices, so a single reader serves them. With 100 states
  // of 3 objects given as 4 by 4 matrices, the shape is (300, 4, 4). The pose of object j at state
  // i is then at index i * m + j, the order in which the library call below is given them.
  const py::object flat = states.attr("reshape")(py::make_tuple(n * m, side, 4));
  PoseRules rules;
  rules.batch_allowed = true;
  rules.check = check;
  std::vector<Pose> poses(static_cast<std::size_t>(n * m));
  // With no states or no moving objects there is nothing to read, and the reader is not called.
  // Five states of a scene with no moving object still get five answers.
  if (n * m > 0) {
    const PoseSource source = ReadPoses(flat, "states", rules);
    for (std::size_t i = 0; i < poses.size(); ++i) source.Read(i, poses[i].R, poses[i].T);
  }
  // Sized before the GIL is released: the library writes one answer per state into this array, and
  // names[i] is filled from answers[i].
  std::vector<pqp::SceneStateAnswer> answers(static_cast<std::size_t>(n));
  std::vector<NamedPair> names(answers.size());
  // The code is carried out of the query and examined after Read, once the locks are dropped.
  pqp::ResultCode code = pqp::ResultCode::Ok;
  Read(s, nullptr, [&] {
    // The number of states is passed, not the number of poses.
    code = s.scene.CollideStates(poses.data(), answers.size(), answers.data(), options);
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (answers[i].colliding) names[i] = Names(s.scene, s.scene, answers[i].first_pair);
  });
  // pybind11 turns this into Python's RuntimeError.
  if (code != pqp::ResultCode::Ok) throw std::runtime_error(std::string("collide_states: ") + pqp::ToString(code));
  py::array_t<bool> colliding(n);
  py::list first;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    colliding.mutable_data()[i] = answers[i].colliding;
    // Only a colliding state has a first pair; for a free one names[i] is empty, so None goes in
    // its place. The list keeps one entry per state, in step with the bool array.
    first.append(answers[i].colliding ? py::object(PairTuple(names[i])) : py::object(py::none()));
  }
  return py::make_tuple(colliding, first);
}

// Returns a new array at each call, so writing into it does not move the object; that takes
// set_pose.
py::array_t<double> PoseMatrix(const Pose& p) {
  py::array_t<double> out({py::ssize_t{4}, py::ssize_t{4}});
  double* m = out.mutable_data();
  for (int r = 0; r < 3; ++r) {
    // The array is row-major, 4 to a row: R's entry (1, 2) goes to index 6, and T fills indices 3,
    // 7 and 11.
    for (int c = 0; c < 3; ++c) m[4 * r + c] = p.R.e[r][c];
    m[4 * r + 3] = p.T.data()[r];
  }
  // The bottom row 0 0 0 1 completes the homogeneous matrix.
  m[12] = m[13] = m[14] = 0;
  m[15] = 1;
  return out;
}

// Keeps the order of `ids`, which is what makes `moving` line up with the poses collide_states
// expects. It takes no lock; its callers hold the GIL throughout, and no change can happen
// meanwhile.
std::vector<std::string> NamesOf(const PyScene& s, const std::vector<ObjectId>& ids) {
  std::vector<std::string> names;
  for (ObjectId id : ids) names.push_back(s.scene.Name(id));
  return names;
}

// Pickled: every object, in id order, with its name, mesh, pose (the 12 Reals, bit for bit), filter
// and static flag, then the allowed pairs by name. Unpickled in that order, the objects keep their
// order, and with it every answer.
py::tuple SceneState(const PyScene& s) {
  py::list objects;
  for (ObjectId id : s.scene.Objects()) {
    const Pose& p = s.scene.GetPose(id);
    py::list pose;
    // Reads 12 numbers in a row starting at R's first entry, so it depends on T lying directly
    // after R within Pose. Entries 0 to 8 are R row by row and 9 to 11 are T, which is how
    // SceneFromState takes them apart.
    for (int k = 0; k < 12; ++k) pose.append((&p.R.e[0][0])[k]);
    const pqp::CollisionFilter& f = s.scene.Filter(id);
    // These six fields and their order are a format shared with SceneFromState, which refuses any
    // other size; change both together.
    objects.append(py::make_tuple(s.scene.Name(id), s.meshes.at(id), pose, f.group, f.mask, s.scene.IsStatic(id)));
  }
  py::list allowed;
  // Pairs are written as names because ids are given out anew when the scene is loaded.
  for (const auto& [a, b] : s.allowed) allowed.append(py::make_tuple(s.scene.Name(a), s.scene.Name(b)));
  return py::make_tuple(objects, allowed);
}

// Rebuilds the scene from scratch. It takes no lock, since no other thread can know the new scene
// before it is returned.
std::unique_ptr<PyScene> SceneFromState(const py::tuple& t) {
  if (t.size() != 2) Refuse("Scene: a pickled scene holds its objects and its allowed pairs");
  auto s = std::make_unique<PyScene>();
  for (const py::handle item : t[0].cast<py::list>()) {
    const py::tuple o = item.cast<py::tuple>();
    if (o.size() != 6) Refuse("Scene: a pickled object holds a name, a mesh, a pose, a group, a mask and a flag");
    const std::vector<double> v = o[2].cast<std::vector<double>>();
    if (v.size() != 12) Refuse("Scene: a pickled pose holds 12 numbers");
    // The numbers go straight into the Pose without the rotation check of PoseArg, so a scene
    // holding a pose that was added with check=False can be loaded again.
    Pose p;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) p.R.e[r][c] = v[static_cast<std::size_t>(3 * r + c)];
    p.T = Vec3{v[9], v[10], v[11]};
    py::object mesh = MeshObject(o[1], "mesh");
    // Group and mask pass through the same range check as in Add. The order of the braces is pose,
    // filter, static flag.
    pqp::ObjectOptions options{p, FilterArg(o[3].cast<long long>(), o[4].cast<long long>()), o[5].cast<bool>()};
    const ObjectId id = s->scene.Add(o[0].cast<std::string>(), ModelOf(mesh), options);
    s->meshes[id] = std::move(mesh);
  }
  // Has to follow the objects, because PairIds finds them by name. It also puts each pair back
  // into smaller-id-first form under the new ids.
  for (const py::handle item : t[1].cast<py::list>()) {
    const py::tuple ab = item.cast<py::tuple>();
    const auto ids = PairIds(*s, ab[0].cast<std::string>(), ab[1].cast<std::string>());
    s->scene.Allow(ids.first, ids.second);
    s->allowed.insert(ids);
  }
  return s;
}

// ---- the collision manager ---------------------------------------------------------------------------

// The name trimesh gives the one mesh of the *_single queries in the data it returns.
constexpr char kExternal[] = "__external";

// Holds a whole PyScene, so the manager's methods reuse Add, Remove, SetPose, Read and the same
// lock; only the names, the errors and the shape of the answers differ.
struct CollisionManager {
  PyScene s;
};

CollisionManager& Self(CollisionManager* m) { return Initialised(m, "self", "CollisionManager"); }
const CollisionManager& Self(const CollisionManager* m) { return Initialised(m, "self", "CollisionManager"); }

// trimesh answers an unknown name with a ValueError.
ObjectId ManagerId(const PyScene& s, const std::string& name) {
  // Differs from IdOf only in the exception: a ValueError here, a KeyError there.
  const ObjectId id = s.scene.Find(name);
  if (id == pqp::kOutside) Refuse(Quoted(name) + " not in collision manager");
  return id;
}

// One pair's answer behind return_data: the two objects' names, and on each its triangle and, for a
// distance, its closest point.
struct PairData {
  std::string name_a, name_b;
  std::int32_t face_a = -1, face_b = -1;
  double distance = 0;
  // Set only by ManagerDistance. For a collision it stays false, and point() answers None instead
  // of the zeros below.
  bool has_points = false;
  Vec3 point_a{0, 0, 0}, point_b{0, 0, 0};
};

const PairData& Self(const PairData* d) { return Initialised(d, "self", "PairData"); }

// True means the first object, false the second, and any other name raises. When the two names are
// equal, as they can be for objects of two different managers, the first object answers.
bool Side(const PairData& d, const std::string& name) {
  if (name == d.name_a) return true;
  if (name == d.name_b) return false;
  RefuseKey(Quoted(name) + " is neither of this pair's objects, " + Quoted(d.name_a) + " and " + Quoted(d.name_b));
}

// The answer as trimesh shapes it: result, then names and data as the flags ask.
py::object Shaped(py::object result, bool return_names, py::object names, bool return_data, py::object data) {
  // The shape depends on the flags alone and not on the answer: with both flags the caller can
  // unpack three values whether or not anything collides.
  if (return_names && return_data) return py::make_tuple(result, names, data);
  if (return_names) return py::make_tuple(result, names);
  if (return_data) return py::make_tuple(result, data);
  return result;
}

// The outside mesh has no name of its own in NamedPair, so it gets the fixed one here, whereas the
// Scene results show None for it.
std::string ManagerName(const NamedPair& n, bool first) { return first ? (n.a_outside ? kExternal : n.a) : n.b; }

// How the returned names are shaped. Single gives the manager's object alone, Internal the two
// names sorted alphabetically, and Other the pair as (this manager's, the other's), left unsorted
// so that the position tells the manager.
enum class Naming { Single, Internal, Other };

py::object ManagerCollide(const PyScene& s, const Against& with, Naming kind, bool return_names, bool return_data) {
  // Asks for the least work that can answer: every triangle pair only for data, every object pair
  // for names, and otherwise just the first hit. Data outranks names, since the triangle mode
  // lists the pairs as well.
  const CollideMode mode = return_data ? CollideMode::Triangles : return_names ? CollideMode::Pairs : CollideMode::Any;
  pqp::SceneCollideResult r;
  std::vector<NamedPair> names;
  Read(s, with.other, [&] {
    if (with.model != nullptr)
      r = s.scene.Collide(*with.model, with.pose, mode, with.filter);
    else if (with.other != nullptr)
      r = s.scene.Collide(with.other->scene, mode);
    else
      r = s.scene.Collide(mode);
    // Skipped for a bare yes or no, which keeps the time under the lock short.
    if (return_names || return_data) names = NamesOf(s.scene, SecondScene(s, with), r);
  });
  // Made after Read, because creating a Python object needs the GIL.
  const py::bool_ result(r.colliding);
  if (!return_names && !return_data) return std::move(result);
  // A set, as trimesh returns, so the order of the pairs is not kept here; `data` does keep it.
  py::set name_set;
  py::list data;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const NamedPair& n = names[i];
    if (kind == Naming::Single) {
      name_set.add(py::str(n.b));
    } else if (kind == Naming::Internal) {
      // Sorted by name and not by order of addition: "wheel" added before "arm" still gives
      // ("arm", "wheel").
      name_set.add(py::make_tuple(std::min(n.a, n.b), std::max(n.a, n.b)));
    } else {
      name_set.add(py::make_tuple(n.a, n.b));
    }
    if (return_data) {
      // Makes one entry per triangle pair and not per object pair: two object pairs with 3 and 4
      // triangle pairs give 7 entries.
      for (const pqp::ContactPair& c : r.pairs[i].triangles) {
        PairData d;
        // The names here stay in the order of the query, not the sorted order of the name tuple,
        // so that face_a belongs to name_a.
        d.name_a = ManagerName(n, true);
        d.name_b = n.b;
        d.face_a = c.first_id;
        d.face_b = c.second_id;
        data.append(py::cast(d));
      }
    }
  }
  return Shaped(result, return_names, name_set, return_data, data);
}

py::object ManagerDistance(const PyScene& s, const Against& with, Naming kind, bool return_names, bool return_data) {
  pqp::SceneDistanceResult r;
  NamedPair closest;
  Read(s, with.other, [&] {
    // A cache for this one query, dropped with it; the manager keeps no warm starts between calls.
    pqp::SceneDistanceCache cache;
    // An infinite limit means no pair is left out for being far away, and the `false` passed with
    // it asks for the closest pair only.
    const double all = std::numeric_limits<double>::infinity();
    if (with.model != nullptr)
      r = s.scene.MinDistance(*with.model, with.pose, all, false, cache, with.filter);
    else if (with.other != nullptr)
      r = s.scene.MinDistance(with.other->scene, all, false, cache);
    else
      r = s.scene.MinDistance(all, false, cache);
    if (r.found) closest = Names(s.scene, SecondScene(s, with), r.closest.objects);
  });
  // Infinity when there is no pair to measure, such as in an empty manager.
  const py::float_ result(r.found ? r.closest.distance : std::numeric_limits<double>::infinity());
  // Both stay None when nothing was found, so the tuple Shaped builds has its usual length even
  // then.
  py::object names = py::none();
  py::object data = py::none();
  if (r.found) {
    if (kind == Naming::Single)
      names = py::str(closest.b);
    else if (kind == Naming::Internal)
      names = py::make_tuple(std::min(closest.a, closest.b), std::max(closest.a, closest.b));
    else
      names = py::make_tuple(closest.a, closest.b);
    // Keeps the query's order for names, faces and points, independent of any sorting done for
    // `names` above.
    PairData d;
    d.name_a = ManagerName(closest, true);
    d.name_b = closest.b;
    d.face_a = r.closest.first_id;
    d.face_b = r.closest.second_id;
    d.distance = r.closest.distance;
    d.has_points = true;
    d.point_a = r.closest.closest_first;
    d.point_b = r.closest.closest_second;
    data = py::cast(d);
  }
  return Shaped(result, return_names, names, return_data, data);
}

// The label matches the Python argument's name, other_manager. The reference returned is to the
// scene inside the manager, so the manager must outlive its use; as an argument of the running
// call, it does.
const PyScene& OtherManager(const CollisionManager* other) {
  return Initialised(other, "other_manager", "CollisionManager").s;
}

// Both pointers null: the scene is asked about its own pairs.
Against Nothing() { return Against{}; }
Against OtherOf(const PyScene& other) {
  Against a;
  // Only the address is kept. `other` belongs to the Python object passed to the call and lives
  // until the call returns.
  a.other = &other;
  return a;
}

const char kPoses[] =
    " A pose is a (4, 4) homogeneous matrix, a (3, 4) [R | T] or a tuple (R, T), a point x of the mesh at "
    "R @ x + T; R must be a rotation within 1e-6 (check=False takes any matrix). A pose that is not finite is "
    "taken: that object collides with nothing and its distances are NaN.";
const char kOrder[] =
    " Pairs are named (a, b), a the object added first (for an outside mesh, None), and sorted by the order of "
    "addition, so answers never depend on the thread count or on the broad phase.";

}  // namespace

// Registers the classes with the module. The cache and result classes come before Scene because
// pybind11 writes a method's signature when it is defined, and a type not yet registered would
// appear there under its C++ name. The result classes have no constructor, so Python gets them
// only from queries.
void BindScenes(py::module_& m) {
  using SC = pqp::SceneDistanceCache;
  py::class_<SC>(m, "SceneDistanceCache",
                 "The warm starts of a scene's distance queries, one per object pair: passed to min_distance "
                 "(cache=...), it is read and updated in place, so a sweep's next state starts from where the "
                 "last one left each pair. Distances never depend on it, only the work does (where two triangle pairs "
                 "tie at the least distance, the warm start may pick which is reported); one per thread.")
      .def(py::init<>())
      .def(
          "clear", [](SC* c) { Initialised(c, "self", "SceneDistanceCache").Clear(); },
          "Forgets every pair's warm start.");

  using CO = CollideOut;
  // A small lambda without captured state, copied into each accessor below, so that every one of
  // them passes its pointer through the same step before reading a field.
  const auto co = [](const CO* r) -> const CO& { return Initialised(r, "self", "SceneCollideResult"); };
  // Both a truth value and a length are defined. Python uses the truth value when it has one, so
  // `if result:` asks `colliding` and does not count the pairs.
  py::class_<CO>(m, "SceneCollideResult",
                 "The answer of Scene.collide() and collide_with(): colliding (also its truth value), the "
                 "colliding object pairs, each pair's triangle pairs, and the broad phase's counts.")
      .def_property_readonly("colliding", [co](const CO* r) { return co(r).colliding; })
      .def_property_readonly(
          "pairs", [co](const CO* r) { return co(r).pairs; },
          "[(a, b)]: the colliding pairs, sorted; in mode 'any' at most the first.")
      .def_property_readonly(
          "triangles", [co](const CO* r) { return co(r).triangles; },
          "Per pair, a (k, 2) int32 array of its triangle pairs (a's, b's): one in modes "
          "'any' and 'pairs', every one in 'triangles'.")
      .def_property_readonly("broad_phase_pairs", [co](const CO* r) { return co(r).broad_phase_pairs; })
      .def_property_readonly("pairs_tested", [co](const CO* r) { return co(r).pairs_tested; })
      .def("__bool__", [co](const CO* r) { return co(r).colliding; })
      .def("__len__", [co](const CO* r) { return py::len(co(r).pairs); })
      .def("__repr__", [co](const CO* r) {
        return std::string("SceneCollideResult(colliding=") + (co(r).colliding ? "True" : "False") +
               ", pairs=" + py::repr(co(r).pairs).cast<std::string>() + ")";
      });

  using CL = ClearanceOut;
  const auto cl = [](const CL* r) -> const CL& { return Initialised(r, "self", "SceneClearanceResult"); };
  // As with the collide result, the truth value is `below`, and the length is the number of pairs
  // listed, which with first_only can be fewer than the pairs that are too close.
  py::class_<CL>(m, "SceneClearanceResult",
                 "The answer of Scene.clearance(): below (also its truth value), the pairs closer than the "
                 "clearance, sorted, and per pair its witness: distance, point_a and point_b in the world, "
                 "face_a and face_b.")
      .def_property_readonly("below", [cl](const CL* r) { return cl(r).below; })
      .def_property_readonly("clearance", [cl](const CL* r) { return cl(r).clearance; })
      .def_property_readonly("pairs", [cl](const CL* r) { return cl(r).pairs; })
      .def_property_readonly("distance", [cl](const CL* r) { return cl(r).distance; })
      .def_property_readonly("point_a", [cl](const CL* r) { return cl(r).point_a; })
      .def_property_readonly("point_b", [cl](const CL* r) { return cl(r).point_b; })
      .def_property_readonly("face_a", [cl](const CL* r) { return cl(r).face_a; })
      .def_property_readonly("face_b", [cl](const CL* r) { return cl(r).face_b; })
      .def_property_readonly("broad_phase_pairs", [cl](const CL* r) { return cl(r).broad_phase_pairs; })
      .def_property_readonly("pairs_tested", [cl](const CL* r) { return cl(r).pairs_tested; })
      .def("__bool__", [cl](const CL* r) { return cl(r).below; })
      .def("__len__", [cl](const CL* r) { return py::len(cl(r).pairs); })
      .def("__repr__", [cl](const CL* r) {
        return std::string("SceneClearanceResult(below=") + (cl(r).below ? "True" : "False") +
               ", pairs=" + py::repr(cl(r).pairs).cast<std::string>() + ")";
      });

  using DO = DistanceOut;
  const auto dout = [](const DO* r) -> const DO& { return Initialised(r, "self", "SceneDistanceResult"); };
  // Defines neither a truth value nor a length, so in Python the object itself is always true;
  // callers have to test `found`.
  py::class_<DO>(m, "SceneDistanceResult",
                 "The answer of Scene.min_distance(): found, and then the closest pair (pair, distance, "
                 "point_a and point_b in the world, face_a and face_b); with every_pair, every pair within "
                 "max_distance, sorted, with the same fields as arrays (distances, points_a, points_b, "
                 "faces_a, faces_b). Not found: distance inf, the rest None and -1.")
      .def_property_readonly("found", [dout](const DO* r) { return dout(r).found; })
      .def_property_readonly("distance", [dout](const DO* r) { return dout(r).distance; })
      .def_property_readonly("pair", [dout](const DO* r) { return dout(r).pair; })
      .def_property_readonly("point_a", [dout](const DO* r) { return dout(r).point_a; })
      .def_property_readonly("point_b", [dout](const DO* r) { return dout(r).point_b; })
      .def_property_readonly("face_a", [dout](const DO* r) { return dout(r).face_a; })
      .def_property_readonly("face_b", [dout](const DO* r) { return dout(r).face_b; })
      .def_property_readonly("pairs", [dout](const DO* r) { return dout(r).pairs; })
      .def_property_readonly("distances", [dout](const DO* r) { return dout(r).distances; })
      .def_property_readonly("points_a", [dout](const DO* r) { return dout(r).points_a; })
      .def_property_readonly("points_b", [dout](const DO* r) { return dout(r).points_b; })
      .def_property_readonly("faces_a", [dout](const DO* r) { return dout(r).faces_a; })
      .def_property_readonly("faces_b", [dout](const DO* r) { return dout(r).faces_b; })
      .def_property_readonly("broad_phase_pairs", [dout](const DO* r) { return dout(r).broad_phase_pairs; })
      .def_property_readonly("pairs_tested", [dout](const DO* r) { return dout(r).pairs_tested; })
      .def("__repr__", [dout](const DO* r) {
        // The distance goes through RealText, and the pair through Python's repr, which shows None
        // when nothing was found.
        return "SceneDistanceResult(found=" + std::string(dout(r).found ? "True" : "False") +
               ", distance=" + RealText(dout(r).distance) + ", pair=" + py::repr(dout(r).pair).cast<std::string>() +
               ")";
      });

  // none(false) makes pybind11 refuse None with a TypeError before the binding runs. It is a
  // function because each method needs an argument of its own to build on.
  const auto mesh_arg = [] { return py::arg("mesh").none(false); };
  // A local string is enough, since pybind11 copies a class's docstring when it creates the type.
  const std::string scene_doc =
      std::string(
          "Named meshes at poses, with a broad phase over their world boxes: collisions, clearances and "
          "distances among them, against one outside mesh, or against another scene, each pair through "
          "the pair queries, and batches of states of the moving objects on every core. Two objects are "
          "tested only when each one's group meets the other's mask, never when they are an allowed "
          "pair, and never when both are static. Unknown names are a KeyError. Pickles: names, meshes, "
          "poses, filters and allowed pairs.") +
      kPoses + kOrder;
  PickledByState(
      py::class_<PyScene>(m, "Scene", scene_doc.c_str())
          .def(py::init([] { return std::make_unique<PyScene>(); }))
          .def(
              "add",
              [](PyScene* s, const std::string& name, py::handle mesh, py::handle pose, long long group, long long mask,
                 bool is_static, bool check) { Add(Self(s), name, mesh, pose, group, mask, is_static, check); },
              py::arg("name"), mesh_arg(), py::arg("pose") = py::none(), py::arg("group") = 1,
              py::arg("mask") = 0xFFFFFFFFLL, py::arg("static") = false, py::kw_only(), py::arg("check") = true,
              "Adds an object: a name not already in the scene, a proximity.Mesh (or an object with vertices and "
              "faces), its pose (None: the identity), its filter (group and mask, 32 bits each) and whether it is "
              "static (a planner's obstacle: never tested against another static object). A removed object's name "
              "may be used again.")
          .def(
              "remove", [](PyScene* s, const std::string& name) { Remove(Self(s), name); }, py::arg("name"))
          .def(
              "set_pose",
              [](PyScene* s, const std::string& name, py::handle pose, bool check) {
                SetPose(Self(s), name, pose, check);
              },
              py::arg("name"), py::arg("pose"), py::kw_only(), py::arg("check") = true)
          .def(
              "set_poses",
              [](PyScene* s, const std::vector<std::string>& names, py::handle poses, bool check) {
                SetPoses(Self(s), names, poses, check);
              },
              py::arg("names"), py::arg("poses"), py::kw_only(), py::arg("check") = true,
              "set_pose for each name, with poses (N, 4, 4), (N, 3, 4) or (R (N, 3, 3), T (N, 3)).")
          .def(
              "allow", [](PyScene* s, const std::string& a, const std::string& b) { Allow(Self(s), a, b); },
              py::arg("a"), py::arg("b"), "Never test a against b (adjacent links).")
          .def(
              "disallow", [](PyScene* s, const std::string& a, const std::string& b) { Disallow(Self(s), a, b); },
              py::arg("a"), py::arg("b"))
          .def(
              "is_allowed",
              [](const PyScene* self, const std::string& a, const std::string& b) {
                // The short accessors take no lock. They keep the GIL from start to end, and a
                // change is made only with the GIL held, so the scene cannot move under them;
                // running queries only read it.
                const PyScene& s = Self(self);
                const auto ids = PairIds(s, a, b);
                return s.scene.IsAllowed(ids.first, ids.second);
              },
              py::arg("a"), py::arg("b"))
          .def(
              "pose",
              [](const PyScene* self, const std::string& name) {
                const PyScene& s = Self(self);
                // GetPose's result is copied into a new array before the GIL can pass to another
                // thread.
                return PoseMatrix(s.scene.GetPose(IdOf(s, name)));
              },
              py::arg("name"), "The object's pose as a (4, 4) float64 array.")
          .def(
              "mesh",
              [](const PyScene* self, const std::string& name) {
                const PyScene& s = Self(self);
                // at() finds an entry for each id that IdOf returns, because Add stores the mesh
                // under the lock that also covers adding the object. The caller gets the stored
                // Mesh itself, not a copy.
                return s.meshes.at(IdOf(s, name));
              },
              py::arg("name"))
          .def_property_readonly(
              "names", [](const PyScene* s) { return NamesOf(Self(s), Self(s).scene.Objects()); },
              "Every object's name, in the order of addition.")
          .def_property_readonly(
              "moving", [](const PyScene* s) { return NamesOf(Self(s), Self(s).scene.MovingObjects()); },
              "The moving (not static) objects' names, in the order collide_states takes "
              "their poses.")
          .def("__len__", [](const PyScene* s) { return Self(s).scene.Size(); })
          .def("__contains__",
               [](const PyScene* s, const py::object& name) {
                 // The type is tested first, so `5 in scene` is simply False, as for a Python
                 // container, instead of a failed conversion.
                 return py::isinstance<py::str>(name) && Self(s).scene.Find(name.cast<std::string>()) != pqp::kOutside;
               })
          .def("__repr__",
               [](const PyScene* s) {
                 return "<proximity.Scene: " + std::to_string(Self(s).scene.Size()) + " objects>";
               })
          .def(
              "collide",
              [](const PyScene* s, const std::string& mode) { return CollideWith(Self(s), Nothing(), ModeArg(mode)); },
              py::arg("mode") = "pairs",
              "Collisions among the scene's objects: mode 'any' stops at the first colliding pair (is this state "
              "free?), 'pairs' finds every colliding pair with its first contact, 'triangles' every pair with "
              "every triangle pair.")
          .def(
              "collide_with",
              [](const PyScene* s, py::handle mesh, py::handle pose, const std::string& mode, long long group,
                 long long mask, bool check) {
                // Declared in the binding so that it outlives the query: `with` points into the
                // mesh that `keep` holds.
                py::object keep;
                const Against with = Outside(mesh, pose, group, mask, check, keep);
                return CollideWith(Self(s), with, ModeArg(mode));
              },
              mesh_arg(), py::arg("pose") = py::none(), py::arg("mode") = "pairs", py::arg("group") = 1,
              py::arg("mask") = 0xFFFFFFFFLL, py::kw_only(), py::arg("check") = true,
              "One outside mesh at `pose` against the scene's objects, with its own group and mask; pairs are "
              "(None, name).")
          .def(
              "collide_scene",
              [](const PyScene* s, const PyScene* other, const std::string& mode) {
                // Passing the same scene twice is allowed for; Read then locks it only once.
                return CollideWith(Self(s), OtherOf(OtherScene(other)), ModeArg(mode));
              },
              py::arg("other").none(false), py::arg("mode") = "pairs",
              "This scene's objects against `other`'s (a robot against a world); pairs are (ours, theirs), and "
              "neither scene's allowed pairs apply across the two.")
          .def(
              "clearance",
              [](const PyScene* s, double d, bool first_only) {
                return ClearanceWith(Self(s), Nothing(), d, first_only);
              },
              py::arg("clearance"), py::arg("first_only") = false,
              "The object pairs closer than `clearance` (0 or more; 0 asks which touch), through the clearance "
              "query; first_only stops at the first such pair.")
          .def(
              "clearance_with",
              [](const PyScene* s, py::handle mesh, py::handle pose, double d, bool first_only, long long group,
                 long long mask, bool check) {
                // Holds the mesh until ClearanceWith has returned, as in collide_with.
                py::object keep;
                const Against with = Outside(mesh, pose, group, mask, check, keep);
                return ClearanceWith(Self(s), with, d, first_only);
              },
              mesh_arg(), py::arg("pose"), py::arg("clearance"), py::arg("first_only") = false, py::arg("group") = 1,
              py::arg("mask") = 0xFFFFFFFFLL, py::kw_only(), py::arg("check") = true)
          .def(
              "min_distance",
              [](const PyScene* s, double max_distance, bool every_pair, const py::object& cache) {
                return DistanceWith(Self(s), Nothing(), max_distance, every_pair, cache);
              },
              py::arg("max_distance") = std::numeric_limits<double>::infinity(), py::arg("every_pair") = false,
              py::arg("cache") = py::none(),
              "The closest object pair within max_distance (inf: every pair the filters let through), its exact "
              "distance, points and triangles; every_pair also lists every such pair.")
          .def(
              "min_distance_with",
              [](const PyScene* s, py::handle mesh, py::handle pose, double max_distance, bool every_pair,
                 long long group, long long mask, const py::object& cache, bool check) {
                // Needed here as well: the distance query reads the mesh through a raw pointer
                // with the GIL released.
                py::object keep;
                const Against with = Outside(mesh, pose, group, mask, check, keep);
                return DistanceWith(Self(s), with, max_distance, every_pair, cache);
              },
              mesh_arg(), py::arg("pose"), py::arg("max_distance") = std::numeric_limits<double>::infinity(),
              py::arg("every_pair") = false, py::arg("group") = 1, py::arg("mask") = 0xFFFFFFFFLL,
              py::arg("cache") = py::none(), py::kw_only(), py::arg("check") = true)
          .def(
              "clearance_scene",
              [](const PyScene* s, const PyScene* other, double d, bool first_only) {
                return ClearanceWith(Self(s), OtherOf(OtherScene(other)), d, first_only);
              },
              py::arg("other").none(false), py::arg("clearance"), py::arg("first_only") = false,
              "This scene's objects against `other`'s, as collide_scene pairs them, through the clearance query.")
          .def(
              "min_distance_scene",
              [](const PyScene* s, const PyScene* other, double max_distance, bool every_pair,
                 const py::object& cache) {
                return DistanceWith(Self(s), OtherOf(OtherScene(other)), max_distance, every_pair, cache);
              },
              py::arg("other").none(false), py::arg("max_distance") = std::numeric_limits<double>::infinity(),
              py::arg("every_pair") = false, py::arg("cache") = py::none(),
              "This scene's objects against `other`'s, as collide_scene pairs them: the closest pair.")
          .def(
              "collide_states",
              [](const PyScene* s, py::handle states, int threads, bool check) {
                return CollideStates(Self(s), states, threads, check);
              },
              py::arg("states"), py::arg("threads") = 0, py::kw_only(), py::arg("check") = true,
              "For N states of the moving objects (a pose for each, in the order of `moving`), whether the scene "
              "collides at each, on every core: states (N, M, 3, 4), (N, M, 4, 4), or (N, M * 12), each object's "
              "12 numbers its [R | T] row by row. Returns (colliding, first_pairs): a (N,) bool array and a list "
              "of the first colliding pair at each state, None where it is free; the same at every thread count. "
              "The scene's own poses are not changed.")
          .def(py::pickle([](const PyScene* s) { return SceneState(Self(s)); },
                          [](const py::tuple& t) { return SceneFromState(t); })));

  const auto pd = [](const PairData* d) -> const PairData& { return Self(d); };
  py::class_<PairData>(m, "PairData",
                       "One object pair of a CollisionManager answer with return_data=True: a colliding triangle "
                       "pair, or the closest pair of a distance query. names holds the pair's two names "
                       "('__external' for the mesh of a *_single query); index(name) is that object's triangle, "
                       "point(name) its closest point in the world (None for a collision).")
      .def_property_readonly("names",
                             [pd](const PairData* d) {
                               // Being a set, it has one element and not two when the objects of
                               // two managers share a name.
                               py::set names;
                               names.add(py::str(pd(d).name_a));
                               names.add(py::str(pd(d).name_b));
                               return names;
                             })
      .def_property_readonly(
          "distance", [pd](const PairData* d) { return pd(d).distance; }, "The pair's distance: 0 for a collision.")
      .def(
          "index",
          [pd](const PairData* self, const std::string& name) {
            const PairData& d = pd(self);
            // Side raises the KeyError for a foreign name, so this line has only two cases to
            // choose from.
            return Side(d, name) ? d.face_a : d.face_b;
          },
          py::arg("name"))
      .def(
          "point",
          [pd](const PairData* self, const std::string& name) -> py::object {
            const PairData& d = pd(self);
            // Called before the has_points test, so a wrong name is a KeyError for a collision too
            // and not a silent None.
            const bool a = Side(d, name);
            if (!d.has_points) return py::none();
            return VecArray(a ? d.point_a : d.point_b);
          },
          py::arg("name"))
      .def("__repr__", [pd](const PairData* self) {
        const PairData& d = pd(self);
        return "PairData(names=(" + Quoted(d.name_a) + ", " + Quoted(d.name_b) + "), faces=(" +
               std::to_string(d.face_a) + ", " + std::to_string(d.face_b) + "), distance=" + RealText(d.distance) + ")";
      });

  using CM = CollisionManager;
  py::class_<CM>(m, "CollisionManager",
                 "A trimesh-style collision manager over a proximity.Scene: the method names, arguments and return "
                 "shapes of trimesh.collision.CollisionManager. Meshes are proximity.Mesh objects or anything with "
                 "vertices and faces (a trimesh.Trimesh); transforms are (4, 4) matrices, None the identity. With "
                 "return_names the answer is (result, names), with return_data (result, data), with both (result, "
                 "names, data); data are PairData. An unknown name is a ValueError, as in trimesh.")
      .def(py::init<>())
      .def(
          "add_object",
          [](CM* self, const std::string& name, py::handle mesh, py::handle transform) {
            PyScene& s = Self(self).s;
            // Both read first, so that a bad mesh or transform leaves the object it would replace.
            const py::object converted = MeshObject(mesh, "mesh");
            // The result is dropped; the call is made for its checks alone, and Add reads the
            // transform again.
            PoseArg(transform, "transform", true);
            // trimesh replaces an object added again under its name.
            if (s.scene.Find(name) != pqp::kOutside) Remove(s, name);
            // `converted` is already a Mesh, so Add takes it as it is and the model is not built a
            // second time. Group 1 meets the full mask (1 & 0xFFFFFFFF is 1) and the object is not
            // static, so no filter keeps two of the manager's objects apart.
            Add(s, name, converted, transform, 1, 0xFFFFFFFFLL, false, true, "transform");
          },
          py::arg("name"), mesh_arg(), py::arg("transform") = py::none(),
          "Adds the mesh under `name` at `transform`; an object of that name is replaced.")
      .def(
          "remove_object",
          [](CM* self, const std::string& name) {
            PyScene& s = Self(self).s;
            // Called for its ValueError alone and the id is dropped; without it, the lookup inside
            // Remove would answer an unknown name with a KeyError.
            ManagerId(s, name);
            Remove(s, name);
          },
          py::arg("name"))
      .def(
          "set_transform",
          [](CM* self, const std::string& name, py::handle transform) {
            PyScene& s = Self(self).s;
            // The same step as in remove_object: it turns the unknown name into a ValueError
            // before SetPose can raise its KeyError.
            ManagerId(s, name);
            SetPose(s, name, transform, true, "transform");
          },
          py::arg("name"), py::arg("transform"))
      .def(
          "in_collision_single",
          [](const CM* self, py::handle mesh, py::handle transform, bool return_names, bool return_data) {
            py::object keep;
            // The mesh gets the group and mask that add_object gives, so it is tested against each
            // object of the manager. The last argument makes a pose error speak of "transform",
            // the name used in this method.
            const Against with = Outside(mesh, transform, 1, 0xFFFFFFFFLL, true, keep, "transform");
            return ManagerCollide(Self(self).s, with, Naming::Single, return_names, return_data);
          },
          mesh_arg(), py::arg("transform") = py::none(), py::arg("return_names") = false,
          py::arg("return_data") = false,
          "Whether the mesh at `transform` collides with any object; names: the set of those objects' names.")
      .def(
          "in_collision_internal",
          [](const CM* self, bool return_names, bool return_data) {
            return ManagerCollide(Self(self).s, Nothing(), Naming::Internal, return_names, return_data);
          },
          py::arg("return_names") = false, py::arg("return_data") = false,
          "Whether any two objects collide; names: the set of colliding pairs, each a tuple of two names "
          "sorted.")
      .def(
          "in_collision_other",
          [](const CM* self, const CM* other, bool return_names, bool return_data) {
            // The pairs come back with this manager's object first, and Naming::Other keeps that
            // order.
            return ManagerCollide(Self(self).s, OtherOf(OtherManager(other)), Naming::Other, return_names, return_data);
          },
          py::arg("other_manager").none(false), py::arg("return_names") = false, py::arg("return_data") = false,
          "Whether an object of this manager collides with one of other_manager's; names: the set of "
          "(this manager's name, the other's name).")
      .def(
          "min_distance_single",
          [](const CM* self, py::handle mesh, py::handle transform, bool return_name, bool return_data) {
            // As in in_collision_single, this reference keeps the mesh alive until the distance is
            // known.
            py::object keep;
            const Against with = Outside(mesh, transform, 1, 0xFFFFFFFFLL, true, keep, "transform");
            return ManagerDistance(Self(self).s, with, Naming::Single, return_name, return_data);
          },
          mesh_arg(), py::arg("transform") = py::none(), py::arg("return_name") = false, py::arg("return_data") = false,
          "The distance from the mesh at `transform` to the closest object (0 at contact, inf with no "
          "objects); name: that object's.")
      .def(
          "min_distance_internal",
          [](const CM* self, bool return_names, bool return_data) {
            return ManagerDistance(Self(self).s, Nothing(), Naming::Internal, return_names, return_data);
          },
          py::arg("return_names") = false, py::arg("return_data") = false,
          "The distance of the closest two objects (inf with fewer than two); names: the pair, sorted.")
      .def(
          "min_distance_other",
          [](const CM* self, const CM* other, bool return_names, bool return_data) {
            return ManagerDistance(Self(self).s, OtherOf(OtherManager(other)), Naming::Other, return_names,
                                   return_data);
          },
          py::arg("other_manager").none(false), py::arg("return_names") = false, py::arg("return_data") = false,
          "The distance of the closest pair of an object here and one of other_manager's; names: (this "
          "manager's, the other's).")
      .def("__len__", [](const CM* self) { return Self(self).s.scene.Size(); })
      .def("__repr__", [](const CM* self) {
        return "<proximity.CollisionManager: " + std::to_string(Self(self).s.scene.Size()) + " objects>";
      });
}

}  // namespace proximity
