// STL, binary and ASCII. Each triangle stores its own three corners; the welding after joins them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "readers.h"

namespace pqp::mesh::detail {
namespace {

constexpr std::size_t kHeaderBytes = 80;
constexpr std::size_t kFirstTriangle = 84;
constexpr std::size_t kTriangleBytes = 50;  // normal, three corners (12 floats), attribute count (2)

std::uint32_t LittleEndian32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

float LittleEndianFloat(const char* p) {
  const std::uint32_t bits = LittleEndian32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

LoadedMesh ReadBinary(const std::string& path, const std::string& bytes) {
  if (bytes.size() < kFirstTriangle) {
    Fail(path, "a binary STL needs 84 bytes before its triangles; the file has " + std::to_string(bytes.size()));
  }
  const std::uint64_t count = LittleEndian32(bytes.data() + kHeaderBytes);
  const std::uint64_t expected = kFirstTriangle + kTriangleBytes * count;  // no overflow: count < 2^32
  if (expected != bytes.size()) {
    Fail(path, "the header says " + std::to_string(count) + " triangles, which take " + std::to_string(expected) +
                   " bytes, but the file has " + std::to_string(bytes.size()) + " bytes");
  }
  if (count * 3 > kMaxVertices) {
    Fail(path, std::to_string(count) + " triangles are more corners than 32-bit indices can name");
  }
  const std::size_t n = static_cast<std::size_t>(count);
  LoadedMesh mesh;
  mesh.report.format = "stl-binary";
  mesh.vertices.resize(n * 9);
  mesh.triangles.resize(n * 3);
  mesh.face_of_triangle.resize(n);
  const char* base = bytes.data() + kFirstTriangle;
  Real* out = mesh.vertices.data();
  for (std::size_t t = 0; t < n; ++t) {
    const char* corners = base + t * kTriangleBytes + 12;  // the stored normal is not used
    bool finite = true;
    for (int k = 0; k < 9; ++k) {
      const float c = LittleEndianFloat(corners + 4 * k);
      finite &= (c - c == 0);
      out[9 * t + k] = static_cast<Real>(c);  // exact: every float is a double
    }
    if (!finite) {
      FailAtByte(path, kFirstTriangle + t * kTriangleBytes + 12,
                 "triangle " + std::to_string(t) + " has a coordinate that is not finite");
    }
    const auto first = static_cast<std::int32_t>(3 * t);
    mesh.triangles[3 * t] = first;
    mesh.triangles[3 * t + 1] = first + 1;
    mesh.triangles[3 * t + 2] = first + 2;
    mesh.face_of_triangle[t] = static_cast<std::int32_t>(t);
  }
  return mesh;
}

// "solid NAME", then "facet normal N N N / outer loop / vertex X Y Z ... / endloop / endfacet"
// until "endsolid"; another solid may follow. A loop of more than three vertices is fanned.
LoadedMesh ReadAscii(const std::string& path, const std::string& bytes) {
  LoadedMesh mesh;
  mesh.report.format = "stl-ascii";
  TextCursor in(path, bytes.data(), bytes.data() + bytes.size(), false);
  auto expect = [&](std::string_view want, std::size_t facet) {
    const std::size_t line = in.line();
    const std::string_view got = in.Word();
    if (!SameWordNoCase(got, want)) {
      FailAtLine(path, got.empty() ? line : in.line(),
                 "facet " + std::to_string(facet) + ": expected \"" + std::string(want) + "\", found " +
                     (got.empty() ? std::string("the end of the file") : "\"" + std::string(got) + "\""));
    }
  };
  std::size_t facet = 0;
  std::vector<std::int32_t> loop;
  bool in_solid = false;
  while (in.More()) {
    const std::string_view word = in.Word();
    if (!in_solid) {
      if (!SameWordNoCase(word, "solid")) {
        FailAtLine(path, in.line(), "expected \"solid\", found \"" + std::string(word) + "\"");
      }
      in.SkipLine();  // the solid's name, which may hold any words
      in_solid = true;
      continue;
    }
    if (SameWordNoCase(word, "endsolid")) {
      in.SkipLine();
      in_solid = false;
      continue;
    }
    if (!SameWordNoCase(word, "facet")) {
      FailAtLine(path, in.line(),
                 "facet " + std::to_string(facet) + ": expected \"facet\" or \"endsolid\", found \"" +
                     std::string(word) + "\"");
    }
    expect("normal", facet);
    for (int k = 0; k < 3; ++k) in.Number("facet " + std::to_string(facet) + " normal");
    expect("outer", facet);
    expect("loop", facet);
    loop.clear();
    for (;;) {
      const std::size_t line = in.line();
      const std::string_view w = in.Word();
      if (SameWordNoCase(w, "endloop")) break;
      if (!SameWordNoCase(w, "vertex")) {
        FailAtLine(path, w.empty() ? line : in.line(),
                   "facet " + std::to_string(facet) + ": expected \"vertex\" or \"endloop\", found " +
                       (w.empty() ? std::string("the end of the file") : "\"" + std::string(w) + "\""));
      }
      if (mesh.vertices.size() / 3 >= kMaxVertices) Fail(path, "more corners than 32-bit indices can name");
      const std::string what = "facet " + std::to_string(facet) + " vertex";
      for (int k = 0; k < 3; ++k) mesh.vertices.push_back(in.Number(what));
      loop.push_back(static_cast<std::int32_t>(mesh.vertices.size() / 3 - 1));
    }
    if (!AppendFan(mesh, loop.data(), loop.size(), facet)) {
      FailAtLine(path, in.line(), "facet " + std::to_string(facet) + " has fewer than three vertices");
    }
    expect("endfacet", facet);
    ++facet;
  }
  if (in_solid) FailAtLine(path, in.line(), "the file ends before \"endsolid\"");
  return mesh;
}

}  // namespace

bool IsBinaryStlSize(const std::string& bytes) {
  if (bytes.size() < kFirstTriangle) return false;
  const std::uint64_t count = LittleEndian32(bytes.data() + kHeaderBytes);
  return kFirstTriangle + kTriangleBytes * count == bytes.size();
}

LoadedMesh ReadStl(const std::string& path, const std::string& bytes) {
  if (IsBinaryStlSize(bytes)) return ReadBinary(path, bytes);
  // Text that starts with "solid" is read as ASCII; anything else as a binary file whose count is
  // refused for disagreeing with its size.
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (bytes.size() - i >= 5 && SameWordNoCase(std::string_view(bytes.data() + i, 5), "solid")) {
    bool text = true;
    const std::size_t window = std::min<std::size_t>(bytes.size(), 512);
    for (std::size_t k = 0; k < window; ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v')) text = false;
    }
    if (text || bytes.size() < kFirstTriangle) return ReadAscii(path, bytes);
  }
  return ReadBinary(path, bytes);
}

}  // namespace pqp::mesh::detail
