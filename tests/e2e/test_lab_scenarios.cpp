// Every scenario end to end: the real harness against the local lab's real
// WireGuard mesh, on a healthy lab and under the fault that breaks what the
// scenario checks. Each test leaves the lab healthy and without gateways.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/lab_session.hpp"
#include "matrix/cells.hpp"

namespace mw::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsSubsetOf;

// A record a scenario's log has: its message and attributes, compared as text.
using Logged = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;

// The first line of the text.
std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The first IPv4 address of a machine's meshward interface.
std::string meshAddress(const std::string& machine) {
  const auto shown = LabSession::onMachine(
      machine, "ip -4 -o addr show meshward | awk '{print $4}' | cut -d/ -f1 | head -1");
  std::string address = shown.out;
  while (!address.empty() && address.back() == '\n') {
    address.pop_back();
  }
  return address;
}

class LabTest : public ::testing::Test {
 protected:
  // Removes whatever gateways a scenario left, and checks that clean says so.
  void clean() const {
    const auto run = session.harness({"clean"}, "clean");
    EXPECT_EQ(run.result(), "true") << run.summary();
  }

  LabSession session;
};

TEST_F(LabTest, PingReachesEveryHostFromEveryHost) {
  const auto run = session.harness({"ping"}, "ping");
  EXPECT_EQ(run.result(), "true") << run.summary();
  EXPECT_TRUE(run.logged("all nodes can ping each other")) << run.summary();
}

