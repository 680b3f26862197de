// The data plane test on scripted machines that behave like a small mesh:
// routes, WireGuard counters and pings answer from one model, which each
// test breaks the way a real fault would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scenario_fixture.hpp"
#include "scenarios/dataplane.hpp"

namespace mw::scenarios {
namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// One line as "ip -o" prints it, with a backslash where a line break would be. Its MTU of 1420
// sets the size of all full-size probes below.
constexpr const char* kLink =
    "7: meshward: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN mode "
    "DEFAULT group default qlen 500\\    link/none \n";
// Given for every ping that arrives, whatever address was pinged, so the address inside means
// nothing. The 1392 bytes of payload make a packet of 1420.
constexpr const char* kThreeArrive =
    "PING 10.101.0.2 (10.101.0.2) 1392(1420) bytes of data.\n"
    "\n--- 10.101.0.2 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n"
    "rtt min/avg/max/mdev = 0.512/0.611/0.700/0.077 ms\n";
constexpr const char* kNoneArrive =
    "PING 10.101.0.2 (10.101.0.2) 1392(1420) bytes of data.\n"
    "\n--- 10.101.0.2 ping statistics ---\n"
    "3 packets transmitted, 0 received, 100% packet loss, time 2040ms\n";
// The clock of every scripted machine. It is fixed so that handshake ages come out exact: a
// handshake at kNow - 12 is 12 seconds old.
constexpr long long kNow = 1766040000;

// A mesh of scripted machines: each machine (by endpoint) routes the mesh
// addresses into its interface, counts what it sends to each peer key, and
// answers pings; the fields below break it the way real faults do.
struct Mesh {
  // Addresses are kept without a prefix length, because they are compared with the bare address in
  // a ping or route command.
  struct Node {
    std::string name;
    std::string key;
    std::string v4;
    std::string v6;
    std::string relay;  // a relayed node's relay's key: it and every peer go through it
  };
  // Keyed by endpoint, which is the host the runner passes in. The fault sets below go by machine
  // name instead, so the methods translate through this map.
  std::map<std::string, Node> byEndpoint;
  std::set<std::pair<std::string, std::string>> leaks;    // (machine, destination address)
  std::set<std::pair<std::string, std::string>> dropped;  // (machine, peer key) not configured
  std::set<std::string> smallMtu;  // machines whose uplink drops full-size packets
  std::set<std::string> down;      // machines whose mesh interface is down
  std::string link = kLink;
  bool iperf = false;
  std::map<std::pair<std::string, std::string>, unsigned long long> sent;  // (endpoint, key)
  // Guards the model, as a source probes several destinations at once. answer() takes it, and the
  // methods it calls rely on that without locking themselves.
  std::mutex mutex;

  // An address nobody owns gives null, which ping() treats as a packet that does not arrive.
  const Node* owner(const std::string& address) {
    for (const auto& [endpoint, node] : byEndpoint) {
      if (node.v4 == address || node.v6 == address) {
        return &node;
      }
    }
    return nullptr;
  }

  // Picks the peer whose counter rises. With beta relaying for "relayed", relayed to gamma and
  // alpha to relayed both count on beta's key, while beta to relayed counts on relayed's own key,
  // since beta is the relay itself.
  std::string keyFor(const std::string& endpoint, const Node& destination) {
    const Node& source = byEndpoint.at(endpoint);
    if (!source.relay.empty()) {
      return source.relay;
    }
    if (!destination.relay.empty() && destination.relay != source.key) {
      return destination.relay;
    }
    return destination.key;
  }

  // A machine whose interface is down has no route into the tunnel for any address, so it counts
  // as leaking everywhere.
  bool routesOutside(const std::string& endpoint, const std::string& address) {
    return leaks.contains({byEndpoint.at(endpoint).name, address}) ||
           down.contains(byEndpoint.at(endpoint).name);
  }

  // A ping of size bytes (its whole IP packet) from endpoint to address:
  // whether it arrived; what went into the tunnel is counted.
  bool ping(const std::string& endpoint, const std::string& address, int size) {
    const Node* destination = owner(address);
    if (destination == nullptr) {
      return false;
    }
    const Node& source = byEndpoint.at(endpoint);
    if (routesOutside(endpoint, address)) {
      // A leaked ping still arrives, but nothing is counted. A leak therefore shows in the route
      // and the counter, and never as lost packets.
      return !down.contains(source.name);  // in the clear, around the tunnel
    }
    const std::string key = keyFor(endpoint, *destination);
    // Tested before the counter is raised: with no such peer the packets never enter the tunnel.
    if (dropped.contains({source.name, key})) {
      return false;
    }
    // Three packets, each with WireGuard's 32 bytes on top. A full-size probe adds 3 * 1452 =
    // 4356, which covers the 3 * 1420 = 4260 the test expects.
    sent[{endpoint, key}] += 3ULL * (size + 32);
    const bool big = size > 1400;
    // Evaluated after counting, because these packets did leave the source. A peer that is down or
    // a narrow path thus fails as "full-size" but not as "counted".
    return !down.contains(destination->name) &&
           !(big && (smallMtu.contains(source.name) || smallMtu.contains(destination->name)));
  }

