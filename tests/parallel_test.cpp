// The thread seam's contract, whichever pool is behind it (oneTBB, plain std::threads, or none): the
// ranges cover every item once, a count's limit holds even for nested calls, work really leaves the
// caller's thread where there are threads, and an exception reaches the caller only once every task
// that started has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "parallel.h"

using pqp::detail::ParallelFor;
using pqp::detail::ParallelForOn;
using pqp::detail::ParallelInvoke;
using pqp::detail::UsableThreads;
using pqp::detail::WithThreads;

namespace {

// How many bodies run at once, and the most that ever did.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};

  void Enter() {
    const int n = now.fetch_add(1) + 1;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void Leave() { now.fetch_sub(1); }
};

// Each item's visits, and the ranges the body was called on.
struct Coverage {
  explicit Coverage(std::size_t count) : visits(count) {}
  std::vector<std::atomic<int>> visits;
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;

  void Visit(std::size_t begin, std::size_t end) {
    ASSERT_LT(begin, end);
    ASSERT_LE(end, visits.size());
    for (std::size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
    const std::lock_guard<std::mutex> lock(mutex);
    ranges.emplace_back(begin, end);
  }
  ::testing::AssertionResult EachItemOnce() const {
    for (std::size_t i = 0; i < visits.size(); ++i)
      if (visits[i].load() != 1)
        return ::testing::AssertionFailure() << "item " << i << " visited " << visits[i].load() << " times";
    return ::testing::AssertionSuccess();
  }
};

struct RangeCase {
  std::size_t count;
  std::size_t grain;
};

const RangeCase kRangeCases[] = {{0, 1}, {1, 1}, {2, 1}, {7, 1}, {1000, 1}, {1000, 64}, {63, 64},
                                 {64, 64}, {65, 64}, {100000, 4096}, {5, 100}, {12289, 4096}};

// Catches a piece lost or run twice at the edges of the cut (a remainder, a count just past the
// grain), a range of at most the grain that was split anyway, and a call on an empty range.
TEST(ParallelFor, RangesCoverEveryItemOnceAndKeepSmallRangesWhole) {
  for (int threads : {1, 2, 3, 0}) {
    for (const RangeCase& c : kRangeCases) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", count " + std::to_string(c.count) + ", grain " +
                   std::to_string(c.grain));
      Coverage coverage(c.count);
      WithThreads(threads, [&] {
        ParallelFor(c.count, c.grain, [&](std::size_t b, std::size_t e) { coverage.Visit(b, e); });
      });
      EXPECT_TRUE(coverage.EachItemOnce());
      if (c.count == 0) {
        EXPECT_TRUE(coverage.ranges.empty());
      }
      if (c.count > 0 && c.count <= c.grain) {
        ASSERT_EQ(coverage.ranges.size(), 1u);
        EXPECT_EQ(coverage.ranges[0], std::make_pair(std::size_t{0}, c.count));
      }
    }
  }
}

// One thread, or one item, is a single call on the caller's own thread, and no item none; any count
// covers every item.
TEST(ParallelForOn, OneThreadOrOneItemIsOneCallOnTheCaller) {
  for (const RangeCase& c : kRangeCases) {
    for (int threads : {1, 2, 8, 0}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", count " + std::to_string(c.count));
      Coverage coverage(c.count);
      std::atomic<int> off_caller{0};
      const std::thread::id caller = std::this_thread::get_id();
      ParallelForOn(threads, c.count, [&](std::size_t b, std::size_t e) {
        if (std::this_thread::get_id() != caller) off_caller.fetch_add(1);
        coverage.Visit(b, e);
      });
      EXPECT_TRUE(coverage.EachItemOnce());
      if (c.count == 0) {
        EXPECT_TRUE(coverage.ranges.empty());
      } else if (threads == 1 || c.count == 1) {
        EXPECT_EQ(off_caller.load(), 0);
        ASSERT_EQ(coverage.ranges.size(), 1u);
        EXPECT_EQ(coverage.ranges[0], std::make_pair(std::size_t{0}, c.count));
      }
    }
  }
}

