#include "scenarios/watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/logger.hpp"
#include "meshward/ip.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/worker_pool.hpp"

namespace mw::scenarios {

std::string_view readCommand(Read read) {
  switch (read) {
    case Read::AllowedIps:
      return "wg show meshward allowed-ips";
    case Read::MeshAddresses:
      return "ip a show meshward";
    case Read::Forwarding4:
      return "sysctl -n net.ipv4.ip_forward";
    case Read::Forwarding6:
      return "sysctl -n net.ipv6.conf.all.forwarding";
  }
  return "true";
}

std::string watchCommand(Read read, std::optional<std::uint32_t> previous, int steps) {
  // Only the fixed read, a checksum and a count go in; "-" is no checksum.
  // The lines are sorted before the checksum: WireGuard lists its peers in
  // an order that changes when they are set again.
  const std::string before = previous ? std::to_string(*previous) : std::string("-");
  return fmt::format(
      "p={}; n={}; while :; do o=$({} 2>&1); s=$(printf '%s\\n' \"$o\" | sort | cksum); s=${{s%% "
      "*}}; "
      "[ \"$s\" != \"$p\" ] && break; n=$((n-1)); [ \"$n\" -le 0 ] && break; sleep {}; done; "
      "printf 'watch %s\\n%s\\n' \"$s\" \"$o\"",
      before, std::max(steps, 1), readCommand(read),
      fmt::format("{:.2f}", std::chrono::duration<double>(kWatchStep).count()));
}

std::optional<WatchReply> parseWatchReply(std::string_view text) {
  const std::size_t end = text.find('\n');
  const std::string_view first = text.substr(0, end);
  constexpr std::string_view kPrefix = "watch ";
  if (!first.starts_with(kPrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = first.substr(kPrefix.size());
  WatchReply reply;
  const auto [rest, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), reply.checksum);
  if (digits.empty() || error != std::errc() || rest != digits.data() + digits.size()) {
    return std::nullopt;
  }
  reply.output = end == std::string_view::npos ? std::string() : std::string(text.substr(end + 1));
  return reply;
}

bool SessionBound::acquire(const std::function<bool()>& stop,
                           const std::function<void()>& waiting) {
  std::unique_lock lock(mutex_);
  bool told = false;
  while (taken_ >= limit_) {
    if (!told && waiting) {
      waiting();
      told = true;
    }
    if (stop()) {
      return false;
    }
    // The stop condition lives under another lock: look again now and then.
    freed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  ++taken_;
  most_ = std::max(most_, taken_);
  return true;
}

void SessionBound::release() {
  {
    const std::lock_guard lock(mutex_);
    --taken_;
  }
  freed_.notify_one();
}

std::size_t SessionBound::most() const {
  const std::lock_guard lock(mutex_);
  return most_;
}

namespace {

// Distinct outputs kept per machine; past it the latest replaces the last.
constexpr std::size_t kKeptOutputs = 64;

// Bytes of an unreadable answer a warning shows.
constexpr std::size_t kShownAnswer = 200;

bool isCidr(std::string_view text) {
  return meshward::parseCidr(text).has_value();
}

// Whether output reads as the read prints it when it works: an error
// message in its place (the interface gone, a tool missing) is no state of
// the machine, and so shows no change, not even a removal.
bool readParses(Read read, std::string_view output) {
  switch (read) {
    case Read::AllowedIps:
      // One line per peer: its key and its allowed IPs, or "(none)".
      return std::ranges::all_of(wgPeerLines(output), [](const WgPeerLine& peer) {
        return !peer.values.empty() && std::ranges::all_of(peer.values, [](const auto& value) {
          return value == "(none)" || isCidr(value);
        });
      });
    case Read::MeshAddresses: {
      // "N: meshward: <...>" and its "inet"/"inet6" lines.
      const auto entries = outputEntries(output);
      for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
        if ((entries[i] == "inet" || entries[i] == "inet6") && isCidr(entries[i + 1])) {
          return true;
        }
      }
      // An interface without an address: its header line alone.
      return entries.size() >= 2 && entries[0].ends_with(':') && entries[1] == "meshward:";
    }
    case Read::Forwarding4:
    case Read::Forwarding6: {
      const auto entries = outputEntries(output);
      return entries.size() == 1 && (entries.front() == "0" || entries.front() == "1");
    }
  }
  return false;
}

// The first line of an answer, cut for a record (not inside a UTF-8 sequence).
std::string firstLineOf(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > kShownAnswer) {
    std::size_t cut = kShownAnswer;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    return std::string(line.substr(0, cut)) + "…";
  }
  return std::string(line);
}

}  // namespace

struct ChangeWatch::Machine {
  Watched watched;
  std::optional<std::uint32_t> checksum;
  // Every distinct output that read as the read prints it, and when its
  // call returned.
  std::vector<std::pair<Clock::TimePoint, std::string>> outputs;
  bool busy = false;
  bool shown = false;
  // A watch made before the change: the login and first read are done
  // (or failed).
  bool ready = false;
  // Its watching waits for a place among the run's logins.
  bool waitingForLogin = false;
  // The fixed waits the scenario would have slept, from the change's
  // acceptance, before its check on this machine; none: no such check.
  std::optional<std::chrono::seconds> fixedWait;
  // The last failure warned about: a machine that keeps failing the same
  // way is warned about once.
  std::string warned;
};

struct ChangeWatch::Shared {
  Shared(remote::Runner& ssh, std::string sshKey, std::string what, Watcher given, Clock* time)
      : runner(ssh),
        key(std::move(sshKey)),
        change(std::move(what)),
        settings(std::move(given)),
        clock(time != nullptr ? time : &steady) {}