// Over SSH, as the harness sees it, each machine has its own processes and
// its own /tmp, and cannot write the host's file system.
TEST_F(LabTest, EachMachineHasItsOwnProcessesTmpAndAReadOnlyHost) {
  std::filesystem::remove("/tmp/lab-machine-probe");
  for (const char* machine : {"egress", "extclient"}) {
    SCOPED_TRACE(machine);
    const auto made = session.overSsh(
        machine, "echo made > /tmp/lab-machine-probe && cat /tmp/lab-machine-probe");
    ASSERT_EQ(made.out, "made\n") << "exit " << made.exitCode << ": " << made.err;
    for (const char* other : {"server", "extclient", "egress"}) {
      if (std::string(other) != machine) {
        EXPECT_EQ(session.overSsh(other, "ls /tmp/lab-machine-probe 2>&1; echo $?").out,
                  "ls: cannot access '/tmp/lab-machine-probe': No such file or directory\n2\n")
            << other << " sees the file";
      }
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/lab-machine-probe")) << "the host sees the file";
    EXPECT_EQ(session.overSsh(machine, "rm /tmp/lab-machine-probe").exitCode, 0);

    const auto touched = session.overSsh(machine, "touch /usr/local/probe");
    EXPECT_NE(touched.exitCode, 0);
    EXPECT_EQ(touched.err, "touch: cannot touch '/usr/local/probe': Read-only file system\n");
    EXPECT_FALSE(std::filesystem::exists("/usr/local/probe"));

    // PID 1 is the machine's init; the rest are its daemons and this session.
    const auto listed = session.overSsh(machine, "ps -e -o pid=,comm=");
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::istringstream lines(listed.out);
    int pid = 0;
    std::string name;
    std::map<int, std::string> processes;
    std::set<std::string> names;
    while (lines >> pid >> name) {
      processes[pid] = name;
      names.insert(name);
    }
    EXPECT_EQ(processes[1], "tini") << listed.out;
    EXPECT_THAT(names, IsSubsetOf({"tini", "sleep", "sshd", "wireguard-go", "bash", "ps"}))
        << listed.out;
    EXPECT_LE(processes.size(), 12U) << listed.out;
  }
}

TEST_F(LabTest, PeerUpdateMovesTheServerAndEveryPeerSeesIt) {
  const std::string before = meshAddress("server");
  const auto run = session.harness({"peerUpdate"}, "peerupdate");
  EXPECT_EQ(run.result(), "true") << run.summary();
  const std::string after = meshAddress("server");
  EXPECT_NE(after, before);
  // The moved host is still reachable at its new address over the tunnel.
  const auto reached = LabSession::onMachine("egress", "ping -c 2 -W 2 " + after);
  EXPECT_EQ(reached.exitCode, 0) << reached.out << reached.err;
}

TEST_F(LabTest, DiscoveryReadsTheServerMachinesSettings) {
  const auto api = session.harness({"getapi"}, "");
  EXPECT_EQ(api.process.exitCode, 0) << api.process.err;
  EXPECT_EQ(api.result(), "https://api.lab.meshward.test");
  const auto key = session.harness({"getmasterkey"}, "");
  EXPECT_EQ(key.process.exitCode, 0) << key.process.err;
  EXPECT_EQ(key.result(), session.env().value("MASTERKEY", "?"));
}

TEST_F(LabTest, DeleteEgressSnapshotSucceedsOnceThenFails) {
  // A fresh lab has the snapshot whatever earlier runs deleted.
  LabSession::lab({"up"});
  const LabSession fresh;
  const auto first = fresh.harness({"deleteEgressSnapshot"}, "deleteEgressSnapshot");
  EXPECT_EQ(first.process.exitCode, 0) << first.summary();
  EXPECT_EQ(first.result(), "deleteEgressSnapshot called");
  const auto second = fresh.harness({"deleteEgressSnapshot"}, "deleteEgressSnapshot");
  EXPECT_EQ(second.process.exitCode, 1);
  EXPECT_EQ(second.result(), "");
  EXPECT_TRUE(second.logged("error getting snapshot")) << second.summary();
}

TEST_F(LabTest, EgressRangeReachesEveryHost) {
  const auto run = session.harness({"egress"}, "egress");
  EXPECT_EQ(run.result(), "true") << run.summary();
  EXPECT_TRUE(run.logged("all nodes received the egress range")) << run.summary();
  const auto routed = LabSession::onMachine("server", "ip route show 10.0.3.0/24");
  EXPECT_THAT(routed.out, HasSubstr("dev meshward"));
  clean();
  EXPECT_EQ(LabSession::onMachine("server", "ip route show 10.0.3.0/24").out, "");
}

TEST_F(LabTest, RelayCarriesTrafficBothWaysAndIsSkippedOnANonEnterpriseServer) {
  const auto run = session.harness({"relay"}, "relay");
  EXPECT_EQ(run.result(), "true") << run.summary();
  clean();

  LabSession::lab({"ee", "false"});
  const auto skipped = session.harness({"relay"}, "relay");
  LabSession::lab({"ee", "true"});
  EXPECT_EQ(skipped.result(), "true") << skipped.summary();
  EXPECT_TRUE(skipped.logged("server is not EE, skipping ...")) << skipped.summary();
  EXPECT_FALSE(skipped.logged("ping egress from relayed"));
}

TEST_F(LabTest, IngressBringsTheExternalClientIntoTheMesh) {
  const auto run = session.harness({"ingress"}, "ingress");
  EXPECT_EQ(run.result(), "true") << run.summary();
  // The configuration the server handed out works: the client reaches the
  // gateway and a host behind it through its own tunnel.
  for (const char* machine : {"ingress", "server"}) {
    const auto reached =
        LabSession::onMachine("extclient", "ping -c 2 -W 2 " + meshAddress(machine));
    EXPECT_EQ(reached.exitCode, 0) << machine << ": " << reached.out << reached.err;
  }
  clean();
  const auto tunnel = LabSession::onMachine("extclient", "ip link show meshward");
  EXPECT_NE(tunnel.exitCode, 0) << "the external client's tunnel is still up";
}

TEST_F(LabTest, InternetGatewayCarriesTheClientsInternetTraffic) {
  const auto run = session.harness({"internetGateway"}, "internetGateway");
  EXPECT_EQ(run.result(), "true") << run.summary();
  EXPECT_TRUE(run.logged("internet gateway was used")) << run.summary();
  EXPECT_TRUE(run.logged("host can reach the internet")) << run.summary();
}

// The scenarios under the faults they must catch, one row each: the
// scenario prints false and its log says what broke and where. A row is a
// cell of the must-fail matrix (matrix/cells.hpp), named by its id, so that
// the table and the matrix put the same faults on the lab; a fault the
// matrix does not run is written out as a cell here.
struct FaultRow {
  std::string name;      // the test's
  std::string matrixId;  // a cell of the matrix, e.g. "ping/sshd-stop@egress"; "": cell
  matrix::MatrixCell cell;
  std::vector<Logged> logged = {};     // records the run's log has
  std::vector<Logged> notLogged = {};  // records it does not have
  bool clean = false;                  // the scenario may leave gateways: clean runs afterwards
};

void PrintTo(const FaultRow& row, std::ostream* out) {
  *out << row.name;
}

matrix::MatrixCell faultOn(std::string scenario, std::vector<std::string> fault) {
  std::string machine = fault.front();
  return {std::move(scenario), {std::move(fault)}, std::move(machine), {}};
}

const std::vector<FaultRow> kFaultRows = {
    {"PingFailsAndNamesTheHostWhoseInterfaceIsDown",
     "",
     faultOn("ping", {"relay", "interface-down"}),
     {{"ping failures", {{"host", "server"}, {"failure", "relay"}}},
      {"failed to ping", {{"host", "relay"}}}}},
    {"PingFailsAndNamesTheHostThatLosesEveryPacket",
     "",
     faultOn("ping", {"relay", "loss", "100"}),
     {{"ping failures", {{"host", "server"}, {"failure", "relay"}}}}},
    {"PeerUpdateFailsAndNamesTheHostThatDroppedTheServer",
     "",
     faultOn("peerUpdate", {"egress", "drop-peer", "server"}),
     {{"node did not receive the update", {{"machine", "egress"}}}},
     {{"node did not receive the update", {{"machine", "ingress"}}}}},
    {"PingFailsWhenAHostsSshdIsStopped",
     "ping/sshd-stop@egress",
     {},
     {{"ping failures", {{"host", "egress"}, {"failure", "unable to connect"}}}}},
    {"EgressFailsWhenAHostDroppedTheGateway",
     "",
     faultOn("egress", {"server", "drop-peer", "egress"}),
     {{"update not received", {{"machine", "server"}}}, {"Failures", {{"machine", "server"}}}},
     {},
     true},
    {"RelayFailsWhenTheRelayStopsForwarding",
     "",
     faultOn("relay", {"relay", "no-forward"}),
     {{"failed to ping relayed from egress", {}}},
     {},
     true},
    {"InternetGatewayFailsWithoutTheGatewaysNat",
     "internetGateway/no-nat@node-gateway",
     {},
     {{"error connecting to the internet", {}}}},
    {"DataplaneNamesThePathThatDropsFullSizePackets",
     "dataplane/mtu@ingress",
     {},
     {{"packets of the tunnel's MTU do not arrive",
       {{"host", "server"},
        {"destination", "ingress"},
        {"mtu", "1420"},
        {"small", "small packets arrive: the path drops packets of the tunnel's MTU"}}},
      {"dataplane failures", {{"host", "server"}, {"failure", "ingress (full-size)"}}}},
     // The route and WireGuard's counters are fine: only the size fails.
     {{"traffic to the peer leaves outside the tunnel", {}},
      {"the probe did not go through the tunnel", {}}}},
    {"IngressFailsWhenTheExternalClientCannotBeReached",
     "ingress/sshd-stop@extclient",
     {},
     {{"failed to start extclient", {}}},
     {},
     true},
};

// The row's cell: the matrix's, by its id, or the row's own.
std::optional<matrix::MatrixCell> rowCell(const FaultRow& row) {
  if (row.matrixId.empty()) {
    return row.cell;
  }
  const auto& cells = matrix::matrixCells();
  const auto found = std::find_if(cells.begin(), cells.end(), [&](const matrix::MatrixCell& cell) {
    return cell.id() == row.matrixId;
  });
  return found == cells.end() ? std::nullopt : std::optional(*found);
}

// The name a scenario's log file has in the harness's folder.
std::string scenarioLogName(const std::string& scenario) {
  return scenario == "peerUpdate" ? "peerupdate" : scenario;
}

class LabFaultTest : public LabTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(LabFaultTest, TheScenarioFailsAndItsLogSaysWhatBroke) {
  const FaultRow& row = GetParam();
  const auto cell = rowCell(row);
  ASSERT_TRUE(cell.has_value()) << "the matrix has no cell " << row.matrixId;
  SCOPED_TRACE(cell->id() + ": " + cell->describe());
  for (const auto& scenario : cell->before) {
    const auto before = session.harness({scenario}, scenarioLogName(scenario));
    ASSERT_EQ(before.result(), "true") << before.summary();
  }
  {
    std::list<Fault> faults;
    for (const auto& words : cell->faults) {
      faults.emplace_back(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
    }
    const auto run = session.harness({cell->scenario}, scenarioLogName(cell->scenario));
    EXPECT_EQ(run.result(), "false") << run.summary();
    for (const auto& [msg, attrs] : row.logged) {
      EXPECT_TRUE(run.logged(msg, attrs)) << msg << "\n" << run.summary();
    }
    for (const auto& [msg, attrs] : row.notLogged) {
      EXPECT_FALSE(run.logged(msg, attrs)) << msg << "\n" << run.summary();
    }
  }
  if (row.clean) {
    clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, LabFaultTest, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) {
                           return row.param.name;
                         });

// A machine whose agent stopped keeps its configuration and tunnel but takes
// no change: the scenarios that change the mesh fail and name it, and healed
// it catches up at once.
TEST_F(LabTest, AStoppedAgentFailsPeerUpdateAndEgressByNameAndHealCatchesUp) {
  {
    const Fault stopped("egress", {"agent-stop"});
    const auto update = session.harness({"peerUpdate"}, "peerupdate");
    EXPECT_EQ(update.result(), "false") << update.summary();
    EXPECT_TRUE(update.logged("node did not receive the update", {{"machine", "egress"}}))
        << update.summary();
    EXPECT_FALSE(update.logged("node did not receive the update", {{"machine", "ingress"}}))
        << update.summary();

    const auto gateway = session.harness({"egress"}, "egress");
    EXPECT_EQ(gateway.result(), "false") << gateway.summary();
    EXPECT_TRUE(gateway.logged("gateway does not forward", {{"machine", "egress"}}))
        << gateway.summary();
    EXPECT_TRUE(gateway.logged("Failures", {{"machine", "egress"}})) << gateway.summary();
    EXPECT_FALSE(gateway.logged("update not received")) << gateway.summary();

    // Its tunnel still works with a peer that did not change.
    const auto reached = LabSession::onMachine("egress", "ping -c 2 -W 2 " + meshAddress("relay"));
    EXPECT_EQ(reached.exitCode, 0) << reached.out << reached.err;
    // The others know the server's new address; the stopped machine does not
    // (wg reaches wireguard-go through the machine's own /run: over SSH).
    const std::string moved = meshAddress("server") + "/32";
    const auto peers = [this](const std::string& machine) {
      const auto shown = session.overSsh(machine, "wg show meshward allowed-ips");
      EXPECT_EQ(shown.exitCode, 0) << machine << ": " << shown.err;
      EXPECT_THAT(shown.out, HasSubstr("/32")) << machine << " lists no peer";
      return shown.out;
    };
    EXPECT_THAT(peers("ingress"), HasSubstr(moved));
    EXPECT_THAT(peers("egress"), ::testing::Not(HasSubstr(moved)));
    // No other mesh fault is taken by a machine that takes no changes.
    const auto refused = LabSession::tryLab({"fault", "egress", "interface-down"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_THAT(refused.err, HasSubstr("Error: the agent of egress is stopped; heal egress before "
                                       "putting another fault on it"));

    // Healed, it has caught up by the time heal returns.
    LabSession::lab({"heal", "egress"});
    EXPECT_THAT(peers("egress"), HasSubstr(moved));
    EXPECT_EQ(firstLine(LabSession::onMachine("egress", "sysctl -n net.ipv4.ip_forward").out), "1");
  }
  clean();
}

TEST_F(LabTest, PeerUpdateOnAnIpv6Network) {
  LabSession::lab({"up", "--network", "harborv6"});
  const LabSession v6;
  const auto address6 = [](const std::string& machine) {
    return firstLine(
        LabSession::onMachine(
            machine, "ip -6 -o addr show meshward scope global | awk '{print $4}' | cut -d/ -f1")
            .out);
  };
  // The mesh carries IPv6: one host reaches another's IPv6 mesh address.
  const std::string egress = address6("egress");
  const auto reached = LabSession::onMachine("server", "ping -6 -c 2 -W 2 " + egress);
  const std::string before = address6("server");
  const auto update = v6.harness({"peerUpdate"}, "peerupdate");
  const std::string after = address6("server");
  // The moved server is reached at its new IPv6 address over the tunnel.
  const auto moved = LabSession::onMachine("egress", "ping -6 -c 2 -W 2 " + after);
  LabSession::lab({"up"});
  EXPECT_THAT(egress, HasSubstr("fd00:102::"));
  EXPECT_EQ(reached.exitCode, 0) << reached.out << reached.err;
  EXPECT_EQ(update.result(), "true") << update.summary();
  EXPECT_THAT(before, HasSubstr("fd00:102::"));
  EXPECT_THAT(after, HasSubstr("fd00:102::"));
  EXPECT_NE(after, before);
  EXPECT_EQ(moved.exitCode, 0) << moved.out << moved.err;
}

}  // namespace
}  // namespace mw::test
