#include "model_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using pqp::BV;
using pqp::Dot;
using pqp::Mat3;
using pqp::ModelState;
using pqp::MTxM;
using pqp::MTxV;
using pqp::MxM;
using pqp::MxV;
using pqp::PQP_Model;
using pqp::Real;
using pqp::Tri;
using pqp::Vec3;

namespace {

// Rounding in the fit and in composing up to a few dozen parent-relative frames stays far below this
// fraction of the model's size; a misplaced or misfitted volume misses by far more.
constexpr Real kRelativeTolerance = 1e-12;
// Orthonormality of every node's axes, composed back to model coordinates.
constexpr Real kAxisTolerance = 1e-12;
constexpr int kMaxReported = 5;

// One node's frames in model coordinates.
struct ModelFrame {
  Mat3 R;
  Vec3 rect_origin;
  Vec3 box_center;
  int bv;
};

class Report {
 public:
  bool Failed() const { return count_ > 0; }
  std::ostream& Add() {
    ++count_;
    if (count_ <= kMaxReported) return out_ << "\n  ";
    sink_.str("");
    return sink_;
  }
  ::testing::AssertionResult Result() const {
    if (count_ == 0) return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << count_ << " invariant violation(s):" << out_.str();
    if (count_ > kMaxReported) r << "\n  ...";
    return r;
  }

 private:
  int count_ = 0;
  std::ostringstream out_;
  std::ostringstream sink_;
};

std::string Str(const Vec3& v) {
  std::ostringstream s;
  s.precision(17);
  s << "(" << v.x << ", " << v.y << ", " << v.z << ")";
  return s.str();
}

// Largest deviation of Rᵀ·R from the identity.
Real OrthonormalityError(const Mat3& R) {
  const Mat3 G = MTxM(R, R);
  Real worst = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(G[i][j] - (i == j ? 1 : 0)));
  return worst;
}

// How far p lies outside the node's box (0 inside), per axis, the largest of the three.
Real BoxExcess(const BV& bv, const ModelFrame& f, const Vec3& p) {
  const Vec3 q = MTxV(f.R, p - f.box_center);
  Real worst = 0;
  for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(q[j]) - bv.box_half[j]);
  return worst;
}

// How far p lies outside the node's swept-sphere rectangle (0 inside).
Real SweptRectExcess(const BV& bv, const ModelFrame& f, const Vec3& p) {
  const Vec3 q = MTxV(f.R, p - f.rect_origin);
  const Real cx = std::min(std::max(q.x, Real(0)), bv.rect_len[0]);
  const Real cy = std::min(std::max(q.y, Real(0)), bv.rect_len[1]);
  const Real dx = q.x - cx;
  const Real dy = q.y - cy;
  return std::sqrt(dx * dx + dy * dy + q.z * q.z) - bv.radius;
}

// Size of the model for the tolerance: rounding scales with the coordinates' magnitude as well as
// with the spread of the triangles.
Real ModelScale(const PQP_Model& model) {
  Real max_abs = 0;
  Vec3 lo = model.tri_array[0].corner[0];
  Vec3 hi = lo;
  for (int t = 0; t < model.tri_count; ++t) {
    for (const Vec3& p : model.tri_array[t].corner) {
      for (int j = 0; j < 3; ++j) {
        max_abs = std::max(max_abs, std::fabs(p[j]));
        lo[j] = std::min(lo[j], p[j]);
        hi[j] = std::max(hi[j], p[j]);
      }
    }
  }
  const Vec3 d = hi - lo;
  return std::max(max_abs, std::sqrt(Dot(d, d)));
}

}  // namespace

