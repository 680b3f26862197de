#pragma once
// How long each change took to reach each machine, as the reports show it:
// the statistics over the arrivals (nearest-rank percentiles, the machines
// that never showed a change counted apart) and convergence.json.

#include <optional>
#include <string>
#include <vector>

#include "suite/record.hpp"

namespace mw::suite {

// The nearest-rank percentile: the smallest value that at least percent of
// the values are at or below, i.e. the ceil(percent/100 * n)-th smallest
// (the smallest for percent 0). None for no values.
std::optional<double> nearestRank(std::vector<double> values, int percent);

// The arrivals of one change, over one or more runs.
struct ArrivalStats {
  std::string change;
  int arrived = 0;            // machine arrivals measured
  int never = 0;              // machines that did not show the change within the wait
  std::optional<double> p50;  // over the arrived machines only; none when none arrived
  std::optional<double> p95;
  std::optional<double> max;
};

// The statistics of the given changes, one per change name in the order of
// its first appearance (a name seen twice has its arrivals pooled).
std::vector<ArrivalStats> arrivalStats(
    const std::vector<const scenarios::ChangeConvergence*>& changes);

// One run's changes, per change name.
std::vector<ArrivalStats> arrivalStats(const ScenarioRun& run);

// The arrivals of one entry of the list (the same grouping as statistics())
// over all its runs, per change name.
struct EntryConvergence {
  std::string scenario;                  // the label of the entry's first run
  std::vector<const ScenarioRun*> runs;  // the entry's runs that measured a change
  std::vector<ArrivalStats> changes;
};

// Entries that measured at least one change, in the order of their first run.
std::vector<EntryConvergence> convergenceByEntry(const RunReport& report);

// convergence.json: every scenario run with each change it made, how long
// it waited for it and each machine's arrival in seconds (null: never seen).
std::string convergenceJson(const RunReport& report);

}  // namespace mw::suite
