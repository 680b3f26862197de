// Whom a false test points to: the ranking of the evidence, the one
// "suspects" record that ends a failed test, and ping's pair evidence
// through the registry as both front-ends run it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/registry.hpp"
#include "scenarios/suspects.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;

// The record's attributes after msg and TEST, as "key=value".
std::vector<std::string> attributes(const nlohmann::ordered_json& record) {
  // A record without a msg gives an empty list. The order of the record is kept, so the tests that
  // compare this list also pin the order in which attributes are written.
  std::vector<std::string> out;
  bool past = false;
  for (const auto& [key, value] : record.items()) {
    // past is raised only after this check, so msg itself stays out, as does whatever stands
    // before it.
    if (past && key != "TEST") {
      // get throws when a value is not a JSON string, so an attribute logged as a number would
      // fail the calling test here.
      out.push_back(key + "=" + value.get<std::string>());
    }
    past = past || key == "msg";
  }
  return out;
}

// Each row feeds its evidence to a fresh Suspects and compares the whole attribute list, so an
// extra, missing or moved attribute fails the row.
TEST(Suspects, TheRecordRanksTheEvidenceAndSaysWhenNobodyStandsOut) {
  struct Row {
    std::string name;
    std::function<void(Suspects&)> evidence;
    std::vector<std::string> record;
  };
  const std::vector<Row> rows = {
      {"an SSH failure outweighs the pairs, and is counted under the machine's name",
       [](Suspects& s) {
         s.name("198.18.0.1", "alpha");
         s.point("beta", kExchange * 4, "reached by none of its 4 peers");
         s.point("198.18.0.1", kUnreachable, "its SSH call failed: refused");
         s.point("alpha", kExchange, "not reached by 1 of its 4 peers, and does not reach 0");
       },
       {"test=ping", "top=alpha", "reason=its SSH call failed: refused",
        "suspect1=alpha: its SSH call failed: refused",
        "suspect2=beta: reached by none of its 4 peers"}},
      {"two alike",
       [](Suspects& s) {
         // Equal weights leave top at none, yet both machines are still listed with their own
         // reasons.
         s.point("alpha", kExchange, "a");
         s.point("beta", kExchange, "b");
       },
       {"test=ping", "top=none",
        "reason=no single suspect: the evidence points to alpha, beta alike", "suspect1=alpha: a",
        "suspect2=beta: b"}},
      {"the scenario's own words for a spread",
       [](Suspects& s) {
         s.point("alpha", kExchange, "a");
         s.point("beta", kExchange, "b");
         // The text given to spread takes the place of "the evidence points to alpha, beta alike"
         // behind the same "no single suspect: " prefix. The list of suspects stays.
         s.spread("2 failing pairs share no machine");
       },
       {"test=ping", "top=none", "reason=no single suspect: 2 failing pairs share no machine",
        "suspect1=alpha: a", "suspect2=beta: b"}},
      {"the management server is not the machine named server",
       [](Suspects& s) {
         // Both suspects print as "server", so two separate lines are the proof that their
         // evidence was not merged. Only the one from pointServer brings an operation attribute,
         // taken from its first argument.
         s.point("server", kOwnState, "did not take its new mesh address");
         s.pointServer("updatenode", kServerAnswer, "refused updatenode");
       },
       {"test=ping", "top=server", "reason=refused updatenode", "operation=updatenode",
        "suspect1=server: refused updatenode",
        "suspect2=server: did not take its new mesh address"}},
      {"the machine named server has no operation",
       [](Suspects& s) { s.point("server", kOwnState, "did not take its new mesh address"); },
       {"test=ping", "top=server", "reason=did not take its new mesh address",
        "suspect1=server: did not take its new mesh address"}},
      {"no evidence at all",
       [](Suspects&) {},
       {"test=ping", "top=none",
        "reason=no single suspect: no check pointed to a machine or to the server"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row keeps the records of earlier rows out of the count below. The
    // variable may share its name with the namespace, because a name before :: is looked up among
    // namespaces and types only.
    const test::LogCapture log(log::Level::Debug);
    Suspects suspects;
    row.evidence(suspects);
    suspects.log("ping");
    const auto records = log.records("ERROR");
    // ASSERT rather than EXPECT: the lines below index records[0], which must exist.
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["msg"], "suspects");
    EXPECT_EQ(attributes(records[0]), row.record);
  }
}

TEST(Suspects, AtMostFiveAreListed) {
  const test::LogCapture log(log::Level::Debug);
  Suspects suspects;
  for (int i = 1; i <= 7; ++i) {
    // The weights fall from 9 for m1 to 3 for m7, so the ranking has no ties. m5, with weight 5,
    // is the last one listed, and m6 and m7 are cut from the weak end.
    suspects.point("m" + std::to_string(i), 10 - i, "r");
  }
  suspects.log("dataplane");
  const auto records = log.records("ERROR");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["suspect5"], "m5: r");
  EXPECT_FALSE(records[0].contains("suspect6"));
}

