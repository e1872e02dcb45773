// The model's build protocol: BeginModel, AddTri and EndModel, and the arrays they fill, trim and
// release around the hierarchy build.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "build.h"
#include "model_arrays.h"
#include "parallel.h"
#include "pqp/model.h"

namespace pqp {

namespace {

constexpr std::int32_t kFirstTriCapacity = 8;
// Largest triangle array: 2n - 1 BVs must still fit in the 32-bit count.
constexpr std::int32_t kMaxTriCapacity = std::int32_t{1} << 30;

// Releases both arrays and clears the counts; the state is the caller's business.
void ReleaseArrays(PQP_Model& model) {
  detail::DeleteBVArray(model.bv_array);
  model.bv_array = nullptr;
  delete[] model.tri_array;
  model.tri_array = nullptr;
  model.closest_tri = nullptr;  // it pointed into the released triangle array
  model.tri_count = 0;
  model.tri_capacity = 0;
  model.bv_count = 0;
  model.bv_capacity = 0;
}

// A triangle array of n, not yet filled, or nullptr when it cannot be allocated.
Tri* NewTriArray(std::size_t n) {
  Tri* array = new (std::nothrow) Tri[n];
  detail::AdviseHugePages(array, n * sizeof(Tri));
  return array;
}

// EndModel's arrays before the tree: tri_array trimmed to tri_count triangles and 2 tri_count - 1 BVs
// allocated but not constructed, in place of any that a build cut short by an exception left behind.
// On one thread the trim is finished here, and the untrimmed array released before the BVs are
// allocated. On threads the copy is left to FillAndBuildOnThreads, which reads the untrimmed array,
// handed over in untrimmed, beside the copy. A failed allocation prints its message and returns
// OutOfMemory; either way the model is left as one thread would leave it.
ResultCode PrepareArrays(PQP_Model& model, bool on_threads, std::unique_ptr<Tri[]>& untrimmed) {
  const std::int32_t n = model.tri_count;
  if (model.tri_capacity > n) {
    Tri* trimmed = NewTriArray(static_cast<std::size_t>(n));
    if (trimmed == nullptr) {
      std::fprintf(stderr, "PQP Error!  Out of memory for tri array in EndModel() call!\n");
      return ResultCode::OutOfMemory;
    }
    untrimmed.reset(model.tri_array);
    model.tri_array = trimmed;
    model.tri_capacity = n;
    if (!on_threads) {
      detail::CopyTris(untrimmed.get(), n, trimmed, false);
      untrimmed.reset();
    }
  }

  detail::DeleteBVArray(model.bv_array);
  model.bv_array = nullptr;
  model.bv_count = 0;
  model.bv_capacity = 0;
  BV* bvs = detail::AllocateBVArray(2 * n - 1);
  if (bvs == nullptr) {
    // The trim is complete all the same.
    if (untrimmed != nullptr) detail::CopyTris(untrimmed.get(), n, model.tri_array, on_threads);
    std::fprintf(stderr, "PQP Error! out of memory for BV array in EndModel()\n");
    return ResultCode::OutOfMemory;
  }
  model.bv_array = bvs;
  model.bv_capacity = 2 * n - 1;
  return ResultCode::Ok;
}

}  // namespace

PQP_Model::~PQP_Model() {
  detail::DeleteBVArray(bv_array);
  delete[] tri_array;
}

ResultCode PQP_Model::BeginModel(int /*n*/) {
  const bool was_fresh = state == ModelState::Fresh;
  if (!was_fresh) ReleaseArrays(*this);

  tri_capacity = kFirstTriCapacity;
  tri_array = new (std::nothrow) Tri[kFirstTriCapacity];
  if (tri_array == nullptr) {
    std::fprintf(stderr, "PQP Error!  Out of memory for tri array on BeginModel() call!\n");
    // Without an array the model cannot take triangles, let alone be queried: leave it Fresh, so that
    // the next AddTri or BeginModel starts over with a new array.
    tri_capacity = 0;
    state = ModelState::Fresh;
    return ResultCode::OutOfMemory;
  }

  state = ModelState::Adding;
  if (!was_fresh) {
    std::fprintf(stderr,
                 "PQP Warning! Called BeginModel() on a PQP_Model that \n"
                 "was not empty. This model was cleared and previous\n"
                 "triangle additions were lost.\n");
    return ResultCode::BuildOutOfOrder;
  }
  return ResultCode::Ok;
}

ResultCode PQP_Model::AddTri(const Real p1[3], const Real p2[3], const Real p3[3], std::int32_t id) {
  if (state == ModelState::Fresh) {
    const ResultCode begun = BeginModel();
    if (begun != ResultCode::Ok) return begun;
  }
  if (state == ModelState::Built) {
    std::fprintf(stderr,
                 "PQP Warning! Called AddTri() on PQP_Model \n"
                 "object that was already ended. AddTri() was\n"
                 "ignored.  Must do a BeginModel() to clear the\n"
                 "model for addition of new triangles\n");
    return ResultCode::BuildOutOfOrder;
  }

  if (tri_count >= tri_capacity) {
    // Doubling past the largest 32-bit count would overflow it (and 2n - 1 BVs could not be counted
    // either); report it as the allocation failure it would be in practice.
    Tri* grown = nullptr;
    if (tri_capacity <= kMaxTriCapacity / 2) grown = NewTriArray(2 * static_cast<std::size_t>(tri_capacity));
    if (grown == nullptr) {
      std::fprintf(stderr, "PQP Error!  Out of memory for tri array on AddTri() call!\n");
      return ResultCode::OutOfMemory;
    }
    // The caller's thread: a model being filled has not been given a thread count yet.
    detail::CopyTris(tri_array, tri_count, grown, false);
    delete[] tri_array;
    tri_array = grown;
    tri_capacity *= 2;
  }

  Tri& t = tri_array[tri_count];
  t.corner[0] = MakeVec3(p1);
  t.corner[1] = MakeVec3(p2);
  t.corner[2] = MakeVec3(p3);
  t.id = id;
  ++tri_count;
  return ResultCode::Ok;
}

ResultCode PQP_Model::EndModel() { return EndModel(BuildOptions{}); }

ResultCode PQP_Model::EndModel(const BuildOptions& options) {
  if (options.threads < 0) {
    std::fprintf(stderr, "PQP Error! EndModel(): threads = %d is negative (0 means every core)\n", options.threads);
    return ResultCode::InvalidArgument;
  }
  if (state == ModelState::Built) {
    std::fprintf(stderr,
                 "PQP Warning! Called EndModel() on PQP_Model \n"
                 "object that was already ended. EndModel() was\n"
                 "ignored.  Must do a BeginModel() to clear the\n"
                 "model for addition of new triangles\n");
    return ResultCode::BuildOutOfOrder;
  }
  if (tri_count == 0) {
    std::fprintf(stderr, "PQP Error! EndModel() called on model with no triangles\n");
    return ResultCode::NoTriangles;
  }

  // A model built on threads also trims its array and constructs its BVs on them: on the caller's
  // thread, the copy and the page faults of some 100 MB of new memory took as long as the tree itself
  // took on 15 cores. The untrimmed array, the triangles in the same order, serves the root's frame
  // and fit beside the rest there, and is released after the build.
  const bool on_threads = detail::BuildsOnThreads(tri_count, options.threads, detail::kMinParallelModelTris);
  std::unique_ptr<Tri[]> untrimmed;
  ResultCode code = ResultCode::Ok;
  const auto build = [&] {
    code = PrepareArrays(*this, on_threads, untrimmed);
    if (code != ResultCode::Ok) return;
    if (on_threads) {
      detail::FillAndBuildOnThreads(*this, detail::kMinParallelNodeTris, untrimmed.get());
    } else {
      detail::ConstructBVs(bv_array, bv_capacity, false);
      detail::BuildTree(*this, 0);
    }
  };
  // On one thread the pool is not touched at all.
  if (on_threads) {
    detail::WithThreads(options.threads, build);
  } else {
    build();
  }
  if (code != ResultCode::Ok) return code;

  closest_tri = &tri_array[0];
  state = ModelState::Built;
  return ResultCode::Ok;
}

namespace detail {

void ClearModel(PQP_Model& model) {
  ReleaseArrays(model);
  model.state = ModelState::Fresh;
}

}  // namespace detail

}  // namespace pqp
