#include "suite/app.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <ctime>
#include <fstream>
#include <iostream>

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

std::expected<void, Error> writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) {
    return std::unexpected(Error{"write " + path.string() + ": failed"});
  }
  return {};
}

std::string knownScenarios() {
  std::string names;
  for (const auto& scenario : scenarioTable()) {
    names += (names.empty() ? "" : " ") + scenario.name;
  }
  return names;
}

}  // namespace

std::filesystem::path defaultFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  const auto base = std::filesystem::path("meshward-runs") /
                    fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  auto folder = base;
  for (int n = 2; std::filesystem::exists(folder); ++n) {
    folder = base.string() + "-" + std::to_string(n);
  }
  return folder;
}

std::expected<void, Error> prepareFolder(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) {
      return std::unexpected(Error{"run folder " + folder.string() + " is not a directory"});
    }
    if (!std::filesystem::is_empty(folder, error) || error) {
      return std::unexpected(Error{"run folder " + folder.string() + " is not empty" +
                                   (error ? ": " + error.message() : "")});
    }
    return {};
  }
  if (!std::filesystem::create_directories(folder, error) || error) {
    return std::unexpected(Error{"create run folder " + folder.string() + ": " +
                                 (error ? error.message() : "failed")});
  }
  return {};
}

int Execute(int argc, char** argv) {
  CLI::App app{
      "Runs meshward scenarios one after another and writes a run folder with their "
      "logs, junit.xml, summary.md and report.html.",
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
    addOption(app, slot);
  }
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

  const std::filesystem::path folder = out.empty() ? defaultFolder() : std::filesystem::path(out);
  if (auto prepared = prepareFolder(folder); !prepared) {
    std::cerr << "Error: " << prepared.error().text << "\n";
    return kCouldNotStart;
  }

  std::unique_ptr<Progress> progress;
  if (::isatty(STDOUT_FILENO) == 1) {
    progress = std::make_unique<TerminalProgress>(std::cout, terminalWidth());
  } else {
    progress = std::make_unique<PlainProgress>(std::cout);
  }
  progress->note("Run folder: " + folder.string());
  remote::SshRunner machines;
  ProgressSleeper sleeper(*progress);
  Suite suite(config, machines, sleeper, *progress);
  RunPlan plan{names, repeat, folder, line.debug, *echoService};
  const RunReport report = suite.run(plan);

  int status = exitStatus(report);
  const std::pair<const char*, std::string> files[] = {
      {"junit.xml", junitXml(report, folder)},
      {"summary.md", summaryMarkdown(report)},
      {"report.html", htmlReport(report)},
  };
  for (const auto& [name, text] : files) {
    if (auto written = writeText(folder / name, text); !written) {
      std::cerr << "Error: " << written.error().text << "\n";
      status = kFailed;
    }
  }
  progress.reset();
  std::cout << "\n"
            << summaryMarkdown(report) << "\nReport: " << (folder / "report.html").string()
            << std::endl;
  return status;
}

}  // namespace mw::suite
