// Scenes against an all-pairs loop of the pair queries, on seeded random scenes of the shipped meshes
// and CGAL's; the fixed pair order under other insertion orders and thread counts; bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "broad_phase.h"
#include "expect.h"
#include "mesh/load_mesh.h"
#include "pqp/pqp.h"
#include "scene_workload.h"
#include "scenes.h"
#include "stderr_capture.h"

using namespace pqp;

namespace {

using ModelPtr = std::shared_ptr<const PQP_Model>;

// Serves as the start value of a minimum search and as the max_distance that sets no limit. With
// it CheckMinDistance also expects the pairs whose distance is NaN, which a finite limit leaves
// out.
constexpr Real kInf = std::numeric_limits<Real>::infinity();
constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();

// --- models ---

// tris moved so their bounding box is centred on the origin and scaled so its longest side is `size`.
std::vector<TriCorners> Normalised(std::vector<TriCorners> tris, Real size) {
  // The bounds start inverted, so the first vertex replaces both of them. An empty list skips both
  // loops and comes back empty; its meaningless centre and extent are never used.
  Vec3 lo{kInf, kInf, kInf};
  Vec3 hi{-kInf, -kInf, -kInf};
  for (const TriCorners& t : tris) {
    for (const Vec3& p : t.p) {
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], p[k]);
        hi[k] = std::max(hi[k], p[k]);
      }
    }
  }
  const Vec3 centre = (lo + hi) * 0.5;
  // One factor taken from the longest side serves all three axes, so the shape keeps its
  // proportions. A box of 2 x 4 x 1 normalised to size 1 is multiplied by 1/4 and becomes 0.5 x 1
  // x 0.25. The extent must not be zero, since it is the divisor below.
  const Real extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
  for (TriCorners& t : tris) {
    for (Vec3& p : t.p) p = (p - centre) * (size / extent);
  }
  return tris;
}

// release() gives up the returned owner's pointer and the shared_ptr takes it over, so there is
// one owner at a time. Shared ownership lets many scene objects, and copies of scenes, use one
// built model.
ModelPtr MakeModel(const std::vector<TriCorners>& tris) { return ModelPtr(ModelFromTriangles(tris).release()); }

// h is half the side: 0.5 gives the unit cube. Corners 0 to 3 lie at z = -h and 4 to 7 at z = h in
// the same order around the square. Each face is two triangles, wound counterclockwise when seen
// from outside.
std::vector<TriCorners> CubeTriangles(Real h) {
  const Vec3 c[8] = {{-h, -h, -h}, {h, -h, -h}, {h, h, -h}, {-h, h, -h},
                     {-h, -h, h},  {h, -h, h},  {h, h, h},  {-h, h, h}};
  const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                            {2, 3, 7}, {2, 7, 6}, {1, 2, 6}, {1, 6, 5}, {0, 4, 7}, {0, 7, 3}};
  std::vector<TriCorners> tris;
  for (const auto& f : faces) tris.push_back(TriCorners{{c[f[0]], c[f[1]], c[f[2]]}});
  return tris;
}

std::vector<TriCorners> CgalTriangles(const std::string& file) {
  const mesh::LoadedMesh mesh = mesh::LoadMesh(std::string(PQP_CGAL_MESHES) + "/" + file);
  // Both arrays of the loaded mesh are flat: three vertex indices per triangle and three
  // coordinates per vertex. For i = 2 and k = 1 the index is read at triangles[7]; if that is
  // vertex 5, its coordinates start at vertices[15].
  std::vector<TriCorners> tris(mesh.triangles.size() / 3);
  for (std::size_t i = 0; i < tris.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      const Real* v = &mesh.vertices[3 * static_cast<std::size_t>(mesh.triangles[3 * i + k])];
      tris[i].p[k] = Vec3{v[0], v[1], v[2]};
    }
  }
  return tris;
}

// PQP_CGAL_MESHES is a string fixed at compile time, and its length says whether the six extra
// files can be loaded. BaseMeshes asks here first, so without them the tests still run, on the two
// shipped meshes.
bool HaveCgal() { return std::strlen(PQP_CGAL_MESHES) > 0; }

// The meshes the random scenes draw from, each normalised to a unit box and kept for the process:
// the shipped bunny and teapot, and, where the package is installed, a few of CGAL's of 1,000 to
// 6,000 triangles, closed and open.
const std::vector<std::vector<TriCorners>>& BaseMeshes() {
  // A function-local static is filled on the first call and its initialisation is thread-safe, so
  // the loading cost is paid once and the returned reference stays good for later calls.
  static const std::vector<std::vector<TriCorners>> meshes = [] {
    std::vector<std::vector<TriCorners>> m;
    m.push_back(Normalised(MeshTriangles(*Shipped().bunny), 1));
    m.push_back(Normalised(MeshTriangles(*Shipped().teapot), 1));
    // The number of meshes decides what a seed means: RandomObjects draws an index into Models(),
    // which has 2 * 3 = 6 entries without these files and 8 * 3 = 24 with them. The same recipe
    // therefore gives different scenes on the two kinds of machine, and adding or reordering a
    // mesh changes them too.
    if (HaveCgal()) {
      for (const char* file : {"pig.off", "anchor.off", "rotor.off", "spool.off", "handle.off", "cactus.off"}) {
        m.push_back(Normalised(CgalTriangles(file), 1));
      }
    }
    return m;
  }();
  return meshes;
}

// Models of every base mesh at a few sizes, built once.
const std::vector<ModelPtr>& Models() {
  static const std::vector<ModelPtr> models = [] {
    std::vector<ModelPtr> m;
    for (const std::vector<TriCorners>& tris : BaseMeshes()) {
      // The base meshes already have a longest side of 1, so this scales them by `size`. The sizes
      // run fastest: indices 0 to 2 are the bunny at 0.1, 0.2 and 0.3, and index 4 is the teapot
      // at 0.2.
      for (const Real size : {0.1, 0.2, 0.3}) m.push_back(MakeModel(Normalised(tris, size)));
    }
    return m;
  }();
  return models;
}

// --- poses ---

