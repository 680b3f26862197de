// The substitute server's routes: each one changes and reports state the way
// the harness relies on, refuses what it should, and wants the master key.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_server/keys.hpp"
#include "fake_server_fixture.hpp"

namespace mw::labtest {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;

std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    out.push_back(item.at("id").get<std::string>());
  }
  return out;
}

TEST_F(FakeServerTest, ListsNodesHostsAndServerInformation) {
  const auto nodes = call("GET", "/api/nodes");
  ASSERT_EQ(nodes.status, 200);
  EXPECT_THAT(ids(nodes.json()), ElementsAre("n1", "n2", "n3", "n4"));
  // Seeded nodes got the next free addresses of their network's ranges.
  EXPECT_EQ(node("n1").at("address"), "10.101.0.1/16");
  EXPECT_EQ(node("n1").at("address6"), "fd00::1/64");
  EXPECT_EQ(node("n3").at("address"), "10.101.0.3/16");
  EXPECT_EQ(node("n4").at("address"), "10.104.0.1/24");
  EXPECT_EQ(node("n4").at("address6"), "");
  EXPECT_EQ(node("n4").at("networkrange"), "10.104.0.0/24");

  const auto hosts = call("GET", "/api/hosts").json();
  EXPECT_THAT(ids(hosts), ElementsAre("h1", "h2", "h3"));
  EXPECT_EQ(host("h1").at("nodes"), Json({"n1", "n4"}));
  EXPECT_EQ(host("h1").at("endpointip"), "198.18.0.1");
  // Every host got a WireGuard key pair; the server keeps the private half.
  const std::string publicKey = host("h2").at("publickey");
  const auto privateKey = server.snapshot().hostPrivateKey("h2");
  ASSERT_TRUE(privateKey.has_value());
  EXPECT_EQ(lab::publicKeyFor(*privateKey), publicKey);

  const auto harbor = call("GET", "/api/nodes/harbor", "\"\"");
  ASSERT_EQ(harbor.status, 200);
  EXPECT_THAT(ids(harbor.json()), ElementsAre("n1", "n2", "n3"));

  EXPECT_EQ(call("GET", "/api/server/getserverinfo").json().at("Is_EE"), false);
  server.withState([](lab::MeshState& st) { st.setIsEE(true); });
  const auto info = call("GET", "/api/server/getserverinfo").json();
  EXPECT_EQ(info.at("Is_EE"), true);
  EXPECT_EQ(info.at("Version"), "v0.30.0");
}

TEST_F(FakeServerTest, HostUpdateTakesTheBodyButKeepsWhatTheServerDerives) {
  Json body = host("h1");
  body["verbosity"] = 4;
  body["nodes"] = nullptr;
  body["name"] = "relay-2";

  const auto answer = call("PUT", "/api/hosts/h1", body.dump());

  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("verbosity"), 4);
  EXPECT_EQ(host("h1").at("verbosity"), 4);
  EXPECT_EQ(host("h1").at("name"), "relay-2");
  EXPECT_EQ(host("h1").at("nodes"), Json({"n1", "n4"}));
  EXPECT_EQ(host("h2").at("verbosity"), 0);

  body["id"] = "h2";
  const auto mismatch = call("PUT", "/api/hosts/h1", body.dump());
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.json().at("message"), "host id in body does not match the route");
}

