/*
 * Turns the command line of meshward-suite into an exit status. A normal run parses the options,
 * checks them, loads the settings, then opens a run folder, runs the scenarios and writes the
 * reports; --explain branches off after parsing and only reads a finished folder. Each step hands
 * its result to the next or returns a Failure, which the entry point prints and turns into the
 * status. The run folder is opened only in the last step, so a rejected option or setting leaves
 * none behind.
 */
#include "suite/app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "config/options.hpp"
#include "remote/runner.hpp"
#include "scenarios/settings.hpp"
#include "suite/explain.hpp"
#include "suite/html_report.hpp"
#include "suite/junit.hpp"
#include "suite/progress.hpp"
#include "suite/runner.hpp"
#include "suite/summary.hpp"
#include "suite/wait_options.hpp"

#ifndef MW_VERSION
#define MW_VERSION ""
#endif

namespace mw::suite {
namespace {

// Exit statuses besides 0. 1 means the suite ran but a run failed or a report could not be
// written; 2 covers everything that ends the program early, including an escaped exception and the
// watchdog's stop.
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
    // By default CLI11 rejects a single-value option given twice; here the last one wins. Lists
    // are left out because they keep every occurrence.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // The closure keeps a raw pointer to an option the parser owns, so given() may be called only
  // while the CLI::App lives. That is why CommandLine carries the parser along with the slots.
  slot.given = [option] { return option->count() > 0; };
}

int terminalWidth() {
  winsize size{};
  // The ioctl fails when standard output is a pipe or file, and some terminals report 0 columns;
  // both fall through to 80.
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

// The scenarios the suite runs only when named.
std::vector<std::string> otherScenarios() {
  std::vector<std::string> names;
  const auto& list = defaultScenarios();
  for (const auto& scenario : scenarioTable()) {
    if (std::ranges::find(list, scenario.name) == list.end()) {
      names.push_back(scenario.name);
    }
  }
  return names;
}

// The one way meshward-suite reports an error: a line on standard error.
void errorLine(const std::string& text) {
  std::cerr << "Error: " << text << std::endl;
}

}  // namespace

std::expected<RunFolder, Error> openRunFolder(const std::string& out) {
  // A folder named by the user is opened as given; otherwise the name comes from the UTC time.
  if (!out.empty()) {
    return RunFolder::open(out);
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 start the name with
  // "202501". Zero padding makes the names sort by time.
  return RunFolder::createUnique(
      "meshward-runs", fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

namespace {

// Why the program ends early, and with which exit status.
struct Failure {
  std::string text;
  // A Failure built from its text alone, as in the steps below, ends the program with status 2.
  int status = kCouldNotStart;
};

// The command line as given, before any check. The parser stays with it: the
// option slots ask it which options were given.
struct CommandLine {
  // Held by pointer so that the App keeps its address when CommandLine is moved; the option
  // pointers inside the slots depend on it.
  std::unique_ptr<CLI::App> app;
  std::vector<std::string> names;
  int repeat = 1;
  std::string out;
  std::vector<config::OptionSlot> slots;
  int timeout = 0;
  WaitOptionValues wait;
  std::string server = "server";
  std::string explain;  // a finished run folder to explain instead of a run
};

// What to run, checked.
struct Plan {
  std::vector<std::string> names;
  int repeat = 1;
  std::string out;
  bool debug = false;
  std::chrono::seconds timeout{0};
  scenarios::WaitMode wait = scenarios::WaitMode::Converge;
  std::chrono::seconds deadline = scenarios::kDefaultDeadline;
};

// The line parsed; help and --version are printed here (nothing then to run).
std::expected<std::optional<CommandLine>, Failure> parse(int argc, char** argv) {
  CommandLine line;
  line.app = std::make_unique<CLI::App>(
      "Runs meshward scenarios one after another and writes a run folder with their "
      "logs, junit.xml, summary.md, report.html and convergence.json. With --explain it runs "
      "nothing and says why the runs of a finished run folder failed.",
      "meshward-suite");
  CLI::App& app = *line.app;
  app.set_version_flag("--version", std::string("meshward-suite ") + MW_VERSION);
  app.add_option("scenarios", line.names,
                 fmt::format("scenarios to run (default: {}; also {})",
                             fmt::join(defaultScenarios(), " "), fmt::join(otherScenarios(), " ")));
  app.add_option("--repeat", line.repeat, "run the list this many times (1 or more)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--out", line.out, "run folder (default meshward-runs/<UTC time>)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--explain", line.explain,
                 "run nothing; for each failed run of the finished run folder FOLDER, print its "
                 "suspects and the log records and diagnostics lines that name each")
      ->type_name("FOLDER")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The parser binds to the members of these elements by reference, so the vector must not grow or
  // be reallocated between this point and app.parse.
  line.slots = config::optionSlots();
  for (auto& slot : line.slots) {
    // meshward-test's --timeout (minutes, accepted and unused) gives way to
    // the suite's own, the whole run's limit in seconds.
    if (slot.spec->name != "timeout") {
      // Registering --timeout here as well would make CLI11 throw on the duplicate name when the
      // suite's own is added below.
      addOption(app, slot);
    }
  }
  app.add_option("--timeout", line.timeout,
                 "time limit of the whole run in seconds; once passed, the rest is not run")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  addWaitOptions(app, line.wait);
  app.add_option("-s,--server", line.server, "peerUpdate: host whose address moves")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  try {
    // CallForHelp and CallForVersion derive from ParseError, so they must be caught before it, or
    // --help would be reported as an error. app.exit only prints the text here; its return value
    // is not needed.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return std::optional<CommandLine>();
  } catch (const CLI::CallForVersion& e) {
    app.exit(e);
    return std::optional<CommandLine>();
  } catch (const CLI::ParseError& e) {
    return std::unexpected(Failure{e.what()});
  }
  // The parser was bound to this local's members, but parsing is over: the values move along, and
  // afterwards the App is only asked for option counts. Parsing with it again would write into a
  // dead object.
  return std::optional(std::move(line));
}

// The numbers in range and every scenario known.
std::expected<Plan, Failure> check(const CommandLine& line) {
  if (line.repeat < 1) {
    return std::unexpected(Failure{fmt::format("--repeat must be 1 or more, not {}", line.repeat)});
  }
  // 0 is the default and means no limit, so it is refused only when it was typed: no option passes
  // with 0, while "--timeout 0" fails.
  if (line.timeout < 0 || (line.timeout == 0 && line.app->count("--timeout") > 0)) {
    return std::unexpected(
        Failure{fmt::format("--timeout must be 1 second or more, not {}", line.timeout)});
  }
  const auto wait = waitOptions(line.wait);
  if (!wait) {
    return std::unexpected(Failure{wait.error().text});
  }
  Plan plan;
  plan.names = line.names.empty() ? defaultScenarios() : line.names;
  // All names are looked up before anything runs, so a typo in the last one does not surface after
  // the others have finished.
  for (const auto& name : plan.names) {
    if (findScenario(name) == nullptr) {
      return std::unexpected(
          Failure{fmt::format("unknown scenario \"{}\" (one of: {})", name, knownScenarios())});
    }
  }
  plan.repeat = line.repeat;
  plan.out = line.out;
  plan.timeout = std::chrono::seconds(line.timeout);
  plan.wait = wait->wait;
  plan.deadline = wait->deadline;
  return plan;
}

// The settings and the echo service the scenarios run with.
struct Settings {
  config::Config config;
  std::string echoService;
};

std::expected<Settings, Failure> load(CommandLine& line, Plan& plan) {
  config::CommandLineOptions options = config::commandLineOptions(line.slots);
  // The debug switch is one of the harness options and so is known only here, not in check();
  // load() must therefore run before the plan is executed.
  plan.debug = options.debug;
  auto loaded = scenarios::initConfig(std::move(options.options), options.configOption);
  if (!loaded) {
    return std::unexpected(Failure{loaded.error().text});
  }
  Settings settings{std::move(*loaded), ""};
  // Set after the configuration is loaded, so --server, or its default "server", replaces whatever
  // value was there.
  settings.config.Server = line.server;
  auto echoService = scenarios::echoServiceFromEnvironment();
  if (!echoService) {
    return std::unexpected(Failure{echoService.error().text});
  }
  settings.echoService = std::move(*echoService);
  return settings;
}

std::unique_ptr<Progress> makeProgress(bool terminal, int width) {
  if (terminal) {
    try {
      return std::make_unique<TerminalProgress>(std::cout, width);
    } catch (const std::system_error&) {
      // Its clock thread could not start: plain lines then.
    }
  }
  return std::make_unique<PlainProgress>(std::cout);
}

// A scenario stuck in a call past the time limit: the run ends here.
std::jthread startWatchdog(std::chrono::seconds limit) {
  // An empty jthread has no thread to stop or join, so the caller treats a run without a limit
  // like any other.
  if (limit.count() <= 0) {
    return {};
  }
  return std::jthread([limit](const std::stop_token& stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only on a stop request or when the limit
    // plus the grace has passed, and returns false in both cases. The stop token has to be asked
    // again to tell them apart.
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

// The run, its reports and the summary: 0 when every run passed, 1 otherwise.
std::expected<int, Failure> execute(const Plan& plan, const Settings& settings) {
  auto opened = openRunFolder(plan.out);
  if (!opened) {
    return std::unexpected(Failure{opened.error().text});
  }
  const RunFolder& folder = *opened;
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const int width = terminalWidth();
  std::unique_ptr<Progress> progress = makeProgress(terminal, width);
  progress->note("Run folder: " + folder.path().string());

  std::jthread watchdog = startWatchdog(plan.timeout);
  remote::SshRunner machines;
  ProgressSleeper sleeper(*progress);
  Suite suite(settings.config, machines, sleeper, *progress);
  RunPlan run{plan.names, plan.repeat, plan.debug, settings.echoService, plan.timeout};
  run.wait = plan.wait;
  run.deadline = plan.deadline;
  const RunReport report = suite.run(run, folder);
  // Assigning an empty jthread asks the watchdog to stop and joins it. From here on the time limit
  // no longer applies, so slow report writing cannot be cut off halfway.
  watchdog = {};

  int status = exitStatus(report);
  // Destroys the progress display before anything else goes to standard output, so the two do not
  // mix. The sleeper and the suite were given a reference to it and must not be used after this.
  progress.reset();
  for (const auto& error : writeReports(report, folder)) {
    errorLine(error.text);
    // A report that could not be written makes the status 1 even when every run passed; the
    // remaining errors are still printed, and so is the summary.
    status = kFailed;
  }
  std::cout << "\n"
            << summaryText(report, terminal, width)
            << "\nReport: " << (folder.path() / "report.html").string() << std::endl;
  return status;
}

// --explain: the suspects of a finished run folder and their evidence.
std::expected<int, Failure> explain(const CommandLine& line) {
  if (!line.names.empty()) {
    return std::unexpected(Failure{"--explain runs nothing: it takes no scenario names"});
  }
  const auto folder = RunFolder::openToRead(line.explain);
  if (!folder) {
    return std::unexpected(Failure{folder.error().text});
  }
  const auto explanations = explainFolder(*folder);
  if (!explanations) {
    return std::unexpected(Failure{explanations.error().text});
  }
  std::cout << explanationText(*explanations) << std::flush;
  // The status says whether the explanation could be given, not whether the explained runs passed.
  return 0;
}

// parse → check → load → execute; or parse → explain.
std::expected<int, Failure> run(int argc, char** argv) {
  auto line = parse(argc, argv);
  if (!line) {
    return std::unexpected(line.error());
  }
  std::optional<CommandLine>& given = *line;
  if (!given) {
    return 0;  // help or the version was printed
  }
  // Asks whether the option was given, not whether its text is empty, so an empty folder name is
  // handled by explain() and does not start a run. The branch comes before check(), so --repeat
  // and the other run options are not validated with --explain.
  if (given->app->count("--explain") > 0) {
    return explain(*given);
  }
  auto plan = check(*given);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  auto settings = load(*given, *plan);
  if (!settings) {
    return std::unexpected(settings.error());
  }
  return execute(*plan, *settings);
}

}  // namespace

// Runs the program and maps how it ended to the process's exit status. Failures carry their own
// status; an exception that gets this far is printed as an error and gives 2, so none leaves
// through the caller.
int Execute(int argc, char** argv) {
  try {
    const auto status = run(argc, argv);
    if (!status) {
      errorLine(status.error().text);
      return status.error().status;
    }
    return *status;
  } catch (const std::exception& e) {
    errorLine(std::string("meshward-suite stopped by an exception: ") + e.what());
  } catch (...) {
    errorLine("meshward-suite stopped by an exception");
  }
  return kCouldNotStart;
}

}  // namespace mw::suite