Mat3 RandomRotation(std::mt19937& rng) {
  // Four independent normal draws, divided by their length, give a unit quaternion spread evenly
  // over all directions, and so an evenly spread rotation. Uniform draws from a box would favour
  // its corners.
  std::normal_distribution<Real> normal;
  Real q[4];
  Real norm = 0;
  for (Real& c : q) {
    c = normal(rng);
    norm += c * c;
  }
  norm = std::sqrt(norm);
  for (Real& c : q) c /= norm;
  const Real w = q[0], x = q[1], y = q[2], z = q[3];
  // The usual matrix of the unit quaternion (w, x, y, z). (1, 0, 0, 0) gives the identity; w = x =
  // 0.7071 gives a quarter turn about x, with rows (1, 0, 0), (0, 0, -1), (0, 1, 0). The entries
  // form a rotation only because q was normalised first.
  return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
               {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
               {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Pose RandomPose(std::mt19937& rng, Real side) {
  std::uniform_real_distribution<Real> u(-side / 2, side / 2);
  Pose p;
  p.R = RandomRotation(rng);
  // Braces evaluate their elements from left to right, so x, y and z take the draws in a fixed
  // order and a seed gives the same pose whatever the compiler. The rotation is drawn before the
  // shift; swapping the two would change every seeded scene.
  p.T = Vec3{u(rng), u(rng), u(rng)};
  return p;
}

// --- random scenes ---

struct SceneRecipe {
  // Seeds the objects directly and, with 1000 added, the allowed pairs. Tests that need a second
  // scene add their own offset (50, 60 or 70), so it does not repeat the first one's draws.
  unsigned seed;
  int objects;
  Real side;          // of the cube the objects' centres lie in
  bool filters;       // random groups and masks
  bool statics;       // about a third static
  // How many times Allow is called, not how many distinct pairs result: the two drawn ids may be
  // equal, and a pair may be drawn twice.
  int allowed_pairs;  // random allowed pairs
};

// What one Scene::Add call needs, kept outside the scene. The insertion-order test builds this
// list again and reads the original poses from it, using the object id as the index.
struct ObjectRecipe {
  std::string name;
  ModelPtr model;
  ObjectOptions options;
};

// Depends on the recipe and Models() alone, so a second call with the same recipe returns the same
// list. MakeScene adds the entries in order to an empty scene, which makes entry i the object with
// id i.
std::vector<ObjectRecipe> RandomObjects(const SceneRecipe& recipe) {
  std::mt19937 rng(recipe.seed);
  const std::vector<ModelPtr>& models = Models();
  // Both ends of uniform_int_distribution are inclusive, hence the - 1; without it the draw could
  // index one past the last model.
  std::uniform_int_distribution<std::size_t> pick(0, models.size() - 1);
  std::vector<ObjectRecipe> objects;
  for (int i = 0; i < recipe.objects; ++i) {
    ObjectRecipe o;
    o.name = "object " + std::to_string(i);
    o.model = models[pick(rng)];
    o.options.pose = RandomPose(rng, recipe.side);
    if (recipe.filters) {
      // The group is one of the bits 1, 2, 4 and 8, and the mask any subset of those four. Group 2
      // with mask 5 meets group 4 with mask 2, since 2 & 2 and 4 & 5 are both nonzero. A mask of 0
      // turns up too and lets its object meet nothing. The draws happen only under the flag, so
      // switching filters on also changes the objects that follow.
      o.options.filter.group = 1u << (rng() % 4);
      o.options.filter.mask = static_cast<std::uint32_t>(rng() % 16);
    }
    // The && skips the draw when statics is off, so the flag also decides how many numbers each
    // object takes from the generator.
    o.options.is_static = recipe.statics && rng() % 3 == 0;
    objects.push_back(o);
  }
  return objects;
}

Scene MakeScene(const SceneRecipe& recipe) {
  Scene scene;
  for (const ObjectRecipe& o : RandomObjects(recipe)) scene.Add(o.name, o.model, o.options);
  // A generator of its own keeps the allowed pairs from disturbing the object draws: RandomObjects
  // alone still reproduces the objects of this scene, however many pairs are allowed.
  std::mt19937 rng(recipe.seed + 1000);
  for (int k = 0; k < recipe.allowed_pairs; ++k) {
    // Relies on the ids of a new scene running from 0 in Add order. C++ does not fix which of the
    // two arguments is drawn first, but that has no effect, as an allowed pair has no direction.
    scene.Allow(static_cast<ObjectId>(rng() % recipe.objects), static_cast<ObjectId>(rng() % recipe.objects));
  }
  return scene;
}

// The recipes most of the tests loop over. The distance test singles out seed 5 by number and
// expects its closest distance to be above zero, so that row has to stay sparse enough for no
// tested pair to touch.
const SceneRecipe kSceneRecipes[] = {
    {1, 30, 0.8, false, false, 0},  // dense: most objects touch several others
    {2, 40, 1.5, true, true, 10},   // filters, statics and allowed pairs
    {3, 25, 1.0, false, true, 20},  // many allowed pairs
    {4, 60, 3.0, true, false, 0},   // sparse
    {5, 30, 6.0, false, true, 5},   // apart: the closest pair does not touch
};

// --- the all-pairs loop ---

bool Meet(const CollisionFilter& a, const CollisionFilter& b) { return (a.group & b.mask) && (b.group & a.mask); }

// A side of a pair: model and pose.
struct Side {
  // Borrowed, not owned: the scene, or the Models() list for an outside model, keeps the model
  // alive while the pair loop runs.
  const PQP_Model* model;
  Pose pose;
  CollisionFilter filter;
  bool is_static;
};

// Goes through the scene's public accessors, so the expected answers start from the state the
// scene reports for an object and not from its trees. The pose is copied, so a Side does not
// follow later SetPose calls.
Side SideOf(const Scene& scene, ObjectId id) {
  return Side{scene.Model(id).get(), scene.GetPose(id), scene.Filter(id), scene.IsStatic(id)};
}

// Every object pair an all-pairs loop tests within a scene: not both static, filters meet, not allowed.
std::vector<ObjectPair> TestedPairs(const Scene& scene) {
  std::vector<ObjectPair> pairs;
  const std::vector<ObjectId> ids = scene.Objects();
  // With ids in ascending order and j above i, the pairs come out sorted by first and then second
  // id, each once and with the smaller id first. The comparisons depend on that order, and so do
  // the early exits after the first hit. Thirty objects give 30 * 29 / 2 = 435 candidates before
  // the skips.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = i + 1; j < ids.size(); ++j) {
      const ObjectId a = ids[i], b = ids[j];
      if (scene.IsStatic(a) && scene.IsStatic(b)) continue;
      if (!Meet(scene.Filter(a), scene.Filter(b)) || scene.IsAllowed(a, b)) continue;
      pairs.push_back({a, b});
    }
  }
  return pairs;
}

// One pair's answer from the plain two-model query, with no scene involved. An empty result means
// that the two do not touch.
std::vector<ContactPair> PairCollide(const Side& a, const Side& b, CollideMode mode) {
  PQP_CollideResult result;
  CollideRequest request;
  // A limit of 1 leaves one triangle pair per object pair, so in Any and Pairs mode SameContacts
  // demands that the scene report that very triangle pair. Triangles mode passes 0 to collect the
  // whole list.
  request.max_pairs = mode == CollideMode::Triangles ? 0 : 1;
  EXPECT_EQ(QueryCollision(result, a.pose.R, a.pose.T, *a.model, b.pose.R, b.pose.T, *b.model, request),
            ResultCode::Ok);
  // The pairs belong to the local result, so they are copied out before it is destroyed.
  return std::vector<ContactPair>(result.pairs, result.pairs + result.num_pairs);
}

// The expected collision answer over `pairs` (sorted) with sides given by side_of.
template <typename SideOfPair>
std::vector<PairContacts> AllPairsCollide(const std::vector<ObjectPair>& pairs, CollideMode mode,
                                          const SideOfPair& side_of) {
  std::vector<PairContacts> found;
  for (const ObjectPair& p : pairs) {
    // side_of turns ids into models and poses. That lets this one loop serve pairs within a scene,
    // pairs with an outside model, and pairs across two scenes, where the two ids belong to
    // different scenes.
    const auto sides = side_of(p);
    std::vector<ContactPair> tris = PairCollide(sides.first, sides.second, mode);
    if (tris.empty()) continue;
    found.push_back(PairContacts{p, tris});
    // Any mode reports one pair. Because `pairs` is sorted, stopping here makes it the lowest
    // colliding pair, and the scene must return that one and not merely some colliding pair.
    if (mode == CollideMode::Any) break;
  }
  return found;
}

::testing::AssertionResult SameContacts(const SceneCollideResult& actual, const std::vector<PairContacts>& expected) {
  // The flag must agree with the list: colliding is true exactly when at least one pair is
  // expected. Comparing the sizes next lets the loops below index both lists with the same i and
  // k.
  if (actual.colliding != !expected.empty()) return ::testing::AssertionFailure() << "colliding differs";
  if (actual.pairs.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.pairs.size() << " pairs, expected " << expected.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PairContacts& a = actual.pairs[i];
    const PairContacts& e = expected[i];
    if (a.objects.first != e.objects.first || a.objects.second != e.objects.second) {
      return ::testing::AssertionFailure() << "pair " << i << " is (" << a.objects.first << ", " << a.objects.second
                                           << "), expected (" << e.objects.first << ", " << e.objects.second << ")";
    }
    if (a.triangles.size() != e.triangles.size()) {
      return ::testing::AssertionFailure()
             << "pair " << i << ": " << a.triangles.size() << " triangle pairs, expected " << e.triangles.size();
    }
    for (std::size_t k = 0; k < e.triangles.size(); ++k) {
      // Triangle pairs are compared position by position, so the scene must list them in the order
      // the pair query finds them, not only report the same set.
      if (a.triangles[k].first_id != e.triangles[k].first_id || a.triangles[k].second_id != e.triangles[k].second_id) {
        return ::testing::AssertionFailure() << "pair " << i << ": triangle pair " << k << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The pair queries give each closest point in its own model's frame, while scene results hold
// world points. With no rotation and T = (3, 0, 0), the point (0.5, 0, 0) becomes (3.5, 0, 0). The
// outcome is compared bit by bit, so even a rearrangement that only changes the rounding would
// matter.
Vec3 World(const Pose& p, const Vec3& x) { return MxV(p.R, x) + p.T; }

// The clearance counterpart of AllPairsCollide: pairs that are not below the clearance are
// dropped, and the rest keep the sorted order of `pairs`. With first_only the loop ends at the
// lowest pair below the clearance, which need not be the closest one.
template <typename SideOfPair>
std::vector<PairClearance> AllPairsClearance(const std::vector<ObjectPair>& pairs, Real clearance, bool first_only,
                                             const SideOfPair& side_of) {
  std::vector<PairClearance> found;
  for (const ObjectPair& p : pairs) {
    const auto s = side_of(p);
    ClearanceResult r;
    EXPECT_EQ(QueryClearance(r, s.first.pose.R, s.first.pose.T, *s.first.model, s.second.pose.R, s.second.pose.T,
                             *s.second.model, clearance),
              ResultCode::Ok);
    if (!r.below) continue;
    found.push_back(PairClearance{p, r.distance, World(s.first.pose, r.closest1), World(s.second.pose, r.closest2),
                                  r.first_id, r.second_id});
    if (first_only) break;
  }
  return found;
}

::testing::AssertionResult SameClearance(const SceneClearanceResult& actual,
                                         const std::vector<PairClearance>& expected) {
  if (actual.below != !expected.empty()) return ::testing::AssertionFailure() << "below differs";
  if (actual.pairs.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.pairs.size() << " pairs, expected " << expected.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PairClearance& a = actual.pairs[i];
    const PairClearance& e = expected[i];
    // memcmp asks for the same bits, which is stricter than ==: 0.0 and -0.0 compare equal as
    // numbers but fail here. The scene is expected to run the same pair query on the same input,
    // so no tolerance is needed.
    if (a.objects.first != e.objects.first || a.objects.second != e.objects.second || a.first_id != e.first_id ||
        a.second_id != e.second_id || std::memcmp(&a.distance, &e.distance, sizeof(Real)) != 0) {
      return ::testing::AssertionFailure() << "pair " << i << " differs";
    }
    auto same = ExpectSameBits(a.closest_first, e.closest_first);
    if (!same) return same << " (pair " << i << ", first point)";
    same = ExpectSameBits(a.closest_second, e.closest_second);
    if (!same) return same << " (pair " << i << ", second point)";
  }
  return ::testing::AssertionSuccess();
}

// Each pair's cold-start distance query, as a fresh SceneDistanceCache runs it.
template <typename SideOfPair>
PairDistance PairMeasure(const ObjectPair& p, const SideOfPair& side_of) {
  const auto s = side_of(p);
  PQP_DistanceReport report;
  // A new cache for each pair gives the query no earlier triangles to start from. A warm start
  // could settle on another, equally close triangle pair and so change the ids and points that
  // SameDistance compares.
  DistanceCache cache;
  EXPECT_EQ(QueryDistance(report, s.first.pose.R, s.first.pose.T, *s.first.model, s.second.pose.R, s.second.pose.T,
                          *s.second.model, DistanceRequest(0, 0), cache),
            ResultCode::Ok);
  PairDistance d;
  d.objects = p;
  d.distance = report.distance;
  d.closest_first = World(s.first.pose, report.closest1);
  d.closest_second = World(s.second.pose, report.closest2);
  // The cache holds positions in tri_array, while the results carry the ids the triangles were
  // given, so each position is looked up. A NaN distance has no closest triangles; the ids then
  // keep the defaults of PairDistance, and the scene's result must show the same.
  if (!std::isnan(report.distance)) {
    d.first_id = s.first.model->tri_array[cache.first_tri].id;
    d.second_id = s.second.model->tri_array[cache.second_tri].id;
  }
  return d;
}

::testing::AssertionResult SameDistance(const PairDistance& a, const PairDistance& e) {
  if (a.objects.first != e.objects.first || a.objects.second != e.objects.second) {
    return ::testing::AssertionFailure() << "pair (" << a.objects.first << ", " << a.objects.second << "), expected ("
                                         << e.objects.first << ", " << e.objects.second << ")";
  }
  // Two NaNs count as equal even when their bits differ, since a NaN can carry different sign and
  // payload bits. Any other distance must match to the bit.
  if (std::memcmp(&a.distance, &e.distance, sizeof(Real)) != 0 && !(std::isnan(a.distance) && std::isnan(e.distance))) {
    return ::testing::AssertionFailure() << "distance " << a.distance << ", expected " << e.distance;
  }
  if (a.first_id != e.first_id || a.second_id != e.second_id)
    return ::testing::AssertionFailure() << "triangles differ";
  // The ids have been compared by now. Closest points mean nothing for a NaN distance, so they are
  // left out of the comparison.
  if (std::isnan(e.distance)) return ::testing::AssertionSuccess();
  auto same = ExpectSameBits(a.closest_first, e.closest_first);
  if (!same) return same << " (first point)";
  return ExpectSameBits(a.closest_second, e.closest_second);
}

// The expected MinDistance: every pair measured; the closest by (distance, pair).
template <typename SideOfPair>
void CheckMinDistance(const std::vector<ObjectPair>& pairs, Real max_distance, const SideOfPair& side_of,
                      const SceneDistanceResult& closest_only, const SceneDistanceResult& every) {
  // Checks two scene answers against one pass over the pairs: closest_only comes from a query for
  // the closest pair, `every` from a query that also lists the pairs within the limit. Both must
  // name the same closest pair, and only the second may fill its list.
  std::vector<PairDistance> within;
  bool found = false;
  PairDistance best;
  for (const ObjectPair& p : pairs) {
    const PairDistance d = PairMeasure(p, side_of);
    // NaN fails every comparison, so `<=` alone would drop those pairs. They are expected in the
    // list only when no limit is set: with max_distance 0.05 a NaN pair is left out, with infinity
    // it is kept.
    if (d.distance <= max_distance || (std::isinf(max_distance) && std::isnan(d.distance))) within.push_back(d);
    // The strict `<` keeps the earlier pair on a tie. For distances 0.3, 0.1 and 0.1 the second
    // pair wins, which is the lowest by (distance, pair) because the pairs are sorted. A NaN
    // distance fails the first test and can never become the best.
    if (d.distance <= max_distance && (!found || d.distance < best.distance)) {
      found = true;
      best = d;
    }
  }
  // ASSERT_ leaves only this function, so the calling test goes on with its next case. It is
  // needed here because `closest` is compared only when found, and the size check further down
  // guards the indexing.
  ASSERT_EQ(closest_only.found, found);
  ASSERT_EQ(every.found, found);
  if (found) {
    EXPECT_TRUE(SameDistance(closest_only.closest, best));
    EXPECT_TRUE(SameDistance(every.closest, best));
  }
  EXPECT_TRUE(closest_only.pairs.empty());
  ASSERT_EQ(every.pairs.size(), within.size());
  for (std::size_t i = 0; i < within.size(); ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    EXPECT_TRUE(SameDistance(every.pairs[i], within[i]));
  }
}

::testing::AssertionResult SameDistances(const SceneDistanceResult& a, const SceneDistanceResult& b) {
  if (a.found != b.found || a.pairs.size() != b.pairs.size()) return ::testing::AssertionFailure() << "sizes differ";
  if (a.found) {
    auto same = SameDistance(a.closest, b.closest);
    if (!same) return same << " (closest)";
  }
  for (std::size_t i = 0; i < a.pairs.size(); ++i) {
    auto same = SameDistance(a.pairs[i], b.pairs[i]);
    if (!same) return same << " (pair " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

const CollideMode kModes[] = {CollideMode::Any, CollideMode::Pairs, CollideMode::Triangles};

// --- tests ---

TEST(SceneCollide, EveryModeMatchesTheAllPairsLoop) {
  // Counts scene and mode combinations, 5 * 3 = 15 in all. A scene that collides adds 3, so the
  // floor of 6 stands for two colliding scenes.
  int colliding_scenes = 0;
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    for (const CollideMode mode : kModes) {
      SCOPED_TRACE(static_cast<int>(mode));
      const SceneCollideResult result = scene.Collide(mode);
      EXPECT_TRUE(SameContacts(result, AllPairsCollide(pairs, mode, [&](const ObjectPair& p) {
                                 return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second));
                               })));
      // The loop's pairs already respect filters, statics and allowed pairs, so the broad phase
      // can only take some away. A higher count would mean the scene tested a pair it had to skip,
      // or one pair twice.
      EXPECT_LE(result.pairs_tested, static_cast<std::int64_t>(pairs.size()));
      colliding_scenes += result.colliding;
    }
  }
  EXPECT_GE(colliding_scenes, 6) << "the scenes should mostly collide, or the loop compares empty lists";
}

// Tries three random outside models per scene, then a second scene. In both cases the expected
// pairs are chosen by the filters alone: static flags and allowed pairs apply within one scene, so
// the loops here do not consult them.
TEST(SceneCollide, OutsideModelAndOtherSceneMatchTheAllPairsLoop) {
  std::mt19937 rng(7);
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    // The second scene gets statics and 5 allowed pairs although the expected answer ignores both.
    // If Collide applied either across scenes, pairs would go missing.
    const Scene other = MakeScene(SceneRecipe{recipe.seed + 50, 15, recipe.side, recipe.filters, recipe.statics, 5});
    const std::vector<ObjectId> ids = scene.Objects();
    for (int k = 0; k < 3; ++k) {
      const ModelPtr& model = Models()[rng() % Models().size()];
      const Pose pose = RandomPose(rng, recipe.side);
      const CollisionFilter filter{1u << (rng() % 4), recipe.filters ? static_cast<std::uint32_t>(rng() % 16) : ~0u};
      std::vector<ObjectPair> pairs;
      for (const ObjectId id : ids) {
        // The outside model takes the first place under the id kOutside, with the scene's ids
        // ascending in the second, so this list has the fixed order as well.
        if (Meet(filter, scene.Filter(id))) pairs.push_back({kOutside, id});
      }
      const Side outside{model.get(), pose, filter, false};
      for (const CollideMode mode : kModes) {
        EXPECT_TRUE(SameContacts(scene.Collide(*model, pose, mode, filter),
                                 AllPairsCollide(pairs, mode, [&](const ObjectPair& p) {
                                   // p.first is kOutside here, which no scene object has, and
                                   // asking the scene about it would throw. The outside side is
                                   // therefore captured and only p.second is looked up.
                                   return std::make_pair(outside, SideOf(scene, p.second));
                                 })));
      }
    }
    // Every object of one scene against every object of the other, ordered by first id and then
    // second. The ids come from separate scenes, so equal numbers form a valid pair and there is
    // no j > i restriction.
    std::vector<ObjectPair> across;
    for (const ObjectId a : ids) {
      for (const ObjectId b : other.Objects()) {
        if (Meet(scene.Filter(a), other.Filter(b))) across.push_back({a, b});
      }
    }
    for (const CollideMode mode : kModes) {
      EXPECT_TRUE(SameContacts(scene.Collide(other, mode), AllPairsCollide(across, mode, [&](const ObjectPair& p) {
                                 return std::make_pair(SideOf(scene, p.first), SideOf(other, p.second));
                               })));
    }
  }
}

TEST(SceneClearance, MatchesTheAllPairsLoop) {
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    auto sides = [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); };
    // At 0.0 the list should hold the pairs that touch, while 0.01 and 0.1 also bring in near
    // misses, whose boxes may overlap only once the broad phase allows for the clearance.
    for (const Real clearance : {0.0, 0.01, 0.1}) {
      for (const bool first_only : {false, true}) {
        SCOPED_TRACE("clearance " + std::to_string(clearance) + (first_only ? " first" : " all"));
        EXPECT_TRUE(SameClearance(scene.Clearance(clearance, first_only),
                                  AllPairsClearance(pairs, clearance, first_only, sides)));
      }
    }
  }
}

// The same two expected lists as in the collision test, now with clearances. As there, only the
// filters choose the pairs.
TEST(SceneClearance, OutsideModelAndOtherSceneMatchTheAllPairsLoop) {
  std::mt19937 rng(13);
  int below = 0;
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    const Scene other = MakeScene(SceneRecipe{recipe.seed + 70, 15, recipe.side, recipe.filters, recipe.statics, 0});
    const ModelPtr& model = Models()[rng() % Models().size()];
    const Pose pose = RandomPose(rng, recipe.side);
    const CollisionFilter filter{1u << (rng() % 4), recipe.filters ? static_cast<std::uint32_t>(rng() % 16) : ~0u};
    std::vector<ObjectPair> outside_pairs, across;
    for (const ObjectId id : scene.Objects()) {
      if (Meet(filter, scene.Filter(id))) outside_pairs.push_back({kOutside, id});
      for (const ObjectId b : other.Objects()) {
        if (Meet(scene.Filter(id), other.Filter(b))) across.push_back({id, b});
      }
    }
    const Side outside{model.get(), pose, filter, false};
    auto outside_sides = [&](const ObjectPair& p) { return std::make_pair(outside, SideOf(scene, p.second)); };
    auto across_sides = [&](const ObjectPair& p) {
      return std::make_pair(SideOf(scene, p.first), SideOf(other, p.second));
    };
    for (const Real clearance : {0.0, 0.05}) {
      for (const bool first_only : {false, true}) {
        SCOPED_TRACE("clearance " + std::to_string(clearance) + (first_only ? " first" : " all"));
        const SceneClearanceResult r = scene.Clearance(*model, pose, clearance, first_only, filter);
        EXPECT_TRUE(SameClearance(r, AllPairsClearance(outside_pairs, clearance, first_only, outside_sides)));
        const SceneClearanceResult a = scene.Clearance(other, clearance, first_only);
        EXPECT_TRUE(SameClearance(a, AllPairsClearance(across, clearance, first_only, across_sides)));
        // Adds 0, 1 or 2 per step, over 5 scenes, 2 clearances and 2 first_only settings: at most
        // 40. The floor of 8 keeps the test from passing on empty answers.
        below += r.below + a.below;
      }
    }
  }
  EXPECT_GE(below, 8) << "the loop should not compare empty lists only";
}

