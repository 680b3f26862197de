/*
 * Pools the arrival times of changes by change name and turns them into counts, percentiles and
 * JSON. Each arrivalStats overload ends in the one that takes pointers: a single run passes its
 * own changes, while convergenceByEntry gathers those of an entry's runs first. Nothing is copied
 * out of the report on the way, so the report has to outlive the run pointers in the entries
 * returned. convergenceJson works from the raw arrivals instead and computes no statistics.
 */
#include "suite/convergence_report.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

namespace mw::suite {
namespace {

// Milliseconds are finer than any measurement; more digits are noise.
double millis(double seconds) {
  // 1.23456 s becomes 1234.56, rounds to 1235 and is returned as 1.235.
  return std::round(seconds * 1000) / 1000;
}

}  // namespace

std::optional<double> nearestRank(std::vector<double> values, int percent) {
  if (values.empty()) {
    return std::nullopt;
  }
  std::ranges::sort(values);
  // n is a long long so that percent * n is computed in that type. For 20 values, percent 95 gives
  // (1900 + 99) / 100 = 19, the 19th smallest; percent 0 gives 99 / 100 = 0, which the outer clamp
  // lifts to rank 1.
  const auto n = static_cast<long long>(values.size());
  // ceil(percent * n / 100) in integers: no rounding error at the boundaries.
  const long long rank = std::clamp((std::clamp(percent, 0, 100) * n + 99) / 100, 1LL, n);
  return values[static_cast<size_t>(rank - 1)];
}

std::vector<ArrivalStats> arrivalStats(
    const std::vector<const scenarios::ChangeConvergence*>& changes) {
  // The map sorts by name, so the order of first appearance is kept separately here.
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::vector<double>, int>> byName;
  for (const auto* change : changes) {
    if (!byName.contains(change->change)) {
      order.push_back(change->change);
    }
    auto& [seconds, never] = byName[change->change];
    for (const auto& arrival : change->arrivals) {
      if (arrival.seconds) {
        seconds.push_back(*arrival.seconds);
      } else {
        ++never;
      }
    }
  }
  std::vector<ArrivalStats> stats;
  for (const auto& name : order) {
    const auto& [seconds, never] = byName[name];
    // nearestRank takes its values by copy and sorts the copy, so the three calls don't affect one
    // another; with no arrivals all three are nullopt while never still counts.
    stats.push_back({name, static_cast<int>(seconds.size()), never, nearestRank(seconds, 50),
                     nearestRank(seconds, 95), nearestRank(seconds, 100)});
  }
  return stats;
}

std::vector<ArrivalStats> arrivalStats(const ScenarioRun& run) {
  std::vector<const scenarios::ChangeConvergence*> changes;
  changes.reserve(run.convergence.size());
  for (const auto& change : run.convergence) {
    changes.push_back(&change);
  }
  return arrivalStats(changes);
}

std::vector<EntryConvergence> convergenceByEntry(const RunReport& report) {
  std::vector<EntryConvergence> entries;
  for (auto& runs : runsByEntry(report)) {
    // Runs that measured nothing go first, so front() below is the first run with a change, and an
    // entry left with no runs is dropped.
    std::erase_if(runs, [](const ScenarioRun* run) { return run->convergence.empty(); });
    if (runs.empty()) {
      continue;
    }
    std::vector<const scenarios::ChangeConvergence*> changes;
    for (const auto* run : runs) {
      for (const auto& change : run->convergence) {
        changes.push_back(&change);
      }
    }
    entries.push_back({runs.front()->label, runs, arrivalStats(changes)});
  }
  return entries;
}

std::string convergenceJson(const RunReport& report) {
  auto runs = nlohmann::ordered_json::array();
  for (const auto& run : report.runs) {
    auto changes = nlohmann::ordered_json::array();
    for (const auto& change : run.convergence) {
      auto arrivals = nlohmann::ordered_json::array();
      for (const auto& arrival : change.arrivals) {
        arrivals.push_back(
            {{"machine", validUtf8(arrival.machine)},
             {"seconds", arrival.seconds ? nlohmann::ordered_json(millis(*arrival.seconds))
                                         : nlohmann::ordered_json(nullptr)}});
      }
      changes.push_back({{"change", validUtf8(change.change)},
                         {"waited_seconds", millis(change.waitedSeconds)},
                         {"arrivals", std::move(arrivals)}});
    }
    runs.push_back({{"label", validUtf8(run.label)},
                    {"scenario", validUtf8(run.scenario)},
                    {"changes", std::move(changes)}});
  }
  const nlohmann::ordered_json document = {{"started", validUtf8(report.started)},
                                           {"runs", std::move(runs)}};
  // dump throws on invalid UTF-8 by default, which is why the strings above pass through
  // validUtf8.
  return document.dump(2) + "\n";
}

}  // namespace mw::suite
