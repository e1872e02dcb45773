// The queries for Python: each checks its arguments with the GIL held, then runs with the GIL
// released on a private copy of its inputs, so Python threads query in parallel and a caller's
// arrays are never read mid-change.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bindings.h"
#include "convert.h"
#include "pqp/pqp.h"

namespace proximity {

using pqp::DistanceCache;
using pqp::Mat3;
using pqp::PosePair;
using pqp::Vec3;

namespace {

// Checks the Python arguments of the collision, clearance and distance queries, runs them and
// shapes their answers. A single query reads one pose per side into local matrices, while a batch
// packs all its pose pairs into a vector; the library then runs with the GIL released. Closest
// points come back in each mesh's own coordinates and are mapped to the world with the same poses
// the query used. The four result structs are exposed read-only, compared bit by bit and pickled
// as tuples in the order of their fields, so a new field has to be added to the struct, its
// equality, both pickling functions and the size check together.
struct DistanceResult {
  double distance;
  Vec3 point_a, point_b;  // world
  Vec3 local_a, local_b;  // each mesh's own coordinates
  // The ids stored with the triangles, not their positions in the model's tri_array; Distance
  // translates from one to the other.
  std::int32_t face_a, face_b;
  // Counters of the work done by the search. They take part in equality, so the same distance
  // found with a different amount of work compares unequal.
  std::int32_t bv_tests, tri_tests;
};

// The points are always stored, but they mean something only when below is true; otherwise the
// Python properties return None in their place.
struct ClearanceResult {
  bool below;
  // The threshold the query was asked about, kept beside the distance so that a stored result can
  // be read without its call.
  double clearance;
  double distance;
  Vec3 point_a, point_b, local_a, local_b;
  std::int32_t face_a, face_b;
  std::int32_t bv_tests, tri_tests;
};

// The arrays of distance_many, one row per pose.
struct DistanceManyResult {
  // Points are (n, 3), everything else (n,). Copying the struct copies references and not data, so
  // the properties hand out the arrays themselves and a write from Python changes the result.
  // Because it holds Python references, it must be copied and destroyed with the GIL held.
  py::array_t<double> distance, point_a, point_b, local_a, local_b;
  py::array_t<std::int32_t> face_a, face_b, bv_tests, tri_tests;
};

// The arrays of clearance_many(return_witness=True), one row per pose: a single query's fields, with
// NaN points and faces -1 where it is not below (where the single query gives None and -1).
struct ClearanceManyResult {
  // One threshold for the whole batch, hence the only plain number among the columns.
  double clearance;
  py::array_t<bool> below;
  py::array_t<double> distance, point_a, point_b, local_a, local_b;
  py::array_t<std::int32_t> face_a, face_b, bv_tests, tri_tests;
};

// ---- equality and pickling of the results ----------------------------------------------------------

// Equal to the last bit: a NaN answer equals itself after a round trip, and 0 and -0 stay apart.
bool SameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }
bool SameBits(const Vec3& x, const Vec3& y) { return SameBits(x.x, y.x) && SameBits(x.y, y.y) && SameBits(x.z, y.z); }

// The same kind of number in the same width: an unpickled dtype is an equal object, not the same one.
bool SameType(const py::dtype& x, const py::dtype& y) { return x.kind() == y.kind() && x.itemsize() == y.itemsize(); }

// Compares the element type, then the shape, then the raw bytes, so rows of NaN are equal to
// themselves, as in SameBits.
bool SameArray(const py::array& x, const py::array& y) {
  // The rank is settled first, because the loop below asks y for every axis that x has.
  if (x.ndim() != y.ndim() || !SameType(x.dtype(), y.dtype())) return false;
  for (py::ssize_t d = 0; d < x.ndim(); ++d)
    if (x.shape(d) != y.shape(d)) return false;
  // The arrays this module makes are C-ordered and own their data.
  return std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.nbytes())) == 0;
}

// Python floats are C doubles, so a point survives pickling to the last bit; ReadVec is the
// inverse.
py::tuple VecTuple(const Vec3& v) { return py::make_tuple(v.x, v.y, v.z); }

Vec3 ReadVec(py::handle obj) {
  const py::tuple t = py::reinterpret_borrow<py::object>(obj).cast<py::tuple>();
  // Checked before indexing, so that a damaged state gives a clear refusal. An item that is not a
  // number makes its cast raise.
  if (t.size() != 3) Refuse("a pickled point holds three numbers");
  return Vec3{t[0].cast<double>(), t[1].cast<double>(), t[2].cast<double>()};
}

// Called first when a state is unpickled, so the fixed indices used after it are in range. It also
// refuses a state written with another number of fields.
void CheckStateSize(const py::tuple& t, std::size_t n, const char* type) {
  if (t.size() != n) Refuse(std::string(type) + ": a pickled result holds " + std::to_string(n) + " items");
}

// A pickled column: an array of `dtype` with `rows` rows and, when cols > 0, that many columns.
template <typename T>
py::array_t<T> ReadColumn(py::handle obj, py::ssize_t rows, py::ssize_t cols, const char* type) {
  // ensure returns an empty object instead of throwing when the input cannot become an array,
  // which is why the next test begins with `a`.
  const py::array a = py::array::ensure(obj);
  // The order matters: shape(1) may only be asked once the rank is known to be 2. With rows 5,
  // cols 3 demands shape (5, 3) and cols 0 demands (5,).
  const bool shaped = a && SameType(a.dtype(), py::dtype::of<T>()) && a.ndim() == (cols > 0 ? 2 : 1) &&
                      a.shape(0) == rows && (cols == 0 || a.shape(1) == cols);
  if (!shaped) Refuse(std::string(type) + ": a pickled result's arrays have one row per pose");
  // Laid out again in C order where needed, because SameArray compares the memory as one
  // contiguous block and would misjudge a strided or Fortran-ordered array.
  return py::array_t<T>::ensure(py::array::ensure(a, py::array::c_style));
}

// With cols 0 the shape is (n,), otherwise (n, cols): Column<double>(4, 3) holds 12 values. The
// memory is not initialised, so whoever asks for a column must write all of it.
template <typename T>
py::array_t<T> Column(py::ssize_t n, py::ssize_t cols = 0) {
  return cols > 0 ? py::array_t<T>({n, cols}) : py::array_t<T>(n);
}

// ---- queries ---------------------------------------------------------------------------------------

const Mesh& MeshArg(const Mesh* mesh, const char* what) { return Initialised(mesh, what, "Mesh"); }

