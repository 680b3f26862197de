#pragma once
// How long a change a scenario makes takes to reach each machine: the time
// from the server's acceptance of the change until the machine shows it.
// meshward-suite measures it during each wait (fixed or until convergence)
// and reports it; meshward-test only waits.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mw::scenarios {

// How a scenario waits after a change.
enum class WaitMode {
  Fixed,     // the scenario's own pause, then its check
  Converge,  // the check's reads repeated until every machine shows the change, or the deadline
};

// One machine's arrival of one change.
struct Arrival {
  std::string machine;  // the host's name, e.g. "node-egress"
  std::optional<double>
      seconds;  // since the server accepted the change; none: not seen in the wait
};

// One change and where it arrived, machines in order of arrival (those that
// never showed it last, in inventory order).
struct ChangeConvergence {
  std::string change;        // what changed, e.g. "egress gateway", "removal of relay"
  double waitedSeconds = 0;  // how long the scenario waited for it
  std::vector<Arrival> arrivals;
};

// Told while a change spreads: seen of total machines show it; may come
// from several threads.
using ConvergenceObserver = std::function<void(const std::string& change, int seen, int total)>;

}  // namespace mw::scenarios
