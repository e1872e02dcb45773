// OFF (Object File Format): a keyword line ("OFF", or with the prefixes C, N, ST for colours,
// normals and texture coordinates), the counts, a line per vertex and a line per face. What follows
// the three coordinates of a vertex or the indices of a face on its line (colours, normals) is
// skipped; '#' comments anywhere.
#include <string>
#include <vector>

#include "readers.h"

namespace pqp::mesh::detail {

LoadedMesh ReadOff(const std::string& path, const std::string& bytes) {
  TextCursor in(path, bytes.data(), bytes.data() + bytes.size(), true);
  const std::string_view keyword = in.Word();
  const std::size_t keyword_line = in.line();
  if (keyword.size() < 3 || keyword.substr(keyword.size() - 3) != "OFF") {
    FailAtLine(path, keyword_line, "not an OFF file: the first word is \"" + std::string(keyword) + "\"");
  }
  const std::string_view prefix = keyword.substr(0, keyword.size() - 3);
  // Prefixes add per-vertex data after the coordinates, which the rest-of-line skip handles; a
  // fourth (homogeneous) coordinate or a dimension other than 3 changes what the coordinates are.
  for (std::size_t i = 0; i < prefix.size();) {
    if (prefix.compare(i, 2, "ST") == 0) {
      i += 2;
    } else if (prefix[i] == 'C' || prefix[i] == 'N') {
      ++i;
    } else {
      FailAtLine(path, keyword_line, "\"" + std::string(keyword) + "\" is not read: only 3D OFF files (OFF, COFF, "
                                     "NOFF, CNOFF, STOFF and their mixes)");
    }
  }
  // The counts may follow on the keyword's line; a word there is "BINARY", which is not read.
  if (in.MoreOnLine()) {
    const char c = *in.position();
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      FailAtLine(path, keyword_line, "\"" + std::string(keyword) + " " + std::string(in.Word()) +
                                         "\" is not read: only text OFF files");
    }
  }
  const std::int64_t limit = static_cast<std::int64_t>(kMaxVertices);
  const auto nv = static_cast<std::size_t>(in.Integer("vertex count", 0, limit));
  const auto nf = static_cast<std::size_t>(in.Integer("face count", 0, limit));
  in.SkipLine();  // the edge count, which nothing needs

  LoadedMesh mesh;
  mesh.report.format = "off";
  // A vertex line takes six bytes at least ("0 0 0\n"), so a count beyond that is refused before any
  // allocation it would ask for.
  if (nv > in.remaining() / 6 + 1) {
    Fail(path, "the header says " + std::to_string(nv) + " vertices, more than " + std::to_string(bytes.size()) +
                   " bytes can hold");
  }
  if (nf > in.remaining() / 2 + 1) {
    Fail(path, "the header says " + std::to_string(nf) + " faces, more than " + std::to_string(bytes.size()) +
                   " bytes can hold");
  }
  mesh.vertices.reserve(3 * nv);
  for (std::size_t v = 0; v < nv; ++v) {
    const std::string what = "vertex " + std::to_string(v);
    for (int k = 0; k < 3; ++k) mesh.vertices.push_back(in.Number(what));
    in.SkipLine();
  }
  mesh.triangles.reserve(3 * nf);
  mesh.face_of_triangle.reserve(nf);
  std::vector<std::int32_t> corners;
  const auto last = static_cast<std::int64_t>(nv) - 1;
  for (std::size_t f = 0; f < nf; ++f) {
    const std::string what = "face " + std::to_string(f);
    const std::int64_t k = in.Integer(what + " corner count", 0, limit);
    const std::size_t line = in.line();
    if (static_cast<std::size_t>(k) > in.remaining()) {
      FailAtLine(path, line, what + ": " + std::to_string(k) + " corners are more than the rest of the file holds");
    }
    corners.clear();
    for (std::int64_t i = 0; i < k; ++i) {
      if (nv == 0) FailAtLine(path, in.line(), what + ": an index, but the file has no vertices");
      corners.push_back(static_cast<std::int32_t>(in.Integer(what + " index", 0, last)));
    }
    if (!AppendFan(mesh, corners.data(), corners.size(), f)) {
      FailAtLine(path, line, what + " has " + std::to_string(k) + " corners; a face needs three at least");
    }
    in.SkipLine();  // a colour, if any
  }
  return mesh;
}

}  // namespace pqp::mesh::detail
