/*
 * Runs the scenarios of a plan one after another, gathers what they log and observe into a
 * RunReport and writes the report files from it. Suite::run works out the labels and hands each
 * scenario to runOne, which installs a logger feeding the scenario's log file and a RecordSink,
 * and collects figures through callbacks. A failed run gets its diagnostics before the next one
 * starts, unless time is up; a last look at the network and the joining of left-over threads end
 * the run. The default logger is shared state that LoggerScope swaps, so scopes have to nest.
 * writeReports needs the finished report and the run's folder, so it comes last.
 */
#include "suite/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <tuple>

#include "config/fd.hpp"
#include "log/logger.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/registry.hpp"
#include "suite/convergence_report.hpp"
#include "suite/diagnostics.hpp"
#include "suite/explain.hpp"
#include "suite/html_report.hpp"
#include "suite/junit.hpp"
#include "suite/summary.hpp"

namespace mw::suite {
namespace {

using scenarios::Context;

// An attribute as the reports keep it: long texts cut with their size noted.
nlohmann::ordered_json storedAttr(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxStoredAttr) {
      return cutText(text, kMaxStoredAttr);
    }
    return value;
  }
  if (value.is_structured()) {
    // A structure is measured by its compact JSON text. Above the cap it is stored as a cut
    // string, so readers must expect an object or array to turn into text; otherwise the structure
    // itself is kept. The replace handler is needed because dump throws on invalid UTF-8 by
    // default.
    const std::string text =
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() > kMaxStoredAttr) {
      return cutText(text, kMaxStoredAttr);
    }
  }
  return value;
}

// Collects what the reports and the progress view need from a scenario's
// records, as the logger hands them over.
class RecordSink {
 public:
  explicit RecordSink(Progress& progress) : progress_(progress) {}

  void operator()(const log::Record& record) {
    // Comes before the level test, so the progress view also follows records that are not errors.
    progress_.step(record.msg);
    if (record.level != log::Level::Error) {
      return;
    }
    LogEntry entry{"ERROR", record.msg, nlohmann::ordered_json::object()};
    for (const auto& [key, value] : record.attrs) {
      entry.attrs[key] = storedAttr(value);
    }
    const std::lock_guard lock(mutex_);
    // The suspects record comes last: it is kept past the cap.
    if (record.msg == kSuspectsMsg) {
      // A copy, because the record still goes through the cap below: it lands in errors_ or, when
      // that is full, counts as dropped although it is kept here. A later suspects record replaces
      // an earlier one.
      suspects_ = entry;
    }
    if (errors_.size() >= static_cast<std::size_t>(kMaxStoredErrors)) {
      ++dropped_;
      return;
    }
    errors_.push_back(std::move(entry));
  }

  // The ERROR records kept and how many more there were.
  std::pair<std::vector<LogEntry>, int> take() {
    const std::lock_guard lock(mutex_);
    // Moves the list out but copies the count, so a second call would give no errors yet the same
    // number dropped. Call it once, when the scenario is done.
    return {std::move(errors_), dropped_};
  }

  // The run's suspects record, if it logged one.
  std::optional<LogEntry> suspects() {
    const std::lock_guard lock(mutex_);
    return suspects_;
  }

 private:
  Progress& progress_;
  std::mutex mutex_;
  std::vector<LogEntry> errors_;
  int dropped_ = 0;
  std::optional<LogEntry> suspects_;
};

// Installs a logger for the life of the object and puts the previous one back.
class LoggerScope {
 public:
  // The previous logger is read before the body replaces it. Scopes must end in the reverse order
  // of their start, or a logger that is already done with would be put back.
  explicit LoggerScope(std::shared_ptr<log::Logger> logger) : previous_(log::defaultLogger()) {
    log::setDefaultLogger(std::move(logger));
  }
  // A copy would put the previous logger back a second time, perhaps over a newer one.
  LoggerScope(const LoggerScope&) = delete;
  LoggerScope& operator=(const LoggerScope&) = delete;
  ~LoggerScope() { log::setDefaultLogger(previous_); }

 private:
  std::shared_ptr<log::Logger> previous_;
};

// steady_clock does not jump when the system time is set, so a duration cannot come out negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

