#include "suite/runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "config/fd.hpp"
#include "log/logger.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/clean.hpp"
#include "scenarios/discovery.hpp"
#include "scenarios/egress.hpp"
#include "scenarios/ingress.hpp"
#include "scenarios/internet_gateway.hpp"
#include "scenarios/peer_update.hpp"
#include "scenarios/ping.hpp"
#include "scenarios/relay.hpp"
#include "suite/diagnostics.hpp"

namespace mw::suite {
namespace {

using config::Fd;
using scenarios::Context;

// Collects what the reports and the progress view need from a scenario's records.
class RecordSink {
 public:
  explicit RecordSink(Progress& progress) : progress_(progress) {}

  void operator()(std::string_view line) {
    auto record = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!record.is_object()) {
      return;
    }
    LogEntry entry;
    entry.level = record.value("level", "");
    entry.msg = record.value("msg", "");
    bool attrs = false;
    for (const auto& [key, value] : record.items()) {
      if (attrs) {
        entry.attrs[key] = value;
      }
      attrs = attrs || key == "TEST";
    }
    progress_.step(entry.msg);
    if (entry.level == "ERROR") {
      const std::lock_guard lock(mutex_);
      errors_.push_back(std::move(entry));
    }
  }

  std::vector<LogEntry> take() {
    const std::lock_guard lock(mutex_);
    return std::move(errors_);
  }

 private:
  Progress& progress_;
  std::mutex mutex_;
  std::vector<LogEntry> errors_;
};

// Installs a logger for the life of the object and puts the previous one back.
class LoggerScope {
 public:
  explicit LoggerScope(std::shared_ptr<log::Logger> logger) : previous_(log::defaultLogger()) {
    log::setDefaultLogger(std::move(logger));
  }
  LoggerScope(const LoggerScope&) = delete;
  LoggerScope& operator=(const LoggerScope&) = delete;
  ~LoggerScope() { log::setDefaultLogger(previous_); }

