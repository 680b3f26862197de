#include "suite/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace mw::suite {

std::vector<ScenarioStats> statistics(const RunReport& report) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const ScenarioRun*>> byScenario;
  for (const auto& run : report.runs) {
    auto& runs = byScenario[run.scenario];
    if (runs.empty()) {
      order.push_back(run.scenario);
    }
    runs.push_back(&run);
  }
  std::vector<ScenarioStats> stats;
  for (const auto& name : order) {
    const auto& runs = byScenario[name];
    std::vector<double> times;
    ScenarioStats entry{name, static_cast<int>(runs.size())};
    for (const auto* run : runs) {
      times.push_back(run->seconds);
      entry.passed += run->passed ? 1 : 0;
    }
    std::ranges::sort(times);
    entry.min = times.front();
    entry.max = times.back();
    const auto middle = times.size() / 2;
    entry.median = times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    stats.push_back(entry);
  }
  return stats;
}

std::string attrText(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string firstCause(const ScenarioRun& run) {
  if (run.passed) {
    return "";
  }
  if (run.errors.empty()) {
    return "false without an ERROR record";
  }
  const auto& first = run.errors.front();
  std::string text = first.msg;
  std::string attrs;
  for (const auto& [key, value] : first.attrs.items()) {
    attrs += (attrs.empty() ? "" : ", ") + key + "=" + attrText(value);
  }
  return attrs.empty() ? text : text + " (" + attrs + ")";
}

std::string formatSeconds(double seconds) {
  return fmt::format("{:.1f} s", seconds);
}

bool allPassed(const RunReport& report) {
  return std::ranges::all_of(report.runs, [](const ScenarioRun& run) { return run.passed; });
}

}  // namespace mw::suite
