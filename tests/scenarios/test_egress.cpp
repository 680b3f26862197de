/*
 * Runs egresstest against a scripted mesh and checks its result, log records, API requests and
 * remote commands. A good run reads nodes and hosts, turns the machine named "egress" into a
 * gateway, waits, asks the other machines for their routes and finally asks the gateway whether it
 * forwards. A failure before the wait ends the run at once, while failures of single machines are
 * collected and listed at the end. The runner and log gather entries throughout a test, so the
 * table loops start a new log capture or count calls from a saved position.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/egress.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr const char* kAllowed = "wg show meshward allowed-ips";
constexpr const char* kListed = "pub1\t10.101.0.2/32,10.0.3.0/24\npub2\t10.101.0.3/32\n";
constexpr const char* kForwarding = "sysctl -n net.ipv4.ip_forward";

// A healthy mesh: every machine lists the range, and the gateway forwards.
std::string healthy(const std::string& command) {
  // Anything but the IPv4 forwarding query gets the route listing, so a test with an IPv6 range
  // has to script the gateway's answer itself.
  return command == kForwarding ? "1\n" : kListed;
}

// Sets up one gateway candidate and two ordinary machines in a healthy state. The fallback answers
// whatever a test has not scripted with runner.on, so a test needs to script just the machines it
// wants to break.
class EgressTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    egressNode = addMachine("egress", "198.18.0.1", "10.101.0.1/16");
    addMachine("alpha", "198.18.0.2", "10.101.0.2/16");
    addMachine("beta", "198.18.0.3", "10.101.0.3/16");
    runner.otherwise(
        [](const std::string&, const std::string& command) { return healthy(command); });
  }

  // The id of the gateway's node, needed for the expected request path and for reading the node
  // back from the server.
  std::string egressNode;
};

TEST_F(EgressTest, MakesTheGatewayWaitsAndChecksEveryOtherMachine) {
  // The sleeper and the runner keep separate lists, which cannot show their relative order. Noting
  // the number of waits at each command does: 1, 1, 1 means that the single wait came before all
  // three checks.
  std::vector<size_t> waitsBeforeCheck;
  runner.otherwise([&](const std::string&, const std::string& command) {
    waitsBeforeCheck.push_back(sleeper.slept().size());
    return healthy(command);
  });

  EXPECT_TRUE(egresstest(config, *context));
  EXPECT_THAT(requestLines(),
              ElementsAre("GET /api/nodes", "GET /api/hosts",
                          "POST /api/nodes/harbor/" + egressNode + "/creategateway"));
  EXPECT_THAT(sleeper.slept(), ElementsAre(std::chrono::seconds(30)));
  EXPECT_THAT(waitsBeforeCheck, ElementsAre(1U, 1U, 1U));
  EXPECT_THAT(runner.callLines(), ElementsAre("198.18.0.2 wg show meshward allowed-ips",
                                              "198.18.0.3 wg show meshward allowed-ips",
                                              "198.18.0.1 sysctl -n net.ipv4.ip_forward"));
  // These texts are compared exactly, spelling included, so a changed log message has to be
  // changed here too.
  EXPECT_THAT(messages(), ElementsAre("creating egress gateway", "creatting egress",
                                      "checking that alpha @ 198.18.0.2 received the update",
                                      "checking that beta @ 198.18.0.3 received the update",
                                      "checking that the gateway egress @ 198.18.0.1 forwards",
                                      "all nodes received the egress range"));
  // This DEBUG record is not among the messages() compared above, so it is looked up by its text.
  const auto debugging = logged("debuging");
  ASSERT_EQ(debugging.size(), 1U);
  EXPECT_EQ(debugging[0]["level"], "DEBUG");
  EXPECT_EQ(debugging[0]["egress"]["Host"]["name"], "egress");
  EXPECT_EQ(debugging[0]["egress"]["Node"]["id"], egressNode);

  // Reads the node back to show that the range reached the server's state, beyond the request
  // having been sent.
  const auto gateway = nodeOnServer("harbor", egressNode);
  EXPECT_TRUE(gateway.IsEgressGateway);
  ASSERT_TRUE(gateway.EgressGatewayRanges.has_value());
  EXPECT_THAT(*gateway.EgressGatewayRanges, ElementsAre("10.0.3.0/24"));
}

TEST_F(EgressTest, EveryRangeIsSentButOnlyTheFirstIsLookedFor) {
  config.Ranges = {"10.0.3.0/24", "10.0.4.0/24"};
  // Each machine routes a different one of the two ranges. Alpha has the first and passes; beta
  // has just the second and is reported, which shows that the second is not looked for.
  runner.on("198.18.0.2", kAllowed, std::string("pub\t10.0.3.0/24\n"));
  runner.on("198.18.0.3", kAllowed, std::string("pub\t10.0.4.0/24\n"));

  EXPECT_FALSE(egresstest(config, *context));
  const auto gateway = nodeOnServer("harbor", egressNode);
  ASSERT_TRUE(gateway.EgressGatewayRanges.has_value());
  EXPECT_THAT(*gateway.EgressGatewayRanges, ElementsAre("10.0.3.0/24", "10.0.4.0/24"));
  const auto missing = logged("update not received");
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_EQ(missing[0]["machine"], "beta");
}

TEST_F(EgressTest, NoRangeEndsBeforeAnyChange) {
  // The range is checked before anything is read, so even the node and host lists are not
  // requested.
  config.Ranges.clear();
  EXPECT_FALSE(egresstest(config, *context));
  const auto records = logged("no egress range configured");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["test"], "egress");
  EXPECT_THAT(messages(), ElementsAre("no egress range configured"));
  EXPECT_THAT(requestLines(), IsEmpty());
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(sleeper.slept(), IsEmpty());
  EXPECT_FALSE(nodeOnServer("harbor", egressNode).IsEgressGateway);
}

TEST_F(EgressTest, UnreadableInventoryEndsTheTestWithoutAChange) {
  struct Row {
    std::string name;
    lab::RouteHook hook;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"node list unreadable",
       {.method = "GET", .route = "/api/nodes", .status = 500, .body = "boom"},
       "unable to get the network's hosts"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearHooks();
    server.addHook(row.hook);
    // The old capture is destroyed before the new one is made. A plain assignment would construct
    // the new one first, and the two would exist at the same time.
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);

    EXPECT_FALSE(egresstest(config, *context));
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["test"], "egress");
    EXPECT_EQ(messages().back(), row.message);
  }
  // With the node list unreadable there is no gateway to create, so the run must end before the
  // wait and leave the node as it was.
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(sleeper.slept(), IsEmpty());
  EXPECT_FALSE(nodeOnServer("harbor", egressNode).IsEgressGateway);
}

TEST_F(EgressTest, GatewayIsTheFirstHostNamedExactlyEgress) {
  struct Row {
    std::string network;
    std::vector<std::string> hosts;
    int gateway;  // index into hosts, or -1 when none qualifies
    std::vector<std::string> checked;
  };
  // Names are compared whole and with case, so net1 has no candidate. In net2 the host at index 1
  // wins; the second "egress" at index 3 becomes neither a gateway nor a checked machine, because
  // it is left out by name. In net3 nobody is left to check, and the test passes on the gateway's
  // answer alone.
  const std::vector<Row> rows = {
      {"net1", {"Egress", "egress1", "alpha"}, -1, {}},
      {"net2",
       {"alpha", "egress", "Egress", "egress", "egress1"},
       1,
       {"alpha", "Egress", "egress1"}},
      {"net3", {"egress"}, 0, {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    ++n;
    addNetwork(row.network, "10.11" + std::to_string(n) + ".0.0/16");
    std::vector<std::string> ids;
    for (size_t i = 0; i < row.hosts.size(); ++i) {
      // The last part of the address is the host's index plus one, which lets the loop below turn
      // a called address back into a host.
      ids.push_back(addMachine(row.hosts[i],
                               "198.19." + std::to_string(n) + "." + std::to_string(i + 1), "", "",
                               row.network));
    }
    config.Network = row.network;
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    server.clearRequests();
    // Calls from earlier rows stay in the runner, so this row's calls begin at this position.
    const size_t callsBefore = runner.calls().size();

    const bool passed = egresstest(config, *context);
    // The others are asked for their routes, then the gateway whether it forwards.
    std::vector<std::string> checked;
    std::vector<std::string> forwarding;
    const auto calls = runner.calls();
    for (size_t i = callsBefore; i < calls.size(); ++i) {
      const auto dot = calls[i].host.rfind('.');
      const std::string& host = row.hosts[std::stoul(calls[i].host.substr(dot + 1)) - 1];
      (calls[i].command == kAllowed ? checked : forwarding).push_back(host);
    }
    EXPECT_EQ(checked, row.checked);
    EXPECT_EQ(forwarding,
              row.gateway < 0 ? std::vector<std::string>{} : std::vector<std::string>{"egress"});
    if (row.gateway >= 0) {
      EXPECT_EQ(calls.back().command, kForwarding);
      // Two hosts in net2 share the name "egress", so the name alone cannot tell which one was
      // asked. The address can: index 1 must be 198.19.2.2.
      EXPECT_EQ(calls.back().host,
                "198.19." + std::to_string(n) + "." + std::to_string(row.gateway + 1));
    }
    // Without a candidate the run stops after the two lists, with no change requested and no
    // machine asked.
    if (row.gateway < 0) {
      EXPECT_FALSE(passed);
      EXPECT_THAT(messages(), ElementsAre("did not find egress host/node"));
      EXPECT_EQ(logged("did not find egress host/node").at(0)["level"], "ERROR");
      EXPECT_THAT(requestLines(), ElementsAre("GET /api/nodes", "GET /api/hosts"));
      continue;
    }
    EXPECT_TRUE(passed);
    EXPECT_EQ(messages().back(), "all nodes received the egress range");
    // Goes through all the nodes of the network, so a second host named "egress" that was also
    // made a gateway would be noticed.
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(nodeOnServer(row.network, ids[i]).IsEgressGateway,
                static_cast<int>(i) == row.gateway)
          << row.hosts[i];
    }
  }
}

TEST_F(EgressTest, LongerRangeThatContainsTheExpectedTextDoesNotCount) {
  runner.on("198.18.0.2", kAllowed, std::string("pub\t110.0.3.0/24\n"));
  EXPECT_FALSE(egresstest(config, *context));
  const auto missing = logged("update not received");
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_EQ(missing[0]["level"], "ERROR");
  EXPECT_THAT(test::attributeKeys(missing[0]), ElementsAre("machine", "output"));
  EXPECT_EQ(missing[0]["machine"], "alpha");
  EXPECT_EQ(missing[0]["output"], "pub\t110.0.3.0/24\n");
  const auto all = messages();
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"not all machines were updated", "Failures"}));
  EXPECT_EQ(logged("Failures").at(0)["machine"], "alpha");
}

// Mixes the two ways a machine can fail. An unreachable one is logged as "err connecting to",
// while one that answers with empty output counts as "update not received". Neither stops the
// loop, and the gateway is still asked afterwards.
TEST_F(EgressTest, EveryFailureIsLoggedAtOnceAndAgainAtTheEnd) {
  addMachine("gamma", "198.18.0.4", "10.101.0.4/16");
  runner.on("198.18.0.2", kAllowed, std::unexpected(Error{"error connecting to host 198.18.0.2"}));
  runner.on("198.18.0.3", kAllowed, std::string());  // the command exited non-zero
  runner.on("198.18.0.4", kAllowed, std::unexpected(Error{"error connecting to host 198.18.0.4"}));

  EXPECT_FALSE(egresstest(config, *context));
  const auto all = messages();
  // Skips the messages about creating the gateway, so the comparison covers everything from the
  // first check to the end.
  const auto first =
      std::find(all.begin(), all.end(), "checking that alpha @ 198.18.0.2 received the update");
  ASSERT_NE(first, all.end());
  EXPECT_EQ(std::vector<std::string>(first, all.end()),
            (std::vector<std::string>{
                "checking that alpha @ 198.18.0.2 received the update", "err connecting to",
                "checking that beta @ 198.18.0.3 received the update", "update not received",
                "checking that gamma @ 198.18.0.4 received the update", "err connecting to",
                "checking that the gateway egress @ 198.18.0.1 forwards",
                "not all machines were updated", "Failures", "Failures", "Failures"}));
  const auto unreachable = logged("err connecting to");
  ASSERT_EQ(unreachable.size(), 2U);
  EXPECT_THAT(test::attributeKeys(unreachable[0]), ElementsAre("host", "err"));
  EXPECT_EQ(unreachable[0]["host"], "alpha");
  EXPECT_EQ(unreachable[0]["err"], "error connecting to host 198.18.0.2");
  EXPECT_EQ(unreachable[1]["host"], "gamma");
  EXPECT_EQ(logged("update not received").at(0)["output"], "");
  // The closing list keeps the order of the checks and names each machine under "machine",
  // including the unreachable ones whose first record used "host".
  std::vector<std::string> listed;
  for (const auto& record : logged("Failures")) {
    EXPECT_EQ(record["level"], "ERROR");
    EXPECT_THAT(test::attributeKeys(record), ElementsAre("machine"));
    listed.push_back(record["machine"].get<std::string>());
  }
  EXPECT_THAT(listed, ElementsAre("alpha", "beta", "gamma"));
}

// Every other machine routes the range, but the gateway never took its part:
// the result is false and names the gateway.
TEST_F(EgressTest, AGatewayThatDoesNotForwardFailsTheTest) {
  struct Row {
    std::string name;
    std::string range;
    std::string command;  // what the gateway is asked
    test::ScriptedRunner::Answer answer;
    std::string message;  // "" when the test passes
    std::string detail;   // the record's "output" or "err"
  };
  // The output has to be the single line "1": "0", no output and a repeated "1" are all refused.
  // The kind of range decides the command, so fd00:3::/64 leads to the IPv6 setting instead of the
  // IPv4 one.
  const std::vector<Row> rows = {
      {"forwards", "10.0.3.0/24", "sysctl -n net.ipv4.ip_forward", std::string("1\n"), "", ""},
      {"does not forward", "10.0.3.0/24", "sysctl -n net.ipv4.ip_forward", std::string("0\n"),
       "gateway does not forward", "0\n"},
      {"command failed", "10.0.3.0/24", "sysctl -n net.ipv4.ip_forward", std::string(),
       "gateway does not forward", ""},
      {"unexpected output", "10.0.3.0/24", "sysctl -n net.ipv4.ip_forward", std::string("1\n1\n"),
       "gateway does not forward", "1\n1\n"},
      {"unreachable", "10.0.3.0/24", "sysctl -n net.ipv4.ip_forward",
       std::unexpected(Error{"error connecting to host 198.18.0.1"}), "err connecting to",
       "error connecting to host 198.18.0.1"},
      {"IPv6 range", "fd00:3::/64", "sysctl -n net.ipv6.conf.all.forwarding", std::string("0\n"),
       "gateway does not forward", "0\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config.Ranges = {row.range};
    // Both other machines list the row's range, so the gateway's answer alone decides the result.
    runner.on("198.18.0.2", kAllowed, "pub\t" + row.range + "\n");
    runner.on("198.18.0.3", kAllowed, "pub\t" + row.range + "\n");
    // Most rows use the same command, and this replaces the answer left by the row before.
    runner.on("198.18.0.1", row.command, row.answer);
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    const size_t callsBefore = runner.calls().size();

    const bool passed = egresstest(config, *context);
    // Three calls are expected: alpha, beta and then the gateway. A wrong count ends the test
    // here, before the last call is read below.
    ASSERT_EQ(runner.calls().size(), callsBefore + 3);
    EXPECT_EQ(runner.calls().back().host, "198.18.0.1");
    EXPECT_EQ(runner.calls().back().command, row.command);
    if (row.message.empty()) {
      EXPECT_TRUE(passed);
      EXPECT_EQ(messages().back(), "all nodes received the egress range");
      continue;
    }
    EXPECT_FALSE(passed);
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    // The two kinds of failure use different attributes: an unreachable gateway is logged with
    // "host" and "err", a wrong answer with "machine" and "output".
    if (row.message == "err connecting to") {
      EXPECT_EQ(records[0]["host"], "egress");
      EXPECT_EQ(records[0]["err"], row.detail);
    } else {
      EXPECT_EQ(records[0]["machine"], "egress");
      EXPECT_EQ(records[0]["output"], row.detail);
    }
    EXPECT_THAT(logged("update not received"), IsEmpty());
    // The gateway is listed at the end in the same way as any other failed machine, and it is the
    // sole entry because the others passed.
    const auto failures = logged("Failures");
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0]["machine"], "egress");
  }
}

TEST_F(EgressTest, RefusedGatewayEndsTheTestBeforeTheMachines) {
  // The route is a pattern, with ".*" standing for the node's id. The hook answers in place of the
  // server, so the node stays unchanged.
  server.addHook({.method = "POST",
                  .route = "/api/nodes/harbor/.*/creategateway",
                  .status = 500,
                  .body = "refused"});
  // This answer lacks the expected range, so machine checks that ran after the refusal would add
  // failures of their own. The refusal must instead be the last message.
  runner.otherwise(
      [](const std::string&, const std::string&) { return std::string("pub\t10.101.0.1/32\n"); });

  EXPECT_FALSE(egresstest(config, *context));
  // Neither the wait nor any machine check follows a refused change.
  EXPECT_THAT(sleeper.slept(), IsEmpty());
  EXPECT_THAT(runner.calls(), IsEmpty());
  const auto records = logged("the server refused to create the egress gateway");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["test"], "egress");
  EXPECT_EQ(messages().back(), "the server refused to create the egress gateway");
  EXPECT_FALSE(nodeOnServer("harbor", egressNode).IsEgressGateway);
}

}  // namespace
}  // namespace mw::scenarios
