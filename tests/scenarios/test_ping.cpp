#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/ping.hpp"
#include "scenarios/registry.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

constexpr const char* kPass = "10 packets transmitted, 10 received, 0% packet loss, time 9012ms\n";
constexpr const char* kLost = "10 packets transmitted, 0 received, 100% packet loss, time 9012ms\n";

// This text is used both to script an answer and to check what was sent. It has to equal the
// command pingtest builds, character for character, or the scripted answers are not picked and the
// command lists differ.
std::string ping(const std::string& address) {
  return "ping -c 10 " + address + " | grep packet";
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class PingTest : public test::ScenarioTest {};

TEST_F(PingTest, EveryHostPingsEveryOtherAddressAndItsOwnIpv6) {
  addNetwork("dual", "10.102.0.0/16", "fd00:102::/64");
  config.Network = "dual";
  addMachine("alpha", "198.18.0.1", "10.102.0.1/16", "fd00:102::1/64", "dual");
  addMachine("beta", "198.18.0.2", "10.102.0.2/16", "fd00:102::2/64", "dual");
  addMachine("other", "198.18.0.9", "10.101.0.9/16", "", "harbor");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });

  EXPECT_TRUE(pingtest(config, *context));
  // A host's pings run side by side, so in any order.
  EXPECT_THAT(runner.commandsOn("198.18.0.1"),
              UnorderedElementsAre(ping("fd00:102::1"), ping("10.102.0.2"), ping("fd00:102::2")));
  EXPECT_THAT(runner.commandsOn("198.18.0.2"),
              UnorderedElementsAre(ping("10.102.0.1"), ping("fd00:102::1"), ping("fd00:102::2")));
  EXPECT_TRUE(runner.commandsOn("198.18.0.9").empty());
  EXPECT_EQ(messages().back(), "all nodes can ping each other");
  EXPECT_EQ(logged("ping success").size(), 6U);
  // Each host says where it is reached; the tasks run in any order.
  std::vector<std::string> from;
  for (const auto& record : logged("ping from")) {
    from.push_back(record["host"].get<std::string>() + "@" + record["ip"].get<std::string>());
  }
  EXPECT_THAT(from, UnorderedElementsAre("alpha@198.18.0.1", "beta@198.18.0.2"));
}

// The verdict follows the loss figure: 0% passes at INFO, 10% to 30% passes at WARN, and 40% or
// more fails at ERROR. The 30% and 40% rows sit on either side of the limit. An output without a
// figure fails too, so silence is not taken for success.
TEST_F(PingTest, OutputVerdicts) {
  struct Row {
    std::string output;
    bool pass;
    std::string message;
    std::string level;
    // Passing rows lose the final newline here and failing rows keep it, so a failed output can be
    // read exactly as the host gave it.
    std::string logged;  // the output as the record shows it
  };
  const std::vector<Row> rows = {
      {kPass, true, "ping success", "INFO",
       "10 packets transmitted, 10 received, 0% packet loss, time 9012ms"},
      {"10 packets transmitted, 9 received, 10% packet loss\n", true, "packet loss", "WARN",
       "10 packets transmitted, 9 received, 10% packet loss"},
      {"10 packets transmitted, 8 received, 20% packet loss", true, "packet loss", "WARN",
       "10 packets transmitted, 8 received, 20% packet loss"},
      {"10 packets transmitted, 7 received, 30% packet loss\n", true, "packet loss", "WARN",
       "10 packets transmitted, 7 received, 30% packet loss"},
      {"10 packets transmitted, 6 received, 40% packet loss\n", false, "failed to ping", "ERROR",
       "10 packets transmitted, 6 received, 40% packet loss\n"},
      {"10 packets transmitted, 0 received, 100% packet loss\n", false, "failed to ping", "ERROR",
       "10 packets transmitted, 0 received, 100% packet loss\n"},
      {"", false, "failed to ping", "ERROR", ""},
  };
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    // The old capture is destroyed before the new one is built. A plain assignment would build the
    // new one while the old still lived and destroy the old one afterwards.
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
    // The same host and command are scripted again for each row, so this relies on the latest
    // answer replacing the earlier one.
    runner.on("198.18.0.1", ping("10.101.0.2"), row.output);
    runner.on("198.18.0.2", ping("10.101.0.1"), std::string(kPass));

    EXPECT_EQ(pingtest(config, *context), row.pass);
    const auto records = logged(row.message);
    // In the first row beta's ping logs "ping success" as well, and the two hosts may log in
    // either order. The record is therefore chosen by host and not by position.
    const auto fromAlpha = std::find_if(records.begin(), records.end(),
                                        [](const auto& r) { return r["host"] == "alpha"; });
    // This must stop the test when nothing matched, because the next line dereferences the
    // iterator.
    ASSERT_NE(fromAlpha, records.end());
    const auto& record = *fromAlpha;
    EXPECT_EQ(record["level"], row.level);
    EXPECT_EQ(record["host"], "alpha");
    EXPECT_EQ(record["destination"], "10.101.0.2");
    EXPECT_EQ(record["output"], row.logged);
    // Beta's own ping passes in these rows, so a failing row has exactly one failure record:
    // alpha's, naming beta.
    if (!row.pass) {
      const auto failures = logged("ping failures");
      ASSERT_EQ(failures.size(), 1U);
      EXPECT_EQ(failures[0]["host"], "alpha");
      EXPECT_EQ(failures[0]["failure"], "beta");
    }
  }
}

