/*
 * Checks the search for the next free address and the scenario that moves the server node to it.
 * Tables feed getNextIP a current address, the taken ones and a network, then compare the result
 * and the last log message. The fixture tests run peerupdatetest against a test server and
 * scripted command answers: a run picks an address, sends it with a PUT, then looks for it on the
 * server host and the peers. Answers are scripted before the run, so for a success they must
 * already name the address the search will choose.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/peer_update.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;

// These constants both register the scripted answers and check which commands ran, so a change to
// the command text has to be made here too.
constexpr const char* kListAllowed = "wg show meshward allowed-ips";
constexpr const char* kShow = "ip a show meshward";

TEST(NextIp, ChoosesTheNextFreeAddress) {
  struct Row {
    std::string current;
    std::set<std::string> excluded;
    std::string network;
    std::string want;
    std::string logged;  // the last message logged
  };
  // None of these 300 addresses is fd00::6, so a long list of taken ones must not keep the search
  // from giving the very next address after fd00::5.
  std::set<std::string> many;
  for (int i = 0; i < 300; ++i) {
    many.insert("fd00::1:" + std::to_string(i));
  }
  // The result keeps the prefix length of the current address. IPv4 wraps at the broadcast
  // address, but IPv6 does not: past the last address of the /64 it fails. A failure returns an
  // empty string, and the last message tells unparsable input, no next address and a full range
  // apart.
  const std::vector<Row> rows = {
      {"10.0.0.3/24", {"10.0.0.3"}, "harbor", "10.0.0.4/24", "getting free ip"},
      {"10.0.0.3/24",
       {"10.0.0.3", "10.0.0.4", "10.0.0.5"},
       "harbor",
       "10.0.0.6/24",
       "getting free ip"},
      // The step to the broadcast address wraps to the first usable one plus one.
      {"10.0.0.254/24", {"10.0.0.254"}, "harbor", "10.0.0.2/24", "getting free ip"},
      {"10.0.0.253/24", {"10.0.0.253"}, "harbor", "10.0.0.254/24", "getting free ip"},
      {"10.0.0.254/24", {"10.0.0.254", "10.0.0.2"}, "harbor", "10.0.0.3/24", "getting free ip"},
      // Every address of a small range taken: the search comes back to a tested address.
      {"10.0.0.1/30", {"10.0.0.1", "10.0.0.2"}, "harbor", "", "no free IPv4 ips"},
      {"10.0.0.0/31", {}, "harbor", "", "NextIP"},
      {"10.0.0.7/32", {}, "harbor", "", "NextIP"},
      // The server on the broadcast address has no next one.
      {"10.0.0.255/24", {"10.0.0.255"}, "harbor", "", "NextIP"},
      {"10.0.0.3", {}, "harbor", "", "failed to parse cidr"},
      // An IPv4 address in the IPv6 network wraps too, and never gets the broadcast address.
      {"10.0.0.254/24", {"10.0.0.254"}, "harborv6", "10.0.0.2/24", "getting free ip"},
      {"fd00::5/64", {"fd00::5", "fd00::6"}, "harborv6", "fd00::7/64", "getting free ip"},
      {"fd00::5/64", many, "harborv6", "fd00::6/64", "getting free ip"},
      {"fd00::ffff:ffff:ffff:ffff/64", {}, "harborv6", "", "NextIP"},
      {"fd00::ffff:ffff:ffff:fffe/64", {"fd00::ffff:ffff:ffff:ffff"}, "harborv6", "", "NextIP"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.current);
    // A new capture for each row keeps records.back() from showing a message of an earlier row.
    test::LogCapture capture;
    EXPECT_EQ(getNextIP(row.current, row.excluded, row.network), row.want);
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["msg"], row.logged);
    if (row.logged == "no free IPv4 ips") {
      EXPECT_EQ(records.back()["level"], "ERROR");
    }
    if (row.logged == "NextIP") {
      // Both families: a next address that cannot be computed ends the test.
      EXPECT_EQ(records.back()["level"], "ERROR");
      EXPECT_TRUE(records.back().contains("err"));
    }
  }
}

TEST(NextIp, RefusesOnlyWhenTheRangeHasNoFreeAddress) {
  struct Row {
    std::string name;
    std::string current;
    std::set<std::string> excluded;
    std::string want;
    std::string logged;
  };
  // 254 nodes in a /16 leave plenty of room.
  std::set<std::string> busy16;
  for (int i = 1; i <= 254; ++i) {
    busy16.insert("10.101.0." + std::to_string(i));
  }
  // Every usable address of a /24 but one, then all of them.
  std::set<std::string> all24;
  for (int i = 1; i <= 254; ++i) {
    all24.insert("10.0.1." + std::to_string(i));
  }
  std::set<std::string> allBut24 = all24;
  allBut24.erase("10.0.1.77");
  // Only the first usable address is free, and the server sits before the
  // broadcast address: counting round the range, it is the next one.
  std::set<std::string> allButFirst = all24;
  allButFirst.erase("10.0.1.1");
  const std::vector<Row> rows = {
      {"254 nodes in a /16", "10.101.0.3/16", busy16, "10.101.0.255/16", "getting free ip"},
      {"one free address left in a /24", "10.0.1.3/24", allBut24, "10.0.1.77/24",
       "getting free ip"},
      {"a full /24", "10.0.1.3/24", all24, "", "no free IPv4 ips"},
      {"only the address after the server's, round the range", "10.0.1.254/24", allButFirst,
       "10.0.1.1/24", "getting free ip"},
      {"the same in a /30", "10.0.1.2/30", {"10.0.1.2"}, "10.0.1.1/30", "getting free ip"},
      {"a full /30", "10.0.1.2/30", {"10.0.1.1", "10.0.1.2"}, "", "no free IPv4 ips"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture capture;
    EXPECT_EQ(getNextIP(row.current, row.excluded, "harbor"), row.want);
    const auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()["msg"], row.logged);
  }
}

class PeerUpdateTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    serverNode = addMachine("server", "198.18.0.3", "10.101.0.3/16");
    addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
    addMachine("beta", "198.18.0.2", "10.101.0.2/16");
    addMachine("relayed", "198.18.0.5", "10.101.0.5/16", "", "harbor", true);
    runner.on(
        "198.18.0.3", kShow,
        std::string(
            "4: meshward: <POINTOPOINT,NOARP,UP>\n    inet 10.101.0.4/16 scope global meshward\n"));
    runner.on("198.18.0.1", kListAllowed, std::string("pub1\t10.101.0.4/32\n"));
    runner.on("198.18.0.2", kListAllowed,
              std::string("pub1\t10.101.0.4/32 10.0.3.0/24\npub2\t10.101.0.1/32\n"));
  }
  std::string serverNode;
};

TEST_F(PeerUpdateTest, MovesTheServerNodeAndChecksEveryPeer) {
  EXPECT_TRUE(peerupdatetest(config, *context));
  EXPECT_EQ(nodeOnServer("harbor", serverNode).Address, "10.101.0.4/16");
  EXPECT_THAT(sleeper.slept(), ElementsAre(std::chrono::seconds(5), std::chrono::seconds(30)));
  // The lambda is called at once, so puts is the finished list. A search with rfind from position
  // 0 can match only at the start of the line, which makes it a prefix test.
  const auto puts = [&] {
    std::vector<std::string> lines;
    for (const auto& line : requestLines()) {
      if (line.rfind("PUT", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }();
  EXPECT_THAT(puts, ElementsAre("PUT /api/nodes/harbor/" + serverNode));
  // The relayed node and the server host are never examined as peers.
  EXPECT_TRUE(runner.commandsOn("198.18.0.5").empty());
  EXPECT_THAT(runner.commandsOn("198.18.0.3"), ElementsAre(kShow));
  EXPECT_THAT(messages(),
              ElementsAre("getting server", "updating wg ip on server", "getting free ip",
                          "updating wg address of server to 10.101.0.4/16",
                          "checking that server received the update",
                          "checking that alpha @ 198.18.0.1 received the update",
                          "checking that beta @ 198.18.0.2 received the update",
                          "all wardagents received the update"));
  std::vector<nlohmann::ordered_json> debugging;
  for (const auto& record : logged("debugging")) {
    if (record.contains("exclued ips ")) {
      debugging.push_back(record);
    }
  }
  ASSERT_EQ(debugging.size(), 1U);
  EXPECT_EQ(debugging[0]["level"], "DEBUG");
  EXPECT_EQ(debugging[0]["exclued ips "],
            nlohmann::ordered_json::parse(
                R"({"10.101.0.1":true,"10.101.0.2":true,"10.101.0.3":true,"10.101.0.5":true})"));
}

TEST_F(PeerUpdateTest, LongerAddressesDoNotCountAsTheNewOne) {
  runner.on("198.18.0.1", kListAllowed, std::string("pub1\t10.101.0.40/32\n"));
  runner.on("198.18.0.2", kListAllowed, std::string("pub1\t110.101.0.4/32,10.101.0.44/32\n"));
  EXPECT_FALSE(peerupdatetest(config, *context));
  const auto failed = logged("node did not receive the update");
  ASSERT_EQ(failed.size(), 2U);
  EXPECT_EQ(failed[0]["machine"], "alpha");
  EXPECT_EQ(failed[0]["ouput"], "pub1\t10.101.0.40/32\n");
  const auto all = messages();
  // The failed machines are named after the closing message, one per record. Comparing the whole
  // tail also shows that nothing else is logged after them.
  const auto closing = std::find(all.begin(), all.end(), "not all machines were updated");
  ASSERT_NE(closing, all.end());
  EXPECT_EQ(std::vector<std::string>(closing + 1, all.end()),
            (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(PeerUpdateTest, ServerChecks) {
  struct Row {
    test::ScriptedRunner::Answer answer;
    std::string message;
  };
  const std::vector<Row> rows = {
      {std::string("inet 10.101.0.40/16 scope global meshward\n"),
       "server did not receive the update"},
      {std::string("inet 10.101.0.4/24 scope global meshward\n"),
       "server did not receive the update"},
      {std::string(), "server did not receive the update"},
      {std::unexpected(Error{"error connecting to host 198.18.0.3 refused"}), "ssh connect err"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    // Assigning directly would build the new capture while the old one still exists; reset ends
    // the old one first.
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    server.withState([&](lab::MeshState& state) {
      auto node = *state.node("harbor", serverNode);
      node.Address = "10.101.0.3/16";
      return state.updateNode("harbor", serverNode, node);
    });
    runner.on("198.18.0.3", kShow, row.answer);
    // The scenario can fill in Key in the caller's configuration, so each row works on its own
    // copy.
    config::Config fresh = config;
    EXPECT_FALSE(peerupdatetest(fresh, *context));
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["machine"], "server");
    if (row.message == "ssh connect err") {
      EXPECT_EQ(records[0]["cmd"], "ssh 198.18.0.3 ip -a show meshward");
    }
    // The peers are asked all the same: whether they show the change tells
    // the moved host's fault from the server's.
    EXPECT_FALSE(logged("checking that alpha @ 198.18.0.1 received the update").empty());
  }
}

TEST_F(PeerUpdateTest, PeerSshFailureIsListedAndTheRestChecked) {
  // An unreachable peer counts as not updated, but beta is still asked. As alpha is the only
  // failure, its name is the last message.
  runner.on("198.18.0.1", kListAllowed, std::unexpected(Error{"boom"}));
  EXPECT_FALSE(peerupdatetest(config, *context));
  const auto records = logged("ssh connect err");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["cmd"], "ssh 198.18.0.1 wg show meshward allowed-ips ");
  EXPECT_EQ(records[0]["err"], "boom");
  EXPECT_THAT(runner.commandsOn("198.18.0.2"), ElementsAre(kListAllowed));
  EXPECT_EQ(messages().back(), "alpha");
}

TEST_F(PeerUpdateTest, AnotherServerHostLeavesTheHostNamedServerAPeer) {
  // alpha moves from 10.101.0.1 to 10.101.0.4; the host called "server" is
  // then a peer like any other and must list the new address.
  config.Server = "alpha";
  runner.on("198.18.0.1", kShow,
            std::string("4: meshward: <POINTOPOINT,NOARP,UP>\n    inet 10.101.0.4/16 scope "
                        "global meshward\n"));
  runner.on("198.18.0.3", kListAllowed, std::string("pub2\t10.101.0.2/32\n"));

  EXPECT_FALSE(peerupdatetest(config, *context));
  EXPECT_EQ(nodeOnServer("harbor", serverNode).Address, "10.101.0.3/16");
  EXPECT_THAT(runner.commandsOn("198.18.0.1"), ElementsAre(kShow));
  EXPECT_THAT(runner.commandsOn("198.18.0.3"), ElementsAre(kListAllowed));
  const auto failed = logged("node did not receive the update");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0]["machine"], "server");

  runner.on("198.18.0.3", kListAllowed, std::string("pub2\t10.101.0.4/32\n"));
  runner.on("198.18.0.1", kShow, std::string("inet 10.101.0.6/16 scope global meshward\n"));
  runner.on("198.18.0.2", kListAllowed, std::string("pub1\t10.101.0.6/32\n"));
  runner.on("198.18.0.3", kListAllowed, std::string("pub2\t10.101.0.6/32\n"));
  // alpha now holds 10.101.0.4; the next free address is 10.101.0.6.
  EXPECT_TRUE(peerupdatetest(config, *context));
}

TEST_F(PeerUpdateTest, RefusedAddressChangeEndsTheTestWithoutWaiting) {
  // The route pattern covers the server's node, so its PUT gets a 500 and the stored address
  // stays. The run must end there, with no waits and no commands on the hosts.
  server.addHook({.method = "PUT", .route = "/api/nodes/harbor/.*", .status = 500, .body = "no"});
  EXPECT_FALSE(peerupdatetest(config, *context));
  const auto records = logged("the server refused the new address");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["test"], "peerupdate");
  EXPECT_EQ(records[0]["machine"], "server");
  EXPECT_EQ(messages().back(), "the server refused the new address");
  EXPECT_TRUE(sleeper.slept().empty());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(nodeOnServer("harbor", serverNode).Address, "10.101.0.3/16");
}

TEST_F(PeerUpdateTest, MissingServerChangesNothing) {
  config.Server = "srv1";
  EXPECT_FALSE(peerupdatetest(config, *context));
  const auto records = logged("did not find server");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["test"], "peerupdate");
  for (const auto& line : requestLines()) {
    // Here npos means that the line does not start with PUT; requests that only read are allowed.
    EXPECT_EQ(line.rfind("PUT", 0), std::string::npos) << line;
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(PeerUpdateTest, MissingKeyIsReadFromHomeOrFails) {
  const char* saved = std::getenv("HOME");
  // A later setenv may invalidate the pointer from getenv, so the value is copied first.
  const std::string savedHome = saved != nullptr ? saved : "";
  ::setenv("HOME", tmp.path().c_str(), 1);
  // An empty Key sends the scenario to HOME, now the test's own directory with no key in it yet.
  // The run must stop before its first request.
  config.Key.clear();
  EXPECT_FALSE(peerupdatetest(config, *context));
  const auto records = logged("invalid configuration, ssh key not set");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["test"], "peerupdate");
  EXPECT_TRUE(requestLines().empty());

  // With the file in place the same call succeeds, and the text lands unchanged in the caller's
  // config, line break included.
  tmp.write(".ssh/id_ed25519", "key from home\n");
  EXPECT_TRUE(peerupdatetest(config, *context));
  EXPECT_EQ(config.Key, "key from home\n");
  ::setenv("HOME", savedHome.c_str(), 1);
}

TEST_F(PeerUpdateTest, Ipv6NetworkMovesTheIpv6Address) {
  addNetwork("harborv6", "10.106.0.0/16", "fd00:106::/64");
  config.Network = "harborv6";
  const std::string node =
      addMachine("server", "198.18.1.3", "10.106.0.3/16", "fd00:106::3/64", "harborv6");
  addMachine("alpha", "198.18.1.1", "10.106.0.1/16", "fd00:106::4/64", "harborv6");
  // With ::3 on the server and ::4 on alpha, the next free address is fd00:106::5. The server
  // shows it with /64 and the peer lists it as /128; both count.
  runner.on("198.18.1.3", kShow, std::string("inet6 fd00:106::5/64 scope global\n"));
  runner.on("198.18.1.1", kListAllowed, std::string("pub\tfd00:106::5/128\n"));
  EXPECT_TRUE(peerupdatetest(config, *context));
  const auto stored = nodeOnServer("harborv6", node);
  EXPECT_EQ(stored.Address6, "fd00:106::5/64");
  EXPECT_EQ(stored.Address, "10.106.0.3/16");
}

TEST_F(PeerUpdateTest, UnparsableAddressesAreWarnedAndShareOnePlaceholder) {
  // Without a prefix length this address does not parse as a CIDR. That gives one warning and does
  // not end the run, which still passes.
  addMachine("odd", "198.18.0.8", "10.101.0.8", "", "harbor");
  runner.on("198.18.0.8", kListAllowed, std::string("pub\t10.101.0.4/32\n"));
  EXPECT_TRUE(peerupdatetest(config, *context));
  const auto warning = logged("10.101.0.8 is not a cidr");
  ASSERT_EQ(warning.size(), 1U);
  EXPECT_EQ(warning[0]["level"], "WARN");
}

}  // namespace
}  // namespace mw::scenarios
