// pqp_bench_scenes DIR: writes the refined meshes of the benchmark's scenes to DIR as OBJ files
// (bunny_refinedL.obj and wt_teapot_refinedL.obj, L = 1 to 3) and prints, as a shell script to run
// from data/, the `proximity` command that answers each query case of the benchmark. Its answer is
// the case's: pairs or distance, and the cold query's bv_tests and tri_tests (add --repeat 2 for a
// warm case's, seeded by the same pose).
#include <cstdio>
#include <exception>
#include <string>

#include "bench_scenes.h"
#include "scenes.h"
#include "viewer_state.h"

using namespace pqp;

namespace {

std::string Number(pqp::Real r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", r);
  return text;
}

std::string Numbers(const Vec3& v) { return Number(v.x) + "," + Number(v.y) + "," + Number(v.z); }

std::string Numbers(const Mat3& R) {
  std::string out;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out += (out.empty() ? "" : ",") + Number(R[i][j]);
  return out;
}

// The viewer's state after `tick` idle ticks, as the command line takes it: its spins and positions.
std::string ViewerPoseArguments(int tick) {
  ResetViewerState();
  animating = true;
  request_redisplay = nullptr;
  for (int t = 0; t < tick; ++t) OnIdle();
  const std::string args = "--spin1 " + Number(first_spin) + " --pos1 " + Numbers(first_pos) + " --spin2 " +
                           Number(second_spin) + " --pos2 " + Numbers(second_pos);
  ResetViewerState();
  return args;
}

std::string MeshFile(const std::string& dir, const char* mesh, int level) {
  return dir + "/" + mesh + "_refined" + std::to_string(level) + ".obj";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pqp_bench_scenes DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    for (int level = 1; level <= 3; ++level) {
      WriteRawObj(Subdivide(MeshTriangles(*LoadShippedMesh("bunny.obj")), level), MeshFile(dir, "bunny", level));
      WriteRawObj(Subdivide(MeshTriangles(*LoadShippedMesh("wt_teapot.obj")), level),
                  MeshFile(dir, "wt_teapot", level));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pqp_bench_scenes: %s\n", e.what());
    return 1;
  }

  // Shell variables keep the commands short: the two files of each level, then the rotations of the
  // general poses, which differ only in the second mesh's position.
  std::printf("# From data/: the meshes of each refinement level, the rotations of the general poses.\n");
  std::printf("L0=\"bunny.obj wt_teapot.obj\"\n");
  for (int level = 1; level <= 3; ++level)
    std::printf("L%d=\"%s %s --raw\"\n", level, MeshFile(dir, "bunny", level).c_str(),
                MeshFile(dir, "wt_teapot", level).c_str());
  const PosePair general = RefinedPose(0);
  std::printf("R1=%s\nR2=%s\n", Numbers(general.R1).c_str(), Numbers(general.R2).c_str());
  for (int s = 0; s < kBenchSceneCount; ++s) {
    const BenchSceneDescription scene = DescribeBenchScene(s);
    for (const BenchPoseDescription& pose : scene.pose_descriptions) {
      const std::string args =
          "$L" + std::to_string(scene.level) + " " +
          (pose.tick >= 0 ? ViewerPoseArguments(pose.tick)
                          : "--rot1 $R1 --rot2 $R2 --pos2 " + Numbers(RefinedPose(pose.separation).T2));
      std::printf("# %s/%s\n", scene.name.c_str(), pose.name.c_str());
      if (pose.collide) std::printf("proximity collide %s\n", args.c_str());
      if (pose.distance) std::printf("proximity distance %s\n", args.c_str());
    }
  }
  return 0;
}
