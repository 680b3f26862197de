// Gateway and relay operations: what each sends, what each logs and where,
// and that the server's state follows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/addresses.hpp"
#include "meshward/extclients.hpp"
#include "meshward/gateways.hpp"

namespace mw::apitest {
namespace {

using meshward::Wardagent;

// Checks the gateway and relay calls from both sides: the exact request, log records and error
// text when the server refuses, and the changed mesh state when it accepts. This helper builds a
// record holding just a node ID and a network, enough for calls whose answer comes from a hook or
// is ignored. Where the server's real state matters, records are read back through GetWardagent
// and GetHost instead. Requests and logs are cleared before each row of a table, because both
// accumulate in the fixture.
Wardagent agent(std::string network, std::string id) {
  Wardagent record;
  record.Node.ID = std::move(id);
  record.Node.Network = std::move(network);
  return record;
}

TEST_F(ApiTest, EachOperationSendsItsRequestAndLogsInPlace) {
  // The server refuses everything, so callapi's line shows where each
  // operation's own line sits, and every operation reports the refusal as an
  // error that names the change not made.
  server.addHook({.route = ".*", .status = 500, .body = "refused"});
  // A body that is not JSON is logged as it came, so the word sent by the hook ends this record.
  const Record refused = rec("ERROR", "Error Status: 500 Response: refused");
  const Wardagent gateway = agent("harbor", "n4");
  const Wardagent other = agent("harbor4", "n1");  // contributes only its node ID

  struct Row {
    std::string name;
    std::function<std::expected<void, Error>()> call;
    std::string method;
    std::string path;
    // With nullopt the call must send neither a body nor a Content-Type header.
    std::optional<std::string> body;
    // The complete list in order, compared as a whole: a missing, extra or moved line fails the
    // row.
    std::vector<Record> records;
    std::string error;
  };
  // The lambdas hold references to gateway and other, which must outlive this table. DeleteEgress
  // and DeleteIngress take the node ID first and the network second, while the route has them the
  // other way round; both are strings, so swapping them would still compile. In the relay row
  // netid is harbor, taken from the gateway, and harbor4 of the other node appears nowhere. The
  // relay calls and the two deletes by ID log nothing of their own, so their list holds only the
  // refusal.
  const std::vector<Row> rows = {
      {"CreateEgress",
       [&] {
         return meshward::CreateEgress(gateway, {"10.0.0.0/24", "192.168.0.0/16"});
       },
       "POST",
       "/api/nodes/harbor/n4/creategateway",
       R"({"nodeid":"n4","netid":"harbor","natenabled":"yes","ranges":["10.0.0.0/24","192.168.0.0/16"]})",
       {rec("INFO", "creatting egress", {{"node", "n4"}}), refused},
       "the server did not create the egress gateway on node n4"},
      {"DeleteEgress",
       [] { return meshward::DeleteEgress("n4", "harbor"); },
       "DELETE",
       "/api/nodes/harbor/n4/deletegateway",
       std::nullopt,
       // The removal was refused, so nothing says it was deleted.
       {refused},
       "the server did not delete the egress gateway on node n4"},
      {"CreateIngress",
       [&] { return meshward::CreateIngress(gateway); },
       "POST",
       "/api/nodes/harbor/n4/createingress",
       std::nullopt,
       {rec("INFO", "creating ingress on node", {{"node", "n4"}}), refused},
       "the server did not create the ingress gateway on node n4"},
      {"DeleteIngress",
       [] { return meshward::DeleteIngress("n4", "harbor"); },
       "DELETE",
       "/api/nodes/harbor/n4/deleteingress",
       std::nullopt,
       {refused},
       "the server did not delete the ingress gateway on node n4"},
      {"CreateRelay",
       [&] { return meshward::CreateRelay(gateway, other); },
       "POST",
       "/api/nodes/harbor/n4/createrelay",
       R"({"nodeid":"n4","netid":"harbor","relayaddrs":["n1"]})",
       {refused},
       "the server did not create the relay on node n4"},
      {"DeleteRelay",
       [&] { return meshward::DeleteRelay(gateway); },
       "DELETE",
       "/api/nodes/harbor/n4/deleterelay",
       std::nullopt,
       {refused},
       "the server did not delete the relay on node n4"},
      {"CreateInternetGateway",
       [&] { return meshward::CreateInternetGateway(gateway, other); },
       "POST",
       "/api/nodes/harbor/n4/inet_gw",
       R"({"inet_node_client_ids":["n1"]})",
       {rec("INFO", "creating internet gateway on node", {{"node", "n4"}}),
        rec("INFO", "add client to the internet gateway", {{"client", "n1"}}), refused},
       "the server did not create the internet gateway on node n4"},
      {"DeleteInternetGateway",
       [&] { return meshward::DeleteInternetGateway(gateway); },
       "DELETE",
       "/api/nodes/harbor/n4/inet_gw",
       std::nullopt,
       {rec("INFO", "deleting internet gateway on node", {{"node", "n4"}}), refused},
       "the server did not delete the internet gateway on node n4"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    logs.clear();

    // Called only after both clears, so the records and the single request below belong to this
    // row.
    const auto done = row.call();

    // Stops the test on an unexpected success, since error() may only be read from a failure.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, row.error);

    const auto request = onlyRequest();
    EXPECT_EQ(request.method, row.method);
    EXPECT_EQ(request.path, row.path);
    // Checked for every row, so no operation can go out without the master key.
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
    if (row.body) {
      EXPECT_EQ(request.header("Content-Type"), "application/json");
      EXPECT_EQ(request.body, *row.body);
    } else {
      EXPECT_EQ(request.header("Content-Type"), std::nullopt);
      EXPECT_EQ(request.body, "");
    }
    EXPECT_EQ(logs.records(), row.records);
  }
}

TEST_F(ApiTest, CreateRelayShowsItsRequestAtDebugLevel) {
  // A plain success keeps refusals out of this test, which is about the debug record alone.
  server.addHook({.route = ".*", .status = 200, .body = "{}"});
  logs.setLevel(log::Level::Debug);
  // The outcome is dropped on purpose; only what was logged matters here.
  static_cast<void>(meshward::CreateRelay(agent("harbor", "r1"), agent("harbor", "x9")));
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  // The request data is the very first record, so it is logged before the call is made. relayaddrs
  // is a list even for a single node.
  EXPECT_EQ(records[0],
            rec("DEBUG", "debuging",
                {{"data", {{"nodeid", "r1"}, {"netid", "harbor"}, {"relayaddrs", {"x9"}}}}}));
}

// Network names and IDs are single path segments, whatever they contain.
TEST_F(ApiTest, RoutePartsAreEncodedAsOneSegmentEach) {
  // The three names contain characters that would change a URL if sent raw: a slash adds a
  // segment, ? starts the query, # the fragment, % an escape, and /../ could be folded away as a
  // parent step.
  const std::string net = "odd net/1";
  const std::string id = "node?#%1";
  const std::string host = "h/../x";
  // Builds a mesh with one network, one host and one node on it, so that the calls below have
  // something with these names to find.
  server.withState([&](lab::MeshState& st) {
    static_cast<void>(st.addNetwork({net, "10.9.0.0/24", ""}));
    models::ApiHost h;
    h.ID = host;
    h.Name = "ingress";
    static_cast<void>(st.addHost(h));
    models::ApiNode n;
    n.ID = id;
    n.HostID = host;
    n.Network = net;
    static_cast<void>(st.addNode(n));
  });
  // The blank becomes %20 and the slash %2F, while letters and digits stay.
  const std::string netPart = "odd%20net%2F1";
  // Here ? becomes %3F, # becomes %23 and % becomes %25. The final 1 is literal, so the text ends
  // in %251; encoding twice or not at all would give something else.
  const std::string idPart = "node%3F%23%251";
  // The network has one node, so the first entry is the odd one. The copy is taken before any call
  // below and does not follow later changes.
  const Wardagent gateway = meshward::GetWardagent(net)->at(0);

  struct Row {
    std::string name;
    std::function<void()> call;
    std::string path;
  };
  // The order matters for the state checks at the end: CreateIngress comes first, because
  // CreateExtClient is refused on a node without it. The first argument of CreateExtClient only
  // selects the ID road-warrior; the route comes from the gateway. The last row shows that
  // letters, digits, dash, dot and underscore pass unencoded, and its node need not exist because
  // only the path is compared.
  const std::vector<Row> rows = {
      {"CreateIngress", [&] { static_cast<void>(meshward::CreateIngress(gateway)); },
       "/api/nodes/" + netPart + "/" + idPart + "/createingress"},
      {"CreateExtClient", [&] { static_cast<void>(meshward::CreateExtClient("harbor", gateway)); },
       "/api/extclients/" + netPart + "/" + idPart},
      {"UpdateNode", [&] { static_cast<void>(meshward::UpdateNode(gateway.Node)); },
       "/api/nodes/" + netPart + "/" + idPart},
      {"SetVerbosity", [] { static_cast<void>(meshward::SetVerbosity(2)); },
       "/api/hosts/h%2F..%2Fx"},
      {"GetWireGuardIPs", [&] { static_cast<void>(meshward::GetWireGuardIPs(net)); },
       "/api/nodes/" + netPart},
      {"GetExtClient", [&] { static_cast<void>(meshward::GetExtClient(net, "road-warrior")); },
       "/api/extclients/" + netPart + "/road-warrior"},
      {"DeleteEgress", [&] { static_cast<void>(meshward::DeleteEgress(id, net)); },
       "/api/nodes/" + netPart + "/" + idPart + "/deletegateway"},
      {"ordinary names stay as they are",
       [] { static_cast<void>(meshward::DeleteRelay(agent("Harbor-4_x.y", "AbC-09_.z"))); },
       "/api/nodes/Harbor-4_x.y/AbC-09_.z/deleterelay"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    row.call();
    // Looks at the last request only, so a call may send others before it, such as a lookup.
    EXPECT_EQ(server.requests().back().path, row.path);
  }
  // The server took each name as one segment: the odd node was found and changed.
  const auto state = server.snapshot();
  // UpdateNode ran after CreateIngress with a record read before it, so this also shows that the
  // older record did not clear the flag.
  EXPECT_TRUE(state.node(net, id)->IsIngressGateway);
  EXPECT_EQ(state.extClient(net, "road-warrior")->IngressGatewayID, id);
  EXPECT_EQ(state.host(host)->Verbosity, 2);
}

// The operations against the server's real state, read back through the inventory.
TEST_F(ApiTest, OperationsChangeWhatTheServerReports) {
  server.withState(seedMesh);
  // A snapshot from before any change. It serves to pick the nodes, while the checks fetch a new
  // one.
  const auto inventory = *meshward::GetWardagent("harbor");
  const Wardagent egress = *meshward::GetHost("egress", inventory);
  const Wardagent relay = *meshward::GetHost("relay", inventory);   // n1
  const Wardagent relayed = *meshward::GetHost("gone", inventory);  // n3
  // Fetches the inventory anew on every call, so each check sees what the server reports after the
  // latest operation.
  const auto node = [](const std::string& name) {
    return meshward::GetHost(name, *meshward::GetWardagent("harbor"))->Node;
  };

  EXPECT_TRUE(meshward::CreateEgress(egress, {"10.200.0.0/24"}));
  EXPECT_TRUE(node("egress").IsEgressGateway);
  EXPECT_EQ(node("egress").EgressGatewayRanges, std::vector<std::string>{"10.200.0.0/24"});
  EXPECT_TRUE(node("egress").EgressGatewayNatEnabled);
  // Each change is undone before the next begins, so the egress node starts the ingress part as a
  // plain node.
  EXPECT_TRUE(meshward::DeleteEgress(egress.Node.ID, egress.Node.Network));
  EXPECT_FALSE(node("egress").IsEgressGateway);

  EXPECT_TRUE(meshward::CreateIngress(egress));
  EXPECT_TRUE(node("egress").IsIngressGateway);
  EXPECT_TRUE(meshward::DeleteIngress(egress.Node.ID, egress.Node.Network));
  EXPECT_FALSE(node("egress").IsIngressGateway);

  // A relay touches two nodes: n1 gets the list of those it relays, and n3 gets the flag and the
  // ID of its relay. Deleting it must clear both sides.
  EXPECT_TRUE(meshward::CreateRelay(relay, relayed));
  EXPECT_TRUE(node("relay").IsRelay);
  EXPECT_EQ(node("relay").RelayedNodes, std::vector<std::string>{"n3"});
  EXPECT_TRUE(node("gone").IsRelayed);
  EXPECT_EQ(node("gone").RelayedBy, "n1");
  EXPECT_TRUE(meshward::DeleteRelay(relay));
  EXPECT_FALSE(node("relay").IsRelay);
  EXPECT_FALSE(node("gone").IsRelayed);

  // The egress node n4 is the gateway and the relay node n1 its client, so the link is read from
  // the client's record, where an empty string means no gateway.
  EXPECT_TRUE(meshward::CreateInternetGateway(egress, relay));
  EXPECT_EQ(node("relay").InternetGateway, "n4");
  EXPECT_TRUE(meshward::DeleteInternetGateway(egress));
  EXPECT_EQ(node("relay").InternetGateway, "");

  // Nothing failed along the way.
  for (const auto& record : logs.records()) {
    // Refused calls log at ERROR, so a failed lookup or change would show up here with its
    // message.
    EXPECT_EQ(record.level, "INFO") << record.msg;
  }
}

}  // namespace
}  // namespace mw::apitest
