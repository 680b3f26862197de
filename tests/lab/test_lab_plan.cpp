// What the lab's reconciler makes of a server state: each machine's WireGuard
// peers, routes, forwarding and NAT, and the script that gets it there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_server/state.hpp"
#include "lab/plan.hpp"

namespace mw::lab {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Follows a mesh from server state to the commands that set up a machine. planMesh reads the state
// and the injected faults and gives one MachinePlan per machine; applyScript compares a machine's
// previous plan with its new one and writes the shell script between them; wireGuardConfig writes
// the peers as a config file. The fixture holds one state and one set of faults, which a test
// changes before planning again. Plans are plain values, so one taken earlier stays as it was and
// can serve as the previous plan.
constexpr const char* kNet = "harbor";

// Four hosts a, b, c, d at 198.18.0.1x with nodes 10.101.0.1 ... 10.101.0.4.
class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(state.addNetwork({kNet, "10.101.0.0/16", ""}));
    int octet = 11;
    for (const char* name : {"a", "b", "c", "d"}) {
      models::ApiHost host;
      host.ID = std::string("host-") + name;
      host.Name = name;
      host.EndpointIP = "198.18.0." + std::to_string(octet++);
      host.ListenPort = 51821;
      ASSERT_TRUE(state.addHost(host));
      models::ApiNode node;
      // The node's ID is the bare name and the host's ID has host- in front. Calls that make
      // gateways and relays take the node's ID, while plans and faults go by the host's name.
      node.ID = name;
      node.HostID = host.ID;
      node.Network = kNet;
      ASSERT_TRUE(state.addNode(node));
    }
  }

  std::map<std::string, MachinePlan> plan() const {
    return planMesh(state, kNet, faults, "198.18.0.2");
  }

  // The pointer leads into the given plan and is good only while that plan lives; null means there
  // is no such peer. With a temporary, as in peer(plan().at("a"), name), it must not be kept
  // beyond that expression.
  static const PeerPlan* peer(const MachinePlan& plan, const std::string& name) {
    const auto it = std::find_if(plan.peers.begin(), plan.peers.end(),
                                 [&](const PeerPlan& p) { return p.machine == name; });
    return it == plan.peers.end() ? nullptr : &*it;
  }

  static std::vector<std::string> peerNames(const MachinePlan& plan) {
    std::vector<std::string> names;
    for (const auto& p : plan.peers) {
      names.push_back(p.machine);
    }
    return names;
  }

  MeshState state;
  // Left empty, this means a healthy mesh. Entries name machines by host name, and pairs give the
  // affected machine first and its peer second.
  Faults faults;
};