  // Stands in for the shell of one machine. A command it does not know gives empty output and no
  // error, like a program that prints nothing.
  test::ScriptedRunner::Answer answer(const std::string& endpoint, const std::string& command) {
    const std::lock_guard lock(mutex);
    const Node& self = byEndpoint.at(endpoint);
    if (command == "ip -o link show meshward") {
      return link;
    }
    if (command == "command -v iperf3") {
      return iperf ? std::string("/usr/bin/iperf3\n") : std::string();
    }
    // Each line holds key, bytes received and bytes sent. A relayed node lists just its relay, an
    // unconfigured peer is left out, and a peer not yet probed reads 0.
    if (command == "wg show meshward transfer") {
      std::string out;
      for (const auto& [other, node] : byEndpoint) {
        if (other == endpoint || dropped.contains({self.name, node.key}) ||
            (!self.relay.empty() && node.key != self.relay)) {
          continue;
        }
        out += node.key + "\t1000\t" + std::to_string(sent[{endpoint, node.key}]) + "\n";
      }
      return out;
    }
    // Peer lines first, then the machine's own time as the last line, which is what ages are
    // reckoned from.
    if (command == "wg show meshward latest-handshakes; date +%s") {
      std::string out;
      for (const auto& [other, node] : byEndpoint) {
        if (other != endpoint && (self.relay.empty() || node.key == self.relay)) {
          out += node.key + "\t" + std::to_string(kNow - 12) + "\n";
        }
      }
      return out + std::to_string(kNow) + "\n";
    }
    // The prefix is 13 characters long, so the rest of the command is the bare address.
    if (command.starts_with("ip route get ")) {
      const std::string address = command.substr(13);
      if (down.contains(self.name)) {
        return std::string();  // scripted with its exit status where a test needs it
      }
      return address +
             (routesOutside(endpoint, address) ? " via 198.18.0.1 dev eth0" : " dev meshward") +
             " src " + self.v4 + " uid 0 \n    cache \n";
    }
    if (command.starts_with("ping -M do -s ")) {
      std::string rest = command.substr(14);
      const int payload = std::stoi(rest);
      const std::string address = rest.substr(rest.rfind(' ') + 1);
      // Adds the headers to the payload: 20 for IPv4 or 40 for IPv6, plus 8 for ICMP. Both 1392 +
      // 28 and 1372 + 48 come to 1420.
      const int size = payload + (address.find(':') == std::string::npos ? 28 : 48);
      return std::string(ping(endpoint, address, size) ? kThreeArrive : kNoneArrive);
    }
    // A plain ping carries 56 bytes of payload, 84 with its IPv4 headers, well below the 1400 at
    // which a narrow path starts to drop.
    if (command.starts_with("ping -c 3 -W 2 ")) {
      return std::string(ping(endpoint, command.substr(15), 84) ? kThreeArrive : kNoneArrive);
    }
    return std::string();
  }
};

// Joins two descriptions of one mesh: the server's records, from which the scenario learns its
// peers, and the Mesh model, which answers its commands. They have to agree on endpoints,
// addresses and keys.
class DataplaneTest : public test::ScenarioTest {
 protected:
  // Adds a machine to the server and to the scripted mesh.
  // Returns its node ID.
  std::string machine(const std::string& name, const std::string& endpoint, const std::string& v4,
                      const std::string& v6 = "") {
    // The server gets the address with its prefix length and the model gets it without.
    const std::string id =
        addMachine(name, endpoint, v4 + "/16", v6.empty() ? "" : v6 + "/64", config.Network);
    // addMachine sets no public key, so the key is read back from the server. Counters are
    // reported by key, and a different one here would look like traffic to a stranger.
    const auto snapshot = server.snapshot();
    const auto node = snapshot.node(config.Network, id);
    const auto host = node ? snapshot.host(node->HostID) : std::nullopt;
    mesh.byEndpoint[endpoint] = Mesh::Node{name, host ? host->PublicKey : "", v4, v6, ""};
    return id;
  }
  void threeMachines() {
    machine("alpha", "198.18.0.1", "10.101.0.1");
    machine("beta", "198.18.0.2", "10.101.0.2");
    machine("gamma", "198.18.0.3", "10.101.0.3");
  }
  // A network of its own for each row of a table, and a mesh model afresh.
  void freshNetwork(int row) {
    // Machines of earlier rows stay on the server, so a new network keeps them out of this row's
    // pairs, and the same addresses can be used again.
    config.Network = "row" + std::to_string(row);
    addNetwork(config.Network, "10.101.0.0/16");
    mesh.byEndpoint.clear();
    mesh.sent.clear();
    mesh.leaks.clear();
    mesh.smallMtu.clear();
    mesh.dropped.clear();
    mesh.down.clear();
    mesh.link = kLink;
    // Observations would otherwise carry over, and a count of six pairs could be met by the row
    // before. The runner's calls and scripts are not cleared here.
    seen.clear();
    log.reset();
    log.reset();
    log = std::make_unique<test::LogCapture>(log::Level::Debug);
  }
  std::string keyOf(const std::string& endpoint) { return mesh.byEndpoint.at(endpoint).key; }

