#pragma once
// A whole run: the scenarios one after another, in-process, each with its own
// log file in the run folder; diagnostics after every false; what the network
// still carries at the end; and the exit status.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "remote/runner.hpp"
#include "scenarios/context.hpp"
#include "suite/progress.hpp"
#include "suite/record.hpp"

namespace mw::suite {

struct Scenario {
  std::string name;
  std::string logName;  // the log file's name without ".log"
  std::function<bool(config::Config&, scenarios::Context&)> run;
};

// Every scenario the suite can run.
const std::vector<Scenario>& scenarioTable();
const Scenario* findScenario(const std::string& name);
// The list run when none is named.
const std::vector<std::string>& defaultScenarios();

struct RunPlan {
  std::vector<std::string> scenarios;  // names from the table
  int repeat = 1;
  std::filesystem::path folder;  // exists and is empty
  bool debug = false;            // log at DEBUG level
  std::string echoService = scenarios::kDefaultEchoService;
};

class Suite {
 public:
  Suite(config::Config config, remote::Runner& machines, scenarios::Sleeper& sleeper,
        Progress& progress);
  RunReport run(const RunPlan& plan);

 private:
  ScenarioRun runOne(const Scenario& scenario, const std::string& label, const RunPlan& plan);

  config::Config config_;
  remote::Runner& machines_;
  scenarios::Sleeper& sleeper_;
  Progress& progress_;
};

// 0 when every run passed, 1 when any failed.
int exitStatus(const RunReport& report);

}  // namespace mw::suite