TEST(SceneDistance, ClosestAndEveryPairMatchTheAllPairsLoop) {
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    auto sides = [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); };
    // Infinity lists every tested pair, 0.05 cuts the list to near ones, and 0.0 leaves the pairs
    // whose distance is exactly zero, because the limit itself is included.
    for (const Real max_distance : {kInf, 0.05, 0.0}) {
      SCOPED_TRACE("max_distance " + std::to_string(max_distance));
      // One cache each, so the second query does not start from triangles the first one left. Both
      // are then cold, like the pair queries they are compared with.
      SceneDistanceCache cache_a, cache_b;
      const SceneDistanceResult closest = scene.MinDistance(max_distance, false, cache_a);
      const SceneDistanceResult every = scene.MinDistance(max_distance, true, cache_b);
      CheckMinDistance(pairs, max_distance, sides, closest, every);
      if (std::isinf(max_distance)) {
        // When only the closest pair is wanted, a pair whose box bound exceeds the best distance
        // so far need not be measured. The query that lists every pair has no such way out, so its
        // count must be higher.
        EXPECT_LT(closest.pairs_tested, every.pairs_tested) << "the bound should spare some pairs";
        if (recipe.seed == 5) {
          EXPECT_GT(closest.closest.distance, 0) << "this scene's objects lie apart";
        }
      }
    }
  }
}

