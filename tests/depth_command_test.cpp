// proximity depth: the certified signed distance of two mesh files at a pose, as the library answers it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"
#include "scratch_dir.h"

namespace {

// A box [lo, hi] as an OFF file, its faces quads wound outward.
std::string BoxOff(double lx, double ly, double lz, double hx, double hy, double hz) {
  std::string s = "OFF\n8 6 0\n";
  for (int i = 0; i < 8; ++i)
    s += std::to_string((i & 1) ? hx : lx) + " " + std::to_string((i & 2) ? hy : ly) + " " +
         std::to_string((i & 4) ? hz : lz) + "\n";
  s += "4 0 4 6 2\n4 1 3 7 5\n4 0 1 5 4\n4 2 6 7 3\n4 0 2 3 1\n4 4 5 7 6\n";
  return s;
}

// The number after "key": in a JSON line.
double Field(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  EXPECT_NE(at, std::string::npos) << key << " in " << json;
  return at == std::string::npos ? 0 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

std::string Text(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 3;
  return json.substr(from, json.find_first_of(",}", from) - from);
}

}  // namespace

// Boxes pushed together by a slab of 0.125 along x, touching, and apart: the depth is the slab, the
// interval within the tolerance, and apart the distance command's distance, digit for digit.
TEST(ProximityDepth, SlabDepthAndApartDistanceAsTheLibraryAnswers) {
  const ScratchDir files;
  const std::string a = files.Write("a.off", BoxOff(0, 0, 0, 1, 1, 1));
  const std::string b = files.Write("b.off", BoxOff(0, 0.25, 0.25, 1, 0.75, 0.75));
  const RunResult slab = RunProximity({"depth", a, b, "--pos2", "0.875,0,0", "--tolerance", "1e-4", "--json"});
  ASSERT_EQ(slab.status, 0) << slab.err;
  EXPECT_EQ(Text(slab.out, "state"), "\"intersecting\"");
  const double lower = Field(slab.out, "lower"), upper = Field(slab.out, "upper");
  EXPECT_LE(lower, -0.125 + 1e-12);
  EXPECT_GE(upper, -0.125 - 1e-12);
  EXPECT_LE(upper - lower, 1e-4);
  EXPECT_EQ(Text(slab.out, "signed_distance"), Text(slab.out, "upper"));

  const RunResult apart = RunProximity({"depth", a, b, "--pos2", "1.5,0.1,0", "--tolerance", "1e-4", "--json"});
  const RunResult distance = RunProximity({"distance", a, b, "--pos2", "1.5,0.1,0", "--json"});
  ASSERT_EQ(apart.status, 0) << apart.err;
  ASSERT_EQ(distance.status, 0) << distance.err;
  EXPECT_EQ(Text(apart.out, "state"), "\"apart\"");
  EXPECT_EQ(Text(apart.out, "signed_distance"), Text(distance.out, "distance"));
  EXPECT_EQ(Text(apart.out, "lower"), Text(distance.out, "distance"));
}

// An open mesh is the library's refusal (status 1, the message naming the model and why); a missing
// or bad --tolerance is bad usage (status 2), before any file is read.
TEST(ProximityDepth, RefusesOpenMeshesAndAMissingOrBadTolerance) {
  const ScratchDir files;
  const std::string box = files.Write("box.off", BoxOff(0, 0, 0, 1, 1, 1));
  std::string open_text = BoxOff(0, 0, 0, 1, 1, 1);
  open_text.replace(open_text.find("8 6 0"), 5, "8 5 0");
  open_text.erase(open_text.rfind("4 4 5 7 6\n"));
  const std::string open = files.Write("open.off", open_text);
  const RunResult r = RunProximity({"depth", box, open, "--tolerance", "1e-3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("QueryPenetration(): the second model is refused: not closed: 4 boundary edges"),
            std::string::npos)
      << r.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"depth", box, box},
                                               {"depth", box, box, "--tolerance", "0"},
                                               {"depth", box, box, "--tolerance", "-1"},
                                               {"depth", box, box, "--tolerance", "nan"}}) {
    const RunResult bad = RunProximity(args);
    EXPECT_EQ(bad.status, 2) << args.size();
    EXPECT_NE(bad.err.find("tolerance"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
  }
}