  SteadyClock steady;  // the clock when the watcher names none

  remote::Runner& runner;
  std::string key;
  std::string change;
  Watcher settings;
  Clock* clock = nullptr;
  Clock::TimePoint accepted;
  Clock::TimePoint horizon;
  std::optional<Clock::TimePoint> waitedUntil;
  std::chrono::seconds fixedWaits{0};  // the scenario's fixed waits so far
  bool stopping = false;
  bool before = false;       // made before the change
  bool acceptedYet = false;  // the server's answer has come (accepted)
  bool launched = false;     // a wait or keepWatching started the watching
  bool finishing = false;    // finish() began
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Machine> machines;

  int seenLocked() const {
    return static_cast<int>(std::ranges::count(machines, true, &Machine::shown));
  }

  // A wait of the scenario before its check on the named machines: those
  // not checked before are checked after every fixed wait so far.
  void fixedWaitBefore(std::chrono::seconds wait, const std::vector<std::string>& named) {
    fixedWaits += wait;
    if (fixedWaits.count() <= 0) {
      return;
    }
    for (auto& machine : machines) {
      if (!machine.fixedWait && std::ranges::find(named, machine.watched.machine) != named.end()) {
        machine.fixedWait = fixedWaits;
      }
    }
  }

  // Told with the mutex held, so that counts reach the observer in the order
  // they were taken, and none after the change was recorded.
  void tellLocked(int seen) {
    if (settings.observer) {
      settings.observer(change, seen, static_cast<int>(machines.size()));
    }
  }

  // A call or read that failed: a WARN record, once for each new failure of
  // the machine, while the change is still watched. Never an arrival.
  void warnLocked(Machine& machine, const std::string& why) {
    if (stopping || machine.warned == why) {
      return;
    }
    machine.warned = why;
    log::warn("could not watch a machine",
              {{"change", change}, {"machine", machine.watched.machine}, {"err", why}});
  }

  // Before the change: logs in to machine i and reads it once, then waits
  // until the watching starts. False: the watch ended first.
  bool firstRead(std::size_t i, std::unique_ptr<remote::Login>& login) {
    std::string host;
    Read read = Read::AllowedIps;
    {
      const std::lock_guard lock(mutex);
      if (stopping || finishing) {
        return false;
      }
      host = machines[i].watched.host;
      read = machines[i].watched.read;
    }
    std::string why;
    if (auto opened = runner.login(key, host); !opened) {
      why = opened.error().text;
    } else {
      login = std::move(*opened);
      const auto first = login->run(watchCommand(read, std::nullopt, 1));
      if (!first) {
        why = first.error().text;
        login.reset();
      } else if (!parseWatchReply(*first)) {
        why = "unexpected answer: " + firstLineOf(*first);
      }
    }
    std::unique_lock lock(mutex);
    machines[i].ready = true;
    if (!why.empty()) {
      warnLocked(machines[i], why);
    }
    changed.notify_all();
    changed.wait(lock, [this] { return stopping || launched || finishing; });
    return launched && !stopping;
  }

