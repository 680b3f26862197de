// The command line of the real binary, run as a subprocess in a scratch home,
// temporary directory and working directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/commands.hpp"
#include "cli/help.hpp"
#include "cli/root.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::cli {
namespace {

class Harness {
 public:
  Harness() {
    home.write(".ssh/id_ed25519", "not really a key\n");
    env = {
        {"HOME", home.path().string()}, {"TMPDIR", tmp.path().string()}, {"PATH", "/usr/bin:/bin"}};
  }

  test::ProcessResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {test::harnessBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.cwd = cwd.path().string();
    options.env = env;
    options.timeout = std::chrono::seconds(30);
    return test::runProcess(argv, options);
  }

  [[nodiscard]] bool anyLogFile() const {
    return std::filesystem::directory_iterator(tmp.path()) != std::filesystem::directory_iterator();
  }

  test::TempDir home;
  test::TempDir tmp;
  test::TempDir cwd;
  std::map<std::string, std::string> env;
};

TEST(CommandLine, RootHelpForNoOrUnknownCommand) {
  const std::vector<std::vector<std::string>> lines = {
      {}, {"nosuchcommand"}, {"peerupdate"}, {"nosuch", "ping"}, {"-h"}, {"--help"}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.empty() ? "(none)" : line[0]);
    Harness harness;
    harness.home.write(".test.yaml", "network: x\n");
    const auto result = harness.run(line);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, helpText(rootCommand()));
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(harness.anyLogFile());
  }
}

TEST(CommandLine, RootHelpListsEveryCommandAndOption) {
  const std::string help = helpText(rootCommand());
  EXPECT_EQ(
      help.rfind("run an integration test on meshward network\n\t.\n\nUsage:\n  test [command]", 0),
      0U);
  for (const auto& command : subcommands()) {
    EXPECT_NE(help.find("\n  " + command.name + " "), std::string::npos) << command.name;
    EXPECT_NE(help.find(command.shortHelp), std::string::npos) << command.name;
  }
  for (const auto& option : persistentOptions()) {
    EXPECT_NE(help.find("--" + option.name), std::string::npos) << option.name;
    EXPECT_NE(help.find(option.help), std::string::npos) << option.name;
  }
  EXPECT_NE(help.find("-n, --network string"), std::string::npos);
  EXPECT_NE(help.find("(default \"harbor\")"), std::string::npos);
  EXPECT_NE(help.find("(default [10.0.3.0/24])"), std::string::npos);
  EXPECT_NE(help.find("cleaup timeout in minutes  (default 1)"), std::string::npos);
}

TEST(CommandLine, SubcommandHelpTouchesNeitherConfigurationNorLog) {
  struct Row {
    std::vector<std::string> line;
    std::string command;
  };
  const std::vector<Row> rows = {
      {{"ping", "--help"}, "ping"},
      {{"ping", "-h"}, "ping"},
      {{"--help", "peerUpdate"}, "peerUpdate"},
      {{"getapi", "-t", "x", "-h"}, "getapi"},
      {{"deleteEgressSnapshot", "extra", "-h"}, "deleteEgressSnapshot"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    Harness harness;
    harness.home.write(".test.yaml", "network: x\n");
    std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
    const auto result = harness.run(row.line);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, helpText(*findCommand(row.command)));
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(harness.anyLogFile());
  }
}

TEST(CommandLine, SubcommandHelpShowsItsTexts) {
  const std::string peer = helpText(*findCommand("peerUpdate"));
  EXPECT_EQ(peer.rfind("updates wg address of a node and\n\tverifies that all other nodes received "
                       "the update\n\nUsage:\n  test peerUpdate -s <server> [flags]\n",
                       0),
            0U);
  EXPECT_NE(peer.find("-s, --server string   server name (default \"server\")"), std::string::npos);
  EXPECT_NE(peer.find("Global Flags:"), std::string::npos);
  const std::string getapi = helpText(*findCommand("getapi"));
  EXPECT_NE(getapi.find("test getapi -t <do tag> [flags]"), std::string::npos);
  EXPECT_EQ(helpText(*findCommand("deleteEgressSnapshot")).rfind("deletes EgressSnapshot\n\n", 0),
            0U);
}

