// meshward-lab --help: its list of commands is the list of commands the
// program takes, and the README's table of lab commands says the same.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace mw::labtest {
namespace {

test::ProcessResult lab(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MW_LAB_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = std::chrono::seconds(30);
  return test::runProcess(argv, options);
}

// The synopses of the help's command lists: lines indented by two spaces,
// up to the first run of two spaces.
std::vector<std::string> helpSynopses(const std::string& help) {
  std::vector<std::string> out;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() > 2 && line.starts_with("  ") && line[2] != ' ') {
      out.push_back(line.substr(2, line.find("  ", 2) - 2));
    }
  }
  return out;
}

TEST(LabUsage, HelpListsEveryCommandTheProgramTakes) {
  const auto help = lab({"--help"});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  const std::vector<std::string> expected = {
      "up [--hosts N] [--network NAME] [--ee true|false] [--delay SECONDS] [--machine-memory SIZE] "
      "[--machine-pids COUNT]",
      "down",
      "status",
      "env [--config|--json] [--out FILE]",
      "fault MACHINE KIND [ARG]",
      "heal MACHINE",
      "fault api refuse OPERATION",
      "fault api ignore OPERATION",
      "fault api strip-peer extclientfile",
      "heal api",
      "ee true|false",
      "matrix [--out DIR] [--wait converge|fixed] [--deadline SECONDS] [CELL...]",
      "--version",
      "serve",
      "echo [--address ADDRESS] [--port PORT] [--machine NAME=ADDRESS]...",
  };
  EXPECT_EQ(helpSynopses(help.out), expected) << help.out;

  // Every listed command is taken: against a folder without a lab each one
  // gets as far as looking for it (or for root), never "unknown command".
  // up and down change the machine, serve and echo run until stopped: their
  // first words are checked through the others' dispatch only.
  const test::TempDir empty;
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"env"},
                                             {"fault", "relay", "sshd-stop"},
                                             {"heal", "relay"},
                                             {"fault", "api", "ignore", "createrelay"},
                                             {"heal", "api"},
                                             {"ee", "true"},
                                             {"matrix", "ping"}}) {
    auto args = words;
    args.insert(args.end(), {"--dir", (empty.path() / "none").string()});
    const auto run = lab(args);
    EXPECT_NE(run.exitCode, 0) << words.front();
    EXPECT_EQ(run.err.find("unknown command"), std::string::npos) << words.front() << run.err;
    EXPECT_NE(run.err.find("Error: "), std::string::npos) << words.front() << run.err;
  }
  // A word the help does not list is refused as such, also for root.
  for (const char* word : {"frob", "matrices", "api"}) {
    const auto run = lab({word, "--dir", (empty.path() / "none").string()});
    EXPECT_EQ(run.exitCode, 1) << word;
    EXPECT_NE(run.err.find(std::string("Error: unknown command ") + word), std::string::npos)
        << run.err;
  }
}

TEST(LabUsage, TheReadmeTableListsWhatTheHelpLists) {
  std::ifstream in(MW_SOURCE_DIR "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  ASSERT_FALSE(readme.empty());
  const auto help = lab({"--help"});
  for (auto synopsis : helpSynopses(help.out)) {
    if (synopsis == "--version" || synopsis == "serve" || synopsis.starts_with("echo")) {
      continue;  // not lab commands a user gives
    }
    // In a Markdown table a pipe is written \|.
    std::string cell;
    for (const char c : synopsis) {
      cell += c == '|' ? std::string("\\|") : std::string(1, c);
    }
    EXPECT_NE(readme.find("| `" + cell + "` |"), std::string::npos)
        << "README's lab table has no row for " << synopsis;
  }
}

}  // namespace
}  // namespace mw::labtest
