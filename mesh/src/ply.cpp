// PLY (Stanford polygon file): a text header of elements and their properties, then the data as
// text or as binary of either byte order. The vertex element's x, y, z and the face element's index
// list are kept; every other element and property is read past.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "readers.h"

namespace pqp::mesh::detail {
namespace {

// ReadPly works in stages. The header loop fills a list of elements whose properties stay in file
// order; passes over that list pick out the vertex and face parts, hold each count against the
// data size and size the mesh. Then one of two parallel loops walks elements, instances and
// properties in header order, through TextCursor for text or BinaryReader for binary. Values that
// are not kept must still be consumed, because nothing in the data marks where the next one
// starts. Faces reach the mesh through AppendFan, and an index out of range is reported only after
// the walk.
enum class PlyType { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };
enum class Encoding { Ascii, BinaryLittle, BinaryBig };

struct Property {
  std::string name;
  PlyType type = PlyType::Float32;  // of the values (a list's entries)
  bool list = false;
  // Means something only when list is true; the header loop then insists on an integer type here.
  PlyType count_type = PlyType::UInt8;
};

// The properties stand in header order, which is also the order of the values within one instance.
// The count is only the header's claim until ReadPly holds it against the data size.
struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
  // Kept so that faults found after the header was parsed can still point at the element's own
  // line.
  std::size_t line = 0;
};

// Accepts both naming families, so "uchar" and "uint8" give the same type. On an unknown word it
// returns false and leaves the output as it was.
bool ParseType(std::string_view word, PlyType& type) {
  struct Name {
    const char* name;
    PlyType type;
  };
  static const Name kNames[] = {
      {"char", PlyType::Int8},     {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
      {"uint8", PlyType::UInt8},   {"short", PlyType::Int16},     {"int16", PlyType::Int16},
      {"ushort", PlyType::UInt16}, {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
      {"int32", PlyType::Int32},   {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
      {"float", PlyType::Float32}, {"float32", PlyType::Float32}, {"double", PlyType::Float64},
      {"float64", PlyType::Float64}};
  for (const Name& n : kNames) {
    if (word == n.name) {
      type = n.type;
      return true;
    }
  }
  return false;
}

// Bytes of one value in the binary encodings; the bounds checks and the skips both count with it.
std::size_t SizeOf(PlyType type) {
  switch (type) {
    case PlyType::Int8:
    case PlyType::UInt8:
      return 1;
    case PlyType::Int16:
    case PlyType::UInt16:
      return 2;
    case PlyType::Int32:
    case PlyType::UInt32:
    case PlyType::Float32:
      return 4;
    case PlyType::Float64:
      return 8;
  }
  return 8;
}

bool IsInteger(PlyType type) { return type != PlyType::Float32 && type != PlyType::Float64; }

// Both bounds are inclusive. The default branch serves UInt32 and would also catch the float
// types, so callers make sure of an integer type first.
void IntegerRange(PlyType type, std::int64_t& lo, std::int64_t& hi) {
  switch (type) {
    case PlyType::Int8: lo = -128; hi = 127; return;
    case PlyType::UInt8: lo = 0; hi = 255; return;
    case PlyType::Int16: lo = -32768; hi = 32767; return;
    case PlyType::UInt16: lo = 0; hi = 65535; return;
    case PlyType::Int32: lo = -2147483648LL; hi = 2147483647LL; return;
    default: lo = 0; hi = 4294967295LL; return;
  }
}

// Words of a header line.
std::vector<std::string_view> SplitWords(std::string_view line) {
  // The views point into the caller's text and live only as long as it does, so names that are
  // kept get copied into strings. Carriage returns count as blanks, which lets headers with CRLF
  // line ends parse like the others.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // At trailing blanks no word follows and start equals i; without this test an empty word would
    // be added and upset the word counts the header loop relies on.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Binary values, bounds checked against the end of the file.
class BinaryReader {
 public:
  // Path and bytes are held by reference and must outlive the reader. Swapping is decided once: it
  // is needed exactly when the file's byte order and the host's differ.
  BinaryReader(const std::string& path, const std::string& bytes, std::size_t offset, bool big_endian)
      : path_(path), bytes_(bytes), offset_(offset), swap_(big_endian != HostIsBigEndian()) {}

  std::size_t offset() const { return offset_; }
  // Cannot wrap below zero as long as the starting offset lies within the bytes, since Take and
  // Skip check the length before they move the cursor.
  std::size_t remaining() const { return bytes_.size() - offset_; }

  // The value at the cursor as a double (every PLY type converts exactly).
  double Value(PlyType type, const std::string& what) {
    unsigned char raw[8];
    Take(raw, SizeOf(type), what);
    switch (type) {
      // The signed cast matters: byte 0xFF is -1 here, but 255 as UInt8.
      case PlyType::Int8: return static_cast<std::int8_t>(raw[0]);
      case PlyType::UInt8: return raw[0];
      case PlyType::Int16: return As<std::int16_t>(raw);
      case PlyType::UInt16: return As<std::uint16_t>(raw);
      case PlyType::Int32: return As<std::int32_t>(raw);
      case PlyType::UInt32: return As<std::uint32_t>(raw);
      case PlyType::Float32: return static_cast<double>(As<float>(raw));
      case PlyType::Float64: return As<double>(raw);
    }
    return 0;
  }

  void Skip(std::size_t n, const std::string& what) {
    // Comparing with what remains, rather than adding n to the offset, keeps a huge n from
    // wrapping round and passing the check.
    if (n > remaining()) Truncated(what);
    offset_ += n;
  }

 private:
  static bool HostIsBigEndian() {
    // Looks at the first byte in memory of a 16-bit 1: it is 1 on a little-endian host and 0 on a
    // big-endian one.
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 0;
  }

  [[noreturn]] void Truncated(const std::string& what) { FailAtByte(path_, offset_, what + ": the file ends here"); }

  void Take(unsigned char* out, std::size_t n, const std::string& what) {
    if (n > remaining()) Truncated(what);
    std::memcpy(out, bytes_.data() + offset_, n);
    // Reverses the bytes in place. A big-endian 00 00 01 02 becomes 02 01 00 00, which a
    // little-endian host reads as 258. For single bytes n / 2 is 0 and nothing moves.
    if (swap_) {
      for (std::size_t i = 0; i < n / 2; ++i) {
        const unsigned char t = out[i];
        out[i] = out[n - 1 - i];
        out[n - 1 - i] = t;
      }
    }
    offset_ += n;
  }

  // Copies instead of casting the pointer, which would break the alignment and aliasing rules. The
  // bytes must already be in host order, as Take leaves them.
  template <typename T>
  static T As(const unsigned char* raw) {
    T value;
    std::memcpy(&value, raw, sizeof value);
    return value;
  }

  const std::string& path_;
  const std::string& bytes_;
  std::size_t offset_;
  bool swap_;
};

}  // namespace

LoadedMesh ReadPly(const std::string& path, const std::string& bytes) {
  // --- the header ---
  std::vector<Element> elements;
  Encoding encoding = Encoding::Ascii;
  bool have_format = false;
  std::size_t pos = 0;
  std::size_t line = 0;
  bool ended = false;
  while (pos < bytes.size()) {
    const std::size_t eol = bytes.find('\n', pos);
    // Only lines closed by a newline are parsed, so an "end_header" without one counts as missing.
    if (eol == std::string::npos) break;
    ++line;
    const std::string_view text(bytes.data() + pos, eol - pos);
    // Moves on before the line is looked at, so after "end_header" pos already stands on the first
    // byte of data.
    pos = eol + 1;
    const std::vector<std::string_view> w = SplitWords(text);
    if (line == 1) {
      if (w.size() != 1 || w[0] != "ply") FailAtLine(path, line, "not a PLY file: the first line is not \"ply\"");
      continue;
    }
    if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
    if (w[0] == "end_header") {
      ended = true;
      break;
    }
    if (w[0] == "format") {
      if (w.size() != 3) FailAtLine(path, line, "a format line is \"format ENCODING 1.0\"");
      if (w[1] == "ascii") {
        encoding = Encoding::Ascii;
      } else if (w[1] == "binary_little_endian") {
        encoding = Encoding::BinaryLittle;
      } else if (w[1] == "binary_big_endian") {
        encoding = Encoding::BinaryBig;
      } else {
        FailAtLine(path, line, "unknown format \"" + std::string(w[1]) + "\"");
      }
      have_format = true;
    } else if (w[0] == "element") {
      if (w.size() != 3) FailAtLine(path, line, "an element line is \"element NAME COUNT\"");
      Element e;
      e.name = std::string(w[1]);
      e.line = line;
      // Parsing into an unsigned type refuses a minus sign, and overflow sets ec. The pointer test
      // catches trailing characters: "12x" parses as 12 but stops at the x.
      const auto [ptr, ec] = std::from_chars(w[2].data(), w[2].data() + w[2].size(), e.count);
      if (ec != std::errc() || ptr != w[2].data() + w[2].size()) {
        FailAtLine(path, line, "element " + e.name + ": the count \"" + std::string(w[2]) + "\" is not a count");
      }
      elements.push_back(std::move(e));
    } else if (w[0] == "property") {
      // A property belongs to the latest element line above it, so one has to exist before back()
      // is used.
      if (elements.empty()) FailAtLine(path, line, "a property before any element");
      Property p;
      if (w.size() == 5 && w[1] == "list") {
        p.list = true;
        if (!ParseType(w[2], p.count_type) || !ParseType(w[3], p.type)) {
          FailAtLine(path, line, "unknown type in \"" + std::string(text) + "\"");
        }
        if (!IsInteger(p.count_type)) FailAtLine(path, line, "a list's count type must be an integer type");
        p.name = std::string(w[4]);
      } else if (w.size() == 3) {
        if (!ParseType(w[1], p.type)) FailAtLine(path, line, "unknown type \"" + std::string(w[1]) + "\"");
        p.name = std::string(w[2]);
      } else {
        FailAtLine(path, line, "a property line is \"property TYPE NAME\" or \"property list COUNT_TYPE TYPE NAME\"");
      }
      elements.back().properties.push_back(std::move(p));
    } else {
      FailAtLine(path, line, "unknown header line \"" + std::string(text) + "\"");
    }
  }
  // These two wait for the end of the loop because the format line may stand anywhere between the
  // first line and "end_header".
  if (!ended) Fail(path, "the header has no \"end_header\" line");
  if (!have_format) Fail(path, "the header has no \"format\" line");

  // --- what is kept ---
  int vertex_element = -1;
  int face_element = -1;
  int xyz[3] = {-1, -1, -1};
  const char kAxes[3] = {'x', 'y', 'z'};
  int index_list = -1;
  for (std::size_t e = 0; e < elements.size(); ++e) {
    const Element& el = elements[e];
    if (el.name == "vertex" && vertex_element < 0) {
      vertex_element = static_cast<int>(e);
      for (std::size_t p = 0; p < el.properties.size(); ++p) {
        const Property& prop = el.properties[p];
        for (int k = 0; k < 3; ++k) {
          // Axes may come in any order and among other properties: for z, x, y the result is xyz =
          // {1, 2, 0}.
          if (prop.name.size() == 1 && prop.name[0] == kAxes[k] && xyz[k] < 0) {
            if (prop.list) FailAtLine(path, el.line, "vertex property " + prop.name + " is a list");
            xyz[k] = static_cast<int>(p);
          }
        }
      }
      if (xyz[0] < 0 || xyz[1] < 0 || xyz[2] < 0) FailAtLine(path, el.line, "the vertex element lacks x, y or z");
      if (el.count > kMaxVertices) {
        FailAtLine(path, el.line, std::to_string(el.count) + " vertices are more than 32-bit indices can name");
      }
    } else if (el.name == "face" && face_element < 0) {
      face_element = static_cast<int>(e);
      for (std::size_t p = 0; p < el.properties.size(); ++p) {
        const Property& prop = el.properties[p];
        if (prop.list && (prop.name == "vertex_indices" || prop.name == "vertex_index") && index_list < 0) {
          index_list = static_cast<int>(p);
        }
      }
      if (index_list < 0) FailAtLine(path, el.line, "the face element has no vertex_indices list");
      if (!IsInteger(el.properties[static_cast<std::size_t>(index_list)].type)) {
        FailAtLine(path, el.line, "the face indices must be of an integer type");
      }
    }
  }
  // A face element, by contrast, may be absent; the mesh then has vertices and no triangles.
  if (vertex_element < 0) Fail(path, "the header has no vertex element");

  LoadedMesh mesh;
  mesh.report.format = encoding == Encoding::Ascii          ? "ply-ascii"
                       : encoding == Encoding::BinaryLittle ? "ply-binary-le"
                                                            : "ply-binary-be";
  const std::size_t nv = static_cast<std::size_t>(elements[static_cast<std::size_t>(vertex_element)].count);
  std::vector<std::int32_t> corners;
  // Indices are checked once every element is read: a face element may come before the vertices.
  struct Bad {
    // Holds the first index out of range, with the face it came from, for the message after the
    // walk.
    std::size_t face = 0;
    std::int64_t index = 0;
    bool found = false;
  } bad;

  const std::size_t data_start = pos;
  const std::size_t data_size = bytes.size() - data_start;
  for (std::size_t e = 0; e < elements.size(); ++e) {
    const Element& el = elements[e];
    if (el.properties.empty()) continue;  // nothing to read, whatever the count
    // The least an instance can take (one byte a text value with its separator), so a count beyond
    // the data is refused before it drives an allocation or a long loop.
    std::size_t least = 0;
    for (const Property& p : el.properties) {
      // A binary list is charged only for its count, since the list itself may be empty.
      least += encoding == Encoding::Ascii ? 2 : (p.list ? SizeOf(p.count_type) : SizeOf(p.type));
    }
    // The added 1 allows for a last text value with no separator after it. Three vertices of "0 0
    // 0" take 17 bytes, and (17 + 1) / 6 gives just 3. The divisor is never 0, because elements
    // without properties were passed over above.
    if (el.count > (data_size + 1) / least) {
      FailAtLine(path, el.line,
                 "element " + el.name + " says " + std::to_string(el.count) + ", more than the " +
                     std::to_string(data_size) + " bytes of data can hold");
    }
    const bool is_vertex = static_cast<int>(e) == vertex_element;
    const bool is_face = static_cast<int>(e) == face_element;
    const auto count = static_cast<std::size_t>(el.count);
    // Vertices are resized because coordinates are stored by position, in whatever order the axes
    // come. Triangles are appended face by face, so they only get reserved space.
    if (is_vertex) mesh.vertices.resize(3 * count);
    if (is_face) {
      mesh.triangles.reserve(3 * count);
      mesh.face_of_triangle.reserve(count);
    }
  }

  if (encoding == Encoding::Ascii) {
    // The variable line still holds the number of the "end_header" line, so the data starts one
    // below it and messages count from the top of the file.
    TextCursor in(path, bytes.data() + pos, bytes.data() + bytes.size(), false, line + 1);
    for (std::size_t e = 0; e < elements.size(); ++e) {
      const Element& el = elements[e];
      if (el.properties.empty()) continue;
      const bool is_vertex = static_cast<int>(e) == vertex_element;
      const bool is_face = static_cast<int>(e) == face_element;
      for (std::size_t i = 0; i < el.count; ++i) {
        for (std::size_t p = 0; p < el.properties.size(); ++p) {
          const Property& prop = el.properties[p];
          const std::string what = el.name + " " + std::to_string(i);
          if (prop.list) {
            std::int64_t lo, hi;
            IntegerRange(prop.count_type, lo, hi);
            // A signed count type is cut off at zero: char allows 0 to 127, not -128 to 127.
            const std::int64_t n = in.Integer(what + " list count", std::max<std::int64_t>(lo, 0), hi);
            // Every entry takes at least a byte, so a count above the bytes left cannot be met and
            // is refused before the loop starts.
            if (static_cast<std::size_t>(n) > in.remaining()) {
              FailAtLine(path, in.line(), what + ": a list of " + std::to_string(n) +
                                                             " is longer than the rest of the file");
            }
            const bool keep = is_face && static_cast<int>(p) == index_list;
            if (keep) corners.clear();
            for (std::int64_t k = 0; k < n; ++k) {
              if (keep) {
                // From here lo and hi describe the entries, no longer the count.
                IntegerRange(prop.type, lo, hi);
                const std::int64_t v = in.Integer(what + " index", lo, hi);
                if ((v < 0 || static_cast<std::size_t>(v) >= nv) && !bad.found) bad = {i, v, true};
                // A 0 takes the place of a bad index so that the corner count stays right and the
                // walk can go on; the check after the walk keeps such a mesh from being returned.
                corners.push_back(static_cast<std::int32_t>(v < 0 || static_cast<std::size_t>(v) >= nv ? 0 : v));
              } else if (in.Word().empty()) {
                FailAtLine(path, in.line(), what + ": the file ends inside a list");
              }
            }
            if (keep && !AppendFan(mesh, corners.data(), corners.size(), i)) {
              FailAtLine(path, in.line(), "face " + std::to_string(i) + " has " + std::to_string(n) +
                                                             " corners; a face needs three at least");
            }
          } else if (is_vertex && (static_cast<int>(p) == xyz[0] || static_cast<int>(p) == xyz[1] ||
                                   static_cast<int>(p) == xyz[2])) {
            // Turns the property's position into an axis. With z, x, y, property 0 is z and gives
            // k = 2, so for vertex 4 it lands in slot 3 * 4 + 2 = 14.
            const int k = static_cast<int>(p) == xyz[0] ? 0 : static_cast<int>(p) == xyz[1] ? 1 : 2;
            if (IsInteger(prop.type)) {
              std::int64_t lo, hi;
              IntegerRange(prop.type, lo, hi);
              mesh.vertices[3 * i + static_cast<std::size_t>(k)] = static_cast<double>(in.Integer(what, lo, hi));
            } else {
              mesh.vertices[3 * i + static_cast<std::size_t>(k)] = in.Number(what);
            }
          } else if (in.Word().empty()) {
            FailAtLine(path, in.line(), what + ": the file ends inside the element");
          }
        }
      }
    }
  } else {
    BinaryReader in(path, bytes, pos, encoding == Encoding::BinaryBig);
    for (std::size_t e = 0; e < elements.size(); ++e) {
      const Element& el = elements[e];
      if (el.properties.empty()) continue;
      const bool is_vertex = static_cast<int>(e) == vertex_element;
      const bool is_face = static_cast<int>(e) == face_element;
      for (std::size_t i = 0; i < el.count; ++i) {
        for (std::size_t p = 0; p < el.properties.size(); ++p) {
          const Property& prop = el.properties[p];
          if (prop.list) {
            // Remembered before the read, so that messages point at the count itself and not at
            // the bytes behind it.
            const std::size_t at = in.offset();
            const double n_value = in.Value(prop.count_type, el.name + " " + std::to_string(i) + " list count");
            // Must come before the cast below, as converting a negative double to an unsigned type
            // is undefined.
            if (n_value < 0) FailAtByte(path, at, el.name + " " + std::to_string(i) + ": a negative list count");
            const auto n = static_cast<std::size_t>(n_value);
            const std::size_t entry = SizeOf(prop.type);
            // Dividing avoids the overflow that n * entry could have. With 10 bytes left and
            // 4-byte entries, 10 / 4 allows 2, so a list of 3 is refused.
            if (n > in.remaining() / entry) {
              FailAtByte(path, at, el.name + " " + std::to_string(i) + ": a list of " + std::to_string(n) +
                                       " is longer than the rest of the file");
            }
            if (is_face && static_cast<int>(p) == index_list) {
              corners.clear();
              for (std::size_t k = 0; k < n; ++k) {
                const double v = in.Value(prop.type, "face " + std::to_string(i));
                // Compared as doubles before narrowing to 32 bits; the header pass admitted only
                // integer types here, and a double holds all of those exactly.
                if ((v < 0 || v >= static_cast<double>(nv)) && !bad.found) {
                  bad = {i, static_cast<std::int64_t>(v), true};
                }
                corners.push_back(v < 0 || v >= static_cast<double>(nv) ? 0 : static_cast<std::int32_t>(v));
              }
              if (!AppendFan(mesh, corners.data(), corners.size(), i)) {
                FailAtByte(path, at, "face " + std::to_string(i) + " has " + std::to_string(n) +
                                         " corners; a face needs three at least");
              }
            } else {
              // The length check above guarantees that this product neither overflows nor passes
              // the end of the data.
              in.Skip(n * entry, el.name + " " + std::to_string(i));
            }
          } else if (is_vertex && (static_cast<int>(p) == xyz[0] || static_cast<int>(p) == xyz[1] ||
                                   static_cast<int>(p) == xyz[2])) {
            const int k = static_cast<int>(p) == xyz[0] ? 0 : static_cast<int>(p) == xyz[1] ? 1 : 2;
            const std::size_t at = in.offset();
            const double c = in.Value(prop.type, "vertex " + std::to_string(i));
            // For a finite number c - c is 0; for an infinity or a NaN it is NaN, which equals
            // nothing. This needs IEEE arithmetic, so options such as -ffast-math could remove the
            // check.
            if (!(c - c == 0)) FailAtByte(path, at, "vertex " + std::to_string(i) + ": a coordinate is not finite");
            mesh.vertices[3 * i + static_cast<std::size_t>(k)] = c;
          } else {
            in.Skip(SizeOf(prop.type), el.name + " " + std::to_string(i));
          }
        }
      }
    }
  }
  if (bad.found) {
    // Without vertices there is no last index to name, and nv - 1 would wrap to a huge number, so
    // the message says so in words.
    Fail(path, "face " + std::to_string(bad.face) + ": vertex index " + std::to_string(bad.index) + " is outside 0.." +
                   (nv == 0 ? std::string("(no vertices)") : std::to_string(nv - 1)));
  }
  return mesh;
}

}  // namespace pqp::mesh::detail
