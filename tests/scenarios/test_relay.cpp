/*
 * Runs relaytest against a simulated server and scripted machines, and checks its requests,
 * commands, waits and log records. The fixture sets up a case that succeeds, and a test then
 * replaces the answers it wants to break. The expected path is: read the inventory and server
 * information, create the relay, read the relay's key, then for both directions look whether the
 * peer in use is the relay and ping. Runner calls and waits pile up within a test, so loops note
 * the count before a run and compare the difference.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/relay.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Three of three replies is the result that passes here.
constexpr const char* kThree = "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n";
// One lost packet is already a failure in this scenario, and the loss figure is not a whole
// number. The text is also compared with the logged output, newline included.
constexpr const char* kTwo =
    "3 packets transmitted, 2 received, 33.3333% packet loss, time 2004ms\n";

// Four different keys, compared as text. They let a test say which peer carries an address, so
// that the relay's key can be told from that of a direct or an unrelated peer.
constexpr const char* kRelayKey = "UmVsYXlQdWJsaWNLZXlSZWxheVB1YmxpY0tleVJlbGE=";
constexpr const char* kEgressKey = "RWdyZXNzUHVibGljS2V5RWdyZXNzUHVibGljS2V5RWc=";
constexpr const char* kRelayedKey = "UmVsYXllZEtleVJlbGF5ZWRLZXlSZWxheWVkS2V5UmU=";
constexpr const char* kOtherKey = "T3RoZXJLZXlPdGhlcktleU90aGVyS2V5T3RoZXJLZXk=";
// These three texts select the scripted answers, so they have to match what relaytest sends,
// character for character.
constexpr const char* kPublicKey = "wg show meshward public-key";
constexpr const char* kAllowedIps = "wg show meshward allowed-ips";
constexpr const char* kEndpoints = "wg show meshward endpoints";

// Holds a network in which the relay works: three machines, an enterprise server, and answers that
// show both directions running through the relay. Tests depend on this starting point and state
// only what they change.
class RelayTest : public test::ScenarioTest {
 protected:
  // The machines as they are once the relay is applied: the relayed machine
  // reaches egress's mesh address through the relay's key and endpoint, and
  // egress the relayed machine's.
  void scriptRelayPath(const std::string& relay, const std::string& relayed,
                       const std::string& egressAddress, const std::string& egress,
                       const std::string& relayedAddress) {
    // Commands end their output with a newline, so the key must be compared without it.
    runner.on(relay, kPublicKey, std::string(kRelayKey) + "\n");
    // One line per peer: the key, a tab, then ranges separated by spaces. The second range is
    // unrelated to egress and shows that a peer may carry more than the address looked for.
    runner.on(relayed, kAllowedIps,
              std::string(kRelayKey) + "\t" + egressAddress + "/32 10.0.3.0/24\n");
    // The relay's host serves twice: as the machine that is asked for its key, and as the endpoint
    // the other machines must show for that key.
    runner.on(relayed, kEndpoints, std::string(kRelayKey) + "\t" + relay + ":51821\n");
    // A colon occurs only in IPv6 addresses, and the prefix for a single address is 128 bits long
    // there, against 32 for IPv4.
    const std::string prefix = relayedAddress.find(':') == std::string::npos ? "/32" : "/128";
    runner.on(egress, kAllowedIps, std::string(kRelayKey) + "\t" + relayedAddress + prefix + "\n");
    runner.on(egress, kEndpoints, std::string(kRelayKey) + "\t" + relay + ":51821\n");
  }

  // The base set-up comes first, because the lines below use the server, runner and network it
  // prepares.
  void SetUp() override {
    ScenarioTest::SetUp();
    relayNode = addMachine("relay", "198.18.0.1", "10.101.0.1/16");
    relayedNode = addMachine("relayed", "198.18.0.2", "10.101.0.2/16");
    addMachine("egress", "198.18.0.3", "10.101.0.3/16");
    // Relays are created only on an enterprise server. With the flag off, relaytest skips its work
    // and still returns true, so most tests here would prove nothing.
    server.withState([](lab::MeshState& state) { state.setIsEE(true); });
    // Both directions answer by default, so a test that expects a failure must cause it somewhere
    // else or replace one of these answers.
    runner.on("198.18.0.2", "ping -c 3 10.101.0.3", std::string(kThree));
    runner.on("198.18.0.3", "ping -c 3 10.101.0.2", std::string(kThree));
    scriptRelayPath("198.18.0.1", "198.18.0.2", "10.101.0.3", "198.18.0.3", "10.101.0.2");
  }

  // Destroys the old capture before building the next, so the two do not overlap, and lets a row
  // count its records from zero.
  void resetLog() {
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
  }

  // Node ids as the server gave them. They appear in the path of the create request and in the
  // relayed node's RelayedBy, so they cannot be written as constants. No id is kept for egress,
  // since no test needs one.
  std::string relayNode;
  std::string relayedNode;
};

// Pins down the full sequence of a good run. The relay has to be created before a machine is
// looked at, and each ping comes after the looks that show which way it will travel.
TEST_F(RelayTest, CreatesTheRelayAndPingsBothWaysWithoutWaiting) {
  EXPECT_TRUE(relaytest(config, *context));
  EXPECT_THAT(requestLines(),
              ElementsAre("GET /api/nodes", "GET /api/hosts", "GET /api/server/getserverinfo",
                          "POST /api/nodes/harbor/" + relayNode + "/createrelay"));
  // Before the pings, the relayed machine shows that egress is reached through the relay.
  EXPECT_THAT(
      runner.callLines(),
      ElementsAre("198.18.0.1 wg show meshward public-key",
                  "198.18.0.2 wg show meshward allowed-ips",
                  "198.18.0.2 wg show meshward endpoints", "198.18.0.2 ping -c 3 10.101.0.3",
                  "198.18.0.3 wg show meshward allowed-ips",
                  "198.18.0.3 wg show meshward endpoints", "198.18.0.3 ping -c 3 10.101.0.2"));
  // The first look at either end already shows the relay, so nothing is waited for. Waiting starts
  // only after a look that fails.
  EXPECT_THAT(sleeper.slept(), IsEmpty());
  EXPECT_THAT(messages(),
              ElementsAre("creating relay", "ping egress from relayed",
                          "relayed reaches egress through the relay", "ping relayed from egress",
                          "egress reaches relayed through the relay"));
  // These progress messages carry no attributes at all, not even the test name.
  for (const auto& message :
       {"creating relay", "ping egress from relayed", "ping relayed from egress"}) {
    EXPECT_THAT(test::attributeKeys(logged(message).front()), IsEmpty()) << message;
  }
  // Both ends of the relation are checked on the server: the relay is marked as such, and the
  // relayed node points back to it by id.
  EXPECT_TRUE(nodeOnServer("harbor", relayNode).IsRelay);
  const auto relayed = nodeOnServer("harbor", relayedNode);
  EXPECT_TRUE(relayed.IsRelayed);
  EXPECT_EQ(relayed.RelayedBy, relayNode);
}

// A server without the feature is not a failed test: the result is true, with a warning that names
// the reason. The run stops after the server information, so neither the server nor the machines
// are changed.
TEST_F(RelayTest, ServerThatIsNotEnterpriseIsLeftAlone) {
  server.withState([](lab::MeshState& state) { state.setIsEE(false); });
  EXPECT_TRUE(relaytest(config, *context));
  EXPECT_THAT(requestLines(),
              ElementsAre("GET /api/nodes", "GET /api/hosts", "GET /api/server/getserverinfo"));
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(messages(), ElementsAre("creating relay", "server is not EE, skipping ..."));
  const auto warning = logged("server is not EE, skipping ...");
  ASSERT_EQ(warning.size(), 1U);
  EXPECT_EQ(warning[0]["level"], "WARN");
  EXPECT_THAT(test::attributeKeys(warning[0]), ElementsAre("test"));
  EXPECT_EQ(warning[0]["test"], "relay");
  EXPECT_FALSE(nodeOnServer("harbor", relayNode).IsRelay);
}

// A refused request and an answer that is not JSON must end the same way. Not knowing the edition
// is an error, unlike knowing that it is not enterprise, which is a skip.
TEST_F(RelayTest, UnreadableServerInformationEndsWithoutARelay) {
  const std::vector<lab::RouteHook> hooks = {
      {.method = "GET", .route = "/api/server/getserverinfo", .status = 500, .body = "boom"},
      {.method = "GET", .route = "/api/server/getserverinfo", .status = 200, .body = "not json"},
  };
  for (const auto& hook : hooks) {
    SCOPED_TRACE(*hook.body);
    resetLog();
    server.clearHooks();
    // The exact request list below would otherwise include the requests of the previous row.
    server.clearRequests();
    server.addHook(hook);
    EXPECT_FALSE(relaytest(config, *context));
    EXPECT_THAT(requestLines(),
                ElementsAre("GET /api/nodes", "GET /api/hosts", "GET /api/server/getserverinfo"));
    const auto records = logged("could not get server information");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["test"], "relay");
    EXPECT_EQ(messages().back(), "could not get server information");
  }
  // Checked after the loop, which covers both rows, because the runner keeps its calls.
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(nodeOnServer("harbor", relayNode).IsRelay);
}

// The server turns the test down at two different points, and in both cases the run must end
// there.
TEST_F(RelayTest, RefusalsEndTheTestBeforeAnyPing) {
  struct Row {
    std::string name;
    lab::RouteHook hook;
    std::string message;  // the test's own ERROR record
    std::vector<std::string> requests;
  };
  // Built at run time, since the path contains the id the server gave the relay node.
  const std::string createRelay = "POST /api/nodes/harbor/" + relayNode + "/createrelay";
  const std::vector<Row> rows = {
      {"relay refused",
       {.method = "POST", .route = ".*/createrelay", .status = 500, .body = "refused"},
       "the server refused to create the relay",
       {"GET /api/nodes", "GET /api/hosts", "GET /api/server/getserverinfo", createRelay}},
      {"host list unreadable",
       {.method = "GET", .route = "/api/hosts", .status = 500, .body = "boom"},
       "unable to get the network's hosts",
       {"GET /api/nodes", "GET /api/hosts"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    server.clearHooks();
    server.clearRequests();
    server.addHook(row.hook);

    EXPECT_FALSE(relaytest(config, *context));
    // The list shows how far the run got: two requests when the host list fails, four when
    // creating the relay is refused. There is no second attempt.
    EXPECT_EQ(requestLines(), row.requests);
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["test"], "relay");
    EXPECT_EQ(messages().back(), row.message);
  }
  // No ping over the direct path passes for a relay, and nothing waits.
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(sleeper.slept(), IsEmpty());
  EXPECT_FALSE(nodeOnServer("harbor", relayNode).IsRelay);
}

