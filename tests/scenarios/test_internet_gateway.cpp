/*
 * Runs the internet gateway scenario end to end against a lab server whose state the tests can
 * read, a scripted runner that answers shell commands by host and command text, and a sleeper that
 * records waits. A run finds the two role nodes, asks the client for its exit address, creates the
 * gateway, waits, compares the client's new exit with the gateway's, checks internet reach, pings
 * the mesh addresses and deletes the gateway. Tests change one answer or hook at a time and read
 * the result from the return value, log records, commands and requests. Those records grow over a
 * test, so tests that loop over rows reset the log and compare counts taken before each run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/internet_gateway.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

constexpr const char* kClient = "198.18.0.2";
// Two lines come back: the address the echo service saw, then the first address hostname prints.
// Because of the &&, a failing curl leaves no second line either. The runner is scripted by exact
// command text, so this must equal the command the scenario builds from its echo service setting.
constexpr const char* kExit = "curl -s echo.test && hostname -I | awk '{print $1}'";
constexpr const char* kReach = "ping -c 10 1.1.1.1 | grep packet";
constexpr const char* kGatewayPass =
    "10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n";
// The first line equals the first line of kGatewayExit and differs from that of kOwnExit, which
// together make a run pass.
constexpr const char* kUsed = "198.51.100.7\n198.18.0.2\n";
constexpr const char* kGateway = "198.18.0.1";
// The gateway's own exit: the same public address the client was seen under.
constexpr const char* kGatewayExit = "198.51.100.7\n198.18.0.1\n";
// The client's exit before it has a gateway: a public address of its own.
constexpr const char* kOwnExit = "203.0.113.9\n198.18.0.2\n";

// Takes any mesh address, not just the gateway's; the peer checks are all scripted and compared
// through this text.
std::string gatewayPing(const std::string& address) {
  return "ping -c 10 " + address + " | grep packet";
}

// Ten pings are sent, so percent should be a multiple of 10 for the two figures to agree: loss(30)
// gives 10 - 3 = 7 received and 30%, while 25 would give 8 received beside 25%.
std::string loss(int percent) {
  return "10 packets transmitted, " + std::to_string(10 - percent / 10) + " received, " +
         std::to_string(percent) + "% packet loss, time 9012ms\n";
}

// Common ground for the scenario tests: network harbor with a gateway, a client and one further
// machine, scripted so that an unchanged run passes. A test overrides single answers before it
// calls internetGateway. Three machines with one mesh address each make three peer pings per run.
class InternetGatewayTest : public test::ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    gatewayNode = addMachine("node-gateway", "198.18.0.1", "10.101.0.1/16");
    clientNode = addMachine("node-ingress", kClient, "10.101.0.2/16");
    // alpha has neither role. It is there as a plain peer, and the tests that need one failing
    // ping choose its address, 10.101.0.3.
    addMachine("alpha", "198.18.0.3", "10.101.0.3/16");
    clientExit(std::string(kUsed));
    runner.on(kClient, kReach, std::string(kGatewayPass));
    runner.on(kGateway, kExit, std::string(kGatewayExit));
    // Commands without a script of their own get this answer. In an unchanged run those are the
    // peer pings.
    runner.otherwise(
        [](const std::string&, const std::string&) { return std::string(kGatewayPass); });
  }

  void resetLog() {
    // Destroying the old capture first keeps the two from overlapping. A plain assignment would
    // construct the new one while the old one still exists and destroy the old one afterwards.
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
  }

  // The client's exit as the echo service shows it: `before` while the
  // server gives the client no internet gateway, `after` once it does.
  void clientExit(test::ScriptedRunner::Answer after,
                  test::ScriptedRunner::Answer before = std::string(kOwnExit),
                  const std::string& command = kExit, const std::string& host = kClient,
                  const std::string& network = "harbor", std::string node = "") {
    // A default argument cannot name a non-static member, so an empty string stands for
    // clientNode.
    if (node.empty()) {
      node = clientNode;
    }
    // The answer is chosen when the command runs, from the server's state and not from a count of
    // calls, so the same script serves several runs in a row. The lambda outlives this call and
    // therefore holds its arguments by value.
    runner.onEach(
        host, command,
        [this, before, after, network, node](const std::string&, const std::string&) {
          // An unknown node falls back to a default ApiNode instead of dereferencing an empty
          // result.
          const bool routed = server.withState([&](lab::MeshState& state) {
            return !state.node(network, node).value_or(models::ApiNode{}).InternetGateway.empty();
          });
          return routed ? after : before;
        });
  }

  // The scenario's own messages, without the peer checks' lines, whose order
  // is not defined, and without those of the API wrappers.
  [[nodiscard]] std::vector<std::string> steps() const {
    // Messages are compared as whole texts, and steps() silently drops whatever is not listed, for
    // example "exit address before the gateway". A test that cares about such a message has to use
    // messages() or logged(), and a new step of the scenario has to be added here to show up.
    static const std::set<std::string> own = {"did not find node-gateway",
                                              "did not find node-ingress",
                                              "found both nodes",
                                              "internet gateway was created",
                                              "ssh failed",
                                              "invalid IP address",
                                              "internet gateway was not used",
                                              "internet gateway was used",
                                              "error connecting to the internet",
                                              "host can reach the internet",
                                              "failed to get peers",
                                              "pinging all the peers",
                                              "internet gateway was deleted"};
    std::vector<std::string> out;
    for (const auto& message : messages()) {
      if (own.contains(message)) {
        out.push_back(message);
      }
    }
    return out;
  }

  // Counts over all requests recorded so far. Tests that run the scenario repeatedly take the
  // value before a run and expect it to grow by one.
  [[nodiscard]] size_t deletions() const {
    const auto lines = requestLines();
    // std::count returns a signed type, while the callers compare with unsigned counts.
    return static_cast<size_t>(std::count(lines.begin(), lines.end(),
                                          "DELETE /api/nodes/harbor/" + gatewayNode + "/inet_gw"));
  }

  std::string gatewayNode;
  std::string clientNode;
};

// The full successful run: order of the requests, commands on both hosts, the wait, and the log
// from first to last message.
TEST_F(InternetGatewayTest, RoutesTheClientChecksItAndRemovesTheGateway) {
  std::string gatewayWhileCreated;
  // The gateway is gone again when the run returns, so the client's setting has to be read at the
  // moment the creation is announced.
  server.addChangeListener([&](const lab::Change& change) {
    if (change.kind == lab::ChangeKind::InternetGatewayCreated) {
      gatewayWhileCreated = server.withState([&](lab::MeshState& state) {
        return state.node("harbor", clientNode).value_or(models::ApiNode{}).InternetGateway;
      });
    }
  });

  EXPECT_TRUE(internetGateway(config, *context));
  // ElementsAre fixes the order as well as the content: the peer list is fetched after the gateway
  // was created and before it is deleted, and nothing else is requested.
  EXPECT_THAT(requestLines(), ElementsAre("GET /api/nodes", "GET /api/hosts",
                                          "POST /api/nodes/harbor/" + gatewayNode + "/inet_gw",
                                          "GET /api/nodes/harbor",
                                          "DELETE /api/nodes/harbor/" + gatewayNode + "/inet_gw"));
  EXPECT_EQ(gatewayWhileCreated, gatewayNode);
  EXPECT_EQ(nodeOnServer("harbor", clientNode).InternetGateway, "");
  // One wait in the whole run. The refused creation in RefusedGatewayChanges waits not at all,
  // which places this wait after the creation.
  EXPECT_THAT(sleeper.slept(), ElementsAre(std::chrono::seconds(30)));

  // The gateway shows its own exit address; every other command runs on the
  // client: exit address before the gateway and with it, internet reach,
  // then one ping per mesh address, the client's own and the gateway's
  // included.
  EXPECT_THAT(runner.commandsOn(kGateway), ElementsAre(kExit));
  const auto commands = runner.commandsOn(kClient);
  // The one call not made on the client is the gateway's exit command, so no third host is
  // contacted.
  EXPECT_EQ(commands.size() + 1, runner.calls().size());
  // Two exit commands, one internet check and three pings make six. This is an ASSERT because the
  // lines below index into the list.
  ASSERT_EQ(commands.size(), 6U);
  EXPECT_EQ(commands[0], kExit);
  EXPECT_EQ(commands[1], kExit);
  EXPECT_EQ(commands[2], kReach);
  const auto all = messages();
  const auto own = std::find(all.begin(), all.end(), "exit address before the gateway");
  ASSERT_NE(own, all.end());
  // Both iterators are turned into positions in the same list, so the smaller number is the
  // earlier message: the client's own exit is logged before the gateway is created.
  EXPECT_LT(own - all.begin(),
            std::find(all.begin(), all.end(), "internet gateway was created") - all.begin());
  EXPECT_EQ(logged("exit address before the gateway").at(0)["ip"], "203.0.113.9");
  // The pings are spread over several workers, so their order varies from run to run and only the
  // set is compared.
  EXPECT_THAT(std::vector<std::string>(commands.begin() + 3, commands.end()),
              UnorderedElementsAre(gatewayPing("10.101.0.1"), gatewayPing("10.101.0.2"),
                                   gatewayPing("10.101.0.3")));

  EXPECT_THAT(steps(), ElementsAre("found both nodes", "internet gateway was created",
                                   "internet gateway was used", "host can reach the internet",
                                   "pinging all the peers", "internet gateway was deleted"));
  // Looks at the unfiltered messages, unlike steps(), so that nothing at all is logged after the
  // deletion.
  EXPECT_EQ(messages().back(), "internet gateway was deleted");
  const auto successes = logged("ping success");
  ASSERT_EQ(successes.size(), 3U);
  for (const auto& record : successes) {
    EXPECT_EQ(record["level"], "INFO");
    EXPECT_THAT(test::attributeKeys(record), ElementsAre("peer", "output"));
    // The runner's answer ends in a line feed, and the logged output does not.
    EXPECT_EQ(record["output"], "10 packets transmitted, 10 received, 0% packet loss, time 9012ms");
  }
  EXPECT_THAT(log->records("ERROR"), IsEmpty());
}

// ECHO_SERVICE ends up in a shell command on node-ingress: only a host with
// an optional port is accepted, and the shell sees it as one word.
TEST(EchoService, OnlyAHostWithAnOptionalPortIsAccepted) {
  // The accepted rows allow ports up to 65535, and 0 and 65536 are refused. An IPv6 address needs
  // brackets, since its colons could not be told from the one before a port. A leading hyphen is
  // refused because curl would read the word as an option.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"icanhazip.com", true},
      {"1.1.1.1", true},
      {"echo-1.example:8080", true},
      {"[fd00::1]", true},
      {"[fd00::1]:80", true},
      {"localhost:65535", true},
      {"-oProxy.example", false},
      {"--output=/etc/passwd", false},
      {"icanhazip.com; reboot", false},
      {"$(reboot)", false},
      {"a b", false},
      {"fd00::1", false},
      {"[fd00::1", false},
      {"[not-v6]:80", false},
      {"[fd00::1]x", false},
      {"host:", false},
      {"host:0", false},
      {"host:65536", false},
      {"host:80:81", false},
      {"host:8a", false},
      {"http://host", false},
      {"host/path", false},
      {"", false},
  };
  for (const auto& [text, valid] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isEchoService(text), valid);
  }
}

// Brackets form a file name pattern in the shell, so the IPv6 form has to arrive in quotes, while
// the plain host forms stay as they are.
TEST_F(InternetGatewayTest, EchoServiceGoesToTheShellAsOneWord) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"icanhazip.com", "curl -s icanhazip.com && hostname -I | awk '{print $1}'"},
      {"198.18.0.9:8080", "curl -s 198.18.0.9:8080 && hostname -I | awk '{print $1}'"},
      {"[fd00::9]:80", "curl -s '[fd00::9]:80' && hostname -I | awk '{print $1}'"},
  };
  for (const auto& [service, command] : rows) {
    SCOPED_TRACE(service);
    context->echoService = service;
    // Scripts are bound to the command text, and a new echo service changes that text, so client
    // and gateway both need a fresh script per row.
    clientExit(std::string(kUsed), std::string(kOwnExit), command);
    runner.on(kGateway, command, std::string(kGatewayExit));
    resetLog();
    // Commands add up over the rows, so the old count is the index of the first command of the
    // coming run, which is the client's exit command.
    const size_t before = runner.commandsOn(kClient).size();
    EXPECT_TRUE(internetGateway(config, *context));
    EXPECT_EQ(runner.commandsOn(kClient).at(before), command);
    EXPECT_EQ(runner.commandsOn(kGateway).back(), command);
  }
}

// Varies what the client prints once it is routed. Two verdicts are independent: whether its exit
// is the gateway's, and whether its output can be read as two addresses. The run passes only when
// both are good and the login worked.
TEST_F(InternetGatewayTest, ExitAddressCheck) {
  struct Row {
    std::string name;
    test::ScriptedRunner::Answer output;
    bool used;  // "internet gateway was used" rather than "... was not used"
    bool invalid;
    bool sshFailed;
    // Most rows keep the usual gateway answer. The IPv6 row needs its own, because the first lines
    // of both hosts have to name the same address.
    std::string gatewayExit = kGatewayExit;
  };
  const std::vector<Row> rows = {
      {"gateway's address, then the client's own", std::string(kUsed), true, false, false},
      {"IPv6 exit address", std::string("2001:db8::7\n198.18.0.2\n"), true, false, false,
       "2001:db8::7\n198.18.0.1\n"},
      {"equal addresses", std::string("198.18.0.2\n198.18.0.2\n"), false, false, false},
      {"IPv4-mapped exit address", std::string("::ffff:198.18.0.2\n198.18.0.2\n"), false, false,
       false},
      {"IPv4-mapped own address", std::string("198.18.0.2\n::ffff:198.18.0.2\n"), false, false,
       false},
      // An exit address that cannot be read cannot be the gateway's.
      {"not an address", std::string("<html>504 Gateway Time-out</html>\n198.18.0.2\n"), false,
       true, false},
      {"blank after the address", std::string("198.51.100.7 \n198.18.0.2\n"), false, true, false},
      {"one line only", std::string("198.51.100.7\n"), true, true, false},
      // Nothing at all: two missing addresses are the same address.
      {"empty output", std::string(), false, true, false},
      {"login failed", std::unexpected(Error{"error connecting to host 198.18.0.2"}), false, true,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    // Replaces only the answer given while routed; the exit asked before the gateway stays the
    // good default, so a failed login is logged once, not twice.
    clientExit(row.output);
    runner.on(kGateway, kExit, row.gatewayExit);
    const size_t deleted = deletions();
    // Calls on all hosts add up over the rows. A run makes seven: six on the client and one on the
    // gateway.
    const size_t calls = runner.calls().size();

    EXPECT_EQ(internetGateway(config, *context), row.used && !row.invalid && !row.sshFailed);
    EXPECT_EQ(logged("internet gateway was used").size(), row.used ? 1U : 0U);
    const auto notUsed = logged("internet gateway was not used");
    ASSERT_EQ(notUsed.size(), row.used ? 0U : 1U);
    if (!row.used) {
      EXPECT_EQ(notUsed[0]["level"], "ERROR");
    }
    EXPECT_EQ(logged("invalid IP address").size(), row.invalid ? 1U : 0U);
    const auto ssh = logged("ssh failed");
    ASSERT_EQ(ssh.size(), row.sshFailed ? 1U : 0U);
    if (row.sshFailed) {
      EXPECT_THAT(test::attributeKeys(ssh[0]), ElementsAre("host"));
      EXPECT_EQ(ssh[0]["host"], "node-ingress");
    }
    // Nothing stops the test: every later check runs and the gateway goes.
    EXPECT_EQ(runner.calls().size(), calls + 7);
    EXPECT_EQ(deletions(), deleted + 1);
    EXPECT_EQ(steps().back(), "internet gateway was deleted");
  }
}

// This check is stricter than the peer pings: a single lost reply, 10%, already fails it, while a
// peer may lose 20%. The run goes on to the peers and the deletion in either case.
TEST_F(InternetGatewayTest, InternetReachNeedsEveryReply) {
  struct Row {
    std::string name;
    test::ScriptedRunner::Answer output;
    bool reached;
    bool sshFailed;
  };
  const std::vector<Row> rows = {
      {"no loss", std::string(kGatewayPass), true, false},
      {"one reply lost", loss(10), false, false},
      {"every reply lost", loss(100), false, false},
      {"no summary", std::string(), false, false},
      {"login failed", std::unexpected(Error{"error connecting to host 198.18.0.2"}), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    runner.on(kClient, kReach, row.output);

    EXPECT_EQ(internetGateway(config, *context), row.reached);
    // A failed login logs its cause first and then the same error as lost replies do, so that row
    // expects two messages and the others one.
    const std::vector<std::string> expected =
        row.reached     ? std::vector<std::string>{"host can reach the internet"}
        : row.sshFailed ? std::vector<std::string>{"ssh failed", "error connecting to the internet"}
                        : std::vector<std::string>{"error connecting to the internet"};
    const auto all = steps();
    const auto from = std::find(all.begin(), all.end(), "internet gateway was used");
    ASSERT_NE(from, all.end());
    // Cuts out as many messages as are expected right after the exit verdict. The offset is cast
    // because iterator arithmetic works on signed distances.
    EXPECT_EQ(std::vector<std::string>(from + 1, from + 1 + static_cast<long>(expected.size())),
              expected);
    if (!row.reached) {
      const auto record = logged("error connecting to the internet");
      ASSERT_EQ(record.size(), 1U);
      EXPECT_EQ(record[0]["level"], "ERROR");
      EXPECT_THAT(test::attributeKeys(record[0]), IsEmpty());
    }
    EXPECT_EQ(all.back(), "internet gateway was deleted");
  }
}

TEST_F(InternetGatewayTest, PeerCheckVerdicts) {
  struct Row {
    std::string name;
    test::ScriptedRunner::Answer output;
    bool pass;
    std::string message;  // the peer's own record, if any
    std::string level;
    std::string logged;  // its output attribute
  };
  // The limits lie between the rows: 0% loss passes at INFO, 10% and 20% pass at WARN, 30% and
  // more fail at ERROR. A success is logged without its last line feed, a failure with the output
  // untouched. In the blank line row the output ends in two line feeds and one remains.
  const std::vector<Row> rows = {
      {"no loss", loss(0), true, "ping success", "INFO",
       "10 packets transmitted, 10 received, 0% packet loss, time 9012ms"},
      {"one lost", loss(10), true, "ping success", "WARN",
       "10 packets transmitted, 9 received, 10% packet loss, time 9012ms"},
      {"two lost", loss(20), true, "ping success", "WARN",
       "10 packets transmitted, 8 received, 20% packet loss, time 9012ms"},
      // A failed peer is named with what its ping printed.
      {"three lost", loss(30), false, "failed to ping peer", "ERROR",
       "10 packets transmitted, 7 received, 30% packet loss, time 9012ms\n"},
      {"all lost", loss(100), false, "failed to ping peer", "ERROR",
       "10 packets transmitted, 0 received, 100% packet loss, time 9012ms\n"},
      {"no summary", std::string(), false, "failed to ping peer", "ERROR", ""},
      // Only one line feed is taken off.
      {"blank line after the summary", loss(0) + "\n", true, "ping success", "INFO",
       "10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n"},
      {"login failed", std::unexpected(Error{"error connecting to host 198.18.0.2"}), false,
       "error connecting to peer", "ERROR", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    runner.on(kClient, gatewayPing("10.101.0.3"), row.output);

    EXPECT_EQ(internetGateway(config, *context), row.pass);
    // One record per peer, whatever its verdict.
    EXPECT_EQ(logged("ping success").size() + logged("error connecting to peer").size() +
                  logged("failed to ping peer").size(),
              3U);
    if (!row.pass) {
      // Only the failed peer check made the run fail.
      EXPECT_THAT(steps(), ElementsAre("found both nodes", "internet gateway was created",
                                       "internet gateway was used", "host can reach the internet",
                                       "pinging all the peers", "internet gateway was deleted"));
    }
    if (row.pass) {
      EXPECT_THAT(log->records("ERROR"), IsEmpty());
    } else {
      EXPECT_EQ(log->records("ERROR").size(), 1U);
    }
    const auto records = logged(row.message);
    // The other two peers log "ping success" as well, so the record is picked by its address and
    // not by its position.
    const auto mine = std::find_if(records.begin(), records.end(),
                                   [](const auto& r) { return r["peer"] == "10.101.0.3"; });
    ASSERT_NE(mine, records.end());
    EXPECT_EQ((*mine)["level"], row.level);
    // Without a session there is no ping output to show, so this record carries the test's name
    // and the error in place of output.
    if (row.message == "error connecting to peer") {
      EXPECT_THAT(test::attributeKeys(*mine), ElementsAre("peer", "test", "err"));
      EXPECT_EQ((*mine)["test"], "ping");
      EXPECT_EQ((*mine)["err"], "error connecting to host 198.18.0.2");
    } else {
      EXPECT_THAT(test::attributeKeys(*mine), ElementsAre("peer", "output"));
      EXPECT_EQ((*mine)["output"], row.logged);
    }
  }
}

// Both address families of a node are pinged, without their prefix length, and an address entered
// in long form is shortened: fd00:102:0:0:0:0:0:1/64 is pinged as fd00:102::1.
TEST_F(InternetGatewayTest, PeersAreEveryMeshAddressInStandardForm) {
  addNetwork("dual", "10.102.0.0/16", "fd00:102::/64");
  // harbor still holds nodes with the same two names, so the run also shows that roles are looked
  // up in the configured network.
  config.Network = "dual";
  addMachine("node-gateway", "198.18.2.1", "10.102.0.1/16", "fd00:102:0:0:0:0:0:1/64", "dual");
  const std::string client =
      addMachine("node-ingress", "198.18.2.2", "10.102.0.2/16", "fd00:102::2/64", "dual");
  // Network and node are passed explicitly because the script must follow the gateway setting of
  // this client, not of the one in harbor.
  clientExit(std::string("198.51.100.7\n198.18.2.2\n"), std::string(kOwnExit), kExit, "198.18.2.2",
             "dual", client);
  runner.on("198.18.2.1", kExit, std::string("198.51.100.7\n198.18.2.1\n"));
  runner.on("198.18.2.2", kReach, std::string(kGatewayPass));

  EXPECT_TRUE(internetGateway(config, *context));
  const auto commands = runner.commandsOn("198.18.2.2");
  // Two exits and one internet check come before four pings, two addresses for each of the two
  // machines.
  ASSERT_EQ(commands.size(), 7U);
  EXPECT_THAT(std::vector<std::string>(commands.begin() + 3, commands.end()),
              UnorderedElementsAre(gatewayPing("10.102.0.1"), gatewayPing("fd00:102::1"),
                                   gatewayPing("10.102.0.2"), gatewayPing("fd00:102::2")));
}

TEST_F(InternetGatewayTest, PeerListFailureSkipsThePeersButRemovesTheGateway) {
  // Hits only the peer list. The role lookup uses GET /api/nodes, a different route, and still
  // succeeds, as the "found both nodes" step shows.
  server.addHook({.method = "GET", .route = "/api/nodes/harbor", .status = 500, .body = "boom"});
  EXPECT_FALSE(internetGateway(config, *context));
  EXPECT_THAT(runner.commandsOn(kClient), ElementsAre(kExit, kExit, kReach));
  EXPECT_THAT(steps(), ElementsAre("found both nodes", "internet gateway was created",
                                   "internet gateway was used", "host can reach the internet",
                                   "failed to get peers", "pinging all the peers",
                                   "internet gateway was deleted"));
  const auto records = logged("failed to get peers");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_THAT(test::attributeKeys(records[0]), ElementsAre("host"));
  EXPECT_EQ(records[0]["host"], "node-ingress");
  EXPECT_EQ(deletions(), 1U);
  EXPECT_EQ(nodeOnServer("harbor", clientNode).InternetGateway, "");
}

// A refused creation ends the run before the wait, with nothing to delete; a refused removal comes
// after all the checks and still turns a good run into a failure.
TEST_F(InternetGatewayTest, RefusedGatewayChanges) {
  struct Row {
    std::string name;
    lab::RouteHook hook;
    std::string message;
    size_t waits;
    size_t commands;  // run on the client
  };
  // Creation and removal share one path, so the method selects the refused one and the pattern
  // matches whatever id the gateway node has. The single command of the first row is the client's
  // exit before the gateway; the second row reaches all six.
  const std::vector<Row> rows = {
      {"creation refused",
       {.method = "POST", .route = ".*/inet_gw", .status = 500, .body = "refused"},
       "the server refused to create the internet gateway",
       0,
       1},
      {"removal refused",
       {.method = "DELETE", .route = ".*/inet_gw", .status = 500, .body = "refused"},
       "the server refused to delete the internet gateway",
       1,
       6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Otherwise the refusal from the previous row would still apply and the run would stop at the
    // creation again.
    server.clearHooks();
    server.addHook(row.hook);
    resetLog();
    const size_t slept = sleeper.slept().size();
    const size_t commands = runner.commandsOn(kClient).size();

    EXPECT_FALSE(internetGateway(config, *context));
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    // The refusal is the last word of the run: after a failed creation, no check or deletion is
    // logged.
    EXPECT_EQ(messages().back(), row.message);
    EXPECT_EQ(sleeper.slept().size(), slept + row.waits);
    EXPECT_EQ(runner.commandsOn(kClient).size(), commands + row.commands);
    EXPECT_TRUE(logged("internet gateway was deleted").empty());
  }
}

