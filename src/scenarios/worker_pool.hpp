#pragma once
// A bounded fan-out: a fixed number of worker threads take the items of a
// list one after the other, so a network of a thousand hosts starts no more
// threads (nor SSH sessions) than the bound. A worker that cannot start only
// lowers the parallelism; an exception thrown by one item is caught and
// reported, and the other items still run.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mw::scenarios {

// How many hosts the ping test pings from at the same time, each over one
// login that runs up to remote::kChannelsPerConnection (8) of its pings at
// once: over all hosts at most 128 logins and 1024 pings in flight.
inline constexpr std::size_t kPingWorkers = 128;
// How many hosts the data plane test probes from at the same time.
inline constexpr std::size_t kDataplaneWorkers = 16;
// How many peer checks the internet gateway test runs at the same time.
inline constexpr std::size_t kPeerCheckWorkers = 4;
// How many destinations one host of the data plane test probes at the same
// time (so at most kDataplaneWorkers times this many SSH sessions at once, and
// this many on one machine, under sshd's default limit of 10 unauthenticated
// connections).
inline constexpr std::size_t kDataplaneProbesPerHost = 4;

// Starts one worker thread. Throws std::system_error when no thread can be
// started, as std::thread does.
using TaskStarter = std::function<std::thread(std::function<void()>)>;
std::thread startThread(std::function<void()> task);

// How the items of one fan-out ended besides normally.
struct PoolOutcome {
  // Items that never ran because not a single worker could be started.
  std::vector<std::size_t> notRun;
  // Items that threw, with the exception's text, in index order.
  std::vector<std::pair<std::size_t, std::string>> failed;
  // Why the workers that could not start did not (one entry per worker).
  std::vector<std::string> startErrors;
};

// Runs work(i) for every i below count on at most `workers` threads started
// through start, and returns when every item has ended. Never throws.
PoolOutcome runBounded(std::size_t count, std::size_t workers,
                       const std::function<void(std::size_t)>& work,
                       const TaskStarter& start = startThread);

}  // namespace mw::scenarios