  // Connects the model and the observers, then runs the test. The model is the fallback: an answer
  // a test scripted for a certain host or command comes before it.
  bool run() {
    runner.otherwise([this](const std::string& host, const std::string& command) {
      return mesh.answer(host, command);
    });
    context->dataplaneObserver = [this](const DataplaneObservation& pair) {
      // Pairs are probed at the same time, so both observers lock before they touch the shared
      // containers.
      const std::lock_guard lock(seenMutex);
      // Keyed by the ordered pair, so a second run in the same test overwrites the first;
      // throughput figures are appended instead.
      seen[{pair.source, pair.destination}] = pair;
    };
    context->throughputObserver = [this](const ThroughputObservation& figure) {
      const std::lock_guard lock(seenMutex);
      throughput.push_back(figure);
    };
    return dataplanetest(config, *context);
  }

  // "source>destination" of every record with this message.
  std::vector<std::string> pairsOf(const std::string& message) const {
    // Stays in the order of the log, which can vary where pairs run at once; callers that expect
    // several pairs sort before comparing.
    std::vector<std::string> out;
    for (const auto& record : logged(message)) {
      out.push_back(record["host"].get<std::string>() + ">" +
                    record["destination"].get<std::string>());
    }
    return out;
  }
  // Expects one closing record per source machine; a second for the same host would replace the
  // first.
  std::map<std::string, std::string> failuresByHost() const {
    std::map<std::string, std::string> out;
    for (const auto& record : logged("dataplane failures")) {
      out[record["host"].get<std::string>()] = record["failure"].get<std::string>();
    }
    return out;
  }

