// Fuzz target: the OBJ reader on arbitrary bytes, written to a temporary file and read by name as the
// viewer and the command-line program read their meshes, in both reading modes. An ObjError is an
// accepted answer; anything else that escapes, a sanitizer report, or a model that breaks the reader's
// promises is a finding. A model it accepts is also queried against itself.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz_support.h"
#include "mesh/obj_model.h"
#include "stderr_capture.h"
#include "test_math.h"

using namespace pqp;
using pqp::mesh::ObjError;
using pqp::mesh::ObjModel;
using pqp::mesh::ObjReadMode;

namespace {

// Small models are queried too; large ones would only slow the run down with all-touching pairs.
constexpr int kMaxQueriedTris = 64;

std::string temp_path;
int temp_fd = -1;

void RemoveTempFile() {
  if (!temp_path.empty()) unlink(temp_path.c_str());
}

void WriteTempFile(const std::uint8_t* data, std::size_t size) {
  if (temp_fd < 0) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/pqp_fuzz_obj_XXXXXX";
    temp_fd = mkstemp(pattern.data());
    FUZZ_CHECK(temp_fd >= 0, "cannot create a temporary file");
    temp_path = pattern;
    std::atexit(RemoveTempFile);
  }
  FUZZ_CHECK(ftruncate(temp_fd, 0) == 0, "ftruncate");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(temp_fd, data + done, size - done, static_cast<off_t>(done));
    FUZZ_CHECK(n > 0, "pwrite");
    done += static_cast<std::size_t>(n);
  }
}

void CheckAccepted(ObjModel& mesh) {
  const int vertex_count = static_cast<int>(mesh.vertices.size());
  FUZZ_CHECK(vertex_count > 0, "accepted a file with no vertices");
  FUZZ_CHECK(mesh.face_vertices.size() == mesh.face_normals.size(), "face lists differ in length");
  for (std::size_t k = 0; k < mesh.face_vertices.size(); ++k) {
    const auto& face = mesh.face_vertices[k];
    FUZZ_CHECK(face.size() >= 3, "accepted a face with " + std::to_string(face.size()) + " indices");
    FUZZ_CHECK(mesh.face_normals[k].size() == face.size(), "normal list length of face " + std::to_string(k));
    for (std::int32_t index : face) FUZZ_CHECK(index >= 1 && index <= vertex_count, "index " + std::to_string(index));
  }

  const int faces = static_cast<int>(mesh.face_vertices.size());
  if (faces == 0) {
    // Vertices and no faces: EndModel refuses an empty model, and so must every query.
    FUZZ_CHECK(mesh.state != ModelState::Built, "a model without faces is Built");
    return;
  }
  std::vector<Tri> expected;
  for (int k = 0; k < faces; ++k) {
    const auto& f = mesh.face_vertices[k];
    expected.push_back(Tri{{mesh.vertices[f[0] - 1], mesh.vertices[f[1] - 1], mesh.vertices[f[2] - 1]}, k});
  }
  fuzz::CheckBuilt(mesh, expected);

  if (faces > kMaxQueriedTris) return;
  PQP_CollideResult contacts;
  FUZZ_CHECK(QueryCollision(contacts, kIdentity, {0, 0, 0}, mesh, kIdentity, {0, 0, 0}, mesh) == ResultCode::Ok,
             "QueryCollision");
  PQP_DistanceReport report;
  const Mat3 turn = {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  FUZZ_CHECK(QueryDistance(report, kIdentity, {0, 0, 0}, mesh, turn, {1, 0, 0}, mesh, 0, 0) == ResultCode::Ok,
             "QueryDistance");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WriteTempFile(data, size);
  for (ObjReadMode mode : {ObjReadMode::Placed, ObjReadMode::Raw}) {
    try {
      StderrCapture quiet;  // the library's own messages (an empty model) are not findings
      ObjModel mesh(temp_path.c_str(), mode);
      quiet.Take();
      CheckAccepted(mesh);
    } catch (const ObjError& e) {
      const std::string what = e.what();
      FUZZ_CHECK(what.rfind(temp_path, 0) == 0, "the message does not name the file: " + what);
      FUZZ_CHECK(what.find('\n') == std::string::npos, "the message is not one line: " + what);
    }
  }
  return 0;
}
