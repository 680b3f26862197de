// The inventory and the small host and node operations, against the
// substitute server's state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/inventory.hpp"
#include "meshward/server.hpp"

namespace mw::apitest {
namespace {

using meshward::Wardagent;
using Json = nlohmann::ordered_json;

// Runs the inventory, host and node calls against a substitute server and checks what each
// returns, what it sends and what it logs. SetUp seeds the server and keeps a snapshot, from which
// the tests build the values they expect. Hooks replace the answer of a single route, to drop a
// host from the list or make a request fail. Requests and log records pile up, so tests clear them
// wherever a later count or comparison must cover one call only.
class InventoryTest : public ApiTest {
 protected:
  // The snapshot is taken after seeding, so it holds the same hosts and nodes the server answers
  // with. It is a separate value: changes the server takes later do not reach it, and a test that
  // wants them takes a new snapshot.
  void SetUp() override {
    ApiTest::SetUp();
    server.withState(seedMesh);
    state = server.snapshot();
  }

  // Both lookups are dereferenced without a check, so the host and the node must exist in the
  // seeded state, the node under the network named here.
  [[nodiscard]] Wardagent pair(std::string_view network, std::string_view node,
                               std::string_view host) const {
    return Wardagent{*state.host(host), *state.node(network, node)};
  }

  // The host list as the server would send it, without the named host.
  [[nodiscard]] std::string hostsWithout(std::string_view id) const {
    std::vector<models::ApiHost> hosts;
    for (const auto& host : state.hosts()) {
      if (host.ID != id) {
        hosts.push_back(host);
      }
    }
    return *models::encode(hosts);
  }

  lab::MeshState state;
};

TEST_F(InventoryTest, PairsEachNodeOfTheNetworkWithItsHostInServerOrder) {
  // The hook stays in force for every row, as the loop clears only logs and requests. The
  // near-miss names further down show that the network is matched exactly, and that an empty name
  // selects nothing instead of everything.
  server.addHook(
      {.method = "GET", .route = "/api/hosts", .status = 200, .body = hostsWithout("h-gone")});
  struct Row {
    std::string network;
    std::vector<Wardagent> inventory;
    std::vector<Record> records;
  };
  const std::vector<Row> rows = {
      // n3's host is missing from the host list: logged, and left out.
      {"harbor",
       {pair("harbor", "n1", "h-relay1"), pair("harbor", "n4", "h-egress"),
        pair("harbor", "n6", "h-relay2")},
       {rec("ERROR", "failed to find host", {{"func", "GetHostByID"}})}},
      // The same hosts, paired with their other network's nodes.
      {"harbor4", {pair("harbor4", "n2", "h-relay1"), pair("harbor4", "n5", "h-egress")}, {}},
      {"Harbor", {}, {}},
      {"harbor ", {}, {}},
      {"", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    // Without this reset the second row would count four requests instead of two and still see the
    // first row's error record.
    logs.clear();
    server.clearRequests();

    const auto inventory = meshward::GetWardagent(row.network);
    // A network without nodes is a success with an empty inventory, not an error, and both lists
    // are still fetched for it.
    ASSERT_TRUE(inventory.has_value());
    EXPECT_EQ(*inventory, row.inventory);

    EXPECT_EQ(logs.records(), row.records);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/nodes");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /api/hosts");
    for (const auto& request : requests) {
      // A GET must go out without a body, so neither of the headers that describe one may be
      // present.
      EXPECT_EQ(request.contentLength, std::nullopt);
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
    }
  }
}

TEST_F(InventoryTest, IsAnErrorWhenEitherListIsMissing) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/api/nodes", "could not fetch the node list"},
      {"/api/hosts", "could not fetch the host list"},
  };
  for (const auto& [failing, error] : rows) {
    SCOPED_TRACE(failing);
    // The hook of the previous row has to go, or the node list would still fail in the second row
    // and the host list would not be the only one missing.
    server.clearHooks();
    server.clearRequests();
    logs.clear();
    server.addHook({.route = failing, .status = 503, .body = "busy"});

    const auto inventory = meshward::GetWardagent("harbor");
    ASSERT_FALSE(inventory.has_value());
    EXPECT_EQ(inventory.error().text, error);

    // Both lists are still asked for, in order.
    EXPECT_EQ(server.requests().size(), 2U);
    // The failed request is the only thing logged. Pairing the nodes with an empty host list would
    // add a "failed to find host" record, so this also shows that no pairing is tried.
    EXPECT_EQ(logs.records(),
              (std::vector<Record>{rec("ERROR", "Error Status: 503 Response: busy")}));
  }
}

TEST(PairInventory, FirstHostOfAnIdWinsAndEmptyListsGiveNothing) {
  const LogRecorder logs;
  models::ApiHost first;
  first.ID = "h";
  first.Name = "first";
  // The copy shares the ID and differs in its name alone, so the name tells which of the two was
  // picked.
  models::ApiHost second = first;
  second.Name = "second";
  models::ApiNode node;
  node.ID = "n";
  node.HostID = "h";
  node.Network = "harbor";

  const auto inventory = meshward::pairInventory("harbor", {node}, {first, second});
  ASSERT_EQ(inventory.size(), 1U);
  EXPECT_EQ(inventory[0].Host.Name, "first");
  EXPECT_TRUE(meshward::pairInventory("harbor", {}, {first}).empty());
  // A node without a host is left out, not paired with an empty host.
  EXPECT_TRUE(meshward::pairInventory("harbor", {node}, {}).empty());
  EXPECT_EQ(meshward::GetHostByID("h", {first, second})->Name, "first");
}

