#include "lab/reconciler.hpp"

#include <fmt/format.h>

#include "lab/journal.hpp"
#include "lab/process.hpp"
#include "lab/text.hpp"

namespace mw::lab {
std::vector<std::string> Reconciler::apply(MeshState state) {
  const std::scoped_lock lock(mutex_);
  state_ = std::move(state);
  return run(false);
}

std::vector<std::string> Reconciler::reapply() {
  const std::scoped_lock lock(mutex_);
  return run(true);
}

void Reconciler::setFaults(Faults faults) {
  const std::scoped_lock lock(mutex_);
  faults_ = std::move(faults);
}

std::vector<std::string> Reconciler::run(bool fresh) {
  // A machine whose agent is stopped keeps what it has, and what it had is
  // remembered, so that it catches up from there.
  // A fresh run sets every machine up from scratch, yet keeps what each had,
  // so that what went (a healed leak's routes) is taken away.
  const auto stopped = [this](const std::string& name) {
    return contains(faults_.agentStopped, name);
  };
  const auto plans = planMesh(state_, lab_.network, faults_, lab_.internetUplink());
  std::vector<std::pair<const Machine*, const MachinePlan*>> work;
  for (const auto& [name, plan] : plans) {
    const Machine* machine = lab_.machine(name);
    if (machine == nullptr || stopped(name)) {
      continue;
    }
    const auto it = applied_.find(name);
    if (fresh || it == applied_.end() || !(it->second == plan)) {
      work.emplace_back(machine, &plan);
    }
  }
  std::vector<std::string> failures(work.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < work.size(); ++i) {
      workers.emplace_back(
          [&, i] { failures[i] = applyTo(*work[i].first, *work[i].second, fresh); });
    }
  }
  std::vector<std::string> errors;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const std::string& name = work[i].first->name;
    if (failures[i].empty()) {
      applied_[name] = *work[i].second;
    } else {
      applied_.erase(name);  // set up from scratch next time
      errors.push_back(fmt::format("{}: {}", name, failures[i]));
    }
  }
  if (!work.empty()) {
    say("reconciled {} machine(s), {} failed", work.size(), errors.size());
  }
  for (const auto& error : errors) {
    say("error: {}", error);
  }
  return errors;
}

std::string Reconciler::applyTo(const Machine& machine, const MachinePlan& plan, bool fresh) {
  const std::string configName = machineFolder(machine) + "/meshward.conf";
  if (auto written = dir_->writeSecret(configName, wireGuardConfig(plan)); !written) {
    return written.error().text;
  }
  const auto it = applied_.find(machine.name);
  // The lab's folder is hidden inside the machine: the configuration
  // reaches the machine on standard input (the file stays for a look), and
  // is kept in the machine's own /run for wg, which as the machine's root
  // may not reopen the lab's pipe.
  const std::string script = "(umask 077 && cat > /run/meshward-lab.conf)\n" +
                             applyScript(it == applied_.end() ? nullptr : &it->second, plan,
                                         "/run/meshward-lab.conf", fresh);
  const MachineHandle* handle = nullptr;
  {
    // Each machine is opened once and held: the handles never lead into
    // another process's namespaces, whatever becomes of the PIDs.
    const std::scoped_lock lock(handlesMutex_);
    auto found = handles_.find(machine.name);
    if (found == handles_.end()) {
      auto opened = MachineHandle::open(machine);
      if (!opened) {
        return opened.error().text;
      }
      found = handles_.emplace(machine.name, std::move(*opened)).first;
    }
    handle = &found->second;
  }
  auto argv = handle->enter();
  argv.insert(argv.end(), {"sh", "-c", script});
  auto done = checkCommand(argv, wireGuardConfig(plan), std::chrono::seconds(30));
  return done ? std::string() : done.error().text;
}

Agents::Agents(Reconciler& reconciler, std::chrono::milliseconds delay)
    : Agents([&reconciler](MeshState state) { return reconciler.apply(std::move(state)); }, delay) {
}

Agents::Agents(Apply apply, std::chrono::milliseconds delay)
    : apply_(std::move(apply)), delay_(delay) {
  if (delay_.count() > 0) {
    thread_ = std::jthread([this](const std::stop_token& stop) { deliver(stop); });
  }
}

Agents::~Agents() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Agents::deliverNow(MeshState state, Clock::time_point taken) {
  // The journal says when the last machine had the change: the lab's own
  // figure for how late a change arrives, beside what a harness measures.
  if (apply_(std::move(state)).empty()) {
    const std::chrono::duration<double> late = Clock::now() - taken;
    say("the machines have the change {:.2f} s after the server took it", late.count());
  }
}

void Agents::changed(MeshState state) {
  if (delay_.count() == 0) {
    deliverNow(std::move(state), Clock::now());
    return;
  }
  {
    const std::scoped_lock lock(mutex_);
    pending_.emplace_back(Clock::now() + delay_, std::move(state));
  }
  wake_.notify_one();
}

void Agents::deliver(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      wake_.wait(lock, stop, [this] { return !pending_.empty(); });
      continue;
    }
    // The delay is the same for every change, so the oldest is due first.
    const auto due = pending_.front().first;
    if (wake_.wait_until(lock, stop, due, [] { return false; }) || stop.stop_requested()) {
      continue;
    }
    MeshState state = std::move(pending_.front().second);
    pending_.pop_front();
    lock.unlock();
    deliverNow(std::move(state), due - delay_);
    lock.lock();
  }
}

}  // namespace mw::lab