  // Watches machine i until it shows the change, the horizon passes or the
  // watch stops.
  void watch(std::size_t i, bool prepare) {
    struct Done {
      Shared& shared;
      std::size_t i;
      ~Done() {
        const std::lock_guard lock(shared.mutex);
        shared.machines[i].busy = false;
        shared.changed.notify_all();
      }
    } done{*this, i};
    SessionBound* bound = settings.sessions.get();
    const auto waiting = [this, i](bool value) {
      const std::lock_guard lock(mutex);
      machines[i].waitingForLogin = value;
      changed.notify_all();
    };
    const bool placed = bound == nullptr || bound->acquire(
                                                [this] {
                                                  const std::lock_guard lock(mutex);
                                                  return stopping || finishing;
                                                },
                                                [&] { waiting(true); });
    waiting(false);
    if (!placed) {
      return;
    }
    struct Release {
      SessionBound* bound;
      ~Release() {
        if (bound != nullptr) {
          bound->release();
        }
      }
    } release{bound};
    // One login for all of this machine's calls; a failed call drops it.
    std::unique_ptr<remote::Login> login;
    if (prepare && !firstRead(i, login)) {
      return;
    }
    for (;;) {
      std::string host;
      std::string command;
      std::optional<std::uint32_t> previous;
      Read read = Read::AllowedIps;
      {
        const std::lock_guard lock(mutex);
        const auto now = clock->now();
        Machine& machine = machines[i];
        if (stopping || machine.shown || now >= horizon) {
          return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(horizon - now);
        const auto callBound = std::min(settings.callBound, left);
        previous = machine.checksum;
        host = machine.watched.host;
        read = machine.watched.read;
        command =
            watchCommand(read, previous, static_cast<int>(callBound.count() / kWatchStep.count()));
      }
      std::expected<std::string, Error> reply = std::unexpected(Error{});
      if (!login) {
        if (auto opened = runner.login(key, host); opened) {
          login = std::move(*opened);
        } else {
          reply = std::unexpected(opened.error());
        }
      }
      if (login) {
        reply = login->run(command);
        if (!reply) {
          login.reset();
        }
      }
      const auto returned = clock->now();
      const auto parsed = reply ? parseWatchReply(*reply) : std::nullopt;
      std::unique_lock lock(mutex);
      if (stopping) {
        return;  // the change was recorded without this call
      }
      Machine& machine = machines[i];
      if (!parsed) {
        warnLocked(machine,
                   reply ? "unexpected answer: " + firstLineOf(*reply) : reply.error().text);
        lock.unlock();
        clock->pause(kWatchRetry);
        continue;
      }
      if (previous && parsed->checksum == *previous) {
        continue;  // the bound passed without a change
      }
      machine.checksum = parsed->checksum;
      if (!readParses(read, parsed->output)) {
        // Judged on nothing: the next call waits for another output.
        warnLocked(machine,
                   std::string(readCommand(read)) + " printed: " + firstLineOf(parsed->output));
        continue;
      }
      machine.warned.clear();
      if (machine.outputs.size() >= kKeptOutputs) {
        machine.outputs.pop_back();
      }
      machine.outputs.emplace_back(returned, parsed->output);
      if (machine.watched.shows && machine.watched.shows(parsed->output)) {
        machine.shown = true;
        tellLocked(seenLocked());
      }
      changed.notify_all();
    }
  }
};

ChangeWatch::ChangeWatch(Context& context, std::string key, std::string change,
                         std::vector<Watched> machines)
    : context_(context) {
  if (context.watcher == nullptr) {
    return;
  }
  // Its calls may outlast the scenario (Watcher::keep): they go through the
  // runner that outlives it.
  remote::Runner& runner = context.watchRunner != nullptr ? *context.watchRunner : context.runner;
  shared_ = std::make_shared<Shared>(runner, std::move(key), std::move(change), *context.watcher,
                                     context.watcher->clock);
  Clock* clock = shared_->clock;
  shared_->accepted = clock->now();
  shared_->horizon = shared_->accepted;
  shared_->acceptedYet = true;
  for (auto& watched : machines) {
    Machine machine;
    machine.watched = std::move(watched);
    shared_->machines.push_back(std::move(machine));
  }
  const std::lock_guard lock(shared_->mutex);
  shared_->tellLocked(0);
}

ChangeWatch::ChangeWatch(Before /*before*/, Context& context, std::string key, std::string change,
                         std::vector<Watched> machines)
    : ChangeWatch(context, std::move(key), std::move(change), std::move(machines)) {
  if (!shared_) {
    return;
  }
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->before = true;
    shared_->acceptedYet = false;
  }
  launch(true);
  // As many as get a worker and a login place; the others log in after the
  // change, as a watch made then would.
  const std::size_t wanted =
      std::min({shared_->machines.size(), shared_->settings.workers,
                shared_->settings.sessions ? shared_->settings.sessions->limit()
                                           : shared_->machines.size()});
  std::unique_lock lock(shared_->mutex);
  // A machine that waits for a login place (the run's others hold them all)
  // is logged in to after the change.
  shared_->changed.wait_for(lock, kWatchPrepareBound, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(shared_->machines, [](const Machine& m) {
             return m.ready || m.waitingForLogin;
           })) >= wanted;
  });
}

