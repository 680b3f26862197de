// The must-fail matrix's table, verdicts and reports, without a lab.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lab/matrix.hpp"

namespace mw::labtest {
namespace {

using lab::CellResult;
using lab::MatrixCell;

// Checks the matrix from its table to its reports with hand-made results, in the order a run would
// use them. Cells are selected by name, ERROR records are searched for machine names, the names
// and the outcome of a cell give its verdict, and the reports show that verdict. A cell with a
// fault is green when its scenario fails, and fails for the right reason, so "passed" and "green"
// are different things throughout. The machines listed here include names that begin alike, and
// the search must keep those apart.
const std::vector<std::pair<std::string, std::string>> kMachines = {
    {"relay", "198.18.0.13"},
    {"relayed", "198.18.0.14"},
    {"egress", "198.18.0.11"},
    {"server", "198.18.0.10"},
    {"node-gateway", "198.18.0.15"}};

// Attributes default to an empty object and not to null, so a record without them still has the
// shape of a logged one.
suite::LogEntry record(std::string msg,
                       nlohmann::ordered_json attrs = nlohmann::ordered_json::object()) {
  return {"ERROR", std::move(msg), std::move(attrs)};
}

TEST(MatrixTable, EveryScenarioHasAHealthyCellAndEveryFaultKindACell) {
  std::set<std::string> ids;
  std::set<std::string> healthy;
  std::set<std::string> columns;
  for (const auto& cell : lab::matrixCells()) {
    // insert reports false for an ID already in the set. IDs must be unique because cells are
    // selected by them.
    EXPECT_TRUE(ids.insert(cell.id()).second) << "two cells are " << cell.id();
    if (cell.healthy()) {
      healthy.insert(cell.scenario);
    } else if (cell.faults.front().front() != "api") {
      // The first word of a fault is either "api" or the machine it is put on. In the second case
      // the verdict must look for that same machine, or a cell would wait for a name its fault
      // never causes.
      EXPECT_EQ(cell.machine, cell.faults.front().front()) << cell.id();
    }
    columns.insert(cell.column());
  }
  EXPECT_EQ(healthy, (std::set<std::string>{"ping", "peerUpdate", "egress", "relay", "ingress",
                                            "internetGateway", "clean"}));
  // Sets that are equal rule out both a column without a cell and a cell whose column is not
  // listed. The order of the columns is not checked.
  EXPECT_EQ(columns,
            std::set<std::string>(lab::matrixColumns().begin(), lab::matrixColumns().end()));
  // A fixed count, so adding or removing a cell has to be a deliberate change here too.
  EXPECT_EQ(lab::matrixCells().size(), 36U);
}

TEST(MatrixTable, CellsAreNamedByIdOrScenario) {
  // The result follows the order of the table, not of the request: ping is asked for last and
  // comes first. A bare scenario name stands for all its cells, here the three of clean.
  const auto cells = lab::selectCells({"relay/interface-down@relay", "clean", "ping/healthy"});
  ASSERT_TRUE(cells.has_value()) << cells.error().text;
  std::vector<std::string> ids;
  for (const auto& cell : *cells) {
    ids.push_back(cell.id() + " = " + cell.describe());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "ping/healthy = the healthy lab",
                     "relay/interface-down@relay = interface-down on relay",
                     "clean/healthy = the healthy lab",
                     "clean/sshd-stop@extclient = after ingress: sshd-stop on extclient",
                     "clean/api-refuse-deletegateway = after egress: api refuse deletegateway",
                 }));
  // One unknown name refuses the whole selection, even beside a valid one. Only the start of the
  // message is compared, so cells further down the table can change freely.
  const auto unknown = lab::selectCells({"relay/healthy", "relay/sshd-stop@relay"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().text.starts_with(
      "unknown matrix cell relay/sshd-stop@relay; a scenario's name or one of: ping/healthy "
      "ping/interface-down@relayed "))
      << unknown.error().text;
  // Asking for nothing selects every cell.
  EXPECT_EQ(lab::selectCells({})->size(), lab::matrixCells().size());
}

TEST(MatrixNames, MachinesNamedAsWholeWordsInMessagesAndAttributes) {
  struct Case {
    std::vector<suite::LogEntry> records;
    std::vector<std::string> named;
  };
  // A hyphen counts as part of a word, so egress-2 does not name egress, while a full stop ends
  // one, so "egress." does. Attributes are searched as well, and a number among them does no harm.
  // In the last row server is logged before egress but comes out after it: the order of the
  // records does not decide the order of the names.
  const std::vector<Case> cases = {
      {{record("error connecting to relayed", {{"err", "timeout"}})}, {"relayed"}},
      {{record("ping failures", {{"host", "relay"}, {"failure", "10.101.0.5"}})}, {"relay"}},
      // By its uplink address, not by a longer one that starts the same.
      {{record("ssh failed", {{"err", "ssh root@198.18.0.14: refused"}})}, {"relayed"}},
      {{record("ssh failed", {{"err", "connect 198.18.0.130:22"}})}, {}},
      {{record("gateway does not forward", {{"machine", "node-gateway"}, {"n", 3}})},
       {"node-gateway"}},
      {{record("egress-2 and relayedness and xrelay")}, {}},
      {{record("not all machines were updated"), record("server"), record("egress.")},
       {"egress", "server"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lab::namedMachines(c.records, kMachines), c.named) << c.records.front().msg;
  }
}

TEST(MatrixVerdict, GreenOnlyForTheExpectedResultNamingTheMachine) {
  // The third field is the machine that an ERROR record must name. It is empty for a fault of the
  // API, where any ERROR record will do.
  const MatrixCell healthy{"ping", {}, "", {}};
  const MatrixCell onRelay{"relay", {{"relay", "interface-down"}}, "relay", {}};
  const MatrixCell onServer{"relay", {{"api", "ignore", "createrelay"}}, "", {}};
  // The names and the number of errors are set independently, so each rule of the verdict can be
  // tried alone.
  const auto result = [](const MatrixCell& cell, bool passed, std::vector<std::string> named,
                         int errors = 1) {
    CellResult r;
    r.cell = cell;
    r.ran = true;
    r.passed = passed;
    r.named = std::move(named);
    for (int i = 0; i < errors; ++i) {
      r.errors.push_back(record("failed"));
    }
    return r;
  };
  struct Case {
    CellResult result;
    std::string reason;
  };
  // This result and the next would be green but for the one field changed, which proves that the
  // field alone turns them red.
  CellResult notRun = result(onRelay, false, {"relay"});
  notRun.ran = false;
  CellResult resetFailed = result(onRelay, false, {"relay"});
  resetFailed.problem = "the lab could not be reset: clean printed false";
  const std::vector<Case> cases = {
      {result(healthy, true, {}, 0), ""},
      {result(healthy, false, {}), "false on the healthy lab"},
      {result(healthy, true, {}), "true with ERROR records"},
      {result(onRelay, false, {"egress", "relay"}), ""},
      {result(onRelay, true, {}, 0), "true: the fault went unnoticed"},
      {result(onRelay, false, {"relayed"}), "false, but no ERROR record names relay"},
      {result(onRelay, false, {}, 0), "false without an ERROR record"},
      {result(onServer, false, {}), ""},
      {result(onServer, true, {}, 0), "true: the fault went unnoticed"},
      {notRun, "did not run"},
      {resetFailed, "the lab could not be reset: clean printed false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lab::redReason(c.result), c.reason) << c.result.cell.id();
    // Green means exactly that there is no reason for red; the two functions must not drift apart.
    EXPECT_EQ(lab::green(c.result), c.reason.empty()) << c.result.cell.id();
  }
}

TEST(MatrixReports, EachRunLinksItsLogAndShowsItsVerdict) {
  lab::MatrixReport report;
  report.started = "2026-12-17T05:47:01Z";
  report.seconds = 75;
  CellResult ok;
  // passed is left at its default of false, which is the wanted outcome under a fault, so this
  // cell is green and the one below, which passed, is red.
  ok.cell = {"relay", {{"relay", "interface-down"}}, "relay", {}};
  ok.ran = true;
  ok.errors.push_back(record("failed to ping egress from relayed"));
  ok.named = {"egress", "relay"};
  ok.log = "relay/interface-down@relay/relay.log";
  CellResult missed;
  missed.cell = {"relay", {{"api", "ignore", "createrelay"}}, "", {}};
  missed.ran = true;
  missed.passed = true;
  missed.log = "relay/api-ignore-createrelay/relay.log";
  report.cells = {ok, missed};

  const std::string html = lab::matrixHtml(report);
  EXPECT_NE(html.find("<p id=\"outcome\">1 of 2 cells green in 75.0 s</p>"), std::string::npos)
      << html;
  EXPECT_NE(html.find("<a class=\"run green\" title=\"relay/interface-down@relay\" "
                      "href=\"relay/interface-down@relay/relay.log\">relay: <b>false</b> ✓"
                      "<br><span class=\"small\">names: egress, relay</span></a>"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<a class=\"run red\" title=\"relay/api-ignore-createrelay\" "
                      "href=\"relay/api-ignore-createrelay/relay.log\">createrelay: <b>true</b> ✗"
                      "<br><span class=\"small\">names: none</span><br><span class=\"small\">"
                      "true: the fault went unnoticed</span></a>"),
            std::string::npos)
      << html;

  const std::string md = lab::matrixMarkdown(report);
  // One row for each scenario, and only the columns that occur in the report. Each run is labelled
  // with what its column leaves out: the machine for interface-down, the call for api ignore.
  EXPECT_NE(md.find("| scenario | interface-down | api ignore |\n|---|---|---|\n"
                    "| relay | relay: false ✓ | createrelay: true ✗ |\n"),
            std::string::npos)
      << md;
  // The detail line gives the reason for red in words. This cell was given no duration, hence 0.0
  // s.
  EXPECT_NE(md.find("| relay/api-ignore-createrelay | api ignore createrelay | true | none | "
                    "red: true: the fault went unnoticed | 0.0 s | "
                    "relay/api-ignore-createrelay/relay.log |"),
            std::string::npos)
      << md;
}

}  // namespace
}  // namespace mw::labtest
