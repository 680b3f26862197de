#pragma once
// A whole run: the scenarios one after another, in-process, each with its own
// log file in the run folder; diagnostics after every false; what the network
// still carries at the end; and the exit status.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "remote/runner.hpp"
#include "scenarios/context.hpp"
#include "scenarios/watch.hpp"
#include "suite/progress.hpp"
#include "suite/record.hpp"
#include "suite/run_folder.hpp"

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
  bool debug = false;  // log at DEBUG level
  std::string echoService = scenarios::kDefaultEchoService;
  // The whole run's time limit; none when zero. Once it has passed, no
  // further scenario or diagnostics start: the rest are marked not run.
  std::chrono::seconds timeout{0};
  // How the scenarios wait after a change, and the longest a converge wait lasts.
  scenarios::WaitMode wait = scenarios::WaitMode::Converge;
  std::chrono::seconds deadline = scenarios::kDefaultDeadline;
  // The watching's clock; none: the steady clock (tests script it).
  scenarios::Clock* clock = nullptr;
  // Where the names are looked up; scenarioTable() when none is given.
  const std::vector<Scenario>* table = nullptr;
};

class Suite {
 public:
  Suite(config::Config config, remote::Runner& machines, scenarios::Sleeper& sleeper,
        Progress& progress);
  // Runs the plan with its files in folder (fresh and empty); an exception
  // anywhere in a scenario or its diagnostics becomes an ERROR record and
  // false for that scenario.
  RunReport run(const RunPlan& plan, const RunFolder& folder);

 private:
  ScenarioRun runOne(const Scenario& scenario, const std::string& label, const RunPlan& plan,
                     const RunFolder& folder);

  config::Config config_;
  remote::Runner& machines_;
  scenarios::Sleeper& sleeper_;
  Progress& progress_;
  // Watching threads still ending a call after their change was recorded;
  // joined at the end of the run.
  std::mutex leftoversMutex_;
  std::vector<std::thread> leftovers_;
};

// 0 when every run passed, 1 when any failed.
int exitStatus(const RunReport& report);

// Writes junit.xml, summary.md, report.html and convergence.json into
// folder; returns why any could not be written.
std::vector<Error> writeReports(const RunReport& report, const RunFolder& folder);

}  // namespace mw::suite
