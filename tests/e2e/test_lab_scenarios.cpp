// Every scenario end to end: the real harness against the local lab's real
// WireGuard mesh, on a healthy lab and under the fault that breaks what the
// scenario checks. Each test leaves the lab healthy and without gateways.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/lab_session.hpp"

namespace mw::test {
namespace {

using ::testing::HasSubstr;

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

TEST_F(LabTest, PingFailsAndNamesTheHostWhoseInterfaceIsDown) {
  const Fault fault("relay", {"interface-down"});
  const auto run = session.harness({"ping"}, "ping");
  EXPECT_EQ(run.result(), "false") << run.summary();
  EXPECT_TRUE(run.logged("ping failures", {{"host", "server"}, {"failure", "relay"}}))
      << run.summary();
  EXPECT_TRUE(run.logged("failed to ping", {{"host", "relay"}})) << run.summary();
}

TEST_F(LabTest, PingFailsWhenAHostsSshdIsStopped) {
  const Fault fault("egress", {"sshd-stop"});
  const auto run = session.harness({"ping"}, "ping");
  EXPECT_EQ(run.result(), "false") << run.summary();
  EXPECT_TRUE(run.logged("ping failures", {{"host", "egress"}, {"failure", "unable to connect"}}))
      << run.summary();
}

TEST_F(LabTest, EgressFailsWhenAHostDroppedTheGateway) {
  {
    const Fault fault("server", {"drop-peer", "egress"});
    const auto run = session.harness({"egress"}, "egress");
    EXPECT_EQ(run.result(), "false") << run.summary();
    EXPECT_TRUE(run.logged("update not received", {{"machine", "server"}})) << run.summary();
    EXPECT_TRUE(run.logged("Failures", {{"machine", "server"}})) << run.summary();
  }
  clean();
}

TEST_F(LabTest, RelayFailsWhenTheRelayStopsForwarding) {
  {
    const Fault fault("relay", {"no-forward"});
    const auto run = session.harness({"relay"}, "relay");
    EXPECT_EQ(run.result(), "false") << run.summary();
    EXPECT_TRUE(run.logged("failed to ping relayed from egress")) << run.summary();
  }
  clean();
}

TEST_F(LabTest, InternetGatewayFailsWithoutTheGatewaysNat) {
  const Fault fault("node-gateway", {"no-nat"});
  const auto run = session.harness({"internetGateway"}, "internetGateway");
  EXPECT_EQ(run.result(), "false") << run.summary();
  EXPECT_TRUE(run.logged("error connecting to the internet")) << run.summary();
}

TEST_F(LabTest, IngressFailsWhenTheExternalClientCannotBeReached) {
  {
    const Fault fault("extclient", {"sshd-stop"});
    const auto run = session.harness({"ingress"}, "ingress");
    EXPECT_EQ(run.result(), "false") << run.summary();
    EXPECT_TRUE(run.logged("failed to start extclient")) << run.summary();
  }
  clean();
}

TEST_F(LabTest, PeerUpdateOnAnIpv6Network) {
  LabSession::lab({"up", "--network", "harborv6"});
  const LabSession v6;
  // The mesh carries IPv6: one host reaches another's IPv6 mesh address.
  const auto shown = LabSession::onMachine(
      "egress", "ip -6 -o addr show meshward scope global | awk '{print $4}' | cut -d/ -f1");
  std::string address = shown.out.substr(0, shown.out.find('\n'));
  const auto reached = LabSession::onMachine("server", "ping -6 -c 2 -W 2 " + address);
  const auto update = v6.harness({"peerUpdate"}, "peerupdate");
  LabSession::lab({"up"});
  EXPECT_THAT(address, HasSubstr("fd00:102::"));
  EXPECT_EQ(reached.exitCode, 0) << reached.out << reached.err;
  EXPECT_EQ(update.result(), "true") << update.summary();
}

}  // namespace
}  // namespace mw::test
