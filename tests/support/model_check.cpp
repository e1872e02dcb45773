#include "model_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace pqp;

namespace {

// Rounding in the fit and in composing up to a few dozen parent-relative frames stays far below this
// fraction of the model's size; a misplaced or misfitted volume misses by far more.
constexpr Real kRelativeTolerance = 1e-12;
// Orthonormality of every node's axes, composed back to model coordinates.
constexpr Real kAxisTolerance = 1e-12;

// One node's frames in model coordinates.
struct ModelFrame {
  Mat3 R;
  Vec3 rect_origin;
  Vec3 box_center;
  int bv;
};

// Collects one message per violation.
class Report {
 public:
  bool Failed() const { return !found_.empty(); }
  // Starts a new message; the caller streams its text.
  std::ostream& Add() {
    Flush();
    open_ = true;
    return text_;
  }
  std::vector<std::string> Take() {
    Flush();
    return std::move(found_);
  }

 private:
  void Flush() {
    if (!open_) return;
    found_.push_back(text_.str());
    text_.str("");
    open_ = false;
  }
  std::vector<std::string> found_;
  std::ostringstream text_;
  bool open_ = false;
};

std::string Str(const Vec3& v) {
  std::ostringstream s;
  s.precision(17);
  s << "(" << v.x << ", " << v.y << ", " << v.z << ")";
  return s.str();
}

// An order on the bits of a triangle's corners and id, to compare lists of triangles as multisets.
bool BitsBefore(const Tri& a, const Tri& b) {
  const int c = std::memcmp(a.corner, b.corner, sizeof a.corner);
  return c != 0 ? c < 0 : a.id < b.id;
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

std::vector<std::string> ModelViolations(const PQP_Model& model, ModelCheck check) {
  // A model that fails one of these cannot be walked: the one failure is the answer.
  std::ostringstream why;
  const auto one = [&why] { return std::vector<std::string>{why.str()}; };
  if (model.state != ModelState::Built) {
    why << "state is " << static_cast<int>(model.state) << ", not Built";
    return one();
  }
  if (model.tri_array == nullptr || model.bv_array == nullptr) {
    why << "a Built model without its arrays";
    return one();
  }
  const std::int64_t n = model.tri_count;
  if (n < 1) {
    why << "a Built model with " << n << " triangles";
    return one();
  }
  if (model.tri_capacity != n) {
    why << "tri_capacity " << model.tri_capacity << " != tri_count " << n;
    return one();
  }
  if (model.bv_count != 2 * n - 1 || model.bv_capacity != 2 * n - 1) {
    why << "bv_count " << model.bv_count << ", bv_capacity " << model.bv_capacity << ", expected both " << 2 * n - 1;
    return one();
  }
  if (model.closest_tri == nullptr || model.closest_tri < model.tri_array || model.closest_tri >= model.tri_array + n) {
    why << "closest_tri does not point into tri_array";
    return one();
  }

  const int bv_total = model.bv_count;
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
  if (report.Failed()) return report.Take();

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
  if (check == ModelCheck::Structure) return report.Take();

  // Geometry: walk down from the root composing each child's parent-relative frame, and test every
  // corner of a leaf's triangle against the volumes of the leaf and all its ancestors on the path.
  const Real tolerance = kRelativeTolerance * ModelScale(model);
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
  return report.Take();
}

std::vector<std::string> ModelViolations(const PQP_Model& model, const std::vector<Tri>& added, ModelCheck check) {
  std::vector<std::string> found = ModelViolations(model, check);
  if (!found.empty()) return found;
  if (static_cast<std::size_t>(model.tri_count) != added.size())
    return {"the model holds " + std::to_string(model.tri_count) + " triangles, " + std::to_string(added.size()) +
            " were added"};
  // Bit for bit, as multisets: the build moves whole records and must never touch a corner or an id.
  std::vector<Tri> held(model.tri_array, model.tri_array + model.tri_count);
  std::vector<Tri> wanted = added;
  std::sort(held.begin(), held.end(), BitsBefore);
  std::sort(wanted.begin(), wanted.end(), BitsBefore);
  std::vector<Tri> missing, extra;
  std::set_difference(wanted.begin(), wanted.end(), held.begin(), held.end(), std::back_inserter(missing), BitsBefore);
  std::set_difference(held.begin(), held.end(), wanted.begin(), wanted.end(), std::back_inserter(extra), BitsBefore);
  for (const Tri& t : missing)
    found.push_back("triangle id " + std::to_string(t.id) + " " + Str(t.corner[0]) + " " + Str(t.corner[1]) + " " +
                    Str(t.corner[2]) + " was added and is not in the model as it was added");
  for (const Tri& t : extra)
    found.push_back("the model holds triangle id " + std::to_string(t.id) + " " + Str(t.corner[0]) + " " +
                    Str(t.corner[1]) + " " + Str(t.corner[2]) + ", which was not added");
  return found;
}