TEST_F(PingTest, FailureTextNamesFailedDestinationsInOrder) {
  addNetwork("dual", "10.102.0.0/16", "fd00:102::/64");
  config.Network = "dual";
  addMachine("alpha", "198.18.0.1", "10.102.0.1/16", "fd00:102::1/64", "dual");
  addMachine("beta", "198.18.0.2", "10.102.0.2/16", "fd00:102::2/64", "dual");
  addMachine("gamma", "198.18.0.3", "10.102.0.3/16", "fd00:102::3/64", "dual");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  // The two destinations fail in different ways, first with no output and then with total loss,
  // and both must end up in the same list. These answers take precedence over the fallback above.
  runner.on("198.18.0.1", ping("10.102.0.2"), std::string());
  runner.on("198.18.0.1", ping("fd00:102::3"), std::string("100% packet loss"));

  EXPECT_FALSE(pingtest(config, *context));
  const auto failures = logged("ping failures");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]["host"], "alpha");
  EXPECT_EQ(failures[0]["failure"], "beta gamma6");
  EXPECT_EQ(messages().back(), "ping failures");
}

TEST_F(PingTest, SshErrorReplacesFailuresAndStopsThatHost) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
  addMachine("delta", "198.18.0.4", "10.101.0.4/16");
  addMachine("epsilon", "198.18.0.5", "10.101.0.5/16");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  runner.on("198.18.0.1", ping("10.101.0.2"), std::string());  // first destination fails
  // alpha pings the nearer half after itself, then the rest nearest first:
  // .2, .3, .5, .4.
  runner.on("198.18.0.1", ping("10.101.0.5"),
            std::unexpected(Error{"error connecting to host 198.18.0.1 refused"}));

  EXPECT_FALSE(pingtest(config, *context));
  // The pings run side by side; what was judged stops at the error.
  std::vector<std::string> alpha;
  for (const auto& record : records()) {
    if (record.value("host", "") == "alpha") {
      alpha.push_back(record["msg"].get<std::string>() + " " + record.value("destination", ""));
    }
  }
  EXPECT_THAT(alpha,
              ElementsAre("ping from ", "failed to ping 10.101.0.2", "ping success 10.101.0.3",
                          "error connecting to host ", "ping failures "));
  const auto error = logged("error connecting to host");
  ASSERT_EQ(error.size(), 1U);
  EXPECT_EQ(error[0]["host"], "alpha");
  EXPECT_EQ(error[0]["ip"], "198.18.0.1");
  EXPECT_EQ(error[0]["test"], "ping");
  EXPECT_EQ(error[0]["err"], "error connecting to host 198.18.0.1 refused");
  const auto failures = logged("ping failures");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]["failure"], "unable to connect");
}

// One host fails for a single destination and another cannot be reached at all, while gamma
// passes. The failures of different hosts must neither merge into one record nor hide each other.
TEST_F(PingTest, SeveralFailingHostsGetOneRecordEach) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  runner.on("198.18.0.1", ping("10.101.0.3"), std::string());
  // This answers for the whole host, whichever command is sent, and so also takes precedence over
  // the fallback.
  runner.onHost("198.18.0.2", std::unexpected(Error{"timeout"}));

  EXPECT_FALSE(pingtest(config, *context));
  // Joining host and failure into one string keeps the pair together while the order of the
  // records is left open.
  std::vector<std::string> hosts;
  for (const auto& record : logged("ping failures")) {
    hosts.push_back(record["host"].get<std::string>() + ":" + record["failure"].get<std::string>());
  }
  EXPECT_THAT(hosts, UnorderedElementsAre("alpha:gamma", "beta:unable to connect"));
}