TEST(SceneDistance, OutsideModelAndOtherSceneMatchTheAllPairsLoop) {
  std::mt19937 rng(17);
  int apart = 0;
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    const Scene other = MakeScene(SceneRecipe{recipe.seed + 60, 12, recipe.side, recipe.filters, recipe.statics, 0});
    const ModelPtr& model = Models()[rng() % Models().size()];
    const Pose pose = RandomPose(rng, recipe.side);
    const CollisionFilter filter{1u << (rng() % 4), recipe.filters ? static_cast<std::uint32_t>(rng() % 16) : ~0u};
    std::vector<ObjectPair> outside_pairs, across;
    for (const ObjectId id : scene.Objects()) {
      if (Meet(filter, scene.Filter(id))) outside_pairs.push_back({kOutside, id});
      for (const ObjectId b : other.Objects()) {
        if (Meet(scene.Filter(id), other.Filter(b))) across.push_back({id, b});
      }
    }
    const Side outside{model.get(), pose, filter, false};
    auto outside_sides = [&](const ObjectPair& p) { return std::make_pair(outside, SideOf(scene, p.second)); };
    auto across_sides = [&](const ObjectPair& p) {
      return std::make_pair(SideOf(scene, p.first), SideOf(other, p.second));
    };
    for (const Real max_distance : {kInf, 0.1}) {
      SCOPED_TRACE("max_distance " + std::to_string(max_distance));
      // This one cache goes through all four queries of a limit: the outside model twice, then the
      // other scene twice. What an earlier query stored must not leak into a later answer, which
      // is still compared with cold pair queries.
      SceneDistanceCache cache;
      const SceneDistanceResult closest = scene.MinDistance(*model, pose, max_distance, false, cache, filter);
      CheckMinDistance(outside_pairs, max_distance, outside_sides, closest,
                       scene.MinDistance(*model, pose, max_distance, true, cache, filter));
      const SceneDistanceResult across_closest = scene.MinDistance(other, max_distance, false, cache);
      CheckMinDistance(across, max_distance, across_sides, across_closest,
                       scene.MinDistance(other, max_distance, true, cache));
      // At most 5 * 2 * 2 = 20. When the closest pair touches, its distance is 0 and shows little
      // about the search, so some closest pairs must lie apart.
      apart += closest.found && closest.closest.distance > 0;
      apart += across_closest.found && across_closest.closest.distance > 0;
    }
  }
  EXPECT_GE(apart, 4) << "closest pairs that do not touch exercise the bound";
}

// Thin rods at random orientations: their world boxes are far larger than they are, so the order of
// the box bounds is a poor guess at the order of the distances, and a search that stops too early,
// or trusts a bound that is not one, misses the closest pair.
TEST(SceneDistance, ThinRodsWhoseBoxesMislead) {
  // The unit cube squeezed to 1 x 0.01 x 0.01. Turned by 45 degrees about z, such a rod has a
  // world box of about 0.71 x 0.71 x 0.01, nearly all of it empty.
  std::vector<TriCorners> rod = CubeTriangles(0.5);
  for (TriCorners& t : rod) {
    for (Vec3& p : t.p) p = Vec3{p.x * 1.0, p.y * 0.01, p.z * 0.01};
  }
  const ModelPtr model = MakeModel(rod);
  int bound_misleads = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Scene scene;
    for (int i = 0; i < 25; ++i) {
      ObjectOptions o;
      o.pose = RandomPose(rng, 6.0);
      scene.Add("rod " + std::to_string(i), model, o);
    }
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    auto sides = [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); };
    for (const Real max_distance : {kInf, 0.5}) {
      SceneDistanceCache a, b;
      const SceneDistanceResult closest = scene.MinDistance(max_distance, false, a);
      CheckMinDistance(pairs, max_distance, sides, closest, scene.MinDistance(max_distance, true, b));
    }
    // Whether the pair with the smallest box bound is not the closest pair: the case this test is for.
    SceneDistanceCache cache;
    // Infinity with every pair requested gives a list of all 25 * 24 / 2 = 300 pairs, so
    // smallest_bound can index it and each box bound stands beside its true distance.
    const SceneDistanceResult every = scene.MinDistance(kInf, true, cache);
    std::size_t smallest_bound = 0;
    Real best_bound = kInf;
    for (std::size_t i = 0; i < every.pairs.size(); ++i) {
      const ObjectPair p = every.pairs[i].objects;
      const Real bound =
          detail::BoxDistance(detail::WorldBox(*model, scene.GetPose(p.first).R, scene.GetPose(p.first).T),
                              detail::WorldBox(*model, scene.GetPose(p.second).R, scene.GetPose(p.second).T));
      if (bound < best_bound) {
        best_bound = bound;
        smallest_bound = i;
      }
    }
    // Adds 1 when the pair with the nearest boxes is farther apart than the true closest pair. A
    // search that trusted the bound's order would answer wrongly on that seed. At least 5 of the
    // 20 seeds must be like this for the test to mean anything.
    bound_misleads += every.pairs[smallest_bound].distance > every.closest.distance;
  }
  EXPECT_GE(bound_misleads, 5);
}

// The obstacles' tree is rebuilt in bulk every few dozen static objects that come, go or move: a
// rebuild that lost a leaf, kept a stale box, or left an object holding its old leaf's handle (so the
// next SetPose or Remove rewrites another object's leaf) makes pairs go missing or appear here. The
// moving objects keep their static neighbours between steps: the phases where only static objects
// change, and those where the moving ones then step a little (their leaves unmoved) or jump, catch
// neighbours kept after the static objects around them changed.
TEST(SceneCollide, StaticObjectsComingGoingAndMovingMatchTheAllPairsLoop) {
  // With about one object in three static, 240 objects give around 80 static ones, enough for the
  // check below that asks for more than 64.
  const SceneRecipe recipe{41, 240, 3.0, false, true, 10};
  Scene scene = MakeScene(recipe);
  std::mt19937 rng(recipe.seed);
  std::size_t colliding = 0;
  // Rebuilds the expected pairs from the scene's present state in each phase. It runs two queries,
  // since the clearance one also reaches pairs that do not touch and so covers a wider
  // neighbourhood.
  auto check = [&](const char* phase) {
    SCOPED_TRACE(phase);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    auto sides = [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); };
    const SceneCollideResult result = scene.Collide(CollideMode::Pairs);
    EXPECT_TRUE(SameContacts(result, AllPairsCollide(pairs, CollideMode::Pairs, sides)));
    EXPECT_TRUE(SameClearance(scene.Clearance(0.05), AllPairsClearance(pairs, 0.05, false, sides)));
    colliding += result.pairs.size();
  };
  std::vector<ObjectId> statics;
  for (const ObjectId id : scene.Objects()) {
    if (scene.IsStatic(id)) statics.push_back(id);
  }
  ASSERT_GT(statics.size(), 64u) << "enough static objects for the tree to be rebuilt";
  check("built");
  // The three strides over `statics` never overlap: positions 0, 3, 6... are removed here, 1, 4,
  // 7... are moved now and again later, and 2, 5, 8... are removed in the later phase. The list
  // itself is never updated, so mixing the strides would pass a removed id to SetPose or Remove,
  // which throw.
  for (std::size_t i = 0; i < statics.size(); i += 3) scene.Remove(statics[i]);
  check("a third of the static objects removed");
  for (std::size_t i = 1; i < statics.size(); i += 3) scene.SetPose(statics[i], RandomPose(rng, recipe.side));
  check("a third of the static objects moved");
  const std::vector<ModelPtr>& models = Models();
  for (int i = 0; i < 80; ++i) {
    ObjectOptions o;
    o.pose = RandomPose(rng, recipe.side);
    o.is_static = true;
    scene.Add("late static " + std::to_string(i), models[static_cast<std::size_t>(i) % models.size()], o);
  }
  check("more static objects added");
  for (std::size_t i = 2; i < statics.size(); i += 3) scene.Remove(statics[i]);
  for (std::size_t i = 1; i < statics.size(); i += 3) scene.SetPose(statics[i], RandomPose(rng, recipe.side));
  check("removed and moved again");
  const std::vector<ObjectId> moving = scene.MovingObjects();
  ASSERT_GT(moving.size(), 100u);
  // Each step is 1e-4 per axis, tiny beside models of size 0.1 to 0.3, so the leaves of the moving
  // objects should stay as they are. What an object remembers about its static neighbours is then
  // all that could be out of date.
  auto step_all = [&] {
    for (const ObjectId id : moving) {
      Pose p = scene.GetPose(id);
      p.T = p.T + Vec3{1e-4, -1e-4, 1e-4};
      scene.SetPose(id, p);
    }
  };
  step_all();
  check("the moving objects stepped");
  // statics.size() only sets how many are added here, one for every third entry; no id is read
  // from the list. Each new static takes the exact pose of a moving object, so it appears right
  // among neighbours remembered from before.
  for (std::size_t i = 0; i < statics.size(); i += 3) {
    ObjectOptions o;
    o.pose = scene.GetPose(moving[i % moving.size()]);
    o.is_static = true;
    scene.Add("static on a moving one " + std::to_string(i), models[i % models.size()], o);
  }
  check("static objects added on moving ones");
  step_all();
  check("the moving objects stepped again");
  for (std::size_t i = 0; i < moving.size(); i += 2) scene.SetPose(moving[i], RandomPose(rng, recipe.side));
  check("half the moving objects jumped");
  EXPECT_GT(colliding, 20u) << "the phases should find colliding pairs, or they compare empty lists";
}