// The three roles are found by host name, and the order of the lookups is visible from outside. In
// net3 the relay exists but nothing is posted, as the relayed machine is looked up before
// creation. In net4 egress is missing and the relay has already been created.
TEST_F(RelayTest, MissingRoles) {
  struct Row {
    std::string network;
    std::vector<std::string> hosts;
    std::string message;
    bool relayCreated;
  };
  const std::vector<Row> rows = {
      {"net1", {"relayed", "egress"}, "did not find relay wardagent", false},
      // Names are matched whole and case-sensitively.
      {"net2", {"Relay", "relay1", "relayed", "egress"}, "did not find relay wardagent", false},
      {"net3", {"relay", "egress", "Relayed"}, "did not find relayed wardagent", false},
      // The relay is made before the far end is looked up, and stays.
      {"net4", {"relay", "relayed", "Egress", "egress2"}, "did not find egress wardagent", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    ++n;
    addNetwork(row.network, "10.12" + std::to_string(n) + ".0.0/16");
    std::string relay;
    int m = 0;
    for (const auto& name : row.hosts) {
      const std::string id = addMachine(
          name, "198.19." + std::to_string(n) + "." + std::to_string(++m), "", "", row.network);
      // Compared exactly, as relaytest does, so "Relay" and "relay1" leave the id empty.
      if (name == "relay") {
        relay = id;
      }
    }
    config.Network = row.network;
    resetLog();
    server.clearRequests();

    EXPECT_FALSE(relaytest(config, *context));
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["test"], "relay");
    EXPECT_EQ(messages().back(), row.message);
    const auto lines = requestLines();
    const bool posted =
        std::find(lines.begin(), lines.end(),
                  "POST /api/nodes/" + row.network + "/" + relay + "/createrelay") != lines.end();
    EXPECT_EQ(posted, row.relayCreated);
    if (row.relayCreated) {
      EXPECT_TRUE(nodeOnServer(row.network, relay).IsRelay);
    }
  }
  // In none of the rows is a machine contacted, not even in net4, where the relay is in place.
  EXPECT_THAT(runner.calls(), IsEmpty());
}