void ChangeWatch::accepted() {
  if (!shared_) {
    return;
  }
  const std::lock_guard lock(shared_->mutex);
  if (shared_->acceptedYet) {
    return;
  }
  shared_->acceptedYet = true;
  shared_->accepted = shared_->clock->now();
  shared_->horizon = shared_->accepted;
}

ChangeWatch::~ChangeWatch() {
  finish();
}

void ChangeWatch::launch(bool prepare) {
  std::vector<std::size_t> idle;
  {
    const std::lock_guard lock(shared_->mutex);
    if (!prepare) {
      // Those that logged in before the change go on from here.
      shared_->launched = true;
      shared_->changed.notify_all();
    }
    for (std::size_t i = 0; i < shared_->machines.size(); ++i) {
      auto& machine = shared_->machines[i];
      if (!machine.busy && !machine.shown) {
        machine.busy = true;
        idle.push_back(i);
      }
    }
  }
  if (idle.empty()) {
    return;
  }
  auto shared = shared_;
  const TaskStarter start = context_.startTask;
  const auto work = [shared, idle, start, prepare] {
    const auto outcome = runBounded(
        idle.size(), shared->settings.workers,
        [&](std::size_t n) { shared->watch(idle[n], prepare); }, start);
    const std::lock_guard lock(shared->mutex);
    for (const std::size_t n : outcome.notRun) {
      shared->machines[idle[n]].busy = false;
    }
    shared->changed.notify_all();
  };
  try {
    drivers_.push_back(start(work));
  } catch (...) {
    // No thread: nothing is watched this time.
    const std::lock_guard lock(shared_->mutex);
    for (const std::size_t i : idle) {
      shared_->machines[i].busy = false;
    }
  }
}

bool ChangeWatch::allShownLocked(const std::vector<std::size_t>& indexes) const {
  return std::ranges::all_of(indexes, [&](std::size_t i) {
    const auto& machine = shared_->machines[i];
    return machine.shown || !machine.busy;
  });
}

void ChangeWatch::settle(std::chrono::seconds fixedWait) {
  std::vector<std::string> all;
  if (shared_) {
    for (const auto& machine : shared_->machines) {
      all.push_back(machine.watched.machine);
    }
  }
  settle(fixedWait, all);
}

void ChangeWatch::settle(std::chrono::seconds fixedWait, const std::vector<std::string>& named) {
  if (!shared_) {
    if (fixedWait.count() > 0) {
      context_.sleeper.sleep(fixedWait);
    }
    return;
  }
  accepted();
  const bool converge = shared_->settings.mode == WaitMode::Converge;
  {
    const std::lock_guard lock(shared_->mutex);
    const auto bound = converge ? shared_->settings.deadline : fixedWait;
    shared_->horizon = std::max(shared_->horizon, shared_->clock->now() + bound);
    shared_->fixedWaitBefore(fixedWait, named);
  }
  launch();
  if (!converge) {
    if (fixedWait.count() > 0) {
      context_.sleeper.sleep(fixedWait);
    }
  } else {
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < shared_->machines.size(); ++i) {
      if (std::ranges::find(named, shared_->machines[i].watched.machine) != named.end()) {
        indexes.push_back(i);
      }
    }
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return allShownLocked(indexes); });
  }
  const std::lock_guard lock(shared_->mutex);
  shared_->waitedUntil = shared_->clock->now();
}

void ChangeWatch::keepWatching(std::chrono::seconds duration, std::chrono::seconds fixedWait) {
  if (!shared_) {
    return;
  }
  accepted();
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->horizon = std::max(shared_->horizon, shared_->clock->now() + duration);
    std::vector<std::string> all;
    for (const auto& machine : shared_->machines) {
      all.push_back(machine.watched.machine);
    }
    shared_->fixedWaitBefore(fixedWait, all);
  }
  launch();
}