TEST_F(InternetGatewayTest, PeerChecksThatNeverRunFailButTheGatewayIsRemoved) {
  // One worker that cannot start leaves its peers to the others.
  int started = 0;
  // Stands in for starting a thread and fails with the error std::thread itself throws when the
  // system has no thread to give. Only the second start fails.
  context->startTask = [&started](std::function<void()> task) {
    if (++started == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(task));
  };
  EXPECT_TRUE(internetGateway(config, *context));
  // The usual six commands: no ping was lost with the missing worker.
  EXPECT_EQ(runner.commandsOn(kClient).size(), 6U);
  EXPECT_EQ(logged("could not start a peer check worker").size(), 1U);

  // No worker at all: every peer is reported and the result is false.
  resetLog();
  const size_t before = runner.commandsOn(kClient).size();
  context->startTask = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_FALSE(internetGateway(config, *context));
  // Exit address before and with the gateway, and internet reach.
  EXPECT_EQ(runner.commandsOn(kClient).size(), before + 3);
  std::vector<std::string> peers;
  for (const auto& record : logged("could not start the ping of a peer")) {
    EXPECT_EQ(record["level"], "ERROR");
    peers.push_back(record["peer"]);
  }
  // The order can be checked here, unlike that of the pings, since no worker runs beside the
  // reporting one.
  EXPECT_THAT(peers, ElementsAre("10.101.0.1", "10.101.0.2", "10.101.0.3"));
  // One deletion from each of the two runs, as the requests are not cleared between them.
  EXPECT_EQ(deletions(), 2U);
  EXPECT_EQ(messages().back(), "internet gateway was deleted");
}

