#pragma once
// Watching a change spread over the machines. After the server accepts a
// change, each machine it concerns is asked, over one SSH login kept open
// for the machine's watch and one command at a time, to repeat a read-only
// command until its output differs from the one last seen (or a bound
// passes); every new output is timestamped when the call returns and judged
// on this side. So a machine's arrival is known to within a poll step
// (0.25 s) plus the call's return, and nothing the server or a machine wrote
// ever goes into a command: the command is a fixed read and two numbers. A
// watch made before the change (ChangeWatch::before) logs in to its machines
// and reads each once first, so that its first look after the server's
// answer is a command on an open login, not a new connection.
//
// meshward-suite hands a Watcher to the scenarios through their Context; in
// fixed mode each wait stays as long as before and the arrivals are
// measured during it, in converge mode a wait ends as soon as every machine
// it concerns shows the change, or when the deadline passes. Without a
// Watcher (meshward-test) a wait is the plain fixed sleep and nothing is
// watched.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scenarios/context.hpp"
#include "scenarios/convergence.hpp"

namespace mw::scenarios {

// Time as the watching sees it; tests script it.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // A short pause of a watching thread (after a failed call).
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

// How many machines one watch watches at once: one long-polling call each.
inline constexpr std::size_t kWatchWorkers = 128;
// How many watching logins are open at once over a whole run (every watch
// of a Watcher, those of finished watches still in a call included).
inline constexpr std::size_t kWatchSessions = 128;
// How long a watch made before the change waits for its logins and first
// reads before the scenario goes on to make the change.
inline constexpr std::chrono::milliseconds kWatchPrepareBound{15000};

// A count of open watching logins, shared by every copy of a Watcher.
class SessionBound {
 public:
  explicit SessionBound(std::size_t limit) : limit_(limit) {}
  SessionBound(const SessionBound&) = delete;
  SessionBound& operator=(const SessionBound&) = delete;
  ~SessionBound() = default;

  // Takes a place, waiting for one while stop() is false (and calling
  // waiting() once when it has to wait); false: stopped.
  bool acquire(const std::function<bool()>& stop, const std::function<void()>& waiting = nullptr);
  void release();
  [[nodiscard]] std::size_t limit() const { return limit_; }
  // The most places taken at once so far.
  [[nodiscard]] std::size_t most() const;

 private:
  std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t taken_ = 0;
  std::size_t most_ = 0;
};
// How long one watching call may poll on a machine.
inline constexpr std::chrono::milliseconds kWatchCallBound{20000};
// How often the machine repeats its read within a call.
inline constexpr std::chrono::milliseconds kWatchStep{250};
// The pause after a failed call before the next.
inline constexpr std::chrono::milliseconds kWatchRetry{1000};
// The default of --deadline: the longest a converge wait lasts.
inline constexpr std::chrono::seconds kDefaultDeadline{120};

// meshward-suite's way of waiting and where the measurements go.
struct Watcher {
  WaitMode mode = WaitMode::Converge;
  std::chrono::seconds deadline = kDefaultDeadline;         // per wait, converge mode
  Clock* clock = nullptr;                                   // none: the steady clock
  ConvergenceObserver observer = nullptr;                   // may be empty
  std::function<void(ChangeConvergence)> record = nullptr;  // each change once it is over
  std::size_t workers = kWatchWorkers;
  std::chrono::milliseconds callBound = kWatchCallBound;
  // The one bound on the open watching logins over the whole run: copies of
  // this Watcher share it.
  std::shared_ptr<SessionBound> sessions = std::make_shared<SessionBound>(kWatchSessions);
  // Takes the threads of a finished watch that may still be in a call (up
  // to callBound), so that the scenario need not wait for them; whoever
  // owns the Watcher joins them. None: finish() joins them itself.
  std::function<void(std::thread)> keep = nullptr;
};

// The read-only commands a machine may be asked to repeat.
enum class Read { AllowedIps, MeshAddresses, Forwarding4, Forwarding6 };
std::string_view readCommand(Read read);

// The command of one watching call: repeat read every kWatchStep, up to
// steps times, until its output's checksum differs from previous (none: the
// first read ends it); then print "watch <checksum>" and the output.
std::string watchCommand(Read read, std::optional<std::uint32_t> previous, int steps);

struct WatchReply {
  std::uint32_t checksum = 0;
  std::string output;
};
// A watching call's output; none when its first line is not "watch <digits>".
std::optional<WatchReply> parseWatchReply(std::string_view text);

// One machine a change concerns and how it shows it.
struct Watched {
  std::string machine;  // the host's name
  std::string host;     // where to reach it
  Read read = Read::AllowedIps;
  std::function<bool(const std::string& output)> shows;
};

// The measurement of one change, from its acceptance (construction) until
// finish() (or destruction). Without a Watcher in the context it only sleeps
// the fixed waits. A machine shows the change only in an output that reads
// as its read prints it (an error message in its place shows nothing, not
// even a removal); a call that fails, an answer that is not the watching
// command's and such an output are each a WARN record "could not watch a
// machine" (once while the machine keeps failing the same way), never an
// arrival.
class ChangeWatch {
 public:
  // A watch of a change the server has just accepted (construction).
  ChangeWatch(Context& context, std::string key, std::string change, std::vector<Watched> machines);
  // A watch made before the change: every machine is logged in to and read
  // once (up to kWatchPrepareBound) before this returns; accepted() then
  // says when the server accepted the change. A change never accepted is
  // not recorded.
  struct Before {};
  ChangeWatch(Before, Context& context, std::string key, std::string change,
              std::vector<Watched> machines);
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch();

  // A scenario's wait before its check on the named machines (all when
  // none are named): fixed mode and without a Watcher the fixed wait; in
  // converge mode until every named machine shows the change, or the
  // deadline. Every watched machine is watched meanwhile. A named machine
  // that shows the change later than the fixed waits so far (summed from
  // the acceptance) gets a WARN record "arrived after the fixed wait" in
  // converge mode: the wait accepted what a fixed one would have missed.
  void settle(std::chrono::seconds fixedWait);
  void settle(std::chrono::seconds fixedWait, const std::vector<std::string>& named);

  // Keeps watching for up to duration from now without waiting (a
  // scenario that polls on its own, for fixedWait when it does not wait
  // for convergence).
  void keepWatching(std::chrono::seconds duration, std::chrono::seconds fixedWait);

  // From now on every machine shows the change when shows says so (for a
  // check that knows what to look for only after the change was accepted);
  // the outputs already seen are judged again.
  void judgeBy(const std::function<bool(const std::string& output)>& shows);

  // The server accepted the change: its time is measured from now. Only for
  // a watch made before the change; the first call counts.
  void accepted();

  // Stops watching, records the change and tells the observer. Idempotent.
  void finish();

 private:
  struct Machine;
  struct Shared;
  void launch(bool prepare = false);
  [[nodiscard]] bool allShownLocked(const std::vector<std::size_t>& indexes) const;

  Context& context_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> drivers_;
  bool finished_ = false;
};

// A scenario's own poll limit: in converge mode the deadline instead.
std::chrono::seconds pollLimit(const Context& context, std::chrono::seconds fixed);

// A fixed wait no read-only check follows: slept in fixed mode and without
// a Watcher, skipped in converge mode.
void pause(Context& context, std::chrono::seconds fixedWait);

}  // namespace mw::scenarios
