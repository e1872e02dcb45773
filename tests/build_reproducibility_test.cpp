// The built model, bit for bit: a hash over every field of tri_array and bv_array of fixed inputs,
// compared with values recorded once.
//
// The recorded values come from the straightforward build that the invariant tests (build_test,
// bv_test: containment, numbering, links, permutation of ids) and the unit tests of the fit and the
// eigen solver verify. Any change to the build that is meant only to make it faster must reproduce
// them exactly: a reordered sum, a fused loop that compares against a value one step too early or
// late, or a different exchange in the partition moves at least one bit of some BV or the order of
// tri_array, and the hash no longer matches. A hash that differs here is a changed model, not a
// tolerance to widen: find the change in the arithmetic instead of re-recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "answer_bytes.h"
#include "bit_hash.h"
#include "build.h"
#include "eigen.h"
#include "scenes.h"
#include "stderr_capture.h"

using namespace pqp;
using pqp::detail::JacobiEigen;
using pqp::detail::JacobiEigenBatchIn;
using pqp::detail::LaneCopies;
using pqp::detail::LaneCopy;
using pqp::detail::NameOf;
using pqp::detail::JacobiEigenPair;

namespace {

std::uint64_t HashModel(const PQP_Model& model) {
  BitHash h;
  WriteModel(h, model);
  return h.value();
}

std::vector<TriCorners> Bunny() { return MeshTriangles(*LoadShippedMesh("bunny.obj")); }

std::vector<TriCorners> Soup(unsigned seed, int n) {
  std::mt19937 rng(seed);
  return RandomSoup(rng, n, 2.0, {0.25, -1, 3});
}

// Every corner in one plane, rotated out of the coordinate planes: radius 0 on many nodes.
std::vector<TriCorners> FlatSoup(unsigned seed, int n) {
  std::vector<TriCorners> tris = Soup(seed, n);
  for (TriCorners& t : tris)
    for (Vec3& p : t.p) p.z = 0.5;
  return tris;
}

// One triangle repeated: centroids never separate, so every run is halved in its present order.
std::vector<TriCorners> Copies(int n) {
  return std::vector<TriCorners>(n, TriCorners{{{0.5, 1, -2}, {1.5, 0.25, 1}, {-1, 2, 0.75}}});
}

// A random soup with one NaN corner: the eigen solver gives up on every node above it.
std::vector<TriCorners> SoupWithNaN(unsigned seed, int n) {
  std::vector<TriCorners> tris = Soup(seed, n);
  tris[n / 3].p[1].y = std::numeric_limits<Real>::quiet_NaN();
  return tris;
}

struct ReproCase {
  const char* name;
  std::vector<TriCorners> (*make)();
  std::uint64_t expected;
};

const ReproCase kReproCases[] = {
    {"bunny", [] { return Bunny(); }, 0x5680d3417c8db69cULL},
    {"teapot", [] { return MeshTriangles(*LoadShippedMesh("wt_teapot.obj")); }, 0xe25075397e0bb7e2ULL},
    {"bunny refined once", [] { return Subdivide(Bunny(), 1); }, 0x014b30ac86321c40ULL},
    {"bunny refined twice", [] { return Subdivide(Bunny(), 2); }, 0xd6e0be8e311e54edULL},
    {"bunny refined three times", [] { return Subdivide(Bunny(), 3); }, 0xbad181fc9f12af58ULL},
    {"soup of 1", [] { return Soup(1, 1); }, 0xf60efd86772de432ULL},
    {"soup of 2", [] { return Soup(2, 2); }, 0xf3545f0e8c61cef2ULL},
    {"soup of 3", [] { return Soup(3, 3); }, 0xe5cd902ea9067efaULL},
    {"soup of 17", [] { return Soup(4, 17); }, 0xaa59b32cb8df2da2ULL},
    {"soup of 250", [] { return Soup(5, 250); }, 0xec5d1d2012b258d8ULL},
    {"soup of 4000", [] { return Soup(6, 4000); }, 0x1582fd462a68bbf5ULL},
    {"grid soup of 300", [] { return GridSoup(7, 300, 3); }, 0xb901b6c07d21e395ULL},
    {"flat soup of 500", [] { return FlatSoup(8, 500); }, 0x3b974ef542164db6ULL},
    {"copies of one triangle", [] { return Copies(37); }, 0x433731abb86a9448ULL},
    {"soup with a NaN corner", [] { return SoupWithNaN(9, 120); }, 0xc3be14f4fd01e7a5ULL},
};

std::string Hex(std::uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llxULL", static_cast<unsigned long long>(v));
  return text;
}

TEST(BuildReproducibility, EveryBitOfTheBuiltModelIsAsRecorded) {
  for (const ReproCase& c : kReproCases) {
    SCOPED_TRACE(c.name);
    const std::vector<TriCorners> tris = c.make();
    StderrCapture capture;  // the NaN case makes the eigen solver complain
    const std::unique_ptr<PQP_Model> model = ModelFromTriangles(tris);
    capture.Take();
    ASSERT_EQ(model->state, ModelState::Built);
    EXPECT_EQ(Hex(HashModel(*model)), Hex(c.expected));
  }
}

// The same triangles give the same model however often they are built, also into a model that was
// built before: nothing of an earlier build leaks into the next one.
TEST(BuildReproducibility, RebuildingGivesTheSameBits) {
  const std::vector<TriCorners> tris = Soup(10, 900);
  const std::uint64_t first = HashModel(*ModelFromTriangles(tris));
  PQP_Model model;
  for (int round = 0; round < 2; ++round) {
    StderrCapture capture;
    model.BeginModel();
    capture.Take();
    AddTriangles(model, tris);
    ASSERT_EQ(model.EndModel(), ResultCode::Ok);
    EXPECT_EQ(Hex(HashModel(model)), Hex(first)) << "round " << round;
  }
}

// The eigen solver on its own, every output bit: the build keeps only two of its columns and the
// ranking of its eigenvalues, so a change in the third column, in an eigenvalue's last bit or in the
// spent working storage would slip through the model hashes. The inputs cover each of its branches:
// general and rank-deficient scatters (as from one triangle's three corners), repeated eigenvalues,
// off-diagonal elements negligible against the diagonal, mixed scales, and NaN (outputs unwritten).
// The random numbers of one matrix are drawn one statement at a time, the last element first, which
// is the order the recorded values come from: drawn as the arguments of one call, they would come in
// whatever order the compiler evaluates arguments (GCC and Clang differ), and so would the inputs.
struct EigenFamily {
  const char* name;
  Mat3 (*make)(std::mt19937& rng);
  std::uint64_t expected;
};

Mat3 SymmetricFrom(Real a00, Real a01, Real a02, Real a11, Real a12, Real a22) {
  return Mat3{{{a00, a01, a02}, {a01, a11, a12}, {a02, a12, a22}}};
}

Mat3 TriangleScatter(std::mt19937& rng) {
  std::uniform_real_distribution<Real> u(-1, 1);
  Vec3 p[3];
  for (Vec3& c : p) c = Vec3{u(rng), u(rng), u(rng)};
  Real S[3] = {0, 0, 0};
  Real P[3][3] = {};
  for (const Vec3& c : p)
    for (int i = 0; i < 3; ++i) {
      S[i] += c[i];
      for (int j = i; j < 3; ++j) P[i][j] += c[i] * c[j];
    }
  return SymmetricFrom(P[0][0] - S[0] * S[0] / 3, P[0][1] - S[0] * S[1] / 3, P[0][2] - S[0] * S[2] / 3,
                       P[1][1] - S[1] * S[1] / 3, P[1][2] - S[1] * S[2] / 3, P[2][2] - S[2] * S[2] / 3);
}

const EigenFamily kEigenFamilies[] = {
    {"uniform",
     [](std::mt19937& rng) {
       std::uniform_real_distribution<Real> u(-10, 10);
       const Real a22 = u(rng), a12 = u(rng), a11 = u(rng), a02 = u(rng), a01 = u(rng), a00 = u(rng);
       return SymmetricFrom(a00, a01, a02, a11, a12, a22);
     },
     0xce38a538e3798153ULL},
    {"scatter of one triangle", TriangleScatter, 0xa815c924bbd956a1ULL},
    {"repeated eigenvalue",
     [](std::mt19937& rng) {
       std::uniform_int_distribution<int> k(-4, 4);
       const Real a = k(rng), b = k(rng);
       return SymmetricFrom(a, b, b, a, b, a);
     },
     0x92c35e038b7e063fULL},
    {"negligible off-diagonal",
     [](std::mt19937& rng) {
       std::uniform_real_distribution<Real> u(-1, 1);
       const Real a22 = u(rng), a12 = 1e-12 * u(rng), a11 = 3e8 * u(rng), a02 = 1e-7 * u(rng), a01 = 1e-9 * u(rng),
                  a00 = 1e8 * u(rng);
       return SymmetricFrom(a00, a01, a02, a11, a12, a22);
     },
     0xd75867f93068ad96ULL},
    {"mixed scales",
     [](std::mt19937& rng) {
       std::uniform_real_distribution<Real> u(-1, 1);
       std::uniform_int_distribution<int> e(-30, 30);
       auto x = [&] {
         const int exponent = e(rng);
         return std::ldexp(u(rng), exponent);
       };
       const Real a22 = x(), a12 = x(), a11 = x(), a02 = x(), a01 = x(), a00 = x();
       return SymmetricFrom(a00, a01, a02, a11, a12, a22);
     },
     0xc6921eef287c0275ULL},
    {"NaN above the diagonal",
     [](std::mt19937& rng) {
       Mat3 A = TriangleScatter(rng);
       A[0][1 + static_cast<int>(rng() % 2)] = std::numeric_limits<Real>::quiet_NaN();
       return A;
     },
     0xe4d5d2cedef8c409ULL},
};

TEST(BuildReproducibility, EveryBitOfTheEigenSolverIsAsRecorded) {
  for (const EigenFamily& f : kEigenFamilies) {
    SCOPED_TRACE(f.name);
    std::mt19937 rng(31);
    BitHash h;
    StderrCapture capture;  // the NaN family gives up every time
    for (int i = 0; i < 3000; ++i) {
      Mat3 A = f.make(rng);
      Mat3 V;
      Real d[3];
      std::memset(&V, 0x5a, sizeof V);
      std::memset(d, 0x5a, sizeof d);
      h.Add(static_cast<std::int32_t>(JacobiEigen(V, d, A)));
      h.Add(V);
      for (Real x : d) h.Add(x);
      h.Add(A);
    }
    capture.Take();
    EXPECT_EQ(Hex(h.value()), Hex(f.expected));
  }
}

// Two solves done together give each exactly what it gives alone, also when one of them converges
// sweeps before the other or never does.
TEST(BuildReproducibility, PairedEigenSolvesMatchSingleSolves) {
  std::vector<Mat3> inputs;
  for (const EigenFamily& f : kEigenFamilies) {
    std::mt19937 rng(37);
    for (int i = 0; i < 400; ++i) inputs.push_back(f.make(rng));
  }
  std::mt19937 shuffle(43);
  std::shuffle(inputs.begin(), inputs.end(), shuffle);  // pairs across families, NaN with finite
  StderrCapture capture;
  std::size_t single_failures = 0;
  for (std::size_t i = 0; i + 1 < inputs.size(); i += 2) {
    SCOPED_TRACE(i);
    Mat3 A[2] = {inputs[i], inputs[i + 1]};
    Mat3 V[2];
    Real d[2][3];
    bool ok[2];
    for (int j = 0; j < 2; ++j) {
      std::memset(&V[j], 0x5a, sizeof V[j]);
      std::memset(d[j], 0x5a, sizeof d[j]);
      ok[j] = JacobiEigen(V[j], d[j], A[j]);
      if (!ok[j]) ++single_failures;
    }
    Mat3 PA[2] = {inputs[i], inputs[i + 1]};
    Mat3 PV[2];
    Real pd[2][3];
    bool pok[2];
    for (int j = 0; j < 2; ++j) {
      std::memset(&PV[j], 0x5a, sizeof PV[j]);
      std::memset(pd[j], 0x5a, sizeof pd[j]);
    }
    JacobiEigenPair(PV[0], pd[0], PA[0], pok[0], PV[1], pd[1], PA[1], pok[1]);
    for (int j = 0; j < 2; ++j) {
      ASSERT_EQ(pok[j], ok[j]);
      ASSERT_EQ(std::memcmp(&PV[j], &V[j], sizeof(Mat3)), 0);
      ASSERT_EQ(std::memcmp(pd[j], d[j], sizeof pd[j]), 0);
      ASSERT_EQ(std::memcmp(&PA[j], &A[j], sizeof(Mat3)), 0);
    }
  }
  const std::string messages = capture.Take();
  // One message per failed solve, paired or not.
  const std::string message = "eigen: too many iterations in Jacobi transform.\n";
  EXPECT_GT(single_failures, 0u);
  std::size_t count = 0;
  for (std::size_t at = messages.find(message); at != std::string::npos; at = messages.find(message, at + 1)) ++count;
  EXPECT_EQ(count, 2 * single_failures);
}

void ExpectBatchesMatchSingleSolves(const std::vector<Mat3>& inputs, LaneCopy copy);

// A batch of one to four solves, as the build runs the frames of two siblings' children, gives each
// solve exactly what it gives alone, in whichever lane it sits, whether its lane partners converge
// sooner, later or never: in the SSE2 lanes, and in AVX's where the CPU has them.
TEST(BuildReproducibility, BatchedEigenSolvesMatchSingleSolves) {
  std::vector<Mat3> inputs;
  for (const EigenFamily& f : kEigenFamilies) {
    std::mt19937 rng(41);
    for (int i = 0; i < 300; ++i) inputs.push_back(f.make(rng));
  }
  std::mt19937 shuffle(47);
  std::shuffle(inputs.begin(), inputs.end(), shuffle);
  for (const LaneCopy copy : LaneCopies()) {
    SCOPED_TRACE(NameOf(copy));
    ExpectBatchesMatchSingleSolves(inputs, copy);
  }
}

void ExpectBatchesMatchSingleSolves(const std::vector<Mat3>& inputs, LaneCopy copy) {
  StderrCapture capture;
  std::size_t single_failures = 0;
  std::size_t at = 0;
  for (int round = 0; at + 4 <= inputs.size(); ++round) {
    const int count = 1 + round % 4;
    SCOPED_TRACE(at);
    Mat3 A[4], V[4], BA[4], BV_[4];
    Real d[4][3], bd[4][3];
    bool ok[4], bok[4];
    Mat3* A_of[4];
    Mat3* V_of[4];
    Real* d_of[4];
    for (int j = 0; j < count; ++j) {
      A[j] = BA[j] = inputs[at + j];
      std::memset(&V[j], 0x5a, sizeof V[j]);
      std::memset(&BV_[j], 0x5a, sizeof BV_[j]);
      std::memset(d[j], 0x5a, sizeof d[j]);
      std::memset(bd[j], 0x5a, sizeof bd[j]);
      ok[j] = JacobiEigen(V[j], d[j], A[j]);
      if (!ok[j]) ++single_failures;
      A_of[j] = &BA[j];
      V_of[j] = &BV_[j];
      d_of[j] = bd[j];
    }
    JacobiEigenBatchIn(copy, count, A_of, V_of, d_of, bok);
    for (int j = 0; j < count; ++j) {
      ASSERT_EQ(bok[j], ok[j]) << "solve " << j << " of " << count;
      ASSERT_EQ(std::memcmp(&BV_[j], &V[j], sizeof(Mat3)), 0) << "solve " << j << " of " << count;
      ASSERT_EQ(std::memcmp(bd[j], d[j], sizeof d[j]), 0) << "solve " << j << " of " << count;
      ASSERT_EQ(std::memcmp(&BA[j], &A[j], sizeof(Mat3)), 0) << "solve " << j << " of " << count;
    }
    at += count;
  }
  const std::string messages = capture.Take();
  const std::string message = "eigen: too many iterations in Jacobi transform.\n";
  EXPECT_GT(single_failures, 0u);
  std::size_t count = 0;
  for (std::size_t pos = messages.find(message); pos != std::string::npos; pos = messages.find(message, pos + 1))
    ++count;
  EXPECT_EQ(count, 2 * single_failures);
}

}  // namespace