// Takes the default rules for everything but the rigidity check. The callers read index 0 from
// what it returns.
PoseSource SinglePose(py::handle pose, const char* what, bool check) {
  PoseRules rules;
  rules.check = check;
  return ReadPoses(pose, what, rules);
}

// Runs the query into a local result and copies the pairs out, since a numpy view of them would
// outlive the result that holds them.
py::array_t<std::int32_t> Collide(const Mesh* a_in, py::handle pose_a, const Mesh* b_in, py::handle pose_b,
                                  long long max_pairs, bool check) {
  const Mesh& a = MeshArg(a_in, "a");
  const Mesh& b = MeshArg(b_in, "b");
  const PoseSource sa = SinglePose(pose_a, "pose_a", check);
  const PoseSource sb = SinglePose(pose_b, "pose_b", check);
  const pqp::CollideRequest request{CheckMaxPairs(max_pairs)};
  Mat3 R1, R2;
  Vec3 T1, T2;
  // From here on the query sees only these local matrices, so it needs no Python object while the
  // GIL is released.
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  pqp::PQP_CollideResult result;
  {
    py::gil_scoped_release nogil;
    pqp::QueryCollision(result, R1, T1, *a.model, R2, T2, *b.model, request);
  }
  // Made after the query, because only then is the number of pairs known. No contact gives an
  // array of shape (0, 2), not None.
  py::array_t<std::int32_t> pairs({static_cast<py::ssize_t>(result.num_pairs), py::ssize_t{2}});
  // Guards the copy below, which treats the pairs as a flat run of 32-bit integers: 3 pairs are 6
  // integers, 24 bytes. A wider id or an extra member in ContactPair would shift every row after
  // the first.
  static_assert(sizeof(pqp::ContactPair) == 2 * sizeof(std::int32_t), "pairs must copy as two ints each");
  // Skipped without pairs, as the source pointer may then be null and memcpy must not be given a
  // null pointer even for 0 bytes.
  if (result.num_pairs > 0)
    std::memcpy(pairs.mutable_data(), result.pairs,
                sizeof(pqp::ContactPair) * static_cast<std::size_t>(result.num_pairs));
  return pairs;
}

// Same sequence as Distance but without a cache or tolerances: the search only has to settle
// whether the meshes come closer than d.
ClearanceResult Clearance(const Mesh* a_in, py::handle pose_a, const Mesh* b_in, py::handle pose_b, double d,
                          bool check) {
  const Mesh& a = MeshArg(a_in, "a");
  const Mesh& b = MeshArg(b_in, "b");
  const PoseSource sa = SinglePose(pose_a, "pose_a", check);
  const PoseSource sb = SinglePose(pose_b, "pose_b", check);
  // Checked while the GIL is held, as a refusal raises a Python exception.
  CheckClearance(d);
  Mat3 R1, R2;
  Vec3 T1, T2;
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  pqp::PQP_ClearanceResult r;
  {
    py::gil_scoped_release nogil;
    pqp::QueryClearance(r, R1, T1, *a.model, R2, T2, *b.model, d);
  }
  // closest1 lies in a's coordinates and closest2 in b's, so each is mapped by its own mesh's
  // pose; swapping them would go unnoticed whenever both poses are equal. With no rotation and T1
  // = (1, 0, 0), a local point (0.5, 0, 0) becomes (1.5, 0, 0) in the world.
  return ClearanceResult{r.below,
                         r.clearance,
                         r.distance,
                         ToWorld(R1, T1, r.closest1),
                         ToWorld(R2, T2, r.closest2),
                         r.closest1,
                         r.closest2,
                         r.first_id,
                         r.second_id,
                         r.bv_tests,
                         r.tri_tests};
}

// Besides the distance, this one keeps state between calls: the caller's cache, if given, seeds
// the search and receives the triangles it ended on.
DistanceResult Distance(const Mesh* a_in, py::handle pose_a, const Mesh* b_in, py::handle pose_b, double rel_tol,
                        double abs_tol, const py::object& cache_in, bool contact_first, bool check) {
  const Mesh& a = MeshArg(a_in, "a");
  const Mesh& b = MeshArg(b_in, "b");
  // None is no cache; a DistanceCache that was never initialised is refused, not taken for None.
  DistanceCache* cache = nullptr;
  if (!cache_in.is_none()) {
    // Tested by hand so that a wrong type is refused with a message naming the argument, not with
    // a general cast error.
    if (!py::isinstance<DistanceCache>(cache_in)) RefuseType("cache: expected a proximity.DistanceCache or None");
    cache = cache_in.cast<DistanceCache*>();
    Initialised(cache, "cache", "DistanceCache");
  }
  const PoseSource sa = SinglePose(pose_a, "pose_a", check);
  const PoseSource sb = SinglePose(pose_b, "pose_b", check);
  // Both tolerances are checked before any search; 0 for both, the default, asks for the exact
  // minimum.
  const pqp::DistanceRequest request{CheckTolerance(rel_tol, "rel_tol"), CheckTolerance(abs_tol, "abs_tol"),
                                     contact_first};
  Mat3 R1, R2;
  Vec3 T1, T2;
  sa.Read(0, R1, T1);
  sb.Read(0, R2, T2);
  // A copy of the cache is searched from, and written back once the GIL is held again, so a cache
  // shared by two threads is never written by both at once.
  DistanceCache local = cache != nullptr ? *cache : DistanceCache{};
  pqp::PQP_DistanceReport r;
  {
    py::gil_scoped_release nogil;
    pqp::QueryDistance(r, R1, T1, *a.model, R2, T2, *b.model, request, local);
  }
  // Reached only when the query has returned, so a refused argument leaves the caller's cache as
  // it was. When threads share a cache, the last one to finish decides where the next call starts.
  if (cache != nullptr) *cache = local;
  // The query maps an index outside its model to 0 and leaves such a cache as it was at a pose that
  // is not finite; the ids are read the same way.
  const std::int32_t tri_a = local.first_tri >= 0 && local.first_tri < a.model->tri_count ? local.first_tri : 0;
  // A position outside the model falls back to 0: second_tri = 7 in a model of 5 triangles reads
  // triangle 0. The fallback itself relies on each model having at least one triangle.
  const std::int32_t tri_b = local.second_tri >= 0 && local.second_tri < b.model->tri_count ? local.second_tri : 0;
  // The cache holds positions in tri_array, while Python is given the id stored at that position.
  // Returning tri_a itself would name the wrong face wherever the model keeps its triangles in
  // another order than their ids.
  return DistanceResult{r.distance, ToWorld(R1, T1, r.closest1),  ToWorld(R2, T2, r.closest2),  r.closest1,
                        r.closest2, a.model->tri_array[tri_a].id, b.model->tri_array[tri_b].id, r.bv_tests,
                        r.tri_tests};
}