TEST_F(PlanTest, FullMeshGivesEveryHostEveryOtherHostWithItsAddress) {
  const auto plans = plan();
  ASSERT_EQ(plans.size(), 4U);
  const MachinePlan& a = plans.at("a");
  EXPECT_EQ(a.privateKey, *state.hostPrivateKey("host-a"));
  // The machine's own address carries the network's /16, from which the kernel makes the route to
  // the whole mesh. That is why the plan lists no route per peer, while each peer's allowed
  // address is a /32.
  EXPECT_THAT(a.addresses, ElementsAre("10.101.0.1/16"));
  EXPECT_THAT(peerNames(a), UnorderedElementsAre("b", "c", "d"));
  const PeerPlan* b = peer(a, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->publicKey, state.host("host-b")->PublicKey);
  EXPECT_EQ(b->endpoint, "198.18.0.12:51821");
  EXPECT_THAT(b->allowedIps, ElementsAre("10.101.0.2/32"));
  EXPECT_THAT(a.routes, ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0"));
  EXPECT_TRUE(a.linkUp);
  EXPECT_FALSE(a.forwarding);
  EXPECT_EQ(a.natSource, "");
}

// In a lab beside others, the lab's own internet machine has another uplink.
TEST_F(PlanTest, HostsReachTheInternetThroughTheirOwnLabsInternetMachine) {
  const auto plans = planMesh(state, kNet, faults, "198.18.4.2");
  for (const auto& [name, p] : plans) {
    EXPECT_THAT(p.routes, ElementsAre("1.1.1.1/32 via 198.18.4.2 dev eth0")) << name;
  }
}

TEST_F(PlanTest, EgressRangeIsRoutedToTheGatewayByEveryOtherHost) {
  ASSERT_TRUE(state.createEgress(kNet, "b", {"b", kNet, "yes", {{"10.0.3.0/24"}}}));
  const auto plans = plan();
  for (const char* name : {"a", "c", "d"}) {
    const MachinePlan& p = plans.at(name);
    EXPECT_THAT(peer(p, "b")->allowedIps, ElementsAre("10.101.0.2/32", "10.0.3.0/24")) << name;
    EXPECT_THAT(p.routes, testing::Contains("10.0.3.0/24 dev meshward")) << name;
  }
  EXPECT_TRUE(plans.at("b").forwarding);
  EXPECT_EQ(plans.at("b").natSource, "10.101.0.0/16");
  // The gateway must reach the range by its own network; a route into the tunnel would send the
  // packets back into the mesh.
  EXPECT_THAT(plans.at("b").routes, Not(testing::Contains("10.0.3.0/24 dev meshward")));

  ASSERT_TRUE(state.deleteEgress(kNet, "b"));
  const auto after = plan();
  EXPECT_THAT(peer(after.at("a"), "b")->allowedIps, ElementsAre("10.101.0.2/32"));
  EXPECT_THAT(after.at("a").routes, ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0"));
  EXPECT_FALSE(after.at("b").forwarding);
}

TEST_F(PlanTest, RelayedHostTalksOnlyToItsRelayAndOthersReachItThroughTheRelay) {
  ASSERT_TRUE(state.createRelay(kNet, "c", {"c", kNet, {{"d"}}}));
  const auto plans = plan();
  const MachinePlan& d = plans.at("d");
  EXPECT_THAT(peerNames(d), ElementsAre("c"));
  // The relayed host finds a, b and the relay itself behind its one peer c. WireGuard ties an
  // allowed address to a single peer of an interface, so the addresses move to c instead of
  // standing at two peers.
  EXPECT_THAT(peer(d, "c")->allowedIps,
              UnorderedElementsAre("10.101.0.1/32", "10.101.0.2/32", "10.101.0.3/32"));
  EXPECT_THAT(peerNames(plans.at("a")), UnorderedElementsAre("b", "c"));
  EXPECT_THAT(peerNames(plans.at("b")), UnorderedElementsAre("a", "c"));
  for (const char* name : {"a", "b"}) {
    EXPECT_THAT(peer(plans.at(name), "c")->allowedIps,
                ElementsAre("10.101.0.3/32", "10.101.0.4/32"))
        << name;
  }
  // The relay keeps direct peers with all three others, d included, since it is the one that
  // passes packets between them.
  EXPECT_THAT(peerNames(plans.at("c")), UnorderedElementsAre("a", "b", "d"));
  EXPECT_TRUE(plans.at("c").forwarding);

  // The fault wins over the role: c is still the relay in the state, yet its plan no longer
  // forwards.
  faults.noForwarding = {"c"};
  EXPECT_FALSE(plan().at("c").forwarding);
}

TEST_F(PlanTest, IngressGatewayCarriesItsExternalClients) {
  ASSERT_TRUE(state.createIngress(kNet, "a"));
  std::string created;
  // The server picks the client's ID and hands it back through the last argument; the plan then
  // lists the client as a peer under that ID.
  ASSERT_TRUE(state.createExtClient(kNet, "a", {"road"}, &created));
  const auto client = state.getExtClient(kNet, created);
  ASSERT_TRUE(client);
  const std::string clientIp = client->Address + "/32";
  const auto plans = plan();
  const PeerPlan* onGateway = peer(plans.at("a"), created);
  ASSERT_NE(onGateway, nullptr);
  EXPECT_EQ(onGateway->publicKey, client->PublicKey);
  // The gateway does not know where an external client is, so there is no endpoint and the client
  // has to make the first contact.
  EXPECT_EQ(onGateway->endpoint, "");
  EXPECT_THAT(onGateway->allowedIps, ElementsAre(clientIp));
  EXPECT_TRUE(plans.at("a").forwarding);
  for (const char* name : {"b", "c", "d"}) {
    // Other hosts never get the client as a peer of its own; its address rides on the gateway's
    // entry.
    EXPECT_THAT(peer(plans.at(name), "a")->allowedIps, ElementsAre("10.101.0.1/32", clientIp))
        << name;
  }
  ASSERT_TRUE(state.deleteIngress(kNet, "a"));
  EXPECT_EQ(peer(plan().at("a"), created), nullptr);
}

TEST_F(PlanTest, InternetGatewayTakesTheClientsInternetTrafficAndMasqueradesIt) {
  ASSERT_TRUE(state.createInternetGateway(kNet, "b", {{{"a"}}}));
  const auto plans = plan();
  const MachinePlan& a = plans.at("a");
  EXPECT_THAT(peer(a, "b")->allowedIps, ElementsAre("10.101.0.2/32", "0.0.0.0/0"));
  EXPECT_THAT(a.routes, UnorderedElementsAre("0.0.0.0/0 dev meshward", "1.1.1.1/32 dev meshward"));
  EXPECT_TRUE(plans.at("b").forwarding);
  EXPECT_EQ(plans.at("b").natSource, "10.101.0.0/16");
  // Hosts that are not its clients keep their own way out.
  EXPECT_THAT(peer(plans.at("c"), "b")->allowedIps, ElementsAre("10.101.0.2/32"));
  EXPECT_THAT(plans.at("c").routes, ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0"));

  faults.noNat = {"b"};
  EXPECT_EQ(plan().at("b").natSource, "");
}

TEST_F(PlanTest, FaultsShapeOnlyTheMachinesTheyName) {
  faults.interfaceDown = {"a"};
  // Read as machine, then peer: c loses b from its plan, while d keeps it.
  faults.droppedPeers = {{"c", "b"}};
  const auto plans = plan();
  EXPECT_FALSE(plans.at("a").linkUp);
  EXPECT_TRUE(plans.at("b").linkUp);
  EXPECT_THAT(peerNames(plans.at("c")), UnorderedElementsAre("a", "d"));
  EXPECT_THAT(peerNames(plans.at("d")), UnorderedElementsAre("a", "b", "c"));
}

// A leak routes the peer's mesh address out of the uplink on that machine
// only; the tunnel to the peer stays, and so do the other machines' routes.
TEST_F(PlanTest, LeakRoutesThePeersAddressOutOfTheUplinkOnTheLeakingMachine) {
  faults.leaks = {{"a", "c"}, {"b", "d"}};
  const auto plans = plan();
  EXPECT_THAT(plans.at("a").routes,
              ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0", "10.101.0.3/32 dev eth0"));
  EXPECT_THAT(peerNames(plans.at("a")), UnorderedElementsAre("b", "c", "d"));
  EXPECT_THAT(plans.at("b").routes,
              ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0", "10.101.0.4/32 dev eth0"));
  for (const char* name : {"c", "d"}) {
    EXPECT_THAT(plans.at(name).routes, ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0")) << name;
  }

  // A relayed host is reached through its relay, and leaked all the same.
  ASSERT_TRUE(state.createRelay(kNet, "c", {"c", kNet, {{"d"}}}));
  faults.leaks = {{"a", "d"}};
  EXPECT_THAT(plan().at("a").routes,
              ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0", "10.101.0.4/32 dev eth0"));
}

TEST_F(PlanTest, LeakOfADualStackPeerRoutesBothItsAddresses) {
  ASSERT_TRUE(state.addNetwork({"harborv6", "10.102.0.0/16", "fd00:102::/64"}));
  for (const char* name : {"a", "b"}) {
    models::ApiNode node;
    // The hosts now have a node in each network, so these nodes need IDs of their own. The leak
    // below still says a and b, as faults go by host name.
    node.ID = std::string("v6-") + name;
    node.HostID = std::string("host-") + name;
    node.Network = "harborv6";
    ASSERT_TRUE(state.addNode(node));
  }
  faults.leaks = {{"b", "a"}};
  // Called directly because plan() is bound to the first network.
  const auto plans = planMesh(state, "harborv6", faults, "198.18.0.2");
  EXPECT_THAT(plans.at("b").routes,
              ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0", "10.102.0.1/32 dev eth0",
                          "fd00:102::1/128 dev eth0"));
  EXPECT_THAT(plans.at("a").routes, ElementsAre("1.1.1.1/32 via 198.18.0.2 dev eth0"));
  // A null previous plan means nothing is known of the machine, so stray mesh routes on the uplink
  // are flushed for IPv4 and IPv6 separately, each by its own range.
  EXPECT_THAT(applyScript(nullptr, plans.at("b"), "/lab/b.conf"),
              HasSubstr("ip -4 route flush root 10.102.0.0/16 dev eth0\n"
                        "ip -6 route flush root fd00:102::/64 dev eth0\n"));
}

// The reconciler sets a leak, keeps it through a later fresh setup, and takes
// it away again when healed, also from scratch (heal reconciles from scratch).
TEST_F(PlanTest, ApplyScriptPutsALeakInPlaceKeepsItAndTakesItAway) {
  // Both plans are of machine a, taken before and after the fault is set, so the leak is the one
  // difference between them.
  const MachinePlan healthy = plan().at("a");
  faults.leaks = {{"a", "c"}};
  const MachinePlan leaking = plan().at("a");

  EXPECT_THAT(applyScript(&healthy, leaking, "/lab/a.conf"),
              HasSubstr("ip route replace 10.101.0.3/32 dev eth0\n"));
  // The last argument asks for a setup from scratch although the previous plan is known. That plan
  // says which routes were set, so there is no need for the broad flush used when it is null.
  const std::string again = applyScript(&leaking, leaking, "/lab/a.conf", true);
  EXPECT_THAT(again, HasSubstr("ip route replace 10.101.0.3/32 dev eth0\n"));
  EXPECT_THAT(again, Not(HasSubstr("ip route del")));
  EXPECT_THAT(again, Not(HasSubstr("flush root")));

  EXPECT_THAT(applyScript(&leaking, healthy, "/lab/a.conf"),
              HasSubstr("ip route del 10.101.0.3/32\n"));
  const std::string healed = applyScript(&leaking, healthy, "/lab/a.conf", true);
  // From scratch the route may already be gone, and the script runs under set -e, so a failed
  // delete has to be tolerated or the rest would not run.
  EXPECT_THAT(healed, HasSubstr("ip route del 10.101.0.3/32 2>/dev/null || true\n"));
  EXPECT_THAT(healed, Not(HasSubstr("10.101.0.3/32 dev eth0")));

  // Down and up again: the link's routes went with it, the uplink's did not.
  MachinePlan down = leaking;
  down.linkUp = false;
  EXPECT_THAT(applyScript(&down, healthy, "/lab/a.conf"),
              HasSubstr("ip route del 10.101.0.3/32 2>/dev/null || true\n"));

  // With nothing known, any route into the mesh out of the uplink goes
  // before the plan's own are set.
  const std::string fresh = applyScript(nullptr, leaking, "/lab/a.conf");
  const auto flush = fresh.find("ip -4 route flush root 10.101.0.0/16 dev eth0\n");
  ASSERT_NE(flush, std::string::npos) << fresh;
  EXPECT_LT(flush, fresh.find("ip route replace 10.101.0.3/32 dev eth0\n"));
}

// An ICMP leak leaves the main routing table alone (so ip route get still
// names the tunnel) and sends the machine's ICMP to the peer out of the
// uplink through a rule of its own, set again on a fresh setup and gone on heal.
TEST_F(PlanTest, IcmpLeakIsARuleOfItsOwnThatHealTakesAway) {
  const MachinePlan healthy = plan().at("a");
  faults.icmpLeaks = {{"a", "c"}};
  const MachinePlan leaking = plan().at("a");
  EXPECT_EQ(leaking.routes, healthy.routes);
  EXPECT_THAT(leaking.icmpLeaks, ElementsAre("10.101.0.3/32"));
  EXPECT_TRUE(plan().at("b").icmpLeaks.empty());

  // One rule del removes one rule, hence the loop until it fails, which also clears duplicates.
  // The same number serves as rule priority and as table, so both can be cleared without knowing
  // which peers were leaked.
  const std::string rules =
      "while ip -4 rule del priority 28027 2>/dev/null; do :; done\n"
      "ip -4 route flush table 28027 2>/dev/null || true\n"
      "while ip -6 rule del priority 28027 2>/dev/null; do :; done\n"
      "ip -6 route flush table 28027 2>/dev/null || true\n";
  const std::string leak =
      "ip -4 route replace 10.101.0.3/32 dev eth0 table 28027\n"
      "ip -4 rule add to 10.101.0.3/32 ipproto icmp priority 28027 table 28027\n";
  // Joining the two strings checks that the clearing comes directly before the new entries; the
  // other way round it would wipe them.
  EXPECT_THAT(applyScript(&healthy, leaking, "/lab/a.conf"), HasSubstr(rules + leak));
  EXPECT_THAT(applyScript(nullptr, leaking, "/lab/a.conf"), HasSubstr(rules + leak));
  EXPECT_THAT(applyScript(&leaking, leaking, "/lab/a.conf", true), HasSubstr(rules + leak));
  // Nothing changed: nothing to do.
  EXPECT_THAT(applyScript(&leaking, leaking, "/lab/a.conf"), Not(HasSubstr("rule")));
  // The new plan has no ICMP leaks, so it is the previous plan that tells the script to clear the
  // rules.
  const std::string healed = applyScript(&leaking, healthy, "/lab/a.conf", true);
  EXPECT_THAT(healed, HasSubstr(rules));
  EXPECT_THAT(healed, Not(HasSubstr("rule add")));
  // A healthy machine set up from scratch has no rules to touch.
  EXPECT_THAT(applyScript(nullptr, healthy, "/lab/a.conf"), Not(HasSubstr("rule")));
}

TEST_F(PlanTest, ApplyScriptSetsEverythingFirstAndLaterOnlyWhatChanged) {
  MachinePlan before;
  before.privateKey = "key";
  before.addresses = {"10.101.0.1/16"};
  before.routes = {"1.1.1.1/32 via 198.18.0.2 dev eth0", "10.0.3.0/24 dev meshward"};

  const std::string full = applyScript(nullptr, before, "/lab/a.conf");
  EXPECT_THAT(full, HasSubstr("ip link set meshward up\n"));
  EXPECT_THAT(full, HasSubstr("ip addr flush dev meshward\n"));
  EXPECT_THAT(full, HasSubstr("ip addr replace 10.101.0.1/16 dev meshward\n"));
  EXPECT_THAT(full, HasSubstr("wg syncconf meshward /lab/a.conf\n"));
  EXPECT_THAT(full, HasSubstr("ip route replace 10.0.3.0/24 dev meshward\n"));
  // With no previous plan, forwarding that should be off is written as 0 and the NAT table is
  // deleted, instead of taking for granted that the machine starts that way.
  EXPECT_THAT(full, HasSubstr("net.ipv4.ip_forward=0"));
  EXPECT_THAT(full, HasSubstr("nft delete table ip mwlab_gw"));

  MachinePlan after = before;
  after.addresses = {"10.101.0.9/16"};
  after.routes = {"1.1.1.1/32 dev meshward", "0.0.0.0/0 dev meshward"};
  after.natSource = "10.101.0.0/16";
  const std::string diff = applyScript(&before, after, "/lab/a.conf");
  EXPECT_THAT(diff, Not(HasSubstr("flush")));
  EXPECT_THAT(diff, HasSubstr("ip addr del 10.101.0.1/16 dev meshward\n"));
  EXPECT_THAT(diff, HasSubstr("ip addr replace 10.101.0.9/16 dev meshward\n"));
  EXPECT_THAT(diff, HasSubstr("ip route del 10.0.3.0/24\n"));
  // 1.1.1.1 changes its way, so it is replaced rather than deleted.
  EXPECT_THAT(diff, Not(HasSubstr("ip route del 1.1.1.1/32")));
  EXPECT_THAT(diff, HasSubstr("ip route replace 1.1.1.1/32 dev meshward\n"));
  EXPECT_THAT(diff, HasSubstr("masquerade"));
  // Forwarding is off in both plans, so the difference leaves it alone even though NAT is new.
  EXPECT_THAT(diff, Not(HasSubstr("sysctl")));

  const std::string same = applyScript(&after, after, "/lab/a.conf");
  EXPECT_THAT(same, Not(HasSubstr("ip addr")));
  EXPECT_THAT(same, Not(HasSubstr("ip route")));
  EXPECT_THAT(same, Not(HasSubstr("nft")));

  MachinePlan down = after;
  down.linkUp = false;
  // The whole script is compared: taking the link down is all it does, with no attempt to undo
  // addresses, routes or NAT one by one.
  EXPECT_EQ(applyScript(&after, down, "/lab/a.conf"), "set -e\nip link set meshward down\n");
  // Coming back up sets everything again: the link lost its routes.
  EXPECT_THAT(applyScript(&down, after, "/lab/a.conf"), HasSubstr("ip addr flush"));
}

TEST(WireGuardConfigTest, ListsEveryPeerAndLeavesOutEmptyMembers) {
  MachinePlan plan;
  plan.privateKey = "PRIVATE";
  plan.listenPort = 51821;
  // The members are machine name, public key, endpoint and allowed addresses. The name does not
  // appear in the config, and the empty endpoint leaves out its line altogether instead of writing
  // an empty value.
  plan.peers = {{"b", "PUB-B", "198.18.0.12:51821", {"10.101.0.2/32", "10.0.3.0/24"}},
                {"client", "PUB-C", "", {"10.101.0.9/32"}}};
  EXPECT_EQ(wireGuardConfig(plan),
            "[Interface]\nPrivateKey = PRIVATE\nListenPort = 51821\n"
            "\n[Peer]\nPublicKey = PUB-B\nAllowedIPs = 10.101.0.2/32, 10.0.3.0/24\n"
            "Endpoint = 198.18.0.12:51821\n"
            "\n[Peer]\nPublicKey = PUB-C\nAllowedIPs = 10.101.0.9/32\n");
}

}  // namespace
}  // namespace mw::lab
