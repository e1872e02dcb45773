// Fuzz target: arbitrary sequences of BeginModel, AddTri, EndModel and both queries on two models, and
// of AddPair and SizeTo on a reused collision result, each call checked against the model's state
// table: its result code, the state and counts it leaves, the message it writes, and what a refused
// query must leave untouched.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "answer_bytes.h"
#include "fuzz_support.h"
#include "stderr_capture.h"

using namespace pqp;

namespace {

// Bounds the calls made for one input; a session ends sooner when the bytes run out.
constexpr int kMaxCalls = 64;
constexpr int kMaxTrisPerModel = 80;

// These four texts are compared byte for byte with the captured stderr, line breaks included, so a
// change to the library's wording must be repeated here.
const char kBeginWarning[] =
    "PQP Warning! Called BeginModel() on a PQP_Model that \nwas not empty. This model was cleared and "
    "previous\ntriangle additions were lost.\n";
const char kAddTriWarning[] =
    "PQP Warning! Called AddTri() on PQP_Model \nobject that was already ended. AddTri() was\nignored.  "
    "Must do a BeginModel() to clear the\nmodel for addition of new triangles\n";
const char kEndWarning[] =
    "PQP Warning! Called EndModel() on PQP_Model \nobject that was already ended. EndModel() was\n"
    "ignored.  Must do a BeginModel() to clear the\nmodel for addition of new triangles\n";
const char kNoTriangles[] = "PQP Error! EndModel() called on model with no triangles\n";

// What the model should be, followed call by call.
struct Expected {
  // The defaults describe a newly constructed PQP_Model: no triangles and no storage.
  ModelState state = ModelState::Fresh;
  std::vector<Tri> tris;  // added since the last BeginModel, in order
  int capacity = 0;
  int added_total = 0;  // bounds the work per input
};

int Code(ResultCode rc) { return static_cast<int>(rc); }

// said is what the call wrote to stderr; an empty want_said demands silence.
void ExpectCall(const char* call, ResultCode got, ResultCode want, const std::string& said,
                const std::string& want_said) {
  FUZZ_CHECK(got == want,
             std::string(call) + " returned " + std::to_string(Code(got)) + ", expected " + std::to_string(Code(want)));
  FUZZ_CHECK(said == want_said, std::string(call) + " wrote \"" + said + "\"");
}

void CheckCounts(const PQP_Model& m, const Expected& e) {
  FUZZ_CHECK(m.state == e.state, "state " + std::to_string(static_cast<int>(m.state)));
  if (e.state == ModelState::Built) return;  // checked in full by CheckBuilt after EndModel
  FUZZ_CHECK(m.tri_count == static_cast<int>(e.tris.size()), "tri_count " + std::to_string(m.tri_count));
  FUZZ_CHECK(m.tri_capacity == e.capacity, "tri_capacity " + std::to_string(m.tri_capacity));
  // A Fresh model has no triangles to compare, as the count check above has already required.
  if (e.state == ModelState::Adding)
    for (int i = 0; i < m.tri_count; ++i) {
      const Tri& t = m.tri_array[i];
      // Compared as bits, since == would take -0.0 for 0.
      FUZZ_CHECK(SameBits(t, e.tris[i]), "triangle " + std::to_string(i));
    }
}

// Every field of a result record, to prove that a refused call left it exactly as it was.
AnswerBytes Snapshot(const PQP_CollideResult& r) {
  AnswerBytes bytes;
  WriteCollision(bytes, r, ResultFields::Everything);
  return bytes;
}

AnswerBytes Snapshot(const PQP_DistanceReport& r) {
  AnswerBytes bytes;
  WriteDistance(bytes, r, ResultFields::Everything);
  return bytes;
}

// Runs random calls on two models, one collision result and one distance report, which are all
// reused for the whole input. Each model has an Expected that is advanced by the same rules as the
// model itself. An operation draws its arguments first, captures stderr around the library call,
// and then checks the outcome against the state from before the call.
class Session {
 public:
  explicit Session(FuzzedDataProvider& in) : in_(in) {}

  void Step() {
    switch (in_.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        Begin(PickModel());
        break;
      case 1:
        Add(PickModel());
        break;
      case 2:
        End(PickModel());
        break;
      case 3:
        // Both picks may give the same model, so a model is also queried against itself.
        Collide(PickModel(), PickModel());
        break;
      case 4:
        Distance(PickModel(), PickModel());
        break;
      case 5:
        AddPair();
        break;
      default:
        SizeTo();
        break;
    }
  }

 private:
  int PickModel() { return in_.ConsumeIntegralInRange<int>(0, 1); }

