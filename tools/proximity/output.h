// Answers as text: numbers for a person and for JSON, and records printed one of three ways.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pqp/build_info.h"
#include "pqp/collide.h"
#include "pqp/math.h"
#include "pqp/model.h"

namespace proximity {

/// %.17g: reads back to the same double; nan and inf as printf spells them.
std::string G17(pqp::Real r);

/// For JSON: %.17g, the digits scripts already compare; infinities and NaNs, which JSON cannot spell, as null.
std::string JsonReal(pqp::Real r);

/// For a person: the shortest text that reads back to the same double (0.1, not 0.10000000000000001),
/// infinities and NaNs as inf, -inf and nan.
std::string TextReal(pqp::Real r);

/// A JSON string holding any bytes; a byte outside well-formed UTF-8 becomes \udcXX, as Python's
/// "surrogateescape" writes it, so the original bytes can be recovered.
std::string JsonString(const std::string& s);

/// The build's description as one JSON object, keys and lists in BuildInfo's order, with a blank
/// after each colon and comma.
std::string BuildInfoJson(const pqp::BuildInfo& info);

/// How a record is printed: one JSON object on one line; "key: value" lines for a person, with lists
/// (the pairs, a nested record) after the other fields, one entry a line; or "key=value" pairs on one
/// line (frames, batch), where lists are left to --json.
enum class Style { Json, Lines, OneLine };

/// Json when --json asks for it, else `text`: Lines for a single answer, OneLine for one record a line.
inline Style StyleFor(bool json, Style text = Style::Lines) { return json ? Style::Json : text; }

/// One output record: keys in order, each value rendered for the record's style as it is added.
class Record {
 public:
  explicit Record(Style style) : style_(style) {}

  /// A value already rendered.
  Record& Raw(const char* key, std::string value);
  /// A whole number, in decimal.
  Record& Int(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  /// One number, as JsonReal or TextReal spells it for the style.
  Record& Real1(const char* key, pqp::Real value) { return Raw(key, Number(value)); }
  /// Quoted and escaped in JSON, as it is for a person.
  Record& Text(const char* key, const std::string& value);
  /// The library's number in JSON, by name for a person: "ModelNotBuilt (-3)".
  Record& Code(const char* key, pqp::ResultCode code);
  /// n numbers in brackets, comma-separated (", " for a person).
  Record& Reals(const char* key, const pqp::Real* values, int n) { return Raw(key, List(values, n)); }
  /// x, y, z as a list of three.
  Record& Vec(const char* key, const pqp::Vec3& v) { return Reals(key, v.data(), 3); }
  /// Row-major: nine numbers in JSON, three rows for a person.
  Record& Matrix(const char* key, const pqp::Mat3& M);
  /// The pairs found, in order: [[first_id,second_id],...] in JSON, one pair a line for a person.
  Record& Pairs(const char* key, const pqp::PQP_CollideResult& contacts);
  /// The same for pairs given as a list, each pair's note naming what its two numbers are.
  Record& Pairs(const char* key, const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                const std::string& note);
  /// A nested record, which must have this record's style.
  Record& Object(const char* key, const Record& inner);
  /// A few words for a person after the last field's value, in brackets; other styles leave them out.
  Record& Note(const std::string& note);

  /// Writes the record to standard output, ending in a newline.
  void Print() const;

 private:
  struct Field {
    std::string key;
    std::string value;
    std::string note;
    std::vector<std::string> lines;
    bool is_block;
  };

  std::string Number(pqp::Real r) const { return style_ == Style::Json ? JsonReal(r) : TextReal(r); }
  std::string List(const pqp::Real* values, int n) const;
  Record& Block(const char* key, std::vector<std::string> lines);
  std::string Json() const;

  Style style_;
  std::vector<Field> fields_;
};

}  // namespace proximity
