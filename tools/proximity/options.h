// What the command line sets, and the walk over it that sets it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pqp/math.h"
#include "viewer_state.h"

namespace proximity {

/// Every setting a run reads; each command takes the options of its groups and leaves the rest at
/// these defaults.
struct Options {
  std::string command;  ///< empty with help: the general help
  std::vector<std::string> files;
  bool json = false;
  bool raw = false;
  bool help = false;
  bool version = false;  ///< --version, the only thing asked
  std::optional<pqp::Real> scale;
  pqp::Real spin1 = 0, spin2 = 0;
  pqp::Vec3 pos1 = {0, 0, 0}, pos2 = {0, 0, 0};
  bool has_rot1 = false, has_rot2 = false;
  pqp::Mat3 rot1 = pqp::Identity3(), rot2 = pqp::Identity3();
  long long repeat = 1;
  bool count = false;
  pqp::Real rel_tol = 0, abs_tol = 0;
  long long ticks = kCycleTicks;
  long long every = 1;
  bool frame_poses = false;               ///< frames --poses: the poses, not the answers
  std::optional<std::int32_t> max_pairs;  ///< --max-pairs K or --first-contact (1)
  bool first_contact = false;
  std::string operand;                 ///< clearance's D, as written
  std::string query;                   ///< batch --query
  std::optional<pqp::Real> clearance;  ///< batch --clearance
  int threads = 0;
  std::optional<std::size_t> chain;  ///< batch --chain; SIZE_MAX for "all"
  std::optional<std::string> poses_file;
  bool has_tolerance = false;
  bool triangulate = false;    ///< --triangulate: every face fanned into triangles
  bool no_pose_check = false;  ///< --no-pose-check: any nine numbers taken as a rotation
  bool contact_first = false;  ///< --contact-first: a first-contact test before the distance descent
  std::string mode;                        ///< scene --mode: any, pairs or triangles
  std::optional<pqp::Real> max_distance;   ///< scene and points --max-distance
  std::optional<std::string> states_file;  ///< scene --states
  std::optional<std::string> points_file;  ///< points --points
  bool signed_distance = false;            ///< points --signed
  bool inside = false;                     ///< points --inside
  std::vector<long long> grid_shape;       ///< sdf --shape: empty, or three sides of 1 or more
  std::optional<pqp::Real> pad;            ///< sdf --pad
  std::optional<std::string> out_file;     ///< sdf --out
  std::optional<pqp::Real> depth_tolerance;  ///< depth --tolerance
};

/// The settings of argv[1 .. argc − 1], checked against the command's table entry; throws UsageError
/// naming the first thing wrong. With --help every option is still read and checked, the operands not.
Options Parse(int argc, char** argv);

}  // namespace proximity