namespace {

// A housekeeping answer as a run records it: its value logged (or only that
// it was found, for a credential), or why there is none.
scenarios::Verdict recordedAnswer(const scenarios::ScenarioEntry& entry) {
  // Captures entry by reference, so the registry's entry has to outlive the verdict, which
  // scenarioTable keeps until the program ends. The scenario passes when there is an answer,
  // whatever its value.
  return [&entry](config::Config& config, Context& context) {
    auto value = entry.answer(config, context);
    if (!value) {
      log::error(entry.name + " failed", {{"err", value.error()}});
      return false;
    }
    if (entry.answerKey.empty()) {
      log::info(entry.answerRecord);
    } else {
      log::info(entry.answerRecord, {{entry.answerKey, *value}});
    }
    return true;
  };
}

}  // namespace

const std::vector<Scenario>& scenarioTable() {
  // Built on the first call, in the registry's order, and not changed afterwards, so pointers into
  // it stay valid.
  static const std::vector<Scenario> table = [] {
    std::vector<Scenario> out;
    for (const auto& entry : scenarios::scenarioRegistry()) {
      if (entry.inSuite) {
        out.push_back(
            {entry.name, entry.logName, entry.isTest() ? entry.verdict : recordedAnswer(entry)});
      }
    }
    return out;
  }();
  return table;
}

const Scenario* findScenario(const std::string& name) {
  // Matches name exactly, not logName. The pointer leads into the static table, so the caller must
  // not free it; nullptr means there is no such scenario.
  for (const auto& scenario : scenarioTable()) {
    if (scenario.name == name) {
      return &scenario;
    }
  }
  return nullptr;
}

const std::vector<std::string>& defaultScenarios() {
  static const std::vector<std::string> list = scenarios::defaultSuiteList();
  return list;
}

Suite::Suite(config::Config config, remote::Runner& machines, scenarios::Sleeper& sleeper,
             Progress& progress)
    : config_(std::move(config)), machines_(machines), sleeper_(sleeper), progress_(progress) {}

ScenarioRun Suite::runOne(const Scenario& scenario, const std::string& label, const RunPlan& plan,
                          const RunFolder& folder) {
  ScenarioRun run;
  run.scenario = scenario.name;
  run.label = label;
  // Needs a label that starts with scenario.name, as run builds it: for "ping-2", substr(4) gives
  // "-2". The suffix goes onto logName, which may differ from name, so a repeat gets a log file of
  // its own.
  const std::string suffix = label.substr(scenario.name.size());  // "" or "-2"
  run.logFile = scenario.logName + suffix + ".log";

  RecordSink sink(progress_);
  // One lock covers pings, dataplane, throughput and convergence, so callbacks from several
  // threads cannot write to run at once.
  std::mutex pingsMutex;
  Context context{machines_, sleeper_, plan.echoService};
  context.pingObserver = [&](const scenarios::PingObservation& pair) {
    const std::lock_guard lock(pingsMutex);
    run.pings.add(pair);
  };
  context.dataplaneObserver = [&](const scenarios::DataplaneObservation& pair) {
    const std::lock_guard lock(pingsMutex);
    run.dataplane.push_back(pair);
  };
  context.throughputObserver = [&](const scenarios::ThroughputObservation& figure) {
    const std::lock_guard lock(pingsMutex);
    run.throughput.push_back(figure);
  };
  scenarios::Watcher watcher;
  watcher.mode = plan.wait;
  watcher.deadline = plan.deadline;
  watcher.clock = plan.clock;
  watcher.observer = [this](const std::string& change, int seen, int total) {
    progress_.converging(change, seen, total);
  };
  watcher.record = [&](scenarios::ChangeConvergence change) {
    const std::lock_guard lock(pingsMutex);
    run.convergence.push_back(std::move(change));
  };
  // Takes over threads that outlast their scenario. They go to the suite because destroying a
  // std::thread that is still joinable ends the program; Suite::run joins them at the end.
  watcher.keep = [this](std::thread thread) {
    const std::lock_guard lock(leftoversMutex_);
    leftovers_.push_back(std::move(thread));
  };
  context.watcher = &watcher;

  // Has to outlive the logger below, whose sink is given the bare descriptor and not the Fd.
  auto file = folder.createFile(run.logFile);
  std::vector<log::Sink> sinks;
  // Without a log file the scenario still runs. Clearing logFile keeps the report from pointing at
  // a file that was not made; the reason is logged further down, once this run's logger is in
  // place.
  if (file) {
    sinks.push_back(log::fdSink(file->get()));
  } else {
    run.logFile.clear();
  }
  std::vector<log::RecordSink> recordSinks = {[&sink](const log::Record& record) { sink(record); }};
  const auto start = std::chrono::steady_clock::now();
  {
    const LoggerScope scope(
        std::make_shared<log::Logger>(scenario.logName, std::move(sinks), std::move(recordSinks),
                                      plan.debug ? log::Level::Debug : log::Level::Info));
    // Logged as a warning, so it reaches the progress view through the sink but is not counted
    // among the run's errors.
    if (!file) {
      log::warn("could not open the log file in the run folder", {{"err", file.error()}});
    }
    // Each run gets the settings afresh, as a separate process would.
    config::Config config = config_;
    // An exception fails this scenario and the plan goes on. It is caught inside the scope so that
    // the error lands in this run's log and sink, not with the previous logger.
    try {
      run.passed = scenario.run(config, context);
    } catch (const std::exception& e) {
      log::error("scenario stopped by an exception", {{"err", e.what()}});
      run.passed = false;
    } catch (...) {
      log::error("scenario stopped by an exception", {{"err", "unknown exception"}});
      run.passed = false;
    }
  }
  run.seconds = secondsSince(start);
  // The scope has closed by now, so the previous logger is back before the sink is emptied.
  std::tie(run.errors, run.errorsDropped) = sink.take();
  run.suspects = sink.suspects();
  return run;
}

