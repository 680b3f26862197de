// The must-fail matrix's table of cells and how cells are named.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "matrix/cells.hpp"
#include "scenarios/registry.hpp"

namespace mw::matrixtest {
namespace {

// The table is walked once to collect ids, scenarios with a healthy cell, and columns. The sets
// are compared afterwards, so a repeated id, a scenario without a healthy cell and a column
// without cells each fail separately.
TEST(MatrixTable, EveryScenarioHasAHealthyCellAndEveryFaultKindACell) {
  std::set<std::string> ids;
  std::set<std::string> healthy;
  std::set<std::string> columns;
  for (const auto& cell : matrix::matrixCells()) {
    EXPECT_TRUE(ids.insert(cell.id()).second) << "two cells are " << cell.id();
    if (cell.healthy()) {
      healthy.insert(cell.scenario);
    } else if (cell.expectTrue) {
      // Nothing to name: the scenario must stay true under the fault.
      EXPECT_EQ(cell.machine, "") << cell.id();
    } else if (cell.faults.front().front() != "api") {
      // A fault on a machine starts with that machine's name, as in relay, interface-down, and the
      // cell must expect the same machine as suspect. A fault starting with api has no machine to
      // compare.
      EXPECT_EQ(cell.machine, cell.faults.front().front()) << cell.id();
    }
    columns.insert(cell.column());
  }
  EXPECT_EQ(healthy, (std::set<std::string>{"ping", "dataplane", "peerUpdate", "egress", "relay",
                                            "ingress", "internetGateway", "clean"}));
  // Both sides are sets, so this checks membership in both directions but not the order of the
  // columns.
  EXPECT_EQ(columns,
            std::set<std::string>(matrix::matrixColumns().begin(), matrix::matrixColumns().end()));
  // Pins the size of the table: a cell dropped or added in an existing scenario and column would
  // pass the set comparisons above.
  EXPECT_EQ(matrix::matrixCells().size(), 43U);
}

// The matrix runs the registry's tests, each of them, and nothing else: a
// scenario added to the registry without its cells fails here.
TEST(MatrixTable, ItsScenariosAreTheRegistrysTests) {
  std::set<std::string> inMatrix;
  for (const auto& cell : matrix::matrixCells()) {
    inMatrix.insert(cell.scenario);
    for (const auto& name : cell.before) {
      const auto* entry = scenarios::findScenarioEntry(name);
      // The assertion ends the test on an unknown name, before the null entry would be
      // dereferenced on the next line.
      ASSERT_NE(entry, nullptr) << cell.id() << " runs " << name << " first";
      EXPECT_TRUE(entry->inSuite) << cell.id();
    }
  }
  std::set<std::string> tests;
  for (const auto& entry : scenarios::scenarioRegistry()) {
    if (entry.isTest()) {
      tests.insert(entry.name);
    }
  }
  EXPECT_EQ(inMatrix, tests);
  EXPECT_EQ(tests, (std::set<std::string>{"ping", "dataplane", "peerUpdate", "egress", "relay",
                                          "ingress", "internetGateway", "clean"}));
}

TEST(MatrixTable, CellsAreNamedByIdOrScenario) {
  const auto cells = matrix::selectCells({"relay/interface-down@relay", "clean", "ping/healthy"});
  ASSERT_TRUE(cells.has_value()) << cells.error().text;
  std::vector<std::string> ids;
  for (const auto& cell : *cells) {
    ids.push_back(cell.id() + " = " + cell.describe());
  }
  // The result follows the table, not the request: ping was asked for last and comes first. A bare
  // scenario name such as clean expands to all its cells, while a full id picks one.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "ping/healthy = the healthy lab",
                     "relay/interface-down@relay = interface-down on relay",
                     "clean/healthy = the healthy lab",
                     "clean/sshd-stop@extclient = after ingress: sshd-stop on extclient",
                     "clean/api-refuse-deletegateway = after egress: api refuse deletegateway",
                 }));
  // One unknown name fails the whole selection, even beside relay/healthy, and the error quotes
  // only the unknown one.
  const auto unknown = matrix::selectCells({"relay/healthy", "relay/sshd-stop@relay"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text.starts_with(
      "unknown matrix cell relay/sshd-stop@relay; a scenario's name or one of: ping/healthy "
      "ping/interface-down@relayed "))
      << unknown.error().text;
  // An empty selection means the whole table, not nothing.
  EXPECT_EQ(matrix::selectCells({})->size(), matrix::matrixCells().size());
}

}  // namespace
}  // namespace mw::matrixtest