TEST(CommandLine, OptionErrorsEndBeforeConfiguration) {
  struct Row {
    std::vector<std::string> line;
    std::string reason;
    std::string usageOf;
  };
  const std::vector<Row> rows = {
      {{"ping", "--timeout", "five"},
       "invalid argument \"five\" for \"--timeout\" flag: not an integer",
       "ping"},
      {{"ping", "--nosuch"}, "unknown flag: --nosuch", "ping"},
      {{"ping", "--nosuch=1"}, "unknown flag: --nosuch", "ping"},
      {{"ping", "-x"}, "unknown shorthand flag: 'x' in -x", "ping"},
      {{"ping", "--network"}, "flag needs an argument: --network", "ping"},
      // -s belongs to peerUpdate alone, wherever it stands.
      {{"-s", "srv", "ping"}, "unknown shorthand flag: 's' in -s", "ping"},
      {{"ping", "-s", "srv"}, "unknown shorthand flag: 's' in -s", "ping"},
      {{"--timeout", "five"},
       "invalid argument \"five\" for \"--timeout\" flag: not an integer",
       "test"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    Harness harness;
    harness.home.write(".test.yaml", "network: x\n");
    const auto result = harness.run(row.line);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    const CommandSpec& usage = row.usageOf == "test" ? rootCommand() : *findCommand(row.usageOf);
    EXPECT_EQ(result.err, "Error: " + row.reason + "\n" + usageText(usage) + "\n");
    EXPECT_FALSE(harness.anyLogFile());
  }
}

TEST(CommandLine, ConfigurationFailuresEndWithErrorLine) {
  {
    SCOPED_TRACE("no key anywhere");
    for (const char* command : {"ping", "getapi", "getmasterkey", "clean"}) {
      Harness harness;
      std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
      const auto result = harness.run({command});
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Error: invalid configuration, ssh key not setopen " +
                                harness.home.path().string() +
                                "/.ssh/id_ed25519: no such file or directory\n");
    }
  }
  {
    SCOPED_TRACE("no home");
    Harness harness;
    harness.env.erase("HOME");
    const auto result = harness.run({"ping"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Error: $HOME is not defined\n");
  }
  {
    SCOPED_TRACE("undecodable value");
    Harness harness;
    harness.home.write(".test.yaml", "network:\n  - a\n  - b\n");
    const auto result = harness.run({"ping"});
    EXPECT_EQ(result.exitCode, 1);
    const std::string path = (harness.home.path() / ".test.yaml").string();
    EXPECT_EQ(
        result.err.rfind("Using config file: " + path + "\nError: cannot decode \"network\"", 0),
        0U)
        << result.err;
  }
}

TEST(CommandLine, DeleteEgressSnapshotRefusesArgumentsAfterLoadingConfiguration) {
  Harness harness;
  harness.home.write(".test.yaml", "network: x\n");
  const auto result = harness.run({"deleteEgressSnapshot", "extra"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Using config file: " + (harness.home.path() / ".test.yaml").string() +
                            "\nError: accepts 0 arg(s), received 1\n" +
                            usageText(*findCommand("deleteEgressSnapshot")) + "\n");
  EXPECT_FALSE(harness.anyLogFile());

  // A configuration failure is reported first.
  std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
  const auto keyless = harness.run({"deleteEgressSnapshot", "extra"});
  EXPECT_EQ(keyless.exitCode, 1);
  EXPECT_NE(keyless.err.find("Error: invalid configuration, ssh key not set"), std::string::npos);
  EXPECT_EQ(keyless.err.find("accepts 0 arg(s)"), std::string::npos);
}

TEST(CommandLine, HelpCommandLoadsConfigurationFirst) {
  Harness harness;
  const auto result = harness.run({"help", "ping"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, helpText(*findCommand("ping")));

  const auto unknown = harness.run({"help", "nosuch"});
  EXPECT_EQ(unknown.exitCode, 0);
  EXPECT_EQ(unknown.out, "Unknown help topic \"nosuch\"\n" + usageText(rootCommand()));

  std::filesystem::remove(harness.home.path() / ".ssh/id_ed25519");
  const auto keyless = harness.run({"help", "ping"});
  EXPECT_EQ(keyless.exitCode, 1);
  EXPECT_EQ(keyless.out, "");
}

TEST(CommandLine, ConfigOptionFileIsAnnounced) {
  Harness harness;
  const auto file = harness.cwd.write("lab.yaml", "network: lab\n");
  const auto result = harness.run({"--config", file.string(), "help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "Using config file: " + file.string() + "\n");

  const auto missing =
      harness.run({"help", "--config", (harness.cwd.path() / "none.yaml").string()});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.err, "");
}

TEST(Guarded, AnEscapingExceptionBecomesOneErrorLineAndStatusOne) {
  struct Row {
    std::string name;
    std::function<int()> body;
    int status;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"a result", [] { return 0; }, 0, ""},
      {"an error status", [] { return 1; }, 1, ""},
      {"a standard exception",
       []() -> int {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                 "thread");
       },
       1, "Error: thread: Resource temporarily unavailable\n"},
      {"anything else", []() -> int { throw 42; }, 1, "Error: unknown failure\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream err;
    EXPECT_EQ(guarded(row.body, err), row.status);
    EXPECT_EQ(err.str(), row.err);
  }
}

}  // namespace
}  // namespace mw::cli