// With more than one core, ranges run on more than one thread: each body waits (up to a generous
// limit) for a second thread to enter, which a seam that kept everything on the caller never gives.
TEST(ParallelForOn, WorkReachesASecondThreadWhereThereAreThreads) {
  if (!pqp::detail::HasThreadPool() || UsableThreads(0) < 2) GTEST_SKIP() << "no thread pool, or one core";
  std::mutex mutex;
  std::set<std::thread::id> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ParallelForOn(2, 64, [&](std::size_t, std::size_t) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      seen.insert(std::this_thread::get_id());
    }
    while (std::chrono::steady_clock::now() < deadline) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        if (seen.size() >= 2) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_GE(seen.size(), 2u);
}

// A recursive split, as the hierarchy build makes: every leaf once, and never more bodies at once
// than the count asked for, however deep the invokes nest.
void Split(int depth, std::vector<std::atomic<int>>& leaves, std::size_t first, InFlight& in_flight) {
  if (depth == 0) {
    in_flight.Enter();
    leaves[first].fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    in_flight.Leave();
    return;
  }
  const std::size_t half = std::size_t{1} << (depth - 1);
  ParallelInvoke([&] { Split(depth - 1, leaves, first, in_flight); },
                 [&] { Split(depth - 1, leaves, first + half, in_flight); });
}

TEST(ParallelInvoke, NestedInvokesRunEveryLeafOnceWithinTheThreadCount) {
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    constexpr int kDepth = 9;
    std::vector<std::atomic<int>> leaves(std::size_t{1} << kDepth);
    InFlight in_flight;
    WithThreads(threads, [&] { Split(kDepth, leaves, 0, in_flight); });
    for (std::size_t i = 0; i < leaves.size(); ++i) ASSERT_EQ(leaves[i].load(), 1) << "leaf " << i;
    EXPECT_LE(in_flight.most.load(), UsableThreads(threads));
    EXPECT_EQ(in_flight.now.load(), 0);
  }
}

TEST(ParallelFor, NeverMoreBodiesAtOnceThanTheThreadCount) {
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    InFlight in_flight;
    Coverage coverage(256);
    WithThreads(threads, [&] {
      ParallelFor(256, 1, [&](std::size_t b, std::size_t e) {
        in_flight.Enter();
        coverage.Visit(b, e);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        in_flight.Leave();
      });
    });
    EXPECT_TRUE(coverage.EachItemOnce());
    EXPECT_LE(in_flight.most.load(), UsableThreads(threads));
  }
}

// A body that throws: the caller gets that very exception, and only once no body is still running
// (a task left running would write into arrays the caller is about to release).
TEST(ParallelFor, AnExceptionReachesTheCallerOnceEveryBodyHasStopped) {
  for (int threads : {1, 2, 0}) {
    for (std::size_t thrower : {std::size_t{0}, std::size_t{77}, std::size_t{255}}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", throws at " + std::to_string(thrower));
      InFlight in_flight;
      std::string caught;
      try {
        WithThreads(threads, [&] {
          ParallelFor(256, 1, [&](std::size_t b, std::size_t e) {
            in_flight.Enter();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const bool throws = b <= thrower && thrower < e;
            in_flight.Leave();
            if (throws) throw std::runtime_error("piece " + std::to_string(thrower));
          });
        });
      } catch (const std::runtime_error& e) {
        caught = e.what();
        EXPECT_EQ(in_flight.now.load(), 0) << "a body still ran when the exception arrived";
      }
      EXPECT_EQ(caught, "piece " + std::to_string(thrower));
    }
  }
}

TEST(ParallelInvoke, AnExceptionFromEitherSideReachesTheCallerOnceBothHaveStopped) {
  for (bool first_throws : {true, false}) {
    for (int threads : {1, 2, 0}) {
      SCOPED_TRACE(std::string(first_throws ? "first" : "second") + " throws, threads " + std::to_string(threads));
      std::atomic<int> started{0};
      std::atomic<int> stopped{0};
      const auto slow = [&] {
        started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stopped.fetch_add(1);
      };
      const auto throwing = [&] {
        started.fetch_add(1);
        stopped.fetch_add(1);
        throw std::runtime_error("from the throwing side");
      };
      std::string caught;
      try {
        WithThreads(threads, [&] {
          if (first_throws) {
            ParallelInvoke(throwing, slow);
          } else {
            ParallelInvoke(slow, throwing);
          }
        });
      } catch (const std::runtime_error& e) {
        caught = e.what();
        EXPECT_EQ(started.load(), stopped.load()) << "a side still ran when the exception arrived";
      }
      EXPECT_EQ(caught, "from the throwing side");
    }
  }
}

}  // namespace