  void Begin(int k) {
    PQP_Model& m = model_[k];
    Expected& e = expected_[k];
    const int n = in_.ConsumeIntegral<int>();  // accepted and not used, whatever it is
    StderrCapture capture;
    const ResultCode rc = m.BeginModel(n);
    // Taken before e.state changes below. Outside Fresh the call warns and returns BuildOutOfOrder
    // but still clears the model, so the state expected afterwards is the same in both cases.
    const bool was_fresh = e.state == ModelState::Fresh;
    ExpectCall("BeginModel", rc, was_fresh ? ResultCode::Ok : ResultCode::BuildOutOfOrder, capture.Take(),
               was_fresh ? "" : kBeginWarning);
    e.state = ModelState::Adding;
    e.tris.clear();
    e.capacity = 8;
    CheckCounts(m, e);
    // A model that was built before must lose its bounding volumes along with its triangles.
    FUZZ_CHECK(m.bv_array == nullptr && m.bv_count == 0, "BeginModel kept a hierarchy");
  }

  void Add(int k) {
    PQP_Model& m = model_[k];
    Expected& e = expected_[k];
    // Counts attempts, refused ones included, and is not reset by Begin, so the limit holds for
    // the whole input however often the model is cleared.
    if (e.added_total >= kMaxTrisPerModel) return;
    ++e.added_total;
    const Vec3 p1 = fuzz::PickCorner(in_, corners_);
    const Vec3 p2 = fuzz::PickCorner(in_, corners_);
    const Vec3 p3 = fuzz::PickCorner(in_, corners_);
    const std::int32_t id = in_.ConsumeIntegral<std::int32_t>();  // ids are the caller's: any value
    StderrCapture capture;
    const ResultCode rc = m.AddTri(p1, p2, p3, id);
    if (e.state == ModelState::Built) {
      ExpectCall("AddTri", rc, ResultCode::BuildOutOfOrder, capture.Take(), kAddTriWarning);
      FUZZ_CHECK(m.state == ModelState::Built, "AddTri changed a built model");
      // built_ holds the triangles of the last successful EndModel, and a refused AddTri must not
      // add to them.
      FUZZ_CHECK(m.tri_count == static_cast<int>(built_[k].size()), "AddTri changed a built model");
      return;
    }
    ExpectCall("AddTri", rc, ResultCode::Ok, capture.Take(), "");
    // AddTri on a Fresh model starts it without a warning, with the same capacity that BeginModel
    // gives.
    if (e.state == ModelState::Fresh) {
      e.state = ModelState::Adding;
      e.capacity = 8;
    }
    // The array doubles only when it is full before the new triangle is stored: the ninth takes it
    // from 8 to 16, the 17th to 32. With at most 80 triangles it ends at 128 or less.
    if (static_cast<int>(e.tris.size()) == e.capacity) e.capacity *= 2;
    e.tris.push_back(Tri{{p1, p2, p3}, id});
    CheckCounts(m, e);
  }

  void End(int k) {
    PQP_Model& m = model_[k];
    Expected& e = expected_[k];
    StderrCapture capture;
    const ResultCode rc = m.EndModel();
    const std::string said = capture.Take();
    if (e.state == ModelState::Built) {
      ExpectCall("EndModel", rc, ResultCode::BuildOutOfOrder, said, kEndWarning);
      fuzz::CheckBuilt(m, built_[k]);
      return;
    }
    // The refusal changes nothing: e is left alone, so a Fresh model must still be Fresh and an
    // Adding one still Adding, ready for more triangles.
    if (e.tris.empty()) {
      ExpectCall("EndModel", rc, ResultCode::NoTriangles, said, kNoTriangles);
      CheckCounts(m, e);
      return;
    }
    // ExpectCall would demand one exact text, but a successful build may write the messages that
    // OnlyEigenMessages accepts, so code and output are checked apart.
    FUZZ_CHECK(rc == ResultCode::Ok, "EndModel returned " + std::to_string(Code(rc)));
    FUZZ_CHECK(fuzz::OnlyEigenMessages(said), "EndModel wrote \"" + said + "\"");
    FUZZ_CHECK(m.closest_tri == m.tri_array, "closest_tri is not the first triangle");
    e.state = ModelState::Built;
    // Kept as the reference for later calls that are refused because the model is already built.
    built_[k] = e.tris;
    fuzz::CheckBuilt(m, built_[k]);
  }

  bool BothBuilt(int a, int b) const {
    return expected_[a].state == ModelState::Built && expected_[b].state == ModelState::Built;
  }

  void Collide(int a, int b) {
    const fuzz::Pose p = fuzz::PickPose(in_);
    const fuzz::Pose q = fuzz::PickPose(in_);
    // contacts_ may still hold pairs from AddPair or an earlier query, and a refused query must
    // keep them.
    const AnswerBytes before = Snapshot(contacts_);
    StderrCapture capture;
    const ResultCode rc = QueryCollision(contacts_, p.R, p.T, model_[a], q.R, q.T, model_[b]);
    const std::string said = capture.Take();
    if (!BothBuilt(a, b)) {
      ExpectCall("QueryCollision", rc, ResultCode::ModelNotBuilt, said, "");
      FUZZ_CHECK(Snapshot(contacts_) == before, "a refused collision query changed its result");
      return;
    }
    ExpectCall("QueryCollision", rc, ResultCode::Ok, said, "");
    FUZZ_CHECK(contacts_.num_pairs <= contacts_.pair_capacity, "num_pairs");
    // Each pair of triangles is tested at most once per query, so two models of 80 triangles allow
    // 6400 tests. A counter carried over from earlier queries could exceed this.
    FUZZ_CHECK(contacts_.tri_tests <= model_[a].tri_count * model_[b].tri_count, "tri_tests");
  }