  Mesh mesh;
  std::mutex seenMutex;
  std::map<std::pair<std::string, std::string>, DataplaneObservation> seen;
  std::vector<ThroughputObservation> throughput;
};

TEST_F(DataplaneTest, AHealthyMeshCarriesEveryPairThroughTheTunnel) {
  threeMachines();

  EXPECT_TRUE(run());
  // alpha's calls: the interface, iperf3, the counters; then per destination
  // (in any order, some at once) the route and the full-size probe; then the
  // counters and handshakes again.
  const auto calls = runner.commandsOn("198.18.0.1");
  // Three calls at the start, two for each of two destinations and two at the end make nine. A
  // small ping would be a tenth, so none is sent while full-size probes arrive.
  ASSERT_EQ(calls.size(), 9U);
  EXPECT_THAT(
      std::vector(calls.begin(), calls.begin() + 3),
      ElementsAre("ip -o link show meshward", "command -v iperf3", "wg show meshward transfer"));
  EXPECT_THAT(std::vector(calls.begin() + 3, calls.begin() + 7),
              UnorderedElementsAre("ip route get 10.101.0.2", "ip route get 10.101.0.3",
                                   "ping -M do -s 1392 -c 3 -W 2 10.101.0.2",
                                   "ping -M do -s 1392 -c 3 -W 2 10.101.0.3"));
  EXPECT_THAT(
      std::vector(calls.begin() + 7, calls.end()),
      ElementsAre("wg show meshward transfer", "wg show meshward latest-handshakes; date +%s"));
  EXPECT_EQ(messages().back(), "every pair carries full-size packets through the tunnel");
  EXPECT_TRUE(logged("dataplane failures").empty());
  const auto iperf = logged(
      "iperf3 is not installed on every machine; throughput is measured only between machines "
      "that have it");
  ASSERT_EQ(iperf.size(), 1U);
  EXPECT_EQ(iperf[0]["level"], "INFO");
  EXPECT_EQ(iperf[0]["missing"], "alpha beta gamma");
  EXPECT_TRUE(throughput.empty());

  // Three machines give six ordered pairs, as each direction is probed from its own source.
  ASSERT_EQ(seen.size(), 6U);
  const auto& pair = seen.at({"alpha", "beta"});
  EXPECT_TRUE(pair.passed);
  EXPECT_EQ(pair.address, "10.101.0.2");
  EXPECT_EQ(pair.device, "meshward");
  EXPECT_TRUE(pair.tunnel);
  EXPECT_TRUE(pair.counted);
  EXPECT_TRUE(pair.fullSize);
  // Empty means not tried, as opposed to false, which means that small packets were lost as well.
  EXPECT_EQ(pair.smallArrives, std::nullopt);
  EXPECT_EQ(pair.mtu, 1420);
  EXPECT_EQ(pair.handshakeAge, 12);
  EXPECT_EQ(pair.via, "");
  const auto probed = logged("pair probed");
  ASSERT_EQ(probed.size(), 6U);
  EXPECT_EQ(probed[0]["handshake"], "12 s ago");
  EXPECT_EQ(probed[0]["mtu"], "1420");
}

// Each fault as a real machine would show it, with the records that name it
// and the closing failure lines.
TEST_F(DataplaneTest, EachFaultIsNamedWithItsPairs) {
  struct Row {
    std::string name;
    std::function<void(Mesh&)> fault;
    std::string message;  // the ERROR record each broken pair has
    std::vector<std::string> pairs;
    std::map<std::string, std::string> failures;  // "dataplane failures" by host
  };
  const std::vector<Row> rows = {
      {"alpha routes beta around the tunnel",
       [](Mesh& m) {
         // Only one direction leaks. The failure names "tunnel" and "counted" but not "full-size",
         // since the leaked ping still arrives.
         m.leaks.insert({"alpha", "10.101.0.2"});
       },
       "traffic to the peer leaves outside the tunnel",
       {"alpha>beta"},
       {{"alpha", "beta (tunnel, counted)"}}},
      {"beta's path drops packets over 1400 bytes",
       [](Mesh& m) { m.smallMtu.insert("beta"); },
       "packets of the tunnel's MTU do not arrive",
       {"alpha>beta", "beta>alpha", "beta>gamma", "gamma>beta"},
       {{"alpha", "beta (full-size)"},
        {"beta", "alpha (full-size) gamma (full-size)"},
        {"gamma", "beta (full-size)"}}},
      {"alpha has no peer beta",
       [](Mesh& m) {
         // Keys are known once the machines exist, so faults are applied after threeMachines().
         // The route still points into the tunnel and beta can still reach alpha, hence the single
         // pair without "tunnel".
         m.dropped.insert({"alpha", m.byEndpoint.at("198.18.0.2").key});
       },
       "the probe did not go through the tunnel",
       {"alpha>beta"},
       {{"alpha", "beta (full-size, counted)"}}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes before the machines are added, because it empties the model and switches
    // config.Network to this row's network.
    freshNetwork(++n);
    threeMachines();
    row.fault(mesh);

    EXPECT_FALSE(run());
    auto pairs = pairsOf(row.message);
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, row.pairs);
    EXPECT_EQ(failuresByHost(), row.failures);
    // A broken pair is still observed, so all six are reported whatever the fault.
    EXPECT_EQ(seen.size(), 6U);
    EXPECT_TRUE(logged("every pair carries full-size packets through the tunnel").empty());
  }
}

TEST_F(DataplaneTest, RecordsSayWhatFailedInTheUsersWords) {
  threeMachines();
  // Two separate faults in one run, alpha leaking to beta and gamma behind a narrow path, show
  // that each record is tied to its own pair.
  mesh.leaks.insert({"alpha", "10.101.0.2"});
  mesh.smallMtu.insert("gamma");

  EXPECT_FALSE(run());
  const auto leak = logged("traffic to the peer leaves outside the tunnel");
  ASSERT_EQ(leak.size(), 1U);
  EXPECT_EQ(leak[0]["level"], "ERROR");
  EXPECT_EQ(leak[0]["host"], "alpha");
  EXPECT_EQ(leak[0]["destination"], "beta");
  EXPECT_EQ(leak[0]["address"], "10.101.0.2");
  EXPECT_EQ(leak[0]["device"], "eth0");
  // The command's output is quoted with its inner line break, but the one at the end is trimmed.
  EXPECT_EQ(leak[0]["output"],
            "10.101.0.2 via 198.18.0.1 dev eth0 src 10.101.0.1 uid 0 \n    cache ");

  const auto counted = logged("the probe did not go through the tunnel");
  ASSERT_EQ(counted.size(), 1U);
  EXPECT_EQ(counted[0]["host"], "alpha");
  EXPECT_EQ(counted[0]["destination"], "beta");
  EXPECT_EQ(counted[0]["via"], "beta");
  EXPECT_EQ(counted[0]["sent"], 0);
  // Three packets of 1420 bytes, 4260 in all. The leaked probe added nothing, so sent is 0.
  EXPECT_EQ(counted[0]["expected"], 3 * 1420);

  for (const auto& record : logged("packets of the tunnel's MTU do not arrive")) {
    EXPECT_EQ(record["mtu"], 1420);
    EXPECT_EQ(record["small"], "small packets arrive: the path drops packets of the tunnel's MTU");
    EXPECT_EQ(record["output"],
              "PING 10.101.0.2 (10.101.0.2) 1392(1420) bytes of data.\n\n--- 10.101.0.2 ping "
              "statistics ---\n3 packets transmitted, 0 received, 100% packet loss, time 2040ms");
  }
  // Beta's route and counter are fine, as its packets entered the tunnel. Full size is lost and 84
  // bytes arrive, which points to the size and not to the peer.
  const auto& mtuPair = seen.at({"beta", "gamma"});
  EXPECT_FALSE(mtuPair.passed);
  EXPECT_TRUE(mtuPair.tunnel);
  EXPECT_TRUE(mtuPair.counted);
  EXPECT_FALSE(mtuPair.fullSize);
  EXPECT_EQ(mtuPair.smallArrives, true);
  EXPECT_EQ(mtuPair.failure, "full-size");
  EXPECT_THAT(runner.commandsOn("198.18.0.2"), testing::Contains("ping -c 3 -W 2 10.101.0.3"));
}

// The first probes to a peer may be lost while WireGuard's handshake is
// tried again (after 5 s): the full size is tried once more, after the small
// ping, and only a second loss fails the pair.
TEST_F(DataplaneTest, FullSizeProbesLostOnlyBeforeTheHandshakeAreAWarning) {
  threeMachines();
  int tries = 0;
  runner.onEach("198.18.0.1", "ping -M do -s 1392 -c 3 -W 2 10.101.0.2",
                [&](const std::string& host, const std::string& command) {
                  // The first try is lost without reaching the model, so it counts nothing; the
                  // second goes through the model and adds the 4356 bytes that keep the pair
                  // "counted".
                  return ++tries == 1 ? test::ScriptedRunner::Answer(std::string(kNoneArrive))
                                      : mesh.answer(host, command);
                });
  // Not even small packets got through before the handshake.
  runner.on("198.18.0.1", "ping -c 3 -W 2 10.101.0.2", std::string(kNoneArrive));

  EXPECT_TRUE(run());
  EXPECT_EQ(tries, 2);
  const auto late = logged("full-size packets arrived only on a second try");
  ASSERT_EQ(late.size(), 1U);
  EXPECT_EQ(late[0]["level"], "WARN");
  EXPECT_EQ(late[0]["host"], "alpha");
  EXPECT_EQ(late[0]["destination"], "beta");
  EXPECT_EQ(late[0]["mtu"], 1420);
  EXPECT_TRUE(seen.at({"alpha", "beta"}).fullSize);
  // The small ping ran between the two tries and was lost, yet the pair passes: the second
  // full-size try decides.
  EXPECT_EQ(seen.at({"alpha", "beta"}).smallArrives, false);
}

TEST_F(DataplaneTest, AnInterfaceThatIsDownHasNoRouteAndCarriesNothing) {
  threeMachines();
  mesh.down.insert("beta");
  // The model gives empty output for a route on a machine that is down; these scripts add the
  // status 2 and the message that ip gives.
  runner.onExit("198.18.0.2", "ip route get 10.101.0.1", 2,
                "RTNETLINK answers: Network is unreachable\n");
  runner.onExit("198.18.0.2", "ip route get 10.101.0.3", 2,
                "RTNETLINK answers: Network is unreachable\n");

  EXPECT_FALSE(run());
  const auto leak = logged("traffic to the peer leaves outside the tunnel");
  // Both records are beta's. Alpha and gamma still route to beta through their own tunnels, so
  // they lose packets but do not leak.
  ASSERT_EQ(leak.size(), 2U);
  // Output without a "dev" word names no device, and the record says "none" in its place.
  EXPECT_EQ(leak[0]["device"], "none");
  EXPECT_EQ(leak[0]["output"], "RTNETLINK answers: Network is unreachable");
  const auto mtu = logged("packets of the tunnel's MTU do not arrive");
  std::vector<std::string> pairs = pairsOf("packets of the tunnel's MTU do not arrive");
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"alpha>beta", "beta>alpha", "beta>gamma", "gamma>beta"}));
  for (const auto& record : mtu) {
    EXPECT_EQ(record["small"], "small packets do not arrive either");
  }
  // Beta fails all three checks for each peer, while the pairs towards beta fail on full size.
  EXPECT_EQ(failuresByHost().at("beta"),
            "alpha (tunnel, full-size, counted) gamma (tunnel, full-size, counted)");
}

