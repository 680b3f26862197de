#include "matrix/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "config/config.hpp"
#include "config/options.hpp"
#include "lab/api_faults.hpp"
#include "lab/environment.hpp"
#include "lab/machine_faults.hpp"
#include "matrix/cells.hpp"
#include "matrix/report.hpp"
#include "matrix/verdict.hpp"
#include "remote/runner.hpp"
#include "scenarios/registry.hpp"
#include "scenarios/settings.hpp"
#include "suite/progress.hpp"
#include "suite/runner.hpp"

namespace mw::matrix {
namespace {

using mw::lab::Lab;

std::string utcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::expected<config::Config, Error> labSettings(const Lab& lab) {
  auto text = mw::lab::environment(lab, mw::lab::EnvFormat::Json);
  if (!text) {
    return std::unexpected(text.error());
  }
  const auto env = nlohmann::json::parse(*text, nullptr, false);
  if (!env.is_object()) {
    return std::unexpected(Error{"the lab's settings are not a JSON object"});
  }
  // The loader looks for $HOME/.test.yaml and $HOME/.env: its HOME is the
  // lab's folder, root's and no one else's (environment() opened it with
  // those checks), which holds neither. Never the matrix folder, never the
  // caller's own HOME.
  const std::string home = lab.dir;
  auto slots = config::optionSlots();
  config::LoaderInput input;
  input.options = config::commandLineOptions(slots).options;
  // Only the lab's settings: nothing from the caller's environment, .env or files.
  input.getenv = [env, home](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") {
      return home;
    }
    const auto it = env.find(name);
    return it != env.end() && it->is_string() ? std::optional(it->get<std::string>())
                                              : std::nullopt;
  };
  input.setenvIfUnset = [](const std::string&, const std::string&) {};
  input.dotenvPath = home + "/.env";
  // The harness's own start-up step: the settings, and the API client set to the lab's server.
  auto loaded = scenarios::initConfig(input);
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  loaded->Server = "server";
  // The substitute cloud API is found through the environment, as the harness
  // finds it; set before the matrix starts any thread.
  const std::string cloudApi = env.value("DIGITALOCEAN_API_URL", "");
  ::setenv("DIGITALOCEAN_API_URL", cloudApi.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  return loaded;
}

std::expected<suite::RunFolder, Error> openMatrixFolder(const std::filesystem::path& out) {
  if (out.empty()) {
    return suite::RunFolder::createUnique("meshward-matrix", utcStamp(), "matrix folder");
  }
  return suite::RunFolder::open(out, "matrix folder");
}

std::expected<suite::RunFolder, Error> newRunFolder(const suite::RunFolder& folder,
                                                    std::string_view relative) {
  const auto last = relative.rfind('/');
  if (last == std::string_view::npos) {
    return folder.createFolder(relative);
  }
  std::expected<suite::RunFolder, Error> at = std::unexpected(Error{});
  std::size_t begin = 0;
  for (auto slash = relative.find('/'); begin <= last; slash = relative.find('/', begin)) {
    const auto name = relative.substr(begin, slash - begin);
    at = begin == 0 ? folder.folder(name) : at->folder(name);
    if (!at) {
      return at;
    }
    begin = slash + 1;
  }
  return at->createFolder(relative.substr(last + 1));
}

std::vector<Error> writeMatrixReports(const suite::RunFolder& folder, const MatrixReport& report) {
  std::vector<Error> errors;
  for (const auto& [name, text] :
       {std::pair<const char*, std::string>{"matrix.html", matrixHtml(report)},
        std::pair<const char*, std::string>{"matrix.md", matrixMarkdown(report)}}) {
    if (auto written = folder.writeFile(name, text); !written) {
      errors.push_back(written.error());
    }
  }
  return errors;
}

namespace {

// Runs scenarios with the suite's runner into a folder of their own.
class ScenarioRunner {
 public:
  ScenarioRunner(config::Config config, std::string echo, scenarios::WaitMode wait,
                 std::chrono::seconds deadline)
      : config_(std::move(config)),
        echo_(std::move(echo)),
        wait_(wait),
        deadline_(deadline),
        progress_(std::cout),
        sleeper_(progress_) {}

  // Runs into the folder at relative ("ping/healthy/run") inside the matrix folder.
  suite::RunReport run(const std::vector<std::string>& scenarios, const suite::RunFolder& matrix,
                       const std::string& relative) {
    auto opened = newRunFolder(matrix, relative);
    if (!opened) {
      progress_.note("Error: " + opened.error().text);
      return {};
    }
    suite::Suite suite(config_, machines_, sleeper_, progress_);
    suite::RunPlan plan;
    plan.scenarios = scenarios;
    plan.echoService = echo_;
    plan.wait = wait_;
    plan.deadline = deadline_;
    return suite.run(plan, *opened);
  }

  // Lets the matrix write its notes through the same output as the suite.
  suite::Progress& progress() { return progress_; }