// Without hosts or without the lists there is nothing to prove, and that has to be a failure
// rather than an empty success. The rows share one server and build on each other: the first needs
// a network with no machine, so it has to run before the rows that add alpha.
TEST_F(PingTest, NothingToPingFails) {
  struct Row {
    std::string name;
    // Runs after the hooks are cleared and the network name is set back, so a row may override
    // either of them.
    std::function<void()> arrange;
    std::string message;
    std::string err;  // empty when the record has none
  };
  const std::vector<Row> rows = {
      {"the network has no host", [] {}, "no hosts in network", ""},
      {"a misspelt network",
       [&] {
         addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
         // Differs from the real network name only in its capital letter, which shows that the
         // name is matched with regard to case.
         config.Network = "Harbor";
       },
       "no hosts in network", ""},
      {"the host list cannot be fetched",
       [&] {
         addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
         server.addHook(
             lab::RouteHook{.method = "GET", .route = "/api/hosts", .status = 500, .body = "boom"});
       },
       "unable to get the network's hosts", "could not fetch the host list"},
      {"the node list cannot be fetched",
       [&] {
         server.addHook(
             lab::RouteHook{.method = "GET", .route = "/api/nodes", .status = 500, .body = "boom"});
       },
       "unable to get the network's hosts", "could not fetch the node list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Undoes what the previous row arranged. Without this the 500 answer for the host list would
    // still be active when the node list row runs, and the wrong error would be reported.
    server.clearHooks();
    config.Network = "harbor";
    row.arrange();
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);

    EXPECT_FALSE(pingtest(config, *context));
    const auto records = logged(row.message);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0]["level"], "ERROR");
    // Compared with the current setting and not with a constant, because the misspelt row must be
    // reported under the name it was given: "Harbor".
    EXPECT_EQ(records[0]["network"], config.Network);
    EXPECT_EQ(records[0]["test"], "ping");
    // Without an underlying error the attribute must be absent, not merely empty.
    if (row.err.empty()) {
      EXPECT_FALSE(records[0].contains("err"));
    } else {
      EXPECT_EQ(records[0]["err"], row.err);
    }
    EXPECT_EQ(messages().back(), row.message);
    EXPECT_TRUE(logged("all nodes can ping each other").empty());
  }
  // Checked once after the loop, which is enough because the runner keeps its calls across rows.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(PingTest, WorkersThatCannotStartLeaveTheirHostsToTheOthers) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  int started = 0;
  context->startTask = [&started](std::function<void()> task) {
    if (++started == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(task));
  };

  // Two workers ping from all three hosts.
  EXPECT_TRUE(pingtest(config, *context));
  EXPECT_THAT(runner.commandsOn("198.18.0.2"),
              UnorderedElementsAre(ping("10.101.0.1"), ping("10.101.0.3")));
  EXPECT_THAT(runner.commandsOn("198.18.0.1"),
              UnorderedElementsAre(ping("10.101.0.2"), ping("10.101.0.3")));
  EXPECT_THAT(runner.commandsOn("198.18.0.3"),
              UnorderedElementsAre(ping("10.101.0.1"), ping("10.101.0.2")));
  const auto warned = logged("could not start a ping worker");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(messages().back(), "all nodes can ping each other");
}

// With no worker left to take over, the hosts must be reported as failed, although no ping was
// lost.
TEST_F(PingTest, HostsWhosePingsNeverStartFail) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  // The return type has to be spelled out: the body only throws, so it would be deduced as void,
  // which does not fit a function that returns a thread.
  context->startTask = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };

  EXPECT_FALSE(pingtest(config, *context));
  EXPECT_TRUE(runner.calls().empty());
  std::vector<std::string> notStarted;
  for (const auto& record : logged("could not start the pings of a host")) {
    EXPECT_EQ(record["level"], "ERROR");
    notStarted.push_back(record["host"]);
  }
  // The order can be checked here, because no worker is running that could mix up the records.
  EXPECT_THAT(notStarted, ElementsAre("alpha", "beta"));
  std::vector<std::string> failures;
  for (const auto& record : logged("ping failures")) {
    failures.push_back(record["host"].get<std::string>() + ":" +
                       record["failure"].get<std::string>());
  }
  EXPECT_THAT(failures, ElementsAre("alpha:unable to start", "beta:unable to start"));
}

// An exception that left a thread's function would end the whole process. It must instead be
// caught, logged with its text and counted against the host it happened in, while the other host
// completes normally.
TEST_F(PingTest, AnExceptionInAHostsPingsIsAFailureNotAnEnd) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  // The observer is called from within a host's pings, which makes it a handy place to throw. The
  // check on the source keeps alpha unaffected.
  context->pingObserver = [](const PingObservation& pair) {
    if (pair.source == "beta") {
      throw std::runtime_error("observer broke");
    }
  };

  EXPECT_FALSE(pingtest(config, *context));
  const auto thrown = logged("the pings of a host ended with an exception");
  ASSERT_EQ(thrown.size(), 1U);
  EXPECT_EQ(thrown[0]["level"], "ERROR");
  EXPECT_EQ(thrown[0]["host"], "beta");
  EXPECT_EQ(thrown[0]["err"], "observer broke");
  const auto failures = logged("ping failures");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]["host"], "beta");
  EXPECT_EQ(failures[0]["failure"], "unable to finish");
}