// A second query with the cache the first one left behind starts each pair query from that pair's
// closest triangles and must find the same closest pair and distance.
TEST(SceneDistance, AWarmCacheGivesTheSameAnswer) {
  for (const SceneRecipe& recipe : kSceneRecipes) {
    SCOPED_TRACE("seed " + std::to_string(recipe.seed));
    const Scene scene = MakeScene(recipe);
    SceneDistanceCache cache;
    // The first call fills the cache and the second starts from it. Only the pairs and distances
    // are compared below, not triangles or points, because a warm start may end on another
    // triangle pair at the same distance.
    const SceneDistanceResult cold = scene.MinDistance(kInf, true, cache);
    const SceneDistanceResult warm = scene.MinDistance(kInf, true, cache);
    ASSERT_EQ(cold.pairs.size(), warm.pairs.size());
    EXPECT_EQ(cold.closest.objects.first, warm.closest.objects.first);
    EXPECT_EQ(cold.closest.objects.second, warm.closest.objects.second);
    EXPECT_EQ(cold.closest.distance, warm.closest.distance);
    for (std::size_t i = 0; i < cold.pairs.size(); ++i) {
      // NaN is not equal to itself, so EXPECT_EQ would fail on two matching NaN distances.
      if (std::isnan(cold.pairs[i].distance)) continue;
      EXPECT_EQ(cold.pairs[i].distance, warm.pairs[i].distance) << "pair " << i;
    }
    // Copied before Clear, so the copy is still warm while the original becomes cold. The cleared
    // cache must reproduce the first answer to the bit, points and triangles included; the warm
    // copy only has to give the same closest distance.
    SceneDistanceCache copy = cache;
    cache.Clear();
    EXPECT_TRUE(SameDistances(scene.MinDistance(kInf, true, cache), cold)) << "a cleared cache is a cold one";
    EXPECT_EQ(scene.MinDistance(kInf, false, copy).closest.distance, cold.closest.distance);
  }
}

// --- the fixed order: insertion order and thread count change nothing ---

// The broad phase's trees take the objects in the order their poses are first set; the ids stay those
// of the Add order, so every answer must be the same to the bit.
TEST(SceneOrder, AnswersAreTheSameOverTenInsertionOrders) {
  const SceneRecipe recipe{21, 40, 0.9, false, true, 10};
  const Scene reference = MakeScene(recipe);
  const SceneCollideResult collide = reference.Collide(CollideMode::Triangles);
  const SceneClearanceResult clearance = reference.Clearance(0.02);
  SceneDistanceCache cache;
  const SceneDistanceResult distance = reference.MinDistance(0.1, true, cache);
  ASSERT_TRUE(collide.colliding);
  // More pairs lie within 0.1 than collide, so the distance answers cover pairs that do not touch
  // as well. Otherwise they would add little to the collision check.
  ASSERT_GT(distance.pairs.size(), collide.pairs.size());
  std::mt19937 rng(3);
  const std::vector<ObjectRecipe> objects = RandomObjects(recipe);
  for (int order = 0; order < 10; ++order) {
    SCOPED_TRACE("order " + std::to_string(order));
    Scene scene = reference;  // the same objects, filters and allowed pairs, ids and poses
    // Every object first goes to a pose that is not finite, where it can collide with nothing. The
    // shuffled loop then sets the real poses one at a time, so the trees take the objects in a new
    // order while ids, filters and allowed pairs stay as copied.
    Pose nowhere;
    nowhere.T = Vec3{kNaN, 0, 0};
    for (const ObjectId id : scene.Objects()) scene.SetPose(id, nowhere);
    std::vector<ObjectId> ids = scene.Objects();
    std::shuffle(ids.begin(), ids.end(), rng);
    for (const ObjectId id : ids) scene.SetPose(id, objects[id].options.pose);
    // Some objects wander off and come back, so their leaves sit elsewhere in the tree.
    for (int k = 0; k < 10; ++k) {
      const ObjectId id = ids[static_cast<std::size_t>(k)];
      Pose away = objects[id].options.pose;
      away.T = away.T + Vec3{5, 5, 5};
      scene.SetPose(id, away);
      scene.SetPose(id, objects[id].options.pose);
    }
    EXPECT_TRUE(SameContacts(scene.Collide(CollideMode::Triangles), collide.pairs));
    EXPECT_TRUE(SameClearance(scene.Clearance(0.02), clearance.pairs));
    SceneDistanceCache fresh;
    EXPECT_TRUE(SameDistances(scene.MinDistance(0.1, true, fresh), distance));
    // The box pairs are counted before any triangle test, so the count may depend neither on the
    // shape of the tree nor on the mode. That is why a Pairs query can be held against the
    // Triangles query of the reference.
    EXPECT_EQ(scene.Collide(CollideMode::Pairs).broad_phase_pairs, collide.broad_phase_pairs);
  }
}

// A scene whose moving objects take random poses state by state; some states put an object at a pose
// that is not finite.
struct StateScene {
  Scene scene;
  std::vector<ObjectId> moving;
  // One flat array, state after state, with one pose per moving object in the order of `moving`.
  // Object j of state i is at i * moving.size() + j; CollideStates reads it in this layout. With
  // 27 moving objects, state 2 starts at index 54.
  std::vector<Pose> states;
  std::size_t count;
};

StateScene MakeStateScene(unsigned seed, std::size_t count) {
  StateScene s{MakeScene(SceneRecipe{seed, 40, 1.2, true, true, 10}), {}, {}, count};
  s.moving = s.scene.MovingObjects();
  std::mt19937 rng(seed + 77);
  for (std::size_t i = 0; i < count * s.moving.size(); ++i) {
    Pose p = RandomPose(rng, 1.2);
    // About one pose in 50 gets a single NaN in its rotation. That object should collide with
    // nothing while the rest of its state is still answered.
    if (rng() % 50 == 0) p.R[1][1] = kNaN;
    s.states.push_back(p);
  }
  return s;
}

TEST(SceneStates, EachStateIsTheSceneCollideAtThatStateAtEveryThreadCount) {
  for (const unsigned seed : {31u, 32u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const StateScene s = MakeStateScene(seed, 60);
    ASSERT_GT(s.moving.size(), 10u);
    std::vector<SceneStateAnswer> one(s.count);
    // The answers of a single thread are checked against Scene::Collide first and then serve as
    // the reference for the other thread counts.
    ASSERT_EQ(s.scene.CollideStates(s.states.data(), s.count, one.data(), BatchOptions(1)), ResultCode::Ok);
    // The scene is const, so the states are applied to a copy. Its static objects, filters and
    // allowed pairs are the same; only the moving poses change from one state to the next.
    Scene moved = s.scene;
    int colliding = 0, free = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      moved.SetPoses(s.moving.data(), s.states.data() + i * s.moving.size(), s.moving.size());
      const SceneCollideResult expected = moved.Collide(CollideMode::Any);
      ASSERT_EQ(one[i].colliding, expected.colliding) << "state " << i;
      if (expected.colliding) {
        EXPECT_EQ(one[i].first_pair.first, expected.pairs[0].objects.first) << "state " << i;
        EXPECT_EQ(one[i].first_pair.second, expected.pairs[0].objects.second) << "state " << i;
        ++colliding;
      } else {
        // A free state must say so explicitly, with kOutside in both places, and not leave the ids
        // of some other state there.
        EXPECT_EQ(one[i].first_pair.first, kOutside);
        EXPECT_EQ(one[i].first_pair.second, kOutside);
        ++free;
      }
    }
    EXPECT_GT(colliding, 0);
    EXPECT_GT(free, 0);
    // 0 means one thread for every core. The first pair is compared as well as the flag: workers
    // that stopped at whichever hit came first would get the flag right and the pair wrong.
    for (const int threads : {4, 0}) {
      std::vector<SceneStateAnswer> many(s.count);
      ASSERT_EQ(s.scene.CollideStates(s.states.data(), s.count, many.data(), BatchOptions(threads)), ResultCode::Ok);
      for (std::size_t i = 0; i < s.count; ++i) {
        EXPECT_EQ(many[i].colliding, one[i].colliding) << "threads " << threads << ", state " << i;
        EXPECT_EQ(many[i].first_pair.first, one[i].first_pair.first);
        EXPECT_EQ(many[i].first_pair.second, one[i].first_pair.second);
      }
    }
  }
}

