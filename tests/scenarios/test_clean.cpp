/*
 * Runs the clean-up of a test network against the in-process servers and checks it from three
 * sides: the HTTP requests sent, the state left behind and the log records written. CleanTest
 * covers cleanNetwork, which sets host verbosity, removes gateways and relays from the configured
 * network and then resets the client machine over the scripted runner. SnapshotTest covers
 * deleteEgressSnapshot, which talks to the cloud API alone. The table tests run many rows on one
 * fixture, so each row has to rebuild the gateways and clear the log before it calls the clean-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/clean.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The public address of the extclient droplet; the runner files the client's commands under it, so
// tests look them up by this value.
constexpr const char* kCleanedClient = "203.0.113.9";

// Keeps the order of the lines. Request lines begin with the HTTP method, so the prefix "DELETE"
// picks out the removals.
std::vector<std::string> startingWith(const std::vector<std::string>& lines,
                                      const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

class CleanTest : public test::ScenarioTest {
 protected:
  // The three machines and the client droplet exist in every test here; none is a gateway or relay
  // until a test makes it one.
  void SetUp() override {
    ScenarioTest::SetUp();
    alpha = addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
    beta = addMachine("beta", "198.18.0.2", "10.101.0.2/16");
    gamma = addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
    addDroplet("extclient", kCleanedClient);
  }

  // Starts an empty capture within a test, so that counts cover one clean-up run and not the ones
  // before it.
  void resetLog() {
    // The old capture must end first: a plain assignment would construct the new one while the old
    // one still lived and destroy the old one afterwards.
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
  }

  // Makes a node egress gateway, ingress gateway and relay (of relayed) at once.
  void makeEverything(const std::string& network, const std::string& id,
                      const std::string& relayed) {
    // Works on the server state directly, so these creations do not show up among the requests a
    // test counts. A failed ASSERT leaves the lambda, not the calling test.
    server.withState([&](lab::MeshState& state) {
      ASSERT_TRUE(state
                      .createEgress(network, id,
                                    {id, network, "yes", std::vector<std::string>{"10.0.3.0/24"}})
                      .has_value());
      ASSERT_TRUE(state.createIngress(network, id).has_value());
      ASSERT_TRUE(state.createRelay(network, id, {id, network, std::vector<std::string>{relayed}})
                      .has_value());
    });
  }

  // The clean-up's own messages, without those of the API wrappers.
  [[nodiscard]] std::vector<std::string> steps() const {
    // Messages are matched whole, so the space at the end of "deleting egress " is part of the
    // name and has to stay in step with the logged text.
    static const std::set<std::string> own = {"deleting egress ", "deleting ingress",
                                              "deleting relay", "reseting extclient",
                                              "restoring extclient"};
    std::vector<std::string> out;
    for (const auto& message : messages()) {
      if (own.contains(message)) {
        out.push_back(message);
      }
    }
    return out;
  }

  std::string alpha;
  std::string beta;
  std::string gamma;
};

// Alpha has an ingress, gamma has all three roles, and the node on "far" has an egress. With
// config.Network at "harbor", four removals are due: one on alpha and three on gamma.
TEST_F(CleanTest, RemovesEveryGatewayAndRelayAndResetsTheClient) {
  addNetwork("far", "10.120.0.0/16");
  const std::string far = addMachine("far", "198.18.1.1", "", "", "far");
  server.withState([&](lab::MeshState& state) {
    ASSERT_TRUE(state.createIngress("harbor", alpha).has_value());
    ASSERT_TRUE(
        state.createEgress("far", far, {far, "far", "yes", std::vector<std::string>{"10.0.3.0/24"}})
            .has_value());
  });
  makeEverything("harbor", gamma, beta);

  EXPECT_TRUE(cleanNetwork(config, *context));

  const auto hosts = server.snapshot().hosts();
  // Four hosts: the three from SetUp and the one on "far". The exact count also keeps the loop
  // below from passing on an empty list.
  ASSERT_EQ(hosts.size(), 4U);
  // The verbosity step takes every host the server knows, so the host on "far" gets its PUT too,
  // although its gateway must stay.
  std::vector<std::string> expected = {"GET /api/hosts"};
  for (const auto& host : hosts) {
    expected.push_back("PUT /api/hosts/" + host.ID);
    EXPECT_EQ(host.Verbosity, 4) << host.Name;
  }
  const std::string node = "DELETE /api/nodes/harbor/";
  // The whole request list is compared, so order counts: verbosity first, then the lookups, then
  // the removals node by node, and on one node egress before ingress before relay.
  expected.insert(expected.end(), {"GET /api/nodes", "GET /api/hosts",
                                   node + alpha + "/deleteingress", node + gamma + "/deletegateway",
                                   node + gamma + "/deleteingress", node + gamma + "/deleterelay"});
  EXPECT_EQ(requestLines(), expected);
  for (const auto& request : server.requests()) {
    if (request.method == "PUT") {
      // Checks the body as well as the stored host, so a PUT that carried another value could not
      // pass unnoticed.
      EXPECT_EQ(nlohmann::json::parse(request.body)["verbosity"], 4) << request.path;
    }
  }

  // The client is reset after the last removal. Beta adds no step, since being relayed is undone
  // by deleting the relay on gamma.
  EXPECT_THAT(steps(), ElementsAre("deleting ingress", "deleting egress ", "deleting ingress",
                                   "deleting relay", "reseting extclient"));
  const auto egress = logged("deleting egress ");
  ASSERT_EQ(egress.size(), 1U);
  EXPECT_THAT(test::attributeKeys(egress[0]), ElementsAre("host"));
  EXPECT_EQ(egress[0]["host"], "gamma");
  const auto ingress = logged("deleting ingress");
  ASSERT_EQ(ingress.size(), 2U);
  EXPECT_EQ(ingress[0]["host"], "alpha");
  EXPECT_EQ(ingress[1]["host"], "gamma");
  const auto relay = logged("deleting relay");
  ASSERT_EQ(relay.size(), 1U);
  EXPECT_THAT(test::attributeKeys(relay[0]), ElementsAre("host", "network"));
  EXPECT_EQ(relay[0]["host"], "gamma");
  EXPECT_EQ(relay[0]["network"], "harbor");

  // Deleting the relay has to clear both ends: IsRelay on gamma and IsRelayed on beta.
  const auto cleaned = nodeOnServer("harbor", gamma);
  EXPECT_FALSE(cleaned.IsEgressGateway);
  EXPECT_FALSE(cleaned.IsIngressGateway);
  EXPECT_FALSE(cleaned.IsRelay);
  EXPECT_FALSE(nodeOnServer("harbor", beta).IsRelayed);
  EXPECT_FALSE(nodeOnServer("harbor", alpha).IsIngressGateway);
  // Another network is not touched.
  EXPECT_TRUE(nodeOnServer("far", far).IsEgressGateway);

  EXPECT_THAT(runner.callLines(),
              ElementsAre(std::string(kCleanedClient) + " wg-quick down meshward",
                          std::string(kCleanedClient) + " rm /etc/wireguard/meshward.conf"));
  EXPECT_THAT(log->records("ERROR"), IsEmpty());
  // Each accepted removal says so.
  EXPECT_EQ(logged("deleted egress from node ").size(), 1U);
  EXPECT_EQ(logged("deleted ingress from node ").size(), 2U);
}

// The clean-up has to be repeatable: a network with nothing left to remove and a client whose
// tunnel is already gone still count as success.
TEST_F(CleanTest, SecondRunFindsNothingToRemove) {
  makeEverything("harbor", gamma, beta);
  EXPECT_TRUE(cleanNetwork(config, *context));
  EXPECT_EQ(startingWith(requestLines(), "DELETE").size(), 3U);

  // The tunnel is down already: wg-quick and rm exit non-zero, which gives
  // empty output and no error.
  resetLog();
  server.clearRequests();
  // Scripted after the first run on purpose: that run takes the runner's normal answers, and the
  // failing exits apply from here on.
  runner.onExit(kCleanedClient, "wg-quick down meshward", 1,
                "wg-quick: `meshward' is not a WireGuard interface\n");
  runner.onExit(kCleanedClient, "rm /etc/wireguard/meshward.conf", 1,
                "rm: cannot remove '/etc/wireguard/meshward.conf': No such file or directory\n");
  // This text is what turns the failed "wg-quick down" into a success, since it shows that there
  // is no interface left to stop.
  runner.onExit(kCleanedClient, "ip link show meshward", 1,
                "Device \"meshward\" does not exist.\n");
  EXPECT_TRUE(cleanNetwork(config, *context));
  EXPECT_THAT(startingWith(requestLines(), "DELETE"), IsEmpty());
  // Verbosity is sent again to all three hosts even though the first run already set it.
  EXPECT_EQ(startingWith(requestLines(), "PUT").size(), 3U);
  EXPECT_THAT(steps(), ElementsAre("reseting extclient"));
  // The failed "wg-quick down" is followed by a look whether the tunnel is still there.
  EXPECT_THAT(runner.commandsOn(kCleanedClient),
              ElementsAre("wg-quick down meshward", "rm /etc/wireguard/meshward.conf",
                          "wg-quick down meshward", "ip link show meshward",
                          "rm /etc/wireguard/meshward.conf"));
  EXPECT_THAT(log->records("ERROR"), IsEmpty());
  EXPECT_THAT(log->records("WARN"), IsEmpty());
}

// Each row leaves the client's address unknown for another reason. The clean-up must then fail and
// name that reason, but still do the removals.
TEST_F(CleanTest, ClientMachineThatCannotBeFoundFailsTheCleanUp) {
  struct Row {
    std::string name;
    // Runs after the cloud has been emptied, so a row describes the complete set of droplets; the
    // first row adds none.
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no droplet", [] {}, "droplet not found"},
      {"droplet under another tag",
       [&] {
         cloud.addDroplet(lab::makeDroplet(7, "extclient", {"other"}, {{"public", "203.0.113.7"}}));
       },
       "droplet not found"},
      {"droplet without networks",
       [&] {
         cloud.addDroplet(nlohmann::json{{"id", 8}, {"name", "extclient"}, {"tags", {"harbor"}}});
       },
       "no networks have been defined"},
      {"cloud API failing", [&] { cloud.failNext(500); }, "500"},
      {"droplet without a public address",
       [&] {
         cloud.addDroplet(lab::makeDroplet(9, "extclient", {"harbor"}, {{"private", "10.10.0.9"}}));
       },
       "error retrieving extclient ip address: the droplet extclient has no public IPv4 address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's clean-up removed these roles, so they are made again; otherwise the three
    // DELETE requests expected below would not be sent.
    makeEverything("harbor", gamma, beta);
    // Drops the droplet from SetUp and the one from the row before, either of which could
    // otherwise be found in place of this row's.
    cloud.clear();
    row.arrange();
    resetLog();
    server.clearRequests();

    EXPECT_FALSE(cleanNetwork(config, *context));
    // The removals came first and are done all the same.
    EXPECT_EQ(startingWith(requestLines(), "DELETE").size(), 3U);
    EXPECT_FALSE(nodeOnServer("harbor", gamma).IsRelay);
    // Both records appear: the reset is announced first, and "restoring extclient" follows as its
    // failure.
    EXPECT_THAT(steps(), ElementsAre("deleting egress ", "deleting ingress", "deleting relay",
                                     "reseting extclient", "restoring extclient"));
    const auto records = logged("restoring extclient");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_THAT(test::attributeKeys(records[0]), ElementsAre("err", "machine"));
    EXPECT_EQ(records[0]["machine"], "extclient");
    // A substring is enough, as the row for the failing cloud API pins nothing but the status 500.
    EXPECT_THAT(records[0]["err"].get<std::string>(), HasSubstr(row.error));
  }
  // Checked once after all rows: without an address no command may be sent to any machine.
  EXPECT_THAT(runner.calls(), IsEmpty());
}

// A refused step must not stop the later ones, but it has to show in the result and in an ERROR
// record of its own.
TEST_F(CleanTest, EveryStepIsTriedAndAnyRefusalFailsTheCleanUp) {
  struct Row {
    std::string name;
    std::vector<lab::RouteHook> hooks;
    std::string error;  // the clean-up's own ERROR record
    // Counts requests, not successes: a refused DELETE is still one of the three. It is 0 when the
    // node list cannot be read, because then no node is known to clean.
    size_t deletes;     // removals still asked for
    bool egressRemoved;
    bool ingressRemoved;
  };
  // Builds a hook that answers 500 to requests with this method whose path fits the route pattern.
  const auto refuse = [](std::string method, std::string route) {
    return lab::RouteHook{
        .method = std::move(method), .route = std::move(route), .status = 500, .body = "refused"};
  };
  const std::vector<Row> rows = {
      {"egress removal refused",
       {refuse("DELETE", ".*/deletegateway")},
       "the server refused to delete the egress gateway",
       3,
       false,
       true},
      {"ingress removal refused",
       {refuse("DELETE", ".*/deleteingress")},
       "the server refused to delete the ingress gateway",
       3,
       true,
       false},
      {"relay removal refused",
       {refuse("DELETE", ".*/deleterelay")},
       "the server refused to delete the relay",
       3,
       true,
       true},
      {"verbosity refused",
       {refuse("PUT", "/api/hosts/.*")},
       "could not set the verbosity of every host",
       3,
       true,
       true},
      {"node list unreadable",
       {refuse("GET", "/api/nodes")},
       "unable to get the network's hosts",
       0,
       false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Hooks outlast a clean-up, so the previous row's refusal has to go before this row installs
    // its own.
    server.clearHooks();
    // After a refused removal gamma still has that gateway, so the server state has to accept
    // creating it a second time.
    makeEverything("harbor", gamma, beta);
    for (const auto& hook : row.hooks) {
      server.addHook(hook);
    }
    resetLog();
    server.clearRequests();
    // Calls pile up over the rows, so the check below looks for two more than before: the tunnel
    // taken down and its file removed.
    const size_t onClient = runner.commandsOn(kCleanedClient).size();

    EXPECT_FALSE(cleanNetwork(config, *context));
    EXPECT_EQ(startingWith(requestLines(), "DELETE").size(), row.deletes);
    const auto records = logged(row.error);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["test"], "clean");
    // The server's state must agree with the log: a refused removal leaves the flag set, and an
    // accepted one clears it.
    EXPECT_EQ(nodeOnServer("harbor", gamma).IsEgressGateway, !row.egressRemoved);
    EXPECT_EQ(nodeOnServer("harbor", gamma).IsIngressGateway, !row.ingressRemoved);
    // Only an accepted removal is reported as done.
    EXPECT_EQ(logged("deleted egress from node ").size(), row.egressRemoved ? 1U : 0U);
    EXPECT_EQ(logged("deleted ingress from node ").size(), row.ingressRemoved ? 1U : 0U);
    // The client is reset all the same.
    EXPECT_EQ(runner.commandsOn(kCleanedClient).size(), onClient + 2);
    // No "restoring extclient" may follow, since the client itself could be reset in every row.
    EXPECT_EQ(steps().back(), "reseting extclient");
  }
}

