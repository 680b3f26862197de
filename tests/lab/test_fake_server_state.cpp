// The substitute server's state model on its own: seeding, address
// allocation and WireGuard keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_server/keys.hpp"
#include "fake_server/state.hpp"
#include "fake_server_fixture.hpp"

namespace mw::lab {
namespace {

TEST(MeshStateSeed, RefusesSeedsThatDoNotHoldTogether) {
  // The messages are compared whole, so each row also fixes which check speaks first: the first
  // seed lacks both the network and the host, and the network is the one reported.
  const struct {
    std::string seed;
    std::string error;
  } rows[] = {
      {R"({"nodes":[{"id":"n1","hostid":"h1","network":"harbor"}]})",
       R"(node n1: unknown network "harbor")"},
      {R"({"networks":[{"netid":"harbor"}],"nodes":[{"id":"n1","hostid":"h1","network":"harbor"}]})",
       R"(node n1: unknown host "h1")"},
      {R"({"networks":[{"netid":"harbor"}],"hosts":[{"id":"h1"}],
           "nodes":[{"id":"n1","hostid":"h1","network":"harbor"},
                    {"id":"n1","hostid":"h1","network":"harbor"}]})",
       "node n1 already exists"},
      {R"({"networks":[{"netid":"harbor","addressrange":"10.101.0.0"}]})",
       "network harbor: invalid CIDR address: 10.101.0.0"},
      {R"({"networks":[{"netid":"harbor","addressrange":"fd00::/64"}]})",
       "network harbor: fd00::/64 is not an IPv4 range"},
      {R"({"networks":[{"netid":"harbor"},{"netid":"harbor"}]})", "network harbor already exists"},
      {R"({"hosts":[{"id":""}]})", "a host needs an ID"},
      {R"({"hosts":[{"id":"h1"}],"hostkeys":{"h1":"short"}})",
       "host h1: invalid WireGuard private key"},
      {R"({"networks":{"netid":"harbor"}})", R"(seed: "networks" must be a list)"},
      {R"({"extclients":[{"clientid":"c","network":"nowhere"}]})",
       "seed: client c names unknown network nowhere"},
      {R"([1])", "seed: the document must be a JSON object"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seed);
    const auto state = MeshState::fromJson(row.seed);
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text, row.error);
  }
  // The rest of this message is the JSON library's own wording, so only its beginning is compared.
  const auto broken = MeshState::fromJson("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().text, ::testing::StartsWith("seed: [json.exception.parse_error"));
}

TEST(MeshStateSeed, SavedStateLoadsBackTheSame) {
  // The changes below put an ingress, a client and a relay on top of the seed, so the round trip
  // also covers what requests add to a state. The ingress on n3 comes before the client that is
  // attached to it.
  auto state = MeshState::fromJson(labtest::kSeed);
  ASSERT_TRUE(state.has_value()) << state.error().text;
  ASSERT_TRUE(state->createIngress("harbor", "n3").has_value());
  ASSERT_TRUE(state->createExtClient("harbor", "n3", {"road-warrior"}).has_value());
  ASSERT_TRUE(state->createRelay("harbor", "n1", {"", "", std::vector<std::string>{"n2"}}));

  const auto reloaded = MeshState::fromJson(state->toJson().dump());
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().text;
  EXPECT_EQ(reloaded->networks(), state->networks());
  EXPECT_EQ(reloaded->hosts(), state->hosts());
  EXPECT_EQ(reloaded->nodes(), state->nodes());
  EXPECT_EQ(reloaded->extClients(), state->extClients());
  EXPECT_EQ(reloaded->serverInfo(), state->serverInfo());
  // A key made anew while loading would differ, so equality here shows that the private key itself
  // went through the saved document.
  EXPECT_EQ(reloaded->hostPrivateKey("h3"), state->hostPrivateKey("h3"));
  EXPECT_EQ(reloaded->extClientConfig("harbor", "road-warrior"),
            state->extClientConfig("harbor", "road-warrior"));
}

TEST(MeshStateAddresses, HandsOutFreeAddressesUntilTheRangeIsFull) {
  MeshState state;
  ASSERT_TRUE(state.addNetwork({"tiny", "10.7.0.0/30", "fd07::/126"}));
  models::ApiHost host;
  host.ID = "h";
  ASSERT_TRUE(state.addHost(host));
  models::ApiNode node;
  node.HostID = "h";
  node.Network = "tiny";
  // A node that holds a bare address (no prefix) still blocks it.
  node.Address = "10.7.0.1";
  // The node gives neither an ID nor an IPv6 address, so addNode fills in both; the address it
  // assigns carries the network's prefix length.
  const auto first = state.addNode(node);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->Address6, "fd07::1/126");
  EXPECT_FALSE(first->ID.empty());

  ASSERT_TRUE(state.createIngress("tiny", first->ID));
  const auto client = state.createExtClient("tiny", first->ID, {"c1"});
  ASSERT_TRUE(client.has_value()) << client.error().message;
  EXPECT_EQ(state.extClient("tiny", "c1")->Address, "10.7.0.2");
  EXPECT_EQ(state.extClient("tiny", "c1")->Address6, "fd07::2");

  // 10.7.0.3 is the broadcast address: the IPv4 range is full.
  const auto full = state.createExtClient("tiny", first->ID, {"c2"});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), (ApiError{400, "no free address left in network tiny"}));
  // With the address cleared the node asks for one of each kind. A full IPv4 range refuses a
  // client with 400, but a node is still added with an empty Address. It gets fd07::3, which shows
  // that the refused client c2 did not use up an IPv6 address.
  node.Address.clear();
  const auto second = state.addNode(node);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Address, "");
  EXPECT_EQ(second->Address6, "fd07::3/126");
}

TEST(WireGuardKeys, MatchTheCurve25519TestVector) {
  // The key pair of RFC 7748, section 6.1, in Base64.
  EXPECT_EQ(publicKeyFor("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
            "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");

  const auto a = generateKeyPair();
  const auto b = generateKeyPair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // A key is 32 bytes: Base64 turns the first 30 into 40 characters and the last two into three
  // characters and one "=", 44 in all.
  EXPECT_EQ(a->privateKey.size(), 44U);
  EXPECT_EQ(a->publicKey.size(), 44U);
  EXPECT_NE(a->privateKey, b->privateKey);
  // Deriving the public key again from the private one ties the generator to the function checked
  // against the known vector above.
  EXPECT_EQ(publicKeyFor(a->privateKey), a->publicKey);

  // In turn: an empty key, one that decodes to 31 bytes instead of 32, one without its padding,
  // and one with a character outside the Base64 alphabet. All give the same message, which a
  // seed's bad host key repeats after "host h1: ".
  for (const std::string bad : {"", "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC==",
                                "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",
                                "!wdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="}) {
    SCOPED_TRACE(bad);
    const auto key = publicKeyFor(bad);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text, "invalid WireGuard private key");
  }
}

}  // namespace
}  // namespace mw::lab
