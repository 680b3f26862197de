/*
 * Pins down how the records map to JSON, by decoding literal texts, encoding records and comparing
 * the results. The full samples at the top are compared byte for byte after a round trip, and the
 * host sample also serves the tests on single fields. The remaining tests cover what those samples
 * cannot show: omitted members, null against empty lists, key matching, refused input, request
 * bodies and the base64 helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/codec.hpp"

namespace mw::models {
namespace {

// A host as the server sends it, every member present.
constexpr const char* kHostJson =
    R"({"id":"host-1","verbosity":1,"firewallinuse":"nftables","version":"v0.9.1","name":"egress","os":"linux","debug":false,"isstatic":true,"listenport":51821,"wg_public_listen_port":51822,"mtu":1420,"interfaces":[{"name":"eth0","address":{"IP":"198.18.0.5","Mask":"//8AAA=="},"addressString":"198.18.0.5/16"},{"name":"none","address":{"IP":"","Mask":null},"addressString":""}],"defaultinterface":"eth0","endpointip":"198.18.0.5","publickey":"q1Yl0dVyz6n1bYwrDcuq8C8cZAfBk5M+XzRO7Cd4uUs=","macaddress":"02:42:ac:11:00:02","nodes":["node-1","node-2"],"isdefault":true,"isrelayed":false,"relayed_by":"","isrelay":true,"relay_hosts":["host-2"],"nat_type":"public"})";

// A node as the server sends it, every member present.
constexpr const char* kNodeJson =
    R"({"id":"node-1","hostid":"host-1","address":"10.101.0.5/16","address6":"fd00::5/64","localaddress":"198.18.0.5/16","allowedips":["10.0.3.0/24"],"persistentkeepalive":20,"lastmodified":1700000000,"expdatetime":253370768400,"lastcheckin":1700000100,"lastpeerupdate":1700000050,"network":"harbor","networkrange":"10.101.0.0/16","networkrange6":"fd00::/64","isrelayed":false,"isrelay":true,"relayedby":"","relaynodes":["node-2"],"isegressgateway":true,"isingressgateway":false,"egressgatewayranges":["10.0.3.0/24"],"egressgatewaynatenabled":true,"failovernode":"","dnson":true,"ingressdns":"","server":"meshward","internetgateway":"","connected":true,"pendingdelete":false,"defaultacl":"yes","failover":false})";

// Holds a null list and a map with empty objects as values; both have to come back unchanged, not
// dropped or turned into [] or null.
constexpr const char* kExtClientJson =
    R"({"clientid":"road-warrior","privatekey":"aGVsbG8=","publickey":"d29ybGQ=","network":"harbor","dns":"","address":"10.101.0.200","address6":"","extraallowedips":null,"ingressgatewayid":"node-3","ingressgatewayendpoint":"198.18.0.7:51821","lastmodified":1700000000,"enabled":true,"ownerid":"admin","deniednodeacls":{"node-1":{},"node-2":{}}})";

// Its keys mix several styles of case, so the encoder must write each one exactly as spelled here.
constexpr const char* kServerJson =
    R"({"CoreDNSAddr":"10.0.0.1","API":"api.example.test","APIPort":"443","DNSMode":"off","Version":"v0.9.1","MQPort":"8883","MQUserName":"user","MQPassword":"pw","Server":"meshward","Broker":"broker.example.test","Is_EE":true,"StunPort":3478,"StunList":[{"domain":"stun.example.test","port":3478}],"TrafficKey":"AAECAw==","TurnDomain":"turn.example.test","TurnPort":3479,"UseTurn":false})";

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns a string.
template <typename T>
std::string roundTrip(const std::string& text) {
  auto decoded = decode<T>(text);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().text);
  auto encoded = encode(*decoded);
  EXPECT_TRUE(encoded.has_value());
  return *encoded;
}

// Compares text, not parsed JSON, so member order, spacing and nulls count too. A new member that
// is written to the output needs its place in the sample as well.
TEST(Records, DecodeThenEncodeReproducesServerJson) {
  EXPECT_EQ(roundTrip<ApiHost>(kHostJson), kHostJson);
  EXPECT_EQ(roundTrip<ApiNode>(kNodeJson), kNodeJson);
  EXPECT_EQ(roundTrip<ExtClient>(kExtClientJson), kExtClientJson);
  EXPECT_EQ(roundTrip<ServerConfig>(kServerJson), kServerJson);
}

TEST(Records, DecodedHostCarriesEveryField) {
  const auto host = decode<ApiHost>(kHostJson);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->ID, "host-1");
  EXPECT_EQ(host->Name, "egress");
  EXPECT_EQ(host->EndpointIP, "198.18.0.5");
  // The ASSERTs on presence and size guard the indexing that follows.
  ASSERT_TRUE(host->Interfaces.has_value());
  ASSERT_EQ(host->Interfaces->size(), 2U);
  EXPECT_EQ((*host->Interfaces)[0].Address.IP, "198.18.0.5");
  EXPECT_EQ((*host->Interfaces)[0].Address.Mask, (std::vector<std::uint8_t>{255, 255, 0, 0}));
  // A null mask stays absent instead of becoming an empty byte list. The same interface has an
  // empty IP, which decodes without error.
  EXPECT_FALSE((*host->Interfaces)[1].Address.Mask.has_value());
  EXPECT_EQ(host->RelayedHosts, (std::vector<std::string>{"host-2"}));
}

// Changes one field and expects every other byte to stay as it was, so a host can be read, altered
// and sent back without losing anything.
TEST(Records, ChangedVerbosityIsTheOnlyDifference) {
  auto host = decode<ApiHost>(kHostJson);
  ASSERT_TRUE(host.has_value());
  host->Verbosity = 4;
  std::string want = kHostJson;
  // 13 is the length of the text "verbosity":1 with its quotes. Were it missing from the sample,
  // replace would throw on npos instead of passing quietly.
  want.replace(want.find(R"("verbosity":1)"), 13, R"("verbosity":4)");
  EXPECT_EQ(*encode(*host), want);
}

// Only these three members disappear when empty; others, such as the lists, are written with their
// empty or null value.
TEST(Records, NodeOmitsEmptyIdHostIdAndDefaultAcl) {
  ApiNode node;
  node.Network = "harbor";
  const auto json = Json::parse(*encode(node));
  EXPECT_FALSE(json.contains("id"));
  EXPECT_FALSE(json.contains("hostid"));
  EXPECT_FALSE(json.contains("defaultacl"));
  // The full node sample has 31 members, and 31 less the 3 omitted gives 28. A member added to the
  // record changes this count unless it is omitted when empty.
  EXPECT_EQ(json.size(), 28U);  // every other member is present
  EXPECT_TRUE(json["allowedips"].is_null());
  EXPECT_TRUE(json["relaynodes"].is_null());
  EXPECT_TRUE(json["egressgatewayranges"].is_null());
}

// An empty list and a missing one are different values and must stay so through decoding and
// encoding: [] returns as [], null as null.
TEST(Records, EmptyListStaysAnEmptyArray) {
  const auto node = decode<ApiNode>(R"({"allowedips":[],"relaynodes":null})");
  ASSERT_TRUE(node.has_value());
  const auto json = Json::parse(*encode(*node));
  EXPECT_EQ(json["allowedips"], Json::array());
  EXPECT_TRUE(json["relaynodes"].is_null());
}

TEST(Records, DecodingIgnoresCaseAndUnknownMembers) {
  // One text, three rules: iS_ee matches Is_EE by case folding, Extra is skipped along with its
  // nested content, and version fills Version.
  const auto server = decode<ServerConfig>(R"({"iS_ee":true,"Extra":{"a":[1,2]},"version":"v1"})");
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(server->Is_EE);
  EXPECT_EQ(server->Version, "v1");

  // The exact key wins over a key that differs only in case.
  const auto host = decode<ApiHost>(R"({"NAME":"upper","name":"exact","EndPointIP":"1.2.3.4"})");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->Name, "exact");
  // No exact key is present for this one, so the key that differs in case is used.
  EXPECT_EQ(host->EndpointIP, "1.2.3.4");
}

// The document null is valid and gives an empty list or a default record. An empty text, by
// contrast, is an error, as the next test shows.
TEST(Records, NullAndEmptyDocuments) {
  const auto nodes = decode<std::vector<ApiNode>>("null");
  ASSERT_TRUE(nodes.has_value());
  EXPECT_TRUE(nodes->empty());
  const auto node = decode<ApiNode>("null");
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(*node, ApiNode{});
  const auto list = decode<std::vector<ApiHost>>(R"([{"id":"a"},{"id":"b","name":"x"}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[1].Name, "x");
}

TEST(Records, MismatchedDocumentsAreErrors) {
  const std::vector<std::string> bad = {
      R"({"name":5})",          // number for a text
      R"({"verbosity":"4"})",   // text for a number
      R"({"verbosity":1.5})",   // fraction for an integer
      R"({"isrelay":"true"})",  // text for a flag
      R"({"nodes":"a"})",       // text for a list
      R"({"interfaces":[{"address":{"IP":"not-an-ip"}}]})",
      R"({"interfaces":[{"address":{"Mask":"%%%%"}}]})",
      R"([1,2])",        // list for a record
      R"({"name":"x")",  // truncated
      "",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    const auto host = decode<ApiHost>(text);
    // Has to stop the test on failure, since the next line reads error(), which exists only when
    // decoding failed.
    ASSERT_FALSE(host.has_value());
    EXPECT_FALSE(host.error().text.empty());
  }
  EXPECT_FALSE(decode<std::vector<ApiNode>>(R"({"id":"a"})").has_value());
  // 3000000000 is above 2147483647, the largest signed 32-bit value, and must be refused rather
  // than wrapped.
  EXPECT_FALSE(decode<ApiNode>(R"({"persistentkeepalive":3000000000})").has_value());
}

// The records are filled by position, so reordering members of the same type would still compile
// but put values under other keys; the exact texts catch that.
TEST(Records, RequestBodiesEncodeInMemberOrder) {
  EgressGatewayRequest egress{"node-1", "harbor", "yes",
                              std::vector<std::string>{"10.0.3.0/24", "10.0.4.0/24"}};
  EXPECT_EQ(
      *encode(egress),
      R"({"nodeid":"node-1","netid":"harbor","natenabled":"yes","ranges":["10.0.3.0/24","10.0.4.0/24"]})");
  RelayRequest relay{"node-1", "harbor", std::vector<std::string>{"node-2"}};
  EXPECT_EQ(*encode(relay), R"({"nodeid":"node-1","netid":"harbor","relayaddrs":["node-2"]})");
  InetGatewayRequest inet{std::vector<std::string>{"node-9"}};
  EXPECT_EQ(*encode(inet), R"({"inet_node_client_ids":["node-9"]})");
  ExtClientRequest client{"road-warrior"};
  EXPECT_EQ(*encode(client), R"({"clientid":"road-warrior"})");
  // A bare empty string encodes to two quote characters, not to an empty body.
  EXPECT_EQ(*encode(std::string()), R"("")");
  EXPECT_EQ(*encode(EgressGatewayRequest{}),
            R"({"nodeid":"","netid":"","natenabled":"","ranges":null})");
}

TEST(Records, Base64ByteLists) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  // Covers each padding length and both extremes of the bits. In AAE= the letters stand for 0, 0
  // and 4, the bits 000000 000000 000100; the first 16 give the bytes 0 and 1, and the last two
  // are dropped.
  const Case cases[] = {
      {"", {}}, {"AA==", {0}}, {"AAE=", {0, 1}}, {"AAEC", {0, 1, 2}}, {"////", {255, 255, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::base64Decode(c.text), c.bytes);
    EXPECT_EQ(detail::base64Encode(c.bytes), c.text);
  }
  // In turn: a length that is no multiple of four, a lone letter whose 6 bits make no byte, data
  // after padding, and a character outside the alphabet.
  for (const char* bad : {"A", "A===", "AA=A", "AA!="}) {
    SCOPED_TRACE(bad);
    // The helper throws, while decode returns an error for a bad mask, so the exception must not
    // escape from decode.
    EXPECT_THROW((void)detail::base64Decode(bad), DecodeError);
  }
}

}  // namespace
}  // namespace mw::models