// Every ping passes in each of these networks, yet none shows a full mesh.
TEST_F(PingTest, NetworksThatShowNoFullMeshNeverPass) {
  // The rows describe only what differs between networks. Addresses are filled in by the loop from
  // the row number, so a row can be added without choosing any.
  struct Row {
    std::string name;
    // An empty IPv4 address stands for the default one, made from the row's prefix and the
    // machine's position.
    std::vector<std::array<std::string, 3>> machines;  // name, address, address6
    std::string range6;
    std::vector<std::string> errors;     // messages of the ERROR records, in order
    // "B" stands for the second machine, whose default address ends in 2. An empty list means that
    // the first machine must not ping at all.
    std::vector<std::string> fromFirst;  // what the first machine pings
  };
  const std::vector<Row> rows = {
      {"one host", {{"alpha", "", ""}}, "", {"no pair of hosts to ping"}, {}},
      {"one host that could ping only its own IPv6 address",
       {{"alpha", "", ""}},
       "fd00:9::/64",
       {"no pair of hosts to ping"},
       {}},
      {"a repeated host name: pairs are formed by node",
       {{"alpha", "", ""}, {"alpha", "", ""}},
       "",
       {"host name is not unique", "host name is not unique"},
       {"B"}},
      {"a host without a name", {{"", "", ""}, {"beta", "", ""}}, "", {"host has no name"}, {"B"}},
      {"a mesh address that does not parse",
       {{"alpha", "", ""}, {"beta", "", ""}, {"gamma", "10.9.0.77", ""}},
       "",
       // The address list names it too.
       {"mesh address does not parse", "error parsing cidr "},
       {"B"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    const std::string network = "solo" + std::to_string(n);
    const std::string prefix = "10.12" + std::to_string(n) + ".0.";
    addNetwork(network, prefix + "0/16", row.range6);
    config.Network = network;
    std::vector<std::string> endpoints;
    for (std::size_t i = 0; i < row.machines.size(); ++i) {
      endpoints.push_back("198.19." + std::to_string(n) + "." + std::to_string(i + 1));
      const auto& [name, address, address6] = row.machines[i];
      addMachine(name, endpoints.back(),
                 address.empty() ? prefix + std::to_string(i + 1) + "/16" : address, address6,
                 network);
    }
    runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);

    EXPECT_FALSE(pingtest(config, *context));
    std::vector<std::string> errors;
    for (const auto& record : records()) {
      // Collected in log order and compared as a whole, so an additional error fails the row just
      // as a missing one does. The repeated name is expected twice, once per host.
      if (record["level"] == "ERROR") {
        errors.push_back(record["msg"]);
      }
    }
    EXPECT_EQ(errors, row.errors);
    EXPECT_TRUE(logged("all nodes can ping each other").empty());
    std::vector<std::string> expected;
    for (const auto& target : row.fromFirst) {
      expected.push_back(ping(prefix + (target == "B" ? "2" : target)));
    }
    // Shows that the pings that were possible still ran: bad inventory makes the verdict false but
    // does not stop the usable pairs.
    EXPECT_EQ(runner.commandsOn(endpoints.front()), expected);
  }
}

// Every ping passes, yet the addresses cannot show a full mesh: two nodes on
// one address, an inventory address the pinged list leaves out, or a listed
// address that does not parse. Each is false with an ERROR record naming it.
TEST_F(PingTest, AddressesThatCannotShowAFullMeshFail) {
  // A row changes either the machines' addresses or the list the server returns for the network.
  // That lets the two sources disagree, which the real server state would not show.
  struct Row {
    std::string name;
    std::vector<std::string> addresses;  // of alpha, beta, gamma
    // The network's address list as the server answers it, from its nodes.
    std::function<void(nlohmann::ordered_json& nodes)> list;
    std::vector<std::string> errors;  // "msg: attribute=value, ...", in order
  };
  // Changes one node in place; at() throws when the index is outside the list, so a wrong row
  // cannot pass unnoticed.
  const auto nodeAddress = [](nlohmann::ordered_json& nodes, std::size_t i, std::string text) {
    nodes.at(i)["address"] = std::move(text);
  };
  const std::vector<Row> rows = {
      {"two hosts on one address",
       {"10.101.0.1/16", "10.101.0.1/16", "10.101.0.3/16"},
       nullptr,
       {"mesh address is not unique: address=10.101.0.1, hosts=alpha beta"}},
      {"three hosts on one address",
       {"10.101.0.7/16", "10.101.0.7/16", "10.101.0.7/16"},
       nullptr,
       {"mesh address is not unique: address=10.101.0.7, hosts=alpha beta gamma"}},
      {"the list leaves a host out",
       {"10.101.0.1/16", "10.101.0.2/16", "10.101.0.3/16"},
       [](nlohmann::ordered_json& nodes) { nodes.erase(2); },
       {"mesh address is not among the network's addresses: host=gamma, address=10.101.0.3"}},
      {"the list holds another address for a host",
       {"10.101.0.1/16", "10.101.0.2/16", "10.101.0.3/16"},
       [&](nlohmann::ordered_json& nodes) { nodeAddress(nodes, 1, "10.101.0.22/16"); },
       {"mesh address is not among the network's addresses: host=beta, address=10.101.0.2"}},
      // The inventory's addresses all parse: only the list shows the fault.
      {"the list holds an address that does not parse",
       {"10.101.0.1/16", "10.101.0.2/16", "10.101.0.3/16"},
       [](nlohmann::ordered_json& nodes) {
         // A copy, not a reference: it leaves gamma's entry as it was, and a reference could
         // dangle once push_back makes the array grow.
         auto extra = nodes.at(2);
         extra["id"] = "node-x";
         // 300 is above 255, the highest value of an IPv4 octet, so this entry cannot parse while
         // the three real ones do.
         extra["address"] = "10.101.0.300/16";
         nodes.push_back(extra);
       },
       {"error parsing cidr : node=10.101.0.300/16",
        "mesh address does not parse: host=, node=node-x, address=10.101.0.300/16"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string network = "mesh" + std::to_string(++n);
    addNetwork(network, "10.101.0.0/16");
    config.Network = network;
    std::vector<std::string> ids;
    const std::vector<std::string> names = {"alpha", "beta", "gamma"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      ids.push_back(addMachine(names[i], "198.19." + std::to_string(n) + "." + std::to_string(i),
                               row.addresses[i], "", network));
    }
    server.clearHooks();
    // Rows with nullptr keep the server's own list, since an empty std::function tests as false.
    if (row.list) {
      nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
      for (const auto& id : ids) {
        nodes.push_back(nodeOnServer(network, id));
      }
      row.list(nodes);
      // The body is fixed at this moment, so it has to be built after the machines exist and after
      // the row has edited the nodes. The route names the network, so the other node requests are
      // still answered normally.
      server.addHook(lab::RouteHook{
          .method = "GET", .route = "/api/nodes/" + network, .status = 200, .body = nodes.dump()});
    }
    runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);

    EXPECT_FALSE(pingtest(config, *context));
    std::vector<std::string> errors;
    for (const auto& record : log->records("ERROR")) {
      std::string line = record["msg"].get<std::string>() + ":";
      std::string separator = " ";
      for (const auto& key : test::attributeKeys(record)) {
        // The test name and the error text are left out, so a row states only the attributes that
        // identify the faulty address.
        if (key != "test" && key != "err") {
          line += separator + key + "=" + record[key].get<std::string>();
          separator = ", ";
        }
      }
      errors.push_back(line);
    }
    EXPECT_EQ(errors, row.errors);
    EXPECT_TRUE(logged("all nodes can ping each other").empty());
    // No ping failed, so the false verdict comes from the address checks alone.
    EXPECT_TRUE(logged("ping failures").empty());
  }
}

// The hook covers the list of this one network. The inventory requests still work, so the run gets
// past them and fails at the address list, before a command is sent.
TEST_F(PingTest, AddressListFailureEndsBeforeAnyPing) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  server.addHook(
      lab::RouteHook{.method = "GET", .route = "/api/nodes/harbor", .status = 500, .body = "boom"});
  EXPECT_FALSE(pingtest(config, *context));
  EXPECT_TRUE(runner.calls().empty());
  const auto records = logged("unable to get wireguard IP for network");
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["network"], "harbor");
  EXPECT_EQ(records[0]["test"], "ping");
  EXPECT_EQ(records[0]["err"], "failled to retrieve network nodes");
}

