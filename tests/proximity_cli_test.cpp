// Runs the built `proximity` program as a script would, from data/, and holds its answers against the
// library and the viewer's own code called directly on the same meshes and poses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mesh/obj_model.h"
#include "pqp/pqp.h"
#include "run_program.h"
#include "scenes.h"
#include "scratch_dir.h"
#include "viewer_state.h"

using pqp::BV;
using pqp::Identity3;
using pqp::Mat3;
using pqp::PQP_CollideResult;
using pqp::PQP_DistanceReport;
using pqp::QueryCollision;
using pqp::QueryDistance;
using pqp::Real;
using pqp::ResultCode;
using pqp::Vec3;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;
using pqp::mesh::ObjReadOptions;

namespace fs = std::filesystem;

namespace {

// Splits at line feeds. A final line feed opens no further line, so "a\nb\n" and "a\nb" both give
// two lines, and empty text gives none. Callers that care whether the output ends in a newline
// must look at the text itself, as ParseJsonLines does.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// ---- a small JSON reader; numbers keep their text, so they are compared digit for digit ---------

struct Json {
  // Starts as Null, so a default-constructed value doubles as the answer for an absent key. Arrays
  // and objects leave `text` empty, so comparing their text with a printed number fails instead of
  // matching by chance.
  enum Kind { Null, Number, String, Bool, Array, Object } kind = Null;
  std::string text;  // a number's digits, a string's value, "true"/"false"
  std::vector<Json> items;
  // Kept in the order they were read and with duplicates, not in a map, so that Keys() can check
  // the order in which the program prints its fields. Looking up a duplicated key finds its first
  // entry.
  std::vector<std::pair<std::string, Json>> fields;

  // Unlike operator[], asking about an absent key here records no failure, so a test can assert
  // that a field is missing.
  bool Has(const std::string& key) const {
    for (const auto& f : fields)
      if (f.first == key) return true;
    return false;
  }
  // An absent key is a non-fatal test failure, and the lookup still returns a value: a chain of
  // string keys goes on and the comparisons after it report too. Indexing the returned value by
  // number throws, because it has no items.
  const Json& operator[](const std::string& key) const {
    for (const auto& f : fields)
      if (f.first == key) return f.second;
    // Static because the function returns a reference, which must outlive the call. It is a Null
    // with empty text and no items.
    static const Json missing;
    ADD_FAILURE() << "no key \"" << key << "\"";
    return missing;
  }
  // Past the end, at() throws std::out_of_range, which ends the test with a failure instead of
  // reading beyond the array. A literal 0 as index selects this overload: converting an integer
  // ranks ahead of building a std::string from a null pointer.
  const Json& operator[](std::size_t i) const { return items.at(i); }
  // Comparing this whole list with the expected one checks three things together: that no field is
  // missing, that none was added, and that their order is unchanged.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.push_back(f.first);
    return keys;
  }
};

// A recursive-descent reader over one string. The cursor `i_` is shared by the private methods:
// each consumes what it recognises and returns false at the first mismatch, with the cursor left
// where it stopped. There is no way to rewind, so one reader serves one Read() call.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}

  // False unless the whole text is one value.
  bool Read(Json& value) {
    // Value() stops right after the value it read, so what follows it must still be checked.
    // Trailing blanks are skipped and the cursor has to stand at the end: "{} " is accepted, "{}
    // x" is refused.
    if (!Value(value)) return false;
    Blank();
    return i_ == s_.size();
  }

 private:
  // The cast to unsigned char matters: std::isspace is undefined for negative arguments other than
  // EOF, and a byte of 0x80 or above is negative where char is signed.
  void Blank() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips blanks, then takes `c` if it comes next. On a mismatch only the blanks are gone, so a
  // caller can try one character and then another, as the loops in Value() do with a comma and
  // then the closing bracket.
  bool Eat(char c) {
    Blank();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Appends to `out`, which callers pass empty. Blanks before the opening quote are skipped by
  // Eat(), while those inside the string are kept. An escaped quote or backslash yields the
  // character itself, so an escaped quote does not end the string.
  bool Str(std::string& out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') {
        if (++i_ >= s_.size()) return false;
        if (s_[i_] == 'u') {
          // The cursor stands on the 'u', and its four hex digits are at i_ + 1 to i_ + 4, so that
          // last index has to lie inside the text before substr and stoi read them.
          if (i_ + 4 >= s_.size()) return false;
          out += static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16));
          i_ += 5;
          continue;
        }
        out += s_[i_++];
        continue;
      }
      // JSON requires control characters in a string to be escaped, so a raw one means broken
      // output. Through the unsigned cast, the bytes of UTF-8 sequences (0x80 and above) count as
      // large values and pass.
      if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      out += s_[i_++];
    }
    // The loop ends either on the closing quote or at the end of the text. In the second case
    // Eat() finds nothing, and so an unterminated string is refused.
    return Eat('"');
  }
  // Chooses the form from the first character that is not blank and calls itself for nested
  // values. `v` must be freshly constructed, since members and items are appended to it and its
  // kind is set without clearing the rest.
  bool Value(Json& v) {
    Blank();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      v.kind = Json::Object;
      ++i_;
      // The empty object is taken here because the loop below demands at least one member before
      // it looks for the closing brace.
      if (Eat('}')) return true;
      do {
        std::string key;
        Json item;
        // The short-circuit keeps the order key, colon, value. Having eaten a comma, the loop
        // comes back here and needs another key, so a trailing comma as in {"a":1,} fails at
        // Str().
        if (!Str(key) || !Eat(':') || !Value(item)) return false;
        v.fields.emplace_back(key, item);
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      v.kind = Json::Array;
      ++i_;
      if (Eat(']')) return true;
      do {
        Json item;
        if (!Value(item)) return false;
        v.items.push_back(item);
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v.kind = Json::String;
      return Str(v.text);
    }
    // Compares a prefix and does not look at what follows the word. For "nullx" it takes "null"
    // and leaves the x, which then fails in the caller: either the enclosing list finds no comma
    // or bracket, or Read() is not at the end.
    for (const char* word : {"null", "true", "false"}) {
      if (s_.compare(i_, std::strlen(word), word) == 0) {
        // The initial 'n' separates null from the two booleans. The word itself is kept as text,
        // so tests can compare a boolean field with "true" or "false".
        v.kind = word[0] == 'n' ? Json::Null : Json::Bool;
        v.text = word;
        i_ += std::strlen(word);
        return true;
      }
    }
    // A JSON number: -?digits(.digits)?([eE][+-]?digits)?
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    // Marked after the optional sign, so that a lone "-" has no digits and is refused. Text that
    // starts no other form of value ends up here too: "nan" or "inf" in the program's output is
    // therefore a parse error.
    const std::size_t digits = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ == digits) return false;
    if (i_ < s_.size() && s_[i_] == '.') {
      // The increment steps over the point before the position is stored. If no digit follows, the
      // cursor still equals `frac`, and "1." is refused.
      const std::size_t frac = ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == frac) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      // Taken after the optional sign of the exponent, so that "1e" and "1e+" both fail for lack
      // of digits while "1e+05" passes.
      const std::size_t exp = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == exp) return false;
    }
    v.kind = Json::Number;
    v.text = s_.substr(start, i_ - start);
    return true;
  }

  // A reference, not a copy: the string handed to the constructor must outlive the reader.
  // ParseJsonLines passes an element of its local vector, which does.
  const std::string& s_;
  std::size_t i_ = 0;
};

// Every line of the output must be one JSON object, and there must be `count` of them.
::testing::AssertionResult ParseJsonLines(const std::string& out, std::size_t count, std::vector<Json>& objects) {
  // Callers reuse one vector for several runs, so the objects of the previous output have to go
  // first; otherwise index 0 would still name an old answer. After a failure the vector may hold
  // the lines parsed so far.
  objects.clear();
  const std::vector<std::string> lines = Lines(out);
  // Lines() gives the same result with or without a final newline, so this has to be checked on
  // the text. Testing empty() first is needed because back() is undefined on an empty string.
  // Empty output is a failure here even for a count of 0.
  if (out.empty() || out.back() != '\n') return ::testing::AssertionFailure() << "output does not end in a newline";
  if (lines.size() != count) return ::testing::AssertionFailure() << lines.size() << " lines, expected " << count;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json v;
    // Each line gets a new value and a new reader, since Value() appends to what it is given. A
    // line that is valid JSON but not an object, such as a bare number, is refused as well.
    if (!JsonReader(lines[i]).Read(v) || v.kind != Json::Object)
      return ::testing::AssertionFailure() << "line " << i + 1 << " is not a JSON object: " << lines[i];
    objects.push_back(v);
  }
  return ::testing::AssertionSuccess();
}

// 17 significant digits tell any two different doubles apart, so equal texts mean the same number,
// and the sign of a negative zero shows too. 0.1 becomes 0.10000000000000001. The longest form,
// such as -1.2345678901234567e-308, takes 24 characters, well within the buffer.
std::string G17(Real r) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", r);
  return text;
}

// Joins `n` consecutive doubles without blanks, so the result is one command-line argument.
// Because G17 round-trips, the program can parse exactly the doubles the test holds, and both
// sides then compute from the same pose.
std::string Csv(const Real* v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + G17(v[i]);
  return out;
}

// A JSON value against the doubles it must print: same %.17g text, component by component.
::testing::AssertionResult SameReals(const Json& v, const Real* expected, int n) {
  // The size has to be right before the loop indexes the items. This also turns a null printed in
  // place of a point into a readable message instead of an exception.
  if (v.kind != Json::Array || v.items.size() != static_cast<std::size_t>(n))
    return ::testing::AssertionFailure() << "not an array of " << n;
  for (int i = 0; i < n; ++i)
    if (v.items[static_cast<std::size_t>(i)].text != G17(expected[i]))
      return ::testing::AssertionFailure() << "element " << i << " is " << v.items[static_cast<std::size_t>(i)].text
                                           << ", expected " << G17(expected[i]);
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult SameVec(const Json& v, const Vec3& expected) { return SameReals(v, expected.data(), 3); }

::testing::AssertionResult SamePairs(const Json& v, const PQP_CollideResult& contacts) {
  // Compares in order, not as sets: the program must list the pairs in the sequence in which the
  // library's query stored them. `num_pairs` is taken as the length of `contacts.pairs`.
  if (v.kind != Json::Array || v.items.size() != static_cast<std::size_t>(contacts.num_pairs))
    return ::testing::AssertionFailure() << "pairs: " << v.items.size() << " entries, expected " << contacts.num_pairs;
  for (std::int32_t i = 0; i < contacts.num_pairs; ++i) {
    const Json& p = v.items[static_cast<std::size_t>(i)];
    // The size test comes first, and the short-circuit keeps items[0] and items[1] from being read
    // in an entry that is not a pair.
    if (p.items.size() != 2 || p.items[0].text != std::to_string(contacts.pairs[i].first_id) ||
        p.items[1].text != std::to_string(contacts.pairs[i].second_id))
      return ::testing::AssertionFailure() << "pair " << i << " differs";
  }
  return ::testing::AssertionSuccess();
}

// Taking long long lets one function spell the library's 32-bit ids and counts as well as sizes
// cast by the caller, in the same plain decimal form the program's output is compared with.
std::string Int(long long v) { return std::to_string(v); }

// ---- output for a person --------------------------------------------------------------------------

// The value of the line "key: value (note)", without its note.
std::string TextValue(const std::string& out, const std::string& key) {
  for (const std::string& line : Lines(out)) {
    // rfind with position 0 can only match at the start of the line, so this is a "starts with"
    // test. The key "pairs" is therefore not found in a line "num_pairs: 12".
    if (line.rfind(key + ": ", 0) != 0) continue;
    const std::string value = line.substr(key.size() + 2);
    // Cuts at the first " (": "result: ModelNotBuilt (-3)" gives "ModelNotBuilt". Without a note
    // find returns npos, and substr then takes the whole value.
    return value.substr(0, value.find(" ("));
  }
  // Non-fatal, with an empty string as the result, so the comparison in the caller fails too and
  // shows which value was wanted. The full output is printed here because the caller does not have
  // the line to show.
  ADD_FAILURE() << "no line \"" << key << ": \" in\n" << out;
  return "";
}

// "[a, b, c]" as its items.
std::vector<std::string> TextList(const std::string& value) {
  std::vector<std::string> items;
  // The length is tested first because front() and back() need a character and the substr below
  // subtracts 2. A single "[" is refused by it, while "[]" passes and yields an empty list.
  if (value.size() < 2 || value.front() != '[' || value.back() != ']') {
    ADD_FAILURE() << "not a list: " << value;
    return items;
  }
  std::stringstream s(value.substr(1, value.size() - 2));
  // Splits at the commas and drops the blanks in front of each item, so "[1, 2, 3]" gives "1", "2"
  // and "3", which strtod can then read to their last character.
  for (std::string item; std::getline(s, item, ',');) items.push_back(item.substr(item.find_first_not_of(' ')));
  return items;
}

// The fewest significant digits with which r reads back, found by trying every precision of %g.
int FewestDigits(Real r) {
  // Exact comparison is intended: the question is whether the text gives back the same double, not
  // a close one. 0.1 needs 1 digit and 0.0399 needs 3, while the double nearest 0.1 + 0.2
  // (0.30000000000000004) needs all 17.
  for (int digits = 1; digits < 17; ++digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", digits, r);
    if (std::strtod(text, nullptr) == r) return digits;
  }
  // No test is needed for 17 digits: they identify a finite double whatever its value.
  return 17;
}

// The significant digits a decimal number spells: its first non-zero digit to its last, exponent
// left out. Zero spells one.
int DigitsOf(const std::string& text) {
  const std::string mantissa = text.substr(0, text.find_first_of("eE"));
  std::string digits;
  // Collects digits only, so the sign and the decimal point drop out. "-0.0399" leaves "00399",
  // and the zeros in front are cut off below.
  for (char c : mantissa)
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  const std::size_t first = digits.find_first_not_of('0');
  // Text made of zeros has no first non-zero digit. The answer 1 agrees with FewestDigits(0),
  // where the first precision tried prints "0" and reads back equal.
  if (first == std::string::npos) return 1;
  // Counts from the first non-zero digit to the last, zeros between them included. "00399" has
  // them at indices 2 and 4, giving 3; "1200" gives 2, since its trailing zeros only carry
  // magnitude, just as an exponent would.
  return static_cast<int>(digits.find_last_not_of('0') - first + 1);
}

// A number for a person: it reads back to exactly this double, and no shorter text would.
::testing::AssertionResult ShortestFor(const std::string& text, Real expected) {
  char* end = nullptr;
  const Real read = std::strtod(text.c_str(), &end);
  // strtod reports where it stopped, so "0.1x" leaves `end` on the x and is refused. Empty text
  // needs its own test: nothing is converted there, yet `end` points at the terminator as if the
  // whole text had been read.
  if (text.empty() || *end != '\0') return ::testing::AssertionFailure() << "not a number: \"" << text << "\"";
  if (read != expected) return ::testing::AssertionFailure() << text << " reads back as " << G17(read);
  // Compares the number of digits, not the text, so the notation is left to the program: "1e-05"
  // and "0.00001" both spell one digit. The check above has already made sure that the value is
  // right, so equal counts mean no shorter decimal exists.
  if (DigitsOf(text) != FewestDigits(expected))
    return ::testing::AssertionFailure() << text << " has " << DigitsOf(text) << " digits, " << G17(expected)
                                         << " needs " << FewestDigits(expected);
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult ShortestFor(const std::string& list, const Vec3& expected) {
  const std::vector<std::string> items = TextList(list);
  // Checked before the components are indexed. TextList has already recorded its own failure if
  // the text was not a bracketed list.
  if (items.size() != 3) return ::testing::AssertionFailure() << "not three numbers: " << list;
  for (int i = 0; i < 3; ++i) {
    ::testing::AssertionResult one = ShortestFor(items[static_cast<std::size_t>(i)], expected[i]);
    // The failure of the single number is passed on with the component added, so the message says
    // both what was wrong and where in the vector.
    if (!one) return one << " (component " << i << ")";
  }
  return ::testing::AssertionSuccess();
}

// The box of a mesh's placed vertices.
std::pair<Vec3, Vec3> Extent(const ObjModel& mesh) {
  // Starting from the first vertex instead of from zero keeps the origin out of the box when the
  // mesh lies to one side of it. The mesh must have at least one vertex.
  Vec3 lo = mesh.vertices[0], hi = mesh.vertices[0];
  for (const Vec3& v : mesh.vertices) {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], v[i]);
      hi[i] = std::max(hi[i], v[i]);
    }
  }
  return {lo, hi};
}

// The meshes as the program reads them from data/, the test's working directory.
ObjModel& Bunny() {
  // Read at the first call and then shared by the tests in this process. Distance queries called
  // without a cache, which start from a remembered pair, use models of their own in these tests;
  // otherwise the expected test counts would depend on which tests ran before.
  static ObjModel model("bunny.obj");
  return model;
}
ObjModel& Teapot() {
  // Shared in the same way as Bunny(). The relative name works only while the process runs in the
  // data directory.
  static ObjModel model("wt_teapot.obj");
  return model;
}