void ChangeWatch::judgeBy(const std::function<bool(const std::string& output)>& shows) {
  if (!shared_) {
    return;
  }
  const std::lock_guard lock(shared_->mutex);
  for (auto& machine : shared_->machines) {
    machine.watched.shows = shows;
    machine.shown = !machine.outputs.empty() && shows(machine.outputs.back().second);
  }
  shared_->tellLocked(shared_->seenLocked());
  shared_->changed.notify_all();
}

void ChangeWatch::finish() {
  if (!shared_ || finished_) {
    return;
  }
  finished_ = true;
  bool acceptedYet = false;
  {
    // Those still waiting for the watching to start end now.
    const std::lock_guard lock(shared_->mutex);
    shared_->finishing = true;
    acceptedYet = shared_->acceptedYet;
    shared_->changed.notify_all();
  }
  const bool converge = shared_->settings.mode == WaitMode::Converge;
  if (!acceptedYet) {
    // The change was never made: nothing to record.
    for (auto& driver : drivers_) {
      if (driver.joinable()) {
        driver.join();
      }
    }
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    return;
  }
  if (!converge || !shared_->settings.keep) {
    // In fixed mode the watching ends with the wait it measures.
    for (auto& driver : drivers_) {
      if (driver.joinable()) {
        driver.join();
      }
    }
  }
  // What was seen so far is the measurement; a call still polling is left
  // to end on its own.
  const std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  for (auto& driver : drivers_) {
    if (driver.joinable()) {
      shared_->settings.keep(std::move(driver));
    }
  }
  ChangeConvergence result;
  result.change = shared_->change;
  const auto end = shared_->waitedUntil.value_or(shared_->clock->now());
  result.waitedSeconds = std::chrono::duration<double>(end - shared_->accepted).count();
  std::vector<Arrival> unseen;
  int seen = 0;
  for (const auto& machine : shared_->machines) {
    Arrival arrival{machine.watched.machine, std::nullopt};
    // Judged again over every output: a check may know what to look for
    // only after the watching began.
    for (const auto& [when, output] : machine.outputs) {
      if (machine.watched.shows && machine.watched.shows(output)) {
        arrival.seconds = std::chrono::duration<double>(when - shared_->accepted).count();
        break;
      }
    }
    // Accepted here, yet a fixed wait would have checked the machine before.
    const std::optional<std::chrono::seconds> fixed = machine.fixedWait;
    const std::optional<double> seconds = arrival.seconds;
    if (converge && fixed && seconds && *seconds > static_cast<double>(fixed->count())) {
      log::warn("arrived after the fixed wait", {{"change", result.change},
                                                 {"machine", arrival.machine},
                                                 {"seconds", std::round(*seconds * 100) / 100},
                                                 {"fixed wait", fixed->count()}});
    }
    if (arrival.seconds) {
      ++seen;
      result.arrivals.push_back(std::move(arrival));
    } else {
      unseen.push_back(std::move(arrival));
    }
  }
  std::ranges::stable_sort(result.arrivals, {}, [](const Arrival& a) { return *a.seconds; });
  result.arrivals.insert(result.arrivals.end(), unseen.begin(), unseen.end());
  nlohmann::ordered_json times = nlohmann::ordered_json::object();
  for (const auto& arrival : result.arrivals) {
    times[arrival.machine] = arrival.seconds
                                 ? nlohmann::ordered_json(std::round(*arrival.seconds * 100) / 100)
                                 : nlohmann::ordered_json(nullptr);
  }
  log::info("change arrived", {{"change", result.change},
                               {"machines", fmt::format("{}/{}", seen, result.arrivals.size())},
                               {"waited", std::round(result.waitedSeconds * 100) / 100},
                               {"seconds", times}});
  shared_->tellLocked(seen);
  if (shared_->settings.record) {
    shared_->settings.record(std::move(result));
  }
}

std::chrono::seconds pollLimit(const Context& context, std::chrono::seconds fixed) {
  return context.watcher != nullptr && context.watcher->mode == WaitMode::Converge
             ? context.watcher->deadline
             : fixed;
}

void pause(Context& context, std::chrono::seconds fixedWait) {
  if (context.watcher != nullptr && context.watcher->mode == WaitMode::Converge) {
    return;
  }
  if (fixedWait.count() > 0) {
    context.sleeper.sleep(fixedWait);
  }
}

}  // namespace mw::scenarios