TEST_F(PingTest, UnlabelledAddressThatFailsStillFailsTheRun) {
  // The node's IPv4 address does not parse, so its IPv6 address has no label;
  // a failure to reach it must not vanish.
  addNetwork("dual", "10.102.0.0/16", "fd00:102::/64");
  config.Network = "dual";
  addMachine("alpha", "198.18.0.1", "10.102.0.1/16", "fd00:102::1/64", "dual");
  addMachine("broken", "198.18.0.2", "not-an-address", "fd00:102::2/64", "dual");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  runner.on("198.18.0.1", ping("fd00:102::2"), std::string());

  EXPECT_FALSE(pingtest(config, *context));
  const auto failures = logged("ping failures");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0]["host"], "alpha");
  EXPECT_EQ(failures[0]["failure"], "fd00:102::2");
  // The broken host pings its own unlabelled address too.
  EXPECT_THAT(runner.commandsOn("198.18.0.2"),
              UnorderedElementsAre(ping("10.102.0.1"), ping("fd00:102::1"), ping("fd00:102::2")));
}

TEST(PingMap, LabelsByHostName) {
  meshward::Wardagent a;
  a.Host.Name = "alpha";
  a.Node.Address = "10.0.0.1/24";
  a.Node.Address6 = "fd00::1/64";
  meshward::Wardagent b;
  b.Host.Name = "beta";
  b.Node.Address = "10.0.0.2";  // no prefix length: adds nothing, not even its IPv6 address
  b.Node.Address6 = "fd00::2/64";
  meshward::Wardagent c;
  c.Host.Name = "gamma";
  c.Node.Address = "10.0.0.1/24";  // a later record replaces the label
  const auto labels = getMap({a, b, c});
  const std::map<std::string, std::string> want = {{"10.0.0.1", "gamma"}, {"fd00::1", "alpha6"}};
  EXPECT_EQ(labels, want);
}

TEST(PingOrder, NearerHalfAfterTheOwnPlaceThenTheRestNearestBefore) {
  struct Row {
    std::size_t count;
    std::optional<std::size_t> own;
    std::vector<std::size_t> order;
    std::size_t firstRound;  // how many of them come before the rest, in a round of their own
  };
  const std::vector<Row> rows = {
      {5, 0, {1, 2, 4, 3}, 2},
      {5, 3, {4, 0, 2, 1}, 2},
      {4, 1, {2, 3, 0}, 2},  // the middle step of an even list is ahead for the lower place
      {4, 3, {0, 2, 1}, 1},
      {3, std::nullopt, {0, 1, 2}, 3},  // a host without an own address keeps the list's order
      {2, 0, {1}, 1},
      {2, 1, {0}, 0},
      {1, 0, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.count) + " own " +
                 (row.own ? std::to_string(*row.own) : "none"));
    EXPECT_EQ(pingOrder(row.count, row.own), row.order);
    EXPECT_EQ(row.own ? pingsAhead(row.count, *row.own) : row.count, row.firstRound);
  }
}

