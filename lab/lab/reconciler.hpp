#pragma once
// Keeping the mesh machines in step with the server: the reconciler brings a
// machine's interface, routes, forwarding and NAT in line with the state it
// is handed, and the agents hand each change of the server's state to the
// machines, at once or after a delay, as agents that poll the server would.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_server/state.hpp"
#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"
#include "lab/machine.hpp"
#include "lab/plan.hpp"

namespace mw::lab {

class Reconciler {
 public:
  // Writes the machines' files in the lab's folder through dir.
  Reconciler(Lab lab, const LabDir& dir) : lab_(std::move(lab)), dir_(&dir) {}

  // The machines take this state: each whose plan changed is brought in line.
  // Returns the failures, one line per machine.
  std::vector<std::string> apply(MeshState state);
  // Every machine is set up from scratch with the state it was last handed
  // (after the faults changed; a machine whose agent was stopped catches up).
  std::vector<std::string> reapply();

  void setFaults(Faults faults);

 private:
  std::vector<std::string> run(bool fresh);
  std::string applyTo(const Machine& machine, const MachinePlan& plan, bool fresh);

  std::mutex mutex_;
  Lab lab_;
  const LabDir* dir_;
  Faults faults_;
  MeshState state_;
  std::map<std::string, MachinePlan> applied_;
  std::mutex handlesMutex_;  // applyTo runs for several machines at once
  std::map<std::string, MachineHandle> handles_;
};

// Hands the server's changes to the reconciler. With no delay a change is
// applied before changed() returns, so before the server answers the request
// that made it; with a delay, changed() returns at once and the machines take
// the state as it was right after the change when the delay has passed.
//
// The journal says, for each change applied without failures, how long after
// the server took it the machines had it.
class Agents {
 public:
  // What a state is handed to; returns the failures, one line per machine.
  using Apply = std::function<std::vector<std::string>(MeshState)>;

  Agents(Reconciler& reconciler, std::chrono::milliseconds delay);
  Agents(Apply apply, std::chrono::milliseconds delay);
  Agents(const Agents&) = delete;
  Agents& operator=(const Agents&) = delete;
  ~Agents();

  void changed(MeshState state);

 private:
  using Clock = std::chrono::steady_clock;
  void deliver(const std::stop_token& stop);
  void deliverNow(MeshState state, Clock::time_point taken);

  Apply apply_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::pair<Clock::time_point, MeshState>> pending_;
  std::jthread thread_;
};

}  // namespace mw::lab