RunReport Suite::run(const RunPlan& plan, const RunFolder& folder) {
  RunReport report;
  report.started = utcNow();
  const auto start = std::chrono::steady_clock::now();
  // A timeout of 0 means no limit; with 60 s the run is overdue from 60 s on. Nothing in this
  // function stops a scenario under way: the test is made between scenarios and handed to
  // collectDiagnostics.
  const auto overdue = [&] {
    return plan.timeout.count() > 0 && std::chrono::steady_clock::now() - start >= plan.timeout;
  };

  // Records outside the scenarios (diagnostics, the final look) go to suite.log.
  auto suiteLog = folder.createFile("suite.log");
  std::vector<log::Sink> suiteSinks;
  // If suite.log could not be made, the suite logger gets no sink and the run still goes ahead.
  if (suiteLog) {
    suiteSinks.push_back(log::fdSink(suiteLog->get()));
  }
  const auto suiteLogger = std::make_shared<log::Logger>(
      "suite", std::move(suiteSinks), plan.debug ? log::Level::Debug : log::Level::Info);

  // One total for every scenario's diagnostics of the run.
  DiagnosticsBudget diagnosticsBudget;
  const int total = static_cast<int>(plan.scenarios.size()) * plan.repeat;
  std::map<std::string, int> seen;
  int index = 0;
  for (int round = 0; round < plan.repeat; ++round) {
    for (std::size_t position = 0; position < plan.scenarios.size(); ++position) {
      const auto& name = plan.scenarios[position];
      const auto& table = plan.table != nullptr ? *plan.table : scenarioTable();
      const auto found = std::ranges::find(table, name, &Scenario::name);
      // A name that is not in the table is passed over before seen and index change, and gets no
      // entry in the report.
      if (found == table.end()) {
        continue;
      }
      const Scenario* scenario = &*found;
      // Counts over the whole run, not per round: "ping", "dns" with repeat 2 gives "ping", "dns",
      // "ping-2", "dns-2", and total is 2 * 2 = 4. The label also names the diagnostics folder, so
      // a repeat does not mix its files with the first run's.
      const int occurrence = ++seen[name];
      const std::string label = occurrence == 1 ? name : name + "-" + std::to_string(occurrence);
      ++index;
      // Once time is up, the scenarios that remain still get an entry, marked notRun, so the
      // report can show what was left out.
      if (overdue()) {
        ScenarioRun skipped;
        skipped.scenario = name;
        skipped.label = label;
        skipped.position = static_cast<int>(position);
        skipped.notRun = true;
        progress_.finished(skipped, index, total);
        report.runs.push_back(std::move(skipped));
        continue;
      }
      progress_.started(label, index, total);
      ScenarioRun run = runOne(*scenario, label, plan, folder);
      // The place in the plan, the same in each round, unlike index, which counts on.
      run.position = static_cast<int>(position);
      progress_.finished(run, index, total);
      // The time is asked for again because the scenario itself may have used up the rest.
      // Diagnostics come before the next scenario, which could change the state they should show.
      if (!run.passed && !overdue()) {
        progress_.note("collecting diagnostics for " + label);
        const LoggerScope scope(suiteLogger);
        try {
          auto all = folder.folder("diagnostics");
          // Starts as an error because RunFolder has no default constructor, so the expected
          // cannot be made empty; both branches below replace it.
          std::expected<RunFolder, Error> dir = std::unexpected(Error{});
          if (all) {
            dir = all->folder(label);
          } else {
            dir = std::unexpected(all.error());
          }
          if (!dir) {
            log::error("could not make the diagnostics folder", {{"err", dir.error()}});
          } else {
            // Gets config_, which the scenario left alone as it worked on a copy. The budget is
            // shared by the whole run, so early failures can use up what later ones would get.
            const auto collected = collectDiagnostics(
                config_, machines_, diagnosticMachines(config_), *dir, diagnosticsBudget, overdue);
            // Paths are relative to the run folder, in the form RunFolder::readPath takes:
            // "diagnostics/ping-2/alpha.txt".
            for (const auto& file : collected.files) {
              run.diagnostics.push_back(
                  std::string("diagnostics/").append(label).append("/").append(file));
            }
            if (!collected.leftOut.empty()) {
              const auto totalText = diagnosticsBudget.totalText();
              log::warn("diagnostics left out: the run's total is reached",
                        {{"scenario", label},
                         {"total", totalText},
                         {"hosts", fmt::format("{}", fmt::join(collected.leftOut, ", "))}});
              progress_.note(fmt::format(
                  "diagnostics for {}: {} of {} machines left out, the run's total of {} is "
                  "reached (see suite.log)",
                  label, collected.leftOut.size(), collected.files.size(), totalText));
            }
          }
        } catch (const std::exception& e) {
          // The result does not change: the run is still stored below as failed. If
          // collectDiagnostics itself threw, run.diagnostics stays empty even where files were
          // already written.
          log::error("diagnostics stopped by an exception",
                     {{"scenario", label}, {"err", e.what()}});
          progress_.note("diagnostics for " + label + " stopped: " + cleanText(e.what()));
        }
      }
      report.runs.push_back(std::move(run));
    }
  }

  {
    const LoggerScope scope(suiteLogger);
    try {
      // This look is taken even when the run is overdue.
      const auto inventory = meshward::GetWardagent(config_.Network);
      if (!inventory) {
        report.leftBehindError = inventory.error().text;
      } else if (inventory->empty()) {
        // Counts as an error because with no hosts nothing was looked at, which is not the same as
        // finding nothing left behind.
        report.leftBehindError = "network " + config_.Network + " has no hosts";
      } else {
        report.leftBehind = leftBehind(*inventory);
      }
    } catch (const std::exception& e) {
      log::error("reading the network stopped by an exception", {{"err", e.what()}});
      report.leftBehindError = std::string("stopped by an exception: ") + e.what();
    }
  }
  {
    const std::lock_guard lock(leftoversMutex_);
    // Joining has to come before clear(), which would destroy joinable threads. The lock is held
    // during the wait, so a left-over thread must not call keep: it takes the same lock, and
    // neither side would move on.
    for (auto& thread : leftovers_) {
      thread.join();
    }
    leftovers_.clear();
  }
  // Taken after the joins, so the total includes diagnostics, the last look and the wait for
  // threads.
  report.seconds = secondsSince(start);
  return report;
}

