// A rigid triangle mesh read from a Wavefront OBJ file, placed, drawable, and a built proximity model.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pqp/model.h"

namespace pqp::mesh {

/// A file the reader cannot use. what() is one line: "FILE:LINE: problem" (or "FILE: problem" when
/// no line is to blame).
class ObjError : public std::runtime_error {
 public:
  ObjError(const std::string& file, int line, const std::string& problem);
  const std::string& file() const { return file_; }
  int line() const { return line_; }  ///< 0 when the problem has no line

 private:
  std::string file_;
  int line_;
};

/// How to read a file: Placed as the viewer does (placement lines, default scale, recentring); Raw
/// takes vertex and face lines only, coordinates as written.
enum class ObjReadMode { Placed, Raw };

/// How to read a file. scale, when given, is the scale of a Placed read whatever the file name and
/// whatever "scale" line the file holds; it is used as given (0 and negative values included). A Raw
/// read has scale 1 and leaves it unused.
struct ObjReadOptions {
  ObjReadMode mode = ObjReadMode::Placed;
  std::optional<Real> scale;
};

/// Where an ObjModel's scale came from. Later sources win: a "scale" line over the default, the
/// caller's ObjReadOptions::scale over both.
enum class ScaleSource { Default, File, Caller, Raw };

/// The scale a Placed read gives a file without a "scale" line, as the viewer reads it: 0.1 when the
/// name is exactly "bunny.obj" (byte for byte, no directory part), 0.01 for any other name.
Real DefaultScale(const char* file_name);

/// Hands every face's first three corners (1-based indices into vertices) to model, in face order,
/// with the face's position as the triangle's id, and builds the hierarchy. All of the faces or none:
/// it stops at the first AddTri that fails, leaving the model unbuilt (so every query refuses it) and
/// returning that code; otherwise it returns EndModel's code (Ok: Built). The faces must have three
/// indices each, all in range, as ObjModel checks.
ResultCode BuildFromFaces(PQP_Model& model, const std::vector<Vec3>& vertices,
                          const std::vector<std::vector<std::int32_t>>& face_vertices);

/// The mesh, in its placed model coordinates, and its proximity model (the base): one triangle per
/// face, made of the face's first three corners, with the face's index as its id.
class ObjModel : public PQP_Model {
 public:
  std::vector<Vec3> vertices;                            ///< placed positions, in "v" line order
  std::vector<Vec3> normals;                             ///< rotated and scaled "vn" normals
  std::vector<std::vector<std::int32_t>> face_vertices;  ///< per "f" line, 1-based vertex indices
  std::vector<std::vector<std::int32_t>> face_normals;   ///< per "f" line, 1-based; -1 for none
  bool visible = true;
  Vec3 translation = {0, 0, 0};  ///< the file's translation minus the placed centroid offset
  Mat3 rotation = Identity3();
  Real scale = 0.01;
  ScaleSource scale_source = ScaleSource::Default;
  /// The centroid that recentring took off: of the vertices as read, under scale × rotation, so the
  /// placed centroid lands on the file's translation. Zero for a Raw read.
  Vec3 centroid = {0, 0, 0};

  /// Reads, recentres, places and builds. Throws ObjError when the file cannot be opened or read, is a
  /// device, has no vertices, a face with fewer than three indices, an index outside 1..vertex count
  /// or a corner it cannot read, placement that is not finite, or vertices not finite once placed; and
  /// when its proximity model runs out of memory, so that a model never holds part of the file.
  explicit ObjModel(const char* file_name, ObjReadMode mode = ObjReadMode::Placed);
  /// The same, read as options say.
  ObjModel(const char* file_name, const ObjReadOptions& options);

  /// Bakes scale, rotation and translation into vertices and normals. Called once, by the constructor.
  void ApplyPlacement();

  /// Draws the lit, flat-shaded mesh under the current model-view matrix (OpenGL; link mesh_gl).
  void Draw() const;

  /// Hands every face's first three corners to the PQP_Model base and builds the hierarchy, as
  /// BuildFromFaces does; returns its code. The constructor turns OutOfMemory into an ObjError.
  ResultCode BuildProximity();
};

}  // namespace pqp::mesh