  void Distance(int a, int b) {
    const fuzz::Pose p = fuzz::PickPose(in_);
    const fuzz::Pose q = fuzz::PickPose(in_);
    const AnswerBytes before = Snapshot(report_);
    // closest_tri lives in the models and not in the report, so the snapshot does not cover it.
    const Tri* closest_a = model_[a].closest_tri;
    const Tri* closest_b = model_[b].closest_tri;
    StderrCapture capture;
    const ResultCode rc = QueryDistance(report_, p.R, p.T, model_[a], q.R, q.T, model_[b], 0, 0);
    const std::string said = capture.Take();
    if (!BothBuilt(a, b)) {
      ExpectCall("QueryDistance", rc, ResultCode::ModelNotBuilt, said, "");
      FUZZ_CHECK(Snapshot(report_) == before, "a refused distance query changed its report");
      FUZZ_CHECK(model_[a].closest_tri == closest_a && model_[b].closest_tri == closest_b,
                 "a refused distance query changed closest_tri");
      return;
    }
    ExpectCall("QueryDistance", rc, ResultCode::Ok, said, "");
    // After a successful query the pointer must lie within the model's own array, which is never
    // empty once built.
    for (int k : {a, b}) {
      const PQP_Model& m = model_[k];
      FUZZ_CHECK(m.closest_tri >= m.tri_array && m.closest_tri < m.tri_array + m.tri_count, "closest_tri");
    }
  }

  void AddPair() {
    // AddPair cannot reach this limit alone within 64 calls; a query between large models can.
    if (contacts_.num_pairs >= 4096) return;
    const int capacity = contacts_.pair_capacity;
    const int count = contacts_.num_pairs;
    const std::int32_t first = in_.ConsumeIntegral<std::int32_t>();
    const std::int32_t second = in_.ConsumeIntegral<std::int32_t>();
    contacts_.AddPair(first, second);
    FUZZ_CHECK(contacts_.num_pairs == count + 1, "AddPair count");
    // Growth happens only when the array is full: from empty the capacity goes 0, 8, 24, 56.
    FUZZ_CHECK(contacts_.pair_capacity == (count < capacity ? capacity : 2 * capacity + 8), "AddPair growth");
    FUZZ_CHECK(contacts_.pairs[count].first_id == first && contacts_.pairs[count].second_id == second,
               "AddPair stored");
  }

  void SizeTo() {
    const int count = contacts_.num_pairs;
    // Covers negative sizes, sizes below the count, the count itself and room to spare. With 3
    // pairs the range is -2 to 19, where -2 to 2 must be refused and 3 is accepted.
    const int n = in_.ConsumeIntegralInRange<int>(-2, count + 16);
    const AnswerBytes before = Snapshot(contacts_);
    // A copy, because SizeTo may replace the array that pairs points to.
    std::vector<ContactPair> kept(contacts_.pairs, contacts_.pairs + count);
    StderrCapture capture;
    contacts_.SizeTo(n);
    const std::string said = capture.Take();
    if (n < count) {
      const std::string want =
          "PQP Error: Internal error in 'PQP_CollideResult::SizeTo(int n)'\n       n = " + std::to_string(n) +
          ", but num_pairs = " + std::to_string(count) + "\n";
      FUZZ_CHECK(said == want, "SizeTo wrote \"" + said + "\"");
      FUZZ_CHECK(Snapshot(contacts_) == before, "a refused SizeTo changed the result");
      return;
    }
    FUZZ_CHECK(said.empty(), "SizeTo wrote \"" + said + "\"");
    // The capacity becomes exactly n, so SizeTo shrinks as well as grows. Cut to 5 with 5 pairs
    // held, the next AddPair must grow it to 18.
    FUZZ_CHECK(contacts_.pair_capacity == n && contacts_.num_pairs == count, "SizeTo sizes");
    for (int k = 0; k < count; ++k)
      FUZZ_CHECK(contacts_.pairs[k].first_id == kept[k].first_id && contacts_.pairs[k].second_id == kept[k].second_id,
                 "SizeTo lost pair " + std::to_string(k));
  }

  // Not owned: the provider must outlive the session.
  FuzzedDataProvider& in_;
  PQP_Model model_[2];
  Expected expected_[2];
  std::vector<Tri> built_[2];
  std::vector<Vec3> corners_;
  PQP_CollideResult contacts_;
  PQP_DistanceReport report_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Session session(in);
  // Each input gets a new Session, so no model or result carries over and a finding can be
  // replayed from its bytes alone.
  for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) session.Step();
  return 0;
}