constexpr const char* kPass = "10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n";
constexpr const char* kLost = "10 packets transmitted, 0 received, 100% packet loss, time 9012ms\n";

// Three machines, gamma relayed by beta; failing(source, destination)
// decides which pings are lost.
class PingSuspectsTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
    // The returned ID is kept because the relay request names its nodes by ID, so the machines
    // must be added before the relay is made.
    beta = addMachine("beta", "198.18.0.2", "10.101.0.2/16");
    gamma = addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
    server.withState([&](lab::MeshState& state) {
      models::RelayRequest request;
      request.NetID = "harbor";
      request.NodeID = beta;
      request.RelayedNodes = std::vector<std::string>{gamma};
      // EXPECT is needed here: ASSERT leaves with a bare return, which does not compile in a
      // lambda that returns a value.
      EXPECT_TRUE(state.createRelay("harbor", beta, request));
      for (const auto& host : state.hosts()) {
        keys[host.Name] = host.PublicKey;
      }
      return 0;
    });
  }

  // Runs ping as meshward-test and meshward-suite do; the suspects record, if any.
  std::optional<nlohmann::ordered_json> runPing(bool expected) {
    // The verdict is checked here, so a caller states the expected one and then looks only at the
    // record.
    EXPECT_EQ(findScenarioEntry("ping")->verdict(config, *context), expected);
    const auto found = logged("suspects");
    EXPECT_LE(found.size(), 1U);
    if (found.empty()) {
      return std::nullopt;
    }
    return found.back();
  }

  // lost is captured by value because the handler is called later, during runPing, when this
  // parameter is gone. from is a machine's SSH address (198.18.0.x), while to is a mesh address
  // (10.101.0.x).
  void lose(std::function<bool(const std::string& from, const std::string& to)> lost) {
    runner.otherwise([lost, this](const std::string& host, const std::string& command) {
      // This must be answered first, since everything below takes the command for a ping.
      if (command == "wg show meshward allowed-ips") {
        return allowedIps(host);
      }
      const std::string to = command.substr(std::string("ping -c 10 ").size());
      return std::string(lost(host, to.substr(0, to.find(' '))) ? kLost : kPass);
    });
  }

  // What a machine's WireGuard carries to its peers: every other machine's
  // address to its own key, gamma's through beta.
  std::string allowedIps(const std::string& host) {
    // gamma has beta as its only peer, so beta's key carries alpha's address too.
    if (host == "198.18.0.3") {
      return keys["beta"] + "\t10.101.0.2/32 10.101.0.1/32\n";
    }
    std::string out;
    // The two checks leave out the host's own key. alpha gets one line, beta's key with the
    // addresses of beta and gamma; beta gets two, one for alpha and one for gamma.
    if (host != "198.18.0.1") {
      out += keys["alpha"] + "\t10.101.0.1/32\n";
    }
    if (host != "198.18.0.2") {
      out += keys["beta"] + "\t10.101.0.2/32 10.101.0.3/32\n";
    } else {
      out += keys["gamma"] + "\t10.101.0.3/32\n";
    }
    return out;
  }

  // These are node IDs, not addresses or host names.
  std::string beta;
  std::string gamma;
  std::map<std::string, std::string> keys;  // host name to its public key
};

// Four of the six directed pings are lost, all those from or to gamma. alpha and beta each lose
// one in each direction, which is why alpha still shows up as a weaker suspect.
TEST_F(PingSuspectsTest, TheMachineWhosePairsAllFailComesFirst) {
  const auto touchesGamma = [](const std::string& from, const std::string& to) {
    return from == "198.18.0.3" || to == "10.101.0.3";
  };
  lose(touchesGamma);
  const auto record = runPing(false);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["top"], "gamma");
  EXPECT_EQ((*record)["reason"], "reached by none of its 2 peers and reaches none of them");
  EXPECT_EQ((*record)["suspect2"], "alpha: not reached by 1 of its 2 peers, and does not reach 1");
  // Its relay carries its address: the relay is not blamed.
  EXPECT_THAT(runner.commandsOn("198.18.0.2"), testing::Contains("wg show meshward allowed-ips"));
}