TEST_F(FakeServerTest, NodeUpdateMovesTheAddressWithinTheRange) {
  Json body = node("n2");
  body["address"] = "10.101.0.77/16";
  const auto answer = call("PUT", "/api/nodes/harbor/n2", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(node("n2").at("address"), "10.101.0.77/16");
  EXPECT_NE(node("n2").at("lastmodified"), 0);

  struct Row {
    std::string name;
    std::string member;
    Json value;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"outside the range", "address", "10.102.0.9/16",
       R"(address 10.102.0.9/16 is outside the network range "10.101.0.0/16")"},
      {"held by another node", "address", "10.101.0.1/16", "address 10.101.0.1 is already in use"},
      {"not CIDR text", "address", "10.101.0.9", "invalid address 10.101.0.9"},
      {"IPv6 in the IPv4 member", "address", "fd00::9/64", "invalid address fd00::9/64"},
      {"IPv6 held by another node", "address6", "fd00::3/64", "address fd00::3 is already in use"},
      {"another network", "network", "harbor4", "network in body does not match the route"},
      {"another node", "id", "n1", "node id in body does not match the route"},
      {"another host", "hostid", "h1", "a node cannot move to another host"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json changed = node("n2");
    changed[row.member] = row.value;
    const auto refused = call("PUT", "/api/nodes/harbor/n2", changed.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json().at("message"), row.message);
    EXPECT_EQ(node("n2").at("address"), "10.101.0.77/16");
    EXPECT_EQ(node("n2").at("address6"), "fd00::2/64");
  }
}

TEST_F(FakeServerTest, EgressGatewayIsSetAndRemoved) {
  const auto created = call(
      "POST", "/api/nodes/harbor/n1/creategateway",
      R"({"nodeid":"n1","netid":"harbor","natenabled":"yes","ranges":["10.200.0.0/24","fd99::/64"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json().at("id"), "n1");
  EXPECT_EQ(node("n1").at("isegressgateway"), true);
  EXPECT_EQ(node("n1").at("egressgatewayranges"), Json({"10.200.0.0/24", "fd99::/64"}));
  EXPECT_EQ(node("n1").at("egressgatewaynatenabled"), true);
  EXPECT_EQ(node("n2").at("isegressgateway"), false);

  const struct {
    std::string body;
    std::string message;
  } refusals[] = {
      {R"({"ranges":[]})", "an egress gateway needs at least one range"},
      {R"({"natenabled":"yes"})", "an egress gateway needs at least one range"},
      {R"({"ranges":["10.200.0.0"]})", "invalid range 10.200.0.0"},
      {R"({"ranges":["10.0.0.0/8"],"natenabled":"maybe"})", "natenabled must be yes or no"},
      {R"({"nodeid":"n1","ranges":["10.0.0.0/8"]})", "nodeid in body does not match the route"},
      {R"({"netid":"harbor4","ranges":["10.0.0.0/8"]})", "netid in body does not match the route"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.body);
    const auto answer = call("POST", "/api/nodes/harbor/n2/creategateway", row.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json().at("message"), row.message);
    EXPECT_EQ(node("n2").at("isegressgateway"), false);
  }

  ASSERT_EQ(call("DELETE", "/api/nodes/harbor/n1/deletegateway").status, 200);
  EXPECT_EQ(node("n1").at("isegressgateway"), false);
  EXPECT_EQ(node("n1").at("egressgatewayranges"), nullptr);
}

TEST_F(FakeServerTest, IngressGatewayTakesClientsAndDropsThemWhenRemoved) {
  ASSERT_EQ(call("POST", "/api/nodes/harbor/n3/createingress").status, 200);
  EXPECT_EQ(node("n3").at("isingressgateway"), true);

  const auto created = call("POST", "/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json().at("id"), "n3");  // the gateway node
  ASSERT_EQ(call("GET", "/api/extclients/harbor/road-warrior").status, 200);

  ASSERT_EQ(call("DELETE", "/api/nodes/harbor/n3/deleteingress").status, 200);
  EXPECT_EQ(node("n3").at("isingressgateway"), false);
  const auto gone = call("GET", "/api/extclients/harbor/road-warrior");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json().at("message"), "client road-warrior not found in network harbor");
}

TEST_F(FakeServerTest, RelayMarksRelayAndRelayedNodesAndHosts) {
  const auto created = call("POST", "/api/nodes/harbor/n1/createrelay",
                            R"({"nodeid":"n1","netid":"harbor","relayaddrs":["n2"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The answer is the relay's host.
  EXPECT_EQ(created.json().at("id"), "h1");
  EXPECT_EQ(created.json().at("isrelay"), true);
  EXPECT_EQ(created.json().at("relay_hosts"), Json({"h2"}));

  EXPECT_EQ(node("n1").at("isrelay"), true);
  EXPECT_EQ(node("n1").at("relaynodes"), Json({"n2"}));
  EXPECT_EQ(node("n2").at("isrelayed"), true);
  EXPECT_EQ(node("n2").at("relayedby"), "n1");
  EXPECT_EQ(host("h2").at("isrelayed"), true);
  EXPECT_EQ(host("h2").at("relayed_by"), "h1");
  EXPECT_EQ(node("n3").at("isrelayed"), false);

  const struct {
    std::string path;
    std::string body;
    std::string message;
  } refusals[] = {
      {"/api/nodes/harbor/n1/createrelay", R"({"relayaddrs":["n1"]})",
       "a node cannot relay itself"},
      {"/api/nodes/harbor/n1/createrelay", R"({"relayaddrs":["n4"]})",
       "relayed node n4 not found in network harbor"},
      {"/api/nodes/harbor/n3/createrelay", R"({"relayaddrs":["n2"]})",
       "node n2 is already relayed by n1"},
      {"/api/nodes/harbor/n3/createrelay", R"({"relayaddrs":null})",
       "a relay needs at least one node to relay"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.body);
    const auto answer = call("POST", row.path, row.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json().at("message"), row.message);
  }
  EXPECT_EQ(node("n3").at("isrelay"), false);

  const auto removed = call("DELETE", "/api/nodes/harbor/n1/deleterelay");
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(removed.json().at("isrelay"), false);
  EXPECT_EQ(node("n1").at("isrelay"), false);
  EXPECT_EQ(node("n1").at("relaynodes"), nullptr);
  EXPECT_EQ(node("n2").at("isrelayed"), false);
  EXPECT_EQ(node("n2").at("relayedby"), "");
  EXPECT_EQ(host("h2").at("isrelayed"), false);
}

TEST_F(FakeServerTest, InternetGatewayCarriesItsClients) {
  const auto created =
      call("POST", "/api/nodes/harbor/n3/inet_gw", R"({"inet_node_client_ids":["n1"]})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json().at("id"), "n3");
  EXPECT_EQ(node("n1").at("internetgateway"), "n3");
  EXPECT_EQ(node("n2").at("internetgateway"), "");
  EXPECT_EQ(server.snapshot().internetGatewayClients("harbor", "n3"),
            std::vector<std::string>{"n1"});

  const struct {
    std::string path;
    std::string body;
    std::string message;
  } refusals[] = {
      {"/api/nodes/harbor/n2/inet_gw", R"({"inet_node_client_ids":["n2"]})",
       "a node cannot be its own internet gateway"},
      {"/api/nodes/harbor/n2/inet_gw", R"({"inet_node_client_ids":["n3"]})",
       "node n3 is an internet gateway itself"},
      {"/api/nodes/harbor/n1/inet_gw", R"({"inet_node_client_ids":["n2"]})",
       "node n1 uses an internet gateway itself"},
      {"/api/nodes/harbor/n2/inet_gw", R"({"inet_node_client_ids":["n9"]})",
       "client node n9 not found in network harbor"},
      {"/api/nodes/harbor/n2/inet_gw", R"({"inet_node_client_ids":[]})",
       "an internet gateway needs at least one client"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.body);
    const auto answer = call("POST", row.path, row.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json().at("message"), row.message);
  }

  ASSERT_EQ(call("DELETE", "/api/nodes/harbor/n3/inet_gw").status, 200);
  EXPECT_EQ(node("n1").at("internetgateway"), "");
}

TEST_F(FakeServerTest, ExternalClientGetsAddressesKeysAndAWgQuickConfig) {
  ASSERT_EQ(call("POST", "/api/nodes/harbor/n3/createingress").status, 200);
  ASSERT_EQ(call("POST", "/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})").status,
            200);

  const auto client = call("GET", "/api/extclients/harbor/road-warrior").json();
  EXPECT_EQ(client.at("clientid"), "road-warrior");
  EXPECT_EQ(client.at("network"), "harbor");
  EXPECT_EQ(client.at("address"), "10.101.0.4");  // after n1, n2 and n3
  EXPECT_EQ(client.at("address6"), "fd00::4");
  EXPECT_EQ(client.at("ingressgatewayid"), "n3");
  EXPECT_EQ(client.at("ingressgatewayendpoint"), "198.18.0.3:51830");
  EXPECT_EQ(client.at("enabled"), true);
  const std::string privateKey = client.at("privatekey");
  EXPECT_EQ(lab::publicKeyFor(privateKey), client.at("publickey").get<std::string>());

  const auto file = call("GET", "/api/extclients/harbor/road-warrior/file");
  ASSERT_EQ(file.status, 200);
  const std::string gatewayKey = host("h3").at("publickey");
  EXPECT_EQ(file.body,
            "[Interface]\n"
            "Address = 10.101.0.4/32,fd00::4/128\n"
            "PrivateKey = " +
                privateKey +
                "\n"
                "MTU = 1420\n"
                "\n"
                "[Peer]\n"
                "PublicKey = " +
                gatewayKey +
                "\n"
                "AllowedIPs = 10.101.0.0/16,fd00::/64\n"
                "Endpoint = 198.18.0.3:51830\n"
                "PersistentKeepalive = 20\n");

  // A second client without an ID gets one, and the next addresses.
  ASSERT_EQ(call("POST", "/api/extclients/harbor/n3", R"({"clientid":""})").status, 200);
  const auto clients = server.snapshot().extClients();
  ASSERT_EQ(clients.size(), 2U);
  EXPECT_FALSE(clients[1].ClientID.empty());
  EXPECT_EQ(clients[1].Address, "10.101.0.5");
  EXPECT_NE(clients[1].PrivateKey, privateKey);

  const struct {
    std::string path;
    std::string body;
    std::string message;
  } refusals[] = {
      {"/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})",
       "client road-warrior already exists in network harbor"},
      {"/api/extclients/harbor/n2", R"({"clientid":"other"})", "node n2 is not an ingress gateway"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.path);
    const auto answer = call("POST", row.path, row.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.json().at("message"), row.message);
  }
  EXPECT_EQ(server.snapshot().extClients().size(), 2U);
}

// Every route, and a few wrong ways to present the key.
TEST_F(FakeServerTest, EveryRouteWantsTheMasterKey) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/nodes"},
      {"GET", "/api/hosts"},
      {"GET", "/api/nodes/harbor"},
      {"PUT", "/api/hosts/h1"},
      {"PUT", "/api/nodes/harbor/n1"},
      {"POST", "/api/nodes/harbor/n1/creategateway"},
      {"DELETE", "/api/nodes/harbor/n1/deletegateway"},
      {"POST", "/api/nodes/harbor/n1/createingress"},
      {"DELETE", "/api/nodes/harbor/n1/deleteingress"},
      {"POST", "/api/nodes/harbor/n1/createrelay"},
      {"DELETE", "/api/nodes/harbor/n1/deleterelay"},
      {"POST", "/api/nodes/harbor/n1/inet_gw"},
      {"DELETE", "/api/nodes/harbor/n1/inet_gw"},
      {"POST", "/api/extclients/harbor/n3"},
      {"GET", "/api/extclients/harbor/road-warrior/file"},
      {"GET", "/api/extclients/harbor/road-warrior"},
      {"GET", "/api/server/getserverinfo"},
  };
  const std::vector<std::optional<std::string>> wrong = {
      std::nullopt, "Bearer wrong", std::string("bearer ") + kKey, kKey, "Bearer ",
  };
  const std::string before = server.snapshot().toJson().dump();
  for (const auto& [method, path] : routes) {
    for (const auto& authorization : wrong) {
      SCOPED_TRACE(method + " " + path + " with " + authorization.value_or("no header"));
      const auto answer = call(method, path, "{}", authorization);
      EXPECT_EQ(answer.status, 401);
      EXPECT_EQ(answer.body, R"({"code":401,"message":"unauthorized"})");
    }
  }
  EXPECT_EQ(server.snapshot().toJson().dump(), before);
}

TEST_F(FakeServerTest, BodiesThatAreNotJsonRecordsGet400) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"PUT", "/api/hosts/h1"},
      {"PUT", "/api/nodes/harbor/n1"},
      {"POST", "/api/nodes/harbor/n1/creategateway"},
      {"POST", "/api/nodes/harbor/n1/createrelay"},
      {"POST", "/api/nodes/harbor/n1/inet_gw"},
      {"POST", "/api/extclients/harbor/n1"},
  };
  const std::vector<std::string> bodies = {"{", "", "[]", "null", "\"\"", "{\"a\":1}x"};
  const std::string before = server.snapshot().toJson().dump();
  for (const auto& [method, path] : routes) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(method + " " + path + " with " + body);
      const auto answer = call(method, path, body);
      EXPECT_EQ(answer.status, 400);
      EXPECT_THAT(answer.json().at("message").get<std::string>(),
                  ::testing::StartsWith("invalid JSON body"));
    }
  }
  // A member of the wrong type is as bad as broken JSON.
  const auto typed = call("PUT", "/api/hosts/h1", R"({"verbosity":"high"})");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.json().at("message"),
            "invalid JSON body: cannot decode string into member \"verbosity\" of type int64");
  // cpp-httplib never reads the body of a GET, so this one cannot be refused.
  EXPECT_EQ(call("GET", "/api/nodes/harbor", "{").status, 200);
  EXPECT_EQ(server.snapshot().toJson().dump(), before);
}

