// A hash of exact bits, for the tests that freeze what the library computes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "pqp/math.h"

/// FNV-1a, 64 bits, over the bytes of each value in the order added (never over padding).
class BitHash {
 public:
  void AddBytes(const void* bytes, std::size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
      value_ ^= p[i];
      value_ *= 0x100000001b3ULL;
    }
  }
  /// Exact bits, the sign of a zero included. Every NaN hashes alike: which of two NaN operands an
  /// instruction passes on is up to the compiler's operand order, while a NaN where a number was, or
  /// the reverse, is a changed result.
  void Add(pqp::Real r) {
    if (std::isnan(r)) r = std::numeric_limits<pqp::Real>::quiet_NaN();
    AddBytes(&r, sizeof r);
  }
  void Add(const pqp::Vec3& v) {
    Add(v.x);
    Add(v.y);
    Add(v.z);
  }
  void Add(const pqp::Mat3& M) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) Add(M[i][j]);
  }
  void Add(std::int32_t i) { AddBytes(&i, sizeof i); }
  void Add(std::uint64_t u) { AddBytes(&u, sizeof u); }
  /// The writer form of answer_bytes.h: the name only orders the fields, the value is hashed.
  template <typename T>
  void Field(const char*, const T& value) {
    Add(value);
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};