TEST_F(PingSuspectsTest, ARelayWithoutAPeerForItsRelayedMachineComesBeforeIt) {
  runner.otherwise([this](const std::string& host, const std::string& command) {
    if (command == "wg show meshward allowed-ips") {
      // beta dropped gamma's peer: none carries gamma's address any more.
      return host == "198.18.0.2" ? keys["alpha"] + "\t10.101.0.1/32\n" : allowedIps(host);
    }
    // The space after the address keeps it from matching a longer one such as 10.101.0.30. The
    // lost pings are the same as in the test above; only beta's WireGuard answer differs, and that
    // alone lifts beta over gamma.
    const bool gamma = host == "198.18.0.3" || command.find("10.101.0.3 ") != std::string::npos;
    return std::string(gamma ? kLost : kPass);
  });
  const auto record = runPing(false);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["top"], "beta");
  EXPECT_EQ((*record)["reason"],
            "relays gamma and no peer of its WireGuard carries its address: every pair of gamma "
            "goes through it");
  EXPECT_EQ((*record)["suspect2"],
            "gamma: reached by none of its 2 peers and reaches none of them");
}

TEST_F(PingSuspectsTest, PairsThatSingleOutNobodyAndTheEvidenceThatBreaksATie) {
  // lost: whether the ping from host to the address is lost; alphaCarriesBeta:
  // alpha's WireGuard still carries beta's address.
  struct Row {
    std::string name;
    std::function<bool(const std::string& host, const std::string& command)> lost;
    bool alphaCarriesBeta;
    std::string top;
    std::string reason;
  };
  // Matches one direction only, so a pair that fails both ways needs two calls.
  const auto from = [](const std::string& host, const std::string& command, const char* source,
                       const char* address) {
    return host == source && command.find(std::string(address) + " ") != std::string::npos;
  };
  const std::vector<Row> rows = {
      {"one pair",
       [&](const std::string& h, const std::string& c) {
         return from(h, c, "198.18.0.1", "10.101.0.2");
       },
       true, "none", "no single suspect: only the pair alpha to beta fails"},
      {"three pairs without a common machine",
       [&](const std::string& h, const std::string& c) {
         // The three lost pings form a ring, alpha to beta, beta to gamma and gamma to alpha: each
         // machine is in two of them and none is in all three.
         return from(h, c, "198.18.0.1", "10.101.0.2") || from(h, c, "198.18.0.3", "10.101.0.1") ||
                from(h, c, "198.18.0.2", "10.101.0.3");
       },
       true, "none", "no single suspect: 3 failing pairs share no machine"},
      {"both ways between two machines, both carry the other",
       [&](const std::string& h, const std::string& c) {
         return from(h, c, "198.18.0.1", "10.101.0.2") || from(h, c, "198.18.0.2", "10.101.0.1");
       },
       true, "none", "no single suspect: the evidence points to alpha, beta alike"},
      {"both ways between two machines, one carries the other to no peer",
       [&](const std::string& h, const std::string& c) {
         // Loses the same pings as the row before. The tie is broken only by the false below,
         // which takes beta's address out of alpha's WireGuard.
         return from(h, c, "198.18.0.1", "10.101.0.2") || from(h, c, "198.18.0.2", "10.101.0.1");
       },
       false, "alpha", "no peer of its WireGuard carries beta's address 10.101.0.2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The old capture has to go before the new one is made; a plain assignment would build the new
    // one first and destroy the old one after it. Each row also needs its own capture because
    // runPing accepts at most one suspects record.
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    runner.otherwise([&](const std::string& host, const std::string& command) {
      if (command == "wg show meshward allowed-ips") {
        return host == "198.18.0.1" && !row.alphaCarriesBeta
                   ? keys["beta"] + "\t10.101.0.3/32\n" + keys["gamma"] + "\t\n"
                   : allowedIps(host);
      }
      return std::string(row.lost(host, command) ? kLost : kPass);
    });
    const auto record = runPing(false);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["top"], row.top);
    EXPECT_EQ((*record)["reason"], row.reason);
  }
}

TEST_F(PingSuspectsTest, AMachineThatCannotBeAskedComesFirst) {
  // The return type is spelled out because the two returns have different types, an unexpected and
  // a string.
  runner.otherwise([](const std::string& host, const std::string&) -> test::ScriptedRunner::Answer {
    if (host == "198.18.0.2") {
      return std::unexpected(Error{"error connecting to host 198.18.0.2: refused"});
    }
    // Pings from alpha and gamma to beta still pass, so what points to beta is the failure of the
    // calls made on beta itself.
    return std::string(kPass);
  });
  const auto record = runPing(false);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["top"], "beta");
  EXPECT_EQ((*record)["reason"],
            "its SSH call failed: error connecting to host 198.18.0.2: refused");
}

TEST_F(PingSuspectsTest, ATrueTestEndsWithoutASuspectsRecord) {
  lose([](const std::string&, const std::string&) { return false; });
  // With nothing lost the same mesh passes, which shows that the failures in the tests above come
  // from the answers they script.
  EXPECT_FALSE(runPing(true));
}

}  // namespace
}  // namespace mw::scenarios
