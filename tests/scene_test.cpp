// Scenes against an all-pairs loop of the pair queries, on seeded random scenes of the shipped meshes
// and CGAL's; the fixed pair order under other insertion orders and thread counts; bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "expect.h"
#include "mesh/load_mesh.h"
#include "pqp/pqp.h"
#include "scenes.h"

using namespace pqp;

namespace {

using ModelPtr = std::shared_ptr<const PQP_Model>;

constexpr Real kInf = std::numeric_limits<Real>::infinity();
constexpr Real kNaN = std::numeric_limits<Real>::quiet_NaN();

// --- models ---

// tris moved so their bounding box is centred on the origin and scaled so its longest side is `size`.
std::vector<TriCorners> Normalised(std::vector<TriCorners> tris, Real size) {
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
  const Real extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
  for (TriCorners& t : tris) {
    for (Vec3& p : t.p) p = (p - centre) * (size / extent);
  }
  return tris;
}

ModelPtr MakeModel(const std::vector<TriCorners>& tris) { return ModelPtr(ModelFromTriangles(tris).release()); }

std::vector<TriCorners> CgalTriangles(const std::string& file) {
  const mesh::LoadedMesh mesh = mesh::LoadMesh(std::string(PQP_CGAL_MESHES) + "/" + file);
  std::vector<TriCorners> tris(mesh.triangles.size() / 3);
  for (std::size_t i = 0; i < tris.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      const Real* v = &mesh.vertices[3 * static_cast<std::size_t>(mesh.triangles[3 * i + k])];
      tris[i].p[k] = Vec3{v[0], v[1], v[2]};
    }
  }
  return tris;
}

bool HaveCgal() { return std::strlen(PQP_CGAL_MESHES) > 0; }

// The meshes the random scenes draw from, each normalised to a unit box and kept for the process:
// the shipped bunny and teapot, and, where the package is installed, a few of CGAL's of 1,000 to
// 6,000 triangles, closed and open.
const std::vector<std::vector<TriCorners>>& BaseMeshes() {
  static const std::vector<std::vector<TriCorners>> meshes = [] {
    std::vector<std::vector<TriCorners>> m;
    m.push_back(Normalised(MeshTriangles(*Shipped().bunny), 1));
    m.push_back(Normalised(MeshTriangles(*Shipped().teapot), 1));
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
      for (const Real size : {0.1, 0.2, 0.3}) m.push_back(MakeModel(Normalised(tris, size)));
    }
    return m;
  }();
  return models;
}

// --- poses ---

