#include "suite/app.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "config/options.hpp"
#include "meshward/api.hpp"
#include "remote/runner.hpp"
#include "suite/html_report.hpp"
#include "suite/junit.hpp"
#include "suite/progress.hpp"
#include "suite/runner.hpp"
#include "suite/summary.hpp"

#ifndef MW_VERSION
#define MW_VERSION ""
#endif

namespace mw::suite {
namespace {

constexpr int kFailed = 1;
constexpr int kCouldNotStart = 2;

// Binds one harness option's slot to the parser, with its help text.
void addOption(CLI::App& app, config::OptionSlot& slot) {
  const auto& spec = *slot.spec;
  const std::string names = config::optionNames(spec);
  CLI::Option* option = nullptr;
  switch (spec.kind) {
    case config::OptionKind::Flag:
      option = app.add_flag(names, slot.flag, spec.help);
      break;
    case config::OptionKind::Text:
      option = app.add_option(names, slot.text, spec.help);
      break;
    case config::OptionKind::Integer:
      option = app.add_option(names, slot.integer, spec.help);
      break;
    case config::OptionKind::List:
      // One value per occurrence, as in meshward-test.
      option = app.add_option(names, slot.list, spec.help)
                   ->allow_extra_args(false)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      break;
  }
  if (spec.kind != config::OptionKind::List) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  slot.given = [option] { return option->count() > 0; };
}

int terminalWidth() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

std::string knownScenarios() {
  std::string names;
  for (const auto& scenario : scenarioTable()) {
    names += (names.empty() ? "" : " ") + scenario.name;
  }
  return names;
}

}  // namespace

std::expected<RunFolder, Error> openRunFolder(const std::string& out) {
  if (!out.empty()) {
    return RunFolder::open(out);
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return RunFolder::createUnique(
      "meshward-runs", fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

namespace {

int run(int argc, char** argv) {
  CLI::App app{
      "Runs meshward scenarios one after another and writes a run folder with their "
      "logs, junit.xml, summary.md, report.html and convergence.json.",
      "meshward-suite"};
  app.set_version_flag("--version", std::string("meshward-suite ") + MW_VERSION);
  std::vector<std::string> names;
  app.add_option("scenarios", names,
                 "scenarios to run (default: clean ping peerUpdate egress relay ingress "
                 "internetGateway clean; also getapi getmasterkey)");
  int repeat = 1;
  app.add_option("--repeat", repeat, "run the list this many times (1 or more)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string out;
  app.add_option("--out", out, "run folder (default meshward-runs/<UTC time>)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::vector<config::OptionSlot> slots = config::optionSlots();
  for (auto& slot : slots) {
    // meshward-test's --timeout (minutes, accepted and unused) gives way to
    // the suite's own, the whole run's limit in seconds.
    if (slot.spec->name != "timeout") {
      addOption(app, slot);
    }
  }
  int timeout = 0;
  app.add_option("--timeout", timeout,
                 "time limit of the whole run in seconds; once passed, the rest is not run")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string wait = "converge";
  app.add_option("--wait", wait,
                 "how a scenario waits after a change: converge (until every machine shows it, "
                 "or the deadline) or fixed (its fixed pause)")
      ->check(CLI::IsMember({"converge", "fixed"}))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  int deadline = static_cast<int>(scenarios::kDefaultDeadline.count());
  app.add_option("--deadline", deadline,
                 "longest wait for a change in converge mode, in seconds (default 120)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string server = "server";
  app.add_option("-s,--server", server, "peerUpdate: host whose address moves")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return kCouldNotStart;
  }

  if (repeat < 1) {
    std::cerr << "Error: --repeat must be 1 or more, not " << repeat << "\n";
    return kCouldNotStart;
  }
  if (timeout < 0 || (timeout == 0 && app.count("--timeout") > 0)) {
    std::cerr << "Error: --timeout must be 1 second or more, not " << timeout << "\n";
    return kCouldNotStart;
  }
  if (deadline < 1) {
    std::cerr << "Error: --deadline must be 1 second or more, not " << deadline << "\n";
    return kCouldNotStart;
  }
  if (names.empty()) {
    names = defaultScenarios();
  }
  for (const auto& name : names) {
    if (findScenario(name) == nullptr) {
      std::cerr << "Error: unknown scenario \"" << name << "\" (one of: " << knownScenarios()
                << ")\n";
      return kCouldNotStart;
    }
  }

  config::CommandLineOptions line = config::commandLineOptions(slots);
  config::LoaderInput input;
  input.options = std::move(line.options);
  input.configOption = line.configOption;
  input.announceConfigFile = [](const std::string& path) {
    std::cerr << "Using config file: " << path << "\n";
  };
  auto loaded = config::load(config::processEnvironment(std::move(input)));
  if (!loaded) {
    std::cerr << "Error: " << loaded.error().text << "\n";
    return kCouldNotStart;
  }
  config::Config config = std::move(loaded->config);
  config.Server = server;
  meshward::SetCxt(config.Api, config.Masterkey);
  auto echoService = scenarios::echoServiceFromEnvironment();
  if (!echoService) {
    std::cerr << "Error: " << echoService.error().text << "\n";
    return kCouldNotStart;
  }

  auto opened = openRunFolder(out);
  if (!opened) {
    std::cerr << "Error: " << opened.error().text << "\n";
    return kCouldNotStart;
  }
  const RunFolder& folder = *opened;
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const int width = terminalWidth();

  std::unique_ptr<Progress> progress;
  if (terminal) {
    try {
      progress = std::make_unique<TerminalProgress>(std::cout, width);
    } catch (const std::system_error&) {
      // Its clock thread could not start: plain lines then.
      progress = std::make_unique<PlainProgress>(std::cout);
    }
  } else {
    progress = std::make_unique<PlainProgress>(std::cout);
  }
  progress->note("Run folder: " + folder.path().string());

  // A scenario stuck in a call past the time limit: the run ends here.
  std::jthread watchdog;
  if (timeout > 0) {
    const auto limit = std::chrono::seconds(timeout);
    watchdog = std::jthread([limit](const std::stop_token& stop) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, stop, limit + kTimeoutGrace, [] { return false; })) {
        if (!stop.stop_requested()) {
          const std::string message = fmt::format(
              "\nError: meshward-suite was still running {} s after its --timeout of {} s; "
              "stopped without reports\n",
              kTimeoutGrace.count(), limit.count());
          (void)!::write(STDERR_FILENO, message.data(), message.size());
          ::_exit(kCouldNotStart);
        }
      }
    });
  }

  remote::SshRunner machines;
  ProgressSleeper sleeper(*progress);
  Suite suite(config, machines, sleeper, *progress);
  RunPlan plan{names, repeat, line.debug, *echoService, std::chrono::seconds(timeout)};
  plan.wait = wait == "fixed" ? scenarios::WaitMode::Fixed : scenarios::WaitMode::Converge;
  plan.deadline = std::chrono::seconds(deadline);
  const RunReport report = suite.run(plan, folder);
  watchdog = {};

  int status = exitStatus(report);
  progress.reset();
  for (const auto& error : writeReports(report, folder)) {
    std::cerr << "Error: " << error.text << "\n";
    status = kFailed;
  }
  std::cout << "\n"
            << summaryText(report, terminal, width)
            << "\nReport: " << (folder.path() / "report.html").string() << std::endl;
  return status;
}

}  // namespace

int Execute(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "Error: meshward-suite stopped by an exception: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Error: meshward-suite stopped by an exception" << std::endl;
  }
  return kCouldNotStart;
}

}  // namespace mw::suite
