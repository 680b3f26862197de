/*
 * Runs numbered work items on a bounded set of threads that pull indexes from one shared counter.
 * Exceptions are parked per index while the threads run and become text once all are joined, so
 * the outcome is assembled by the calling thread alone.
 */
#include "scenarios/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace mw::scenarios {

std::thread startThread(std::function<void()> task) {
  return std::thread(std::move(task));
}

namespace {

std::string describe(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

struct Shared {
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  // Filled in before any worker starts, so recording a failure allocates nothing.
  std::vector<std::exception_ptr> thrown;
};

void drain(std::size_t count, const std::function<void(std::size_t)>& work, Shared& shared) {
  // The atomic increment gives each index to one worker, so two workers never write the same slot
  // of thrown. Each worker's last increment overshoots: 3 items and 2 workers leave next at 5.
  for (std::size_t i = shared.next++; i < count; i = shared.next++) {
    try {
      work(i);
    } catch (...) {
      shared.thrown[i] = std::current_exception();
    }
  }
}

}  // namespace

PoolOutcome runBounded(std::size_t count, std::size_t workers,
                       const std::function<void(std::size_t)>& work, const TaskStarter& start) {
  PoolOutcome outcome;
  Shared shared;
  shared.thrown.resize(count);
  std::vector<std::thread> threads;
  // Even workers = 0 gets one thread, and 2 items with 16 workers get two.
  const std::size_t wanted = std::min(count, std::max<std::size_t>(workers, 1));
  threads.reserve(wanted);
  for (std::size_t w = 0; w < wanted; ++w) {
    try {
      // The references stay valid because every thread is joined before this function returns.
      threads.push_back(start([count, &work, &shared] { drain(count, work, shared); }));
    } catch (...) {
      outcome.startErrors.push_back(describe(std::current_exception()));
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  // Items no worker took (none could start) are left undone, and said so.
  for (std::size_t i = shared.next.load(); i < count; ++i) {
    outcome.notRun.push_back(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (shared.thrown[i]) {
      outcome.failed.emplace_back(i, describe(shared.thrown[i]));
    }
  }
  return outcome;
}

}  // namespace mw::scenarios
