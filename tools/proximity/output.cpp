/*
 * Spells numbers and strings for output and gathers a result's fields in a Record, which prints
 * them as JSON, as one line or as several lines. Values are spelled for the record's style when
 * they are added, through Raw or Block, and Print only joins them. The adding methods return the
 * record so that calls chain, and Note applies to the field added just before it. JsonString uses
 * Utf8Length to separate well-formed text from stray bytes.
 */
#include "output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

using namespace pqp;

namespace proximity {

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the byte there does not
// start one: overlong forms, surrogates and code points past U+10FFFF are not well formed.
std::size_t Utf8Length(const std::string& s, std::size_t i) {
  const unsigned b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // Whether s[k] exists and is a continuation byte in [lo, hi].
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    // The bound is tested before the byte is read, so a sequence cut off by the end of the string
    // gives 0.
    return k < s.size() && static_cast<unsigned char>(s[k]) >= lo && static_cast<unsigned char>(s[k]) <= hi;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would be a
    // surrogate. So ED A0 80, which would be U+D800, gives 0.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

std::string Bracketed(const std::string& note) { return note.empty() ? "" : " (" + note + ")"; }

// ["a", "b"], as the build's description writes its lists.
std::string JsonStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

}  // namespace

std::string G17(Real r) {
  char text[40];
  // Seventeen significant digits are enough for a double to read back unchanged. The longest
  // results, such as -1.7976931348623157e+308 with 24 characters, fit the buffer.
  std::snprintf(text, sizeof text, "%.17g", r);
  return text;
}

// JSON has no spelling for infinity or NaN.
std::string JsonReal(Real r) { return std::isfinite(r) ? G17(r) : "null"; }

std::string TextReal(Real r) {
  char text[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same value: 0.1
  // gives "0.1", where G17 gives 0.10000000000000001. It adds no terminating NUL, so the end comes
  // from written.ptr.
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, r);
  return std::string(text, written.ptr);
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      i += 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i += 1;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      i += 1;
    } else {
      // Whole sequences are copied as they are, so i stays at the start of a character.
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

std::string BuildInfoJson(const BuildInfo& info) {
  return "{\"version\": " + JsonString(info.version) + ", \"lanes\": " + JsonStrings(info.lanes) +
         ", \"selected\": " + JsonStrings(info.selected) + ", \"tbb\": " + (info.thread_pool ? "true" : "false") + "}";
}

// The value is stored untouched: in JSON style the caller must pass finished JSON text, quotes and
// escapes included.
Record& Record::Raw(const char* key, std::string value) {
  fields_.push_back(Field{key, std::move(value), "", {}, false});
  return *this;
}

Record& Record::Text(const char* key, const std::string& value) {
  return Raw(key, style_ == Style::Json ? JsonString(value) : value);
}

Record& Record::Code(const char* key, ResultCode code) {
  const std::string number = std::to_string(static_cast<long long>(code));
  return Raw(key, style_ == Style::Json ? number : std::string(ToString(code)) + " (" + number + ")");
}

Record& Record::Matrix(const char* key, const Mat3& M) {
  // JSON gets one flat array of nine numbers, row by row; the text styles get three nested rows.
  if (style_ == Style::Json) return Reals(key, &M.e[0][0], 9);
  const char* comma = style_ == Style::Lines ? ", " : ",";
  return Raw(key, "[" + List(M.e[0], 3) + comma + List(M.e[1], 3) + comma + List(M.e[2], 3) + "]");
}

Record& Record::Pairs(const char* key, const PQP_CollideResult& contacts) {
  std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
  for (std::int32_t i = 0; i < contacts.num_pairs; ++i)
    pairs.emplace_back(contacts.pairs[i].first_id, contacts.pairs[i].second_id);
  return Pairs(key, pairs, "first_id second_id, in the order found");
}

Record& Record::Pairs(const char* key, const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs,
                      const std::string& note) {
  if (style_ != Style::Json) {
    std::vector<std::string> lines;
    for (const auto& [first, second] : pairs) lines.push_back(std::to_string(first) + " " + std::to_string(second));
    // Note works here because Block has just made this the last field.
    return Block(key, std::move(lines)).Note(note);
  }
  std::string out = "[";
  // The pairs (0, 7) and (1, 7) give [[0,7],[1,7]], and no pairs give []. The note is not used in
  // JSON.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    out += (i ? ",[" : "[") + std::to_string(pairs[i].first) + "," + std::to_string(pairs[i].second) + "]";
  return Raw(key, out + "]");
}

Record& Record::Object(const char* key, const Record& inner) {
  // The inner record needs the JSON style as well, since its values were spelled when they were
  // added.
  if (style_ == Style::Json) return Raw(key, inner.Json());
  std::vector<std::string> lines;
  for (const Field& f : inner.fields_) lines.push_back(f.key + ": " + f.value);
  return Block(key, std::move(lines));
}

Record& Record::Note(const std::string& note) {
  // The other two styles ignore notes. A second note on the same field replaces the first.
  if (style_ == Style::Lines && !fields_.empty()) fields_.back().note = note;
  return *this;
}

void Record::Print() const {
  if (style_ == Style::Json) {
    std::printf("%s\n", Json().c_str());
    return;
  }
  if (style_ == Style::OneLine) {
    std::string out;
    for (const Field& f : fields_)
      if (!f.is_block) out += (out.empty() ? "" : " ") + f.key + "=" + f.value;
    std::printf("%s\n", out.c_str());
    return;
  }
  // Two passes put the single-line fields before the blocks, whatever order they were added in.
  for (const Field& f : fields_)
    if (!f.is_block) std::printf("%s: %s%s\n", f.key.c_str(), f.value.c_str(), Bracketed(f.note).c_str());
  for (const Field& f : fields_) {
    if (!f.is_block) continue;
    // An empty block prints "none" and drops its note.
    if (f.lines.empty()) {
      std::printf("%s: none\n", f.key.c_str());
      continue;
    }
    std::printf("%s:%s\n", f.key.c_str(), Bracketed(f.note).c_str());
    for (const std::string& line : f.lines) std::printf("  %s\n", line.c_str());
  }
}

std::string Record::List(const Real* values, int n) const {
  const char* comma = style_ == Style::Lines ? ", " : ",";
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? comma : "") + Number(values[i]);
  return out + "]";
}

Record& Record::Block(const char* key, std::vector<std::string> lines) {
  // The flag marks a block even when it has no lines, so Print can tell an empty list from an
  // empty value.
  fields_.push_back(Field{key, "", "", std::move(lines), true});
  return *this;
}

std::string Record::Json() const {
  std::string out = "{";
  // Only keys are escaped here; values go in as stored. A key added twice appears twice.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    out += (i ? "," : "") + JsonString(fields_[i].key) + ":" + fields_[i].value;
  return out + "}";
}

}  // namespace proximity