// A client machine that cannot be reset leaves a tunnel up for the next test.
TEST_F(CleanTest, ClientMachineThatCannotBeResetFailsTheCleanUp) {
  struct Row {
    std::string name;
    // Each row has an address of its own, because the answers scripted for one machine are not
    // cleared and would otherwise apply to the next row.
    std::string machine;  // the client machine's address for this row
    std::function<void(const std::string&)> arrange;
    std::string error;
    // Number of WARN records in the whole run. The unreachable machine has two; the rows where a
    // command answers with a bad status have none.
    size_t warnings;
  };
  const std::vector<Row> rows = {
      {"the machine cannot be reached", "203.0.113.21",
       [&](const std::string& machine) {
         // The error stands for the whole machine, so no command gets through, whichever one is
         // tried first.
         runner.onHost(machine, std::unexpected(Error{"error connecting to host " + machine}));
       },
       "error stopping wireguard on extclient error connecting to host 203.0.113.21", 2},
      {"wg-quick down fails and the tunnel stays up", "203.0.113.22",
       [&](const std::string& machine) {
         // The failed stop alone decides nothing. The link lookup ends with status 0 and shows the
         // interface, which proves that the tunnel is still up.
         runner.onExit(machine, "wg-quick down meshward", 1, "wg-quick: busy\n");
         runner.onExit(machine, "ip link show meshward", 0,
                       "7: meshward: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420\n");
       },
       "error stopping wireguard on extclient: wg-quick down meshward ended with status 1 and "
       "the interface meshward is still there",
       0},
      // Only "does not exist" says the tunnel is down already.
      {"wg-quick down fails and the interface cannot be looked for", "203.0.113.23",
       [&](const std::string& machine) {
         // Here the machine answers the first command and is lost at the second, so the state of
         // the tunnel stays unknown and counts as a failure.
         runner.onExit(machine, "wg-quick down meshward", 1, "wg-quick: busy\n");
         runner.on(machine, "ip link show meshward",
                   std::unexpected(Error{"error connecting to host " + machine}));
       },
       "error stopping wireguard on extclient error connecting to host 203.0.113.23", 0},
      {"wg-quick down fails and ip link answers another error", "203.0.113.24",
       [&](const std::string& machine) {
         // The lookup ends with status 1, as it does for an absent interface, but the text
         // differs; the status alone must not be read as "already down".
         runner.onExit(machine, "wg-quick down meshward", 1, "wg-quick: busy\n");
         runner.onExit(machine, "ip link show meshward", 1,
                       "Cannot open netlink socket: Operation not permitted\n");
       },
       "error stopping wireguard on extclient: wg-quick down meshward ended with status 1 and ip "
       "link show meshward ended with status 1: Cannot open netlink socket: Operation not "
       "permitted",
       0},
      {"wg-quick down fails and ip is missing", "203.0.113.25",
       [&](const std::string& machine) {
         // Status 127 is the shell's "command not found". The expected error quotes the lookup's
         // output, since that is what left the question open.
         runner.onExit(machine, "wg-quick down meshward", 127, "sh: 1: wg-quick: not found\n");
         runner.onExit(machine, "ip link show meshward", 127, "sh: 1: ip: not found\n");
       },
       "error stopping wireguard on extclient: wg-quick down meshward ended with status 127 and ip "
       "link show meshward ended with status 127: sh: 1: ip: not found",
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    makeEverything("harbor", gamma, beta);
    cloud.clear();
    // The clean-up finds the client by way of the cloud, so the new droplet is what leads it to
    // this row's machine.
    addDroplet("extclient", row.machine);
    row.arrange(row.machine);
    resetLog();

    EXPECT_FALSE(cleanNetwork(config, *context));
    EXPECT_EQ(log->records("WARN").size(), row.warnings);
    const auto records = logged("restoring extclient");
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    EXPECT_EQ(records[0]["machine"], "extclient");
    // Compared in full, unlike the substring check for a client that is not found, so a row's
    // address and its error text must be changed together.
    EXPECT_EQ(records[0]["err"], row.error);
    // The file goes all the same.
    EXPECT_EQ(runner.commandsOn(row.machine).back(), "rm /etc/wireguard/meshward.conf");
  }
}

// Needs no machines or networks beyond the base fixture: snapshots live in the cloud, and the name
// looked for ends in config.Tag, "harbor" here.
class SnapshotTest : public test::ScenarioTest {
 protected:
  // Holds every cloud request since the start of the test; clearing the log does not shorten it.
  [[nodiscard]] std::vector<std::string> cloudRequests() const {
    std::vector<std::string> lines;
    for (const auto& request : cloud.requests()) {
      lines.push_back(request.method + " " + request.path);
    }
    return lines;
  }

  [[nodiscard]] std::vector<std::string> snapshotNames() const {
    std::vector<std::string> names;
    for (const auto& snapshot : cloud.snapshots()) {
      names.push_back(snapshot["name"].get<std::string>());
    }
    return names;
  }
};

// The neighbours catch a loose match: one lacks the tag, one has a character after it, and one has
// the tag in front. A prefix or substring search could delete the wrong snapshot.
TEST_F(SnapshotTest, DeletesOnlyTheTaggedSnapshotAndFailsWhenItIsGone) {
  cloud.addSnapshot(lab::makeSnapshot("101", "egresssnapshot"));
  cloud.addSnapshot(lab::makeSnapshot("102", "egresssnapshotharbor"));
  cloud.addSnapshot(lab::makeSnapshot("103", "egresssnapshotharbor2"));
  cloud.addSnapshot(lab::makeSnapshot("104", "harboregresssnapshot"));

  const auto first = deleteEgressSnapshot(config);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_THAT(snapshotNames(),
              ElementsAre("egresssnapshot", "egresssnapshotharbor2", "harboregresssnapshot"));
  // The listing supplies the ID for the deletion, so the path must end in 102, the ID of the one
  // exact name.
  EXPECT_THAT(cloudRequests(), ElementsAre("GET /v2/snapshots", "DELETE /v2/snapshots/102"));
  for (const auto& request : cloud.requests()) {
    EXPECT_EQ(request.authorization, std::string("Bearer ") + kToken);
  }
  EXPECT_THAT(messages(), ElementsAre("getting snapshot", "deleting snapshot egresssnapshot",
                                      "snapshot deleted"));
  EXPECT_EQ(logged("getting snapshot").at(0)["name"], "egresssnapshotharbor");
  const auto deleting = logged("deleting snapshot egresssnapshot");
  EXPECT_THAT(test::attributeKeys(deleting.at(0)), ElementsAre("ID"));
  EXPECT_EQ(deleting.at(0)["ID"], "102");
  // One DEBUG line per snapshot looked at before the match.
  EXPECT_EQ(logged("snapshot").size(), 2U);

  log.reset();
  log = std::make_unique<test::LogCapture>(log::Level::Debug);
  // The same call again, now with the snapshot gone: a missing snapshot is an error here, unlike a
  // client tunnel that is already down.
  const auto second = deleteEgressSnapshot(config);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "snapshot not found");
  const auto records = logged("error getting snapshot");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_THAT(test::attributeKeys(records[0]), ElementsAre("name", "error"));
  EXPECT_EQ(records[0]["name"], "egresssnapshotharbor");
  EXPECT_EQ(records[0]["error"], "snapshot not found");
  EXPECT_EQ(messages().back(), "error getting snapshot");
  // The list spans both calls, so a single DELETE shows that the second call stopped after its
  // listing.
  EXPECT_THAT(startingWith(cloudRequests(), "DELETE"), ElementsAre("DELETE /v2/snapshots/102"));
}