TEST_F(FakeServerTest, UnknownNetworksNodesHostsAndClientsGet404) {
  const struct {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string message;
  } rows[] = {
      {"GET", "/api/nodes/nowhere", std::nullopt, 404, "network nowhere not found"},
      {"PUT", "/api/hosts/h9", "{}", 404, "host h9 not found"},
      {"PUT", "/api/nodes/nowhere/n1", "{}", 404, "network nowhere not found"},
      {"PUT", "/api/nodes/harbor/n4", "{}", 404, "node n4 not found in network harbor"},
      {"POST", "/api/nodes/harbor/n9/createingress", std::nullopt, 404,
       "node n9 not found in network harbor"},
      {"DELETE", "/api/nodes/harbor4/n1/deleterelay", std::nullopt, 404,
       "node n1 not found in network harbor4"},
      {"DELETE", "/api/nodes/harbor/n9/inet_gw", std::nullopt, 404,
       "node n9 not found in network harbor"},
      {"POST", "/api/extclients/harbor/n9", R"({"clientid":"x"})", 404,
       "node n9 not found in network harbor"},
      {"GET", "/api/extclients/harbor/nobody", std::nullopt, 404,
       "client nobody not found in network harbor"},
      {"GET", "/api/extclients/nowhere/nobody/file", std::nullopt, 404,
       "network nowhere not found"},
      {"GET", "/api/elsewhere", std::nullopt, 404, "no such route"},
      {"GET", "/api/nodes/harbor/n1/creategateway", std::nullopt, 405, "method not allowed"},
      {"DELETE", "/api/nodes", std::nullopt, 405, "method not allowed"},
      {"GET", "/api/nodes/bad%zzescape", std::nullopt, 400, "malformed path"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    const auto answer = call(row.method, row.path, row.body);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.json().at("message"), row.message);
  }
}