// However few hosts: of any two, exactly one has the other in its first round.
TEST(PingOrder, OfEveryPairExactlyOneEndPingsTheOtherInItsFirstRound) {
  for (std::size_t count = 2; count <= 12; ++count) {
    const auto first = [&](std::size_t a, std::size_t b) {
      const auto order = pingOrder(count, a);
      const auto end = order.begin() + static_cast<std::ptrdiff_t>(pingsAhead(count, a));
      return std::find(order.begin(), end, b) != end;
    };
    for (std::size_t a = 0; a < count; ++a) {
      for (std::size_t b = a + 1; b < count; ++b) {
        EXPECT_NE(first(a, b), first(b, a)) << count << ": " << a << " and " << b;
      }
    }
  }
}

// At 100 machines: the two ends of every pair ping each other about half a
// run apart, and at each step of the order no place is pinged by more than two
// hosts (the old order sent every host to the first places at once).
TEST(PingOrder, PairsPingEachOtherFarApartAndNoPlaceIsHitByAll) {
  for (const std::size_t count : {99U, 100U}) {
    std::vector<std::vector<std::size_t>> slot(count, std::vector<std::size_t>(count, count));
    for (std::size_t a = 0; a < count; ++a) {
      const auto order = pingOrder(count, a);
      ASSERT_EQ(order.size(), count - 1);
      for (std::size_t s = 0; s < order.size(); ++s) {
        ASSERT_NE(order[s], a);
        ASSERT_EQ(slot[a][order[s]], count) << "place pinged twice";
        slot[a][order[s]] = s;
      }
    }
    for (std::size_t a = 0; a < count; ++a) {
      for (std::size_t b = a + 1; b < count; ++b) {
        const auto gap =
            slot[a][b] > slot[b][a] ? slot[a][b] - slot[b][a] : slot[b][a] - slot[a][b];
        EXPECT_GE(gap, 49U) << count << ": " << a << " and " << b;
      }
    }
    for (std::size_t s = 0; s + 1 < count; ++s) {
      std::map<std::size_t, int> hits;
      for (std::size_t a = 0; a < count; ++a) {
        ++hits[pingOrder(count, a)[s]];
      }
      for (const auto& [place, n] : hits) {
        EXPECT_LE(n, 2) << count << ": step " << s << " place " << place;
      }
    }
  }
}

// No figure and a loss of zero must stay distinct, hence the optional: treating a missing figure
// as 0 would turn an unreachable network into a pass. "1000% packet loss" gives no value, rather
// than a figure read from part of its digits.
TEST(PingLoss, PercentFromTheSummaryLine) {
  const std::vector<std::pair<std::string, std::optional<int>>> rows = {
      {kPass, 0},
      {"10 packets transmitted, 7 received, 30% packet loss, time 9012ms\n", 30},
      {"10 packets transmitted, 0 received, +10 errors, 100% packet loss, time 9s\n", 100},
      {"", std::nullopt},
      {"connect: Network is unreachable\n", std::nullopt},
      {"% packet loss", std::nullopt},
      {"1000% packet loss", std::nullopt},
  };
  for (const auto& [output, loss] : rows) {
    EXPECT_EQ(lossPercent(output), loss) << output;
  }
}

// Three hosts form six ordered pairs, but gamma stops at its first connection error, so five are
// reported. The result carries the loss when a figure was found and a reason when the pair failed.
TEST_F(PingTest, ObserverSeesEveryPairWithItsLossOrFailure) {
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
  runner.on("198.18.0.1", ping("10.101.0.2"),
            std::string("10 packets transmitted, 8 received, 20% packet loss\n"));
  runner.on("198.18.0.1", ping("10.101.0.3"), std::string(""));
  runner.on("198.18.0.2", ping("10.101.0.1"), std::string(kPass));
  runner.on("198.18.0.2", ping("10.101.0.3"), std::string(kPass));
  runner.onHost("198.18.0.3",
                std::unexpected(Error{"error connecting to host 198.18.0.3 refused"}));
  // Hosts are pinged from several threads, so the observer can be called concurrently and the
  // shared vector needs the lock. Both are captured by reference and must outlive the call to
  // pingtest.
  std::mutex mutex;
  std::vector<std::string> seen;
  context->pingObserver = [&](const PingObservation& pair) {
    const std::lock_guard lock(mutex);
    seen.push_back(pair.source + " " + pair.address + " " + pair.destination + " " +
                   (pair.lossPercent ? std::to_string(*pair.lossPercent) : "-") + " " +
                   (pair.passed ? "passed" : "failed") + " " + pair.failure);
  };

  EXPECT_FALSE(pingtest(config, *context));
  EXPECT_THAT(seen, UnorderedElementsAre(
                        "alpha 10.101.0.2 beta 20 passed ",
                        "alpha 10.101.0.3 gamma - failed no packet loss line in the output",
                        "beta 10.101.0.1 alpha 0 passed ", "beta 10.101.0.3 gamma 0 passed ",
                        "gamma 10.101.0.1 alpha - failed error connecting to host 198.18.0.3 "
                        "refused"));
}