TEST_F(InternetGatewayTest, AnExceptionInAPeerCheckIsAFailureNotAnEnd) {
  // The runner throws here instead of returning an error. An exception that left a worker thread
  // would end the whole process through std::terminate, so it has to be caught inside the check.
  // The declared return type turns the constant into a std::string.
  runner.otherwise([](const std::string&, const std::string& command) -> std::string {
    if (command == gatewayPing("10.101.0.3")) {
      throw std::runtime_error("session vanished");
    }
    return kGatewayPass;
  });
  EXPECT_FALSE(internetGateway(config, *context));
  const auto records = logged("the ping of a peer ended with an exception");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["peer"], "10.101.0.3");
  EXPECT_EQ(records[0]["err"], "session vanished");
  EXPECT_EQ(deletions(), 1U);
  EXPECT_EQ(messages().back(), "internet gateway was deleted");
}

// The client must leave under the gateway's own public address, not merely
// under some address other than its own.
TEST_F(InternetGatewayTest, ClientsExitMustBeTheGateways) {
  struct Row {
    std::string name;
    test::ScriptedRunner::Answer gatewayOutput;
    bool pass;
    std::string message;  // the ERROR record, if any
  };
  const std::vector<Row> rows = {
      {"the same public address", std::string(kGatewayExit), true, ""},
      {"the IPv4-mapped form of it", std::string("::ffff:198.51.100.7\n198.18.0.1\n"), true, ""},
      {"another public address", std::string("203.0.113.50\n198.18.0.1\n"), false,
       "internet gateway was not used"},
      {"the echo service failing on the gateway", std::string(), false, "invalid IP address"},
      {"the gateway unreachable", std::unexpected(Error{"error connecting to host 198.18.0.1"}),
       false, "ssh failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    runner.on(kGateway, kExit, row.gatewayOutput);

    EXPECT_EQ(internetGateway(config, *context), row.pass);
    EXPECT_EQ(logged("internet gateway was used").size(), row.pass ? 1U : 0U);
    if (row.pass) {
      EXPECT_THAT(log->records("ERROR"), IsEmpty());
      continue;
    }
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    // A mismatch names both addresses, so the log alone shows the difference; the other errors
    // name the host that gave no usable answer.
    if (row.message == "internet gateway was not used") {
      EXPECT_EQ(records[0]["client"], "198.51.100.7");
      EXPECT_EQ(records[0]["gateway"], "203.0.113.50");
    } else {
      EXPECT_EQ(records[0]["host"], "node-gateway");
    }
    EXPECT_EQ(messages().back(), "internet gateway was deleted");
  }
}

// A gateway that neither translates nor forwards: nothing comes back to the
// client's curl. The records still name both sides, the gateway by the
// address its own traffic leaves under.
TEST_F(InternetGatewayTest, ClientWhoseTrafficNeverComesOutNamesTheGateway) {
  clientExit(std::string());
  EXPECT_FALSE(internetGateway(config, *context));
  const auto invalid = logged("invalid IP address");
  // Both lines are missing from the empty output, yet the client is reported once.
  ASSERT_EQ(invalid.size(), 1U);
  EXPECT_EQ(invalid[0]["host"], "node-ingress");
  const auto notUsed = logged("internet gateway was not used");
  ASSERT_EQ(notUsed.size(), 1U);
  EXPECT_EQ(notUsed[0]["level"], "ERROR");
  EXPECT_EQ(notUsed[0]["client"], "");
  EXPECT_EQ(notUsed[0]["gateway"], "198.51.100.7");
}

// Behind one NAT with the gateway, the client leaves under the gateway's
// address before the gateway exists: the echo service cannot show which
// way its traffic went.
TEST_F(InternetGatewayTest, ClientsOwnExitMustDifferFromTheGateways) {
  struct Row {
    std::string name;
    test::ScriptedRunner::Answer before;  // the client's exit before the gateway
    bool pass;
    std::string message;  // the ERROR record, if any
  };
  const std::vector<Row> rows = {
      {"its own public address", std::string(kOwnExit), true, ""},
      // Nothing can have come out under the gateway's address on its own.
      {"no exit of its own", std::string(), true, ""},
      {"the gateway's address: one NAT in front of both", std::string("198.51.100.7\n198.18.0.2\n"),
       false, "cannot tell the gateway from the client's own exit"},
      {"the IPv4-mapped form of the gateway's address",
       std::string("::ffff:198.51.100.7\n198.18.0.2\n"), false,
       "cannot tell the gateway from the client's own exit"},
      {"the client cannot be asked", std::unexpected(Error{"error connecting to host 198.18.0.2"}),
       false, "ssh failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    resetLog();
    clientExit(std::string(kUsed), row.before);
    const size_t deleted = deletions();

    EXPECT_EQ(internetGateway(config, *context), row.pass);
    // Every check runs and the gateway goes, whatever the exit showed.
    EXPECT_EQ(deletions(), deleted + 1);
    EXPECT_EQ(steps().back(), "internet gateway was deleted");
    if (row.pass) {
      EXPECT_THAT(log->records("ERROR"), IsEmpty());
      EXPECT_EQ(logged("internet gateway was used").size(), 1U);
      continue;
    }
    const auto errors = log->records("ERROR");
    // The doubtful case is one error of its own and does not also log that the gateway was not
    // used.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0]["msg"], row.message);
    EXPECT_EQ(errors[0]["host"], "node-ingress");
    if (row.message == "cannot tell the gateway from the client's own exit") {
      EXPECT_EQ(errors[0]["client"], "198.51.100.7");
      EXPECT_EQ(errors[0]["gateway"], "198.51.100.7");
      // The addresses do match here, but no success may be claimed from that.
      EXPECT_TRUE(logged("internet gateway was used").empty());
    }
  }
}

// The list request succeeds but is empty, unlike the failed request in
// PeerListFailureSkipsThePeersButRemovesTheGateway. With no ping there is no failed ping, so the
// scenario has to treat this case as an error explicitly.
TEST_F(InternetGatewayTest, NoPeersToPingIsAFailure) {
  server.addHook({.method = "GET", .route = "/api/nodes/harbor", .status = 200, .body = "[]"});
  EXPECT_FALSE(internetGateway(config, *context));
  EXPECT_THAT(runner.commandsOn(kClient), ElementsAre(kExit, kExit, kReach));
  const auto records = logged("no peers to ping");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["host"], "node-ingress");
  EXPECT_EQ(deletions(), 1U);
}

TEST_F(InternetGatewayTest, MissingRolesChangeNothing) {
  struct Row {
    std::string network;
    std::vector<std::string> hosts;
    std::string message;
  };
  // Names must match in full and in case: neither "Node-gateway" nor "node-gateway2" fills the
  // role. harbor has both roles, so finding them there would also be wrong.
  const std::vector<Row> rows = {
      {"net1", {"node-ingress", "Node-gateway", "node-gateway2"}, "did not find node-gateway"},
      {"net2", {"node-gateway", "node-ingress1", "node-Ingress"}, "did not find node-ingress"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.network);
    ++n;
    addNetwork(row.network, "10.13" + std::to_string(n) + ".0.0/16");
    for (const auto& name : row.hosts) {
      // Machines of a row share one address, which does no harm because no command is ever run on
      // them.
      addMachine(name, "198.19." + std::to_string(n) + ".1", "", "", row.network);
    }
    config.Network = row.network;
    resetLog();
    // Drops the requests of the previous row, so that the list below holds this run alone.
    server.clearRequests();

    EXPECT_FALSE(internetGateway(config, *context));
    // Checks the unfiltered messages: the missing role is the only thing logged.
    EXPECT_THAT(messages(), ElementsAre(row.message));
    EXPECT_EQ(logged(row.message).at(0)["level"], "ERROR");
    EXPECT_THAT(requestLines(), ElementsAre("GET /api/nodes", "GET /api/hosts"));
  }
  // Checked after both rows: a missing role ends the run before a command or a wait.
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_THAT(sleeper.slept(), IsEmpty());
}

// Adds six machines to the basic three, so that there are more peers than the four checks allowed
// at once and some have to queue.
class InternetGatewayPeersTest : public InternetGatewayTest {
 protected:
  void SetUp() override {
    InternetGatewayTest::SetUp();
    // Nine mesh addresses in all.
    for (int i = 4; i <= 9; ++i) {
      addMachine("peer" + std::to_string(i), "198.18.0." + std::to_string(i),
                 "10.101.0." + std::to_string(i) + "/16");
    }
    // Holds the expected ping commands, not the bare addresses, for comparison with what the
    // runner saw.
    for (int i = 1; i <= 9; ++i) {
      peers.push_back(gatewayPing("10.101.0." + std::to_string(i)));
    }
  }

  std::vector<std::string> peers;
};

// Counts the checks inside the runner at the same time and keeps the highest value seen.
TEST_F(InternetGatewayPeersTest, AtMostFourPeerChecksRunAtOnce) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // Exit and internet commands have scripts of their own, so only peer pings come through here.
  // They come from several threads, hence the atomics.
  runner.otherwise([&](const std::string&, const std::string&) {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. If another thread was faster, the failed exchange reloads
    // seen and the test is repeated: with now at 3 and most already raised to 4, the loop ends and
    // 4 stays.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the other tasks to pile up behind the slots.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    return std::string(kGatewayPass);
  });

  EXPECT_TRUE(internetGateway(config, *context));
  // Shows that the counter was reached at all. Demanding exactly four would depend on how the
  // threads happen to be scheduled.
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 4);
  const auto commands = runner.commandsOn(kClient);
  ASSERT_EQ(commands.size(), 12U);
  EXPECT_THAT(std::vector<std::string>(commands.begin() + 3, commands.end()),
              UnorderedElementsAreArray(peers));
}