// Two paths: counts alone are written by the library straight into the numpy array, while first
// pairs need a vector of answers that is then split into two arrays.
py::object CollideMany(const Mesh* a_in, py::handle poses_a, const Mesh* b_in, py::handle poses_b,
                       long long max_pairs, int threads, bool return_first_pair, bool check,
                       const py::object& order) {
  const Mesh& a = MeshArg(a_in, "a");
  const Mesh& b = MeshArg(b_in, "b");
  // Reads both sides at once, because their lengths have to agree or one side has to be a single
  // pose. batch.count is the number of pairs that results.
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b, check, order);
  const pqp::CollideRequest request{CheckMaxPairs(max_pairs)};
  const pqp::BatchOptions options{CheckThreads(threads)};
  const auto n = static_cast<py::ssize_t>(batch.count);
  py::array_t<std::int32_t> counts(n);
  // Taken while the GIL is held; the blocks below write through the bare pointer and never touch
  // the array object.
  std::int32_t* out = counts.mutable_data();
  if (!return_first_pair) {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    pqp::CollideBatch(*a.model, *b.model, poses.data(), poses.size(), request, out, options);
    // The return value is built while the GIL is still released, since nogil is destroyed after
    // it. The explicit move steals the reference and changes no reference count; a copy here would
    // change one without the GIL.
    return std::move(counts);
  }
  py::array_t<std::int32_t> first({n, py::ssize_t{2}});
  std::int32_t* pair = first.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    // Temporary memory that grows with the batch, which the path without first pairs avoids.
    std::vector<pqp::CollideAnswer> answers(poses.size());
    pqp::CollideBatch(*a.model, *b.model, poses.data(), poses.size(), request, answers.data(), options);
    // Splits each answer over both arrays; row i of the pairs is elements 2i and 2i + 1, so pose 3
    // fills 6 and 7. Where nothing intersects, the ids of the library's answer are copied as they
    // are.
    for (std::size_t i = 0; i < answers.size(); ++i) {
      out[i] = answers[i].num_pairs;
      pair[2 * i] = answers[i].first_pair.first_id;
      pair[2 * i + 1] = answers[i].first_pair.second_id;
    }
  }
  // Building a tuple needs the GIL, which is held again because the block has ended.
  return py::make_tuple(counts, first);
}

// Like CollideMany it has a short path, flags only, and a long one that fills a
// ClearanceManyResult. Both use the same pose batch and the same threshold d for every pose.
py::object ClearanceMany(const Mesh* a_in, py::handle poses_a, const Mesh* b_in, py::handle poses_b, double d,
                         int threads, bool return_witness, bool check, const py::object& order) {
  const Mesh& a = MeshArg(a_in, "a");
  const Mesh& b = MeshArg(b_in, "b");
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b, check, order);
  CheckClearance(d);
  const pqp::BatchOptions options{CheckThreads(threads)};
  static_assert(sizeof(bool) == sizeof(std::uint8_t), "numpy's bool is one byte");
  const auto n = static_cast<py::ssize_t>(batch.count);
  py::array_t<bool> below(n);
  // The library writes its flags as bytes; viewing numpy's bool memory as bytes saves a second
  // array. It holds only while each byte is 0 or 1, the values numpy expects in a bool array.
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(below.mutable_data());
  if (!return_witness) {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    pqp::ClearanceBatch(*a.model, *b.model, poses.data(), poses.size(), d, out, options);
    // Moved for the same reason as in CollideMany: the GIL is not held at this point.
    return std::move(below);
  }
  // Copying `below` into the result shares the array, so `out` still points at the memory of
  // r.below. The initialisers follow the order of the struct's members, and the compiler cannot
  // notice two columns of the same type being swapped.
  ClearanceManyResult r{d,
                        below,
                        Column<double>(n),
                        Column<double>(n, 3),
                        Column<double>(n, 3),
                        Column<double>(n, 3),
                        Column<double>(n, 3),
                        Column<std::int32_t>(n),
                        Column<std::int32_t>(n),
                        Column<std::int32_t>(n),
                        Column<std::int32_t>(n)};
  // All pointers are fetched before the GIL is released. They stay valid because r keeps its
  // arrays alive and nothing resizes them.
  double* distance = r.distance.mutable_data();
  double* point_a = r.point_a.mutable_data();
  double* point_b = r.point_b.mutable_data();
  double* local_a = r.local_a.mutable_data();
  double* local_b = r.local_b.mutable_data();
  std::int32_t* face_a = r.face_a.mutable_data();
  std::int32_t* face_b = r.face_b.mutable_data();
  std::int32_t* bv_tests = r.bv_tests.mutable_data();
  std::int32_t* tri_tests = r.tri_tests.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    std::vector<pqp::ClearanceAnswer> answers(poses.size());
    pqp::ClearanceBatch(*a.model, *b.model, poses.data(), poses.size(), d, answers.data(), options);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const pqp::ClearanceAnswer& ans = answers[i];
      // The pair the library was given, with a single pose on one side already repeated, so the
      // world points come from the same numbers as the query.
      const PosePair& p = poses[i];
      // Written as exactly 1 or 0 to keep the bool array's bytes valid.
      out[i] = ans.below ? 1 : 0;
      distance[i] = ans.distance;
      // The library leaves NaN points where it is not below; the world points follow.
      const Vec3 wa = ToWorld(p.R1, p.T1, ans.closest1);
      const Vec3 wb = ToWorld(p.R2, p.T2, ans.closest2);
      // Relies on Vec3 being nothing but its three doubles: row i starts at element 3i, so pose 2
      // fills elements 6 to 8.
      std::memcpy(local_a + 3 * i, ans.closest1.data(), sizeof(Vec3));
      std::memcpy(local_b + 3 * i, ans.closest2.data(), sizeof(Vec3));
      std::memcpy(point_a + 3 * i, wa.data(), sizeof(Vec3));
      std::memcpy(point_b + 3 * i, wb.data(), sizeof(Vec3));
      face_a[i] = ans.first_id;
      face_b[i] = ans.second_id;
      bv_tests[i] = ans.bv_tests;
      tri_tests[i] = ans.tri_tests;
    }
  }
  // Moves the struct into a new Python object, so the arrays change owner without being copied.
  // This has to stay outside the block above, where the GIL is released.
  return py::cast(std::move(r));
}