// The robot-among-obstacles workload of the benchmark: its states' answers come from its own
// all-pairs loop, so the scene's broad phase and filters meet an oracle they share no code with.
TEST(SceneStates, WorkloadStatesMatchTheAllPairsLoop) {
  const SceneWorkload workload;
  StateSet states = workload.MakeStates(StateKind::Random, 600, 5);
  for (const StateKind kind : {StateKind::Free, StateKind::Colliding}) {
    const StateSet more = workload.MakeStates(kind, 200, 6);
    // Poses and labels are parallel lists, so both are extended in the same order; appending to
    // one alone would shift every later label. The sum is 600 + 200 + 200 = 1000 states.
    states.poses.insert(states.poses.end(), more.poses.begin(), more.poses.end());
    states.colliding.insert(states.colliding.end(), more.colliding.begin(), more.colliding.end());
  }
  ASSERT_EQ(states.Size(), 1000u);
  const Scene scene = workload.BuildScene(states.State(0));
  // CollideStates takes one pose per moving object, so a state must hold exactly as many poses as
  // the scene has moving objects. With a different count every state after the first would be read
  // from the wrong offset.
  ASSERT_EQ(scene.MovingObjects().size(), states.links);
  std::vector<SceneStateAnswer> answers[3];
  const int thread_counts[3] = {1, 4, 0};
  for (int t = 0; t < 3; ++t) {
    answers[t].resize(states.Size());
    ASSERT_EQ(
        scene.CollideStates(states.poses.data(), states.Size(), answers[t].data(), BatchOptions(thread_counts[t])),
        ResultCode::Ok);
  }
  std::size_t colliding = 0;
  for (std::size_t i = 0; i < states.Size(); ++i) {
    ASSERT_EQ(answers[0][i].colliding, states.colliding[i] != 0) << "state " << i;
    colliding += states.colliding[i];
    for (int t = 1; t < 3; ++t) {
      ASSERT_EQ(answers[t][i].colliding, answers[0][i].colliding) << "threads " << thread_counts[t] << ", state " << i;
      ASSERT_EQ(answers[t][i].first_pair.first, answers[0][i].first_pair.first);
      ASSERT_EQ(answers[t][i].first_pair.second, answers[0][i].first_pair.second);
    }
    // The first pair against the oracle's list, on every tenth state (the full list costs a pass).
    if (i % 10 == 0 && answers[0][i].colliding) {
      const std::vector<ObjectPair> pairs = workload.CollidingPairsAllPairs(states.State(i));
      ASSERT_FALSE(pairs.empty());
      EXPECT_EQ(answers[0][i].first_pair.first, pairs[0].first) << "state " << i;
      EXPECT_EQ(answers[0][i].first_pair.second, pairs[0].second) << "state " << i;
    }
  }
  // The two bounds follow from the mix: the 200 states drawn as colliding set the floor, and the
  // 200 drawn as free leave at most 800. The 600 random states may fall either way.
  EXPECT_GE(colliding, 200u);
  EXPECT_LE(colliding, 800u);
}