// Puts server changes and finished pings into one list, so that their order can be compared
// directly.
TEST_F(InternetGatewayPeersTest, GatewayIsRemovedOnlyAfterEveryPeerCheck) {
  std::mutex mutex;
  std::vector<std::string> events;
  const auto note = [&](std::string event) {
    // Pings are noted from several worker threads, and a vector must not be appended to by two of
    // them at once.
    const std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  server.addChangeListener([&](const lab::Change& change) {
    if (change.kind == lab::ChangeKind::InternetGatewayCreated) {
      note("created");
    } else if (change.kind == lab::ChangeKind::InternetGatewayDeleted) {
      note("deleted");
    }
  });
  runner.otherwise([&](const std::string&, const std::string& command) {
    // The last check to finish is the slowest one.
    const bool slow = command == gatewayPing("10.101.0.9");
    std::this_thread::sleep_for(std::chrono::milliseconds(slow ? 60 : 5));
    // Noted after the sleep, so the entry marks the end of a check. A deletion that did not wait
    // for the 60 ms peer would appear before it in the list.
    note(command);
    // One peer fails, the rest pass: the failure must stand.
    return command == gatewayPing("10.101.0.5") ? loss(40) : std::string(kGatewayPass);
  });

  EXPECT_FALSE(internetGateway(config, *context));
  const std::lock_guard lock(mutex);
  // One creation, nine pings and one deletion.
  ASSERT_EQ(events.size(), 11U);
  EXPECT_EQ(events.front(), "created");
  EXPECT_EQ(events.back(), "deleted");
  EXPECT_THAT(std::vector<std::string>(events.begin() + 1, events.end() - 1),
              UnorderedElementsAreArray(peers));
}

}  // namespace
}  // namespace mw::scenarios
