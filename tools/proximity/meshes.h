// Meshes read as the viewer reads them, and the magnitudes within which the answers are exact.
#pragma once

#include <memory>
#include <string>

#include "mesh/obj_model.h"
#include "options.h"
#include "pqp/math.h"

namespace proximity {

/// The magnitudes within which both queries' answers are exact: beyond them products of four lengths
/// in the triangle tests overflow or underflow (measured by scaling the shipped meshes by powers of two
/// until the answers changed; the collision query holds a little further at both ends).
constexpr pqp::Real kExactFrom = 1e-75;
constexpr pqp::Real kExactTo = 1e76;

/// The mesh in `file`, placed (or --raw) and scaled as the options say, its hierarchy built. Warns on
/// stderr when it lies outside the exact range; throws UsageError when the file cannot be read.
std::unique_ptr<pqp::mesh::ObjModel> Load(const std::string& file, const Options& o);

/// The two meshes of a two-file command.
struct MeshPair {
  std::unique_ptr<pqp::mesh::ObjModel> first;
  std::unique_ptr<pqp::mesh::ObjModel> second;
};
/// o.files[0] and o.files[1], loaded in that order, so their messages and warnings come in that order.
MeshPair LoadPair(const Options& o);

/// Where a mesh's scale came from: a word for scripts ("default", "file", "option", "raw") and a
/// note for a person.
const char* ScaleSourceName(pqp::mesh::ScaleSource source);
const char* ScaleNote(pqp::mesh::ScaleSource source);

}  // namespace proximity