// The route table as a whole: every path the server knows answers each
// method it does not take with 405, every other path answers 404 whatever the
// method, and neither touches the state.
TEST_F(FakeServerTest, WrongMethodsGet405AndUnknownPathsGet404) {
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  const struct {
    std::string path;
    std::set<std::string> taken;
  } known[] = {
      {"/api/nodes", {"GET"}},
      {"/api/hosts", {"GET"}},
      {"/api/nodes/harbor", {"GET"}},
      {"/api/hosts/h1", {"PUT"}},
      {"/api/nodes/harbor/n1", {"PUT"}},
      {"/api/nodes/harbor/n1/creategateway", {"POST"}},
      {"/api/nodes/harbor/n1/deletegateway", {"DELETE"}},
      {"/api/nodes/harbor/n1/createingress", {"POST"}},
      {"/api/nodes/harbor/n1/deleteingress", {"DELETE"}},
      {"/api/nodes/harbor/n1/createrelay", {"POST"}},
      {"/api/nodes/harbor/n1/deleterelay", {"DELETE"}},
      {"/api/nodes/harbor/n1/inet_gw", {"POST", "DELETE"}},
      {"/api/extclients/harbor/n3", {"GET", "POST"}},
      {"/api/extclients/harbor/road-warrior/file", {"GET"}},
      {"/api/server/getserverinfo", {"GET"}},
  };
  const std::vector<std::string> unknown = {
      "/",
      "/api",
      "/api/",
      "/API/nodes",
      "/api/nodes/harbor/n1/makegateway",
      "/api/nodes/harbor/n1/creategateway/again",
      "/api/hosts/h1/nodes",
      "/api/extclients/harbor",
      "/api/extclients/harbor/road-warrior/config",
      "/api/server",
      "/api/server/info",
  };
  const std::string before = server.snapshot().toJson().dump();
  for (const auto& route : known) {
    for (const auto& method : methods) {
      if (route.taken.contains(method)) {
        continue;
      }
      SCOPED_TRACE(method + " " + route.path);
      const auto answer = call(method, route.path, "{}");
      EXPECT_EQ(answer.status, 405);
      EXPECT_EQ(answer.body, R"({"code":405,"message":"method not allowed"})");
    }
  }
  for (const auto& path : unknown) {
    for (const auto& method : methods) {
      SCOPED_TRACE(method + " " + path);
      const auto answer = call(method, path, "{}");
      EXPECT_EQ(answer.status, 404);
      EXPECT_EQ(answer.body, R"({"code":404,"message":"no such route"})");
    }
  }
  EXPECT_EQ(server.snapshot().toJson().dump(), before);
}