Mat3 RandomRotation(std::mt19937& rng) {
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
  return Mat3{{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
               {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
               {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

Pose RandomPose(std::mt19937& rng, Real side) {
  std::uniform_real_distribution<Real> u(-side / 2, side / 2);
  Pose p;
  p.R = RandomRotation(rng);
  p.T = Vec3{u(rng), u(rng), u(rng)};
  return p;
}

// --- random scenes ---

struct SceneSpec {
  unsigned seed;
  int objects;
  Real side;          // of the cube the objects' centres lie in
  bool filters;       // random groups and masks
  bool statics;       // about a third static
  int allowed_pairs;  // random allowed pairs
};

struct ObjectSpec {
  std::string name;
  ModelPtr model;
  ObjectOptions options;
};

std::vector<ObjectSpec> RandomObjects(const SceneSpec& spec) {
  std::mt19937 rng(spec.seed);
  const std::vector<ModelPtr>& models = Models();
  std::uniform_int_distribution<std::size_t> pick(0, models.size() - 1);
  std::vector<ObjectSpec> objects;
  for (int i = 0; i < spec.objects; ++i) {
    ObjectSpec o;
    o.name = "object " + std::to_string(i);
    o.model = models[pick(rng)];
    o.options.pose = RandomPose(rng, spec.side);
    if (spec.filters) {
      o.options.filter.group = 1u << (rng() % 4);
      o.options.filter.mask = static_cast<std::uint32_t>(rng() % 16);
    }
    o.options.is_static = spec.statics && rng() % 3 == 0;
    objects.push_back(o);
  }
  return objects;
}

Scene MakeScene(const SceneSpec& spec) {
  Scene scene;
  for (const ObjectSpec& o : RandomObjects(spec)) scene.Add(o.name, o.model, o.options);
  std::mt19937 rng(spec.seed + 1000);
  for (int k = 0; k < spec.allowed_pairs; ++k) {
    scene.Allow(static_cast<ObjectId>(rng() % spec.objects), static_cast<ObjectId>(rng() % spec.objects));
  }
  return scene;
}

const SceneSpec kSceneSpecs[] = {
    {1, 30, 0.8, false, false, 0},  // dense: most objects touch several others
    {2, 40, 1.5, true, true, 10},   // filters, statics and allowed pairs
    {3, 25, 1.0, false, true, 20},  // many allowed pairs
    {4, 60, 3.0, true, false, 0},   // sparse
};

// --- the all-pairs loop ---

bool Meet(const CollisionFilter& a, const CollisionFilter& b) { return (a.group & b.mask) && (b.group & a.mask); }

// A side of a pair: model and pose.
struct Side {
  const PQP_Model* model;
  Pose pose;
  CollisionFilter filter;
  bool is_static;
};

Side SideOf(const Scene& scene, ObjectId id) {
  return Side{scene.Model(id).get(), scene.GetPose(id), scene.Filter(id), scene.IsStatic(id)};
}

// Every object pair an all-pairs loop tests within a scene: not both static, filters meet, not allowed.
std::vector<ObjectPair> TestedPairs(const Scene& scene) {
  std::vector<ObjectPair> pairs;
  const std::vector<ObjectId> ids = scene.Objects();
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

std::vector<ContactPair> PairCollide(const Side& a, const Side& b, CollideMode mode) {
  PQP_CollideResult result;
  CollideRequest request;
  request.max_pairs = mode == CollideMode::Triangles ? 0 : 1;
  EXPECT_EQ(QueryCollision(result, a.pose.R, a.pose.T, *a.model, b.pose.R, b.pose.T, *b.model, request),
            ResultCode::Ok);
  return std::vector<ContactPair>(result.pairs, result.pairs + result.num_pairs);
}

// The expected collision answer over `pairs` (sorted) with sides given by side_of.
template <typename SideOfPair>
std::vector<PairContacts> AllPairsCollide(const std::vector<ObjectPair>& pairs, CollideMode mode,
                                          const SideOfPair& side_of) {
  std::vector<PairContacts> found;
  for (const ObjectPair& p : pairs) {
    const auto sides = side_of(p);
    std::vector<ContactPair> tris = PairCollide(sides.first, sides.second, mode);
    if (tris.empty()) continue;
    found.push_back(PairContacts{p, tris});
    if (mode == CollideMode::Any) break;
  }
  return found;
}

::testing::AssertionResult SameContacts(const SceneCollideResult& actual, const std::vector<PairContacts>& expected) {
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
      return ::testing::AssertionFailure() << "pair " << i << ": " << a.triangles.size() << " triangle pairs, expected "
                                           << e.triangles.size();
    }
    for (std::size_t k = 0; k < e.triangles.size(); ++k) {
      if (a.triangles[k].first_id != e.triangles[k].first_id || a.triangles[k].second_id != e.triangles[k].second_id) {
        return ::testing::AssertionFailure() << "pair " << i << ": triangle pair " << k << " differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

Vec3 World(const Pose& p, const Vec3& x) { return MxV(p.R, x) + p.T; }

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

::testing::AssertionResult SameClearance(const SceneClearanceResult& actual, const std::vector<PairClearance>& expected) {
  if (actual.below != !expected.empty()) return ::testing::AssertionFailure() << "below differs";
  if (actual.pairs.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.pairs.size() << " pairs, expected " << expected.size();
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const PairClearance& a = actual.pairs[i];
    const PairClearance& e = expected[i];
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
  DistanceCache cache;
  EXPECT_EQ(QueryDistance(report, s.first.pose.R, s.first.pose.T, *s.first.model, s.second.pose.R, s.second.pose.T,
                          *s.second.model, DistanceRequest(0, 0), cache),
            ResultCode::Ok);
  PairDistance d;
  d.objects = p;
  d.distance = report.distance;
  d.closest_first = World(s.first.pose, report.closest1);
  d.closest_second = World(s.second.pose, report.closest2);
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
  if (std::memcmp(&a.distance, &e.distance, sizeof(Real)) != 0 && !(std::isnan(a.distance) && std::isnan(e.distance))) {
    return ::testing::AssertionFailure() << "distance " << a.distance << ", expected " << e.distance;
  }
  if (a.first_id != e.first_id || a.second_id != e.second_id) return ::testing::AssertionFailure() << "triangles differ";
  if (std::isnan(e.distance)) return ::testing::AssertionSuccess();
  auto same = ExpectSameBits(a.closest_first, e.closest_first);
  if (!same) return same << " (first point)";
  return ExpectSameBits(a.closest_second, e.closest_second);
}

// The expected MinDistance: every pair measured; the closest by (distance, pair).
template <typename SideOfPair>
void CheckMinDistance(const std::vector<ObjectPair>& pairs, Real max_distance, const SideOfPair& side_of,
                      const SceneDistanceResult& closest_only, const SceneDistanceResult& every) {
  std::vector<PairDistance> within;
  bool found = false;
  PairDistance best;
  for (const ObjectPair& p : pairs) {
    const PairDistance d = PairMeasure(p, side_of);
    if (d.distance <= max_distance || (std::isinf(max_distance) && std::isnan(d.distance))) within.push_back(d);
    if (d.distance <= max_distance && (!found || d.distance < best.distance)) {
      found = true;
      best = d;
    }
  }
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

const CollideMode kModes[] = {CollideMode::Any, CollideMode::Pairs, CollideMode::Triangles};

// --- tests ---

TEST(SceneCollide, EveryModeMatchesTheAllPairsLoop) {
  int colliding_scenes = 0;
  for (const SceneSpec& spec : kSceneSpecs) {
    SCOPED_TRACE("seed " + std::to_string(spec.seed));
    const Scene scene = MakeScene(spec);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    for (const CollideMode mode : kModes) {
      SCOPED_TRACE(static_cast<int>(mode));
      const SceneCollideResult result = scene.Collide(mode);
      EXPECT_TRUE(SameContacts(result, AllPairsCollide(pairs, mode, [&](const ObjectPair& p) {
                    return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second));
                  })));
      EXPECT_LE(result.pairs_tested, static_cast<std::int64_t>(pairs.size()));
      colliding_scenes += result.colliding;
    }
  }
  EXPECT_GE(colliding_scenes, 6) << "the scenes should mostly collide, or the loop compares empty lists";
}

TEST(SceneCollide, OutsideModelAndOtherSceneMatchTheAllPairsLoop) {
  std::mt19937 rng(7);
  for (const SceneSpec& spec : kSceneSpecs) {
    SCOPED_TRACE("seed " + std::to_string(spec.seed));
    const Scene scene = MakeScene(spec);
    const Scene other = MakeScene(SceneSpec{spec.seed + 50, 15, spec.side, spec.filters, spec.statics, 5});
    const std::vector<ObjectId> ids = scene.Objects();
    for (int k = 0; k < 3; ++k) {
      const ModelPtr& model = Models()[rng() % Models().size()];
      const Pose pose = RandomPose(rng, spec.side);
      const CollisionFilter filter{1u << (rng() % 4), spec.filters ? static_cast<std::uint32_t>(rng() % 16) : ~0u};
      std::vector<ObjectPair> pairs;
      for (const ObjectId id : ids) {
        if (Meet(filter, scene.Filter(id))) pairs.push_back({kOutside, id});
      }
      const Side outside{model.get(), pose, filter, false};
      for (const CollideMode mode : kModes) {
        EXPECT_TRUE(SameContacts(scene.Collide(*model, pose, mode, filter),
                                 AllPairsCollide(pairs, mode, [&](const ObjectPair& p) {
                                   return std::make_pair(outside, SideOf(scene, p.second));
                                 })));
      }
    }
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
  for (const SceneSpec& spec : kSceneSpecs) {
    SCOPED_TRACE("seed " + std::to_string(spec.seed));
    const Scene scene = MakeScene(spec);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    auto sides = [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); };
    for (const Real clearance : {0.0, 0.01, 0.1}) {
      for (const bool first_only : {false, true}) {
        SCOPED_TRACE("clearance " + std::to_string(clearance) + (first_only ? " first" : " all"));
        EXPECT_TRUE(SameClearance(scene.Clearance(clearance, first_only),
                                  AllPairsClearance(pairs, clearance, first_only, sides)));
      }
    }
  }
}

TEST(SceneDistance, ClosestAndEveryPairMatchTheAllPairsLoop) {
  for (const SceneSpec& spec : kSceneSpecs) {
    SCOPED_TRACE("seed " + std::to_string(spec.seed));
    const Scene scene = MakeScene(spec);
    const std::vector<ObjectPair> pairs = TestedPairs(scene);
    auto sides = [&](const ObjectPair& p) { return std::make_pair(SideOf(scene, p.first), SideOf(scene, p.second)); };
    for (const Real max_distance : {kInf, 0.05, 0.0}) {
      SCOPED_TRACE("max_distance " + std::to_string(max_distance));
      SceneDistanceCache cache_a, cache_b;
      const SceneDistanceResult closest = scene.MinDistance(max_distance, false, cache_a);
      const SceneDistanceResult every = scene.MinDistance(max_distance, true, cache_b);
      CheckMinDistance(pairs, max_distance, sides, closest, every);
      if (std::isinf(max_distance)) {
        EXPECT_LT(closest.pairs_tested, every.pairs_tested) << "the bound should spare some pairs";
      }
    }
  }
}

}  // namespace
