// Droplets by name and tag, and the public-address rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/droplet.hpp"
#include "cloud_fixture.hpp"

namespace mw::cloud {
namespace {

using Json = nlohmann::json;

using DropletTest = CloudTest;

TEST_F(DropletTest, NameFindsTheFirstTaggedDropletWithExactlyThatName) {
  const std::vector<std::pair<std::string, std::string>> privateThenPublic = {
      {"private", "10.10.0.5"}, {"public", "127.0.0.9"}};
  cloud_.addDroplet(lab::makeDroplet(1, "server", {"other"}, {{"public", "127.0.1.1"}}));
  cloud_.addDroplet(lab::makeDroplet(2, "Server", {"mesh"}, {{"public", "127.0.1.2"}}));
  cloud_.addDroplet(lab::makeDroplet(3, "extclient", {"web", "mesh"}, privateThenPublic));
  cloud_.addDroplet(lab::makeDroplet(4, "extclient", {"mesh"}, {{"public", "127.0.1.4"}}));
  cloud_.addDroplet(lab::makeDroplet(5, "server ", {"mesh"}, {{"public", "127.0.1.5"}}));
  cloud_.addDroplet(lab::makeDroplet(6, "relay", {"team a&b"}, {{"public", "127.0.1.6"}}));

  struct Case {
    const char* why;
    std::string name;
    std::string tag;
    std::int64_t id;  // 0: not found
  };
  const std::vector<Case> cases = {
      {"first of two with the name", "extclient", "mesh", 3},
      {"case matters", "Server", "mesh", 2},
      {"no exact match: untagged, other case, trailing blank", "server", "mesh", 0},
      {"only droplets with the tag count", "server", "other", 1},
      {"the name exists only under another tag", "extclient", "other", 0},
      {"a tag that needs escaping in the query", "relay", "team a&b", 6},
      {"prefix is no match", "extclien", "mesh", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto droplet = Name(c.name, c.tag, kToken);
    if (c.id == 0) {
      ASSERT_FALSE(droplet.has_value()) << "found " << droplet->ID;
      EXPECT_EQ(droplet.error().text, "droplet not found");
    } else {
      ASSERT_TRUE(droplet.has_value()) << droplet.error().text;
      EXPECT_EQ(droplet->ID, c.id);
      EXPECT_EQ(droplet->Name, c.name);
      EXPECT_EQ(droplet->Raw.at("id"), c.id);
    }
  }

  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v2/droplets");
  EXPECT_EQ(requests[0].param("tag_name"), "mesh");
  EXPECT_EQ(requests[0].param("page"), "1");
  EXPECT_EQ(requests[0].param("per_page"), "200");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(requests[5].param("tag_name"), "team a&b");
}

TEST_F(DropletTest, OnlyTheFirstPageOf200IsSearched) {
  for (int i = 1; i <= 200; ++i) {
    cloud_.addDroplet(lab::makeDroplet(i, "node-" + std::to_string(i), {"mesh"}, {}));
  }
  cloud_.addDroplet(lab::makeDroplet(201, "extclient", {"mesh"}, {{"public", "127.0.0.2"}}));

  const auto last = Name("node-200", "mesh", kToken);
  ASSERT_TRUE(last.has_value()) << last.error().text;
  EXPECT_EQ(last->ID, 200);
  const auto beyond = Name("extclient", "mesh", kToken);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text, "droplet not found");
  EXPECT_EQ(cloud_.requests().size(), 2U);  // no second page asked for
}

TEST_F(DropletTest, PublicAddressIsTheFirstPublicV4Entry) {
  cloud_.addDroplet(lab::makeDroplet(
      7, "server", {"mesh"},
      {{"private", "10.10.0.7"}, {"public", "127.0.0.7"}, {"public", "127.0.0.8"}}));
  const auto served = Name("server", "mesh", kToken);
  ASSERT_TRUE(served.has_value()) << served.error().text;
  const auto address = PublicIPv4(*served);
  ASSERT_TRUE(address.has_value()) << address.error().text;
  EXPECT_EQ(*address, "127.0.0.7");

  struct Case {
    const char* why;
    Json networks;  // null: no "networks" member at all
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"private entries only", {{"v4", {{{"type", "private"}, {"ip_address", "10.0.0.1"}}}}}, ""},
      {"empty v4 list", {{"v4", Json::array()}, {"v6", Json::array()}}, ""},
      {"no v4 list", Json::object(), ""},
      {"type compared exactly", {{"v4", {{{"type", "Public"}, {"ip_address", "10.0.0.2"}}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto droplet = decodeDroplet({{"id", 1}, {"name", "x"}, {"networks", c.networks}});
    ASSERT_TRUE(droplet.has_value());
    const auto found = PublicIPv4(*droplet);
    ASSERT_TRUE(found.has_value()) << found.error().text;
    EXPECT_EQ(*found, c.expected);
  }
}

TEST_F(DropletTest, RecordWithoutNetworksHasNoAddress) {
  Json bare = lab::makeDroplet(8, "extclient", {"mesh"}, {});
  bare.erase("networks");
  cloud_.addDroplet(bare);
  const auto droplet = Name("extclient", "mesh", kToken);
  ASSERT_TRUE(droplet.has_value()) << droplet.error().text;
  EXPECT_FALSE(droplet->Networks.has_value());
  const auto address = PublicIPv4(*droplet);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().text, "no networks have been defined");

  const auto nullNetworks = decodeDroplet({{"name", "x"}, {"networks", nullptr}});
  ASSERT_TRUE(nullNetworks.has_value());
  EXPECT_EQ(PublicIPv4(*nullNetworks).error().text, "no networks have been defined");
}

TEST_F(DropletTest, FailedRequestGivesTheClientErrorUnchanged) {
  cloud_.addDroplet(lab::makeDroplet(1, "server", {"mesh"}, {{"public", "127.0.0.2"}}));
  const std::string url = cloud_.url() + "/v2/droplets?tag_name=mesh&page=1&per_page=200";
  struct Case {
    const char* why;
    int failStatus;  // 0: none
    std::string token;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong token", 0, "wrong", "GET " + url + ": 401 Unable to authenticate you"},
      {"rate limited", 429, kToken, "GET " + url + ": 429 API Rate limit exceeded."},
      {"server error", 500, kToken,
       "GET " + url + ": 500 Server was unable to give you a response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.failStatus != 0) {
      cloud_.failNext(c.failStatus);
    }
    const auto droplet = Name("server", "mesh", c.token);
    ASSERT_FALSE(droplet.has_value());
    EXPECT_EQ(droplet.error().text, c.expected);
  }
  // And the same call works again once the API does.
  EXPECT_TRUE(Name("server", "mesh", kToken).has_value());

  cloud_.stop();
  const auto unreachable = Name("server", "mesh", kToken);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_THAT(unreachable.error().text, testing::StartsWith("GET \"" + url + "\": "));
}

}  // namespace
}  // namespace mw::cloud