TEST_F(FakeServerTest, HooksAnswerForARoute) {
  // Status and body, for a number of uses, on one method only.
  server.addHook({.method = "GET",
                  .route = "/api/nodes",
                  .status = 503,
                  .body = "busy",
                  .contentType = "text/plain",
                  .uses = 1});
  const auto hooked = call("GET", "/api/nodes");
  EXPECT_EQ(hooked.status, 503);
  EXPECT_EQ(hooked.body, "busy");
  EXPECT_EQ(call("GET", "/api/nodes").status, 200);  // used up

  // The hook answers only requests with the key, which is checked first.
  server.addHook({.route = "/api/nodes/[^/]+", .status = 200, .body = "[]"});
  EXPECT_EQ(call("GET", "/api/nodes/harbor").body, "[]");
  EXPECT_EQ(call("GET", "/api/nodes/harbor", std::nullopt, std::nullopt).status, 401);
  // The regex must match the whole path: a longer one reaches the real routes.
  EXPECT_EQ(call("GET", "/api/nodes/harbor/n1").status, 405);
  server.clearHooks();

  // A delay alone lets the real route answer afterwards; a caller with a
  // shorter limit gives up first.
  server.addHook({.route = "/api/hosts", .delay = std::chrono::milliseconds(200)});
  http::Request impatient;
  impatient.method = "GET";
  impatient.url = server.baseUrl() + "/api/hosts";
  impatient.headers = {{"Authorization", std::string("Bearer ") + kKey}};
  impatient.timeout = std::chrono::milliseconds(50);
  const auto timedOut = http::perform(impatient);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().kind, http::FailureKind::Transport);
  const auto late = call("GET", "/api/hosts");
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.json().size(), 3U);
  server.clearHooks();

  // An answer broken off after a few bytes.
  server.addHook({.route = "/api/hosts", .status = 200, .body = R"([{"id":"h1"}])", .cutAfter = 4});
  http::Request cut;
  cut.method = "GET";
  cut.url = server.baseUrl() + "/api/hosts";
  cut.headers = {{"Authorization", std::string("Bearer ") + kKey}};
  const auto broken = http::perform(cut);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, http::FailureKind::ReadBody);
}

