// The scenario registry is the one list of scenarios: every program shows
// what it holds, no more and no less.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scenarios/registry.hpp"
#include "support/process.hpp"

namespace mw::scenarios {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The commands of the "Available Commands:" section of a root help, with
// their short help: "  name   text".
std::vector<std::pair<std::string, std::string>> availableCommands(const std::string& help) {
  std::vector<std::pair<std::string, std::string>> out;
  // Parsing is a two-state scan: lines are ignored until the exact heading is seen, and from then
  // on each line becomes one name and text pair.
  std::istringstream lines(help);
  std::string line;
  bool in = false;
  while (std::getline(lines, line)) {
    if (line == "Available Commands:") {
      in = true;
      continue;
    }
    // Blank lines before the heading are passed over; the first one after it ends the section, so
    // later parts of the help are never read as commands.
    if (in && line.empty()) {
      break;
    }
    if (in) {
      // For "  ping   text" the next blank is at 6, so 4 characters from offset 2 give "ping". A
      // line without a later blank yields its whole rest, while a line shorter than two characters
      // would make substr throw.
      const auto name = line.substr(2, line.find(' ', 2) - 2);
      // Skips the padding, whatever its width; a command without help text gives npos and is
      // stored with an empty text.
      const auto text = line.find_first_not_of(' ', 2 + name.size());
      out.emplace_back(name, text == std::string::npos ? "" : line.substr(text));
    }
  }
  return out;
}

TEST(ScenarioRegistry, HoldsEveryScenarioWithItsLogNameKindAndPlaces) {
  struct Row {
    std::string name;
    std::string logName;
    bool test;
    bool inSuite;
    std::vector<int> places;
  };
  // The last column holds zero-based positions in the default suite, so "clean" with {0, 8} runs
  // first and last. An empty list with inSuite true means selectable by name but not run by
  // default.
  const std::vector<Row> expected = {
      {"clean", "clean", true, true, {0, 8}},
      {"ping", "ping", true, true, {1}},
      {"dataplane", "dataplane", true, true, {2}},
      {"peerUpdate", "peerupdate", true, true, {3}},
      {"egress", "egress", true, true, {4}},
      {"relay", "relay", true, true, {5}},
      {"ingress", "ingress", true, true, {6}},
      {"internetGateway", "internetGateway", true, true, {7}},
      {"getapi", "getapi", false, true, {}},
      {"getmasterkey", "getmasterkey", false, true, {}},
      {"deleteEgressSnapshot", "deleteEgressSnapshot", false, false, {}},
  };
  const auto& registry = scenarioRegistry();
  // This must stop the test on a mismatch, because the loop indexes the registry by the expected
  // rows.
  ASSERT_EQ(registry.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(registry[i].name, expected[i].name);
    EXPECT_EQ(registry[i].logName, expected[i].logName);
    EXPECT_EQ(registry[i].isTest(), expected[i].test);
    EXPECT_EQ(registry[i].inSuite, expected[i].inSuite);
    EXPECT_EQ(registry[i].defaultPlaces, expected[i].places);
    // A test has a verdict, housekeeping an answer.
    EXPECT_EQ(static_cast<bool>(registry[i].verdict), expected[i].test);
    EXPECT_EQ(static_cast<bool>(registry[i].answer), !expected[i].test);
    // Comparing addresses shows that the lookup returns the registry's own element, not a copy.
    EXPECT_EQ(findScenarioEntry(expected[i].name), &registry[i]);
  }
  // "peerupdate" is the log name of peerUpdate, so lookup goes by name alone and is
  // case-sensitive.
  EXPECT_EQ(findScenarioEntry("peerupdate"), nullptr);
  EXPECT_THAT(defaultSuiteList(), ElementsAre("clean", "ping", "dataplane", "peerUpdate", "egress",
                                              "relay", "ingress", "internetGateway", "clean"));
}

TEST(ScenarioRegistry, MeshwardTestListsEveryRowAndNothingElse) {
  const auto help = test::runProcess({test::harnessBinary(), "--help"}, {});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& entry : scenarioRegistry()) {
    expected.emplace_back(entry.name, entry.shortHelp);
  }
  // The help command is listed by the program but has no registry row, so it is added by hand.
  expected.emplace_back("help", "Help about any command");
  // Sorting both sides leaves listing order unchecked, yet a missing, extra or duplicate command
  // still fails.
  std::ranges::sort(expected);
  auto listed = availableCommands(help.out);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, expected) << help.out;

  // Each command's own help starts with its long help (without trailing
  // blanks) and shows its usage line.
  for (const auto& entry : scenarioRegistry()) {
    SCOPED_TRACE(entry.name);
    const auto own = test::runProcess({test::harnessBinary(), entry.name, "--help"}, {});
    EXPECT_EQ(own.exitCode, 0);
    std::string first = entry.longHelp.substr(0, entry.longHelp.find('\n'));
    // If the line is all blanks, npos + 1 wraps to 0 and the whole string is erased.
    first.erase(first.find_last_not_of(" \t") + 1);
    EXPECT_TRUE(own.out.starts_with(first + "\n")) << own.out;
    // The newlines at both ends make the usage match a complete line, not a fragment.
    EXPECT_THAT(own.out, HasSubstr("\n  test " + entry.usage + " [flags]\n"));
  }
}

TEST(ScenarioRegistry, MeshwardSuiteOffersItsRowsInTheirOrder) {
  const auto help = test::runProcess({MW_SUITE_BINARY, "--help"}, {});
  ASSERT_EQ(help.exitCode, 0) << help.err;
  EXPECT_THAT(help.out,
              HasSubstr("scenarios to run (default: clean ping dataplane peerUpdate egress relay "
                        "ingress internetGateway clean; also getapi getmasterkey)"));
  // A name outside the suite's rows is refused with the list of its rows.
  const auto refused = test::runProcess({MW_SUITE_BINARY, "deleteEgressSnapshot"}, {});
  EXPECT_EQ(refused.exitCode, 2);
  // Each selectable name appears once here, though "clean" stands twice in the default list.
  EXPECT_EQ(refused.err,
            "Error: unknown scenario \"deleteEgressSnapshot\" (one of: clean ping dataplane "
            "peerUpdate egress relay ingress internetGateway getapi getmasterkey)\n");
}

}  // namespace
}  // namespace mw::scenarios
