// The bounded fan-out behind the ping and internet gateway tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "scenarios/worker_pool.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Counts the threads started and how many items ran at the same time.
struct Meter {
  std::atomic<int> started{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::mutex mutex;
  std::vector<int> ranTimes;

  TaskStarter starter(int failEvery = 0) {
    return [this, failEvery](std::function<void()> task) {
      const int n = ++started;
      if (failEvery > 0 && n % failEvery == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(task));
    };
  }
  void enter() {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
};

TEST(WorkerPool, EveryItemRunsOnceOnNoMoreThreadsThanTheBound) {
  struct Row {
    std::size_t items;
    std::size_t workers;
    int threads;  // started
  };
  const std::vector<Row> rows = {{100, 16, 16}, {3, 16, 3}, {9, 4, 4},
                                 {1, 1, 1},     {0, 16, 0}, {5, 0, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.items) + " items on " + std::to_string(row.workers));
    Meter meter;
    std::vector<std::atomic<int>> runs(row.items);
    const auto outcome = runBounded(
        row.items, row.workers,
        [&](std::size_t i) {
          meter.enter();
          ++runs[i];
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          --meter.running;
        },
        meter.starter());
    EXPECT_EQ(meter.started.load(), row.threads);
    EXPECT_LE(meter.most.load(), row.threads);
    for (std::size_t i = 0; i < row.items; ++i) {
      EXPECT_EQ(runs[i].load(), 1) << i;
    }
    EXPECT_THAT(outcome.notRun, IsEmpty());
    EXPECT_THAT(outcome.failed, IsEmpty());
    EXPECT_THAT(outcome.startErrors, IsEmpty());
  }
}

TEST(WorkerPool, TheBoundIsReachedWhenItemsWait) {
  // Four items that each wait until four run at once: only a pool that really
  // runs four at a time gets past the wait before its deadline.
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> metAll{0};
  const auto outcome = runBounded(8, 4, [&](std::size_t) {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 4; })) {
      ++metAll;
    }
  });
  EXPECT_EQ(metAll.load(), 8);
  EXPECT_THAT(outcome.failed, IsEmpty());
}

TEST(WorkerPool, ThrownItemsAreReportedAndTheRestStillRun) {
  std::atomic<int> ran{0};
  const auto outcome = runBounded(6, 2, [&](std::size_t i) {
    ++ran;
    if (i == 1) {
      throw std::runtime_error("ssh library gave up");
    }
    if (i == 4) {
      throw 42;  // not a std::exception
    }
  });
  EXPECT_EQ(ran.load(), 6);
  EXPECT_THAT(outcome.failed,
              ElementsAre(std::pair<std::size_t, std::string>{1, "ssh library gave up"},
                          std::pair<std::size_t, std::string>{
                              4, "an exception that is not a std::exception"}));
  EXPECT_THAT(outcome.notRun, IsEmpty());
}

TEST(WorkerPool, WorkersThatCannotStartOnlyLowerTheParallelism) {
  Meter meter;
  std::atomic<int> ran{0};
  // Every second start fails: 2 of 4 workers run all ten items.
  const auto some = runBounded(
      10, 4, [&](std::size_t) { ++ran; }, meter.starter(2));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_THAT(some.notRun, IsEmpty());
  ASSERT_EQ(some.startErrors.size(), 2U);
  EXPECT_THAT(some.startErrors[0], testing::HasSubstr("Resource temporarily unavailable"));

  // None starts: every item is reported as not run, and nothing ran.
  Meter none;
  ran = 0;
  const auto nothing = runBounded(
      3, 2, [&](std::size_t) { ++ran; }, none.starter(1));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_THAT(nothing.notRun, ElementsAre(0U, 1U, 2U));
  EXPECT_EQ(nothing.startErrors.size(), 2U);
}

}  // namespace
}  // namespace mw::scenarios