// The JSON answer is compared field by field with a mesh read in this process, with numbers as
// 17-digit text. The text answer is then checked for the same facts, where a number may have any
// notation as long as it is the shortest that reads back.
TEST(ProximityInfo, DescribesTheBunnyAsTheViewerReadsIt) {
  const RunResult r = RunProximity({"info", "bunny.obj", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Json> lines;
  ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
  const Json& info = lines[0];
  EXPECT_EQ(info.Keys(), (std::vector<std::string>{"file", "vertices", "faces", "scale", "translation", "rotation",
                                                   "scale_from", "centre", "extent_min", "extent_max"}));
  EXPECT_EQ(info["file"].text, "bunny.obj");
  EXPECT_EQ(info["vertices"].text, "1839");
  EXPECT_EQ(info["faces"].text, "3674");
  EXPECT_EQ(info["scale"].text, G17(0.1));
  EXPECT_TRUE(SameVec(info["translation"], Bunny().translation));
  // Passes the nine entries of the matrix as one run of doubles from e[0][0] on, so the program
  // has to print them row by row.
  EXPECT_TRUE(SameReals(info["rotation"], &Bunny().rotation.e[0][0], 9));
  EXPECT_EQ(info["scale_from"].text, "default");
  EXPECT_TRUE(SameVec(info["centre"], Bunny().centroid));
  EXPECT_TRUE(SameVec(info["extent_min"], Extent(Bunny()).first));
  EXPECT_TRUE(SameVec(info["extent_max"], Extent(Bunny()).second));

  // The same facts for a person.
  const RunResult text = RunProximity({"info", "bunny.obj"});
  ASSERT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("1839"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("3674"), std::string::npos) << text.out;
  EXPECT_TRUE(ShortestFor(TextValue(text.out, "centre"), Bunny().centroid));
  EXPECT_TRUE(ShortestFor(TextValue(text.out, "extent_min"), Extent(Bunny()).first));
  EXPECT_TRUE(ShortestFor(TextValue(text.out, "extent_max"), Extent(Bunny()).second));
}

TEST(ProximityInfo, ScaleComesFromTheDefaultThenTheFileThenTheOption) {
  const ScratchDir files;
  // The scale line stands after the vertices and the face. The expected scale of 3 in the table
  // shows that a reader has to apply it to vertices it has already read.
  const std::string late_line = files.Write("late.obj", "v 1 2 3\nv 4 5 6\nv 7 8 10\nf 1 2 3\nscale 3\n");
  struct ScaleCase {
    const char* name;
    std::string file;
    std::vector<std::string> options;
    // Empty means that the reader settles the scale by itself, from the file or its default. Where
    // it is set, it equals the last --scale in `options`, so the library and the program are asked
    // the same thing.
    std::optional<Real> given;  // what the test hands the reader as the caller's scale
    Real scale;
    const char* from;
    const char* said;  // in the note of the text output
  };
  const ScaleCase cases[] = {
      {"the bunny's default", "bunny.obj", {}, {}, 0.1, "default", "default"},
      // How a newcomer runs it from the repository's root: a folder in the name, so 0.01.
      {"any other name's default", "../data/bunny.obj", {}, {}, 0.01, "default", "default"},
      {"a scale line beats the default", "wt_teapot.obj", {}, {}, 0.0018, "file", "scale line"},
      {"a scale line after the vertices", late_line, {}, {}, 3, "file", "scale line"},
      {"--scale beats the default", "bunny.obj", {"--scale", "0.5"}, 0.5, 0.5, "option", "--scale"},
      {"--scale beats a scale line", "wt_teapot.obj", {"--scale", "0.5"}, 0.5, 0.5, "option", "--scale"},
      {"--scale beats a later scale line", late_line, {"--scale=0.25"}, 0.25, 0.25, "option", "--scale"},
      {"the last --scale wins", "bunny.obj", {"--scale", "2", "--scale", "0.25"}, 0.25, 0.25, "option", "--scale"},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"info", c.file};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ObjModel mesh(c.file.c_str(), ObjReadOptions{ObjReadMode::Placed, c.given});
    // Checks the table against the library before the program is run. If a default changes, the
    // failure appears here and is not mistaken for an error in the program's output.
    ASSERT_EQ(mesh.scale, c.scale);
    const auto [lo, hi] = Extent(mesh);

    args.push_back("--json");
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> lines;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
    EXPECT_EQ(lines[0]["scale"].text, G17(c.scale));
    EXPECT_EQ(lines[0]["scale_from"].text, c.from);
    EXPECT_TRUE(SameVec(lines[0]["centre"], mesh.centroid));
    EXPECT_TRUE(SameVec(lines[0]["translation"], mesh.translation));
    EXPECT_TRUE(SameVec(lines[0]["extent_min"], lo));
    EXPECT_TRUE(SameVec(lines[0]["extent_max"], hi));

    // Removes the --json appended above, so the second run has the same file and options and
    // differs only in the form of the output.
    args.pop_back();
    const RunResult text = RunProximity(args);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(ShortestFor(TextValue(text.out, "scale"), c.scale));
    const std::vector<std::string> out = Lines(text.out);
    // TextValue() drops the note in parentheses, but the note is where the text output says which
    // source the scale came from. So the raw line is looked up and searched for `said`.
    const auto scale_line =
        std::find_if(out.begin(), out.end(), [](const std::string& line) { return line.rfind("scale: ", 0) == 0; });
    ASSERT_NE(scale_line, out.end());
    EXPECT_NE(scale_line->find(c.said), std::string::npos) << *scale_line;
    EXPECT_TRUE(ShortestFor(TextValue(text.out, "centre"), mesh.centroid));
    EXPECT_TRUE(ShortestFor(TextValue(text.out, "extent_min"), lo));
    EXPECT_TRUE(ShortestFor(TextValue(text.out, "extent_max"), hi));
  }
}

TEST(ProximityInfo, RawReadsCoordinatesAsWritten) {
  const ScratchDir files;
  // Contains both a scale and a translate line, so the two reads must differ: placed, the scale is
  // 3; raw, both lines are ignored and the program reports a scale of 1 and a translation of zero.
  const std::string path = files.Write("m.obj", "scale 3\ntranslate 1 2 3\nv 1 2 3\nv 4 5 6\nv 7 8 10\nf 1 2 3\n");
  std::vector<Json> lines;
  const RunResult placed = RunProximity({"info", path, "--json"});
  ASSERT_EQ(placed.status, 0);
  ASSERT_TRUE(ParseJsonLines(placed.out, 1, lines));
  EXPECT_EQ(lines[0]["scale"].text, "3");
  const RunResult raw = RunProximity({"info", path, "--raw", "--json"});
  ASSERT_EQ(raw.status, 0);
  ASSERT_TRUE(ParseJsonLines(raw.out, 1, lines));
  EXPECT_EQ(lines[0]["file"].text, path);
  EXPECT_EQ(lines[0]["scale"].text, "1");
  EXPECT_TRUE(SameVec(lines[0]["translation"], {0, 0, 0}));
}

// Compares the build report with the hierarchy that the mesh reader itself built in this process.
// Sizes, depth and the root volume are compared as text; the build time differs from run to run,
// so only its being a number is checked.
TEST(ProximityBuild, DescribesTheHierarchyOfTheMeshAsBuilt) {
  for (const char* name : {"bunny.obj", "wt_teapot.obj"}) {
    SCOPED_TRACE(name);
    const ObjModel& mesh = std::string(name) == "bunny.obj" ? Bunny() : Teapot();
    const RunResult r = RunProximity({"build", name, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> lines;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
    const Json& b = lines[0];
    EXPECT_EQ(b["file"].text, name);
    EXPECT_EQ(b["result"].text, "0");
    EXPECT_EQ(b["tri_count"].text, Int(mesh.tri_count));
    // A binary tree with one triangle in each leaf has n leaves and n − 1 inner nodes. A mesh of
    // 3674 triangles therefore has 7347 volumes.
    EXPECT_EQ(b["bv_count"].text, Int(2 * mesh.tri_count - 1));
    EXPECT_EQ(b["build_seconds"].kind, Json::Number);
    // Depth by a walk of the library's own tree.
    int depth = 0;
    // Holds nodes still to visit, each with its level; the root is node 0 at level 1. The depth is
    // thus counted in nodes along the longest path, so a tree of a single leaf has depth 1 and not
    // 0.
    std::vector<std::pair<int, int>> stack = {{0, 1}};
    while (!stack.empty()) {
      const auto [node, level] = stack.back();
      stack.pop_back();
      depth = std::max(depth, level);
      if (!mesh.bv_array[node].IsLeaf()) {
        // Both children of an inner node are reached from one index: they are stored side by side,
        // at `link` and `link + 1`. For a leaf `link` must not be followed, hence the test above.
        stack.push_back({mesh.bv_array[node].link, level + 1});
        stack.push_back({mesh.bv_array[node].link + 1, level + 1});
      }
    }
    EXPECT_EQ(b["depth"].text, Int(depth));
    const BV& root = mesh.bv_array[0];
    const Json& j = b["root"];
    EXPECT_TRUE(SameReals(j["R"], &root.R.e[0][0], 9));
    EXPECT_TRUE(SameVec(j["rect_origin"], root.rect_origin));
    EXPECT_TRUE(SameReals(j["rect_len"], root.rect_len, 2));
    EXPECT_EQ(j["radius"].text, G17(root.radius));
    EXPECT_TRUE(SameVec(j["box_center"], root.box_center));
    EXPECT_TRUE(SameVec(j["box_half"], root.box_half));
    EXPECT_EQ(j["link"].text, Int(root.link));
  }
}

TEST(ProximityBuild, TheTimedBuildHandsTheFacesOverAsTheMeshDid) {
  // build times a second build of the mesh's faces; it must be the hierarchy the mesh holds, bit for bit.
  for (const ObjModel* mesh : {&Bunny(), &Teapot()}) {
    pqp::PQP_Model timed;
    // Built from the vertices and faces that the mesh kept after reading, the same input its own
    // hierarchy came from. If the reader handed the faces over in another order or with other ids,
    // the loops below would find the first triangle that differs.
    ASSERT_EQ(pqp::mesh::BuildFromFaces(timed, mesh->vertices, mesh->face_vertices), ResultCode::Ok);
    ASSERT_EQ(timed.tri_count, mesh->tri_count);
    ASSERT_EQ(timed.bv_count, mesh->bv_count);
    // Field by field: the records' padding bytes are nobody's answer.
    for (std::int32_t i = 0; i < timed.tri_count; ++i) {
      const pqp::Tri &a = timed.tri_array[i], &b = mesh->tri_array[i];
      // memcmp compares the bits of the corners: unlike ==, it tells 0 from −0, and that is the
      // strength "bit for bit" needs.
      ASSERT_TRUE(std::memcmp(a.corner, b.corner, sizeof a.corner) == 0 && a.id == b.id) << "triangle " << i;
    }
    for (std::int32_t i = 0; i < timed.bv_count; ++i) {
      const BV &a = timed.bv_array[i], &b = mesh->bv_array[i];
      ASSERT_TRUE(std::memcmp(&a.R, &b.R, sizeof a.R) == 0 &&
                  std::memcmp(&a.rect_origin, &b.rect_origin, sizeof(Vec3)) == 0 &&
                  std::memcmp(a.rect_len, b.rect_len, sizeof a.rect_len) == 0 &&
                  std::memcmp(&a.radius, &b.radius, sizeof(Real)) == 0 &&
                  std::memcmp(&a.box_center, &b.box_center, sizeof(Vec3)) == 0 &&
                  std::memcmp(&a.box_half, &b.box_half, sizeof(Vec3)) == 0 && a.link == b.link)
          << "volume " << i;
    }
  }
  // No faces: the one message, and the code that says why the model is not built.
  pqp::PQP_Model empty;
  ::testing::internal::CaptureStderr();
  // Passes vertices but an empty list of faces. Standard error is captured around this one call,
  // so the comparison below also fails if the message is printed twice or another one is added.
  EXPECT_EQ(pqp::mesh::BuildFromFaces(empty, Bunny().vertices, {}), ResultCode::NoTriangles);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "PQP Error! EndModel() called on model with no triangles\n");
}

// Poses as the program takes them on its command line, and the same pose built in the test.
struct CliPose {
  const char* name;
  std::vector<std::string> args;
  // Must be the pose that `args` describes, to the last bit, since answers are compared digit for
  // digit. Spins go through the viewer's own rotation functions, and general matrices and
  // positions through Csv().
  PosePair pose;
};

// The generator is seeded anew in each call, so repeated calls return identical poses. The order
// of the cases matters as well: the pair-limit test takes index 1 as the overlapping pose.
std::vector<CliPose> PoseCases() {
  std::mt19937 rng(31);
  // R1 is drawn before R2, because declarators in one declaration are evaluated from left to
  // right. Exchanging them would change both matrices, though the program and the library would
  // still be given the same ones.
  const Mat3 R1 = RandomRotation(rng), R2 = RandomRotation(rng);
  const Vec3 zero = {0, 0, 0};
  std::vector<CliPose> cases;
  cases.push_back({"identity", {}, {Identity3(), zero, Identity3(), zero}});
  // Overlapping, on the viewer's family of poses.
  cases.push_back({"viewer spins, overlapping",
                   {"--spin1", "37.5", "--pos1", "0.01,0,0", "--spin2", "-80", "--pos2", "-0.01,0.002,0"},
                   {FirstRotation(37.5), {0.01, 0, 0}, SecondRotation(-80), {-0.01, 0.002, 0}}});
  cases.push_back(
      {"apart", {"--pos1", "0.3,0,0", "--spin2", "10"}, {Identity3(), {0.3, 0, 0}, SecondRotation(10), zero}});
  const Vec3 T1 = {0.004, -0.003, 0.002}, T2 = {-0.005, 0.001, 0.003};
  // --spin1 45 is passed along with --rot1, but the expected pose contains only the matrix R1. If
  // the program combined the two or preferred the spin, its answer would no longer match the
  // library's.
  cases.push_back({"general rotations replace the spins",
                   {"--spin1", "45", "--rot1", Csv(&R1.e[0][0], 9), "--pos1", Csv(T1.data(), 3), "--rot2",
                    Csv(&R2.e[0][0], 9), "--pos2", Csv(T2.data(), 3)},
                   {R1, T1, R2, T2}});
  return cases;
}

TEST(ProximityCollide, AnswersAsTheLibraryDoesAtTheSamePose) {
  for (const CliPose& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    // With --repeat 3 the output must still be one object, and its bv_tests and tri_tests must be
    // those of a single query. A program that added up the work of the repeats would print three
    // times the numbers compared below.
    std::vector<std::string> args = {"collide", "bunny.obj", "wt_teapot.obj", "--json", "--repeat", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> lines;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
    PQP_CollideResult direct;
    ASSERT_EQ(QueryCollision(direct, c.pose.R1, c.pose.T1, Bunny(), c.pose.R2, c.pose.T2, Teapot()), ResultCode::Ok);
    const Json& j = lines[0];
    EXPECT_EQ(j.Keys(), (std::vector<std::string>{"result", "bv_tests", "tri_tests", "num_pairs", "pairs",
                                                  "query_seconds_median"}));
    EXPECT_EQ(j["result"].text, "0");
    EXPECT_EQ(j["bv_tests"].text, Int(direct.bv_tests));
    EXPECT_EQ(j["tri_tests"].text, Int(direct.tri_tests));
    EXPECT_EQ(j["num_pairs"].text, Int(direct.num_pairs));
    EXPECT_TRUE(SamePairs(j["pairs"], direct));
    // A measured time cannot be predicted, so only its being a number is checked. The reader
    // refuses "nan" and "inf", so those would already have failed as parse errors.
    EXPECT_EQ(j["query_seconds_median"].kind, Json::Number);
  }
}

TEST(ProximityDistance, AnswersAsTheLibraryDoesAndRepeatsFromTheRememberedPair) {
  // One way of asking for a distance: the options given to the program, with the same tolerances
  // and number of repeats for the library call. The fields must be kept in step by hand.
  struct Tolerances {
    std::vector<std::string> args;
    Real rel, abs;
    int repeat;
  };
  const Tolerances tolerances[] = {
      {{}, 0, 0, 1}, {{"--rel-tol", "0.1", "--abs-tol", "0.001"}, 0.1, 0.001, 1}, {{"--repeat", "3"}, 0, 0, 3}};
  for (const CliPose& c : PoseCases()) {
    for (const Tolerances& t : tolerances) {
      SCOPED_TRACE(std::string(c.name) + ", repeat " + std::to_string(t.repeat) + ", rel " + G17(t.rel));
      std::vector<std::string> args = {"distance", "bunny.obj", "wt_teapot.obj", "--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), t.args.begin(), t.args.end());
      const RunResult r = RunProximity(args);
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<Json> lines;
      ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
      // Fresh models, as the program reads them, queried the same number of times.
      ObjModel first("bunny.obj"), second("wt_teapot.obj");
      PQP_DistanceReport direct;
      // The number of repeats matters here: each query starts from the pair of triangles the
      // previous one left in the models, which changes the work counted. Only the report of the
      // last round is compared, so the program has to run the same number of queries and print the
      // last one's counts.
      for (int k = 0; k < t.repeat; ++k) {
        // A new report for each round, so that what is compared below comes from the last query
        // alone.
        direct = PQP_DistanceReport();
        ASSERT_EQ(QueryDistance(direct, c.pose.R1, c.pose.T1, first, c.pose.R2, c.pose.T2, second, t.rel, t.abs),
                  ResultCode::Ok);
      }
      const Json& j = lines[0];
      EXPECT_EQ(j.Keys(), (std::vector<std::string>{"result", "distance", "closest1", "closest2", "bv_tests",
                                                    "tri_tests", "query_seconds_median"}));
      EXPECT_EQ(j["result"].text, "0");
      EXPECT_EQ(j["distance"].text, G17(direct.distance));
      EXPECT_TRUE(SameVec(j["closest1"], direct.closest1));
      EXPECT_TRUE(SameVec(j["closest2"], direct.closest2));
      EXPECT_EQ(j["bv_tests"].text, Int(direct.bv_tests));
      EXPECT_EQ(j["tri_tests"].text, Int(direct.tri_tests));
    }
  }
}

TEST(ProximityQueries, ScaleAppliesToBothMeshesOfEveryQuery) {
  // The bunny twice, shifted by a little of its own size: only with both copies scaled alike do the
  // program's answers match.
  const Real scale = 0.3;
  // Both operands are the same file read twice, at the scale the program is given. Two separate
  // models are used so that each operand keeps its own state.
  ObjModel first("bunny.obj", ObjReadOptions{ObjReadMode::Placed, scale});
  ObjModel second("bunny.obj", ObjReadOptions{ObjReadMode::Placed, scale});
  const Vec3 near = {0.03, 0.01, 0}, far = {0.5, 0, 0};
  PQP_CollideResult contacts;
  ASSERT_EQ(QueryCollision(contacts, Identity3(), {0, 0, 0}, first, Identity3(), near, second), ResultCode::Ok);
  // The first pose must really produce contacts and the second, further down, a positive distance.
  // Without these two checks an empty pair list or a distance of 0 could match although one of the
  // meshes had been scaled wrongly.
  ASSERT_GT(contacts.num_pairs, 0);
  PQP_DistanceReport report;
  ASSERT_EQ(QueryDistance(report, Identity3(), {0, 0, 0}, first, Identity3(), far, second, 0, 0), ResultCode::Ok);
  ASSERT_GT(report.distance, 0);

  std::vector<Json> lines;
  const RunResult collide = RunProximity(
      {"collide", "bunny.obj", "bunny.obj", "--scale", G17(scale), "--pos2", Csv(near.data(), 3), "--json"});
  ASSERT_EQ(collide.status, 0) << collide.err;
  ASSERT_TRUE(ParseJsonLines(collide.out, 1, lines));
  // The number of volume tests depends on the sizes and positions of both hierarchies, so it
  // reveals a difference in scale that the pair list might hide.
  EXPECT_EQ(lines[0]["bv_tests"].text, Int(contacts.bv_tests));
  EXPECT_TRUE(SamePairs(lines[0]["pairs"], contacts));

  const RunResult distance = RunProximity(
      {"distance", "bunny.obj", "bunny.obj", "--scale", G17(scale), "--pos2", Csv(far.data(), 3), "--json"});
  ASSERT_EQ(distance.status, 0) << distance.err;
  ASSERT_TRUE(ParseJsonLines(distance.out, 1, lines));
  EXPECT_EQ(lines[0]["distance"].text, G17(report.distance));
  EXPECT_TRUE(SameVec(lines[0]["closest1"], report.closest1));
  EXPECT_TRUE(SameVec(lines[0]["closest2"], report.closest2));
}

// For each pose the one-line form must start with the library's count and contain the result and
// the work done. The same arguments with --json then have to give the complete pair list again,
// and the last block checks the line printed for a query that fails.
TEST(ProximityCollide, CountPrintsOneLineThatStartsWithTheCount) {
  for (const CliPose& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult direct;
    ASSERT_EQ(QueryCollision(direct, c.pose.R1, c.pose.T1, Bunny(), c.pose.R2, c.pose.T2, Teapot()), ResultCode::Ok);
    std::vector<std::string> args = {"collide", "bunny.obj", "wt_teapot.obj", "--count"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    // The comma belongs to the expected text, so "1 pair," and "12 pairs," are told apart and "12
    // pairs" is not accepted where the count is 2: the comparison below is anchored at the start
    // of the output.
    const std::string count = Int(direct.num_pairs) + (direct.num_pairs == 1 ? " pair," : " pairs,");
    EXPECT_EQ(r.out.rfind(count, 0), 0u) << r.out;
    for (const std::string& part : {std::string("result Ok (0)"), "bv_tests " + Int(direct.bv_tests),
                                    "tri_tests " + Int(direct.tri_tests), std::string("query_seconds_median ")})
      EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;

    // JSON keeps the pairs whatever --count says.
    args.push_back("--json");
    const RunResult json = RunProximity(args);
    ASSERT_EQ(json.status, 0) << json.err;
    std::vector<Json> lines;
    ASSERT_TRUE(ParseJsonLines(json.out, 1, lines));
    EXPECT_TRUE(SamePairs(lines[0]["pairs"], direct));
  }
  {
    SCOPED_TRACE("a query that fails");
    const ScratchDir files;
    // Three vertices and no face: the file can be read, so this is not a usage error with exit
    // status 2, but the model stays unbuilt and the query itself fails with status 1.
    const std::string points = files.Write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
    const RunResult r = RunProximity({"collide", "bunny.obj", points, "--count"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.out.rfind("0 pairs, result ModelNotBuilt (-3),", 0), 0u) << r.out;
  }
}

TEST(ProximityCollide, TextListsOnePairALineInTheOrderFound) {
  for (const CliPose& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    PQP_CollideResult direct;
    ASSERT_EQ(QueryCollision(direct, c.pose.R1, c.pose.T1, Bunny(), c.pose.R2, c.pose.T2, Teapot()), ResultCode::Ok);
    std::vector<std::string> args = {"collide", "bunny.obj", "wt_teapot.obj"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(TextValue(r.out, "result"), "Ok");
    EXPECT_EQ(TextValue(r.out, "num_pairs"), Int(direct.num_pairs));
    // Searches for "pairs:" at the start of a line, which skips the "num_pairs:" line. The
    // iterator is kept, since the rest of the test counts and reads the lines from there.
    const auto header =
        std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("pairs:", 0) == 0; });
    ASSERT_NE(header, lines.end()) << r.out;
    // With no pairs the word "none" stands on the header line itself, and that line must be the
    // last. The check makes sure no empty entry follows it.
    if (direct.num_pairs == 0) {
      EXPECT_EQ(*header, "pairs: none");
      EXPECT_EQ(header + 1, lines.end());
      continue;
    }
    // The pairs close the output, one a line.
    ASSERT_EQ(lines.end() - header - 1, direct.num_pairs) << r.out;
    for (std::int32_t i = 0; i < direct.num_pairs; ++i)
      EXPECT_EQ(header[i + 1], "  " + Int(direct.pairs[i].first_id) + " " + Int(direct.pairs[i].second_id)) << i;
  }
}

TEST(ProximityText, NumbersAreTheShortestThatReadBackToTheSameDouble) {
  for (const CliPose& c : PoseCases()) {
    SCOPED_TRACE(c.name);
    // Read anew for each pose: this distance query remembers its last pair in the models, and the
    // program it is compared with starts from newly read meshes too.
    ObjModel first("bunny.obj"), second("wt_teapot.obj");
    PQP_DistanceReport direct;
    ASSERT_EQ(QueryDistance(direct, c.pose.R1, c.pose.T1, first, c.pose.R2, c.pose.T2, second, 0, 0), ResultCode::Ok);
    std::vector<std::string> args = {"distance", "bunny.obj", "wt_teapot.obj"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ShortestFor(TextValue(r.out, "distance"), direct.distance));
    EXPECT_TRUE(ShortestFor(TextValue(r.out, "closest1"), direct.closest1));
    EXPECT_TRUE(ShortestFor(TextValue(r.out, "closest2"), direct.closest2));
    // At distance 0 the two points are explained, since they differ although the meshes touch.
    const bool explained = r.out.find("two intersecting triangles") != std::string::npos;
    // An equivalence, tested in both directions: the explanation must appear at distance 0 and
    // must be absent at a positive distance, where it would be wrong.
    EXPECT_EQ(explained, direct.distance == 0) << r.out;
  }
  {
    SCOPED_TRACE("a scale of 0.1 from a file, and the viewer's first frames");
    const ScratchDir files;
    // The double nearest 0.1 prints as 0.10000000000000001 with 17 digits. The test wants "0.1"
    // back, so it fails if the text output falls back to the JSON form of numbers.
    const std::string tenth = files.Write("tenth.obj", "scale 0.1\nv 1 2 3\nv 4 5 6\nv 7 8 10\nf 1 2 3\n");
    const RunResult info = RunProximity({"info", tenth});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(TextValue(info.out, "scale"), "0.1");
    const RunResult frames = RunProximity({"frames", "bunny.obj", "wt_teapot.obj", "--ticks", "1"});
    ASSERT_EQ(frames.status, 0) << frames.err;
    const std::vector<std::string> lines = Lines(frames.out);
    // One tick gives two frames, the start state and the state after the step, and the summary is
    // the third line.
    ASSERT_EQ(lines.size(), 3u) << frames.out;
    EXPECT_NE(lines[0].find(" first_pos=[0.04,0,0] "), std::string::npos) << lines[0];
    // 0 + 0.3 and 0.04 - 0.0001, where %.17g would print 0.29999999999999999 and 0.039899999999999998.
    EXPECT_NE(lines[1].find(" first_spin=0.3 "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(" first_pos=[0.0399,0,0] "), std::string::npos) << lines[1];
  }
}

TEST(ProximityFrames, ReplaysTheViewerFrameByFrame) {
  const int ticks = kCycleTicks, every = 100;
  const RunResult r =
      RunProximity({"frames", "bunny.obj", "wt_teapot.obj", "--ticks", Int(ticks), "--every", Int(every), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Integer division counts the multiples of `every` up to `ticks`, and the 1 is for tick 0. With
  // 10 ticks and every 4 it would be 10 / 4 + 1 = 3, for ticks 0, 4 and 8.
  const std::size_t frames = ticks / every + 1;
  std::vector<Json> lines;
  ASSERT_TRUE(ParseJsonLines(r.out, frames + 1, lines));

  // The same replay in this process, through the viewer's own state and steps.
  ObjModel first("bunny.obj"), second("wt_teapot.obj");
  // The viewer's positions and spins are variables of the whole process, and other tests can have
  // moved them. They have to be put back before the replay, and the two settings after this made,
  // before the first query or step.
  ResetViewerState();
  animating = true;
  request_redisplay = nullptr;
  std::size_t frame = 0;
  int in_contact = 0;
  // Runs through `ticks` itself, so the state after the last step is looked at too. Within a tick
  // the queries come before the step, because frame t shows the state after t steps.
  for (int t = 0; t <= ticks; ++t) {
    if (t % every == 0) {
      SCOPED_TRACE("tick " + std::to_string(t));
      PQP_DistanceReport report;
      PQP_CollideResult contacts;
      // Called only for the frames the program prints, and in the same order. The distance query
      // starts from the pair left by the previous one, so an additional call here would change the
      // work counts compared below.
      RunFrameQueries(first, second, report, contacts);
      if (contacts.num_pairs > 0) ++in_contact;
      const Json& j = lines[frame++];
      EXPECT_EQ(j.Keys(), (std::vector<std::string>{"tick", "first_pos", "second_pos", "first_spin", "second_spin",
                                                    "distance", "closest1", "closest2", "distance_bv_tests",
                                                    "distance_tri_tests", "collide_bv_tests", "collide_tri_tests",
                                                    "num_pairs", "pairs", "frame_seconds"}));
      EXPECT_EQ(j["tick"].text, Int(t));
      EXPECT_TRUE(SameVec(j["first_pos"], first_pos));
      EXPECT_TRUE(SameVec(j["second_pos"], second_pos));
      EXPECT_EQ(j["first_spin"].text, G17(first_spin));
      EXPECT_EQ(j["second_spin"].text, G17(second_spin));
      EXPECT_EQ(j["distance"].text, G17(report.distance));
      EXPECT_TRUE(SameVec(j["closest1"], report.closest1));
      EXPECT_TRUE(SameVec(j["closest2"], report.closest2));
      EXPECT_EQ(j["distance_bv_tests"].text, Int(report.bv_tests));
      EXPECT_EQ(j["distance_tri_tests"].text, Int(report.tri_tests));
      EXPECT_EQ(j["collide_bv_tests"].text, Int(contacts.bv_tests));
      EXPECT_EQ(j["collide_tri_tests"].text, Int(contacts.tri_tests));
      EXPECT_EQ(j["num_pairs"].text, Int(contacts.num_pairs));
      EXPECT_TRUE(SamePairs(j["pairs"], contacts));
    }
    // The condition leaves out the step after the last frame, so exactly `ticks` steps are taken,
    // as many as the program was asked for.
    if (t < ticks) OnIdle();
  }
  // The cycle ends where it began.
  EXPECT_EQ(lines[frames - 1]["first_pos"][0].text, G17(0.04));
  // The cycle must contain frames with contact and frames without, as the next line completes.
  // Otherwise the pair lists and the count in the summary could agree while being trivially empty
  // or full.
  EXPECT_GT(in_contact, 0);
  EXPECT_LT(in_contact, static_cast<int>(frames));
  const Json& summary = lines[frames];
  EXPECT_EQ(summary.Keys(),
            (std::vector<std::string>{"frames", "median_frame_seconds", "max_frame_seconds", "frames_in_contact"}));
  EXPECT_EQ(summary["frames"].text, Int(static_cast<long long>(frames)));
  EXPECT_EQ(summary["frames_in_contact"].text, Int(in_contact));
  // Times vary between runs, so the only relation tested is one that holds for any set of
  // measurements: a median does not exceed the maximum.
  EXPECT_LE(std::stod(summary["median_frame_seconds"].text), std::stod(summary["max_frame_seconds"].text));
}

TEST(ProximityFrames, RunsTheQueriesOnlyOnMultiplesOfEvery) {
  const RunResult r = RunProximity({"frames", "bunny.obj", "wt_teapot.obj", "--ticks", "10", "--every", "4", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines;
  // Ten ticks with every 4 query at 0, 4 and 8. Tick 10 is stepped to but not printed, as it is no
  // multiple, so there are three frames and the summary.
  ASSERT_TRUE(ParseJsonLines(r.out, 4, lines));
  EXPECT_EQ(lines[0]["tick"].text, "0");
  EXPECT_EQ(lines[1]["tick"].text, "4");
  EXPECT_EQ(lines[2]["tick"].text, "8");
  EXPECT_EQ(lines[3]["frames"].text, "3");
  // Zero ticks: the start state's frame alone.
  const RunResult start = RunProximity({"frames", "bunny.obj", "wt_teapot.obj", "--ticks", "0", "--json"});
  ASSERT_EQ(start.status, 0);
  // Zero ticks still print one frame, the start state, followed by the summary: two lines.
  ASSERT_TRUE(ParseJsonLines(start.out, 2, lines));
  EXPECT_EQ(lines[0]["first_pos"][0].text, G17(0.04));
  EXPECT_EQ(lines[0]["second_pos"][0].text, G17(-0.04));
}

TEST(ProximityUsage, HelpGoesToStandardOutput) {
  // Covers the general help and the help of commands that normally need file names. None are given
  // here, so --help has to be answered before missing operands are complained about.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"info", "--help"}, {"frames", "--help"}, {"distance", "--help"}}) {
    SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
    const RunResult r = RunProximity(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProximityUsage, HelpStatesTheDefaultScaleAndWhatTouchingClosestPointsMean) {
  const RunResult r = RunProximity({"--help"});
  ASSERT_EQ(r.status, 0);
  // Read as one paragraph, whatever the line breaks.
  std::string text;
  // Turns each run of blanks and line breaks into one space, so a phrase such as "two intersecting
  // triangles" is found even where the help text wraps in the middle of it. Leading blanks are
  // dropped.
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    const bool blank = std::isspace(static_cast<unsigned char>(r.out[i])) != 0;
    if (!blank)
      text += r.out[i];
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  }
  for (const char* said : {"\"bunny.obj\"", "0.1", "0.01", "--scale X", "two intersecting triangles",
                           "not one shared point", "ModelNotBuilt (-3)"})
    EXPECT_NE(text.find(said), std::string::npos) << said;
  for (const char* command : {"info", "build", "collide", "distance", "clearance", "frames", "batch"})
    EXPECT_NE(r.out.find(std::string("proximity ") + command), std::string::npos) << command;
}

// Every option with a value it accepts, to ask each command whether it takes it.
struct OptionSample {
  const char* name;
  const char* value;  // null for a flag
};
// Values must parse for each command that takes the option. A refused value would give an error
// other than "unknown option", and the test below would then fail instead of counting the option
// as not taken.
const OptionSample kOptionSamples[] = {
    {"--json", nullptr},
    {"--raw", nullptr},
    {"--scale", "2"},
    {"--spin1", "10"},
    {"--pos1", "0,0,1"},
    {"--spin2", "10"},
    {"--pos2", "0,0,1"},
    {"--rot1", "1,0,0,0,1,0,0,0,1"},
    {"--rot2", "1,0,0,0,1,0,0,0,1"},
    {"--repeat", "2"},
    {"--count", nullptr},
    {"--rel-tol", "0.1"},
    {"--abs-tol", "0.1"},
    {"--ticks", "3"},
    {"--every", "2"},
    {"--max-pairs", "2"},
    {"--first-contact", nullptr},
    {"--query", "collide"},
    {"--clearance", "0.1"},
    {"--threads", "2"},
    {"--chain", "3"},
    // A flag of frames, and batch's file: the test's value is taken as a file name by frames.
    {"--poses", "x"},
};

// Probes each pair of command and option and compares two independent sources: whether the parser
// accepts the option, and whether the command's help lists it. An option added in one place but
// not in the other fails here.
TEST(ProximityUsage, EachCommandsHelpListsExactlyTheOptionsItTakes) {
  const RunResult general = RunProximity({"--help"});
  for (const char* command : {"info", "build", "collide", "distance", "clearance", "frames", "batch"}) {
    const RunResult help = RunProximity({command, "--help"});
    ASSERT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.rfind(std::string("usage: proximity ") + command + " ", 0), 0u) << help.out;
    for (const OptionSample& option : kOptionSamples) {
      SCOPED_TRACE(std::string(command) + " " + option.name);
      // --help after the option: the option is checked and its value parsed, but no file is read.
      std::vector<std::string> args = {command, option.name};
      if (option.value != nullptr) args.push_back(option.value);
      args.push_back("--help");
      const RunResult asked = RunProximity(args);
      // Exit status 0 means that the parser got past the option and reached the --help after it.
      // Any other status counts as not taken, and the message must then say that the option is
      // unknown, so that a failure for another reason is noticed.
      const bool taken = asked.status == 0;
      if (!taken) {
        EXPECT_NE(asked.err.find("unknown option " + std::string(option.name)), std::string::npos) << asked.err;
      }
      // The line break and the two blanks tie the name to the start of a help entry, so a mention
      // inside a sentence does not count. An option with a value also needs a blank after its
      // name.
      const std::string listed = "\n  " + std::string(option.name) + (option.value ? " " : "");
      EXPECT_EQ(help.out.find(listed) != std::string::npos, taken);
      // Independent of `taken`: the general help must list the option even while the command in
      // hand does not accept it.
      EXPECT_NE(general.out.find(listed), std::string::npos);
    }
  }
}

TEST(ProximityUsage, FailuresExitTwoWithOneLineNamingTheCauseAndNothingOnStdout) {
  const ScratchDir files;
  // The face refers to vertex 4 of a file with three. It stands on the fifth line, and the comment
  // line before it counts, which is why the expected message contains ":5:".
  const std::string bad_face = files.Write("bad.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n# ok\nf 1 2 4\n");
  const std::string missing = files.Path("missing.obj");
  fs::create_directory(files.Path("folder.obj"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string named;  // what the message must contain
  };
  // Each row is a mistake in the command line or in an input file, with a text the message must
  // contain. The rows run separately, so a row should contain one mistake; with two, the message
  // could name the other one.
  const Case cases[] = {
      {"no command", {}, "command"},
      {"unknown command", {"inspect", "bunny.obj"}, "inspect"},
      {"missing file", {"info", missing, "--json"}, missing},
      {"directory given as a file", {"build", files.Path("folder.obj")}, files.Path("folder.obj")},
      {"rejected face, with its line", {"info", bad_face, "--json"}, bad_face + ":5:"},
      {"second file missing", {"collide", "bunny.obj", missing, "--json"}, missing},
      {"unknown option", {"info", "bunny.obj", "--fast"}, "--fast"},
      {"option of another command", {"collide", "bunny.obj", "wt_teapot.obj", "--ticks", "5"}, "--ticks"},
      {"malformed number", {"distance", "bunny.obj", "wt_teapot.obj", "--spin1", "1.5x"}, "--spin1"},
      {"not a number", {"distance", "bunny.obj", "wt_teapot.obj", "--rel-tol", "nan"}, "--rel-tol"},
      {"too few coordinates", {"collide", "bunny.obj", "wt_teapot.obj", "--pos2", "1,2"}, "--pos2"},
      {"too many rotation entries",
       {"collide", "bunny.obj", "wt_teapot.obj", "--rot1", "1,0,0,0,1,0,0,0,1,0"},
       "--rot1"},
      {"missing value", {"collide", "bunny.obj", "wt_teapot.obj", "--repeat"}, "--repeat"},
      {"zero repeats", {"collide", "bunny.obj", "wt_teapot.obj", "--repeat", "0"}, "--repeat"},
      {"fractional ticks", {"frames", "bunny.obj", "wt_teapot.obj", "--ticks", "2.5"}, "--ticks"},
      {"zero every", {"frames", "bunny.obj", "wt_teapot.obj", "--every", "0"}, "--every"},
      {"negative tolerance", {"distance", "bunny.obj", "wt_teapot.obj", "--abs-tol", "-1"}, "--abs-tol"},
      {"one file for a pair", {"distance", "bunny.obj", "--json"}, "two files"},
      // A scale must be a finite number above 0: 0 collapses the mesh, a negative one mirrors it.
      {"zero scale", {"info", "bunny.obj", "--scale", "0"}, "--scale"},
      {"negative scale", {"collide", "bunny.obj", "wt_teapot.obj", "--scale", "-0.1"}, "--scale"},
      {"NaN scale", {"distance", "bunny.obj", "wt_teapot.obj", "--scale", "nan"}, "--scale"},
      {"infinite scale", {"build", "bunny.obj", "--scale=inf"}, "--scale"},
      {"scale not a number", {"frames", "bunny.obj", "wt_teapot.obj", "--scale", "big"}, "--scale"},
      {"scale with no value", {"info", "bunny.obj", "--scale"}, "--scale"},
      {"scale of a raw read", {"info", "bunny.obj", "--raw", "--scale", "2"}, "--scale"},
      {"count for distance", {"distance", "bunny.obj", "wt_teapot.obj", "--count"}, "--count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunProximity(c.args);
    // Status 2 stands for bad usage or unreadable input, in contrast to 1 for a query that ran and
    // failed. Standard output has to stay empty even with --json, so a script reading it does not
    // meet a partial answer.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

TEST(ProximityUsage, AQueryThatFailsPrintsItsResultAndExitsOne) {
  const ScratchDir files;
  // Vertices but no faces: the model is never built, so both queries refuse it.
  const std::string points = files.Write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
  const std::string library_message = "PQP Error! EndModel() called on model with no triangles\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // For frames this is null, because that command prints no result field: it still prints its
    // frames, and the test looks at the summary instead.
    const char* result;  // the code printed, or null for frames
    const char* said;    // the code for a person
  };
  const Case cases[] = {
      {"collide", {"collide", "bunny.obj", points}, "-3", "ModelNotBuilt (-3)"},
      {"distance", {"distance", points, "wt_teapot.obj"}, "-3", "ModelNotBuilt (-3)"},
      {"build", {"build", points}, "-5", "NoTriangles (-5)"},
      {"frames", {"frames", "bunny.obj", points, "--ticks", "2"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const RunResult r = RunProximity(args);
    EXPECT_EQ(r.status, 1);
    // The library's message must be the first thing on standard error. The comparison with 0 fixes
    // its position, and what follows it is not examined.
    EXPECT_EQ(r.err.find(library_message), 0u) << r.err;
    std::vector<Json> lines;
    if (c.result != nullptr) {
      ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
      EXPECT_EQ(lines[0]["result"].text, c.result);
      const RunResult text = RunProximity(c.args);
      EXPECT_EQ(text.status, 1);
      const std::vector<std::string> out = Lines(text.out);
      // Compares whole lines, so the text form must be exactly "result: ModelNotBuilt (-3)" or its
      // like, with name and number both there and nothing after them.
      EXPECT_NE(std::find(out.begin(), out.end(), std::string("result: ") + c.said), out.end()) << text.out;
    } else {
      // Two ticks give the frames 0, 1 and 2 and then the summary, so lines[3] is the summary. The
      // unbuilt mesh has no contacts in any of them.
      ASSERT_TRUE(ParseJsonLines(r.out, 4, lines));
      EXPECT_EQ(lines[3]["frames_in_contact"].text, "0");
    }
  }
}

TEST(ResultCodeNames, EveryCodeByItsEnumeratorNameAndAnyOtherValueAsUnknown) {
  // Besides the named codes the table has a value between them (−2), one above them (1) and the
  // smallest int. The last is written as −2147483647 − 1 because 2147483648 does not fit an int
  // before the minus is applied.
  const std::pair<ResultCode, const char*> names[] = {
      {ResultCode::Ok, "Ok"},
      {ResultCode::OutOfMemory, "OutOfMemory"},
      {ResultCode::ModelNotBuilt, "ModelNotBuilt"},
      {ResultCode::BuildOutOfOrder, "BuildOutOfOrder"},
      {ResultCode::NoTriangles, "NoTriangles"},
      {static_cast<ResultCode>(-2), "Unknown"},
      {static_cast<ResultCode>(1), "Unknown"},
      {static_cast<ResultCode>(-2147483647 - 1), "Unknown"},
  };
  for (const auto& [code, name] : names) EXPECT_STREQ(pqp::ToString(code), name) << static_cast<int>(code);
}

// ---- the planner's commands: a pair limit, clearance, batches over pose lines --------------------

TEST(ProximityCollide, APairLimitGivesTheFirstPairsOfTheFullOrder) {
  // Index 1 is the overlapping pose of PoseCases(). If the cases are reordered, the check for more
  // than five pairs below is what notices.
  const CliPose overlapping = PoseCases()[1];
  const PosePair& p = overlapping.pose;
  PQP_CollideResult full;
  ASSERT_EQ(QueryCollision(full, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot()), ResultCode::Ok);
  // The limit of 5 must actually cut something off. With five pairs or fewer, the limited and the
  // full answer would be the same and the test would show nothing.
  ASSERT_GT(full.num_pairs, 5);
  struct LimitCase {
    std::vector<std::string> args;
    // 0 stands for no limit, both in the program's option and in the library's request.
    std::int32_t max_pairs;
  };
  const LimitCase cases[] = {{{"--first-contact"}, 1},
                             {{"--max-pairs", "1"}, 1},
                             {{"--max-pairs", "5"}, 5},
                             {{"--max-pairs=0"}, 0},
                             {{"--max-pairs", Int(full.num_pairs + 3)}, full.num_pairs + 3}};
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"collide", "bunny.obj", "wt_teapot.obj", "--json"};
    args.insert(args.end(), overlapping.args.begin(), overlapping.args.end());
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> lines;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
    PQP_CollideResult limited;
    ASSERT_EQ(QueryCollision(limited, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), pqp::CollideRequest{c.max_pairs}),
              ResultCode::Ok);
    const Json& j = lines[0];
    // The expected count is the smaller of the limit and the full number, except that 0 means
    // unlimited. If the full query finds 20 pairs, limits of 1, 5, 0 and 23 give 1, 5, 20 and 20.
    EXPECT_EQ(j["num_pairs"].text, Int(c.max_pairs == 0 ? full.num_pairs : std::min(c.max_pairs, full.num_pairs)));
    EXPECT_TRUE(SamePairs(j["pairs"], limited));
    EXPECT_EQ(j["bv_tests"].text, Int(limited.bv_tests));
    EXPECT_EQ(j["tri_tests"].text, Int(limited.tri_tests));
    // The pairs printed are where the full list begins.
    for (std::size_t i = 0; i < j["pairs"].items.size(); ++i) {
      // Compared with the unlimited query, not with the limited one: this is what shows that a
      // limit stops the same traversal early and does not choose other pairs.
      EXPECT_EQ(j["pairs"][i][0].text, Int(full.pairs[i].first_id));
      EXPECT_EQ(j["pairs"][i][1].text, Int(full.pairs[i].second_id));
    }
  }
}

TEST(ProximityClearance, AnswersAsTheClearanceQueryAtTheSamePose) {
  int below_seen = 0, above_seen = 0;
  for (const CliPose& c : PoseCases()) {
    // Kept as text so that the program gets these characters and the library gets strtod of the
    // same characters. Both then work with the same double.
    for (const char* clearance : {"0", "0.004", "0.05"}) {
      SCOPED_TRACE(std::string(c.name) + ", D " + clearance);
      std::vector<std::string> args = {"clearance", "bunny.obj", "wt_teapot.obj", clearance, "--json"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const RunResult r = RunProximity(args);
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<Json> lines;
      ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
      const PosePair& p = c.pose;
      pqp::PQP_ClearanceResult direct;
      ASSERT_EQ(pqp::QueryClearance(direct, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), std::strtod(clearance, nullptr)),
                ResultCode::Ok);
      const Json& j = lines[0];
      EXPECT_EQ(j.Keys(), (std::vector<std::string>{"result", "clearance", "below", "distance", "closest1", "closest2",
                                                    "first_id", "second_id", "bv_tests", "tri_tests"}));
      EXPECT_EQ(j["result"].text, "0");
      EXPECT_EQ(j["clearance"].text, G17(std::strtod(clearance, nullptr)));
      EXPECT_EQ(j["below"].text, direct.below ? "true" : "false");
      EXPECT_EQ(j["distance"].text, G17(direct.distance));
      // The two closest points exist only if the meshes are nearer than the clearance; otherwise
      // the program must print null for both, not stale coordinates. Distance, ids and counts are
      // compared in both cases.
      if (direct.below) {
        ++below_seen;
        EXPECT_TRUE(SameVec(j["closest1"], direct.closest1));
        EXPECT_TRUE(SameVec(j["closest2"], direct.closest2));
      } else {
        ++above_seen;
        EXPECT_EQ(j["closest1"].kind, Json::Null);
        EXPECT_EQ(j["closest2"].kind, Json::Null);
      }
      EXPECT_EQ(j["first_id"].text, Int(direct.first_id));
      EXPECT_EQ(j["second_id"].text, Int(direct.second_id));
      EXPECT_EQ(j["bv_tests"].text, Int(direct.bv_tests));
      EXPECT_EQ(j["tri_tests"].text, Int(direct.tri_tests));
    }
  }
  // Both branches above must have run at least once, otherwise either the points or the nulls
  // would have gone unchecked.
  EXPECT_GT(below_seen, 0);
  EXPECT_GT(above_seen, 0);
  // The shift of 0.3 separates the meshes, but by less than the clearance of 1, so the answer is
  // "below" although nothing touches.
  const RunResult text = RunProximity({"clearance", "bunny.obj", "wt_teapot.obj", "1", "--pos1", "0.3,0,0"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(TextValue(text.out, "below"), "true");
  EXPECT_EQ(TextValue(text.out, "result"), "Ok");
}

// One pose pair as a line of batch input, its numbers joined by `separator`.
std::string PoseText(const pqp::PosePair& p, const std::string& separator) {
  // The order of the 24 numbers is fixed: nine of R1 by rows, three of T1, nine of R2, three of
  // T2. The pointer range relies on the nine entries lying next to each other in memory.
  std::vector<Real> v(&p.R1.e[0][0], &p.R1.e[0][0] + 9);
  v.insert(v.end(), p.T1.data(), p.T1.data() + 3);
  v.insert(v.end(), &p.R2.e[0][0], &p.R2.e[0][0] + 9);
  v.insert(v.end(), p.T2.data(), p.T2.data() + 3);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? separator : "") + G17(v[i]);
  return out;
}

// Poses in every spelling batch reads: blank- and comma-separated, CRLF, comments and blank lines
// between them; `lines` receives the line each pose stands on.
std::string PoseFileText(const std::vector<pqp::PosePair>& poses, std::vector<int>& lines) {
  const char* separators[] = {" ", ",", ", ", "\t", " ,"};
  std::string text = "# poses for the batch test\n\n";
  int line = 3;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    text += PoseText(poses[i], separators[i % 5]);
    text += i % 4 == 1 ? "  # a comment after a pose\r\n" : "\n";
    lines.push_back(line++);
    if (i % 3 == 2) {
      text += "   \n";
      ++line;
    }
  }
  return text;
}

std::vector<pqp::PosePair> BatchCliPoses() {
  std::vector<pqp::PosePair> poses;
  // The sweep returns the test helper's pose type, which is distinct from the library's
  // pqp::PosePair, so the four parts are copied across one by one.
  for (const PosePair& p : ViewerPoseSweep(20)) poses.push_back(pqp::PosePair{p.R1, p.T1, p.R2, p.T2});
  std::mt19937 rng(77);
  std::uniform_real_distribution<Real> offset(-0.05, 0.05);
  // The random numbers are drawn inside braces, where C++ fixes the evaluation from left to right.
  // The same seed therefore gives the same poses from any compiler, which would not hold for
  // function arguments.
  for (int i = 0; i < 6; ++i)
    poses.push_back(pqp::PosePair{
        RandomRotation(rng), {offset(rng), offset(rng), 0}, RandomRotation(rng), {offset(rng), 0, offset(rng)}});
  return poses;
}

TEST(ProximityBatch, AnswersEveryPoseLineAsTheSingleQueryAtEveryThreadCount) {
  const std::vector<pqp::PosePair> poses = BatchCliPoses();
  std::vector<int> line_of;
  const ScratchDir files;
  const std::string pose_file = files.Write("poses.txt", PoseFileText(poses, line_of));
  // One thread, several, and 0. The expected answers are computed below by single queries that do
  // not know the thread count, so the output must not depend on it, neither in its values nor in
  // the order of its lines.
  for (const char* threads : {"1", "3", "0"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    const std::vector<std::string> common = {"batch",   "bunny.obj", "wt_teapot.obj", "--poses",
                                             pose_file, "--threads", threads,         "--json"};
    // The kind of query is told by which fields are set: a chain above 0 means distance, otherwise
    // a clearance of 0 or more means clearance, and what is left is collide. The loop below tests
    // them in this order.
    struct QueryCase {
      std::vector<std::string> args;
      std::int32_t max_pairs;  // collide
      Real clearance;          // clearance, when >= 0
      // How many poses in a row share one cache. 1 starts each pose cold, and the number of poses
      // makes a single run of them, as "--chain all" does.
      std::size_t chain;       // distance, when > 0
      bool contact_first;      // distance
    };
    const QueryCase cases[] = {
        {{"--query", "collide"}, 0, -1, 0, false},
        {{"--query", "collide", "--first-contact"}, 1, -1, 0, false},
        {{"--query", "clearance", "--clearance", "0.004"}, 0, 0.004, 0, false},
        {{"--query", "distance"}, 0, -1, 1, false},
        {{"--query", "distance", "--chain", "4"}, 0, -1, 4, false},
        // The same fields, answered as the library's contact-first query answers.
        {{"--query", "distance", "--contact-first"}, 0, -1, 1, true},
        {{"--query", "distance", "--contact-first", "--chain", "all"}, 0, -1, poses.size(), true},
    };
    for (const QueryCase& c : cases) {
      std::vector<std::string> args = common;
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(args[args.size() - 1]);
      const RunResult r = RunProximity(args);
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<Json> out;
      ASSERT_TRUE(ParseJsonLines(r.out, poses.size(), out));
      pqp::DistanceCache cache;
      for (std::size_t i = 0; i < poses.size(); ++i) {
        SCOPED_TRACE("pose " + std::to_string(i));
        const pqp::PosePair& p = poses[i];
        const Json& j = out[i];
        EXPECT_EQ(j["pose"].text, Int(static_cast<long long>(i)));
        EXPECT_EQ(j["line"].text, Int(line_of[i]));
        if (c.chain > 0) {
          // Begins a new run with an empty cache. With a chain of 4 this happens at poses 0, 4, 8
          // and so on; the poses between start from the pair their predecessor left, and that
          // shows in the work counts.
          if (i % c.chain == 0) cache = pqp::DistanceCache{};
          PQP_DistanceReport report;
          if (c.contact_first) {
            ASSERT_EQ(QueryDistance(report, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), pqp::DistanceRequest{0, 0, true},
                                    cache),
                      ResultCode::Ok);
          } else {
            ASSERT_EQ(QueryDistance(report, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), 0, 0, cache), ResultCode::Ok);
          }
          EXPECT_EQ(j.Keys(),
                    (std::vector<std::string>{"pose", "line", "distance", "closest1", "closest2", "first_id",
                                              "second_id", "first_tri", "second_tri", "bv_tests", "tri_tests"}));
          EXPECT_EQ(j["distance"].text, G17(report.distance));
          EXPECT_TRUE(SameVec(j["closest1"], report.closest1));
          EXPECT_TRUE(SameVec(j["closest2"], report.closest2));
          // After the query the cache names the triangles it ended on, by their position in the
          // model. The report has no such field, so the expected values of first_tri and
          // second_tri come from here.
          EXPECT_EQ(j["first_tri"].text, Int(cache.first_tri));
          EXPECT_EQ(j["second_tri"].text, Int(cache.second_tri));
          // The position in the model's triangle array is not the id given when the model was
          // built: the array element carries the id, and the program has to print both.
          EXPECT_EQ(j["first_id"].text, Int(Bunny().tri_array[cache.first_tri].id));
          EXPECT_EQ(j["second_id"].text, Int(Teapot().tri_array[cache.second_tri].id));
          EXPECT_EQ(j["bv_tests"].text, Int(report.bv_tests));
          EXPECT_EQ(j["tri_tests"].text, Int(report.tri_tests));
        } else if (c.clearance >= 0) {
          pqp::PQP_ClearanceResult result;
          ASSERT_EQ(pqp::QueryClearance(result, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), c.clearance),
                    ResultCode::Ok);
          // Batch answers for clearance and collide carry much less than the single commands
          // print. Comparing the whole key list also shows that no distance or pair list has crept
          // in.
          EXPECT_EQ(j.Keys(), (std::vector<std::string>{"pose", "line", "below"}));
          EXPECT_EQ(j["below"].text, result.below ? "true" : "false");
        } else {
          PQP_CollideResult result;
          ASSERT_EQ(QueryCollision(result, p.R1, p.T1, Bunny(), p.R2, p.T2, Teapot(), pqp::CollideRequest{c.max_pairs}),
                    ResultCode::Ok);
          EXPECT_EQ(j.Keys(), (std::vector<std::string>{"pose", "line", "num_pairs"}));
          EXPECT_EQ(j["num_pairs"].text, Int(result.num_pairs));
        }
      }
    }
  }
  // For a person: one line a pose, key=value, the shortest numbers.
  const RunResult text = RunProximity(
      {"batch", "bunny.obj", "wt_teapot.obj", "--poses", pose_file, "--query", "clearance", "--clearance", "0.004"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> text_lines = Lines(text.out);
  ASSERT_EQ(text_lines.size(), poses.size());
  EXPECT_EQ(text_lines[0].rfind("pose=0 line=" + Int(line_of[0]) + " below=", 0), 0u) << text_lines[0];
}

// Runs a shell command line (for pipes and standard input) in the test's working directory.
RunResult Shell(const std::string& command) { return RunProgram("/bin/sh", {"-c", command}); }

// Inside single quotes the shell takes blanks and special characters as they are, which paths
// need. The string itself must not contain a single quote.
std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(ProximityBatch, FramesPosesPipedIntoBatchAnswerAsFramesDoesOverTheWholeCycle) {
  const std::string exe = Quoted(PROXIMITY_EXE);
  const RunResult frames = RunProximity({"frames", "bunny.obj", "wt_teapot.obj", "--json"});
  ASSERT_EQ(frames.status, 0) << frames.err;
  // Without --ticks the program runs one full cycle, and without --every it prints each tick, so
  // there is a frame for tick 0 and for each step after it. The summary line is added where the
  // output is parsed.
  const std::size_t count = kCycleTicks + 1;
  std::vector<Json> expected;
  ASSERT_TRUE(ParseJsonLines(frames.out, count + 1, expected));
  // The left half of a pipe, up to and including the bar. A shell pipeline returns the status of
  // its last command, so the status checked after each run is that of batch.
  const std::string poses = exe + " frames bunny.obj wt_teapot.obj --poses | ";
  const RunResult distance = Shell(poses + exe + " batch bunny.obj wt_teapot.obj --query distance --chain all --json");
  ASSERT_EQ(distance.status, 0) << distance.err;
  const RunResult collide = Shell(poses + exe + " batch bunny.obj wt_teapot.obj --query collide --json");
  ASSERT_EQ(collide.status, 0) << collide.err;
  std::vector<Json> distances, contacts;
  ASSERT_TRUE(ParseJsonLines(distance.out, count, distances));
  ASSERT_TRUE(ParseJsonLines(collide.out, count, contacts));
  int differing_work_cold = 0;
  // The same poses without --chain, so none starts from its neighbour's pair. This third run is a
  // control for the comparison of work counts below.
  const RunResult cold = Shell(poses + exe + " batch bunny.obj wt_teapot.obj --query distance --json");
  ASSERT_EQ(cold.status, 0) << cold.err;
  std::vector<Json> colds;
  ASSERT_TRUE(ParseJsonLines(cold.out, count, colds));
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Json& f = expected[i];
    EXPECT_EQ(distances[i]["distance"].text, f["distance"].text);
    for (const char* point : {"closest1", "closest2"})
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(distances[i][point][k].text, f[point][k].text) << point;
    EXPECT_EQ(distances[i]["bv_tests"].text, f["distance_bv_tests"].text);
    EXPECT_EQ(distances[i]["tri_tests"].text, f["distance_tri_tests"].text);
    EXPECT_EQ(contacts[i]["num_pairs"].text, f["num_pairs"].text);
    // Every pose from the cold start finds the same distance but does other work: only --chain all
    // replays the frames' warm start.
    EXPECT_EQ(colds[i]["distance"].text, f["distance"].text);
    // Counts poses whose cold query tested a different number of triangles. At least one is
    // needed: if cold and warm queries did the same work everywhere, the equal counts above would
    // say nothing about the warm start.
    differing_work_cold += colds[i]["tri_tests"].text != f["distance_tri_tests"].text;
  }
  EXPECT_GT(differing_work_cold, 0);
  // --every K: the poses of the frames queried, so the two still agree.
  const RunResult sparse = RunProximity({"frames", "bunny.obj", "wt_teapot.obj", "--every", "37", "--json"});
  const RunResult sparse_batch = Shell(exe + " frames bunny.obj wt_teapot.obj --every 37 --poses | " + exe +
                                       " batch bunny.obj wt_teapot.obj --query distance --chain all --json");
  ASSERT_EQ(sparse_batch.status, 0) << sparse_batch.err;
  // One frame for tick 0 and one for each multiple of 37 up to the end of the cycle. The vectors
  // are reused, which works because ParseJsonLines empties them first.
  const std::size_t sparse_count = kCycleTicks / 37 + 1;
  ASSERT_TRUE(ParseJsonLines(sparse.out, sparse_count + 1, expected));
  ASSERT_TRUE(ParseJsonLines(sparse_batch.out, sparse_count, distances));
  for (std::size_t i = 0; i < sparse_count; ++i) {
    EXPECT_EQ(distances[i]["distance"].text, expected[i]["distance"].text) << i;
    // The work counts agree only if both sides carry the remembered pair from one queried frame to
    // the next, leaving out the ticks in between.
    EXPECT_EQ(distances[i]["tri_tests"].text, expected[i]["distance_tri_tests"].text) << i;
  }
}

// A pose file that a collide and a distance batch must each refuse with exit status 2, nothing written,
// and the one line "proximity: FILE" + said.
struct RefusedPoses {
  const char* name;
  std::string poses;  // the pose file's text
  std::string said;   // the whole message after the file's name
};
void ExpectPoseFilesRefused(const ScratchDir& files, const std::vector<RefusedPoses>& cases) {
  for (const RefusedPoses& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same file name again, and the expected message is built from that path.
    const std::string path = files.Write("poses.txt", c.poses);
    for (const char* query : {"collide", "distance"}) {
      const RunResult r =
          RunProximity({"batch", "bunny.obj", "wt_teapot.obj", "--query", query, "--poses", path, "--json"});
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      // The complete standard error is compared, not searched: a second line, a different prefix
      // or a changed word all fail. Both queries must give the same message, so the refusal cannot
      // depend on which query was asked for.
      EXPECT_EQ(r.err, "proximity: " + path + c.said + "\n");
    }
  }
}

TEST(ProximityBatch, BadInputIsAnErrorNamingItsLineAndNothingIsWritten) {
  const ScratchDir files;
  // A valid line that the broken ones are made from. It starts with the nine entries of the
  // identity, 18 characters with their blanks, followed by 0.10000000000000001. Cutting it after
  // 20 characters thus leaves "0." in front of the inserted x1, and the message must still name
  // x1.
  const std::string good = PoseText(pqp::PosePair{Identity3(), {0.1, 0, 0}, Identity3(), {0, 0, 0}}, " ");
  std::string many_good;
  for (int i = 0; i < 50; ++i) many_good += good + "\n";
  // Cuts at the last blank and so removes exactly one number, leaving 23 of the 24.
  const std::string missing_one = good.substr(0, good.rfind(' '));
  const std::vector<RefusedPoses> cases = {
      {"23 numbers", "# header\n" + good + "\n" + missing_one + "\n", ":3: expected 24 numbers, got 23"},
      {"25 numbers, after many good lines", many_good + good + " 1\n", ":51: expected 24 numbers, got 25"},
      {"a word", good + "\n" + good.substr(0, 20) + " x1 " + good.substr(20) + "\n", ":2: malformed number \"x1\""},
      {"a number run into a word", "1.5e " + good + "\n", ":1: malformed number \"1.5e\""},
      {"two commas", "1,," + good + "\n", ":1: a comma must stand between two numbers"},
      {"a trailing comma", good + ",\n", ":1: a comma must stand between two numbers"},
      {"no newline at the end", good + "\n" + missing_one, ":2: expected 24 numbers, got 23"},
  };
  ExpectPoseFilesRefused(files, cases);
  // From standard input the input is named "poses".
  const std::string path = files.Write("short.txt", good + "\n" + missing_one + "\n");
  const RunResult piped =
      Shell(Quoted(PROXIMITY_EXE) + " batch bunny.obj wt_teapot.obj --query distance --json < " + Quoted(path));
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, "proximity: poses:2: expected 24 numbers, got 23\n");
  // No poses at all is no error: nothing to answer.
  const std::string empty = files.Write("empty.txt", "# nothing\n\n");
  const RunResult none = RunProximity({"batch", "bunny.obj", "wt_teapot.obj", "--query", "collide", "--poses", empty});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "");
}

TEST(ProximityBatch, OptionsThatDoNotFitTheQueryAreRefusedBeforeAnythingIsRead) {
  const ScratchDir files;
  const std::string poses = files.Write("poses.txt", "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string named;
  };
  // Several rows pair a valid option with a query it does not belong to, which has to be refused
  // and not silently ignored. Rows of the commands collide, clearance and frames are here as well,
  // because their options follow the same rules.
  const Case cases[] = {
      {"no query", {"batch", "bunny.obj", "wt_teapot.obj"}, "--query"},
      {"unknown query", {"batch", "bunny.obj", "wt_teapot.obj", "--query", "overlap"}, "overlap"},
      {"clearance without D", {"batch", "bunny.obj", "wt_teapot.obj", "--query", "clearance"}, "--clearance"},
      {"negative clearance",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "clearance", "--clearance", "-0.5"},
       "--clearance"},
      {"NaN clearance",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "clearance", "--clearance", "nan"},
       "--clearance"},
      {"clearance for distance",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "distance", "--clearance", "1"},
       "--clearance"},
      {"pair limit for distance",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "distance", "--first-contact"},
       "--first-contact"},
      {"chain for collide", {"batch", "bunny.obj", "wt_teapot.obj", "--query", "collide", "--chain", "3"}, "--chain"},
      {"tolerance for clearance",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "clearance", "--clearance", "1", "--rel-tol", "0.1"},
       "--rel-tol"},
      {"negative threads",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "collide", "--threads", "-1"},
       "--threads"},
      {"chain not a number",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "distance", "--chain", "some"},
       "--chain"},
      {"both pair limits",
       {"collide", "bunny.obj", "wt_teapot.obj", "--max-pairs", "3", "--first-contact"},
       "--first-contact"},
      {"negative pair limit", {"collide", "bunny.obj", "wt_teapot.obj", "--max-pairs", "-2"}, "--max-pairs"},
      {"missing pose file",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "collide", "--poses", files.Path("none.txt")},
       files.Path("none.txt")},
      {"a folder as the pose file",
       {"batch", "bunny.obj", "wt_teapot.obj", "--query", "collide", "--poses", files.dir().string()},
       files.dir().string()},
      {"frames poses as JSON", {"frames", "bunny.obj", "wt_teapot.obj", "--poses", "--json"}, "--poses"},
      {"clearance without D", {"clearance", "bunny.obj", "wt_teapot.obj"}, "D"},
      {"negative D", {"clearance", "bunny.obj", "wt_teapot.obj", "-0.01"}, "negative"},
      {"D not a number", {"clearance", "bunny.obj", "wt_teapot.obj", "near"}, "\"near\""},
      {"infinite D", {"clearance", "bunny.obj", "wt_teapot.obj", "inf"}, "\"inf\""},
  };
  for (const Case& c : cases) {
    // Two rows share the name "clearance without D": one is the batch query without its option,
    // the other the command without its operand. The expected text tells them apart.
    SCOPED_TRACE(c.name);
    const RunResult r = RunProximity(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
}

TEST(ProximityBatch, AnUnbuiltMeshPrintsTheResultOnceAndExitsOne) {
  const ScratchDir files;
  const std::string points = files.Write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
  const std::string poses =
      files.Write("poses.txt", PoseText(pqp::PosePair{Identity3(), {0, 0, 0}, Identity3(), {0, 0, 0}}, " ") + "\n");
  for (const char* query : {"collide", "distance"}) {
    const RunResult r = RunProximity({"batch", "bunny.obj", points, "--query", query, "--poses", poses, "--json"});
    EXPECT_EQ(r.status, 1);
    // One object without pose or line fields, for a file with one valid pose. Comparing the entire
    // output shows that no answer line comes before or after it.
    EXPECT_EQ(r.out, "{\"result\":-3}\n");
  }
  // The single clearance command fails in the same way, but here the first operand is the unbuilt
  // one, so both positions are covered.
  const RunResult clearance = RunProximity({"clearance", points, "wt_teapot.obj", "0.1", "--json"});
  EXPECT_EQ(clearance.status, 1);
  std::vector<Json> lines;
  ASSERT_TRUE(ParseJsonLines(clearance.out, 1, lines));
  EXPECT_EQ(lines[0]["result"].text, "-3");
}

// ---- hostile pose input, windows, non-rigid poses, polygons ------------------------------------------

// A pose line whose rotations are the identity but for `R1`, moved apart so nothing touches.
std::string PoseWithR1(const Mat3& R1) {
  return PoseText(pqp::PosePair{R1, {0.5, 0, 0}, Identity3(), {0, 0, 0}}, " ");
}

// RᵀR is 4 times the identity, so its entries are off by 3 at most, while the determinant 8 is off
// by 7. The larger of the two is reported.
const Mat3 kScaledTwice = {{{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}};  // error: det − 1 = 7
// The determinant is exactly 1, so the volume gives nothing away. RᵀR has 0.5 off the diagonal and
// 1.25 as its second diagonal entry, an error of 0.25, so 0.5 is the largest.
const Mat3 kSkewed = {{{1, 0.5, 0}, {0, 1, 0}, {0, 0, 1}}};     // error: (RᵀR − I)[0][1] = 0.5
// RᵀR is exactly the identity here, and only the determinant of −1 shows that the matrix is not a
// rotation. A check that looked at orthogonality alone would accept it.
const Mat3 kMirrored = {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};    // error: |det − 1| = 2

TEST(ProximityBatch, HostileInputIsRefusedByNameWithNothingWritten) {
  const ScratchDir files;
  const std::string good = PoseWithR1(Identity3());
  const std::string head = good.substr(0, good.find(' '));  // "1": the first number
  // Begins with the blank after the first number, so putting another word in front replaces that
  // number and leaves the other 23 as they were.
  const std::string rest = good.substr(good.find(' '));
  const std::string long_word = std::string(100000, 'x');
  // The NUL is built with std::string(1, '\0') because a plain literal would end there; the
  // message has to show it as \x00, followed by the 5. The long word is cut after 40 characters
  // and closed with an ellipsis. The overlong line is 2 << 20 blanks, twice the limit of 1048576
  // bytes.
  const std::vector<RefusedPoses> cases = {
      {"nan", good + "\nnan" + rest + "\n", ":2: malformed number \"nan\""},
      {"inf", "inf" + rest + "\n", ":1: malformed number \"inf\""},
      {"-infinity", "-infinity" + rest + "\n", ":1: malformed number \"-infinity\""},
      {"overflow", "1e999" + rest + "\n", ":1: malformed number \"1e999\""},
      {"a NUL inside a number", "1" + std::string(1, '\0') + "5" + rest + "\n",
       ":1: malformed number \"1\\x005\""},
      {"a huge word, cut in the message", long_word + rest + "\n",
       ":1: malformed number \"" + std::string(40, 'x') + "\xe2\x80\xa6\""},
      {"a line over 1 MiB, no newline", good + "\n" + std::string(2 << 20, ' '),
       ":2: a line longer than 1048576 bytes"},
      {"a scaled R1", good + "\n" + PoseWithR1(kScaledTwice) + "\n",
       ":2: R1 is not a rotation: its error (the largest entry of R^T R - I, or det R - 1) is 7, beyond 1e-06; "
       "--no-pose-check takes it as given"},
      {"a skewed R2", PoseText(pqp::PosePair{Identity3(), {0.5, 0, 0}, kSkewed, {0, 0, 0}}, " ") + "\n",
       ":1: R2 is not a rotation: its error (the largest entry of R^T R - I, or det R - 1) is 0.5, beyond 1e-06; "
       "--no-pose-check takes it as given"},
      {"a mirror", PoseWithR1(kMirrored) + "\n",
       ":1: R1 is not a rotation: its error (the largest entry of R^T R - I, or det R - 1) is 2, beyond 1e-06; "
       "--no-pose-check takes it as given"},
  };
  // The cases replace the first number and assume it was "1". If the spelling of numbers changed,
  // this would stop the test before the messages are compared.
  ASSERT_EQ(head, "1");
  ExpectPoseFilesRefused(files, cases);
  // Inputs that are not a file or a pipe, by name and as standard input.
  const std::string exe = Quoted(PROXIMITY_EXE) + " batch bunny.obj wt_teapot.obj --query collide --json";
  struct SourceCase {
    const char* name;
    std::string command;
    std::string said;
  };
  // In the shell, "<&-" closes standard input, so reading it fails with the system's text for a
  // bad descriptor. For the endless pipe the program has to stop by itself: once it exits, cat can
  // no longer write and ends too, which lets the pipeline finish.
  const SourceCase sources[] = {
      {"--poses /dev/zero", exe + " --poses /dev/zero", "/dev/zero: not a regular file or a pipe"},
      {"--poses /dev/null", exe + " --poses /dev/null", "/dev/null: not a regular file or a pipe"},
      {"--poses a directory", exe + " --poses " + Quoted(files.dir().string()),
       files.dir().string() + ": is a directory"},
      {"standard input from /dev/zero", exe + " < /dev/zero", "poses: not a regular file or a pipe"},
      {"standard input closed", exe + " <&-", "poses: cannot read: Bad file descriptor"},
      // A pipe without line breaks is cut at the cap, not read into memory until it runs out.
      {"an endless pipe of NULs", "cat /dev/zero | " + exe, "poses:1: a line longer than 1048576 bytes"},
  };
  for (const SourceCase& c : sources) {
    SCOPED_TRACE(c.name);
    const RunResult r = Shell(c.command);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "proximity: " + c.said + "\n");
  }
}

TEST(ProximityBatch, NoPoseCheckTakesAnyMatrixAndAnswersAsTheLibraryDoes) {
  const ScratchDir files;
  // Neither matrix is a rotation: one scales by 2, the other shears. With the check left on, the
  // program would refuse this line for R1.
  const pqp::PosePair pose{kScaledTwice, {0.05, 0, 0}, kSkewed, {0, 0.01, 0}};
  const std::string path = files.Write("poses.txt", PoseText(pose, " ") + "\n");
  const RunResult r = RunProximity(
      {"batch", "bunny.obj", "wt_teapot.obj", "--query", "distance", "--poses", path, "--no-pose-check", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> out;
  ASSERT_TRUE(ParseJsonLines(r.out, 1, out));
  PQP_DistanceReport report;
  pqp::DistanceCache cache;
  // The library call has no check to switch off, so it sets the standard: the program must pass
  // the matrices on unchanged, without normalising them. The triangle tests are compared as well,
  // since a corrected matrix would change them.
  ASSERT_EQ(QueryDistance(report, pose.R1, pose.T1, Bunny(), pose.R2, pose.T2, Teapot(), 0, 0, cache), ResultCode::Ok);
  EXPECT_EQ(out[0]["distance"].text, G17(report.distance));
  EXPECT_EQ(out[0]["tri_tests"].text, Int(report.tri_tests));
}

TEST(ProximityBatch, LoneCarriageReturnsBreakLinesAsLineFeedsDo) {
  const ScratchDir files;
  std::vector<pqp::PosePair> poses = BatchCliPoses();
  poses.resize(6);
  const struct {
    const char* name;
    const char* brk;
  } breaks[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};
  std::string expected;
  for (const auto& b : breaks) {
    SCOPED_TRACE(b.name);
    std::string text = std::string("# a comment") + b.brk + b.brk;
    for (const pqp::PosePair& p : poses) text += PoseText(p, " ") + b.brk;
    const std::string path = files.Write("poses.txt", text);
    const RunResult r = RunProximity({"batch", "bunny.obj", "wt_teapot.obj", "--query", "distance", "--poses", path,
                                      "--chain", "all", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> out;
    ASSERT_TRUE(ParseJsonLines(r.out, poses.size(), out));
    EXPECT_EQ(out[0]["line"].text, "3");  // the comment and the blank line before it count
    // The output of the first kind of break becomes the reference, and the other two must match it
    // byte for byte, line numbers included.
    if (expected.empty()) expected = r.out;
    EXPECT_EQ(r.out, expected);
  }
}

// A wavy sheet of 2·k² triangles, written as OBJ text: small enough for thousands of queries.
std::string WavySheet(int k, Real phase) {
  std::string text;
  for (int i = 0; i <= k; ++i)
    for (int j = 0; j <= k; ++j) {
      // Both coordinates run from −0.5 to 0.5 on a grid of (k + 1)² points. The phase shifts the
      // wave, so two sheets with different phases have different shapes.
      const Real x = -0.5 + Real(i) / k, y = -0.5 + Real(j) / k;
      text += "v " + G17(x) + " " + G17(y) + " " + G17(0.1 * std::sin(3 * x + phase) * std::cos(2 * y)) + "\n";
    }
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j) {
      // OBJ counts vertices from 1 and the grid was written row by row with k + 1 points in a row.
      // For k = 6 the first cell has a = 1, b = 2, c = 8 and d = 9, giving the triangles (1, 2, 9)
      // and (1, 9, 8), which share the diagonal.
      const int a = i * (k + 1) + j + 1, b = a + 1, c = a + k + 1, d = c + 1;
      text += "f " + Int(a) + " " + Int(b) + " " + Int(d) + "\nf " + Int(a) + " " + Int(d) + " " + Int(c) + "\n";
    }
  return text;
}

TEST(ProximityBatch, AnswersStreamedWindowByWindowAreTheSingleQueriesWithRunsCarriedAcross) {
  // 9000 = 2 · 4096 + 808, so there are two borders between windows and a last window that is not
  // full.
  const std::size_t n = 9000;  // two whole windows of 4096 poses and a part
  std::vector<pqp::PosePair> poses;
  std::mt19937 rng(2121);
  std::uniform_real_distribution<Real> offset(-0.3, 0.3);
  for (std::size_t i = 0; i < n; ++i)
    poses.push_back(pqp::PosePair{
        RandomRotation(rng), {offset(rng), offset(rng), offset(rng)}, RandomRotation(rng), {offset(rng), 0, 0}});
  std::string text;
  for (const pqp::PosePair& p : poses) text += PoseText(p, " ") + "\n";
  const ScratchDir files;
  const std::string path = files.Write("poses.txt", text);
  const std::string sheet1 = files.Write("sheet1.obj", WavySheet(6, 0)), sheet2 = files.Write("sheet2.obj", WavySheet(5, 1));
  // Read raw, matching the --raw given to the program: the sheets keep the coordinates written
  // above, whatever the reader's default scale.
  const ObjModel first(sheet1.c_str(), ObjReadMode::Raw), second(sheet2.c_str(), ObjReadMode::Raw);
  const std::vector<std::string> common = {"batch", sheet1, sheet2, "--raw", "--poses", path, "--json", "--threads", "3"};

  // Runs shorter than a window, one that does not divide it, longer than a window, and one run of all.
  const struct {
    const char* chain;
    std::size_t length;
  } chains[] = {{"1", 1}, {"7", 7}, {"3000", 3000}, {"5000", 5000}, {"all", n}};
  // The expected answers know nothing of windows: one loop over the poses with a cache reset at
  // the start of each run. A run of 7 crosses the border at 4096, since 585 · 7 = 4095, so the
  // program has to carry the pair into the next window there.
  for (const auto& c : chains) {
    SCOPED_TRACE(std::string("--chain ") + c.chain);
    std::vector<std::string> args = common;
    args.insert(args.end(), {"--query", "distance", "--chain", c.chain});
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> out;
    ASSERT_TRUE(ParseJsonLines(r.out, n, out));
    pqp::DistanceCache cache;
    int mismatches = 0;
    // Gives up after five differences: one mistake at a window border can spoil a long run, and
    // thousands of equal messages would hide where it began. The first pose reported is the one to
    // look at.
    for (std::size_t i = 0; i < n && mismatches < 5; ++i) {
      // Must agree with the program's rule that runs are counted from the first pose of the input,
      // not from the start of a window.
      if (i % c.length == 0) cache = pqp::DistanceCache{};
      const pqp::PosePair& p = poses[i];
      PQP_DistanceReport report;
      ASSERT_EQ(QueryDistance(report, p.R1, p.T1, first, p.R2, p.T2, second, 0, 0, cache), ResultCode::Ok);
      const bool same = out[i]["pose"].text == Int(static_cast<long long>(i)) &&
                        out[i]["distance"].text == G17(report.distance) &&
                        out[i]["first_tri"].text == Int(cache.first_tri) &&
                        out[i]["second_tri"].text == Int(cache.second_tri) &&
                        out[i]["bv_tests"].text == Int(report.bv_tests) &&
                        out[i]["tri_tests"].text == Int(report.tri_tests);
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "pose " << i << " differs from the single query";
      }
    }
  }
  // collide and clearance across windows, against the single queries.
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--query", "collide"});
  const RunResult collide = RunProximity(args);
  args = common;
  args.insert(args.end(), {"--query", "clearance", "--clearance", "0.05"});
  const RunResult clearance = RunProximity(args);
  ASSERT_EQ(collide.status, 0) << collide.err;
  ASSERT_EQ(clearance.status, 0) << clearance.err;
  std::vector<Json> contacts, belows;
  ASSERT_TRUE(ParseJsonLines(collide.out, n, contacts));
  ASSERT_TRUE(ParseJsonLines(clearance.out, n, belows));
  int touching = 0, mismatches = 0;
  for (std::size_t i = 0; i < n && mismatches < 5; ++i) {
    const pqp::PosePair& p = poses[i];
    PQP_CollideResult result;
    ASSERT_EQ(QueryCollision(result, p.R1, p.T1, first, p.R2, p.T2, second), ResultCode::Ok);
    pqp::PQP_ClearanceResult near;
    ASSERT_EQ(pqp::QueryClearance(near, p.R1, p.T1, first, p.R2, p.T2, second, 0.05), ResultCode::Ok);
    // Counts the poses in contact, so that the checks at the end can require at least a hundred of
    // each kind among the 9000.
    touching += result.num_pairs > 0;
    // Collisions and clearance are stateless, so each pose is compared with a separate query. A
    // wrong order of the windows would show here as answers belonging to other poses.
    if (contacts[i]["num_pairs"].text != Int(result.num_pairs) ||
        belows[i]["below"].text != (near.below ? "true" : "false")) {
      ++mismatches;
      ADD_FAILURE() << "pose " << i << " differs from the single query";
    }
  }
  // The poses must hold both answers for the comparison to mean anything.
  EXPECT_GT(touching, 100);
  EXPECT_LT(touching, static_cast<int>(n) - 100);
}

TEST(ProximityBatch, AFailingBatchWritesOnlyItsResultHoweverManyWindowsItsInputHolds) {
  // The batch fails on its models, which every window shares: so the first window's call fails and no
  // answer is written, not one window's worth before the result.
  const ScratchDir files;
  const std::string points = files.Write("points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n");
  std::string text;
  // 5000 valid poses are more than one window of 4096, so the second window has input of its own.
  // Its presence must not lead to a second result line.
  for (int i = 0; i < 5000; ++i) text += PoseWithR1(Identity3()) + "\n";
  const std::string poses = files.Write("poses.txt", text);
  for (const char* query : {"collide", "distance"}) {
    SCOPED_TRACE(query);
    const RunResult r = RunProximity({"batch", "bunny.obj", points, "--query", query, "--poses", poses, "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "{\"result\":-3}\n");
  }
}

TEST(ProximityPoses, ARotationOptionThatIsNotARotationIsRefusedUnlessTold) {
  const struct {
    const char* name;
    const char* option;
    Mat3 R;
    const char* error;
  } cases[] = {
      {"scaled", "--rot1", kScaledTwice, "7"},
      {"skewed", "--rot2", kSkewed, "0.5"},
      {"mirrored", "--rot1", kMirrored, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string matrix = Csv(&c.R.e[0][0], 9);
    for (const char* command : {"collide", "distance", "clearance"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {command, "bunny.obj", "wt_teapot.obj", c.option, matrix, "--json"};
      // The clearance command needs its distance as an operand. It is appended last, behind the
      // options, so this also relies on the program accepting an operand there.
      if (std::string(command) == "clearance") args.push_back("0.01");
      const RunResult r = RunProximity(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      // The option is named in place of a file and line, while the rest of the message is the one
      // used for pose lines. It is compared in full, so the two wordings cannot drift apart.
      EXPECT_EQ(r.err, std::string("proximity: option ") + c.option +
                           " is not a rotation: its error (the largest entry of R^T R - I, or det R - 1) is " +
                           c.error + ", beyond 1e-06; --no-pose-check takes it as given\n");
    }
    // Told, the matrix is the pose, as the library takes it.
    const RunResult taken = RunProximity({"distance", "bunny.obj", "wt_teapot.obj", c.option, matrix, "--pos1",
                                          "0.3,0,0", "--no-pose-check", "--json"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    std::vector<Json> out;
    ASSERT_TRUE(ParseJsonLines(taken.out, 1, out));
    // Tells which mesh the matrix belongs to. The other keeps the identity, and the shift of 0.3
    // is on the first mesh in either case, as --pos1 says.
    const bool first = std::string(c.option) == "--rot1";
    PQP_DistanceReport report;
    pqp::DistanceCache cache;
    ASSERT_EQ(QueryDistance(report, first ? c.R : Identity3(), Vec3{0.3, 0, 0}, Bunny(), first ? Identity3() : c.R,
                            Vec3{0, 0, 0}, Teapot(), 0, 0, cache),
              ResultCode::Ok);
    EXPECT_EQ(out[0]["distance"].text, G17(report.distance));
  }
  // A rotation rounded to float precision is still one.
  const Real c = std::cos(0.3), s = std::sin(0.3);
  // Rounding to float changes an entry by a relative 6e-8 at most, which leaves errors of around
  // 1e-7 in RᵀR and the determinant. That is below the limit of 1e-06, so matrices from
  // single-precision sources must pass.
  const Real rounded[9] = {Real(float(c)), Real(float(-s)), 0, Real(float(s)), Real(float(c)), 0, 0, 0, 1};
  const RunResult near = RunProximity({"collide", "bunny.obj", "wt_teapot.obj", "--rot1", Csv(rounded, 9), "--json"});
  EXPECT_EQ(near.status, 0) << near.err;
}

// A unit square written as one face of four corners, and a triangle that crosses only the half the
// viewer's reading (the first three corners) leaves out.
const char kQuad[] = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
// Its points all have y − x = 0.6, and it meets the plane z = 0 between (0.15, 0.75) and (0.25,
// 0.85). The first three corners of the square cover the half with y ≤ x, and this segment lies in
// the other half, so the two readings must give different answers.
const char kThroughTheOtherHalf[] = "v 0.1 0.7 -0.5\nv 0.3 0.9 -0.5\nv 0.2 0.8 0.5\nf 1 2 3\n";

TEST(ProximityPolygons, AFaceOfMoreCornersWarnsOnceAndTriangulateFansIt) {
  const ScratchDir files;
  const std::string quad = files.Write("quad.obj", kQuad);
  const std::string tri = files.Write("tri.obj", kThroughTheOtherHalf);
  // The complete text expected on standard error, with the singular "1 face has". The path in it
  // is that of the square, the only file with more than three corners in a face.
  const std::string warning = "proximity: warning: " + quad +
                              ": 1 face has more than three corners, read as the viewer reads them: the first three "
                              "only (--triangulate fans them into triangles)\n";
  const std::string pose_file = files.Write("poses.txt", PoseText(pqp::PosePair{Identity3(), {0, 0, 0}, Identity3(), {0, 0, 0}}, " ") + "\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* key;        // of the first JSON line
    const char* as_viewer;  // its value without --triangulate; null: anything but "0"
    const char* fanned;     // and with it
  };
  // Read the viewer's way, the half that remains is 0.6 / √2, about 0.42, away from the triangle,
  // well above the clearance of 0.01; fanned, the two meet. For info the number of faces stays 1,
  // because a fanned face is still one face, while build counts triangles, 1 and then 2.
  const Case cases[] = {
      {"collide", {"collide", quad, tri}, "num_pairs", "0", "1"},
      {"clearance", {"clearance", quad, tri, "0.01"}, "below", "false", "true"},
      {"distance", {"distance", quad, tri}, "distance", nullptr, "0"},
      {"batch collide", {"batch", quad, tri, "--query", "collide", "--poses", pose_file}, "num_pairs", "0", "1"},
      {"info", {"info", quad}, "faces", "1", "1"},
      {"build", {"build", quad}, "tri_count", "1", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--raw", "--json"});
    const RunResult viewer = RunProximity(args);
    ASSERT_EQ(viewer.status, 0) << viewer.err;
    EXPECT_EQ(viewer.err, warning);  // one line, once, whichever operand holds the polygon
    std::vector<Json> out;
    // Passing the actual number of lines switches off the count check, since the commands print
    // different amounts. It still requires every line to be a JSON object.
    ASSERT_TRUE(ParseJsonLines(viewer.out, Lines(viewer.out).size(), out));
    if (c.as_viewer != nullptr) {
      EXPECT_EQ(out[0][c.key].text, c.as_viewer);
    } else {
      EXPECT_NE(out[0][c.key].text, "0");
    }

    args.push_back("--triangulate");
    const RunResult fanned = RunProximity(args);
    ASSERT_EQ(fanned.status, 0) << fanned.err;
    // With --triangulate no corner is left out, so the warning must not appear.
    EXPECT_EQ(fanned.err, "");
    ASSERT_TRUE(ParseJsonLines(fanned.out, Lines(fanned.out).size(), out));
    EXPECT_EQ(out[0][c.key].text, c.fanned);
  }
  // The fanned triangle hit is the square's second, (c0, c2, c3); the maps back give face 0.
  const RunResult collide = RunProximity({"collide", quad, tri, "--raw", "--triangulate", "--json"});
  std::vector<Json> out;
  ASSERT_TRUE(ParseJsonLines(collide.out, 1, out));
  // The triangle has id 1, as the second of the fan, but belongs to face 0. The fields pairs and
  // face_pairs therefore differ here, which a mesh made of triangles alone could not show.
  EXPECT_EQ(out[0]["pairs"][0][0].text, "1");
  EXPECT_EQ(out[0]["face_pairs"][0][0].text, "0");
  EXPECT_EQ(out[0]["face_pairs"][0][1].text, "0");
  const RunResult info = RunProximity({"info", quad, "--raw", "--triangulate", "--json"});
  ASSERT_TRUE(ParseJsonLines(info.out, 1, out));
  EXPECT_EQ(out[0]["polygons"].text, "1");
  EXPECT_EQ(out[0]["triangles"].text, "2");
  const RunResult clearance = RunProximity({"clearance", quad, tri, "0.5", "--raw", "--triangulate", "--json"});
  ASSERT_TRUE(ParseJsonLines(clearance.out, 1, out));
  EXPECT_EQ(out[0]["first_face"].text, "0");
  const RunResult batch = RunProximity(
      {"batch", quad, tri, "--raw", "--triangulate", "--query", "distance", "--poses", pose_file, "--json"});
  ASSERT_TRUE(ParseJsonLines(batch.out, 1, out));
  EXPECT_EQ(out[0]["first_id"].text, "1");
  EXPECT_EQ(out[0]["first_face"].text, "0");
  // A file of triangles only says nothing and has the same model either way.
  const RunResult bunny = RunProximity({"collide", "bunny.obj", "wt_teapot.obj", "--pos1", "0.05,0,0", "--json"});
  const RunResult bunny_fanned =
      RunProximity({"collide", "bunny.obj", "wt_teapot.obj", "--pos1", "0.05,0,0", "--triangulate", "--json"});
  EXPECT_EQ(bunny.err, "");
  EXPECT_EQ(bunny_fanned.err, "");
  std::vector<Json> a, b;
  ASSERT_TRUE(ParseJsonLines(bunny.out, 1, a));
  ASSERT_TRUE(ParseJsonLines(bunny_fanned.out, 1, b));
  EXPECT_EQ(a[0]["pairs"].items.size(), b[0]["pairs"].items.size());
  PQP_CollideResult direct;
  ASSERT_EQ(QueryCollision(direct, Identity3(), Vec3{0.05, 0, 0}, Bunny(), Identity3(), Vec3{0, 0, 0}, Teapot()),
            ResultCode::Ok);
  ASSERT_GT(direct.num_pairs, 0);
  // In a file of triangles each face is one triangle, so mapping ids back to faces changes
  // nothing, and face_pairs must equal the pairs of a direct library query on the ordinary models.
  EXPECT_TRUE(SamePairs(b[0]["face_pairs"], direct));
}

TEST(ProximityClearance, ClearanceZeroAnswersWhatFirstContactAnswers) {
  // Nothing is closer than 0, so a clearance of 0 asks whether the meshes touch; it must agree with
  // collide --first-contact at every pose, in the single command and in batch.
  const std::vector<pqp::PosePair> poses = BatchCliPoses();
  std::vector<int> line_of;
  const ScratchDir files;
  const std::string pose_file = files.Write("poses.txt", PoseFileText(poses, line_of));
  const std::vector<std::string> common = {"batch", "bunny.obj", "wt_teapot.obj", "--poses", pose_file, "--json"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--query", "clearance", "--clearance", "0"});
  const RunResult clearance = RunProximity(args);
  args = common;
  args.insert(args.end(), {"--query", "collide", "--first-contact"});
  const RunResult collide = RunProximity(args);
  ASSERT_EQ(clearance.status, 0) << clearance.err;
  ASSERT_EQ(collide.status, 0) << collide.err;
  std::vector<Json> belows, contacts;
  ASSERT_TRUE(ParseJsonLines(clearance.out, poses.size(), belows));
  ASSERT_TRUE(ParseJsonLines(collide.out, poses.size(), contacts));
  int touching = 0;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    SCOPED_TRACE("pose " + std::to_string(i));
    // With --first-contact the count is either 0 or 1, so comparing it with "1" is the whole test
    // for touching.
    EXPECT_EQ(belows[i]["below"].text, contacts[i]["num_pairs"].text == "1" ? "true" : "false");
    touching += contacts[i]["num_pairs"].text == "1";
  }
  // The poses must include both touching and separate ones. If all were alike, a constant answer
  // from both queries would agree.
  EXPECT_GT(touching, 0);
  EXPECT_LT(touching, static_cast<int>(poses.size()));
  // The single command's witness is the first pair the first-contact test finds.
  const RunResult single = RunProximity({"clearance", "bunny.obj", "wt_teapot.obj", "0", "--pos1", "0.02,0,0", "--json"});
  const RunResult first = RunProximity({"collide", "bunny.obj", "wt_teapot.obj", "--first-contact", "--pos1", "0.02,0,0", "--json"});
  std::vector<Json> a, b;
  ASSERT_TRUE(ParseJsonLines(single.out, 1, a));
  ASSERT_TRUE(ParseJsonLines(first.out, 1, b));
  EXPECT_EQ(a[0]["below"].text, "true");
  EXPECT_EQ(a[0]["distance"].text, "0");
  // Both commands must name the same triangles, not merely both find a contact: the clearance
  // query reports as its witness the pair at which the contact test stops.
  EXPECT_EQ(a[0]["first_id"].text, b[0]["pairs"][0][0].text);
  EXPECT_EQ(a[0]["second_id"].text, b[0]["pairs"][0][1].text);
}

TEST(ProximityDistance, ContactFirstAnswersAsTheLibrarysContactFirstQuery) {
  // batch --contact-first is in the batch's table above, at every thread count.
  const ScratchDir files;
  const std::string pose_file = files.Write("poses.txt", PoseWithR1(Identity3()) + "\n");
  // The single command at an overlapping and at a separated pose, against the library.
  for (const char* pos : {"0.02,0,0", "0.3,0,0"}) {
    SCOPED_TRACE(pos);
    const RunResult r =
        RunProximity({"distance", "bunny.obj", "wt_teapot.obj", "--pos1", pos, "--contact-first", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> out;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, out));
    const Vec3 T1 = std::string(pos) == "0.3,0,0" ? Vec3{0.3, 0, 0} : Vec3{0.02, 0, 0};
    PQP_DistanceReport report;
    pqp::DistanceCache cache;
    // A new cache for each position, so the library starts cold as the program does. The values 0,
    // 0 and true are the two tolerances and the request for contact first.
    ASSERT_EQ(QueryDistance(report, Identity3(), T1, Bunny(), Identity3(), {0, 0, 0}, Teapot(),
                            pqp::DistanceRequest{0, 0, true}, cache),
              ResultCode::Ok);
    // Where the meshes overlap this shows that the contact answer is passed on, and where they are
    // apart that the ordinary distance still comes out. The work counts tell it from a plain
    // distance query.
    EXPECT_EQ(out[0]["distance"].text, G17(report.distance));
    EXPECT_EQ(out[0]["bv_tests"].text, Int(report.bv_tests));
    EXPECT_EQ(out[0]["tri_tests"].text, Int(report.tri_tests));
  }
  // It is a distance option: collide and clearance batches refuse it.
  const RunResult refused =
      RunProximity({"batch", "bunny.obj", "wt_teapot.obj", "--poses", pose_file, "--query", "collide", "--contact-first"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "proximity: option --contact-first is for --query distance\n");
}

// ---- --version: the library's description of this build -------------------------------------------

// The strings of a JSON array, in order; a failure for anything else.
::testing::AssertionResult StringsOf(const Json& v, std::vector<std::string>& out) {
  // Emptied first, so a reused vector does not keep old entries. After a failure it may hold the
  // strings before the offending item.
  out.clear();
  if (v.kind != Json::Array) return ::testing::AssertionFailure() << "not an array";
  for (const Json& item : v.items) {
    if (item.kind != Json::String) return ::testing::AssertionFailure() << "an item is not a string";
    out.push_back(item.text);
  }
  return ::testing::AssertionSuccess();
}

// `"a", "b"` inside brackets, the way a script reading the line expects the lists to be spelled.
std::string QuotedList(const std::vector<std::string>& items) {
  // Writes a comma and a blank between items, so two names give ["a", "b"] and an empty list gives
  // []. Nothing is escaped, so the names must not contain quotes or backslashes.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// A usage failure: exit status 2, nothing on standard output, one line on standard error naming `named`.
::testing::AssertionResult RefusedAsUsage(const RunResult& r, const std::string& named) {
  // The status is checked first, because the other checks make sense only for a refusal. Each
  // failure returns its own message, which lets a test over many cases use one EXPECT_TRUE and
  // still say what was wrong.
  if (r.status != 2) return ::testing::AssertionFailure() << "exit status " << r.status << ", expected 2";
  if (!r.out.empty()) return ::testing::AssertionFailure() << "standard output: " << r.out;
  if (Lines(r.err).size() != 1) return ::testing::AssertionFailure() << "not one line on standard error: " << r.err;
  if (r.err.find(named) == std::string::npos)
    return ::testing::AssertionFailure() << "standard error does not name " << named << ": " << r.err;
  return ::testing::AssertionSuccess();
}

TEST(ProximityVersion, PrintsTheLibrarysVersion) {
  // Asked of the library linked into this test, so no version number is written down here. The
  // text is compared in full, including the program's name and the single newline.
  const pqp::BuildInfo info = pqp::GetBuildInfo();
  ASSERT_FALSE(info.version.empty());
  const RunResult r = RunProximity({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "proximity " + info.version + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProximityVersion, JsonIsOneLineOfTheBuildInfoInItsOrder) {
  const pqp::BuildInfo info = pqp::GetBuildInfo();
  const RunResult r = RunProximity({"--version", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<Json> lines;
  ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
  const Json& v = lines[0];
  // The order of the keys is part of what is promised, since the line is also compared as text
  // below. The parsed comparison comes first because its failures say which field is wrong.
  EXPECT_EQ(v.Keys(), (std::vector<std::string>{"version", "lanes", "selected", "tbb"}));
  EXPECT_EQ(v["version"].kind, Json::String);
  EXPECT_EQ(v["version"].text, info.version);
  std::vector<std::string> lanes, selected;
  ASSERT_TRUE(StringsOf(v["lanes"], lanes));
  ASSERT_TRUE(StringsOf(v["selected"], selected));
  EXPECT_EQ(lanes, info.lanes);
  EXPECT_EQ(selected, info.selected);
  EXPECT_EQ(v["tbb"].kind, Json::Bool);
  EXPECT_EQ(v["tbb"].text, info.thread_pool ? "true" : "false");
  // Every copy taken is one compiled in, and the baseline copy is always taken.
  for (const std::string& lane : selected) EXPECT_NE(std::find(lanes.begin(), lanes.end(), lane), lanes.end()) << lane;
  // Fatal, because the next line reads element 0 of the list.
  ASSERT_FALSE(selected.empty());
  EXPECT_EQ(selected[0], lanes[0]);
  // The exact spelling, a blank after each colon and comma: the Python package's build_info() is
  // compared with this line as text.
  EXPECT_EQ(r.out, "{\"version\": \"" + info.version + "\", \"lanes\": " + QuotedList(info.lanes) + ", \"selected\": " +
                       QuotedList(info.selected) + ", \"tbb\": " + (info.thread_pool ? "true" : "false") + "}\n");
}

// The copies are chosen in the running process, so PQP_LANES given to the program, and not the
// one this test runs under, is what the line reports.
TEST(ProximityVersion, ReportsTheCopiesThatTheProgramsOwnEnvironmentAllows) {
  const pqp::BuildInfo info = pqp::GetBuildInfo();  // this process's choice, made before the change below
  const char* before = std::getenv("PQP_LANES");
  // Copied into a string before the change, because setenv may invalidate the pointer that getenv
  // returned. An unset variable is kept apart from one set to empty text, so the restore below can
  // do the right one of two things.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  // Changes the environment of this process, which the program started below then inherits.
  ASSERT_EQ(setenv("PQP_LANES", "sse2", 1), 0);
  const RunResult r = RunProximity({"--version", "--json"});
  // Restored before the first ASSERT on the result: a failing ASSERT returns at once and would
  // leave the changed variable to the tests that follow.
  if (saved.has_value())
    setenv("PQP_LANES", saved->c_str(), 1);
  else
    unsetenv("PQP_LANES");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> lines;
  ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
  std::vector<std::string> lanes, selected;
  ASSERT_TRUE(StringsOf(lines[0]["lanes"], lanes));
  ASSERT_TRUE(StringsOf(lines[0]["selected"], selected));
  EXPECT_EQ(lanes, info.lanes);
  // "sse2" keeps every kernel on its baseline copy: only the first lane compiled in is taken.
  EXPECT_EQ(selected, std::vector<std::string>{info.lanes.at(0)});
}

TEST(ProximityVersion, TakesOnlyJsonAfterItAndIsNoOptionOfACommand) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string named;  // what the one line on stderr must contain
  };
  // The quotes in the expected texts matter: they show that the program names the offending word
  // itself. Placed before --version, --json is read as a command, and after a real command
  // --version is just an option that command does not know.
  const Case cases[] = {
      {"a command after it", {"--version", "info", "bunny.obj"}, "\"info\""},
      {"an option other than --json", {"--version", "--raw"}, "\"--raw\""},
      {"--json twice", {"--version", "--json", "--json"}, "\"--json\""},
      {"help after it", {"--version", "--help"}, "\"--help\""},
      {"something after --json", {"--version", "--json", "x"}, "\"x\""},
      {"--json before it", {"--json", "--version"}, "unknown command \"--json\""},
      {"a value given to it", {"--version=1"}, "unknown command \"--version=1\""},
      {"as an option of a command", {"info", "bunny.obj", "--version"}, "unknown option --version for info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(RefusedAsUsage(RunProximity(c.args), c.named));
  }
}

TEST(ProximityVersion, TheGeneralHelpGivesItsUsage) {
  const RunResult r = RunProximity({"--help"});
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> lines = Lines(r.out);
  // Looks for the whole line, so the usage must be spelled exactly like this, with its indentation
  // and the optional --json.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  proximity --version [--json]"), lines.end()) << r.out;
}


// ---- mesh files other than OBJ ---------------------------------------------------------------------

// A unit cube off the origin, its six faces quads wound outward, in coordinates that float holds exactly;
// written as an OBJ file and as copies in the other formats, the STL files holding its faces fanned.
const Vec3 kCubeOffset = {0.25, 0.5, -0.125};
// Vertices are numbered by their bits: bit 0 for x, bit 1 for y, bit 2 for z. The first face, 0 2
// 3 1, is thus the one with low z, and going round it in this order makes its normal point to −z,
// out of the cube.
const int kCubeQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};

Vec3 CubeVertex(int i, Real side = 1) {
  // Each bit of the index adds one side length on its axis. Vertex 5 is binary 101, so x and z are
  // moved and y is not: (1.25, 0.5, 0.875) for a side of 1.
  return {kCubeOffset.x + side * (i & 1), kCubeOffset.y + side * ((i >> 1) & 1), kCubeOffset.z + side * ((i >> 2) & 1)};
}

std::string CubeObj() {
  std::string s;
  for (int i = 0; i < 8; ++i) {
    const Vec3 v = CubeVertex(i);
    s += "v " + G17(v.x) + " " + G17(v.y) + " " + G17(v.z) + "\n";
  }
  // OBJ counts vertices from 1 and the table from 0, hence the + 1. The other formats written
  // below count from 0 and use the table as it is.
  for (const auto& q : kCubeQuads) s += "f " + Int(q[0] + 1) + " " + Int(q[1] + 1) + " " + Int(q[2] + 1) + " " + Int(q[3] + 1) + "\n";
  return s;
}

std::string CubeOff() {
  // The third line gives 8 vertices, 6 faces and a 0 in the place of the edge count. A comment is
  // put between the keyword and the counts, so the reader has to skip it.
  std::string s = "OFF\n# a unit cube\n8 6 0\n";
  for (int i = 0; i < 8; ++i) {
    const Vec3 v = CubeVertex(i);
    s += G17(v.x) + " " + G17(v.y) + " " + G17(v.z) + "\n";
  }
  for (const auto& q : kCubeQuads) s += "4 " + Int(q[0]) + " " + Int(q[1]) + " " + Int(q[2]) + " " + Int(q[3]) + "\n";
  return s;
}

void PutU32(std::string& s, std::uint32_t v) {
  // Writes the lowest byte first by shifting, so the result is little-endian whatever the byte
  // order of the machine: 12 becomes 0c 00 00 00.
  for (int k = 0; k < 4; ++k) s += static_cast<char>((v >> (8 * k)) & 0xff);
}
void PutF32(std::string& s, float f) {
  std::uint32_t bits;
  // memcpy takes over the bit pattern of the float; reading it through a cast pointer would break
  // the language's aliasing rules. PutU32 then settles the byte order.
  std::memcpy(&bits, &f, 4);
  PutU32(s, bits);
}

std::string CubePlyBinary() {
  std::string s =
      "ply\nformat binary_little_endian 1.0\nelement vertex 8\nproperty float x\nproperty float y\n"
      "property float z\nelement face 6\nproperty list uchar int vertex_indices\nend_header\n";
  for (int i = 0; i < 8; ++i) {
    const Vec3 v = CubeVertex(i);
    // The narrowing to float loses nothing: coordinates such as 0.25, 1.5 or −0.125 are short
    // binary fractions. That is why answers from this file can be compared with the OBJ file's to
    // the last digit.
    for (int j = 0; j < 3; ++j) PutF32(s, static_cast<float>(v[j]));
  }
  for (const auto& q : kCubeQuads) {
    // The header declares the list length as uchar and the indices as int, so each face is one
    // byte with the value 4 and then four 32-bit numbers.
    s += static_cast<char>(4);
    for (int c = 0; c < 4; ++c) PutU32(s, static_cast<std::uint32_t>(q[c]));
  }
  return s;
}

std::string CubePlyAscii() {
  std::string s =
      "ply\nformat ascii 1.0\nelement vertex 8\nproperty double x\nproperty double y\nproperty double z\n"
      "property uchar red\nelement face 6\nproperty list uchar int vertex_indices\nend_header\n";
  for (int i = 0; i < 8; ++i) {
    const Vec3 v = CubeVertex(i);
    // Each vertex has a fourth value, the colour declared in the header, which a reader must step
    // over. If it took the numbers in threes without regard to the header, the cube would fall
    // apart.
    s += G17(v.x) + " " + G17(v.y) + " " + G17(v.z) + " 255\n";
  }
  for (const auto& q : kCubeQuads) s += "4 " + Int(q[0]) + " " + Int(q[1]) + " " + Int(q[2]) + " " + Int(q[3]) + "\n";
  return s;
}

// The cube's quads fanned (c0, ci, ci+1) as the OBJ file is with --triangulate: the same triangles in
// the same order.
std::vector<std::array<Vec3, 3>> CubeTriangles() {
  std::vector<std::array<Vec3, 3>> tris;
  // The face 0 2 3 1 gives the triangles (0, 2, 3) and (0, 3, 1), so the six faces give twelve.
  // The order counts: a triangle's position is its id, and the ids are compared between formats.
  for (const auto& q : kCubeQuads)
    for (int i = 1; i + 1 < 4; ++i) tris.push_back({CubeVertex(q[0]), CubeVertex(q[i]), CubeVertex(q[i + 1])});
  return tris;
}

// A binary STL whose header begins with "solid", as many exporters write it.
std::string CubeStlBinary() {
  std::string s = "solid cube, but binary";
  // The header of a binary STL file has exactly 80 bytes. The text is padded to that length so
  // that the triangle count lands at its proper place.
  s.resize(80, ' ');
  const auto tris = CubeTriangles();
  PutU32(s, static_cast<std::uint32_t>(tris.size()));
  for (const auto& t : tris) {
    // The normal is written as zero, so a reader has to take the orientation from the order of the
    // corners.
    for (int j = 0; j < 3; ++j) PutF32(s, 0);
    for (const Vec3& v : t)
      for (int j = 0; j < 3; ++j) PutF32(s, static_cast<float>(v[j]));
    // Two attribute bytes close each record, which makes it 12 · 4 + 2 = 50 bytes. The file is 80
    // + 4 + 12 · 50 = 684 bytes long, and that length agrees with its count although the header
    // starts like an ASCII file.
    s += std::string(2, '\0');
  }
  return s;
}

std::string CubeStlAscii() {
  std::string s = "solid cube\n";
  for (const auto& t : CubeTriangles()) {
    s += "  facet normal 0 0 0\n    outer loop\n";
    for (const Vec3& v : t) s += "      vertex " + G17(v.x) + " " + G17(v.y) + " " + G17(v.z) + "\n";
    s += "    endloop\n  endfacet\n";
  }
  return s + "endsolid cube\n";
}

const char kTetObj[] = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n";

struct CubeCopy {
  const char* name;  // the file's name, whose extension picks nothing: the contents tell
  // A function and not a string, so the content is made when a test writes the file.
  std::string (*bytes)();
  const char* format;
  // Also decides which expectations apply: 8 stored vertices against 36 corners, 6 faces against
  // 12, and whether the face fields of an answer can be compared with the OBJ file's.
  bool has_faces;  // false for STL, which stores triangles: its triangle t is face t
};
const CubeCopy kCubeCopies[] = {
    {"cube.off", CubeOff, "off", true},
    {"cube.ply", CubePlyBinary, "ply-binary-le", true},
    {"cube_ascii.ply", CubePlyAscii, "ply-ascii", true},
    {"cube.stl", CubeStlBinary, "stl-binary", false},
    {"cube_ascii.stl", CubeStlAscii, "stl-ascii", false},
};

// The fields of a JSON answer, less its timing and (for a copy without faces) the faces named.
std::vector<std::pair<std::string, std::string>> AnswerFields(const Json& answer, bool with_faces) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [key, value] : answer.fields) {
    // Times differ from run to run and the two files have different names, so these fields would
    // break the comparison of two otherwise equal answers.
    if (key == "query_seconds_median" || key == "build_seconds" || key == "file") continue;
    // In an STL copy each triangle is a face of its own, so triangle 3 is face 3 there but face 1
    // in the OBJ file. The ids of the triangles agree, those of the faces do not.
    if (!with_faces && (key == "first_face" || key == "face_pairs")) continue;
    std::ostringstream text;
    // A std::function, because a lambda cannot call itself by name without one. It writes the kind
    // along with the text and brackets the nested values, so the string "1" and the number 1, or
    // [1,2] and [[1],2], give different results.
    std::function<void(const Json&)> flat = [&](const Json& j) {
      text << j.kind << ":" << j.text << "[";
      for (const Json& item : j.items) flat(item);
      for (const auto& f : j.fields) {
        text << f.first << "=";
        flat(f.second);
      }
      text << "]";
    };
    flat(value);
    fields.emplace_back(key, text.str());
  }
  return fields;
}

TEST(ProximityMeshFiles, ACopyOfAnObjFilesRawGeometryAnswersEveryQueryWithTheSameBits) {
  const ScratchDir files;
  const std::string obj = files.Write("cube.obj", CubeObj());
  const std::string tet = files.Write("tet.obj", kTetObj);
  // The OBJ file as written and fanned, so that its triangles and ids are the copies' own.
  const std::vector<std::string> obj_flags = {"--raw", "--triangulate", "--json"};
  struct Query {
    const char* name;
    std::vector<std::string> args;  // after the command's two files
  };
  // The clearance is an operand and so has to stand first in its list, directly behind the two
  // files. The coordinates are short binary fractions, as the cube's are.
  const Query queries[] = {
      {"distance", {"--pos2", "2.5,0.75,0.375", "--spin2", "30"}},
      {"collide", {"--pos2", "0.5,0.75,0.125", "--spin2", "30", "--spin1", "10"}},
      {"clearance", {"0.75", "--pos2", "1.5,0.5,0.25", "--spin2", "30"}},
  };
  for (const CubeCopy& copy : kCubeCopies) {
    SCOPED_TRACE(copy.name);
    const std::string path = files.Write(copy.name, copy.bytes());
    for (const Query& q : queries) {
      SCOPED_TRACE(q.name);
      std::vector<std::string> of_obj = {q.name, obj, tet}, of_copy = {q.name, path, tet};
      for (const std::string& a : q.args) of_obj.push_back(a), of_copy.push_back(a);
      for (const std::string& a : obj_flags) of_obj.push_back(a), of_copy.push_back(a);
      const RunResult want = RunProximity(of_obj), got = RunProximity(of_copy);
      ASSERT_EQ(want.status, 0) << want.err;
      ASSERT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
      std::vector<Json> want_json, got_json;
      ASSERT_TRUE(ParseJsonLines(want.out, 1, want_json));
      ASSERT_TRUE(ParseJsonLines(got.out, 1, got_json));
      // Compares the complete answers, work counts included, and not just the distance. Those
      // agree only if both files lead to the same triangles in the same order and thus to the same
      // hierarchy.
      EXPECT_EQ(AnswerFields(got_json[0], copy.has_faces), AnswerFields(want_json[0], copy.has_faces));
    }
    // The hierarchy itself: same size, depth and root volume to the last digit.
    const RunResult want = RunProximity({"build", obj, "--raw", "--triangulate", "--json"});
    // The copy is built without --raw and --triangulate, while the OBJ file above needs both.
    // Equal reports show that the other formats are read as written and fanned without being told
    // to.
    const RunResult got = RunProximity({"build", path, "--json"});
    ASSERT_EQ(got.status, 0) << got.err;
    std::vector<Json> want_json, got_json;
    ASSERT_TRUE(ParseJsonLines(want.out, 1, want_json));
    ASSERT_TRUE(ParseJsonLines(got.out, 1, got_json));
    EXPECT_EQ(AnswerFields(got_json[0], true), AnswerFields(want_json[0], true));
  }
}

TEST(ProximityMeshFiles, InfoPrintsTheReportOfEachFormatAsWrittenOrScaled) {
  const ScratchDir files;
  // A single square is not closed: its four sides border only one face each, and its diagonal,
  // shared by the two fanned triangles, is no border. It lies in the plane z = 0, and a volume of
  // 0 is expected.
  const std::string open_quad = files.Write("quad.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n4 0 1 2 3\n");
  // The cube with every face wound backwards: closed, with its volume negative.
  std::string inward = CubeOff();
  for (const auto& q : kCubeQuads) {
    const std::string forward = "4 " + Int(q[0]) + " " + Int(q[1]) + " " + Int(q[2]) + " " + Int(q[3]) + "\n";
    const std::string backward = "4 " + Int(q[3]) + " " + Int(q[2]) + " " + Int(q[1]) + " " + Int(q[0]) + "\n";
    // Replaces each face line by the same corners in reverse. If a line were not found, replace
    // would throw, so the text built here must be spelled as CubeOff() spells it.
    inward.replace(inward.find(forward), forward.size(), backward);
  }
  const std::string inward_cube = files.Write("inward.off", inward);
  struct Case {
    std::string name, path, format;
    std::optional<Real> scale;
    long long vertices, merged, faces, polygons, triangles, boundary, components;
    bool closed;
    Real volume;
  };
  std::vector<Case> cases;
  for (const CubeCopy& copy : kCubeCopies) {
    const std::string path = files.Write(copy.name, copy.bytes());
    // STL stores three corners for each of the 12 triangles, 36 in all. Joining equal ones leaves
    // 8 vertices, and 36 − 8 = 28 were merged. The formats with shared vertices store 8 and merge
    // none.
    const long long corners = copy.has_faces ? 8 : 36;
    cases.push_back({copy.name, path, copy.format, std::nullopt, 8, corners - 8, copy.has_faces ? 6 : 12,
                     copy.has_faces ? 6 : 0, 12, 0, 1, true, 1});
    // With a scale of 2 the counts stay the same and the volume grows by the cube of the scale,
    // from 1 to 8.
    cases.push_back({std::string(copy.name) + " --scale 2", path, copy.format, 2.0, 8, corners - 8,
                     copy.has_faces ? 6 : 12, copy.has_faces ? 6 : 0, 12, 0, 1, true, 8});
  }
  cases.push_back({"an open quad", open_quad, "off", std::nullopt, 4, 0, 1, 1, 2, 4, 1, false, 0});
  // Winding each face backwards keeps the cube closed and consistent, as neighbouring faces still
  // agree with each other. Only the sign of the volume tells that it is inside out.
  cases.push_back({"a cube wound inward", inward_cube, "off", std::nullopt, 8, 0, 6, 6, 12, 0, 1, true, -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"info", c.path, "--json"};
    if (c.scale) args.insert(args.end(), {"--scale", G17(*c.scale)});
    const RunResult r = RunProximity(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Json> lines;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, lines));
    const Json& j = lines[0];
    EXPECT_EQ(j["format"].text, c.format);
    EXPECT_EQ(j["vertices"].text, Int(c.vertices));
    EXPECT_EQ(j["vertices_merged"].text, Int(c.merged));
    EXPECT_EQ(j["faces"].text, Int(c.faces));
    EXPECT_EQ(j["polygons"].text, Int(c.polygons));
    EXPECT_EQ(j["triangles"].text, Int(c.triangles));
    EXPECT_EQ(j["boundary_edges"].text, Int(c.boundary));
    EXPECT_EQ(j["non_manifold_edges"].text, "0");
    EXPECT_EQ(j["inconsistent_edges"].text, "0");
    EXPECT_EQ(j["components"].text, Int(c.components));
    EXPECT_EQ(j["closed"].text, c.closed ? "true" : "false");
    // Allows a few units in the last place, since the volume is a sum whose rounding depends on
    // the order of its terms. The counts around it are compared exactly.
    EXPECT_DOUBLE_EQ(std::stod(j["volume"].text), c.volume);
    // As written: no placement, no recentring; the scale is 1 or --scale's.
    const Real s = c.scale.value_or(1);
    EXPECT_EQ(j["scale"].text, G17(s));
    EXPECT_EQ(j["scale_from"].text, c.scale ? "option" : "raw");
    // Stays 0 although the middle of the cube is elsewhere: these files are not moved to their
    // centre, so there is no centre to report.
    EXPECT_EQ(j["centre"][0].text, "0");
    if (c.closed) {
      for (int k = 0; k < 3; ++k) {
        // The closed cases here are cubes at the same offset, which is why their box can be
        // computed. At scale 2 the x range is 0.5 to 2.5. The scale multiplies the offset too, as
        // it acts on the coordinates and not around the cube's centre.
        EXPECT_EQ(std::stod(j["extent_min"][k].text), s * kCubeOffset[k]) << k;
        EXPECT_EQ(std::stod(j["extent_max"][k].text), s * (kCubeOffset[k] + 1)) << k;
      }
    }
    // The same record for a person, one "key: value" line a field.
    args.erase(std::find(args.begin(), args.end(), "--json"));
    const RunResult text = RunProximity(args);
    EXPECT_EQ(TextValue(text.out, "format"), c.format);
    EXPECT_EQ(TextValue(text.out, "closed"), c.closed ? "true" : "false");
    EXPECT_EQ(TextValue(text.out, "boundary_edges"), Int(c.boundary));
  }
}

TEST(ProximityMeshFiles, ObjFilesByAnyCaseOrWithoutExtensionKeepTheViewersReading) {
  const ScratchDir files;
  const std::string want = RunProximity({"info", files.Write("c.obj", CubeObj()), "--json"}).out;
  std::vector<Json> want_json;
  ASSERT_TRUE(ParseJsonLines(want, 1, want_json));
  // OBJ files keep their own report. The format field belongs to the other kinds of files, so its
  // absence shows which of the two readings was used.
  EXPECT_FALSE(want_json[0].Has("format"));
  EXPECT_EQ(want_json[0]["scale_from"].text, "default");
  // An extension in capitals, no extension, and a name without one in a folder that has a dot. In
  // the last, "d/c" after the dot must not be taken for an extension.
  for (const char* name : {"c.OBJ", "c", "dir.d/c"}) {
    SCOPED_TRACE(name);
    fs::create_directories(files.Path("dir.d"));
    const std::string path = files.Write(name, CubeObj());
    const RunResult r = RunProximity({"info", path, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> got;
    ASSERT_TRUE(ParseJsonLines(r.out, 1, got));
    // The file name is left out of the comparison by AnswerFields, so the rest of the report has
    // to be the same for each of the names.
    EXPECT_EQ(AnswerFields(got[0], true), AnswerFields(want_json[0], true));
  }
}

TEST(ProximityMeshFiles, UnreadableFilesAreRefusedNamingTheFileAndThePlace) {
  const ScratchDir files;
  std::string short_stl = CubeStlBinary();
  // Ten bytes less than the count in the header calls for: 674 instead of 684, so the last record
  // of 50 bytes is incomplete.
  short_stl.resize(short_stl.size() - 10);
  const std::string truncated = files.Write("short.stl", short_stl);
  // The face names vertex 3, but with three vertices counted from 0 the highest is 2.
  const std::string bad_index = files.Write("bad.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n");
  const std::string nan_ply = files.Write(
      "nan.ply",
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\nnan 0 0\n0 1 0\n3 0 1 2\n");
  const std::string empty = files.Write("empty.stl", "");
  fs::create_directory(files.Path("folder.ply"));
  // A readable file for the first operand, so that the message in the last case can only be about
  // the second.
  const std::string good = files.Write("good.off", CubeOff());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string named;
  };
  // The colon after the path is part of what is looked for, so the message must be of the form
  // "path: reason" or "path:line: reason". Where the reason is the same on every system, it is
  // compared as well.
  const Case cases[] = {
      {"a binary STL shorter than its count", {"info", truncated}, truncated + ":"},
      {"an index out of range", {"build", bad_index, "--json"}, bad_index + ":"},
      {"a coordinate that is not a number", {"info", nan_ply}, nan_ply + ":"},
      {"an empty file", {"info", empty}, empty + ": is empty"},
      {"a directory", {"info", files.Path("folder.ply")}, files.Path("folder.ply") + ": is a directory"},
      {"a missing file", {"info", files.Path("missing.stl")}, files.Path("missing.stl") + ": cannot open"},
      {"the second file of a pair", {"distance", good, truncated, "--json"}, truncated + ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(RefusedAsUsage(RunProximity(c.args), c.named));
  }
}

}  // namespace