TEST_F(DataplaneTest, AFullSizeProbeRefusedAsTooLongFails) {
  threeMachines();
  // The summary claims 3 received and 0% loss, so reading the received count alone would pass this
  // pair. The reported errors have to outweigh it.
  runner.on("198.18.0.1", "ping -M do -s 1392 -c 3 -W 2 10.101.0.2",
            std::string("ping: local error: message too long, mtu=1380\n"
                        "3 packets transmitted, 3 received, +3 errors, 0% packet loss\n"));

  EXPECT_FALSE(run());
  EXPECT_EQ(pairsOf("packets of the tunnel's MTU do not arrive"),
            (std::vector<std::string>{"alpha>beta"}));
}

// Three kinds of unusable output: a number above the accepted range, no MTU at all, and digits
// broken by a letter.
TEST_F(DataplaneTest, AnMtuThatCannotBeReadFailsTheSource) {
  for (const std::string& link : {std::string("7: meshward: <UP> mtu 65536 qdisc noqueue\n"),
                                  std::string("Device \"meshward\" does not exist.\n"),
                                  std::string("7: meshward: <UP> mtu 14x20\n")}) {
    SCOPED_TRACE(link);
    // Static, so it keeps its value from one link text to the next and each gets a network name of
    // its own.
    static int n = 0;
    freshNetwork(++n);
    threeMachines();
    mesh.link = link;
    // The runner's calls are not cleared between iterations, so the search below begins with this
    // run's first call.
    const auto before = runner.callLines().size();
    EXPECT_FALSE(run());
    // One record for each of the three machines, as all of them answer with the same link text.
    EXPECT_EQ(logged("the mesh interface's MTU cannot be read").size(), 3U);
    // Without an MTU nothing full-size is sent.
    const auto calls = runner.callLines();
    for (auto i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].find("ping -M do"), std::string::npos) << calls[i];
    }
  }
}