 private:
  std::shared_ptr<log::Logger> previous_;
};

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A file in the fresh run folder: created new, never through a link.
int openNew(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

}  // namespace

const std::vector<Scenario>& scenarioTable() {
  static const std::vector<Scenario> table = {
      {"clean", "clean",
       [](config::Config& c, Context& x) { return scenarios::cleanNetwork(c, x); }},
      {"ping", "ping", [](config::Config& c, Context& x) { return scenarios::pingtest(c, x); }},
      {"peerUpdate", "peerupdate",
       [](config::Config& c, Context& x) { return scenarios::peerupdatetest(c, x); }},
      {"egress", "egress",
       [](config::Config& c, Context& x) { return scenarios::egresstest(c, x); }},
      {"relay", "relay", [](config::Config& c, Context& x) { return scenarios::relaytest(c, x); }},
      {"ingress", "ingress",
       [](config::Config& c, Context& x) { return scenarios::ingresstest(c, x); }},
      {"internetGateway", "internetGateway",
       [](config::Config& c, Context& x) { return scenarios::internetGateway(c, x); }},
      {"getapi", "getapi",
       [](config::Config& c, Context& x) {
         auto value = scenarios::getAPI(c, x);
         if (!value) {
           log::error("getapi failed", {{"err", value.error()}});
           return false;
         }
         log::info("api endpoint", {{"api", *value}});
         return true;
       }},
      {"getmasterkey", "getmasterkey",
       [](config::Config& c, Context& x) {
         // The key itself is a credential: only whether it was found is logged.
         auto value = scenarios::getMasterkey(c, x);
         if (!value) {
           log::error("getmasterkey failed", {{"err", value.error()}});
           return false;
         }
         log::info("master key found");
         return true;
       }},
  };
  return table;
}

const Scenario* findScenario(const std::string& name) {
  for (const auto& scenario : scenarioTable()) {
    if (scenario.name == name) {
      return &scenario;
    }
  }
  return nullptr;
}

const std::vector<std::string>& defaultScenarios() {
  static const std::vector<std::string> list = {"clean", "ping",    "peerUpdate",      "egress",
                                                "relay", "ingress", "internetGateway", "clean"};
  return list;
}

Suite::Suite(config::Config config, remote::Runner& machines, scenarios::Sleeper& sleeper,
             Progress& progress)
    : config_(std::move(config)), machines_(machines), sleeper_(sleeper), progress_(progress) {}

ScenarioRun Suite::runOne(const Scenario& scenario, const std::string& label, const RunPlan& plan) {
  ScenarioRun run;
  run.scenario = scenario.name;
  run.label = label;
  const std::string suffix = label.substr(scenario.name.size());  // "" or "-2"
  run.logFile = scenario.logName + suffix + ".log";

  RecordSink sink(progress_);
  std::mutex pingsMutex;
  Context context{machines_, sleeper_, plan.echoService};
  context.pingObserver = [&](const scenarios::PingObservation& pair) {
    const std::lock_guard lock(pingsMutex);
    run.pings.push_back(pair);
  };

  const Fd file(openNew(plan.folder / run.logFile));
  const int openErrno = errno;
  std::vector<log::Sink> sinks;
  if (file.get() >= 0) {
    sinks.push_back(log::fdSink(file.get()));
  } else {
    run.logFile.clear();
  }
  sinks.emplace_back([&sink](std::string_view line) { sink(line); });
  const auto start = std::chrono::steady_clock::now();
  {
    const LoggerScope scope(std::make_shared<log::Logger>(
        scenario.logName, std::move(sinks), plan.debug ? log::Level::Debug : log::Level::Info));
    if (run.logFile.empty()) {
      log::warn("could not open the log file in the run folder",
                {{"err",
                  systemError("open", (plan.folder / (scenario.logName + suffix + ".log")).string(),
                              openErrno)}});
    }
    // Each run gets the settings afresh, as a separate process would.
    config::Config config = config_;
    try {
      run.passed = scenario.run(config, context);
    } catch (const std::exception& e) {
      log::error("scenario stopped by an exception", {{"err", e.what()}});
      run.passed = false;
    }
  }
  run.seconds = secondsSince(start);
  run.errors = sink.take();
  return run;
}

RunReport Suite::run(const RunPlan& plan) {
  RunReport report;
  report.started = utcNow();
  const auto start = std::chrono::steady_clock::now();

  // Records outside the scenarios (diagnostics, the final look) go to suite.log.
  const Fd suiteLog(openNew(plan.folder / "suite.log"));
  std::vector<log::Sink> suiteSinks;
  if (suiteLog.get() >= 0) {
    suiteSinks.push_back(log::fdSink(suiteLog.get()));
  }
  const auto suiteLogger = std::make_shared<log::Logger>(
      "suite", std::move(suiteSinks), plan.debug ? log::Level::Debug : log::Level::Info);

  const int total = static_cast<int>(plan.scenarios.size()) * plan.repeat;
  std::map<std::string, int> seen;
  int index = 0;
  for (int round = 0; round < plan.repeat; ++round) {
    for (const auto& name : plan.scenarios) {
      const Scenario* scenario = findScenario(name);
      if (scenario == nullptr) {
        continue;
      }
      const int occurrence = ++seen[name];
      const std::string label = occurrence == 1 ? name : name + "-" + std::to_string(occurrence);
      ++index;
      progress_.started(label, index, total);
      ScenarioRun run = runOne(*scenario, label, plan);
      progress_.finished(run, index, total);
      if (!run.passed) {
        progress_.note("collecting diagnostics for " + label);
        const LoggerScope scope(suiteLogger);
        const auto dir = plan.folder / "diagnostics" / label;
        for (const auto& file :
             collectDiagnostics(config_, machines_, diagnosticMachines(config_), dir)) {
          run.diagnostics.push_back(std::filesystem::relative(file, plan.folder).string());
        }
      }
      report.runs.push_back(std::move(run));
    }
  }

  {
    const LoggerScope scope(suiteLogger);
    const auto inventory = meshward::GetWardagent(config_.Network);
    if (!inventory) {
      report.leftBehindError = inventory.error().text;
    } else if (inventory->empty()) {
      report.leftBehindError = "network " + config_.Network + " has no hosts";
    } else {
      report.leftBehind = leftBehind(*inventory);
    }
  }
  report.seconds = secondsSince(start);
  return report;
}

int exitStatus(const RunReport& report) {
  return allPassed(report) ? 0 : 1;
}

}  // namespace mw::suite