TEST_F(FakeServerTest, RecordsEachRequestAsSent) {
  call("PUT", "/api/nodes/odd%20net/n%2F1?x=1", R"({"id":"n/1"})");
  call("DELETE", "/api/nodes/harbor/n1/deleterelay");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, "/api/nodes/odd%20net/n%2F1");
  EXPECT_EQ(requests[0].target, "/api/nodes/odd%20net/n%2F1?x=1");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"id":"n/1"})");
  EXPECT_EQ(requests[0].contentLength, 12U);
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FakeServerTest, ListenersHearEachChangeInOrderWithTheNewState) {
  std::vector<lab::Change> changes;
  std::vector<bool> egressSeen;
  server.addChangeListener([&](const lab::Change& change) {
    changes.push_back(change);
    // The state is already changed when the listener runs.
    egressSeen.push_back(server.withState(
        [](lab::MeshState& st) { return st.node("harbor", "n1")->IsEgressGateway; }));
  });

  Json moved = node("n2");
  moved["address"] = "10.101.0.50/16";
  call("PUT", "/api/nodes/harbor/n2", moved.dump());
  call("POST", "/api/nodes/harbor/n1/creategateway", R"({"ranges":["10.9.0.0/16"]})");
  call("POST", "/api/nodes/harbor/n1/creategateway", R"({"ranges":[]})");  // refused: no change
  call("POST", "/api/nodes/harbor/n3/createingress");
  call("POST", "/api/extclients/harbor/n3", R"({"clientid":"road-warrior"})");
  call("DELETE", "/api/nodes/harbor/n3/deleteingress");
  call("PUT", "/api/hosts/h2", host("h2").dump());
  call("GET", "/api/nodes");  // reads change nothing
  call("POST", "/api/nodes/harbor/n1/createrelay", R"({"relayaddrs":["n2"]})");
  call("DELETE", "/api/nodes/harbor/n1/deleterelay");
  call("POST", "/api/nodes/harbor/n3/inet_gw", R"({"inet_node_client_ids":["n2"]})");
  call("DELETE", "/api/nodes/harbor/n3/inet_gw");
  call("DELETE", "/api/nodes/harbor/n1/deletegateway");

  using K = lab::ChangeKind;
  EXPECT_THAT(changes, ElementsAre(lab::Change{K::NodeUpdated, "harbor", "n2"},
                                   lab::Change{K::EgressCreated, "harbor", "n1"},
                                   lab::Change{K::IngressCreated, "harbor", "n3"},
                                   lab::Change{K::ExtClientCreated, "harbor", "road-warrior"},
                                   lab::Change{K::IngressDeleted, "harbor", "n3"},
                                   lab::Change{K::ExtClientDeleted, "harbor", "road-warrior"},
                                   lab::Change{K::HostUpdated, "", "h2"},
                                   lab::Change{K::RelayCreated, "harbor", "n1"},
                                   lab::Change{K::RelayDeleted, "harbor", "n1"},
                                   lab::Change{K::InternetGatewayCreated, "harbor", "n3"},
                                   lab::Change{K::InternetGatewayDeleted, "harbor", "n3"},
                                   lab::Change{K::EgressDeleted, "harbor", "n1"}));
  EXPECT_THAT(egressSeen, ElementsAre(false, true, true, true, true, true, true, true, true, true,
                                      true, false));
}