TEST_F(DataplaneTest, RelayedPairsAreCountedOnTheRelaysKey) {
  machine("alpha", "198.18.0.1", "10.101.0.1");
  const std::string beta = machine("beta", "198.18.0.2", "10.101.0.2");
  machine("gamma", "198.18.0.3", "10.101.0.3");
  const std::string relayed = machine("relayed", "198.18.0.4", "10.101.0.4");
  // beta relays for "relayed": its only peer is beta, and the others reach it through beta.
  const auto made = server.withState([&](lab::MeshState& state) {
    return state.createRelay("harbor", beta,
                             models::RelayRequest{beta, "harbor", std::vector{relayed}});
  });
  ASSERT_TRUE(made.has_value());
  // The server knows the relay by node ID, the model by public key. Both have to be told, or
  // probes would be counted on a peer the scenario does not look at.
  mesh.byEndpoint.at("198.18.0.4").relay = keyOf("198.18.0.2");

  EXPECT_TRUE(run());
  // via names the machine whose key carries the traffic and is empty when that is the destination
  // itself, as between beta and the machine it relays for.
  EXPECT_EQ(seen.at({"relayed", "alpha"}).via, "beta");
  EXPECT_EQ(seen.at({"relayed", "beta"}).via, "");
  EXPECT_EQ(seen.at({"alpha", "relayed"}).via, "beta");
  EXPECT_EQ(seen.at({"beta", "relayed"}).via, "");
  // Relayed and gamma share no handshake, so the age is that of relayed's one peer, beta.
  EXPECT_EQ(seen.at({"relayed", "gamma"}).handshakeAge, 12);

  // The relay's counter must rise by the probes of every pair it carries.
  log.reset();
  log = std::make_unique<test::LogCapture>(log::Level::Debug);
  runner.on("198.18.0.4", "ping -M do -s 1392 -c 3 -W 2 10.101.0.3",
            std::string(kThreeArrive));  // answered, but nothing went into the tunnel
  // Two of the three probes reach beta's counter: 2 * 4356 = 8712, short of 12780. A shared
  // counter cannot tell which pair was missed, so all three pairs fail.
  EXPECT_FALSE(run());
  auto pairs = pairsOf("the probe did not go through the tunnel");
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{"relayed>alpha", "relayed>beta", "relayed>gamma"}));
  // Three destinations with three packets of 1420 bytes each, 12780 in all.
  EXPECT_EQ(logged("the probe did not go through the tunnel")[0]["expected"], 3 * 3 * 1420);
}