TEST(GetHostByID, LogsWhenNoHostMatches) {
  const LogRecorder logs;
  models::ApiHost host;
  host.ID = "h1";
  EXPECT_EQ(meshward::GetHostByID("h1", {host}), host);
  EXPECT_TRUE(logs.records().empty());
  // IDs are compared with regard to case. A miss is both returned and logged, but only the
  // returned error names the ID; the record carries just the function.
  const auto missing = meshward::GetHostByID("H1", {host});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "no host with ID H1");
  EXPECT_EQ(logs.records(),
            (std::vector<Record>{rec("ERROR", "failed to find host", {{"func", "GetHostByID"}})}));
}

TEST_F(InventoryTest, GetHostPicksTheFirstExactNameAndLogsNothing) {
  // No hook hides a host here, so n3 is in the inventory and "gone" can be found, unlike in the
  // pairing test.
  const auto inventory = *meshward::GetWardagent("harbor");
  logs.clear();
  struct Row {
    std::string name;
    std::optional<std::string> nodeId;
  };
  const std::vector<Row> rows = {
      {"relay", "n1"},          {"egress", "n4"}, {"Relay", std::nullopt},
      {"relay ", std::nullopt}, {"gone", "n3"},   {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = meshward::GetHost(row.name, inventory);
    // A hit becomes its node's ID and a miss becomes nullopt, so one comparison covers both
    // outcomes.
    EXPECT_EQ(found ? std::optional(found->Node.ID) : std::nullopt, row.nodeId);
  }
  // Unlike GetHostByID, a lookup by name that finds nothing leaves no log record.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(InventoryTest, WardagentIsLoggedAsHostAndNode) {
  const auto record = pair("harbor", "n4", "h-egress");
  // The ordered JSON type keeps insertion order, so comparing the dumps also checks that Host is
  // written before Node.
  Json expected = Json::object();
  expected["Host"] = encoded(record.Host);
  expected["Node"] = encoded(record.Node);
  EXPECT_EQ(Json(record).dump(), expected.dump());
}

TEST_F(InventoryTest, SetVerbositySendsEveryHostBackWithTheNewLevel) {
  // One PUT fails; the loop goes on.
  server.addHook({.method = "PUT", .route = "/api/hosts/h-gone", .status = 500, .body = "no"});

  const auto set = meshward::SetVerbosity(4);

  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text, "the server did not set the verbosity of 1 of 4 hosts: h-gone");
  const auto requests = server.requests();
  // One GET for the list, then one PUT per host: with four hosts that makes five requests, the
  // refused one included.
  ASSERT_EQ(requests.size(), 1U + state.hosts().size());
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/hosts");
  for (std::size_t i = 0; i < state.hosts().size(); ++i) {
    // Starting from the seeded host and changing only the verbosity makes the body comparison
    // prove that every other encoded field goes back unchanged.
    models::ApiHost sent = state.hosts()[i];
    SCOPED_TRACE(sent.ID);
    sent.Verbosity = 4;
    // Index 0 is the GET, so the PUT for host i is at i + 1; this also fixes the order of the
    // updates.
    const auto& request = requests[i + 1];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/api/hosts/" + sent.ID);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, *models::encode(sent));
  }
  EXPECT_EQ(logs.records(), (std::vector<Record>{rec("ERROR", "Error Status: 500 Response: no")}));
  const auto after = server.snapshot();
  for (const auto& host : after.hosts()) {
    // The hook answered in place of the server's own handling, so h-gone keeps its seeded level 0
    // while the others move to 4.
    EXPECT_EQ(host.Verbosity, host.ID == "h-gone" ? 0 : 4) << host.ID;
  }
}

TEST_F(InventoryTest, SetVerbosityChangesNothingWithoutTheHostList) {
  server.addHook({.route = "/api/hosts", .status = 500, .body = "down"});
  const auto set = meshward::SetVerbosity(4);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text, "could not fetch the host list");
  // The single request is the failed GET: no PUT may follow when the hosts are unknown.
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(InventoryTest, SetVerbosityReportsSuccessWhenEveryHostTookIt) {
  EXPECT_TRUE(meshward::SetVerbosity(3));
  const auto taken = server.snapshot();
  for (const auto& host : taken.hosts()) {
    EXPECT_EQ(host.Verbosity, 3) << host.ID;
  }
}

TEST_F(InventoryTest, UpdateNodeSendsTheNodeToItsRoute) {
  auto node = meshward::GetHost("egress", *meshward::GetWardagent("harbor"))->Node;
  // Fetching the inventory made two requests of its own; onlyRequest below needs the PUT to be the
  // only one left.
  server.clearRequests();
  node.Address = "10.101.0.50/16";

  EXPECT_TRUE(meshward::UpdateNode(node));

  const auto request = onlyRequest();
  EXPECT_EQ(request.method, "PUT");
  // The route is built from the node's own network and ID, here harbor and n4.
  EXPECT_EQ(request.path, "/api/nodes/harbor/n4");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.body, *models::encode(node));
  // The server now reports the new address.
  EXPECT_EQ(meshward::GetHost("egress", *meshward::GetWardagent("harbor"))->Node.Address,
            "10.101.0.50/16");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(InventoryTest, ServerConfigReadsTheServerInformation) {
  server.withState([](lab::MeshState& st) { st.setIsEE(true); });
  const auto info = meshward::ServerConfig();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->Is_EE);
  // This has to be read before the second ServerConfig call, which adds another request.
  const auto request = onlyRequest();
  EXPECT_EQ(request.method + " " + request.path, "GET /api/server/getserverinfo");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);

  server.addHook({.route = "/api/server/getserverinfo", .status = 500, .body = ""});
  const auto refused = meshward::ServerConfig();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "could not fetch the server information");
}

}  // namespace
}  // namespace mw::apitest