int exitStatus(const RunReport& report) {
  return allPassed(report) ? 0 : 1;
}

std::vector<Error> writeReports(const RunReport& report, const RunFolder& folder) {
  std::vector<Error> errors;
  // The reports that grow with the pairs (junit.xml, report.html) are written
  // as they are made; summary.md and convergence.json grow with the runs and
  // the changes' machines only.
  const std::pair<const char*, std::function<void(TextOut&)>> files[] = {
      {"junit.xml", [&](TextOut& out) { writeJunitXml(out, report, folder); }},
      {"summary.md", [&](TextOut& out) { out << summaryMarkdown(report); }},
      {"report.html",
       [&](TextOut& out) { writeHtmlReport(out, report, explainReport(report, folder)); }},
      {"convergence.json", [&](TextOut& out) { out << convergenceJson(report); }},
  };
  // The content is made inside each callback, so if explainReport throws, that costs report.html
  // and not the other files.
  for (const auto& [name, make] : files) {
    try {
      // A report that fails does not hold back the next; an empty result means all four were
      // written. writeStreamed makes new files, so a second call on the same folder returns errors
      // instead of replacing the reports.
      if (auto written = folder.writeStreamed(name, make); !written) {
        errors.push_back(written.error());
      }
    } catch (const std::exception& e) {
      errors.push_back(errorf("write {}: {}", (folder.path() / name).string(), e.what()));
    }
  }
  return errors;
}

}  // namespace mw::suite