TEST_F(DataplaneTest, Ipv6AddressesAreRoutedAndProbedAtTheirOwnSize) {
  // With both ranges every pair has two addresses, and each gets its own route lookup and probe.
  addNetwork("dual", "10.102.0.0/16", "fd00:102::/64");
  config.Network = "dual";
  machine("alpha", "198.18.0.1", "10.102.0.1", "fd00:102::1");
  machine("beta", "198.18.0.2", "10.102.0.2", "fd00:102::2");

  EXPECT_TRUE(run());
  EXPECT_THAT(runner.commandsOn("198.18.0.1"),
              testing::IsSupersetOf({"ip route get 10.102.0.2", "ip route get fd00:102::2",
                                     "ping -M do -s 1392 -c 3 -W 2 10.102.0.2",
                                     "ping -M do -s 1372 -c 3 -W 2 fd00:102::2"}));

  // Only the IPv6 route leaks: the pair is not through the tunnel.
  log.reset();
  log = std::make_unique<test::LogCapture>(log::Level::Debug);
  // The IPv4 route stays in the tunnel, so one good address must not hide the other; the single
  // record has to name the IPv6 one.
  mesh.leaks.insert({"alpha", "fd00:102::2"});
  EXPECT_FALSE(run());
  const auto leak = logged("traffic to the peer leaves outside the tunnel");
  ASSERT_EQ(leak.size(), 1U);
  EXPECT_EQ(leak[0]["address"], "fd00:102::2");
}

TEST_F(DataplaneTest, AMachineThatCannotBeReachedFailsItsPairs) {
  threeMachines();
  runner.onHost("198.18.0.3",
                std::unexpected(Error{"error connecting to host 198.18.0.3 refused"}));

  EXPECT_FALSE(run());
  const auto refused = logged("error connecting to host");
  // Several commands could fail on gamma, but the lost connection is logged once.
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0]["host"], "gamma");
  // Nothing was measured from gamma, so its pairs are marked as unreachable and not with the names
  // of the checks.
  EXPECT_EQ(failuresByHost().at("gamma"), "alpha (unable to connect) beta (unable to connect)");
}

// A machine lost between the two counter reads has not shown that its probes
// went uncounted: its pairs fail as unreachable, not as leaks.
TEST_F(DataplaneTest, ACounterReadThatFailsIsNotTakenForACounterThatStayedPut) {
  threeMachines();
  int reads = 0;
  runner.onEach(
      "198.18.0.1", "wg show meshward transfer",
      [&](const std::string& host, const std::string& command) -> test::ScriptedRunner::Answer {
        // The first read sets the baseline and succeeds; the one after the probes fails, which
        // leaves nothing to compare it with.
        if (++reads == 1) {
          return mesh.answer(host, command);
        }
        return std::unexpected(Error{"error connecting to host 198.18.0.1 timeout"});
      });

  EXPECT_FALSE(run());
  EXPECT_TRUE(logged("the probe did not go through the tunnel").empty());
  EXPECT_EQ(logged("error connecting to host").size(), 1U);
  // Beta and gamma have no entry: their own counters were read twice, and alpha still answered
  // their probes.
  EXPECT_EQ(failuresByHost(),
            (std::map<std::string, std::string>{
                {"alpha", "beta (unable to connect) gamma (unable to connect)"}}));
}

TEST_F(DataplaneTest, AddressesThatDoNotParseStopTheTestBeforeAnyCommand) {
  // Added with addMachine and not machine(), as the model needs no entry for it. Addresses become
  // part of shell command lines, so text after a semicolon would run as a command of its own.
  addMachine("alpha", "198.18.0.1", "10.101.0.1;reboot");
  machine("beta", "198.18.0.2", "10.101.0.2");

  EXPECT_FALSE(run());
  const auto bad = logged("mesh address does not parse");
  ASSERT_EQ(bad.size(), 1U);
  EXPECT_EQ(bad[0]["host"], "alpha");
  EXPECT_EQ(bad[0]["address"], "10.101.0.1;reboot");
  // The good machine is left alone too: all addresses are checked before the first command goes
  // out.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(DataplaneTest, ThroughputIsMeasuredThroughTheRelayAndOnAFewDirectPairs) {
  // Six machines make 6 * 5 / 2 = 15 unordered pairs, more than the eight that are measured, so
  // the limit is really put to use.
  for (int i = 1; i <= 6; ++i) {
    machine("m" + std::to_string(i), "198.18.0." + std::to_string(i),
            "10.101.0." + std::to_string(i));
  }
  // Makes every machine report iperf3 as installed; otherwise no pair would qualify for a
  // measurement.
  mesh.iperf = true;
  // Scripted by command for the server address of m2, so m1 to m2 is the one measured pair that
  // gets figures. The -R form below measures the reverse direction.
  runner.onCommand("iperf3 -c 10.101.0.2 -p 5201 -t 3 -J",
                   std::string(R"({"end": {"sum_received": {"bits_per_second": 812500000.0}}})"));
  runner.onCommand("iperf3 -c 10.101.0.2 -p 5201 -t 3 -J -R",
                   std::string(R"({"end": {"sum_received": {"bits_per_second": 790000000}}})"));

  EXPECT_TRUE(run());
  // 15 pairs without a relay: the first 8, each measured both ways.
  ASSERT_EQ(throughput.size(), 8U);
  EXPECT_EQ(throughput[0].source, "m1");
  EXPECT_EQ(throughput[0].destination, "m2");
  EXPECT_EQ(throughput[0].path, "direct");
  EXPECT_EQ(throughput[0].sendBitsPerSecond, 812500000.0);
  EXPECT_EQ(throughput[0].receiveBitsPerSecond, 790000000.0);
  const auto figures = logged("throughput");
  ASSERT_EQ(figures.size(), 1U);  // the other pairs' clients answered nothing
  // Megabits are counted in millions and given with one decimal: 812500000 becomes 812.5.
  EXPECT_EQ(figures[0]["send_mbit"], "812.5");
  EXPECT_EQ(figures[0]["receive_mbit"], "790.0");
  // The other seven of the eight pairs got empty output, which leads to this record and not to a
  // failure.
  EXPECT_EQ(logged("throughput not measured").size(), 7U);
  EXPECT_THAT(
      runner.commandsOn("198.18.0.2"),
      testing::Contains("timeout 30 iperf3 -s -1 -p 5201 >/dev/null 2>&1 </dev/null & sleep 1"));
  // Never a verdict: missing figures leave the test true.
  EXPECT_EQ(messages().back(), "every pair carries full-size packets through the tunnel");
}