// The batch form of Distance. The starting cache is only read here: its value is copied into the
// options and nothing is written back, so the caller's object stays unchanged.
DistanceManyResult DistanceMany(const Mesh* a_in, py::handle poses_a, const Mesh* b_in, py::handle poses_b,
                                double rel_tol, double abs_tol, long long chain_length, const py::object& start_in,
                                int threads, bool contact_first, bool check, const py::object& order) {
  const Mesh& a = MeshArg(a_in, "a");
  const Mesh& b = MeshArg(b_in, "b");
  const DistanceCache* start = nullptr;
  if (!start_in.is_none()) {
    if (!py::isinstance<DistanceCache>(start_in)) RefuseType("start: expected a proximity.DistanceCache or None");
    // Refuses an instance without a C++ object behind it; reading through its pointer further down
    // would otherwise be undefined.
    start = &Initialised(start_in.cast<const DistanceCache*>(), "start", "DistanceCache");
  }
  const PoseBatch batch = ReadPoseBatch(poses_a, poses_b, check, order);
  const pqp::DistanceRequest request{CheckTolerance(rel_tol, "rel_tol"), CheckTolerance(abs_tol, "abs_tol"),
                                     contact_first};
  pqp::BatchOptions options;
  // Has to come before the cast below: as an unsigned number, -1 would be a huge run length
  // instead of an error.
  if (chain_length < 0) Refuse("chain_length: expected 0 or more, got " + std::to_string(chain_length));
  options.chain_length = static_cast<std::size_t>(chain_length);
  // Without a start, the options keep their own default, so null never has to be handled after
  // this line.
  if (start != nullptr) options.start = *start;
  options.threads = CheckThreads(threads);

  const auto n = static_cast<py::ssize_t>(batch.count);
  // In the order of the struct's members: the distance, four columns of points, then four of
  // integers. The integer columns share one type, so a swap would compile and only show up as
  // wrong data.
  DistanceManyResult r{Column<double>(n),       Column<double>(n, 3),    Column<double>(n, 3),
                       Column<double>(n, 3),    Column<double>(n, 3),    Column<std::int32_t>(n),
                       Column<std::int32_t>(n), Column<std::int32_t>(n), Column<std::int32_t>(n)};
  double* distance = r.distance.mutable_data();
  double* point_a = r.point_a.mutable_data();
  double* point_b = r.point_b.mutable_data();
  double* local_a = r.local_a.mutable_data();
  double* local_b = r.local_b.mutable_data();
  std::int32_t* face_a = r.face_a.mutable_data();
  std::int32_t* face_b = r.face_b.mutable_data();
  std::int32_t* bv_tests = r.bv_tests.mutable_data();
  std::int32_t* tri_tests = r.tri_tests.mutable_data();
  {
    py::gil_scoped_release nogil;
    const std::vector<PosePair> poses = batch.Pack();
    std::vector<pqp::DistanceAnswer> answers(poses.size());
    // Chains are cut by position in the batch: chain_length 4 over 10 poses gives poses 0 to 3, 4
    // to 7 and 8 to 9. The order of the poses therefore decides which ones help each other.
    pqp::DistanceBatch(*a.model, *b.model, poses.data(), poses.size(), request, answers.data(), options);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const pqp::DistanceAnswer& ans = answers[i];
      const PosePair& p = poses[i];
      distance[i] = ans.distance;
      std::memcpy(local_a + 3 * i, ans.closest1.data(), sizeof(Vec3));
      std::memcpy(local_b + 3 * i, ans.closest2.data(), sizeof(Vec3));
      // Mapped here because the answers hold only local points; a's point uses R1 and T1, b's uses
      // R2 and T2.
      const Vec3 wa = ToWorld(p.R1, p.T1, ans.closest1);
      const Vec3 wb = ToWorld(p.R2, p.T2, ans.closest2);
      std::memcpy(point_a + 3 * i, wa.data(), sizeof(Vec3));
      std::memcpy(point_b + 3 * i, wb.data(), sizeof(Vec3));
      // The batch's answers already carry triangle ids, so the lookup in tri_array that Distance
      // does is not needed.
      face_a[i] = ans.first_id;
      face_b[i] = ans.second_id;
      bv_tests[i] = ans.bv_tests;
      tri_tests[i] = ans.tri_tests;
    }
  }
  // Returned by value after the block, so pybind11 converts it with the GIL held.
  return r;
}