// The two pings are independent: a failure in one direction is reported and the other is still
// tried. Lost packets and an empty output count as a failed ping and log the output, while a
// connection error has its own message and logs the error text.
TEST_F(RelayTest, PingOutcomes) {
  using Answer = test::ScriptedRunner::Answer;
  struct Row {
    std::string name;
    Answer first;   // relayed pings egress
    Answer second;  // egress pings relayed
    bool pass;
    std::string error;  // the one ERROR record, if any
    // The order is checked as well. The failure of the first ping carries no test name, while the
    // failure of the second one begins with it.
    std::vector<std::string> keys;
    std::string value;  // of its last attribute
  };
  // Used for both directions. What matters is that its text reaches the err attribute unchanged.
  const Error refused{"error connecting to host 198.18.0.2 refused"};
  const std::vector<Row> rows = {
      {"both answer", std::string(kThree), std::string(kThree), true, "", {}, ""},
      {"first loses one",
       std::string(kTwo),
       std::string(kThree),
       false,
       "failed to ping egress from relayed",
       {"output"},
       kTwo},
      {"first exits non-zero",
       std::string(),
       std::string(kThree),
       false,
       "failed to ping egress from relayed",
       {"output"},
       ""},
      {"relayed unreachable",
       std::unexpected(refused),
       std::string(kThree),
       false,
       "error connecting to relayed",
       {"err"},
       refused.text},
      {"second loses one",
       std::string(kThree),
       std::string(kTwo),
       false,
       "failed to ping relayed from egress",
       {"test", "output"},
       kTwo},
      {"second exits non-zero",
       std::string(kThree),
       std::string(),
       false,
       "failed to ping relayed from egress",
       {"test", "output"},
       ""},
      {"egress unreachable",
       std::string(kThree),
       std::unexpected(refused),
       false,
       "error connecting to egress",
       {"test", "err"},
       refused.text},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    // Both answers are set in every row, so a failure scripted for one row does not carry over to
    // the next.
    runner.on("198.18.0.2", "ping -c 3 10.101.0.3", row.first);
    runner.on("198.18.0.3", "ping -c 3 10.101.0.2", row.second);
    // A full run adds seven calls: the relay's key, two looks and a ping at relayed, then two
    // looks and a ping at egress.
    const size_t before = runner.calls().size();

    EXPECT_EQ(relaytest(config, *context), row.pass);
    // The second direction is tried whatever the first gave (after the
    // five looks that show the relay in use at both ends).
    EXPECT_EQ(runner.calls().size(), before + 7);
    const auto errors = log->records("ERROR");
    // A passing row must stop here: its key list is empty, and calling back() or front() on it
    // further down would be undefined.
    if (row.error.empty()) {
      EXPECT_THAT(errors, IsEmpty());
      continue;
    }
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["msg"], row.error);
    EXPECT_EQ(test::attributeKeys(errors[0]), row.keys);
    EXPECT_EQ(errors[0][row.keys.back()], row.value);
    if (row.keys.front() == "test") {
      EXPECT_EQ(errors[0]["test"], "relay");
    }
  }
}