// A whole run as meshward-test and meshward-suite make it (through the
// registry's verdict), on four machines: its result, what each host's
// records say in order, the failure records and the suspects record. The
// pings of a host run side by side; the records are those of pings run one
// after the other.
struct RecordsRow {
  std::string name;
  std::function<void(test::ScriptedRunner&)> arrange;
  bool result;
  std::map<std::string, std::vector<std::string>> byHost;  // "msg destination" in order
  std::vector<std::string> failures;                       // "host: failure"
  std::string top;     // of the suspects record; empty: no such record
  std::string reason;  // of the suspects record
};

class PingRecordsTest : public test::ScenarioTest,
                        public testing::WithParamInterface<RecordsRow> {};

std::vector<std::string> allPass(const std::vector<std::string>& destinations) {
  std::vector<std::string> out = {"ping from"};
  for (const auto& destination : destinations) {
    out.push_back("ping success " + destination);
  }
  return out;
}

TEST_P(PingRecordsTest, RecordsOfAWholeRun) {
  const RecordsRow& row = GetParam();
  addMachine("alpha", "198.18.0.1", "10.101.0.1/16");
  addMachine("beta", "198.18.0.2", "10.101.0.2/16");
  addMachine("gamma", "198.18.0.3", "10.101.0.3/16");
  addMachine("delta", "198.18.0.4", "10.101.0.4/16");
  runner.otherwise([](const std::string&, const std::string&) { return std::string(kPass); });
  row.arrange(runner);

  EXPECT_EQ(findScenarioEntry("ping")->verdict(config, *context), row.result);
  std::map<std::string, std::vector<std::string>> byHost;
  std::vector<std::string> failures;
  for (const auto& record : records()) {
    const std::string msg = record["msg"];
    if (msg == "ping failures") {
      failures.push_back(record["host"].get<std::string>() + ": " +
                         record["failure"].get<std::string>());
    } else if (record.contains("host") && record["level"] != "DEBUG") {
      std::string line = msg;
      if (record.contains("destination")) {
        line += " " + record["destination"].get<std::string>();
      }
      if (record.contains("err")) {
        line += ": " + record["err"].get<std::string>();
      }
      byHost[record["host"]].push_back(line);
    }
  }
  EXPECT_EQ(byHost, row.byHost);
  EXPECT_THAT(failures, testing::UnorderedElementsAreArray(row.failures));
  const auto suspects = logged("suspects");
  if (row.top.empty()) {
    EXPECT_TRUE(suspects.empty());
    EXPECT_EQ(messages().back(), "all nodes can ping each other");
  } else {
    ASSERT_EQ(suspects.size(), 1U);
    EXPECT_EQ(suspects[0]["top"], row.top);
    EXPECT_EQ(suspects[0]["reason"], row.reason);
  }
  // One login per host, whatever it pings.
  EXPECT_THAT(runner.logins(),
              UnorderedElementsAre("198.18.0.1", "198.18.0.2", "198.18.0.3", "198.18.0.4"));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, PingRecordsTest,
    // Each host pings in pingOrder: alpha .2 .3 .4, beta .3 .4 .1, gamma .4 .2 .1,
    // delta .1 .3 .2.
    testing::Values(
        RecordsRow{"healthy",
                   [](test::ScriptedRunner&) {},
                   true,
                   {{"alpha", allPass({"10.101.0.2", "10.101.0.3", "10.101.0.4"})},
                    {"beta", allPass({"10.101.0.3", "10.101.0.4", "10.101.0.1"})},
                    {"gamma", allPass({"10.101.0.4", "10.101.0.2", "10.101.0.1"})},
                    {"delta", allPass({"10.101.0.1", "10.101.0.3", "10.101.0.2"})}},
                   {},
                   "",
                   ""},
        RecordsRow{"one machine at 100% loss",
                   [](test::ScriptedRunner& runner) {
                     // gamma drops every packet, its own and those to it.
                     runner.otherwise([](const std::string& host, const std::string& command) {
                       const bool lost =
                           host == "198.18.0.3" || command.find("10.101.0.3 ") != std::string::npos;
                       return std::string(lost ? kLost : kPass);
                     });
                   },
                   false,
                   {{"alpha",
                     {"ping from", "ping success 10.101.0.2", "failed to ping 10.101.0.3",
                      "ping success 10.101.0.4"}},
                    {"beta",
                     {"ping from", "failed to ping 10.101.0.3", "ping success 10.101.0.4",
                      "ping success 10.101.0.1"}},
                    {"gamma",
                     {"ping from", "failed to ping 10.101.0.4", "failed to ping 10.101.0.2",
                      "failed to ping 10.101.0.1"}},
                    {"delta",
                     {"ping from", "ping success 10.101.0.1", "failed to ping 10.101.0.3",
                      "ping success 10.101.0.2"}}},
                   {"alpha: gamma", "beta: gamma", "gamma: delta beta alpha", "delta: gamma"},
                   "gamma",
                   "reached by none of its 3 peers and reaches none of them"},
        RecordsRow{"one machine that cannot be reached",
                   [](test::ScriptedRunner& runner) {
                     runner.onLogin("198.18.0.2", Error{"error connecting to host 198.18.0.2 "
                                                        "Connection refused"});
                   },
                   false,
                   {{"alpha", allPass({"10.101.0.2", "10.101.0.3", "10.101.0.4"})},
                    {"beta",
                     {"ping from",
                      "error connecting to host: error connecting to host 198.18.0.2 "
                      "Connection refused"}},
                    {"gamma", allPass({"10.101.0.4", "10.101.0.2", "10.101.0.1"})},
                    {"delta", allPass({"10.101.0.1", "10.101.0.3", "10.101.0.2"})}},
                   {"beta: unable to connect"},
                   "beta",
                   "its SSH call failed: error connecting to host 198.18.0.2 Connection refused"}),
    [](const testing::TestParamInfo<RecordsRow>& row) {
      std::string name;
      for (const char c : row.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
      }
      return name;
    });