// proximity.pose: (4, 4) matrices from quaternions and translations, N of each or one of either.
py::array_t<double> MakePose(const py::object& quaternion, const py::object& translation, const py::object& order_in) {
  QuaternionOrder order = ReadQuaternionOrder(order_in);
  // An absent order is refused even when no quaternion is given; there is no default at this
  // level, only in the binding.
  if (order == QuaternionOrder::None) Refuse("order: expected 'wxyz' (scalar first) or 'xyzw' (scalar last), got None");
  // No quaternion: the identity, written scalar first.
  const RealArray q = quaternion.is_none() ? AsReals(py::make_tuple(1.0, 0.0, 0.0, 0.0), "quaternion")
                                           : AsReals(quaternion, "quaternion");
  // Overrides the caller's order for the built-in identity. With order='xyzw', the numbers (1, 0,
  // 0, 0) would otherwise be read as x = 1 and w = 0, half a turn about the x axis instead of no
  // rotation.
  if (quaternion.is_none()) order = QuaternionOrder::Wxyz;
  // The wrapping in py::object gives both branches of the conditional one type.
  const RealArray t = AsReals(translation.is_none() ? py::object(py::make_tuple(0.0, 0.0, 0.0)) : translation,
                              "translation");
  // The rank is tested first, because a plain number has rank 0 and no last axis to ask for.
  if (!((q.ndim() == 1 || q.ndim() == 2) && q.shape(q.ndim() - 1) == 4))
    Refuse("quaternion: expected shape (4,) or (N, 4), got " + ShapeText(q));
  if (!((t.ndim() == 1 || t.ndim() == 2) && t.shape(t.ndim() - 1) == 3))
    Refuse("translation: expected shape (3,) or (N, 3), got " + ShapeText(t));
  const bool many_q = q.ndim() == 2, many_t = t.ndim() == 2;
  // Only two arrays have to agree in length. A (1, 4) array counts as many, not as a single
  // quaternion, so with (5, 3) translations it is refused, while shape (4,) is used for all five.
  if (many_q && many_t && q.shape(0) != t.shape(0))
    Refuse("quaternion holds " + std::to_string(q.shape(0)) + " rotations and translation " +
           std::to_string(t.shape(0)) + ": they pair one to one");
  // Quaternions of shape (5, 4) with one translation give n = 5 and a (5, 4, 4) result; two single
  // inputs give n = 1 and a plain (4, 4). An input with 0 rows gives an empty (0, 4, 4).
  const py::ssize_t n = many_q ? q.shape(0) : (many_t ? t.shape(0) : 1);
  py::array_t<double> out = (many_q || many_t) ? py::array_t<double>({n, py::ssize_t{4}, py::ssize_t{4}})
                                               : py::array_t<double>({py::ssize_t{4}, py::ssize_t{4}});
  double* m = out.mutable_data();
  for (py::ssize_t i = 0; i < n; ++i) {
    // A single input gets an offset of 0, so each round reads the same numbers again; otherwise
    // row i starts at 4i here and at 3i for the translation.
    const double* qi = q.data() + (many_q ? 4 * i : 0);
    const double* ti = t.data() + (many_t ? 3 * i : 0);
    // The name passed along carries the row number for an array, so a refusal tells which of many
    // quaternions is bad.
    const Mat3 R = QuaternionRotation(qi, order, many_q ? "quaternion[" + std::to_string(i) + "]" : "quaternion");
    // Each matrix takes 16 doubles stored row by row, so entry (r, c) is p[4r + c] and the
    // translation fills p[3], p[7] and p[11].
    double* p = m + 16 * i;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) p[4 * r + c] = R.e[r][c];
      p[4 * r + 3] = ti[r];
    }
    // The bottom row has to be written out, as the new array's memory is not zeroed.
    p[12] = 0;
    p[13] = 0;
    p[14] = 0;
    p[15] = 1;
  }
  return out;
}

// The parts every query's help states.
const char kFrames[] =
    " a is placed by pose_a and b by pose_b: a point x of a mesh lies at R @ x + T in the world.";
const char kPointsAtZero[] =
    " At distance 0 the meshes touch or intersect, and the two points are a point on each of two "
    "intersecting triangles: they need not coincide, and they are not a deepest or a unique pair.";
const char kTolerances[] =
    " rel_tol and abs_tol act together: a part of the search is skipped only when both allow it, so the "
    "answer is within abs_tol of the true minimum and also within the factor 1 + rel_tol of it; a "
    "tolerance has an effect only when the other is above 0 as well.";
const char kCheck[] =
    " A rotation that is not rigid (orthonormal with determinant +1 within 1e-6) is a ValueError naming the "
    "pose and its error; check=False takes any matrix as given.";
const char kBatchPoses[] =
    " A batch is N poses on each side, or a single pose on one side used with every pose of the other; "
    "poses may also be (N, 7) rows [tx, ty, tz] and a quaternion, with order='wxyz' ([tx, ty, tz, qw, qx, "
    "qy, qz]) or order='xyzw' ([tx, ty, tz, qx, qy, qz, qw]), each quaternion scaled to unit length. The GIL "
    "is released; threads=0 runs on every core, 1 on the calling thread.";

// Joins the help texts into a temporary string. The callers pass its c_str() straight to m.def,
// which is long enough, since the temporary lives to the end of that statement and pybind11 keeps
// its own copy.
std::string Help(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out += p;
  return out;
}

}  // namespace