// The network's name picks the family, not the addresses the nodes have. Both networks are
// dual-stack, yet harborv6 is pinged over IPv6 and harborv6x over IPv4.
TEST_F(RelayTest, AddressFamilyFollowsTheNetworkName) {
  struct Row {
    std::string network;
    std::string range6;
    std::vector<std::string> pings;
  };
  const std::vector<Row> rows = {
      {"harborv6",
       "fd00:106::/64",
       {"198.18.6.2 ping -c 3 fd00:106::3", "198.18.6.3 ping -c 3 fd00:106::2"}},
      // Any other name pings IPv4 addresses, even when the nodes have IPv6 ones.
      {"harborv6x",
       "fd00:107::/64",
       {"198.18.7.2 ping -c 3 10.107.0.3", "198.18.7.3 ping -c 3 10.107.0.2"}},
  };
  // The pings have no scripted answers for these new machines, so they get a full success from
  // here. The looks are scripted separately inside the loop.
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kThree); });
  int n = 6;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    const std::string net = std::to_string(n);
    addNetwork(row.network, "10.10" + net + ".0.0/16", row.range6);
    // Keeps the range up to and including the double colon: "fd00:106::/64" becomes "fd00:106::",
    // to which a host number and the prefix length are added.
    const std::string v6 = row.range6.substr(0, row.range6.find("::") + 2);
    addMachine("relay", "198.18." + net + ".1", "10.10" + net + ".0.1/16", v6 + "1/64",
               row.network);
    addMachine("relayed", "198.18." + net + ".2", "10.10" + net + ".0.2/16", v6 + "2/64",
               row.network);
    addMachine("egress", "198.18." + net + ".3", "10.10" + net + ".0.3/16", v6 + "3/64",
               row.network);
    config.Network = row.network;
    // Takes the part after the last space of the expected ping, which is its destination. The
    // scripted path then carries the same address family that is pinged, as it must for the looks
    // to find it.
    const std::string egressAddress = row.pings.front().substr(row.pings.front().rfind(' ') + 1);
    const std::string relayedAddress = row.pings.back().substr(row.pings.back().rfind(' ') + 1);
    scriptRelayPath("198.18." + net + ".1", "198.18." + net + ".2", egressAddress,
                    "198.18." + net + ".3", relayedAddress);
    const size_t before = runner.calls().size();

    EXPECT_TRUE(relaytest(config, *context));
    const auto lines = runner.callLines();
    std::vector<std::string> pings;
    // Starts after the calls of earlier rows and leaves out the looks. The spaces around the word
    // match a command and not a part of another word.
    for (auto it = lines.begin() + static_cast<long>(before); it != lines.end(); ++it) {
      if (it->find(" ping ") != std::string::npos) {
        pings.push_back(*it);
      }
    }
    EXPECT_EQ(pings, row.pings);
    ++n;
  }
}

