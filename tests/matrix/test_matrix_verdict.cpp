// The must-fail matrix's verdict on a cell and the machines its ERROR
// records name, without a lab.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "matrix/verdict.hpp"
#include "matrix_records.hpp"

namespace mw::matrixtest {
namespace {

using matrix::CellResult;
using matrix::MatrixCell;

const std::vector<std::pair<std::string, std::string>> kMachines = {
    {"relay", "198.18.0.13"},
    {"relayed", "198.18.0.14"},
    {"egress", "198.18.0.11"},
    {"server", "198.18.0.10"},
    {"node-gateway", "198.18.0.15"}};

TEST(MatrixNames, MachinesNamedAsWholeWordsInMessagesAndAttributes) {
  struct Case {
    std::vector<suite::LogEntry> records;
    std::vector<std::string> named;
  };
  // A hyphen counts as part of a word and a full stop does not, so egress-2 names nothing while
  // "egress." names egress. The last case logs server before egress but expects egress first, so
  // the result does not follow the order of the records. The numeric attribute n shows that values
  // other than strings are tolerated.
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
    EXPECT_EQ(matrix::namedMachines(c.records, kMachines), c.named) << c.records.front().msg;
  }
}

// Each case feeds a hand-made result to redReason and compares the exact text; an empty reason
// stands for green.
TEST(MatrixVerdict, GreenOnlyForTheExpectedResultWithTheFaultedOneAsTopSuspect) {
  const MatrixCell healthy{"ping", {}, "", {}};
  const MatrixCell onRelay{"relay", {{"relay", "interface-down"}}, "relay", {}};
  // Here server is a machine with its agent stopped, so the suspect must be server without an
  // operation. In the next cell the server's API is at fault, and the suspect must be server
  // together with the operation createrelay.
  const MatrixCell onServerMachine{"peerUpdate", {{"server", "agent-stop"}}, "server", {}};
  const MatrixCell onServer{"relay", {{"api", "ignore", "createrelay"}}, "", {}};
  // The last value, true, marks a fault the scenario has to survive, so passing is the green
  // outcome and a correctly suspected ingress is still red.
  const MatrixCell staysTrue{"ping", {{"ingress", "mtu", "1400"}}, "", {}, true};
  // A cell's result: what it printed, the top suspect (and the server's
  // operation), and how many ERROR records it logged.
  const auto result = [](const MatrixCell& cell, bool passed, std::string suspect,
                         std::string operation = "", int errors = 1) {
    CellResult r;
    r.cell = cell;
    r.ran = true;
    r.passed = passed;
    r.suspect = std::move(suspect);
    r.suspectOperation = std::move(operation);
    // A fixed reason, so that the expected texts can show where it is inserted, as in "relayed
    // (because)".
    r.suspectReason = "because";
    for (int i = 0; i < errors; ++i) {
      r.errors.push_back(record("failed"));
    }
    return r;
  };
  struct Case {
    CellResult result;
    std::string reason;
  };
  // Everything but ran matches a green result, so the cell can be red for that one reason alone.
  CellResult notRun = result(onRelay, false, "relay");
  notRun.ran = false;
  CellResult resetFailed = result(onRelay, false, "relay");
  // The problem text is expected back word for word, and it outranks a verdict that would
  // otherwise be green.
  resetFailed.problem = "the lab could not be reset: clean printed false";
  // The cases also fix which reason wins when several apply. A failed run with no ERROR record and
  // no suspect is reported for the missing ERROR record; the missing suspects record is named only
  // once an ERROR record exists.
  const std::vector<Case> cases = {
      {result(healthy, true, "", "", 0), ""},
      {result(healthy, false, "none"), "false on the healthy lab"},
      {result(healthy, true, ""), "true with ERROR records"},
      {result(onRelay, false, "relay"), ""},
      {result(onRelay, true, "", "", 0), "true: the fault went unnoticed"},
      // Named among others is not enough: the faulted machine must come first.
      {result(onRelay, false, "relayed"), "the top suspect is relayed (because), not relay"},
      {result(onRelay, false, "none"), "the top suspect is none (because), not relay"},
      {result(onRelay, false, "", "", 0), "false without an ERROR record"},
      {result(onRelay, false, ""), "false without a suspects record"},
      {result(onServerMachine, false, "server"), ""},
      {result(onServerMachine, false, "server", "updatenode"),
       "the top suspect is server, updatenode (because), not server"},
      {result(onServer, false, "server", "createrelay"), ""},
      // Any ERROR record used to do under a server fault: an SSH failure does not.
      {result(onServer, false, "relay"),
       "the top suspect is relay (because), not the server with createrelay"},
      {result(onServer, false, "server", "getnodes"),
       "the top suspect is server, getnodes (because), not the server with createrelay"},
      {result(onServer, true, "", "", 0), "true: the fault went unnoticed"},
      {result(staysTrue, true, "", "", 0), ""},
      {result(staysTrue, false, "ingress"), "false: this fault should leave it true"},
      {result(staysTrue, true, ""), "true with ERROR records"},
      {notRun, "did not run"},
      {resetFailed, "the lab could not be reset: clean printed false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matrix::redReason(c.result), c.reason) << c.result.cell.id();
    // Ties the two functions together: green must hold exactly when redReason has nothing to say.
    EXPECT_EQ(matrix::green(c.result), c.reason.empty()) << c.result.cell.id();
  }
}

// Covers the step before the verdict: readSuspects fills the suspect, operation and reason that
// redReason later judges.
TEST(MatrixVerdict, TheTopSuspectIsReadFromTheLastSuspectsRecordAndNamedByMachine) {
  const std::vector<std::pair<std::string, std::string>> machines = {{"relay", "198.18.0.3"},
                                                                     {"extclient", "198.18.0.9"}};
  struct Case {
    std::vector<suite::LogEntry> records;
    std::string suspect;
    std::string operation;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{record("failed to ping")}, "", "", ""},
      {{record("suspects", {{"test", "relay"}, {"top", "relay"}, {"reason", "pings fail"}})},
       "relay",
       "",
       "pings fail"},
      {{record("suspects", {{"top", "198.18.0.9"}, {"reason", "its SSH call failed"}})},
       "extclient",
       "",
       "its SSH call failed"},
      {{record(
           "suspects",
           {{"top", "server"}, {"reason", "refused createrelay"}, {"operation", "createrelay"}})},
       "server",
       "createrelay",
       "refused createrelay"},
      {{record("suspects", {{"top", "relayed"}}), record("suspects", {{"top", "none"}})},
       "none",
       "",
       ""},
  };
  for (const auto& c : cases) {
    // A fresh result for each case, so that empty fields are not left over from the case before.
    CellResult result;
    matrix::readSuspects(result, c.records, machines);
    EXPECT_EQ(result.suspect, c.suspect);
    EXPECT_EQ(result.suspectOperation, c.operation);
    EXPECT_EQ(result.suspectReason, c.reason);
  }
}

}  // namespace
}  // namespace mw::matrixtest
