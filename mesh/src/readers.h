// The readers written here (STL, PLY, OFF) and what they share: the refusals' wording, the fan of
// a polygon, and a cursor over text that reads numbers with std::from_chars.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/load_mesh.h"

namespace pqp::mesh::detail {

/// Each reader takes the whole file as `bytes` and returns its triangles unwelded and unscaled, with
/// report.format and report.polygons set; every index is checked against the vertex count and every
/// coordinate is finite. Throws MeshError naming `path`.
LoadedMesh ReadStl(const std::string& path, const std::string& bytes);
LoadedMesh ReadPly(const std::string& path, const std::string& bytes);
LoadedMesh ReadOff(const std::string& path, const std::string& bytes);

/// Whether bytes are a binary STL by their size: 84 + 50 × the count at byte 80.
bool IsBinaryStlSize(const std::string& bytes);

/// A binary STL's triangle records, a block at a time: source(first, count, scratch) returns where
/// the 50-byte records of triangles [first, first + count) are, copied into scratch (room for count
/// records) or wherever they already lie; null when the file ends before them.
using StlRecords = std::function<const char*(std::size_t first, std::size_t count, char* scratch)>;

/// A binary STL of `size` bytes that begins with `header` (its first 84 bytes), its records from
/// `source`, as ReadStl reads one whose size says it is binary, and, when `weld` is set, welded in
/// the same passes: the vertices, triangles and refusals of ReadStl followed by WeldVertices, with the
/// count WeldVertices returns in `merged` (0 unwelded). None when the file ended early.
std::optional<LoadedMesh> ReadBinaryStl(const std::string& path, const char* header, std::size_t size,
                                        const StlRecords& source, bool weld, std::size_t& merged);

/// "FILE: problem", "FILE:LINE: problem", "FILE: byte N: problem".
[[noreturn]] void Fail(const std::string& path, const std::string& problem);
[[noreturn]] void FailAtLine(const std::string& path, std::size_t line, const std::string& problem);
[[noreturn]] void FailAtByte(const std::string& path, std::size_t offset, const std::string& problem);

/// The largest vertex count an int32 index can name.
constexpr std::size_t kMaxVertices = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

/// Appends the fan of a face's corners (0-based, already checked) as triangles of face `face`;
/// returns false for fewer than three corners.
bool AppendFan(LoadedMesh& mesh, const std::int32_t* corners, std::size_t count, std::size_t face);

/// ASCII letters compared without case (exporters write both "facet" and "FACET").
bool SameWordNoCase(std::string_view a, std::string_view b);

/// Words and numbers of a text file, with the line of each. '#' starts a comment to the end of the
/// line when comments is set. Never reads outside [begin, end).
class TextCursor {
 public:
  TextCursor(const std::string& path, const char* begin, const char* end, bool comments, std::size_t first_line = 1)
      : path_(path), p_(begin), end_(end), comments_(comments), line_(first_line) {}

  /// Skips blanks, line ends and comments; true when a word follows.
  bool More() {
    while (p_ < end_) {
      const char c = *p_;
      if (c == '\n') {
        ++line_;
        ++p_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        ++p_;
      } else if (comments_ && c == '#') {
        while (p_ < end_ && *p_ != '\n') ++p_;
      } else {
        return true;
      }
    }
    return false;
  }

  /// The next word (empty at the end of the file).
  std::string_view Word() {
    if (!More()) return {};
    const char* start = p_;
    while (p_ < end_ && !IsSpace(*p_) && !(comments_ && *p_ == '#')) ++p_;
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

  /// The next word as a finite number; what names it in the refusal ("vertex 3").
  double Number(const std::string& what) {
    const std::string_view w = Word();
    if (w.empty()) FailAtLine(path_, line_, what + ": the file ends where a number belongs");
    const char* first = w.data();
    const char* last = w.data() + w.size();
    // from_chars takes no leading '+', which writers of these formats do emit.
    if (*first == '+' && last - first > 1) ++first;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      FailAtLine(path_, line_, what + ": \"" + std::string(w) + "\" is not a finite number");
    }
    if (ec != std::errc() || ptr != last) {
      FailAtLine(path_, line_, what + ": \"" + std::string(w) + "\" is not a number");
    }
    if (!(value - value == 0)) {
      FailAtLine(path_, line_, what + ": \"" + std::string(w) + "\" is not a finite number");
    }
    return value;
  }

  /// The next word as an integer in [lo, hi].
  std::int64_t Integer(const std::string& what, std::int64_t lo, std::int64_t hi) {
    const std::string_view w = Word();
    if (w.empty()) FailAtLine(path_, line_, what + ": the file ends where an integer belongs");
    const char* first = w.data();
    const char* last = w.data() + w.size();
    if (*first == '+' && last - first > 1) ++first;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) {
      FailAtLine(path_, line_, what + ": \"" + std::string(w) + "\" is not an integer in range");
    }
    if (value < lo || value > hi) {
      FailAtLine(path_, line_,
                 what + ": " + std::string(w) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return value;
  }

  /// Skips to the start of the next line.
  void SkipLine() {
    while (p_ < end_ && *p_ != '\n') ++p_;
    if (p_ < end_) {
      ++p_;
      ++line_;
    }
  }

  /// Whether anything but blanks and comments is left on the current line.
  bool MoreOnLine() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\f' || *p_ == '\v')) ++p_;
    if (p_ >= end_ || *p_ == '\n') return false;
    return !(comments_ && *p_ == '#');
  }

  std::size_t line() const { return line_; }
  const char* position() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

  const std::string& path_;
  const char* p_;
  const char* end_;
  bool comments_;
  std::size_t line_;
};

}  // namespace pqp::mesh::detail