// Feeds the parsers directly. Output they cannot read must give an empty result, which callers can
// tell apart from a real value such as 0.
TEST(DataplaneOutput, ReadsRoutesMtusCountersHandshakesAndIperf) {
  // The device is the word after "dev", with or without a gateway before it. An error text has
  // none, and neither has a line that ends at "dev".
  EXPECT_EQ(routeDevice("10.101.0.2 dev meshward src 10.101.0.1 uid 0 \n    cache \n"), "meshward");
  EXPECT_EQ(routeDevice("10.101.0.2 via 198.18.0.1 dev eth0 src 198.18.0.5 uid 0\n"), "eth0");
  EXPECT_EQ(routeDevice("RTNETLINK answers: Network is unreachable\n"), std::nullopt);
  EXPECT_EQ(routeDevice("10.101.0.2 dev"), std::nullopt);

  EXPECT_EQ(linkMtu(kLink), 1420);
  // The accepted range is 576 to 9000, both ends included: 575, 9001 and a negative number are
  // refused.
  EXPECT_EQ(linkMtu("2: eth0: <UP> mtu 576 qdisc"), 576);
  EXPECT_EQ(linkMtu("2: eth0: <UP> mtu 9000 qdisc"), 9000);
  EXPECT_EQ(linkMtu("2: eth0: <UP> mtu 575 qdisc"), std::nullopt);
  EXPECT_EQ(linkMtu("2: eth0: <UP> mtu 9001 qdisc"), std::nullopt);
  EXPECT_EQ(linkMtu("2: eth0: <UP> mtu -1420 qdisc"), std::nullopt);
  EXPECT_EQ(linkMtu("2: eth0: <UP> qdisc"), std::nullopt);

  // Takes the third column. Lines for keyC, with a received count that is no number, and keyD,
  // with too few columns, are skipped without spoiling the others.
  EXPECT_EQ(sentBytes("keyA=\t100\t2000\nkeyB=\t5\t7\nkeyC=\tx\t9\nkeyD=\t1\n"),
            (std::map<std::string, unsigned long long>{{"keyA=", 2000}, {"keyB=", 7}}));

  // keyA is 1766040000 - 1766039990 = 10 seconds old. WireGuard prints 0 for a peer that never had
  // a handshake, so keyB has no age rather than an enormous one.
  EXPECT_EQ(
      handshakeAges("keyA=\t1766039990\nkeyB=\t0\n1766040000\n"),
      (std::map<std::string, std::optional<long long>>{{"keyA=", 10}, {"keyB=", std::nullopt}}));
  // Without the machine's time there is no age to tell.
  EXPECT_TRUE(handshakeAges("keyA=\t1766039990\n").empty());
  EXPECT_TRUE(handshakeAges("").empty());

  // Reads the receiver's figure. Valid JSON without it, text that is not JSON and a value that is
  // not a number all give nothing.
  EXPECT_EQ(iperfBitsPerSecond(R"({"end":{"sum_received":{"bits_per_second":1.5e9}}})"), 1.5e9);
  EXPECT_EQ(iperfBitsPerSecond(R"({"error": "unable to connect to server"})"), std::nullopt);
  EXPECT_EQ(iperfBitsPerSecond("iperf3: error"), std::nullopt);
  EXPECT_EQ(iperfBitsPerSecond(R"({"end":{"sum_received":{"bits_per_second":"fast"}}})"),
            std::nullopt);
}

}  // namespace
}  // namespace mw::scenarios