// The most commands in flight, on each host and over all hosts, with every
// command held until its host runs as many as it may (or a moment passes).
// Nine hosts, each with all its pings at once on its channels but for the
// rounds: the two pings of a pair start a round apart (each holds 200 ms
// here), never together.
TEST_F(PingTest, TheTwoEndsOfAPairNeverStartPingingEachOtherTogether) {
  constexpr std::size_t kHosts = 9;
  std::map<std::string, std::string> meshOf;
  for (std::size_t i = 0; i < kHosts; ++i) {
    const std::string endpoint = fmt::format("198.18.0.{}", 1 + i);
    addMachine(fmt::format("host-{}", i), endpoint, fmt::format("10.101.0.{}/16", 1 + i));
    meshOf[endpoint] = fmt::format("10.101.0.{}", 1 + i);
  }
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Clock::time_point> started;
  runner.otherwise([&](const std::string& host, const std::string& command) {
    const std::string prefix = "ping -c 10 ";
    const std::string destination =
        command.substr(prefix.size(), command.find(' ', prefix.size()) - prefix.size());
    {
      const std::lock_guard lock(mutex);
      started[{meshOf[host], destination}] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::string(kPass);
  });

  EXPECT_TRUE(pingtest(config, *context));
  EXPECT_EQ(logged("ping success").size(), kHosts * (kHosts - 1));
  ASSERT_EQ(started.size(), kHosts * (kHosts - 1));
  for (const auto& [pair, at] : started) {
    const auto& [source, destination] = pair;
    if (source < destination) {
      const auto back = started.at({destination, source});
      EXPECT_GE(at > back ? at - back : back - at, std::chrono::milliseconds(100))
          << source << " and " << destination << " started pinging each other together";
    }
  }
}

TEST_F(PingTest, PingsRunSideBySideWithinTheirBounds) {
  constexpr std::size_t kHosts = kPingWorkers + 2;
  for (std::size_t i = 0; i < kHosts; ++i) {
    addMachine(fmt::format("host-{}", i), fmt::format("198.18.{}.{}", i / 200, 1 + i % 200),
               fmt::format("10.101.{}.{}/16", i / 200, 1 + i % 200));
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::size_t> inFlight;
  std::size_t all = 0;
  std::size_t mostAll = 0;
  std::size_t mostHosts = 0;
  std::map<std::string, std::size_t> most;
  runner.otherwise([&](const std::string& host, const std::string&) {
    std::unique_lock lock(mutex);
    ++all;
    most[host] = std::max(most[host], ++inFlight[host]);
    mostAll = std::max(mostAll, all);
    mostHosts =
        std::max(mostHosts, static_cast<std::size_t>(std::ranges::count_if(
                                inFlight, [](const auto& entry) { return entry.second > 0; })));
    changed.notify_all();
    changed.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return inFlight[host] >= remote::kChannelsPerConnection; });
    --inFlight[host];
    --all;
    return std::string(kPass);
  });

  EXPECT_TRUE(pingtest(config, *context));
  EXPECT_EQ(logged("ping success").size(), kHosts * (kHosts - 1));
  ASSERT_EQ(most.size(), kHosts);
  for (const auto& [host, count] : most) {
    EXPECT_EQ(count, remote::kChannelsPerConnection) << host;
  }
  EXPECT_LE(mostHosts, kPingWorkers);
  EXPECT_GT(mostHosts, 1U);
  EXPECT_LE(mostAll, kPingWorkers * remote::kChannelsPerConnection);
  EXPECT_EQ(runner.logins().size(), kHosts);
}

}  // namespace
}  // namespace mw::scenarios