// The snapshot does exist, so the failure can come from nothing but the refused listing, and the
// snapshot must survive it.
TEST_F(SnapshotTest, FailedListingDeletesNothing) {
  cloud.addSnapshot(lab::makeSnapshot("102", "egresssnapshotharbor"));
  cloud.failNext(500);
  const auto result = deleteEgressSnapshot(config);
  ASSERT_FALSE(result.has_value());
  // The error names the step first and carries the HTTP status later in the text.
  EXPECT_THAT(result.error().text, StartsWith("list snapshots "));
  EXPECT_THAT(result.error().text, HasSubstr("500"));
  const auto records = logged("error getting snapshot");
  ASSERT_EQ(records.size(), 1U);
  // The log record and the returned error have to carry the same text.
  EXPECT_EQ(records[0]["error"], result.error().text);
  EXPECT_THAT(cloudRequests(), ElementsAre("GET /v2/snapshots"));
  EXPECT_THAT(snapshotNames(), ElementsAre("egresssnapshotharbor"));
}

// The name is found, so the lookup succeeds and the failure belongs to the deletion. That record
// has no "error" attribute, unlike the one for a failed lookup.
TEST_F(SnapshotTest, FailedDeletionIsReportedWithTheNameOnly) {
  auto record = lab::makeSnapshot("0", "egresssnapshotharbor");
  record.erase("id");  // nothing to delete it by
  cloud.addSnapshot(record);
  const auto result = deleteEgressSnapshot(config);
  ASSERT_FALSE(result.has_value());
  const auto records = logged("error deleting snapshot");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_THAT(test::attributeKeys(records[0]), ElementsAre("name"));
  EXPECT_EQ(records[0]["name"], "egresssnapshotharbor");
  EXPECT_EQ(messages().back(), "error deleting snapshot");
  EXPECT_THAT(snapshotNames(), ElementsAre("egresssnapshotharbor"));
}

}  // namespace
}  // namespace mw::scenarios