// Registers the result classes before the functions that return them, so that the generated
// signatures can show their Python names.
void BindQueries(py::module_& m) {
  // Properties take their object by pointer and check it: a result made by __new__, or unpickled
  // without its state, has no C++ object behind it.
  using DR = DistanceResult;
  // Every accessor goes through this check, captured by value, before it reads a field; a new
  // property that skipped it could follow a null pointer.
  const auto dr = [](const DR* r) -> const DR& { return Initialised(r, "self", "DistanceResult"); };
  PickledByState(py::class_<DR>(m, "DistanceResult",
                 "The answer of distance(): point_a and point_b in the world, local_a and local_b the same "
                 "points in a's and b's own coordinates, on the faces face_a and face_b. Pickles; equal when "
                 "every field has the same bits.")
      .def_property_readonly("distance", [dr](const DR* r) { return dr(r).distance; })
      .def_property_readonly("point_a", [dr](const DR* r) { return VecArray(dr(r).point_a); })
      .def_property_readonly("point_b", [dr](const DR* r) { return VecArray(dr(r).point_b); })
      .def_property_readonly("local_a", [dr](const DR* r) { return VecArray(dr(r).local_a); })
      .def_property_readonly("local_b", [dr](const DR* r) { return VecArray(dr(r).local_b); })
      .def_property_readonly("face_a", [dr](const DR* r) { return dr(r).face_a; })
      .def_property_readonly("face_b", [dr](const DR* r) { return dr(r).face_b; })
      .def_property_readonly("bv_tests", [dr](const DR* r) { return dr(r).bv_tests; })
      .def_property_readonly("tri_tests", [dr](const DR* r) { return dr(r).tri_tests; })
      .def("__eq__",
           [](const DR* x, const py::object& y) {
             return Compare(x, y, "DistanceResult", [](const DR& p, const DR& q) {
               // Reals are compared by bits and integers by value. A result from a warm cache can
               // thus differ from a cold one in the counters alone and compare unequal.
               return SameBits(p.distance, q.distance) && SameBits(p.point_a, q.point_a) &&
                    SameBits(p.point_b, q.point_b) && SameBits(p.local_a, q.local_a) &&
                    SameBits(p.local_b, q.local_b) && p.face_a == q.face_a && p.face_b == q.face_b &&
                    p.bv_tests == q.bv_tests && p.tri_tests == q.tri_tests;
             });
           })
      .def("__repr__",
           [dr](const DR* x) {
             // Shows the world points and faces only; the local points and the counters, which
             // equality does look at, are left out.
             const DR& r = dr(x);
             return "DistanceResult(distance=" + RealText(r.distance) + ", point_a=" + VecText(r.point_a) +
                    ", point_b=" + VecText(r.point_b) + ", face_a=" + std::to_string(r.face_a) +
                    ", face_b=" + std::to_string(r.face_b) + ")";
           })
      .def(py::pickle(
          [dr](const DR* x) {
            const DR& r = dr(x);
            // This order is the pickle format: the distance at 0, points at 1 to 4, faces at 5 and
            // 6, counters at 7 and 8. Reordering it would make older pickles load into the wrong
            // fields without any error, as the size stays the same.
            return py::make_tuple(r.distance, VecTuple(r.point_a), VecTuple(r.point_b), VecTuple(r.local_a),
                                  VecTuple(r.local_b), r.face_a, r.face_b, r.bv_tests, r.tri_tests);
          },
          [](const py::tuple& t) {
            CheckStateSize(t, 9, "DistanceResult");
            // Reads the same positions back, in the order of the struct's members.
            return DR{t[0].cast<double>(),       ReadVec(t[1]),
                      ReadVec(t[2]),             ReadVec(t[3]),
                      ReadVec(t[4]),             t[5].cast<std::int32_t>(),
                      t[6].cast<std::int32_t>(), t[7].cast<std::int32_t>(),
                      t[8].cast<std::int32_t>()};
          })));

  using CR = ClearanceResult;
  const auto cr = [](const CR* r) -> const CR& { return Initialised(r, "self", "ClearanceResult"); };
  // Turns the stored point into None where there is no witness, so Python code does not meet the
  // NaN values kept inside. The py::object wrappers give both branches one type.
  const auto witness = [](bool below, const Vec3& v) -> py::object {
    return below ? py::object(VecArray(v)) : py::object(py::none());
  };
  PickledByState(py::class_<CR>(m, "ClearanceResult",
                 "The answer of clearance(): below (also its truth value), and when below a witness pair, "
                 "point_a and point_b in the world, local_a and local_b in a's and b's own coordinates, on "
                 "the faces face_a and face_b. Pickles; equal when every field has the same bits.")
      .def_property_readonly("below", [cr](const CR* r) { return cr(r).below; })
      .def_property_readonly("clearance", [cr](const CR* r) { return cr(r).clearance; })
      .def_property_readonly("distance", [cr](const CR* r) { return cr(r).distance; })
      .def_property_readonly("point_a", [cr, witness](const CR* self) {
        const CR& r = cr(self);
        return witness(r.below, r.point_a);
      })
      .def_property_readonly("point_b", [cr, witness](const CR* self) {
        const CR& r = cr(self);
        return witness(r.below, r.point_b);
      })
      .def_property_readonly("local_a", [cr, witness](const CR* self) {
        const CR& r = cr(self);
        return witness(r.below, r.local_a);
      })
      .def_property_readonly("local_b", [cr, witness](const CR* self) {
        const CR& r = cr(self);
        return witness(r.below, r.local_b);
      })
      .def_property_readonly("face_a", [cr](const CR* r) { return cr(r).face_a; })
      .def_property_readonly("face_b", [cr](const CR* r) { return cr(r).face_b; })
      .def_property_readonly("bv_tests", [cr](const CR* r) { return cr(r).bv_tests; })
      .def_property_readonly("tri_tests", [cr](const CR* r) { return cr(r).tri_tests; })
      .def("__bool__", [cr](const CR* r) { return cr(r).below; })
      .def("__eq__",
           [](const CR* x, const py::object& y) {
             return Compare(x, y, "ClearanceResult", [](const CR& p, const CR& q) {
               // Points are compared even where below is false and the properties show None; there
               // the comparison by bits lets NaN points match.
               return p.below == q.below && SameBits(p.clearance, q.clearance) && SameBits(p.distance, q.distance) &&
                    SameBits(p.point_a, q.point_a) && SameBits(p.point_b, q.point_b) &&
                    SameBits(p.local_a, q.local_a) && SameBits(p.local_b, q.local_b) && p.face_a == q.face_a &&
                    p.face_b == q.face_b && p.bv_tests == q.bv_tests && p.tri_tests == q.tri_tests;
             });
           })
      .def("__repr__",
           [cr](const CR* x) {
             const CR& r = cr(x);
             // Does not show the threshold, so two results that print alike may have been asked
             // about different clearances.
             return std::string("ClearanceResult(below=") + (r.below ? "True" : "False") +
                    ", distance=" + RealText(r.distance) + ", face_a=" + std::to_string(r.face_a) +
                    ", face_b=" + std::to_string(r.face_b) + ")";
           })
      .def(py::pickle(
          [cr](const CR* x) {
            const CR& r = cr(x);
            // Stores the raw points and not the None that the properties show, so ReadVec finds
            // three numbers in any case, NaN included.
            return py::make_tuple(r.below, r.clearance, r.distance, VecTuple(r.point_a), VecTuple(r.point_b),
                                  VecTuple(r.local_a), VecTuple(r.local_b), r.face_a, r.face_b, r.bv_tests,
                                  r.tri_tests);
          },
          [](const py::tuple& t) {
            // Two items more than a distance result: below and the clearance come first.
            CheckStateSize(t, 11, "ClearanceResult");
            return CR{t[0].cast<bool>(),         t[1].cast<double>(),       t[2].cast<double>(),
                      ReadVec(t[3]),             ReadVec(t[4]),             ReadVec(t[5]),
                      ReadVec(t[6]),             t[7].cast<std::int32_t>(), t[8].cast<std::int32_t>(),
                      t[9].cast<std::int32_t>(), t[10].cast<std::int32_t>()};
          })));

  using DMR = DistanceManyResult;
  const auto dmr = [](const DMR* r) -> const DMR& { return Initialised(r, "self", "DistanceManyResult"); };
  PickledByState(py::class_<DMR>(m, "DistanceManyResult",
                  "The answers of distance_many(), one row per pose, the fields of DistanceResult as arrays. "
                  "Pickles; equal when every array has the same bits.")
      .def_property_readonly("distance", [dmr](const DMR* r) { return dmr(r).distance; })
      .def_property_readonly("point_a", [dmr](const DMR* r) { return dmr(r).point_a; })
      .def_property_readonly("point_b", [dmr](const DMR* r) { return dmr(r).point_b; })
      .def_property_readonly("local_a", [dmr](const DMR* r) { return dmr(r).local_a; })
      .def_property_readonly("local_b", [dmr](const DMR* r) { return dmr(r).local_b; })
      .def_property_readonly("face_a", [dmr](const DMR* r) { return dmr(r).face_a; })
      .def_property_readonly("face_b", [dmr](const DMR* r) { return dmr(r).face_b; })
      .def_property_readonly("bv_tests", [dmr](const DMR* r) { return dmr(r).bv_tests; })
      .def_property_readonly("tri_tests", [dmr](const DMR* r) { return dmr(r).tri_tests; })
      .def("__len__", [dmr](const DMR* r) { return dmr(r).distance.shape(0); })
      .def("__eq__",
           [](const DMR* x, const py::object& y) {
             return Compare(x, y, "DistanceManyResult", [](const DMR& p, const DMR& q) {
               // Arrays of different length are simply unequal here, since SameArray checks shapes
               // before it compares bytes.
               return SameArray(p.distance, q.distance) && SameArray(p.point_a, q.point_a) &&
                    SameArray(p.point_b, q.point_b) && SameArray(p.local_a, q.local_a) &&
                    SameArray(p.local_b, q.local_b) && SameArray(p.face_a, q.face_a) &&
                    SameArray(p.face_b, q.face_b) && SameArray(p.bv_tests, q.bv_tests) &&
                    SameArray(p.tri_tests, q.tri_tests);
             });
           })
      .def("__repr__",
           [dmr](const DMR* r) {
             return "<proximity.DistanceManyResult: " + std::to_string(dmr(r).distance.shape(0)) + " poses>";
           })
      .def(py::pickle(
          [dmr](const DMR* x) {
            const DMR& r = dmr(x);
            // The arrays go into the state as they are and numpy pickles them, data type included,
            // which ReadColumn checks on the way back.
            return py::make_tuple(r.distance, r.point_a, r.point_b, r.local_a, r.local_b, r.face_a, r.face_b,
                                  r.bv_tests, r.tri_tests);
          },
          [](const py::tuple& t) {
            const char* type = "DistanceManyResult";
            CheckStateSize(t, 9, type);
            // The first column fixes the number of rows and all others are held to it, so an
            // unpickled result cannot have columns of different lengths, which __len__ and callers
            // indexing by pose rely on.
            const py::array first = py::array::ensure(t[0]);
            if (!first || first.ndim() != 1) Refuse("DistanceManyResult: a pickled result's arrays have one row per pose");
            const py::ssize_t n = first.shape(0);
            // For 5 poses this demands (5,) for the distance, the faces and the counters and (5,
            // 3) for the points. Any mismatch is refused before the object exists.
            return DMR{ReadColumn<double>(t[0], n, 0, type),       ReadColumn<double>(t[1], n, 3, type),
                       ReadColumn<double>(t[2], n, 3, type),       ReadColumn<double>(t[3], n, 3, type),
                       ReadColumn<double>(t[4], n, 3, type),       ReadColumn<std::int32_t>(t[5], n, 0, type),
                       ReadColumn<std::int32_t>(t[6], n, 0, type), ReadColumn<std::int32_t>(t[7], n, 0, type),
                       ReadColumn<std::int32_t>(t[8], n, 0, type)};
          })));

  using CMR = ClearanceManyResult;
  const auto cmr = [](const CMR* r) -> const CMR& { return Initialised(r, "self", "ClearanceManyResult"); };
  PickledByState(py::class_<CMR>(m, "ClearanceManyResult",
                  "The answers of clearance_many(return_witness=True), one row per pose, the fields of "
                  "ClearanceResult as arrays: where a pose is not below, its points are NaN and its faces -1. "
                  "Pickles; equal when every array has the same bits.")
      .def_property_readonly("clearance", [cmr](const CMR* r) { return cmr(r).clearance; })
      .def_property_readonly("below", [cmr](const CMR* r) { return cmr(r).below; })
      .def_property_readonly("distance", [cmr](const CMR* r) { return cmr(r).distance; })
      .def_property_readonly("point_a", [cmr](const CMR* r) { return cmr(r).point_a; })
      .def_property_readonly("point_b", [cmr](const CMR* r) { return cmr(r).point_b; })
      .def_property_readonly("local_a", [cmr](const CMR* r) { return cmr(r).local_a; })
      .def_property_readonly("local_b", [cmr](const CMR* r) { return cmr(r).local_b; })
      .def_property_readonly("face_a", [cmr](const CMR* r) { return cmr(r).face_a; })
      .def_property_readonly("face_b", [cmr](const CMR* r) { return cmr(r).face_b; })
      .def_property_readonly("bv_tests", [cmr](const CMR* r) { return cmr(r).bv_tests; })
      .def_property_readonly("tri_tests", [cmr](const CMR* r) { return cmr(r).tri_tests; })
      .def("__len__", [cmr](const CMR* r) { return cmr(r).below.shape(0); })
      .def("__eq__",
           [](const CMR* x, const py::object& y) {
             return Compare(x, y, "ClearanceManyResult", [](const CMR& p, const CMR& q) {
               // The threshold is part of equality: the same flags found with another clearance
               // are a different result.
               return SameBits(p.clearance, q.clearance) && SameArray(p.below, q.below) &&
                    SameArray(p.distance, q.distance) && SameArray(p.point_a, q.point_a) &&
                    SameArray(p.point_b, q.point_b) && SameArray(p.local_a, q.local_a) &&
                    SameArray(p.local_b, q.local_b) && SameArray(p.face_a, q.face_a) &&
                    SameArray(p.face_b, q.face_b) && SameArray(p.bv_tests, q.bv_tests) &&
                    SameArray(p.tri_tests, q.tri_tests);
             });
           })
      .def("__repr__",
           [cmr](const CMR* r) {
             return "<proximity.ClearanceManyResult: " + std::to_string(cmr(r).below.shape(0)) + " poses>";
           })
      .def(py::pickle(
          [cmr](const CMR* x) {
            const CMR& r = cmr(x);
            // The threshold comes first, which moves the columns to positions 1 to 10.
            return py::make_tuple(r.clearance, r.below, r.distance, r.point_a, r.point_b, r.local_a, r.local_b,
                                  r.face_a, r.face_b, r.bv_tests, r.tri_tests);
          },
          [](const py::tuple& t) {
            const char* type = "ClearanceManyResult";
            CheckStateSize(t, 11, type);
            // Item 0 is the single threshold, so the row count is taken from item 1, the below
            // column.
            const py::array first = py::array::ensure(t[1]);
            if (!first || first.ndim() != 1) Refuse("ClearanceManyResult: a pickled result's arrays have one row per pose");
            const py::ssize_t n = first.shape(0);
            return CMR{t[0].cast<double>(),
                       ReadColumn<bool>(t[1], n, 0, type),
                       ReadColumn<double>(t[2], n, 0, type),
                       ReadColumn<double>(t[3], n, 3, type),
                       ReadColumn<double>(t[4], n, 3, type),
                       ReadColumn<double>(t[5], n, 3, type),
                       ReadColumn<double>(t[6], n, 3, type),
                       ReadColumn<std::int32_t>(t[7], n, 0, type),
                       ReadColumn<std::int32_t>(t[8], n, 0, type),
                       ReadColumn<std::int32_t>(t[9], n, 0, type),
                       ReadColumn<std::int32_t>(t[10], n, 0, type)};
          })));

  // Refuses None for a mesh at the call, so the functions only have to deal with instances lacking
  // their C++ object.
  const auto mesh = [](const char* name) { return py::arg(name).none(false); };
  // The default max_pairs=0 means no limit, so a deep overlap can return a large array; 1 is
  // enough to learn whether there is contact.
  m.def("collide", &Collide, mesh("a"), py::arg("pose_a"), mesh("b"), py::arg("pose_b"), py::arg("max_pairs") = 0,
        py::kw_only(), py::arg("check") = true,
        Help({"Every pair of intersecting triangles of a and b, as a (k, 2) int32 array of triangle indices (of a, "
              "of b), in the library's order; max_pairs > 0 stops after that many (1: the first contact).",
              kFrames, kCheck})
            .c_str());
  // The clearance has no default and must be given by the caller.
  m.def("clearance", &Clearance, mesh("a"), py::arg("pose_a"), mesh("b"), py::arg("pose_b"), py::arg("clearance"),
        py::kw_only(), py::arg("check") = true,
        Help({"Whether a and b come closer than `clearance`, or touch, with a witness pair when they do: "
              "below is 'distance < clearance, or the meshes touch', so clearance 0 answers what collide(..., "
              "max_pairs=1) answers, its witness the touching pair. point_a and point_b are in the world, "
              "local_a and local_b in each mesh's own coordinates.",
              kFrames, kPointsAtZero, kCheck})
            .c_str());
  // contact_first is on by default here, so the counters and the pair reported at contact can
  // differ from a plain descent; code that compares them with the C++ query has to turn it off.
  m.def("distance", &Distance, mesh("a"), py::arg("pose_a"), mesh("b"), py::arg("pose_b"), py::arg("rel_tol") = 0.0,
        py::arg("abs_tol") = 0.0, py::arg("cache") = py::none(), py::kw_only(), py::arg("contact_first") = true,
        py::arg("check") = true,
        Help({"The minimum distance between a and b and a closest point on each: point_a and point_b in the "
              "world, local_a and local_b the same points in a's and b's own coordinates, on the triangles "
              "face_a and face_b. Without a cache every call starts cold; a DistanceCache seeds the search and "
              "is updated in place. contact_first=True (the default) first runs a first-contact collision "
              "test and answers 0 with the touching pair when the meshes touch, which is much faster at "
              "overlapping poses; contact_first=False runs the library's distance descent alone, the answer "
              "and counters of the C++ query and of `proximity distance` (at contact a different pair of "
              "triangles at 0 may be reported).",
              kFrames, kPointsAtZero, kTolerances, kCheck})
            .c_str());
  // The order argument exists on the batch functions only, for poses given as rows of seven
  // numbers.
  m.def("collide_many", &CollideMany, mesh("a"), py::arg("poses_a"), mesh("b"), py::arg("poses_b"),
        py::arg("max_pairs") = 0, py::arg("threads") = 0, py::kw_only(), py::arg("return_first_pair") = false,
        py::arg("check") = true, py::arg("order") = py::none(),
        Help({"Per pose pair, the number of intersecting triangle pairs (int32, shape (N,)); with "
              "return_first_pair=True, (counts, first_pairs): first_pairs (N, 2) int32 is the first row "
              "collide() gives at that pose, [-1, -1] where there is none.",
              kFrames, kBatchPoses, kCheck})
            .c_str());
  // The return type depends on return_witness, a bare bool array or a result object, which is why
  // the function returns a general py::object.
  m.def("clearance_many", &ClearanceMany, mesh("a"), py::arg("poses_a"), mesh("b"), py::arg("poses_b"),
        py::arg("clearance"), py::arg("threads") = 0, py::kw_only(), py::arg("return_witness") = false,
        py::arg("check") = true, py::arg("order") = py::none(),
        Help({"Per pose pair, whether a and b come closer than `clearance`, or touch (bool, shape (N,)); with "
              "return_witness=True, a ClearanceManyResult holding clearance()'s fields as arrays, bit for "
              "bit.",
              kFrames, kPointsAtZero, kBatchPoses, kCheck})
            .c_str());
  // With chain_length left at 1, each pose is its own run and starts from `start`, so neighbouring
  // poses do not influence one another.
  m.def("distance_many", &DistanceMany, mesh("a"), py::arg("poses_a"), mesh("b"), py::arg("poses_b"),
        py::arg("rel_tol") = 0.0, py::arg("abs_tol") = 0.0, py::arg("chain_length") = 1, py::arg("start") = py::none(),
        py::arg("threads") = 0, py::kw_only(), py::arg("contact_first") = true, py::arg("check") = true,
        py::arg("order") = py::none(),
        Help({"Per pose pair, distance()'s answer, as the arrays of a DistanceManyResult. chain_length k > 1 "
              "cuts the poses into runs of k that each carry the warm start from pose to pose, as along a "
              "trajectory; every run starts from `start`. contact_first as in distance().",
              kFrames, kPointsAtZero, kTolerances, kBatchPoses, kCheck})
            .c_str());
  // All arguments are keyword-only, so a quaternion and a translation cannot be swapped by
  // position. With neither given, the result is the (4, 4) identity.
  m.def("pose", &MakePose, py::kw_only(), py::arg("quaternion") = py::none(), py::arg("translation") = py::none(),
        py::arg("order") = "wxyz",
        "A (4, 4) float64 pose from a quaternion (4 numbers in `order`: 'wxyz', scalar first, or 'xyzw', "
        "scalar last) and a translation (3 numbers); (N, 4) quaternions or (N, 3) translations give (N, 4, 4), "
        "a single one of either used with all of the other. Each quaternion is scaled to unit length first; one "
        "of length 0, or not finite, is a ValueError. quaternion=None is no rotation, translation=None none.");
}

}  // namespace proximity