// The two addresses are parsed at different moments, and the call counts show it. Egress's is
// needed first, so a bad one ends the run before a machine is contacted; relayed's is needed only
// for the way back.
TEST_F(RelayTest, UnparsableMeshAddressesEndTheTest) {
  struct Row {
    std::string network;
    std::string egressAddress;
    std::string relayedAddress;
    std::string message;
    std::vector<std::string> keys;
    std::string address;
    // Four calls in the second row are the relay's key, two looks at relayed and its ping to
    // egress. The run then stops, before egress is asked anything.
    size_t calls;  // looks at the machines and pings
  };
  const std::vector<Row> rows = {
      {"net1",
       "10.131.0.3",
       "10.131.0.2/16",
       "failed to parse egress address",
       {"address"},
       "10.131.0.3",
       0},
      {"net2",
       "10.132.0.3/16",
       "relayed-address",
       "failed to parse relayed address",
       {"address", "test"},
       "relayed-address",
       4},
  };
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kThree); });
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    ++n;
    addNetwork(row.network, "10.13" + std::to_string(n) + ".0.0/16");
    // Both rows use the same endpoints, which works because the answers are scripted anew below
    // and the lookup stays within the row's network.
    const std::string relay = addMachine("relay", "198.20.0.1", "", "", row.network);
    addMachine("relayed", "198.20.0.2", row.relayedAddress, "", row.network);
    addMachine("egress", "198.20.0.3", row.egressAddress, "", row.network);
    config.Network = row.network;
    scriptRelayPath("198.20.0.1", "198.20.0.2",
                    row.egressAddress.substr(0, row.egressAddress.find('/')), "198.20.0.3",
                    row.relayedAddress.substr(0, row.relayedAddress.find('/')));
    resetLog();
    const size_t before = runner.calls().size();

    EXPECT_FALSE(relaytest(config, *context));
    EXPECT_EQ(runner.calls().size(), before + row.calls);
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(test::attributeKeys(records[0]), row.keys);
    EXPECT_EQ(records[0]["address"], row.address);
    EXPECT_EQ(messages().back(), row.message);
    // The relay made before the failure stays.
    EXPECT_TRUE(nodeOnServer(row.network, relay).IsRelay);
  }
}

