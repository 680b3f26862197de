#pragma once
// What a suite run leaves for the reports: every scenario run with its result,
// time, ERROR records and ping pairs, and what the network still carried at
// the end.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scenarios/context.hpp"

namespace mw::suite {

// One record of a scenario's log, as the reports show it.
struct LogEntry {
  std::string level;
  std::string msg;
  nlohmann::ordered_json attrs = nlohmann::ordered_json::object();  // the call's attributes
};

struct ScenarioRun {
  std::string scenario;  // the scenario's name, e.g. "ping"
  std::string label;     // unique within the run: "ping", then "ping-2", ...
  bool passed = false;
  double seconds = 0;
  std::string logFile;                            // relative to the run folder
  std::vector<LogEntry> errors;                   // the ERROR records, in order
  std::vector<scenarios::PingObservation> pings;  // ping runs only
  std::vector<std::string> diagnostics;           // files relative to the run folder
};

struct RunReport {
  std::string started;  // UTC, e.g. "2026-12-17T05:47:01Z"
  double seconds = 0;
  std::vector<ScenarioRun> runs;
  std::vector<std::string> leftBehind;  // gateways and relays still set at the end
  std::string leftBehindError;          // why the network could not be read at the end
};

// Results of one scenario over all its runs.
struct ScenarioStats {
  std::string scenario;
  int runs = 0;
  int passed = 0;
  double min = 0;
  double median = 0;
  double max = 0;
  [[nodiscard]] bool flaky() const { return passed > 0 && passed < runs; }
};

// One entry per scenario, in the order of their first run.
std::vector<ScenarioStats> statistics(const RunReport& report);

// "msg (key=value, key=value)" of the first ERROR record; a false result
// without any gives "false without an ERROR record"; a passed run gives "".
std::string firstCause(const ScenarioRun& run);

// An attribute value as text: strings as they are, anything else as JSON.
std::string attrText(const nlohmann::ordered_json& value);

// "12.3 s".
std::string formatSeconds(double seconds);

// Every run printed true.
bool allPassed(const RunReport& report);

}  // namespace mw::suite