::testing::AssertionResult CheckModelInvariants(const PQP_Model& model) {
  if (model.state != ModelState::Built)
    return ::testing::AssertionFailure() << "state is " << static_cast<int>(model.state) << ", not Built";
  if (model.tri_array == nullptr || model.bv_array == nullptr)
    return ::testing::AssertionFailure() << "a Built model without its arrays";
  const std::int64_t n = model.tri_count;
  if (n < 1) return ::testing::AssertionFailure() << "a Built model with " << n << " triangles";
  if (model.tri_capacity != n)
    return ::testing::AssertionFailure() << "tri_capacity " << model.tri_capacity << " != tri_count " << n;
  if (model.bv_count != 2 * n - 1 || model.bv_capacity != 2 * n - 1)
    return ::testing::AssertionFailure() << "bv_count " << model.bv_count << ", bv_capacity " << model.bv_capacity
                                         << ", expected both " << 2 * n - 1;
  if (model.closest_tri == nullptr || model.closest_tri < model.tri_array || model.closest_tri >= model.tri_array + n)
    return ::testing::AssertionFailure() << "closest_tri does not point into tri_array";

  const int bv_total = model.bv_count;
  const Real tolerance = kRelativeTolerance * ModelScale(model);
  Report report;

  // Structure first, so that the geometric walk below can trust every link.
  std::vector<int> parent_of(bv_total, -1);
  std::vector<int> leaf_of(static_cast<std::size_t>(n), -1);
  for (int b = 0; b < bv_total; ++b) {
    const BV& bv = model.bv_array[b];
    if (bv.IsLeaf()) {
      const std::int64_t t = -static_cast<std::int64_t>(bv.link) - 1;
      if (t >= n) {
        report.Add() << "leaf " << b << " holds triangle " << t << " of " << n;
      } else if (leaf_of[t] >= 0) {
        report.Add() << "triangle " << t << " held by leaves " << leaf_of[t] << " and " << b;
      } else {
        leaf_of[t] = b;
      }
      continue;
    }
    if (bv.link <= b || bv.link + 1 >= bv_total) {
      report.Add() << "internal BV " << b << " has children at " << bv.link << ", " << bv.link + 1 << " of "
                   << bv_total;
      continue;
    }
    for (int c = bv.link; c <= bv.link + 1; ++c) {
      if (parent_of[c] >= 0) {
        report.Add() << "BV " << c << " is a child of both " << parent_of[c] << " and " << b;
      } else {
        parent_of[c] = b;
      }
    }
  }
  for (int b = 1; b < bv_total; ++b)
    if (parent_of[b] < 0) report.Add() << "BV " << b << " has no parent";
  for (std::int64_t t = 0; t < n; ++t)
    if (leaf_of[t] < 0) report.Add() << "triangle " << t << " is in no leaf";
  if (report.Failed()) return report.Result();

  // Triangle ranges, bottom-up: children have greater indices than their parents.
  std::vector<std::int64_t> lo(bv_total), hi(bv_total), count(bv_total);
  for (int b = bv_total - 1; b >= 0; --b) {
    const BV& bv = model.bv_array[b];
    if (bv.IsLeaf()) {
      lo[b] = hi[b] = -static_cast<std::int64_t>(bv.link) - 1;
      count[b] = 1;
    } else {
      lo[b] = std::min(lo[bv.link], lo[bv.link + 1]);
      hi[b] = std::max(hi[bv.link], hi[bv.link + 1]);
      count[b] = count[bv.link] + count[bv.link + 1];
      if (hi[b] - lo[b] + 1 != count[b])
        report.Add() << "BV " << b << " holds " << count[b] << " triangles spread over [" << lo[b] << ", " << hi[b]
                     << "]";
    }
  }
  if (count[0] != n) report.Add() << "the root holds " << count[0] << " of " << n << " triangles";

  // Geometry: walk down from the root composing each child's parent-relative frame, and test every
  // corner of a leaf's triangle against the volumes of the leaf and all its ancestors on the path.
  std::vector<ModelFrame> path;
  std::vector<std::pair<int, int>> stack;  // (bv, depth)
  std::vector<ModelFrame> pending;         // model frame of the node on the stack, same positions
  const BV& root = model.bv_array[0];
  stack.push_back({0, 0});
  pending.push_back({root.R, root.rect_origin, root.box_center, 0});
  while (!stack.empty()) {
    const auto [b, depth] = stack.back();
    const ModelFrame f = pending.back();
    stack.pop_back();
    pending.pop_back();
    path.resize(depth);
    path.push_back(f);
    const BV& bv = model.bv_array[b];

    if (OrthonormalityError(f.R) > kAxisTolerance) report.Add() << "BV " << b << " has axes that are not orthonormal";
    if (!(bv.rect_len[0] >= 0 && bv.rect_len[1] >= 0 && bv.radius >= 0))
      report.Add() << "BV " << b << " has a negative or NaN rectangle side or radius";
    if (!(bv.box_half.x >= 0 && bv.box_half.y >= 0 && bv.box_half.z >= 0))
      report.Add() << "BV " << b << " has a negative or NaN box half-extent";

    if (!bv.IsLeaf()) {
      // Second child pushed first so that the first child is walked first, as it was built.
      for (int c = bv.link + 1; c >= bv.link; --c) {
        const BV& child = model.bv_array[c];
        stack.push_back({c, depth + 1});
        pending.push_back({MxM(f.R, child.R), MxV(f.R, child.rect_origin) + f.rect_origin,
                           MxV(f.R, child.box_center) + f.box_center, c});
      }
      continue;
    }

    const int t = -bv.link - 1;
    const Tri& tri = model.tri_array[t];
    for (const ModelFrame& a : path) {
      const BV& node = model.bv_array[a.bv];
      for (int c = 0; c < 3; ++c) {
        const Vec3& p = tri.corner[c];
        const Real box = BoxExcess(node, a, p);
        if (!(box <= tolerance))
          report.Add() << "corner " << c << " " << Str(p) << " of triangle " << t << " (id " << tri.id << ") lies "
                       << box << " outside the box of BV " << a.bv;
        const Real rect = SweptRectExcess(node, a, p);
        if (!(rect <= tolerance))
          report.Add() << "corner " << c << " " << Str(p) << " of triangle " << t << " (id " << tri.id << ") lies "
                       << rect << " outside the swept rectangle of BV " << a.bv;
      }
    }
  }
  return report.Result();
}

::testing::AssertionResult CheckModelInvariants(const PQP_Model& model, const std::vector<TriCorners>& added) {
  ::testing::AssertionResult structural = CheckModelInvariants(model);
  if (!structural) return structural;
  if (static_cast<std::size_t>(model.tri_count) != added.size())
    return ::testing::AssertionFailure() << "the model holds " << model.tri_count << " triangles, " << added.size()
                                         << " were added";
  std::vector<bool> seen(added.size(), false);
  for (int t = 0; t < model.tri_count; ++t) {
    const Tri& tri = model.tri_array[t];
    if (tri.id < 0 || static_cast<std::size_t>(tri.id) >= added.size())
      return ::testing::AssertionFailure() << "triangle " << t << " has id " << tri.id << ", none such was added";
    if (seen[tri.id]) return ::testing::AssertionFailure() << "id " << tri.id << " appears twice";
    seen[tri.id] = true;
    // Bit for bit: the build moves whole records and must never touch a corner.
    if (std::memcmp(tri.corner, added[tri.id].p, sizeof tri.corner) != 0)
      return ::testing::AssertionFailure()
             << "triangle " << t << " (id " << tri.id << ") does not hold the corners it was added with";
  }
  return ::testing::AssertionSuccess();
}