// A relay the server accepted but the machines never applied: the pings
// could pass over the direct path, so the relayed machine must show that
// egress is reached through the relay, within 30 seconds.
TEST_F(RelayTest, RelayThatTheRelayedMachineNeverUsesFails) {
  using Answer = test::ScriptedRunner::Answer;
  // The first two values are what the relayed machine shows; the last two are what the error
  // record must say about it. When no peer carries the address, the peer reads "none" and the
  // endpoint is empty.
  struct Row {
    std::string name;
    Answer allowed;
    Answer endpoints;
    std::string peer;      // the one it still uses
    std::string endpoint;  // that peer's
  };
  // The state before a relay takes effect: egress is still a peer with its own /32, and the relay
  // carries nothing but its own address.
  const std::string direct =
      std::string(kEgressKey) + "\t10.101.0.3/32\n" + kRelayKey + "\t10.101.0.1/32\n";
  const std::string directEndpoints =
      std::string(kEgressKey) + "\t198.18.0.3:51821\n" + kRelayKey + "\t198.18.0.1:51821\n";
  const Error refused{"error connecting to host 198.18.0.2 refused"};
  const std::vector<Row> rows = {
      {"egress still a peer of its own", direct, directEndpoints, kEgressKey, "198.18.0.3:51821"},
      {"the relay's range, but egress's own /32 wins",
       std::string(kRelayKey) + "\t10.101.0.0/16\n" + kEgressKey + "\t10.101.0.3/32\n",
       directEndpoints, kEgressKey, "198.18.0.3:51821"},
      {"the relay's key behind another endpoint", std::string(kRelayKey) + "\t10.101.0.3/32\n",
       std::string(kRelayKey) + "\t198.18.0.3:51821\n", kRelayKey, "198.18.0.3:51821"},
      {"another key at the relay's endpoint", std::string(kOtherKey) + "\t10.101.0.3/32\n",
       std::string(kOtherKey) + "\t198.18.0.1:51821\n", kOtherKey, "198.18.0.1:51821"},
      {"no peer carries egress", std::string(kRelayKey) + "\t10.101.0.1/32\n",
       std::string(kRelayKey) + "\t198.18.0.1:51821\n", "none", ""},
      {"the relayed machine cannot be asked", std::unexpected(refused), std::string(), "none", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    runner.on("198.18.0.2", kAllowedIps, row.allowed);
    runner.on("198.18.0.2", kEndpoints, row.endpoints);
    const size_t slept = sleeper.slept().size();
    const auto before = runner.calls().size();

    EXPECT_FALSE(relaytest(config, *context));
    // Asked every 2 seconds for 30 seconds.
    const auto waits = sleeper.slept();
    // Fifteen waits of two seconds make the 30 seconds. They lie between sixteen looks, as the
    // first look comes before any wait.
    ASSERT_EQ(waits.size(), slept + 15);
    for (auto it = waits.begin() + static_cast<long>(slept); it != waits.end(); ++it) {
      EXPECT_EQ(*it, std::chrono::seconds(2));
    }
    const auto records = logged("relayed does not reach egress through the relay");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["machine"], "relayed");
    EXPECT_EQ(records[0]["peer"], row.peer);
    EXPECT_EQ(records[0]["endpoint"], row.endpoint);
    // The key that was expected is logged next to the peer that was found, so a record shows both
    // sides of the mismatch.
    EXPECT_EQ(records[0]["relay"], kRelayKey);
    EXPECT_EQ(records[0]["address"], "10.101.0.3");
    // An answer that arrived tests as true, even if its content is wrong, and then there is no
    // error to report. Only the row that cannot be asked carries a text.
    EXPECT_EQ(records[0]["err"], row.allowed ? "" : refused.text);
    // The pings still run, for what they show, and egress is asked whether
    // it answers through the relay (it does at the first look).
    const auto lines = runner.callLines();
    // One read of the relay's key, sixteen looks of two commands, the ping from relayed, two looks
    // at egress and its ping: 37 calls. The row that cannot be asked gives the same total, so a
    // connection error does not cut the waiting short.
    EXPECT_EQ(lines.size(), before + 1 + 16 * 2 + 2 + 2);
    EXPECT_EQ(lines.back(), "198.18.0.3 ping -c 3 10.101.0.2");
    // No look ever prints a private key.
    for (auto it = lines.begin() + static_cast<long>(before); it != lines.end(); ++it) {
      // The dump form of "wg show" prints the interface's private key, so it must not be used here
      // even though it would give ranges and endpoints in one call.
      EXPECT_THAT(*it, testing::Not(testing::HasSubstr("dump")));
      EXPECT_THAT(*it, testing::Not(testing::HasSubstr("private")));
    }
  }
}

