// The library's answers as named fields in one fixed order, for the tests that compare answers bit
// for bit (threads, fuzz targets) or hash them (reproducibility). A writer is any object with
// Field(name, value) for std::int32_t, std::uint64_t, Real, Vec3 and Mat3 values: AnswerBytes below,
// or BitHash.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pqp/pqp.h"

/// What to write of a result record: what the query computed (its duration left out, which differs
/// from run to run), or every field, the duration and the pair array's address included, to show
/// that a call left the record as it was.
enum class ResultFields { Answer, Everything };

/// A collision result: the counters, R, T, pair_capacity, num_pairs, then each pair's two ids.
template <typename Out>
void WriteCollision(Out& out, const pqp::PQP_CollideResult& r, ResultFields fields = ResultFields::Answer) {
  out.Field("bv_tests", r.bv_tests);
  out.Field("tri_tests", r.tri_tests);
  out.Field("R", r.R);
  out.Field("T", r.T);
  out.Field("pair_capacity", r.pair_capacity);
  out.Field("num_pairs", r.num_pairs);
  for (std::int32_t k = 0; k < r.num_pairs; ++k) {
    out.Field("pairs[].first_id", r.pairs[k].first_id);
    out.Field("pairs[].second_id", r.pairs[k].second_id);
  }
  if (fields == ResultFields::Everything) {
    out.Field("query_seconds", r.query_seconds);
    out.Field("pairs", static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(r.pairs)));
  }
}

/// A distance report: the counters, R, T, both tolerances, the distance and both closest points.
template <typename Out>
void WriteDistance(Out& out, const pqp::PQP_DistanceReport& r, ResultFields fields = ResultFields::Answer) {
  out.Field("bv_tests", r.bv_tests);
  out.Field("tri_tests", r.tri_tests);
  out.Field("R", r.R);
  out.Field("T", r.T);
  out.Field("rel_tolerance", r.rel_tolerance);
  out.Field("abs_tolerance", r.abs_tolerance);
  out.Field("distance", r.distance);
  out.Field("closest1", r.closest1);
  out.Field("closest2", r.closest2);
  if (fields == ResultFields::Everything) out.Field("query_seconds", r.query_seconds);
}

/// A distance query's whole answer: the report, then the ids of the closest triangles it left in
/// both (built) models, which seed the next query.
template <typename Out>
void WriteDistance(Out& out, const pqp::PQP_DistanceReport& r, const pqp::PQP_Model& m1, const pqp::PQP_Model& m2) {
  WriteDistance(out, r);
  out.Field("model1.closest_tri->id", m1.closest_tri->id);
  out.Field("model2.closest_tri->id", m2.closest_tri->id);
}

/// A model: state, counts, the position of closest_tri (-1 for none), every triangle (corners, id)
/// and every BV (R, rect_origin, rect_len, radius, box_center, box_half, link). Field by field, so
/// that the padding at the end of Tri and BV, which holds no value, is never read.
// Every field of a clearance result, in order.
template <typename Out>
void WriteClearance(Out& out, const pqp::PQP_ClearanceResult& r) {
  out.Field("bv_tests", r.bv_tests);
  out.Field("tri_tests", r.tri_tests);
  out.Field("R", r.R);
  out.Field("T", r.T);
  out.Field("clearance", r.clearance);
  out.Field("below", static_cast<std::int32_t>(r.below));
  out.Field("distance", r.distance);
  out.Field("closest1", r.closest1);
  out.Field("closest2", r.closest2);
  out.Field("first_id", r.first_id);
  out.Field("second_id", r.second_id);
}

template <typename Out>
void WriteModel(Out& out, const pqp::PQP_Model& m) {
  out.Field("state", static_cast<std::int32_t>(m.state));
  out.Field("tri_count", m.tri_count);
  out.Field("tri_capacity", m.tri_capacity);
  out.Field("bv_count", m.bv_count);
  out.Field("bv_capacity", m.bv_capacity);
  out.Field("closest_tri", m.closest_tri == nullptr ? -1 : static_cast<std::int32_t>(m.closest_tri - m.tri_array));
  for (std::int32_t i = 0; i < m.tri_count; ++i) {
    const pqp::Tri& t = m.tri_array[i];
    for (const pqp::Vec3& c : t.corner) out.Field("tri_array[].corner[]", c);
    out.Field("tri_array[].id", t.id);
  }
  for (std::int32_t i = 0; i < m.bv_count; ++i) {
    const pqp::BV& bv = m.bv_array[i];
    out.Field("bv_array[].R", bv.R);
    out.Field("bv_array[].rect_origin", bv.rect_origin);
    out.Field("bv_array[].rect_len[0]", bv.rect_len[0]);
    out.Field("bv_array[].rect_len[1]", bv.rect_len[1]);
    out.Field("bv_array[].radius", bv.radius);
    out.Field("bv_array[].box_center", bv.box_center);
    out.Field("bv_array[].box_half", bv.box_half);
    out.Field("bv_array[].link", bv.link);
  }
}

/// The bytes of the fields written to it, exactly as they lie in memory (NaNs included), with each
/// field's name kept so that two answers can say where they first differ.
class AnswerBytes {
 public:
  template <typename T>
  void Field(const char* name, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "a field is a plain value");
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    fields_.emplace_back(name, bytes_.size());
  }

  const std::string& bytes() const { return bytes_; }
  bool operator==(const AnswerBytes& o) const { return bytes_ == o.bytes_; }
  bool operator!=(const AnswerBytes& o) const { return !(*this == o); }

  /// The value of the first field called name, which must have been written as a T.
  template <typename T>
  T Value(const std::string& name) const {
    std::size_t begin = 0;
    for (const auto& [field, end] : fields_) {
      if (field == name && end - begin == sizeof(T)) {
        T value;
        std::memcpy(&value, bytes_.data() + begin, sizeof value);
        return value;
      }
      begin = end;
    }
    throw std::out_of_range("no field " + name);
  }

  /// Empty when a and b hold the same bytes; else the first field that differs, as "name #k" (its
  /// k-th occurrence, from 0, for the fields written once per pair, triangle or node).
  friend std::string FirstDifference(const AnswerBytes& a, const AnswerBytes& b) {
    if (a == b) return "";
    std::size_t begin = 0;
    for (std::size_t i = 0; i < a.fields_.size() && i < b.fields_.size(); ++i) {
      const auto& [name, end] = a.fields_[i];
      if (std::strcmp(name, b.fields_[i].first) != 0 || end != b.fields_[i].second ||
          a.bytes_.compare(begin, end - begin, b.bytes_, begin, end - begin) != 0) {
        std::size_t occurrence = 0;
        for (std::size_t j = 0; j < i; ++j) occurrence += std::strcmp(a.fields_[j].first, name) == 0;
        return std::string(name) + " #" + std::to_string(occurrence);
      }
      begin = end;
    }
    return "one answer has " + std::to_string(a.fields_.size()) + " fields, the other " +
           std::to_string(b.fields_.size());
  }

 private:
  std::string bytes_;
  std::vector<std::pair<const char*, std::size_t>> fields_;  // name, end of its bytes
};
