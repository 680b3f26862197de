#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/relay.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kThree = "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n";
constexpr const char* kTwo =
    "3 packets transmitted, 2 received, 33.3333% packet loss, time 2004ms\n";

class RelayTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    relayNode = addMachine("relay", "198.18.0.1", "10.101.0.1/16");
    relayedNode = addMachine("relayed", "198.18.0.2", "10.101.0.2/16");
    addMachine("egress", "198.18.0.3", "10.101.0.3/16");
    server.withState([](lab::MeshState& state) { state.setIsEE(true); });
    runner.on("198.18.0.2", "ping -c 3 10.101.0.3", std::string(kThree));
    runner.on("198.18.0.3", "ping -c 3 10.101.0.2", std::string(kThree));
  }

  void resetLog() {
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
  }

  std::string relayNode;
  std::string relayedNode;
};

TEST_F(RelayTest, CreatesTheRelayAndPingsBothWaysWithoutWaiting) {
  EXPECT_TRUE(relaytest(config, *context));
  EXPECT_THAT(requestLines(),
              ElementsAre("GET /api/nodes", "GET /api/hosts", "GET /api/server/getserverinfo",
                          "POST /api/nodes/harbor/" + relayNode + "/createrelay"));
  EXPECT_THAT(runner.callLines(),
              ElementsAre("198.18.0.2 ping -c 3 10.101.0.3", "198.18.0.3 ping -c 3 10.101.0.2"));
  EXPECT_THAT(sleeper.slept(), IsEmpty());
  EXPECT_THAT(messages(), ElementsAre("creating relay", "ping egress from relayed",
                                      "ping relayed from egress"));
  for (const auto& message : messages()) {
    EXPECT_THAT(test::attributeKeys(logged(message).front()), IsEmpty()) << message;
  }
  EXPECT_TRUE(nodeOnServer("harbor", relayNode).IsRelay);
  const auto relayed = nodeOnServer("harbor", relayedNode);
  EXPECT_TRUE(relayed.IsRelayed);
  EXPECT_EQ(relayed.RelayedBy, relayNode);
}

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

TEST_F(RelayTest, UnreadableServerInformationEndsWithoutARelay) {
  const std::vector<lab::RouteHook> hooks = {
      {.method = "GET", .route = "/api/server/getserverinfo", .status = 500, .body = "boom"},
      {.method = "GET", .route = "/api/server/getserverinfo", .status = 200, .body = "not json"},
  };
  for (const auto& hook : hooks) {
    SCOPED_TRACE(*hook.body);
    resetLog();
    server.clearHooks();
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
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_FALSE(nodeOnServer("harbor", relayNode).IsRelay);
}

TEST_F(RelayTest, RefusalsEndTheTestBeforeAnyPing) {
  struct Row {
    std::string name;
    lab::RouteHook hook;
    std::string message;  // the test's own ERROR record
    std::vector<std::string> requests;
  };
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
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(RelayTest, PingOutcomes) {
  using Answer = test::ScriptedRunner::Answer;
  struct Row {
    std::string name;
    Answer first;   // relayed pings egress
    Answer second;  // egress pings relayed
    bool pass;
    std::string error;  // the one ERROR record, if any
    std::vector<std::string> keys;
    std::string value;  // of its last attribute
  };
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
    runner.on("198.18.0.2", "ping -c 3 10.101.0.3", row.first);
    runner.on("198.18.0.3", "ping -c 3 10.101.0.2", row.second);
    const size_t before = runner.calls().size();

    EXPECT_EQ(relaytest(config, *context), row.pass);
    // The second direction is tried whatever the first gave.
    EXPECT_EQ(runner.calls().size(), before + 2);
    const auto errors = log->records("ERROR");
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
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kThree); });
  int n = 6;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    const std::string net = std::to_string(n);
    addNetwork(row.network, "10.10" + net + ".0.0/16", row.range6);
    const std::string v6 = row.range6.substr(0, row.range6.find("::") + 2);
    addMachine("relay", "198.18." + net + ".1", "10.10" + net + ".0.1/16", v6 + "1/64",
               row.network);
    addMachine("relayed", "198.18." + net + ".2", "10.10" + net + ".0.2/16", v6 + "2/64",
               row.network);
    addMachine("egress", "198.18." + net + ".3", "10.10" + net + ".0.3/16", v6 + "3/64",
               row.network);
    config.Network = row.network;
    const size_t before = runner.calls().size();

    EXPECT_TRUE(relaytest(config, *context));
    const auto lines = runner.callLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              row.pings);
    ++n;
  }
}

TEST_F(RelayTest, UnparsableMeshAddressesEndTheTest) {
  struct Row {
    std::string network;
    std::string egressAddress;
    std::string relayedAddress;
    std::string message;
    std::vector<std::string> keys;
    std::string address;
    size_t pings;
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
       1},
  };
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kThree); });
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    ++n;
    addNetwork(row.network, "10.13" + std::to_string(n) + ".0.0/16");
    const std::string relay = addMachine("relay", "198.20.0.1", "", "", row.network);
    addMachine("relayed", "198.20.0.2", row.relayedAddress, "", row.network);
    addMachine("egress", "198.20.0.3", row.egressAddress, "", row.network);
    config.Network = row.network;
    resetLog();
    const size_t before = runner.calls().size();

    EXPECT_FALSE(relaytest(config, *context));
    EXPECT_EQ(runner.calls().size(), before + row.pings);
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

}  // namespace
}  // namespace mw::scenarios