// The relayed machine sends through the relay, but egress still answers it
// another way: the path back must run through the relay as well, with the
// relay machine's own key (a peer at the relay's endpoint is not enough).
TEST_F(RelayTest, EgressThatDoesNotAnswerThroughTheRelayFails) {
  using Answer = test::ScriptedRunner::Answer;
  // Mirrors the rows above for the way back. Relayed's answers stay as the fixture set them, so
  // the first direction succeeds and the error can only come from egress.
  struct Row {
    std::string name;
    Answer allowed;        // egress's
    Answer endpoints;      // egress's
    std::string peer;      // the one it uses for relayed's address
    std::string endpoint;  // that peer's
  };
  const Error refused{"error connecting to host 198.18.0.3 refused"};
  // In the first two rows the real relay is also listed with its right key and endpoint, but it
  // does not carry 10.101.0.2. Finding the relay among the peers is therefore not enough; it has
  // to be the peer for that address.
  const std::vector<Row> rows = {
      {"relayed still a peer of its own",
       std::string(kRelayedKey) + "\t10.101.0.2/32\n" + kRelayKey + "\t10.101.0.1/32\n",
       std::string(kRelayedKey) + "\t198.18.0.2:51821\n" + kRelayKey + "\t198.18.0.1:51821\n",
       kRelayedKey, "198.18.0.2:51821"},
      {"another key at the relay's endpoint",
       std::string(kOtherKey) + "\t10.101.0.2/32\n" + kRelayKey + "\t10.101.0.1/32\n",
       std::string(kOtherKey) + "\t198.18.0.1:51821\n" + kRelayKey + "\t198.18.0.1:51821\n",
       kOtherKey, "198.18.0.1:51821"},
      {"the relay's key behind another endpoint", std::string(kRelayKey) + "\t10.101.0.2/32\n",
       std::string(kRelayKey) + "\t198.18.0.9:51821\n", kRelayKey, "198.18.0.9:51821"},
      {"egress cannot be asked", std::unexpected(refused), std::string(), "none", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    runner.on("198.18.0.3", kAllowedIps, row.allowed);
    runner.on("198.18.0.3", kEndpoints, row.endpoints);
    const size_t slept = sleeper.slept().size();

    EXPECT_FALSE(relaytest(config, *context));
    // Asked every 2 seconds for 30 seconds, as the relayed machine is.
    EXPECT_EQ(sleeper.slept().size(), slept + 15);
    // The first direction was confirmed at its first look, so the fifteen waits counted above
    // belong to egress alone.
    EXPECT_EQ(logged("relayed reaches egress through the relay").size(), 1U);
    const auto errors = log->records("ERROR");
    // A single error also shows that both pings passed: the run is false because of the path, not
    // because of lost packets.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["msg"], "egress does not reach relayed through the relay");
    EXPECT_EQ(errors[0]["machine"], "egress");
    EXPECT_EQ(errors[0]["address"], "10.101.0.2");
    EXPECT_EQ(errors[0]["peer"], row.peer);
    EXPECT_EQ(errors[0]["endpoint"], row.endpoint);
    EXPECT_EQ(errors[0]["relay"], kRelayKey);
    EXPECT_EQ(errors[0]["relay endpoint"], "198.18.0.1");
    EXPECT_EQ(errors[0]["err"], row.allowed ? "" : refused.text);
    // The pings ran, and both passed.
    EXPECT_EQ(runner.callLines().back(), "198.18.0.3 ping -c 3 10.101.0.2");
  }
}

// A machine may need time to apply the relay, so a look that fails at first must not decide the
// result. The waiting ends as soon as a look succeeds instead of using up the 30 seconds.
TEST_F(RelayTest, RelayThatShowsUpLateIsWaitedFor) {
  int looks = 0;
  // Both peers are listed with their endpoints from the start, so the change in the allowed ranges
  // alone decides when the relay counts as in use.
  runner.on("198.18.0.2", kEndpoints,
            std::string(kEgressKey) + "\t198.18.0.3:51821\n" + kRelayKey + "\t198.18.0.1:51821\n");
  // The answer is worked out anew for each call, which a fixed one could not do. It counts the
  // looks, since a look asks for the allowed ranges once.
  runner.onEach("198.18.0.2", kAllowedIps,
                [&](const std::string&, const std::string&) -> test::ScriptedRunner::Answer {
                  // The agent applies the relay before the fourth look.
                  return ++looks < 4 ? std::string(kEgressKey) + "\t10.101.0.3/32\n"
                                     : std::string(kRelayKey) + "\t10.101.0.3/32\n";
                });

  EXPECT_TRUE(relaytest(config, *context));
  EXPECT_EQ(looks, 4);
  // Four looks have three waits between them, six seconds in all. Egress is right at its first
  // look and adds none.
  EXPECT_THAT(sleeper.slept(), ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2),
                                           std::chrono::seconds(2)));
  const auto records = logged("relayed reaches egress through the relay");
  ASSERT_EQ(records.size(), 1U);
  // The success record names the peer and endpoint found at the last look, not those of the
  // earlier ones.
  EXPECT_EQ(records[0]["peer"], kRelayKey);
  EXPECT_EQ(records[0]["endpoint"], "198.18.0.1:51821");
  EXPECT_THAT(log->records("ERROR"), IsEmpty());
}

// Without the relay's key there is nothing to compare a peer with, so the run has to be false even
// when both pings pass. A connection error and an empty answer get different messages.
TEST_F(RelayTest, RelaysOwnKeyMustBeReadable) {
  const std::vector<std::pair<std::string, test::ScriptedRunner::Answer>> rows = {
      {"error connecting to relay", std::unexpected(Error{"error connecting to host 198.18.0.1"})},
      {"relay shows no public key", std::string()},
  };
  for (const auto& [message, answer] : rows) {
    SCOPED_TRACE(message);
    resetLog();
    // Replaces the key the fixture scripted. The looks at the other two machines would still show
    // the relay, so the missing key is the sole cause of the failure.
    runner.on("198.18.0.1", kPublicKey, answer);
    EXPECT_FALSE(relaytest(config, *context));
    const auto records = logged(message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["test"], "relay");
    // The pings still run.
    EXPECT_EQ(runner.callLines().back(), "198.18.0.3 ping -c 3 10.101.0.2");
  }
}

}  // namespace
}  // namespace mw::scenarios
