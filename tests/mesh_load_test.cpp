/*
 * Checks a mesh loader from files built in memory: the writer helpers turn a vertex array and a
 * face list into OFF, PLY or STL bytes, a ScratchDir puts them on disk, and LoadMesh reads them
 * back. Corner coordinates in triangle order serve as the common measure, because vertex numbering
 * differs between formats that share vertices and STL, which repeats them. Welding and the mesh
 * report are compared with slower map-based counterparts written here, and small meshes also with
 * values worked out by hand. Bad input is tested through the text of the MeshError it raises. The
 * last tests repeat large loads at several thread counts and expect the same result from each.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "answer_bytes.h"
#include "mesh/load_mesh.h"
#include "mesh/obj_model.h"
#include "mesh/polygons.h"
#include "pqp/model.h"
#include "scratch_dir.h"

using namespace pqp;
using pqp::mesh::Analyze;
using pqp::mesh::LoadedMesh;
using pqp::mesh::LoadMesh;
using pqp::mesh::LoadOptions;
using pqp::mesh::MeshError;
using pqp::mesh::MeshReport;
using pqp::mesh::WeldVertices;

namespace {

// --- writers of the formats, from vertices and faces of any size ---

using Faces = std::vector<std::vector<int>>;

// Seventeen significant digits are enough for a double to come back from text with the same bits,
// which the bit-for-bit comparisons of text copies depend on. The longest finite output, such as
// -1.7976931348623157e+308, takes 24 characters, so 40 bytes leave room for the terminator.
std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The third header count, the number of edges, is written as 0. Faces keep their size, so a quad
// becomes a line such as "4 0 3 2 1". The vertex array must hold whole triples, since the loop
// reads i + 1 and i + 2 without a check.
std::string Off(const std::vector<double>& v, const Faces& faces) {
  std::string s = "OFF\n" + std::to_string(v.size() / 3) + " " + std::to_string(faces.size()) + " 0\n";
  for (std::size_t i = 0; i < v.size(); i += 3) s += Num(v[i]) + " " + Num(v[i + 1]) + " " + Num(v[i + 2]) + "\n";
  for (const auto& f : faces) {
    s += std::to_string(f.size());
    for (int c : f) s += " " + std::to_string(c);
    s += "\n";
  }
  return s;
}

// Coordinates are declared double, so that a reader that honours the type gets back every digit
// Num wrote. The list count is declared uchar, which limits a face to 255 corners.
std::string AsciiPly(const std::vector<double>& v, const Faces& faces) {
  std::string s = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(v.size() / 3) +
                  "\nproperty double x\nproperty double y\nproperty double z\nelement face " +
                  std::to_string(faces.size()) + "\nproperty list uchar int vertex_indices\nend_header\n";
  for (std::size_t i = 0; i < v.size(); i += 3) s += Num(v[i]) + " " + Num(v[i + 1]) + " " + Num(v[i + 2]) + "\n";
  for (const auto& f : faces) {
    s += std::to_string(f.size());
    for (int c : f) s += " " + std::to_string(c);
    s += "\n";
  }
  return s;
}

// The width of T is the width of the field in the file, so callers name T explicitly:
// Put<float>(s, 0.5f, big) appends four bytes, whereas leaving it to deduction from a double would
// append eight and shift all that follows.
template <typename T>
void Put(std::string& s, T value, bool big) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  if (big) std::reverse(b, b + sizeof(T));  // the test machines are little-endian
  s.append(b, sizeof(T));
}

// Float coordinates, with an extra vertex property (a uchar before x) and an extra face property
// (a float after the list) that the reader must step over; the list's count is a ushort.
std::string BinaryPly(const std::vector<double>& v, const Faces& faces, bool big) {
  std::string s = std::string("ply\nformat ") + (big ? "binary_big_endian" : "binary_little_endian") +
                  " 1.0\ncomment written by the test\nelement vertex " + std::to_string(v.size() / 3) +
                  "\nproperty uchar flag\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                  std::to_string(faces.size()) +
                  "\nproperty list ushort uint vertex_indices\nproperty float quality\nend_header\n";
  // A vertex record takes 1 + 3 * 4 = 13 bytes. The hostile-file test computes an offset from that
  // size, so a change of properties here must be carried over there.
  for (std::size_t i = 0; i < v.size(); i += 3) {
    Put<std::uint8_t>(s, 7, big);
    for (int k = 0; k < 3; ++k) Put<float>(s, static_cast<float>(v[i + k]), big);
  }
  for (const auto& f : faces) {
    // A face takes 2 bytes of count, 4 per index and 4 for the trailing float: 18 bytes for a
    // triangle. Because the float comes last, cutting two bytes off the file damages face 0 after
    // its list is complete.
    Put<std::uint16_t>(s, static_cast<std::uint16_t>(f.size()), big);
    for (int c : f) Put<std::uint32_t>(s, static_cast<std::uint32_t>(c), big);
    Put<float>(s, 0.5f, big);
  }
  return s;
}

// Triangles only; header as given (80 bytes, padded).
std::string BinaryStl(const std::vector<double>& v, const Faces& faces, const std::string& header = "binary") {
  // The resize pads a short header with spaces and cuts a long one, so the triangle count lands at
  // byte 80 whatever text the caller passes.
  std::string s = header;
  s.resize(80, ' ');
  Put<std::uint32_t>(s, static_cast<std::uint32_t>(faces.size()), false);
  // Each record is 50 bytes: 12 of normal, 36 of corners and a 2-byte attribute. Triangle t
  // therefore starts at 84 + 50 * t and its corners at 84 + 50 * t + 12, offsets that the tests
  // below use to plant bad values.
  for (const auto& f : faces) {
    for (int k = 0; k < 3; ++k) Put<float>(s, 0.0f, false);
    // Corners are written out by value, so shared vertices are lost and must be found again by
    // welding. The cast rounds to float, and it keeps the sign of a zero.
    for (int c : f)
      for (int k = 0; k < 3; ++k) Put<float>(s, static_cast<float>(v[3 * c + k]), false);
    Put<std::uint16_t>(s, 0, false);
  }
  return s;
}

// Unlike the binary form this one keeps the full doubles, so a loaded copy can be compared with
// the unrounded geometry.
std::string AsciiStl(const std::vector<double>& v, const Faces& faces) {
  std::string s = "solid test\n";
  for (const auto& f : faces) {
    s += "  facet normal 0 0 0\n    outer loop\n";
    for (int c : f) s += "      vertex " + Num(v[3 * c]) + " " + Num(v[3 * c + 1]) + " " + Num(v[3 * c + 2]) + "\n";
    s += "    endloop\n  endfacet\n";
  }
  return s + "endsolid test\n";
}

// The unit cube, quads wound counter-clockwise seen from outside.
const std::vector<double> kCubeVertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
// In order these are the sides z = 0, z = 1, y = 0, y = 1, x = 1 and x = 0. Later tests pick
// triangles by position after fanning, where quad q becomes triangles 2q and 2q + 1, so reordering
// the list changes what they test.
const Faces kCubeQuads = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}};

// Each face of n corners gives n - 2 triangles that share its first corner: {0, 3, 2, 1} becomes
// (0, 3, 2) and (0, 2, 1). The winding is kept, and a face with fewer than three corners gives
// none. Writing the bound as i + 1 < size avoids an unsigned wrap on an empty face.
Faces Fan(const Faces& faces) {
  Faces out;
  for (const auto& f : faces)
    for (std::size_t i = 1; i + 1 < f.size(); ++i) out.push_back({f[0], f[i], f[i + 1]});
  return out;
}

// The triangles' corner coordinates, in order: what the model is built from.
std::vector<double> Corners(const LoadedMesh& m) {
  // Resolving the indices makes the result independent of how vertices are numbered or shared, so
  // a welded mesh and an unwelded one compare equal when their triangles match in order.
  std::vector<double> c;
  for (std::int32_t i : m.triangles)
    for (int k = 0; k < 3; ++k) c.push_back(m.vertices[3 * static_cast<std::size_t>(i) + k]);
  return c;
}

// The same expansion for the writers' input, which gives the expected side of a comparison with a
// loaded mesh. The faces may have any size, but the result lines up with the loader's only if they
// have been fanned first.
std::vector<double> Corners(const std::vector<double>& v, const Faces& triangles) {
  std::vector<double> c;
  for (const auto& t : triangles)
    for (int i : t)
      for (int k = 0; k < 3; ++k) c.push_back(v[3 * i + k]);
  return c;
}

// Turns a refusal into a string that can be searched. The text returned on success contains none
// of the wanted pieces, so a file that loads when it should not fails the caller's checks. An
// exception of another type is not caught and fails the test by itself.
std::string Message(const std::string& path, const LoadOptions& options = {}) {
  try {
    LoadMesh(path, options);
  } catch (const MeshError& e) {
    return e.what();
  }
  return "(read without an error)";
}

// --- the readers on good files ---

TEST(MeshLoad, EveryFormatReadsTheCubeWithItsTrianglesInFaceOrder) {
  ScratchDir dir;
  // STL can hold only triangles, so the quads are fanned before writing. The same list is the
  // expected triangle order for the formats that keep quads, which ties the loader's way of
  // splitting to Fan.
  const Faces tris = Fan(kCubeQuads);
  struct Case {
    const char* name;
    std::string bytes;
    const char* format;
    // Expected number of faces with more than three corners: 6 where the quads survive in the
    // file, 0 for STL, whose writer was given triangles.
    std::size_t polygons;
  };
  const Case cases[] = {
      {"cube.off", Off(kCubeVertices, kCubeQuads), "off", 6},
      {"cube_ascii.ply", AsciiPly(kCubeVertices, kCubeQuads), "ply-ascii", 6},
      {"cube_le.ply", BinaryPly(kCubeVertices, kCubeQuads, false), "ply-binary-le", 6},
      {"cube_be.ply", BinaryPly(kCubeVertices, kCubeQuads, true), "ply-binary-be", 6},
      {"cube.stl", BinaryStl(kCubeVertices, tris), "stl-binary", 0},
      // A binary file whose header begins with "solid", as many exporters write it.
      {"cube_solid_header.stl", BinaryStl(kCubeVertices, tris, "solid cube exported"), "stl-binary", 0},
      {"cube_ascii.stl", AsciiStl(kCubeVertices, tris), "stl-ascii", 0},
      // Content decides, not the extension.
      {"cube_stl_named.dat", BinaryStl(kCubeVertices, tris), "stl-binary", 0},
      {"cube_off_named.ply.txt", Off(kCubeVertices, kCubeQuads), "off", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedMesh m = LoadMesh(dir.Write(c.name, c.bytes));
    EXPECT_EQ(m.report.format, c.format);
    // The STL files hold 36 separate corners, so eight vertices also show that welding is on by
    // default.
    EXPECT_EQ(m.report.vertices, 8u);
    EXPECT_EQ(m.report.triangles, 12u);
    EXPECT_EQ(m.report.polygons, c.polygons);
    EXPECT_EQ(Corners(m), Corners(kCubeVertices, tris));
    EXPECT_TRUE(m.report.closed);
    // Exact equality is reasonable here: the coordinates are 0 and 1, so the products and their
    // sum are small integers.
    EXPECT_EQ(m.report.volume, 1.0);
    ASSERT_EQ(m.face_of_triangle.size(), 12u);
    // Both triangles of a quad point back to it, so triangles 6 and 7 belong to face 3. In an STL
    // file each triangle is its own face.
    for (std::size_t t = 0; t < 12; ++t) EXPECT_EQ(m.face_of_triangle[t], c.polygons ? t / 2 : t);
  }
}

TEST(MeshLoad, OffVariantsAndPlyTypesReadTheSameTriangle) {
  ScratchDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string ply_head = "ply\nformat ascii 1.0\nelement vertex 3\n";
  // Every row encodes one triangle, (0,0,0), (1,0,0), (0,1,0), in an unusual but readable way. In
  // the PLY row with other elements, the face line "5 3 0 1 2 2 0.5 0.5" is a flag, a list of
  // three indices and a list of two texture values, so the reader must consume properties it does
  // not use to stay aligned. Another row puts faces before vertices, so their indices cannot be
  // checked against vertices already read.
  const Case cases[] = {
      {"comments.off", "# made by hand\nOFF # keyword\n# counts next\n3 1 0\n0 0 0\n1 0 0 # a comment\n0 1 0\n3 0 1 2\n"},
      {"counts_on_keyword_line.off", "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
      {"colours.off", "COFF\n3 1 0\n0 0 0 255 0 0 255\n1 0 0 0 255 0 255\n0 1 0 0 0 255 255\n3 0 1 2 10 20 30\n"},
      {"normals.off", "NOFF\n3 1 0\n0 0 0 0 0 1\n1 0 0 0 0 1\n0 1 0 0 0 1\n3 0 1 2\n"},
      {"crlf.off", "OFF\r\n3 1 0\r\n0 0 0\r\n1 0 0\r\n0 1 0\r\n3 0 1 2\r\n"},
      {"plus_and_exponent.off", "OFF\n3 1 0\n+0 0e0 0\n1e0 0 0\n0 +1.0 0\n3 0 1 2\n"},
      {"uchar_uchar.ply", ply_head + "property float x\nproperty float y\nproperty float z\nelement face 1\n"
                                     "property list uchar uchar vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"},
      {"int_short_other_elements.ply",
       ply_head + "property double z_other\nproperty short x\nproperty int8 y\nproperty uint16 z\n"
                  "element edge 1\nproperty int vertex1\nproperty int vertex2\nelement face 1\n"
                  "property uchar flags\nproperty list int short vertex_index\nproperty list uchar float texcoord\n"
                  "end_header\n9 0 0 0\n9 1 0 0\n9 0 1 0\n0 1\n5 3 0 1 2 2 0.5 0.5\n"},
      {"faces_before_vertices.ply",
       "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_indices\nelement vertex 3\n"
       "property float x\nproperty float y\nproperty float z\nend_header\n3 0 1 2\n0 0 0\n1 0 0\n0 1 0\n"},
      {"upper_case.stl", "SOLID X\nFACET NORMAL 0 0 1\nOUTER LOOP\nVERTEX 0 0 0\nVERTEX 1 0 0\nVERTEX 0 1 0\n"
                         "ENDLOOP\nENDFACET\nENDSOLID X\n"},
      {"two_solids.stl", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                         "endloop\nendfacet\nendsolid a\nsolid b\nendsolid b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadedMesh m = LoadMesh(dir.Write(c.name, c.bytes));
    // The numbering can be compared directly, even for STL, because welding numbers vertices by
    // first appearance and the three corners are distinct.
    EXPECT_EQ(m.vertices, (std::vector<Real>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(m.triangles, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(m.report.boundary_edges, 3u);
  }
}

TEST(MeshLoad, PolygonsOfEveryFormatAreFannedFromTheirFirstCorner) {
  ScratchDir dir;
  // A planar hexagon: four triangles (0,1,2), (0,2,3), (0,3,4), (0,4,5) from face 0, then a triangle.
  const std::vector<double> v = {0, 0, 0, 2, 0, 0, 3, 1, 0, 2, 2, 0, 0, 2, 0, -1, 1, 0, 5, 5, 5};
  // The second face starts at the highest index, 6, so a reader that sorted or rotated the corners
  // would be caught as well as one that fanned from the wrong corner.
  const Faces faces = {{0, 1, 2, 3, 4, 5}, {6, 1, 2}};
  const std::vector<std::int32_t> want = {0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5, 6, 1, 2};
  std::string obj;
  for (std::size_t i = 0; i < v.size(); i += 3) obj += "v " + Num(v[i]) + " " + Num(v[i + 1]) + " " + Num(v[i + 2]) + "\n";
  // OBJ counts vertices from 1, so these are the same two faces with one added to each index.
  obj += "f 1 2 3 4 5 6\nf 7 2 3\n";
  const std::pair<const char*, std::string> files[] = {{"hex.off", Off(v, faces)},
                                                       {"hex.ply", AsciiPly(v, faces)},
                                                       {"hex_be.ply", BinaryPly(v, faces, true)},
                                                       {"hex.obj", obj}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const LoadedMesh m = LoadMesh(dir.Write(name, bytes));
    EXPECT_EQ(m.triangles, want);
    EXPECT_EQ(m.face_of_triangle, (std::vector<std::int32_t>{0, 0, 0, 0, 1}));
    // Only the hexagon counts as a polygon, since the second face is already a triangle. The total
    // of five is 4 + 1.
    EXPECT_EQ(m.report.polygons, 1u);
    EXPECT_EQ(m.report.triangles, 5u);
  }
}

// --- the readers on hostile files: each refused, naming the file and where ---

TEST(MeshLoad, HostileFilesAreRefusedNamingTheFileAndThePlace) {
  ScratchDir dir;
  const Faces tri = {{0, 1, 2}};
  const std::vector<double> v = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  std::string stl = BinaryStl(v, tri);
  std::string stl_nan = stl;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Byte 100 is the y of the first corner: 84 bytes before the records, 12 of normal, 4 of x. The
  // message is expected to name byte 96, where the triangle's corners begin, and not the bad
  // number itself.
  std::memcpy(&stl_nan[84 + 12 + 4], &nan, 4);
  std::string stl_huge_count = stl;
  const std::uint32_t huge = 0xFFFFFFFFu;
  // The count sits at byte 80. With 4294967295 triangles the file would need 84 + 50 * 4294967295
  // = 214748364834 bytes, a sum that overflows 32 bits, so the expected message also checks the
  // width of the loader's arithmetic.
  std::memcpy(&stl_huge_count[80], &huge, 4);
  const std::string ply_le = BinaryPly(v, tri, false);
  const std::string ply_big_list = [&] {
    std::string s = ply_le;
    // The face's ushort count, just after the three vertices (1 + 12 bytes each).
    const std::size_t at = s.find("end_header\n") + 11 + 3 * 13;
    // Two 0xff bytes read as 65535 in either byte order. Indices for such a list would take 262140
    // bytes, while only 16 remain: the three real indices and the trailing float.
    s[at] = '\xff';
    s[at + 1] = '\xff';
    return s;
  }();
  const std::string ply_head = "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                               "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
  struct Case {
    const char* name;
    std::string bytes;
    // The first piece must come straight after the directory in the message, so it starts with the
    // file's name. Further pieces may stand anywhere.
    std::vector<std::string> wanted;  // pieces of the message
  };
  // Text files are expected to report name:line and binary data a byte offset, while faults of the
  // file as a whole carry neither. A file that ends too early is reported on the line after its
  // last newline: short.off has four lines and fails at 5. The rows with enormous counts expect a
  // refusal based on the header's number, either because it does not parse or because the file is
  // too small to hold that much.
  const Case cases[] = {
      {"empty.stl", "", {"empty.stl: is empty"}},
      {"short.stl", std::string(40, 'x'), {"short.stl: a binary STL needs 84 bytes"}},
      {"truncated.stl", stl.substr(0, stl.size() - 1), {"truncated.stl: the header says 1 triangles", "134 bytes",
                                                         "the file has 133 bytes"}},
      {"huge_count.stl", stl_huge_count, {"huge_count.stl: the header says 4294967295 triangles", "214748364834 bytes"}},
      {"nan.stl", stl_nan, {"nan.stl: byte 96: triangle 0 has a coordinate that is not finite"}},
      {"no_endsolid.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                          "endloop\nendfacet\n", {"no_endsolid.stl:9: the file ends before \"endsolid\""}},
      {"inf.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 inf\n",
       {"inf.stl:5: facet 0 vertex: \"inf\" is not a finite number"}},
      {"overflowing_number.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 1e999\n",
       {"overflowing_number.stl:4: facet 0 vertex: \"1e999\" is not a finite number"}},
      {"two_corners.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\n",
       {"two_corners.stl:6: facet 0 has fewer than three vertices"}},
      {"garbage.stl", "solid x\nfacet normal 0 0 1\nouter lop\n", {"garbage.stl:3: facet 0: expected \"loop\""}},
      {"index.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", {"index.off:6: face 0 index: 3 is outside 0..2"}},
      {"negative_index.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n", {"negative_index.off:6: face 0 index"}},
      {"nan.off", "OFF\n3 1 0\n0 0 0\n1 nan 0\n0 1 0\n3 0 1 2\n", {"nan.off:4: vertex 1: \"nan\" is not a finite"}},
      {"short.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n", {"short.off:5: vertex 2: the file ends where a number belongs"}},
      {"huge_counts.off", "OFF\n2000000000 1 0\n0 0 0\n", {"huge_counts.off: the header says 2000000000 vertices"}},
      {"count_overflow.off", "OFF\n99999999999999999999 1 0\n", {"count_overflow.off:2: vertex count"}},
      {"two_corner_face.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n2 0 1\n",
       {"two_corner_face.off:6: face 0 has 2 corners"}},
      {"four_d.off", "4OFF\n3 1 0\n0 0 0 1\n", {"four_d.off:1: \"4OFF\" is not read"}},
      {"binary.off", "OFF BINARY\n", {"binary.off:1: \"OFF BINARY\" is not read"}},
      {"no_faces.off", "OFF\n3 0 0\n0 0 0\n1 0 0\n0 1 0\n", {"no_faces.off: has no triangles"}},
      {"index.ply", ply_head + "0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n", {"index.ply: face 0: vertex index 7 is outside 0..2"}},
      {"uchar_range.ply",
       "ply\nformat ascii 1.0\nelement vertex 1\nproperty uchar x\nproperty float y\nproperty float z\nend_header\n"
       "300 0 0\n",
       {"uchar_range.ply:8: vertex 0", "300 is outside 0..255"}},
      {"nan.ply", ply_head + "0 0 0\n1 0 0\n0 -nan 0\n3 0 1 2\n", {"nan.ply:12: vertex 2", "not a finite number"}},
      {"truncated_le.ply", ply_le.substr(0, ply_le.size() - 2), {"truncated_le.ply: byte", "face 0: the file ends here"}},
      {"long_list.ply", ply_big_list, {"long_list.ply: byte", "face 0: a list of 65535 is longer than the rest"}},
      {"huge_element.ply",
       "ply\nformat binary_little_endian 1.0\nelement vertex 100000000\nproperty float x\nproperty float y\n"
       "property float z\nend_header\n0123",
       {"huge_element.ply:3: element vertex says 100000000, more than the 4 bytes"}},
      {"count_overflow.ply", "ply\nformat ascii 1.0\nelement vertex 99999999999999999999999\nend_header\n",
       {"count_overflow.ply:3: element vertex: the count"}},
      {"no_end_header.ply", "ply\nformat ascii 1.0\nelement vertex 1\n", {"no_end_header.ply: the header has no"}},
      {"no_xyz.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n0\n",
       {"no_xyz.ply:3: the vertex element lacks x, y or z"}},
      {"float_index.ply",
       "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nproperty float y\nproperty float z\n"
       "element face 0\nproperty list uchar float vertex_indices\nend_header\n",
       {"float_index.ply:7: the face indices must be of an integer type"}},
      {"bad_type.ply", "ply\nformat ascii 1.0\nelement vertex 0\nproperty float128 x\nend_header\n",
       {"bad_type.ply:4: unknown type \"float128\""}},
      {"nan.obj", "v 0 0 0\nv 1 0 0\n# here\nv 0 nan 0\nf 1 2 3\n", {"nan.obj:4: vertex 3 is not finite"}},
      {"index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n", {"index.obj:4:"}},
      // A format none of ours reads goes to Assimp, which says it has no reader for it either.
      {"unknown.xyz", "just words\n",
       {pqp::mesh::HaveAssimp() ? "unknown.xyz: No suitable reader found" : "unknown.xyz: this format needs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name, c.bytes);
    const std::string message = Message(path);
    // Every message begins with the file's full path; the first piece follows it.
    EXPECT_EQ(message.rfind(dir.dir().string() + "/" + c.wanted[0], 0), 0u) << message;
    for (const std::string& piece : c.wanted) {
      EXPECT_NE(message.find(piece), std::string::npos) << message << "\nwanted: " << piece;
    }
  }
}

TEST(MeshLoad, DirectoriesDevicesMissingFilesAndBadScalesAreRefused) {
  ScratchDir dir;
  const std::string cube = dir.Write("cube.off", Off(kCubeVertices, kCubeQuads));
  // /dev/zero has no end, so a loader that tried to read it whole would never return. The expected
  // refusal concerns the kind of file and not its contents.
  const std::pair<std::string, std::string> cases[] = {
      {dir.dir().string(), "is a directory"},
      {"/dev/null", "is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {dir.Path("missing.stl"), "missing.stl: cannot open"},
  };
  for (const auto& [path, wanted] : cases) {
    SCOPED_TRACE(path);
    const std::string message = Message(path);
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(wanted), std::string::npos) << message;
  }
  // Zero would flatten the mesh to a point, and the other two would make coordinates that are not
  // finite. The file itself is good, so the scale is the only thing left to refuse.
  for (const Real scale : {0.0, std::numeric_limits<Real>::infinity(), std::numeric_limits<Real>::quiet_NaN()}) {
    LoadOptions options;
    options.scale = scale;
    EXPECT_NE(Message(cube, options).find("the scale must be a finite number other than 0"), std::string::npos);
  }
  LoadOptions overflow;
  // The scale is finite and passes the check above, but 10 * 1e308 exceeds the largest double,
  // about 1.8e308. Vertex 0 stays at zero and vertex 2 reaches only 1e308, so vertex 1 is the one
  // to be named.
  overflow.scale = 1e308;
  const std::string big = dir.Write("big.off", "OFF\n3 1 0\n0 0 0\n10 0 0\n0 1 0\n3 0 1 2\n");
  EXPECT_NE(Message(big, overflow).find("vertex 1 is not finite once scaled"), std::string::npos);
}

TEST(MeshLoad, ScaleMultipliesEveryCoordinateAndAMirrorTurnsTheVolume) {
  ScratchDir dir;
  const std::string path = dir.Write("cube.stl", BinaryStl(kCubeVertices, Fan(kCubeQuads)));
  LoadOptions options;
  // A negative scale mirrors all three axes, which reverses the orientation while the triangle
  // order stays. The signed volume becomes (-2.5)³ = -15.625, a value that binary floating point
  // holds exactly.
  options.scale = -2.5;
  const LoadedMesh m = LoadMesh(path, options);
  const LoadedMesh plain = LoadMesh(path);
  ASSERT_EQ(m.vertices.size(), plain.vertices.size());
  for (std::size_t k = 0; k < m.vertices.size(); ++k) EXPECT_EQ(m.vertices[k], plain.vertices[k] * -2.5);
  EXPECT_EQ(m.report.volume, -15.625);
}

// --- welding ---

TEST(MeshLoad, WeldingMergesBitIdenticalCornersOnly) {
  ScratchDir dir;
  const std::string path = dir.Write("cube.stl", BinaryStl(kCubeVertices, Fan(kCubeQuads)));
  const LoadedMesh welded = LoadMesh(path);
  EXPECT_EQ(welded.report.vertices, 8u);
  // Twelve triangles have 36 corners and the cube has 8 distinct ones, so 28 are merged away.
  EXPECT_EQ(welded.report.vertices_merged, 28u);
  // First-appearance order: the first triangle's corners are 0, 1, 2.
  EXPECT_EQ(std::vector<std::int32_t>(welded.triangles.begin(), welded.triangles.begin() + 3),
            (std::vector<std::int32_t>{0, 1, 2}));
  LoadOptions apart;
  apart.weld = false;
  const LoadedMesh soup = LoadMesh(path, apart);
  EXPECT_EQ(soup.report.vertices, 36u);
  EXPECT_EQ(soup.report.vertices_merged, 0u);
  // Welding may change indices and the vertex list but must leave each triangle's coordinates as
  // they were.
  EXPECT_EQ(Corners(soup), Corners(welded));
  // Unwelded, every edge is a boundary: the triangles share no vertex.
  EXPECT_EQ(soup.report.boundary_edges, 36u);
  EXPECT_EQ(soup.report.components, 12u);
  EXPECT_FALSE(soup.report.closed);

  // -0 and +0, and neighbours one ulp apart, stay apart.
  const Real next = std::nextafter(1.0, 2.0);
  // Vertices 0 and 5 have the same bits, and so do 2 and 4. Vertex 1 differs from 0 only in the
  // sign of x, and vertex 3 differs from 2 only in the last bit of x, so exactly two of the six
  // merge.
  std::vector<Real> v = {0, 0, 0, -0.0, 0, 0, 1, 0, 0, next, 0, 0, 1, 0, 0, 0, 0, 0};
  std::vector<std::int32_t> t = {0, 2, 4, 1, 3, 5};
  EXPECT_EQ(WeldVertices(v, t), 2u);
  // The survivors keep the order they had in the vertex array, not the order in which triangles
  // use them: the triangle list refers to vertex 2 before vertex 1, yet -0 still comes second.
  EXPECT_EQ(v, (std::vector<Real>{0, 0, 0, -0.0, 0, 0, 1, 0, 0, next, 0, 0}));
  // The comparison above treats -0 and 0 as equal, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(v[3]));
  // Old index 4 becomes 2 and old index 5 becomes 0. The other four are unchanged, because the
  // vertices removed were at the end.
  EXPECT_EQ(t, (std::vector<std::int32_t>{0, 2, 2, 1, 3, 0}));
}

TEST(MeshLoad, WeldingAGridMatchesAMapOfTheBits) {
  // 60,000 corners on a coarse grid, most repeated: the merge agrees with an ordered map of coordinates.
  std::vector<Real> v;
  std::vector<std::int32_t> t;
  std::uint32_t state = 12345;
  // A fixed seed gives the same points on each run. The shift drops the generator's low bits,
  // which repeat with short periods. With 23 values per axis there are at most 23³ = 12167
  // different points for 60,000 corners, so repeats are certain.
  for (int i = 0; i < 60000; ++i) {
    for (int k = 0; k < 3; ++k) {
      state = state * 1664525u + 1013904223u;
      v.push_back(static_cast<Real>((state >> 8) % 23) * 0.1);
    }
    t.push_back(i);
  }
  std::map<std::vector<Real>, std::int32_t> first;
  std::vector<std::int32_t> want;
  for (int i = 0; i < 60000; ++i) {
    // Ordering by value agrees with comparing bits here, because the coordinates are never
    // negative zero or NaN.
    const std::vector<Real> key(v.begin() + 3 * i, v.begin() + 3 * i + 3);
    // The size is read before the insertion, so a new key gets the next free number. For a known
    // key emplace inserts nothing and returns the entry with its first number.
    const auto it = first.emplace(key, static_cast<std::int32_t>(first.size())).first;
    want.push_back(it->second);
  }
  // WeldVertices works in place and shortens the array, so the coordinates are kept for the check
  // at the end.
  const std::vector<Real> original = v;
  const std::size_t merged = WeldVertices(v, t);
  EXPECT_EQ(merged, 60000 - first.size());
  EXPECT_EQ(t, want);
  // Since t began as 0, 1, 2 and so on, t[i] is now the new number of old corner i, and following
  // it must lead to the coordinates that corner had.
  for (int i = 0; i < 60000; ++i)
    for (int k = 0; k < 3; ++k) ASSERT_EQ(v[3 * t[i] + k], original[3 * i + k]);
}

// --- the report ---

// An independent count: a map from each undirected edge to the directions it is used in.
MeshReport CountByMap(const std::vector<Real>& v, const std::vector<std::int32_t>& t) {
  MeshReport r;
  r.vertices = v.size() / 3;
  r.triangles = t.size() / 3;
  std::map<std::pair<int, int>, std::vector<bool>> edges;
  std::set<std::vector<int>> seen;
  std::map<int, std::set<int>> adjacent;
  for (std::size_t f = 0; f < r.triangles; ++f) {
    const int c[3] = {t[3 * f], t[3 * f + 1], t[3 * f + 2]};
    std::vector<int> key(c, c + 3);
    std::sort(key.begin(), key.end());
    // Sorting the indices makes triangles over the same three vertices equal whatever their
    // starting corner or winding. The first copy is not counted, so three copies give two
    // duplicates.
    if (!seen.insert(key).second) ++r.duplicate_faces;
    // Neighbours are recorded before the degenerate test below, so a face with a repeated index
    // still connects its vertices when components are counted.
    for (int k = 0; k < 3; ++k) {
      adjacent[c[k]].insert(c[(k + 1) % 3]);
      adjacent[c[(k + 1) % 3]].insert(c[k]);
    }
    // The key is sorted, so comparing neighbours finds any repeat. Such a face counts once as
    // degenerate and is skipped, which keeps its edges out of the edge map.
    if (key[0] == key[1] || key[1] == key[2]) {
      ++r.degenerate_faces;
      continue;
    }
    const Vec3 a = {v[3 * c[0]], v[3 * c[0] + 1], v[3 * c[0] + 2]};
    const Vec3 b = {v[3 * c[1]], v[3 * c[1] + 1], v[3 * c[1] + 2]};
    const Vec3 d = {v[3 * c[2]], v[3 * c[2] + 1], v[3 * c[2] + 2]};
    // A zero cross product means three distinct indices whose corners lie on a line or coincide.
    // The test is exact, without a tolerance, and unlike the case above the face's edges are still
    // counted.
    const Vec3 n = Cross(b - a, d - a);
    if (n.x == 0 && n.y == 0 && n.z == 0) ++r.degenerate_faces;
    for (int k = 0; k < 3; ++k) {
      const int p = c[k];
      const int q = c[(k + 1) % 3];
      // Smaller index first gives both directions of an edge the same key, and the flag records
      // which way this face runs it. Triangle (4, 5, 6) stores true for 4-5 and 5-6, and false for
      // 4-6.
      edges[{std::min(p, q), std::max(p, q)}].push_back(p < q);
    }
  }
  // An edge used once is a boundary, and three or more uses make it non-manifold. With exactly two
  // uses, neighbours wound alike run it in opposite directions, so equal flags mean that one of
  // them is flipped.
  for (const auto& [edge, dirs] : edges) {
    if (dirs.size() == 1) ++r.boundary_edges;
    if (dirs.size() >= 3) ++r.non_manifold_edges;
    if (dirs.size() == 2 && dirs[0] == dirs[1]) ++r.inconsistent_edges;
  }
  std::set<int> visited;
  // Only vertices that some face uses are in this map, so a vertex without faces does not add a
  // component. Each unvisited start is flooded through its neighbours, and marking a vertex when
  // it is pushed keeps it from being stacked twice.
  for (const auto& [start, unused] : adjacent) {
    if (visited.count(start)) continue;
    ++r.components;
    std::vector<int> stack = {start};
    visited.insert(start);
    while (!stack.empty()) {
      const int x = stack.back();
      stack.pop_back();
      for (int y : adjacent[x])
        if (visited.insert(y).second) stack.push_back(y);
    }
  }
  // The first condition keeps a mesh without edges, such as one made only of faces with repeated
  // indices, from passing as closed because it has no faulty edge.
  r.closed = !edges.empty() && r.boundary_edges == 0 && r.non_manifold_edges == 0 && r.inconsistent_edges == 0;
  return r;
}

// Lays the corners end to end in the form Analyze takes. The faces must already be triangles,
// since the sizes are not kept.
std::vector<std::int32_t> Flat(const Faces& faces) {
  std::vector<std::int32_t> t;
  for (const auto& f : faces)
    for (int c : f) t.push_back(c);
  return t;
}

TEST(MeshReport, SmallMeshesAgreeWithAnIndependentCountAndWithTheirKnownShape) {
  const Faces cube = Fan(kCubeQuads);
  Faces inward = cube;
  // Swapping two corners reverses each triangle. The neighbours still agree with each other, so
  // the mesh stays closed and only the volume changes sign.
  for (auto& f : inward) std::swap(f[1], f[2]);
  const Faces open_box(cube.begin(), cube.end() - 2);  // the +x side removed
  // The extra triangle (4, 5, 8) makes a third use of edge 4-5, hence one non-manifold edge, and
  // its two free edges 5-8 and 8-4 are boundaries.
  Faces fin = cube;
  std::vector<double> fin_vertices = kCubeVertices;
  fin_vertices.insert(fin_vertices.end(), {0.5, 0.5, 3});
  fin.push_back({4, 5, 8});  // a third triangle on the edge 4-5
  std::vector<double> two_vertices = kCubeVertices;
  // Only x is shifted, by 5, so the second cube is clear of the first. Its faces use the same
  // indices plus 8, which leaves two components with a total volume of 2.
  for (std::size_t i = 0; i < kCubeVertices.size(); ++i) two_vertices.push_back(kCubeVertices[i] + (i % 3 == 0 ? 5 : 0));
  Faces two = cube;
  for (const auto& f : cube) two.push_back({f[0] + 8, f[1] + 8, f[2] + 8});
  // Repeating one triangle gives each of its three edges a third use, so the row expects three
  // non-manifold edges beside the one duplicate.
  Faces duplicated = cube;
  duplicated.push_back({cube[3][2], cube[3][0], cube[3][1]});  // the same three vertices, turned
  // The face (0, 0, 6) adds no edges. The face (0, 8, 1) does: 0-8 and 8-1 are used once and
  // become boundaries, and 0-1 gets its third use. That is why the row has two degenerate faces,
  // two boundaries and one non-manifold edge.
  Faces degenerate = cube;
  degenerate.push_back({0, 0, 6});  // a repeated index
  std::vector<double> line_vertices = kCubeVertices;
  line_vertices.insert(line_vertices.end(), {0.5, 0, 0});
  degenerate.push_back({0, 8, 1});  // three distinct corners on a line
  Faces flipped_one = cube;
  // With one triangle reversed, each of its three edges runs the same way as in its neighbour, so
  // all three are inconsistent and the mesh no longer counts as closed.
  std::swap(flipped_one[0][1], flipped_one[0][2]);

  struct Case {
    const char* name;
    std::vector<double> vertices;
    Faces faces;
    std::size_t boundary, non_manifold, inconsistent, components, duplicates, degenerates;
    bool closed;
    // Signed, and expected to be 0 for a mesh that is not closed.
    double volume;
  };
  const Case cases[] = {
      {"cube outward", kCubeVertices, cube, 0, 0, 0, 1, 0, 0, true, 1},
      {"cube inward", kCubeVertices, inward, 0, 0, 0, 1, 0, 0, true, -1},
      {"open box", kCubeVertices, open_box, 4, 0, 0, 1, 0, 0, false, 0},
      {"fin", fin_vertices, fin, 2, 1, 0, 1, 0, 0, false, 0},
      {"two cubes", two_vertices, two, 0, 0, 0, 2, 0, 0, true, 2},
      {"duplicate", kCubeVertices, duplicated, 0, 3, 0, 1, 1, 0, false, 0},
      {"degenerate", line_vertices, degenerate, 2, 1, 0, 1, 0, 2, false, 0},
      {"one flipped", kCubeVertices, flipped_one, 0, 0, 3, 1, 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int32_t> t = Flat(c.faces);
    const MeshReport r = Analyze(c.vertices, t);
    // The map-based count and the table's numbers are both checked: the table would expose a
    // mistake shared by Analyze and CountByMap. The volume is compared with the table alone,
    // because the count does not compute it.
    const MeshReport oracle = CountByMap(c.vertices, t);
    EXPECT_EQ(r.vertices, oracle.vertices);
    EXPECT_EQ(r.triangles, oracle.triangles);
    EXPECT_EQ(r.boundary_edges, oracle.boundary_edges);
    EXPECT_EQ(r.non_manifold_edges, oracle.non_manifold_edges);
    EXPECT_EQ(r.inconsistent_edges, oracle.inconsistent_edges);
    EXPECT_EQ(r.components, oracle.components);
    EXPECT_EQ(r.duplicate_faces, oracle.duplicate_faces);
    EXPECT_EQ(r.degenerate_faces, oracle.degenerate_faces);
    EXPECT_EQ(r.closed, oracle.closed);
    EXPECT_EQ(r.boundary_edges, c.boundary);
    EXPECT_EQ(r.non_manifold_edges, c.non_manifold);
    EXPECT_EQ(r.inconsistent_edges, c.inconsistent);
    EXPECT_EQ(r.components, c.components);
    EXPECT_EQ(r.duplicate_faces, c.duplicates);
    EXPECT_EQ(r.degenerate_faces, c.degenerates);
    EXPECT_EQ(r.closed, c.closed);
    EXPECT_EQ(r.volume, c.volume);
  }
}

TEST(MeshReport, ShippedMeshesAgreeWithAnIndependentCount) {
  for (const char* name : {"bunny.obj", "wt_teapot.obj"}) {
    SCOPED_TRACE(name);
    // The bare name is resolved against the working directory, so the test has to run where these
    // meshes are.
    const LoadedMesh m = LoadMesh(name);
    const MeshReport oracle = CountByMap(m.vertices, m.triangles);
    EXPECT_EQ(m.report.format, "obj");
    EXPECT_EQ(m.report.boundary_edges, oracle.boundary_edges);
    EXPECT_EQ(m.report.non_manifold_edges, oracle.non_manifold_edges);
    EXPECT_EQ(m.report.inconsistent_edges, oracle.inconsistent_edges);
    EXPECT_EQ(m.report.components, oracle.components);
    EXPECT_EQ(m.report.duplicate_faces, oracle.duplicate_faces);
    EXPECT_EQ(m.report.degenerate_faces, oracle.degenerate_faces);
    EXPECT_EQ(m.report.closed, oracle.closed);
    // A positive volume says that a closed shipped mesh is wound outward. An open one gives
    // nothing to check here.
    if (m.report.closed) {
      EXPECT_GT(m.report.volume, 0);
    }
  }
}

// --- the same model from every copy of an OBJ file's raw geometry ---

AnswerBytes ModelBytes(const LoadedMesh& m) {
  PQP_Model model;
  EXPECT_EQ(BuildModel(model, m.vertices.data(), m.vertices.size() / 3, m.triangles.data(), m.triangles.size() / 3),
            ResultCode::Ok);
  AnswerBytes bytes;
  WriteModel(bytes, model);
  return bytes;
}

TEST(MeshLoad, CopiesOfTheShippedMeshesBuildTheSameModelToTheBit) {
  ScratchDir dir;
  for (const char* name : {"bunny.obj", "wt_teapot.obj"}) {
    SCOPED_TRACE(name);
    const mesh::ObjModel obj(name, mesh::ObjReadMode::Raw);
    std::vector<double> v;
    for (const Vec3& p : obj.vertices) v.insert(v.end(), {p.x, p.y, p.z});
    Faces faces;
    // The raw faces count vertices from 1, while the writers above take indices from 0. Polygons
    // are kept whole here so that the OFF and PLY copies exercise the loader's own fanning.
    for (const auto& f : obj.face_vertices) {
      faces.emplace_back();
      for (std::int32_t c : f) faces.back().push_back(c - 1);
    }
    const Faces tris = Fan(faces);
    // Text copies carry every double; binary STL and float PLY the geometry rounded to float, beside
    // an OBJ copy of that rounding.
    std::vector<double> rounded;
    // Going to float and back gives the values a float format can hold. Printed with Num, they
    // reach the loader through text and should match the binary copies exactly.
    for (double c : v) rounded.push_back(static_cast<double>(static_cast<float>(c)));
    std::string obj_rounded;
    for (std::size_t i = 0; i < rounded.size(); i += 3)
      obj_rounded += "v " + Num(rounded[i]) + " " + Num(rounded[i + 1]) + " " + Num(rounded[i + 2]) + "\n";
    for (const auto& f : faces) {
      obj_rounded += "f";
      for (int c : f) obj_rounded += " " + std::to_string(c + 1);
      obj_rounded += "\n";
    }
    const AnswerBytes as_written = ModelBytes(LoadMesh(name));
    const AnswerBytes as_float = ModelBytes(LoadMesh(dir.Write("rounded.obj", obj_rounded)));
    // The ASCII STL copy is held to the unrounded model although it has lost shared vertices and
    // polygons: it still carries full doubles for the same triangles in the same order. The
    // pointers refer to the two locals above, which outlive the array.
    const std::pair<std::string, const AnswerBytes*> copies[] = {
        {dir.Write("copy.off", Off(v, faces)), &as_written},
        {dir.Write("copy.ply", AsciiPly(v, faces)), &as_written},
        {dir.Write("copy_ascii.stl", AsciiStl(v, tris)), &as_written},
        {dir.Write("copy.stl", BinaryStl(v, tris)), &as_float},
        {dir.Write("copy_le.ply", BinaryPly(v, faces, false)), &as_float},
        {dir.Write("copy_be.ply", BinaryPly(v, faces, true)), &as_float},
    };
    for (const auto& [path, want] : copies) {
      SCOPED_TRACE(path);
      // The comparison is reduced to a bool so that a failure does not make gtest print two whole
      // models.
      EXPECT_TRUE(ModelBytes(LoadMesh(path)) == *want);
    }
    // The copy's model is the one the viewer's reader builds from the same raw geometry.
    AnswerBytes viewer;
    WriteModel(viewer, obj);
    EXPECT_TRUE(viewer == as_written);
  }
}


// --- large meshes, read and reported in blocks on threads ---

// A torus of nu × nv quads, each split in two, wound outward: closed, one component.
void Torus(int nu, int nv, std::vector<double>& v, Faces& tris) {
  const double kPi = 3.14159265358979323846;
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      const double u = 2 * kPi * i / nu;
      const double w = 2 * kPi * j / nv;
      v.insert(v.end(), {(3 + std::cos(w)) * std::cos(u), (3 + std::cos(w)) * std::sin(u), std::sin(w)});
    }
  // Wraps both directions, so the last row and column join the first and no seam is left open:
  // with nu = 200, at(200, j) equals at(0, j).
  const auto at = [&](int i, int j) { return ((i + nu) % nu) * nv + (j + nv) % nv; };
  for (int i = 0; i < nu; ++i)
    for (int j = 0; j < nv; ++j) {
      // The two halves of a quad run their common diagonal in opposite directions, as a consistent
      // winding requires.
      tris.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      tris.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
}

// The weld as a map of the coordinates' bits, in first-appearance order.
void WeldByMap(const LoadedMesh& soup, std::vector<Real>& vertices, std::vector<std::int32_t>& triangles) {
  std::map<std::vector<std::uint64_t>, std::int32_t> first;
  for (std::int32_t corner : soup.triangles) {
    std::vector<std::uint64_t> key(3);
    // Copies one vertex's three coordinates as 64-bit words, which requires Real to be eight bytes
    // wide. Unlike comparison by value, this keeps -0 and +0 apart.
    std::memcpy(key.data(), &soup.vertices[3 * static_cast<std::size_t>(corner)], 24);
    // The size is taken before the insertion, so new keys are numbered 0, 1, 2 in the order met,
    // and the vertex is appended only then. That keeps each number equal to its vertex's position
    // in the output.
    const auto [it, added] = first.emplace(key, static_cast<std::int32_t>(first.size()));
    if (added) vertices.insert(vertices.end(), soup.vertices.begin() + 3 * corner, soup.vertices.begin() + 3 * corner + 3);
    triangles.push_back(it->second);
  }
}

void ExpectSameReport(const MeshReport& a, const MeshReport& b) {
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.vertices, b.vertices);
  EXPECT_EQ(a.triangles, b.triangles);
  EXPECT_EQ(a.vertices_merged, b.vertices_merged);
  EXPECT_EQ(a.degenerate_faces, b.degenerate_faces);
  EXPECT_EQ(a.duplicate_faces, b.duplicate_faces);
  EXPECT_EQ(a.boundary_edges, b.boundary_edges);
  EXPECT_EQ(a.non_manifold_edges, b.non_manifold_edges);
  EXPECT_EQ(a.inconsistent_edges, b.inconsistent_edges);
  EXPECT_EQ(a.components, b.components);
  EXPECT_EQ(a.closed, b.closed);
  // Comparing the bytes demands the same rounding in the last bit and would also tell -0 from 0,
  // which shows that the volume's additions do not depend on the number of threads.
  EXPECT_EQ(std::memcmp(&a.volume, &b.volume, sizeof(Real)), 0) << a.volume << " vs " << b.volume;
}

// A torus of 80,000 triangles (many blocks of corners and of triangles), once clean and once
// damaged: its triangles shuffled, so that a vertex's uses and a duplicate's first copy lie in far
// blocks, some flipped, removed, repeated, collapsed to a repeated corner, plus corners at -0 and +0
// that must stay apart. Catches a weld or a report whose answer depends on how the blocks are shared
// out: every thread count gives the same vertices, triangles and report (the volume to the bit), and
// those agree with a weld by a map of the bits and an independent count.
TEST(MeshLoad, LargeMeshesAreTheSameAtEveryThreadCount) {
  ScratchDir dir;
  std::vector<double> v;
  Faces clean;
  // 200 * 200 quads, two triangles each, give 80,000 triangles over 40,000 vertices.
  Torus(200, 200, v, clean);
  Faces damaged = clean;
  std::uint32_t state = 987654321u;
  // Returns a repeatable number in 0..bound - 1. After the shift 24 bits are left, so a bound
  // above 16,777,216 could not be covered.
  const auto next = [&](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  // Shuffles from the back: position i is exchanged with a random one in 0..i, so an element that
  // has been placed is not moved again.
  for (std::size_t i = damaged.size() - 1; i > 0; --i) std::swap(damaged[i], damaged[next(static_cast<std::uint32_t>(i + 1))]);
  for (int k = 0; k < 40; ++k) std::swap(damaged[next(80000)][1], damaged[next(80000)][2]);
  for (int k = 0; k < 40; ++k) damaged.erase(damaged.begin() + next(80000));
  for (int k = 0; k < 40; ++k) damaged.push_back(damaged[next(80000)]);
  for (int k = 0; k < 40; ++k) damaged[next(80000)][2] = damaged[next(80000)][0];
  // Index of the first of the five vertices appended next. Three of them are the origin with
  // different signs of zero, and the other two are shared by the three new triangles. A weld by
  // value would fuse the origins and turn those triangles into duplicates. The clean file is
  // unaffected, since STL stores only corners that a face uses.
  const int zero = static_cast<int>(v.size() / 3);
  v.insert(v.end(), {0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 0.0, 0.0, -0.0, 9.0, 0.0, 0.0, 0.0, 9.0, 0.0});
  damaged.push_back({zero, zero + 3, zero + 4});
  damaged.push_back({zero + 1, zero + 3, zero + 4});
  damaged.push_back({zero + 2, zero + 4, zero + 3});

  const std::pair<const char*, const Faces*> meshes[] = {{"clean", &clean}, {"damaged", &damaged}};
  for (const auto& [name, faces] : meshes) {
    SCOPED_TRACE(name);
    const std::string path = dir.Write(std::string(name) + ".stl", BinaryStl(v, *faces));
    LoadOptions apart;
    apart.weld = false;
    apart.threads = 1;
    // The unwelded load on one thread is the reference from which the expected weld is built by
    // map, so it already contains the rounding to float.
    const LoadedMesh soup = LoadMesh(path, apart);
    ASSERT_EQ(soup.triangles.size(), 3 * faces->size());
    std::vector<Real> want_vertices;
    std::vector<std::int32_t> want_triangles;
    WeldByMap(soup, want_vertices, want_triangles);
    const MeshReport oracle = CountByMap(want_vertices, want_triangles);
    EXPECT_EQ(oracle.closed, faces == &clean);

    LoadOptions serial;
    serial.threads = 1;
    const LoadedMesh one = LoadMesh(path, serial);
    EXPECT_TRUE(one.vertices == want_vertices);
    EXPECT_TRUE(one.triangles == want_triangles);
    // The soup has one corner per triangle index, so what was merged is that number less the
    // distinct vertices.
    EXPECT_EQ(one.report.vertices_merged, soup.triangles.size() - want_vertices.size() / 3);
    EXPECT_EQ(one.report.boundary_edges, oracle.boundary_edges);
    EXPECT_EQ(one.report.non_manifold_edges, oracle.non_manifold_edges);
    EXPECT_EQ(one.report.inconsistent_edges, oracle.inconsistent_edges);
    EXPECT_EQ(one.report.components, oracle.components);
    EXPECT_EQ(one.report.duplicate_faces, oracle.duplicate_faces);
    EXPECT_EQ(one.report.degenerate_faces, oracle.degenerate_faces);
    EXPECT_EQ(one.report.closed, oracle.closed);
    if (one.report.closed) {
      // The enclosed volume as a sum in triangle order; the torus's is 2π² R r² = 6π², less the
      // flat facets' shortfall.
      const Vec3 o = {one.vertices[3 * one.triangles[0]], one.vertices[3 * one.triangles[0] + 1],
                      one.vertices[3 * one.triangles[0] + 2]};
      // Adds up six times the signed volume of the tetrahedron between each triangle and the first
      // corner of the mesh. Rounding depends on the order of addition and on that origin, so the
      // exact comparison below holds the report to this very sum.
      Real six = 0;
      for (std::size_t t = 0; t < one.triangles.size(); t += 3) {
        Vec3 c[3];
        for (int k = 0; k < 3; ++k) {
          const std::size_t i = 3 * static_cast<std::size_t>(one.triangles[t + k]);
          c[k] = Vec3{one.vertices[i], one.vertices[i + 1], one.vertices[i + 2]} - o;
        }
        six += c[0].x * (c[1].y * c[2].z - c[1].z * c[2].y) + c[0].y * (c[1].z * c[2].x - c[1].x * c[2].z) +
               c[0].z * (c[1].x * c[2].y - c[1].y * c[2].x);
      }
      EXPECT_EQ(one.report.volume, six / 6);
      // About 59.218. The tolerance covers the flat facets, and this check would catch an error
      // common to the report and the sum above.
      EXPECT_NEAR(one.report.volume, 6 * 3.14159265358979323846 * 3.14159265358979323846, 0.05);
    }
    // The welding outside LoadMesh, and the report of the soup, on every core.
    std::vector<Real> welded = soup.vertices;
    std::vector<std::int32_t> renumbered = soup.triangles;
    EXPECT_EQ(WeldVertices(welded, renumbered), one.report.vertices_merged);
    EXPECT_TRUE(welded == want_vertices);
    EXPECT_TRUE(renumbered == want_triangles);
    // Two and three threads divide the work differently, and 0 asks for every core.
    for (int threads : {2, 3, 0}) {
      SCOPED_TRACE(threads);
      LoadOptions options;
      options.threads = threads;
      const LoadedMesh many = LoadMesh(path, options);
      EXPECT_TRUE(many.vertices == one.vertices);
      EXPECT_TRUE(many.triangles == one.triangles);
      EXPECT_TRUE(many.face_of_triangle == one.face_of_triangle);
      ExpectSameReport(many.report, one.report);
      // The same options with welding off, so that reading and reporting are also compared across
      // thread counts without the weld in between.
      apart.threads = threads;
      const LoadedMesh many_soup = LoadMesh(path, apart);
      EXPECT_TRUE(many_soup.vertices == soup.vertices);
      EXPECT_TRUE(many_soup.triangles == soup.triangles);
      ExpectSameReport(many_soup.report, soup.report);
    }
  }
}

// A binary STL whose blocks of triangles share few corners among themselves (a soup of separate
// triangles, three new corners each, some of them repeated from triangles far back in the file):
// the welding that starts as each block is read runs out of room and does it over in a table of
// the firsts' size, and must give what a map of the bits gives, at every thread count.
TEST(MeshLoad, WeldingOfASoupOfSeparateTrianglesMatchesAMapAtEveryThreadCount) {
  ScratchDir dir;
  std::vector<double> v;
  Faces soup;
  const int triangles = 45000;  // five blocks of the reader's
  std::uint32_t state = 24680u;
  const auto next = [&](std::uint32_t bound) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  for (int t = 0; t < triangles; ++t) {
    std::vector<int> face;
    for (int k = 0; k < 3; ++k) {
      const int corners = static_cast<int>(v.size() / 3);
      // About one corner in five repeats an earlier one, picked from the whole file so far. The
      // first condition avoids asking for a random number below 0 when no corner exists yet.
      if (corners > 0 && next(5) == 0) {
        face.push_back(static_cast<int>(next(static_cast<std::uint32_t>(corners))));  // an earlier corner again
        continue;
      }
      // Coordinates of a coarse grid, so that many differ only in their low bits or their sign.
      const double x = 0.25 * static_cast<double>(t % 97) + (k == 1 ? 0.125 : 0.0);
      const double y = 0.5 * static_cast<double>(t / 97) - (k == 2 ? 0.0625 : 0.0);
      const double z = t % 11 == 0 ? -0.0 : 0.03125 * static_cast<double>(k);
      v.insert(v.end(), {x, y, z});
      face.push_back(corners);
    }
    soup.push_back(face);
  }
  const std::string path = dir.Write("soup.stl", BinaryStl(v, soup));
  LoadOptions apart;
  apart.weld = false;
  apart.threads = 1;
  const LoadedMesh corners = LoadMesh(path, apart);
  // Fatal, because the counts and comparisons below assume three corners for each triangle
  // written.
  ASSERT_EQ(corners.triangles.size(), 3u * triangles);
  std::vector<Real> want_vertices;
  std::vector<std::int32_t> want_triangles;
  WeldByMap(corners, want_vertices, want_triangles);
  // Separate enough that the blocks' firsts outnumber three in four triangles.
  ASSERT_GT(want_vertices.size() / 3, 3u * triangles / 4);
  // With four corners in five new, roughly 108,000 of the 135,000 are distinct, well inside both
  // bounds. The two checks guard the test's own premise should the generator or its constants be
  // changed.
  ASSERT_LT(want_vertices.size() / 3, 3u * triangles);  // and some corners do weld
  const MeshReport oracle = CountByMap(want_vertices, want_triangles);
  for (int threads : {1, 2, 3, 0}) {
    SCOPED_TRACE(threads);
    LoadOptions options;
    options.threads = threads;
    const LoadedMesh welded = LoadMesh(path, options);
    EXPECT_TRUE(welded.vertices == want_vertices);
    EXPECT_TRUE(welded.triangles == want_triangles);
    EXPECT_EQ(welded.report.vertices_merged, corners.triangles.size() - want_vertices.size() / 3);
    EXPECT_EQ(welded.report.boundary_edges, oracle.boundary_edges);
    EXPECT_EQ(welded.report.non_manifold_edges, oracle.non_manifold_edges);
    EXPECT_EQ(welded.report.inconsistent_edges, oracle.inconsistent_edges);
    EXPECT_EQ(welded.report.components, oracle.components);
    EXPECT_EQ(welded.report.duplicate_faces, oracle.duplicate_faces);
    EXPECT_EQ(welded.report.degenerate_faces, oracle.degenerate_faces);
  }
}

// A refusal inside a large file names the first bad place in the file at every thread count, not
// the first that some thread came to.
TEST(MeshLoad, LargeFilesNameTheirFirstFaultAtEveryThreadCount) {
  ScratchDir dir;
  std::vector<double> v;
  Faces tris;
  Torus(200, 200, v, tris);
  std::string stl = BinaryStl(v, tris);
  const float inf = std::numeric_limits<float>::infinity();
  // Float 7 of the nine is the y of the third corner. The three faults are planted out of file
  // order and far apart, so on several threads a later one may well be met before triangle 12345.
  for (std::size_t t : {70000u, 12345u, 50000u}) std::memcpy(&stl[84 + 50 * t + 12 + 4 * 7], &inf, 4);
  const std::string path = dir.Write("bad.stl", stl);
  for (int threads : {1, 2, 0}) {
    SCOPED_TRACE(threads);
    LoadOptions options;
    options.threads = threads;
    // The whole message is compared: the offset is 84 + 50 * 12345 + 12 = 617346, where that
    // triangle's corners start.
    EXPECT_EQ(Message(path, options), path + ": byte " + std::to_string(84 + 50 * 12345 + 12) +
                                          ": triangle 12345 has a coordinate that is not finite");
  }
  LoadOptions negative;
  // The file written for this case has no fault planted in it, so the refusal can come only from
  // the option.
  negative.threads = -1;
  EXPECT_EQ(Message(dir.Write("ok.stl", BinaryStl(v, tris)), negative),
            dir.Path("ok.stl") + ": threads = -1 is negative (0 means every core)");
}

}  // namespace