// Queries only read the scene: run at once on one const scene, each with its own cache, every one
// gives the answer it gives alone. (Also run under ThreadSanitizer.)
TEST(SceneThreads, QueriesAtOnceOnOneSceneGiveTheirSingleAnswers) {
  const StateScene s = MakeStateScene(41, 20);
  const Scene& scene = s.scene;
  SceneDistanceCache alone_cache;
  const SceneCollideResult collide = scene.Collide(CollideMode::Pairs);
  const SceneClearanceResult clearance = scene.Clearance(0.01);
  const SceneDistanceResult distance = scene.MinDistance(kInf, false, alone_cache);
  std::vector<SceneStateAnswer> states(s.count);
  ASSERT_EQ(scene.CollideStates(s.states.data(), s.count, states.data(), BatchOptions(1)), ResultCode::Ok);
  std::vector<std::thread> threads;
  // Each thread adds to its own element and the main thread reads them only after join, so no lock
  // is needed. The elements are ints because vector<bool> packs several flags into one byte, which
  // the threads would then share.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // MinDistance writes to the cache it is given, so sharing one would be a data race even
      // though the scene is only read. It lives through the three rounds, so the later ones start
      // warm.
      SceneDistanceCache cache;
      for (int round = 0; round < 3; ++round) {
        failures[t] += !SameContacts(scene.Collide(CollideMode::Pairs), collide.pairs);
        failures[t] += !SameClearance(scene.Clearance(0.01), clearance.pairs);
        const SceneDistanceResult d = scene.MinDistance(kInf, false, cache);
        failures[t] += !SameDistance(d.closest, distance.closest);
        std::vector<SceneStateAnswer> mine(s.count);
        scene.CollideStates(s.states.data(), s.count, mine.data(), BatchOptions(1));
        for (std::size_t i = 0; i < s.count; ++i) {
          // The assignment binds last, so the whole || expression adds 0 or 1 for each state that
          // differs in any of the three values.
          failures[t] += mine[i].colliding != states[i].colliding ||
                         mine[i].first_pair.first != states[i].first_pair.first ||
                         mine[i].first_pair.second != states[i].first_pair.second;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// --- bad input and edge cases ---

const ModelPtr& Cube() {
  // A unit cube centred on the origin and shared by the tests below. At the default rotation two
  // of them shifted along one axis touch while their centres are at most 1 apart, which makes the
  // expected pairs easy to work out by hand.
  static const ModelPtr cube = MakeModel(CubeTriangles(0.5));
  return cube;
}

ObjectOptions At(Real x, Real y = 0, Real z = 0, bool is_static = false) {
  ObjectOptions o;
  o.pose.T = Vec3{x, y, z};
  o.is_static = is_static;
  return o;
}

template <typename F>
std::string ThrownMessage(const F& f) {
  // Only std::invalid_argument is caught, so another exception type escapes and fails the test. If
  // nothing is thrown the result is empty, and the callers' search for a word in it fails as it
  // should.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

std::vector<std::pair<ObjectId, ObjectId>> PairsOf(const SceneCollideResult& r) {
  std::vector<std::pair<ObjectId, ObjectId>> pairs;
  for (const PairContacts& p : r.pairs) pairs.push_back({p.objects.first, p.objects.second});
  return pairs;
}

using IdPairs = std::vector<std::pair<ObjectId, ObjectId>>;

// Three unit cubes along x, each overlapping the other two: a at 0, b at 0.45, c at 0.9.
struct ThreeCubes {
  // Must stay the first member: members are initialised in declaration order, and the three ids
  // come from Add calls on this scene. They are 0, 1 and 2.
  Scene scene;
  ObjectId a = scene.Add("a", Cube(), At(0));
  ObjectId b = scene.Add("b", Cube(), At(0.45));
  // c spans 0.4 to 1.4 along x and a spans -0.5 to 0.5, so even the two outer cubes overlap, by
  // 0.1.
  ObjectId c = scene.Add("c", Cube(), At(0.9));
};

TEST(SceneBadInput, UnknownIdsAreRefusedNamingTheIdAndChangeNothing) {
  ThreeCubes t;
  const ObjectId removed = t.scene.Add("d", Cube(), At(5));
  t.scene.Remove(removed);
  const IdPairs before = PairsOf(t.scene.Collide(CollideMode::Pairs));
  ASSERT_EQ(before, (IdPairs{{0, 1}, {0, 2}, {1, 2}}));
  Pose far;
  far.T = Vec3{10, 0, 0};
  // Three kinds of bad id: one never given out, the reserved kOutside, and one that was valid
  // until its object was removed.
  for (const ObjectId bad : {ObjectId{7}, kOutside, removed}) {
    SCOPED_TRACE("id " + std::to_string(bad));
    // The good id comes first on purpose. If SetPoses checked each id only as it reached it, a
    // would already have moved when the bad one was found; the pose check after the loop would
    // show that.
    const ObjectId ids[2] = {t.a, bad};
    const Pose poses[2] = {far, far};
    struct Operation {
      const char* name;
      std::function<void()> call;
    };
    const Operation operations[] = {
        {"Remove", [&] { t.scene.Remove(bad); }},
        {"SetPose", [&] { t.scene.SetPose(bad, far); }},
        {"SetPoses", [&] { t.scene.SetPoses(ids, poses, 2); }},
        {"SetFilter", [&] { t.scene.SetFilter(bad, CollisionFilter{}); }},
        {"Allow", [&] { t.scene.Allow(t.a, bad); }},
        {"Disallow", [&] { t.scene.Disallow(bad, t.a); }},
        {"IsAllowed", [&] { t.scene.IsAllowed(t.a, bad); }},
        {"Name", [&] { t.scene.Name(bad); }},
        {"Model", [&] { t.scene.Model(bad); }},
        {"GetPose", [&] { t.scene.GetPose(bad); }},
        {"Filter", [&] { t.scene.Filter(bad); }},
        {"IsStatic", [&] { t.scene.IsStatic(bad); }},
    };
    for (const Operation& op : operations) {
      SCOPED_TRACE(op.name);
      const std::string message = ThrownMessage(op.call);
      // The space after the number is part of the search, so a message about object 70 would not
      // pass for object 7.
      EXPECT_NE(message.find("object " + std::to_string(bad) + " "), std::string::npos) << message;
      EXPECT_NE(message.find(op.name), std::string::npos) << message;
    }
    EXPECT_FALSE(t.scene.Contains(bad));
  }
  EXPECT_EQ(t.scene.Size(), 3u);
  EXPECT_EQ(t.scene.GetPose(t.a).T.x, 0) << "SetPoses with a bad id must move nothing";
  EXPECT_EQ(PairsOf(t.scene.Collide(CollideMode::Pairs)), before);
}

TEST(SceneBadInput, DuplicateNamesAreRefusedAndARemovedNameMayReturn) {
  ThreeCubes t;
  const std::string message = ThrownMessage([&] { t.scene.Add("b", Cube(), At(3)); });
  EXPECT_NE(message.find("\"b\""), std::string::npos) << message;
  EXPECT_EQ(t.scene.Size(), 3u);
  EXPECT_EQ(t.scene.Find("b"), t.b);
  t.scene.Remove(t.b);
  EXPECT_EQ(t.scene.Find("b"), kOutside);
  EXPECT_FALSE(t.scene.Contains(t.b));
  const ObjectId again = t.scene.Add("b", Cube(), At(3));
  EXPECT_GT(again, t.c) << "ids are never reused";
  EXPECT_EQ(t.scene.Find("b"), again);
  EXPECT_EQ(t.scene.Name(again), "b");
  EXPECT_EQ(t.scene.Objects(), (std::vector<ObjectId>{t.a, t.c, again}));
  // The new b stands at x = 3, away from the others, so only a and c still touch. The old b would
  // add two pairs if its leaf had been left behind.
  EXPECT_EQ(PairsOf(t.scene.Collide(CollideMode::Pairs)), (IdPairs{{t.a, t.c}}));
}

TEST(SceneBadInput, NullAndUnbuiltModelsAreRefused) {
  Scene scene;
  // Two ways of being unbuilt: `fresh` was never begun, while `adding` was begun and holds a
  // triangle but was never ended.
  auto fresh = std::make_shared<PQP_Model>();
  auto adding = std::make_shared<PQP_Model>();
  adding->BeginModel();
  const TriCorners tri = SomeTriangle(0);
  adding->AddTri(tri.p[0], tri.p[1], tri.p[2], 0);
  EXPECT_NE(ThrownMessage([&] { scene.Add("null one", nullptr); }).find("\"null one\""), std::string::npos);
  EXPECT_NE(ThrownMessage([&] { scene.Add("fresh one", fresh); }).find("\"fresh one\": the model is not built"),
            std::string::npos);
  EXPECT_NE(ThrownMessage([&] { scene.Add("adding one", adding); }).find("not built"), std::string::npos);
  EXPECT_EQ(scene.Size(), 0u);
  EXPECT_EQ(scene.Find("fresh one"), kOutside);
  scene.Add("cube", Cube());
  SceneDistanceCache cache;
  EXPECT_NE(ThrownMessage([&] { scene.Collide(*fresh, Pose{}, CollideMode::Any); }).find("outside model"),
            std::string::npos);
  EXPECT_NE(ThrownMessage([&] { scene.Clearance(*fresh, Pose{}, 0.1); }).find("not built"), std::string::npos);
  EXPECT_NE(ThrownMessage([&] { scene.MinDistance(*fresh, Pose{}, kInf, false, cache); }).find("not built"),
            std::string::npos);
}

TEST(SceneBadInput, ClearanceDistanceAndBatchArgumentsOutOfRange) {
  ThreeCubes t;
  SceneDistanceCache cache;
  // NaN needs its own case because `NaN < 0` is false, so a plain test for negative values would
  // let it through.
  for (const Real bad : {-1.0, kNaN}) {
    EXPECT_NE(ThrownMessage([&] { t.scene.Clearance(bad); }).find("clearance"), std::string::npos);
    EXPECT_NE(ThrownMessage([&] { t.scene.Clearance(*Cube(), Pose{}, bad); }).find("clearance"), std::string::npos);
    EXPECT_NE(ThrownMessage([&] { t.scene.MinDistance(bad, false, cache); }).find("max_distance"), std::string::npos);
  }
  // Two states of three moving cubes each, the size CollideStates expects for this scene.
  std::vector<Pose> states(3 * 2);
  std::vector<SceneStateAnswer> answers(2);
  StderrCapture capture;
  EXPECT_EQ(t.scene.CollideStates(states.data(), 2, answers.data(), BatchOptions(-1)), ResultCode::InvalidArgument);
  EXPECT_EQ(t.scene.CollideStates(nullptr, 2, answers.data()), ResultCode::InvalidArgument);
  EXPECT_EQ(t.scene.CollideStates(states.data(), 2, nullptr), ResultCode::InvalidArgument);
  // Null arrays are accepted when there are no states. The exact text compared below holds just
  // three messages, so this call must also print nothing.
  EXPECT_EQ(t.scene.CollideStates(nullptr, 0, nullptr), ResultCode::Ok);
  EXPECT_EQ(capture.Take(),
            "PQP Error! CollideStates(): threads = -1 is negative (0 means every core)\n"
            "PQP Error! CollideStates(): 2 states but a null state array\n"
            "PQP Error! CollideStates(): 2 states but a null answer array\n");
}

TEST(SceneBadInput, AnObjectAtAPoseThatIsNotFiniteCollidesWithNothingAndMeasuresNaN) {
  ThreeCubes t;
  const SceneCollideResult all = t.scene.Collide(CollideMode::Triangles);
  ASSERT_EQ(PairsOf(all), (IdPairs{{t.a, t.b}, {t.a, t.c}, {t.b, t.c}}));
  Pose nan_rotation;
  nan_rotation.R[2][0] = kNaN;
  Pose infinite_shift;
  infinite_shift.T.y = std::numeric_limits<Real>::infinity();
  for (const Pose& bad : {nan_rotation, infinite_shift}) {
    t.scene.SetPose(t.b, bad);
    const SceneCollideResult r = t.scene.Collide(CollideMode::Triangles);
    ASSERT_EQ(PairsOf(r), (IdPairs{{t.a, t.c}}));
    // (a, c) is the second pair of the full answer and the only one left here, hence the different
    // indices. Its triangle count must not change because b went away.
    EXPECT_EQ(r.pairs[0].triangles.size(), all.pairs[1].triangles.size()) << "the others are unaffected";
    EXPECT_EQ(PairsOf(t.scene.Collide(*Cube(), Pose{}, CollideMode::Pairs)),
              (IdPairs{{kOutside, t.a}, {kOutside, t.c}}));
    EXPECT_EQ(t.scene.Clearance(0.1).pairs.size(), 1u);
    SceneDistanceCache cache;
    const SceneDistanceResult every = t.scene.MinDistance(kInf, true, cache);
    // With no limit the pairs of b are still listed, in the fixed order (a, b), (a, c), (b, c), so
    // the NaNs are at 0 and 2. They cannot be the closest pair, and the touching pair between them
    // wins.
    ASSERT_EQ(every.pairs.size(), 3u);
    EXPECT_TRUE(std::isnan(every.pairs[0].distance));
    EXPECT_EQ(every.pairs[1].distance, 0);
    EXPECT_TRUE(std::isnan(every.pairs[2].distance));
    EXPECT_EQ(every.closest.objects.first, t.a);
    EXPECT_EQ(every.closest.objects.second, t.c);
    EXPECT_EQ(t.scene.MinDistance(1.0, true, cache).pairs.size(), 1u) << "NaN is within no finite distance";
    // In a batch: the state's own poses decide; here b's pose in the state is finite and a's is not.
    const Pose state[3] = {bad, Pose{}, t.scene.GetPose(t.c)};
    SceneStateAnswer answer;
    ASSERT_EQ(t.scene.CollideStates(state, 1, &answer, BatchOptions(1)), ResultCode::Ok);
    EXPECT_TRUE(answer.colliding);
    // In this state b sits at the origin and reaches x = 0.5, while c starts at 0.4, so they
    // overlap. The bad pose b has in the scene itself must not count, since the state replaces it.
    EXPECT_EQ(answer.first_pair.first, t.b);
    EXPECT_EQ(answer.first_pair.second, t.c);
  }
  // The outside model at a pose that is not finite: nothing collides, every distance is NaN.
  EXPECT_FALSE(t.scene.Collide(*Cube(), nan_rotation, CollideMode::Pairs).colliding);
  SceneDistanceCache cache;
  const SceneDistanceResult outside = t.scene.MinDistance(*Cube(), nan_rotation, kInf, true, cache);
  // found says whether a real closest pair exists, not whether the list has entries: NaN cannot be
  // closest, yet all three pairs are listed because no limit was set.
  EXPECT_FALSE(outside.found);
  ASSERT_EQ(outside.pairs.size(), 3u);
  for (const PairDistance& d : outside.pairs) EXPECT_TRUE(std::isnan(d.distance));
  // A finite pose brings it back.
  t.scene.SetPose(t.b, At(0.45).pose);
  EXPECT_EQ(PairsOf(t.scene.Collide(CollideMode::Pairs)), (IdPairs{{t.a, t.b}, {t.a, t.c}, {t.b, t.c}}));
}

TEST(SceneEdgeCases, EmptyScenesAndSceneOfOneObjectFindNothing) {
  Scene empty;
  Scene one;
  one.Add("only", Cube());
  SceneDistanceCache cache;
  for (const Scene* scene : {&empty, &one}) {
    SCOPED_TRACE(scene->Size());
    for (const CollideMode mode : kModes) {
      const SceneCollideResult r = scene->Collide(mode);
      EXPECT_FALSE(r.colliding);
      EXPECT_EQ(r.pairs_tested, 0);
      EXPECT_EQ(r.broad_phase_pairs, 0);
    }
    EXPECT_FALSE(scene->Clearance(1.0).below);
    EXPECT_FALSE(scene->MinDistance(kInf, true, cache).found);
    EXPECT_TRUE(scene->MinDistance(kInf, true, cache).pairs.empty());
    EXPECT_FALSE(scene->Collide(empty, CollideMode::Pairs).colliding);
    // The empty scene has no moving objects, so its three states hold no poses and a null pointer
    // is passed for them. Each state must still get an answer.
    std::vector<Pose> states(3 * scene->MovingObjects().size());
    SceneStateAnswer answers[3];
    ASSERT_EQ(scene->CollideStates(states.empty() ? nullptr : states.data(), 3, answers), ResultCode::Ok);
    for (const SceneStateAnswer& a : answers) EXPECT_FALSE(a.colliding);
  }
  // The one object against an outside model and another scene.
  EXPECT_EQ(PairsOf(one.Collide(*Cube(), Pose{}, CollideMode::Any)), (IdPairs{{kOutside, 0}}));
  // Crossing a scene with itself treats it as two scenes, so object 0 meets its own copy and the
  // pair (0, 0) is expected.
  EXPECT_EQ(PairsOf(one.Collide(one, CollideMode::Any)), (IdPairs{{0, 0}}));
  const SceneDistanceResult d = one.MinDistance(*Cube(), At(3).pose, kInf, false, cache);
  ASSERT_TRUE(d.found);
  // The centres are 3 apart and each cube takes up 0.5 of that, which leaves 3 - 0.5 - 0.5 = 2.
  // The tolerance allows for rounding.
  EXPECT_NEAR(d.closest.distance, 2, 1e-12);
}

TEST(SceneEdgeCases, IdenticalPosesCollideAndMasksOfZeroTestNothing) {
  Scene scene;
  const ObjectId a = scene.Add("a", Cube(), At(1, 2, 3));
  const ObjectId b = scene.Add("b", Cube(), At(1, 2, 3));
  SceneDistanceCache cache;
  EXPECT_EQ(PairsOf(scene.Collide(CollideMode::Pairs)), (IdPairs{{a, b}}));
  EXPECT_EQ(scene.MinDistance(kInf, false, cache).closest.distance, 0);
  EXPECT_TRUE(scene.Clearance(0).below);

  struct FilterCase {
    const char* name;
    CollisionFilter fa, fb;
    bool tested;
  };
  // A pair is tested only if each group is in the other's mask. In the last row b's group 4 is in
  // a's mask 4, but a's group 2 is not in b's mask 1, so the pair is skipped.
  const FilterCase cases[] = {
      {"defaults", {}, {}, true},
      {"a's mask is 0", {1, 0}, {}, false},
      {"b's group is 0", {}, {0, ~0u}, false},
      {"groups meet masks both ways", {2, 4}, {4, 2}, true},
      {"one way only", {2, 4}, {4, 1}, false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    scene.SetFilter(a, c.fa);
    scene.SetFilter(b, c.fb);
    const SceneCollideResult r = scene.Collide(CollideMode::Pairs);
    EXPECT_EQ(r.colliding, c.tested);
    EXPECT_EQ(r.pairs_tested, c.tested ? 1 : 0);
    EXPECT_EQ(r.broad_phase_pairs, 1) << "counted before the filters";
    EXPECT_EQ(scene.MinDistance(kInf, true, cache).pairs.size(), c.tested ? 1u : 0u);
    // The outside cube carries b's filter and overlaps both objects, so the expected count is the
    // sum of two yes-or-no answers. In the row where a's mask is 0, a refuses it and b accepts it,
    // giving 1. In the row that meets both ways, a accepts, but b does not, as group 4 is not in
    // mask 2: again 1.
    EXPECT_EQ(scene.Collide(*Cube(), At(1, 2, 3).pose, CollideMode::Pairs, c.fb).pairs.size(),
              static_cast<std::size_t>(Meet(c.fb, c.fa) + Meet(c.fb, c.fb)))
        << "the outside model's filter is b's";
  }
  // Two static objects are never tested, nor counted.
  Scene statics;
  statics.Add("s", Cube(), At(0, 0, 0, true));
  statics.Add("t", Cube(), At(0, 0, 0, true));
  const SceneCollideResult r = statics.Collide(CollideMode::Pairs);
  EXPECT_FALSE(r.colliding);
  EXPECT_EQ(r.broad_phase_pairs, 0);
}

TEST(SceneAllowed, AllowedPairsAreNeverTestedWithinTheScene) {
  ThreeCubes t;
  t.scene.Allow(t.b, t.a);
  EXPECT_TRUE(t.scene.IsAllowed(t.a, t.b));
  EXPECT_FALSE(t.scene.IsAllowed(t.a, t.c));
  // Allowing the same pair again, in the other order, must not count twice: further down a single
  // Disallow makes a and b collide again.
  t.scene.Allow(t.a, t.b);
  EXPECT_EQ(PairsOf(t.scene.Collide(CollideMode::Pairs)), (IdPairs{{t.a, t.c}, {t.b, t.c}}));
  const SceneCollideResult any = t.scene.Collide(CollideMode::Any);
  EXPECT_EQ(PairsOf(any), (IdPairs{{t.a, t.c}}));
  // The allowed pair (a, b) is passed over without being counted, and Any stops at the first hit,
  // (a, c), so exactly one pair is tested.
  EXPECT_EQ(any.pairs_tested, 1);
  SceneDistanceCache cache;
  EXPECT_EQ(t.scene.MinDistance(kInf, true, cache).pairs.size(), 2u);
  EXPECT_EQ(t.scene.Clearance(0.1).pairs.size(), 2u);
  std::vector<Pose> state = {t.scene.GetPose(t.a), t.scene.GetPose(t.b), At(9).pose};
  SceneStateAnswer answer;
  ASSERT_EQ(t.scene.CollideStates(state.data(), 1, &answer), ResultCode::Ok);
  EXPECT_FALSE(answer.colliding) << "a and b overlap but are allowed, c is away";
  // Across two scenes the allowed pairs do not apply.
  EXPECT_EQ(t.scene.Collide(t.scene, CollideMode::Pairs).pairs.size(), 9u);
  t.scene.Disallow(t.a, t.b);
  t.scene.Disallow(t.a, t.c);  // not allowed: nothing changes
  EXPECT_EQ(PairsOf(t.scene.Collide(CollideMode::Pairs)), (IdPairs{{t.a, t.b}, {t.a, t.c}, {t.b, t.c}}));
  // Removing an object forgets its allowed pairs.
  t.scene.Allow(t.a, t.c);
  // Removes c while its pair with a is allowed. The new c gets a new id, and that allowance must
  // not carry over to it.
  t.scene.Remove(t.c);
  const ObjectId c2 = t.scene.Add("c", Cube(), At(0.9));
  EXPECT_FALSE(t.scene.IsAllowed(t.a, c2));
  EXPECT_EQ(PairsOf(t.scene.Collide(CollideMode::Pairs)), (IdPairs{{t.a, t.b}, {t.a, c2}, {t.b, c2}}));
}

// Objects added, moved (a little, or far, or to a pose that is not finite), switched between filters
// and removed at random, the scene checked against the all-pairs loop after every few operations:
// catches leaves left behind by Remove, boxes not refitted by SetPose, and stale filters.
TEST(SceneUpdates, RandomEditsKeepMatchingTheAllPairsLoop) {
  std::mt19937 rng(27);
  const std::vector<ModelPtr>& models = Models();
  Scene scene;
  int next = 0;
  int checked_colliding = 0;
  for (int step = 0; step < 400; ++step) {
    const std::vector<ObjectId> ids = scene.Objects();
    const unsigned action = rng() % 10;
    // Of ten actions three add, four move, one changes a filter and two remove. Adding whenever
    // fewer than five objects are left also keeps ids.size() above zero, which the % in the other
    // branches needs.
    if (action < 3 || ids.size() < 5) {
      ObjectOptions o;
      o.pose = RandomPose(rng, 1.0);
      o.is_static = rng() % 4 == 0;
      scene.Add("edit " + std::to_string(next++), models[rng() % models.size()], o);
    } else if (action < 7) {
      const ObjectId id = ids[rng() % ids.size()];
      Pose p = scene.GetPose(id);
      std::uniform_real_distribution<Real> step_size(-0.01, 0.01);
      const unsigned kind = rng() % 4;
      if (kind == 0) p = RandomPose(rng, 1.0);
      if (kind == 1) p.T = p.T + Vec3{step_size(rng), step_size(rng), step_size(rng)};
      // An object sent here stays out of play until a later draw of kind 0: adding a small step to
      // NaN gives NaN, and a turn in place leaves T alone.
      if (kind == 2) p.T.z = kNaN;
      if (kind == 3) p.R = RandomRotation(rng);  // a turn in place
      scene.SetPose(id, p);
    } else if (action < 8) {
      // Two groups and two masks: an object whose mask is 1 does not meet one in group 2. The pose
      // is left as it is, so only the filter can alter the next answer.
      scene.SetFilter(ids[rng() % ids.size()], CollisionFilter{1u << (rng() % 2), rng() % 2 ? ~0u : 1u});
    } else {
      scene.Remove(ids[rng() % ids.size()]);
    }
    // Checks after steps 9, 19 and so on up to 399, which makes 40 checks. More than 20 of them
    // must find colliding pairs.
    if (step % 10 != 9) continue;
    SCOPED_TRACE("step " + std::to_string(step));
    const std::vector<PairContacts> expected = AllPairsCollide(
        TestedPairs(scene), CollideMode::Pairs,
        [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); });
    ASSERT_TRUE(SameContacts(scene.Collide(CollideMode::Pairs), expected));
    checked_colliding += !expected.empty();
  }
  EXPECT_GT(checked_colliding, 20);
}

// A pose update inside the fat box leaves the tree alone, and a copy of a scene is independent.
TEST(SceneUpdates, SmallMovesAndCopiesKeepAnswersExact) {
  ThreeCubes t;
  Scene copy = t.scene;
  std::mt19937 rng(9);
  std::uniform_real_distribution<Real> jiggle(-0.02, 0.02);
  for (int k = 0; k < 200; ++k) {
    Pose p = At(0.9 + jiggle(rng), jiggle(rng), jiggle(rng)).pose;
    // Odd steps place c at x between 1.98 and 2.02. Its left face is then at 1.48 or beyond, clear
    // of b's right face at 0.95, and the change from the small even steps is large enough to take
    // c out of its old place.
    if (k % 2) p.T.x = 2.0 + jiggle(rng);  // apart from b, touching nothing
    t.scene.SetPose(t.c, p);
    // Unit cubes touch along x while their centres are at most 1 apart, and b is at 0.45. On even
    // steps x is at most 0.92, so c overlaps both a and b and all 3 pairs are found; on odd steps
    // only (a, b) is left.
    const bool expected = p.T.x - 0.45 <= 1.0;
    const IdPairs pairs = PairsOf(t.scene.Collide(CollideMode::Pairs));
    EXPECT_EQ(pairs.size(), expected ? 3u : 1u) << "step " << k;
  }
  // The copy was taken before the loop and c moved 200 times in the original since, so the copy
  // must still have c at 0.9 and give the first answer.
  EXPECT_EQ(PairsOf(copy.Collide(CollideMode::Pairs)), (IdPairs{{t.a, t.b}, {t.a, t.c}, {t.b, t.c}}));
  EXPECT_EQ(copy.GetPose(t.c).T.x, 0.9);
}

}  // namespace