 private:
  config::Config config_;
  std::string echo_;
  scenarios::WaitMode wait_;
  std::chrono::seconds deadline_;
  remote::SshRunner machines_;
  suite::PlainProgress progress_;
  // Must stay declared after progress_, which its constructor is given: members are built in the
  // order they are declared.
  suite::ProgressSleeper sleeper_;
};

// Without the check for an empty report, a run that never started could pass as true.
bool allTrue(const suite::RunReport& report) {
  return !report.runs.empty() && suite::allPassed(report);
}

// Puts the cell's faults on the lab.
std::expected<void, Error> putFaults(Lab& lab, const MatrixCell& cell) {
  // Stops at the first fault that fails. Those already put on stay, and runMatrix() calls
  // healFaults() whether or not this succeeded.
  for (const auto& words : cell.faults) {
    const auto done =
        isApiFault(words)
            ? mw::lab::faultApi(lab, words.at(1), words.size() > 2 ? words[2] : "")
            : mw::lab::fault(lab, words.at(0), words.at(1), words.size() > 2 ? words[2] : "");
    if (!done) {
      return std::unexpected(errorf("fault {}: {}", fmt::join(words, " "), done.error().text));
    }
  }
  return {};
}

// Heals what the cell broke; the first error, if any.
std::string healFaults(Lab& lab, const MatrixCell& cell) {
  std::string problem;
  std::set<std::string> healed;
  for (const auto& words : cell.faults) {
    const std::string& target = words.at(0);
    // Healing is per target, not per fault, so two faults on one machine need one call.
    if (!healed.insert(target).second) {
      continue;
    }
    const auto done = target == "api" ? mw::lab::healApi(lab) : mw::lab::heal(lab, target);
    // Keeps the first error but goes on, so one machine that can't be healed doesn't leave the
    // others broken.
    if (!done && problem.empty()) {
      problem = fmt::format("heal {}: {}", target, done.error().text);
    }
  }
  return problem;
}

// Scenarios that may leave gateways, a relay or the client's tunnel behind.
bool leavesGateways(const std::string& scenario) {
  // A scenario missing from the registry counts as leaving something: an extra run of clean costs
  // only time, a leftover gateway could spoil the next cell.
  const auto* entry = scenarios::findScenarioEntry(scenario);
  return entry == nullptr || entry->changesNetwork;
}

}  // namespace

int runMatrix(Lab& lab, const MatrixOptions& options) {
  auto cells = selectCells(options.cells);
  if (!cells) {
    std::cerr << "Error: " << cells.error().text << "\n";
    return 2;
  }
  const auto opened = openMatrixFolder(options.out);
  if (!opened) {
    std::cerr << "Error: " << opened.error().text << "\n";
    return 2;
  }
  const suite::RunFolder& outFolder = *opened;
  const std::filesystem::path& out = outFolder.path();
  auto config = labSettings(lab);
  if (!config) {
    std::cerr << "Error: " << config.error().text << "\n";
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> machines;
  for (const auto& machine : lab.machines) {
    if (machine.role != mw::lab::Role::Internet) {
      machines.emplace_back(machine.name, machine.address);
    }
  }
  ScenarioRunner runner(*config, mw::lab::kInternetAddress, options.wait, options.deadline);
  auto& progress = runner.progress();
  progress.note("Matrix folder: " + out.string());

  MatrixReport report;
  report.started = suite::utcNow();
  const auto start = std::chrono::steady_clock::now();

  // The matrix starts from a healthy lab without gateways.
  (void)mw::lab::healApi(lab);
  if (!allTrue(runner.run({"clean"}, outFolder, "prepare"))) {
    std::cerr << "Error: the lab is not healthy: clean printed false (see "
              << (out / "prepare").string() << ")\n";
    return 2;
  }

  int index = 0;
  for (const auto& cell : *cells) {
    ++index;
    progress.note(
        fmt::format("cell {}/{}: {} ({})", index, cells->size(), cell.id(), cell.describe()));
    CellResult result;
    result.cell = cell;
    const auto cellStart = std::chrono::steady_clock::now();
    bool ready = true;
    if (!cell.before.empty() &&
        !allTrue(runner.run(cell.before, outFolder, cell.id() + "/before"))) {
      result.problem =
          fmt::format("{} printed false before the fault", fmt::join(cell.before, ", "));
      ready = false;
    }
    if (ready) {
      if (auto put = putFaults(lab, cell); !put) {
        result.problem = put.error().text;
        ready = false;
      }
    }
    suite::RunReport run;
    if (ready) {
      run = runner.run({cell.scenario}, outFolder, cell.id() + "/run");
      if (!run.runs.empty()) {
        const auto& scenario = run.runs.front();
        result.ran = true;
        result.passed = scenario.passed;
        result.errors = scenario.errors;
        result.named = namedMachines(scenario.errors, machines);
        // Kept apart from the ERROR records, which are capped.
        readSuspects(
            result,
            scenario.suspects ? std::vector<suite::LogEntry>{*scenario.suspects} : scenario.errors,
            machines);
        if (!scenario.logFile.empty()) {
          result.log = (std::filesystem::path(cell.id()) / "run" / scenario.logFile).string();
        }
      }
    }
    // Back to a healthy lab without gateways for the next cell.
    if (auto healed = healFaults(lab, cell); !healed.empty() && result.problem.empty()) {
      result.problem = "the lab could not be healed: " + healed;
    }
    if (!cell.before.empty() || leavesGateways(cell.scenario) || !run.leftBehind.empty()) {
      if (!allTrue(runner.run({"clean"}, outFolder, cell.id() + "/reset")) &&
          result.problem.empty()) {
        result.problem = "the lab could not be reset: clean printed false";
      }
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cellStart).count();
    progress.note(fmt::format("cell {}: {}", cell.id(),
                              green(result) ? "green" : "red: " + redReason(result)));
    report.cells.push_back(std::move(result));
  }
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int status = std::all_of(report.cells.begin(), report.cells.end(),
                           [](const CellResult& r) { return green(r); })
                   ? 0
                   : 1;
  for (const auto& error : writeMatrixReports(outFolder, report)) {
    std::cerr << "Error: " << error.text << "\n";
    status = 1;
  }
  std::cout << "\n"
            << matrixMarkdown(report) << "\nMatrix: " << (out / "matrix.html").string()
            << std::endl;
  return status;
}

}  // namespace mw::matrix
