// A rigid triangle mesh prepared for proximity queries: its triangles and a hierarchy of bounding volumes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pqp/math.h"

namespace pqp {

/// Result of every library operation. The values are fixed; no operation returns -2.
enum class ResultCode : std::int32_t {
  Ok = 0,                ///< the operation did what was asked
  OutOfMemory = -1,      ///< an array could not be allocated; the message says which, the call did not complete
  ModelNotBuilt = -3,    ///< a query was given a model that is not Built and searched nothing
  BuildOutOfOrder = -4,  ///< a call out of order, warned about: BeginModel on a used model (cleared
                         ///< anyway), AddTri or EndModel on a Built one (ignored)
  NoTriangles = -5,      ///< EndModel on a model without triangles; the model is not Built
  InvalidArgument = -6,  ///< an argument outside its range (a face index, a clearance, a pose count);
                         ///< the message names it, and nothing was changed or searched
};

/// The enumerator's name ("Ok", "ModelNotBuilt", ...); "Unknown" for a value that names no code.
const char* ToString(ResultCode code);

/// Build state of a PQP_Model; only a Built model is accepted by the queries.
enum class ModelState : std::int32_t { Fresh = 0, Adding = 1, Built = 2 };

/// One triangle in model coordinates, with the caller's identifier that the queries report.
struct Tri {
  Vec3 corner[3];
  std::int32_t id;
};

/// One node of the hierarchy: an oriented box and a swept-sphere rectangle around the same triangles,
/// both on the axes of R (columns). Below the root, R, rect_origin and box_center are relative to the
/// parent node's frame; the root holds model coordinates.
struct BV {
  Mat3 R;
  Vec3 rect_origin;
  Real rect_len[2];
  Real radius;
  Vec3 box_center;
  Vec3 box_half;
  /// link >= 0: children at bv_array[link] and [link + 1]; link < 0: leaf of tri_array[-link - 1].
  std::int32_t link = 0;

  bool IsLeaf() const { return link < 0; }

  /// Diagonal of the rectangle plus the sphere's diameter; the queries split the larger node first.
  Real Size() const;

  /// Sets R = O and fits the box and the swept-sphere rectangle around the corners of tris[0 .. n-1],
  /// in the triangles' coordinates. Leaves link untouched. Throws std::bad_alloc if its scratch array
  /// cannot be allocated.
  void FitBV(const Mat3& O, const Tri* tris, int n);
};

/// How EndModel builds the hierarchy. threads: 0 = every core, 1 = the caller's thread only, n = at
/// most n threads, the caller's included (oneTBB's). Whatever the count, the model is the same to the
/// bit, and the eigen solver's messages, if any, are the same lines. The caller's thread builds alone
/// a model under 4,096 triangles (threads would cost more than they save), every model in a build
/// without oneTBB (PQP_WITH_TBB=OFF), and every model in a process under an address-space limit
/// (ulimit -v), where a pool thread that cannot start would end the process.
struct BuildOptions {
  int threads = 0;
};

/// A triangle soup and its bounding-volume hierarchy. Fill it with BeginModel, AddTri for every
/// triangle, then EndModel; errors and out-of-order calls are reported on stderr and by the result.
class PQP_Model {
 public:
  ModelState state = ModelState::Fresh;
  Tri* tri_array = nullptr;
  std::int32_t tri_count = 0;
  std::int32_t tri_capacity = 0;
  BV* bv_array = nullptr;
  std::int32_t bv_count = 0;
  std::int32_t bv_capacity = 0;
  /// The triangle of this model in the closest pair of the last distance query that improved on its
  /// starting bound; EndModel sets it to tri_array[0]. Written by the QueryDistance without a cache.
  Tri* closest_tri = nullptr;

  PQP_Model() = default;
  ~PQP_Model();
  PQP_Model(const PQP_Model&) = delete;
  PQP_Model& operator=(const PQP_Model&) = delete;

  /// Clears the model (with a warning and BuildOutOfOrder if it was not Fresh) and readies it for
  /// triangles. n is accepted for compatibility and not used.
  ResultCode BeginModel(int n = 8);

  /// Appends one triangle; the corners are copied. Begins a Fresh model implicitly.
  ResultCode AddTri(const Real p1[3], const Real p2[3], const Real p3[3], std::int32_t id);
  ResultCode AddTri(const Vec3& p1, const Vec3& p2, const Vec3& p3, std::int32_t id) {
    return AddTri(p1.data(), p2.data(), p3.data(), id);
  }

  /// Builds the hierarchy and makes the model Built, on every core for a model of 4,096 triangles or
  /// more (EndModel(BuildOptions{})). Throws std::bad_alloc if the fitting's scratch array cannot be
  /// allocated; the model then stays Adding.
  ResultCode EndModel();

  /// EndModel on the threads that options ask for; a negative thread count gives InvalidArgument with
  /// a message and changes nothing. The threads are the build's own and have ended when it returns:
  /// the caller's rules (no query or other build on this model meanwhile) are those of EndModel().
  /// On threads, the untrimmed triangle array is released when the build returns, not before it.
  ResultCode EndModel(const BuildOptions& options);
};

/// Fills a Fresh or used model with the triangles of an indexed mesh and builds it: face k is the
/// triangle (vertices[faces[3k]], vertices[faces[3k + 1]], vertices[faces[3k + 2]]) with id k, where
/// vertex i is the three Reals vertices[3i .. 3i + 2] and indices count from 0. Every index is checked
/// before anything is added: one outside 0 .. n_vertices − 1 gives InvalidArgument, with a message that
/// names the face, and leaves the model as it was; so do more than 2^31 − 1 faces and a null array that
/// would be read. Otherwise a used model is cleared (without BeginModel's warning) and the call returns
/// what BeginModel, AddTri and EndModel report (OutOfMemory, NoTriangles with EndModel's message for
/// n_faces = 0), stopping at the first failure. The model is then exactly the one that BeginModel,
/// AddTri for each face in order and EndModel build; options go to EndModel, and a negative thread
/// count is refused with the other arguments, before the model is touched.
ResultCode BuildModel(PQP_Model& model, const Real* vertices, std::size_t n_vertices, const std::int32_t* faces,
                      std::size_t n_faces, const BuildOptions& options = {});

}  // namespace pqp
