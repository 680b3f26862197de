// The mesh addresses of a network's nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "meshward/addresses.hpp"
#include "wire_capture.hpp"

namespace mw::apitest {
namespace {

std::vector<std::string> texts(const std::vector<meshward::IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    out.push_back(a.toString());
  }
  return out;
}

// Each row puts a single node on the server and checks both the addresses returned and the exact
// log. The log matters because a bad address is only reported there: the call itself still
// succeeds.
TEST_F(ApiTest, WireGuardIpsParsesGoodBareAndEmptyAddresses) {
  struct Row {
    std::string address;
    std::string address6;
    std::vector<std::string> found;
    std::vector<Record> errors;  // ERROR records between the INFO lines
  };
  const std::vector<Row> rows = {
      {"10.101.0.5/16", "", {"10.101.0.5"}, {}},
      {"10.101.0.6/16", "fd00::6/64", {"10.101.0.6", "fd00::6"}, {}},
      {"", "fd00::7/64", {"fd00::7"}, {}},
      {"", "", {}, {}},
      {"10.101.0.5",
       "",
       {},
       {rec("ERROR", "error parsing cidr ",
            {{"node", "10.101.0.5"}, {"err", "invalid CIDR address: 10.101.0.5"}})}},
      {"10.101.0.8/16",
       "fd00::8",
       {"10.101.0.8"},
       {rec("ERROR", "error parsing cidr ",
            {{"node", "fd00::8"}, {"err", "invalid CIDR address: fd00::8"}})}},
      {"10.101.0.300/16",
       "fd00::9/64",
       {"fd00::9"},
       {rec("ERROR", "error parsing cidr ",
            {{"node", "10.101.0.300/16"}, {"err", "invalid CIDR address: 10.101.0.300/16"}})}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address + " | " + row.address6);
    // A network without ranges keeps the node's addresses exactly as given.
    server.withState([&row](lab::MeshState& st) {
      // Starts from an empty state, since the previous row left a network, a host and a node with
      // the same ids.
      st = lab::MeshState{};
      static_cast<void>(st.addNetwork({"bare", "", ""}));
      models::ApiHost host;
      host.ID = "h";
      static_cast<void>(st.addHost(host));
      models::ApiNode node;
      node.ID = "n";
      node.HostID = "h";
      node.Network = "bare";
      node.Address = row.address;
      node.Address6 = row.address6;
      static_cast<void>(st.addNode(node));
    });
    // Drops the previous row's records, because the log is compared as a whole below.
    logs.clear();

    const auto addresses = meshward::GetWireGuardIPs("bare");

    ASSERT_TRUE(addresses.has_value()) << addresses.error().text;
    EXPECT_EQ(texts(*addresses), row.found);
    std::vector<Record> expected = {rec("INFO", "checking node ", {{"node", "n"}}),
                                    rec("INFO", "node", {{"Address", row.address}})};
    // An IPv4 error comes right after its "Address" line, an IPv6 one after "Address6".
    const bool v4Error =
        !row.errors.empty() && row.errors[0].attrs["node"].get<std::string>() == row.address;
    if (v4Error) {
      expected.push_back(row.errors[0]);
    }
    expected.push_back(rec("INFO", "node", {{"Address6", row.address6}}));
    if (!row.errors.empty() && !v4Error) {
      expected.push_back(row.errors[0]);
    }
    EXPECT_EQ(logs.records(), expected);
  }
}

TEST_F(ApiTest, WireGuardIpsKeepsServerOrderAndSkipsOtherNetworks) {
  server.withState(seedMesh);
  // A server that also lists another network's node under this route.
  auto nodes = *server.snapshot().networkNodes("harbor");
  // Puts n2 of harbor4 second, between n1 and n3, so that skipping it can be told from stopping at
  // it.
  nodes.insert(nodes.begin() + 1, *server.snapshot().node("harbor4", "n2"));
  server.addHook({.method = "GET",
                  .route = "/api/nodes/harbor",
                  .status = 200,
                  .body = *models::encode(nodes)});

  const auto addresses = meshward::GetWireGuardIPs("harbor");

  ASSERT_TRUE(addresses.has_value()) << addresses.error().text;
  // The order is that of the nodes, with IPv4 before IPv6 for each. n2 contributes nothing, and n3
  // still follows n1.
  EXPECT_THAT(texts(*addresses),
              ::testing::ElementsAre("10.101.0.1", "fd00::1", "10.101.0.2", "fd00::2", "10.101.0.3",
                                     "fd00::3", "10.101.0.4", "fd00::4"));
  const auto records = logs.records();
  // n1: three lines; n2 (harbor4): only "checking node ".
  ASSERT_GE(records.size(), 5U);
  EXPECT_EQ(records[3], rec("INFO", "checking node ", {{"node", "n2"}}));
  EXPECT_EQ(records[4], rec("INFO", "checking node ", {{"node", "n3"}}));
  // Four harbor nodes, n1, n3, n4 and n6, log three lines each, and n2 logs one: 13 in all.
  EXPECT_EQ(records.size(), 3U * 4U + 1U);

  const auto request = server.requests().front();
  EXPECT_EQ(request.method + " " + request.path, "GET /api/nodes/harbor");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The two bytes are the quotes of an empty JSON string; a request without a body would not have
  // them.
  EXPECT_EQ(request.contentLength, 2U);
}

// Uses a raw capture because the substitute server reports only the length of a GET's body, not
// its bytes. The call's result is dropped, as only the request counts here.
TEST(WireGuardIps, SendsTheEmptyTextAsBody) {
  const LogRecorder logs;
  WireCapture wire;
  meshward::SetCxt(wire.baseUrl(), "k");
  static_cast<void>(meshward::GetWireGuardIPs("harbor"));
  // Resets the settings before the first ASSERT, which would leave the test early and keep them
  // pointing at the capture.
  meshward::SetCxt("", "");
  const auto requests = wire.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].requestLine, "GET /api/nodes/harbor HTTP/1.1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "\"\"");
}

// The rows depend on their order: the second stops the server for good, so a row that needs an
// answer has to come before it. The first needs no setup, because nothing has been seeded and
// harbor is unknown.
TEST_F(ApiTest, WireGuardIpsFailsWhenTheNodesCannotBeFetched) {
  const struct {
    std::string name;
    std::function<void()> setup;
  } rows[] = {
      {"unknown network (404)", [] {}},
      {"server unreachable", [this] { server.stop(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup();
    logs.clear();
    const auto addresses = meshward::GetWireGuardIPs("harbor");
    ASSERT_FALSE(addresses.has_value());
    // Both causes return the same fixed text; what went wrong shows only in the single ERROR
    // record.
    EXPECT_EQ(addresses.error().text, "failled to retrieve network nodes");
    ASSERT_EQ(logs.records().size(), 1U);
    EXPECT_EQ(logs.records()[0].level, "ERROR");
  }
}

}  // namespace
}  // namespace mw::apitest