// Many clients at once, as the thread pool serves them: the state stays
// whole and listeners run one at a time.
TEST_F(FakeServerTest, ConcurrentChangesKeepTheStateConsistent) {
  ASSERT_EQ(call("POST", "/api/nodes/harbor/n3/createingress").status, 200);
  std::atomic<int> inside = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> heard = 0;
  server.addChangeListener([&](const lab::Change&) {
    if (inside.fetch_add(1) != 0) {
      overlaps.fetch_add(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    inside.fetch_sub(1);
    heard.fetch_add(1);
  });
  constexpr int kClients = 24;
  std::vector<std::thread> threads;
  std::atomic<int> created = 0;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([this, i, &created] {
      http::Request request;
      request.method = "POST";
      request.url = server.baseUrl() + "/api/extclients/harbor/n3";
      request.headers = {{"Authorization", std::string("Bearer ") + kKey},
                         {"Content-Type", "application/json"}};
      request.body = fmt::format(R"({{"clientid":"c{}"}})", i);
      const auto response = http::perform(request);
      if (response && response->status == 200) {
        created.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(created.load(), kClients);
  EXPECT_EQ(heard.load(), kClients);
  EXPECT_EQ(overlaps.load(), 0);
  std::set<std::string> addresses;
  const auto state = server.snapshot();
  for (const auto& client : state.extClients()) {
    addresses.insert(client.Address);
  }
  EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kClients));
}

}  // namespace
}  // namespace mw::labtest
