/*
 * Builds the table of scenarios once and answers lookups from it. Two small builders shape the
 * rows: one wraps a test's verdict function so that its calls go through judgeWithSuspects, the
 * other stores a housekeeping answer as given. makeRegistry appends the rows in order and sets the
 * rarer flags on the row just added. The finished table is a constant shared by the lookup by name
 * and by the default suite list, which is worked out from the places the rows carry.
 */
#include "scenarios/registry.hpp"

#include <algorithm>
#include <map>

#include "scenarios/clean.hpp"
#include "scenarios/dataplane.hpp"
#include "scenarios/discovery.hpp"
#include "scenarios/egress.hpp"
#include "scenarios/ingress.hpp"
#include "scenarios/internet_gateway.hpp"
#include "scenarios/peer_update.hpp"
#include "scenarios/ping.hpp"
#include "scenarios/relay.hpp"
#include "scenarios/suspects.hpp"

namespace mw::scenarios {
namespace {

// Leaves kind at its default, Test, and answer empty, so callers have to look at the kind before
// they call either function.
ScenarioEntry test(std::string name, std::string logName, std::string usage, std::string shortHelp,
                   std::string longHelp, Verdict verdict, std::vector<int> defaultPlaces,
                   bool changesNetwork) {
  ScenarioEntry entry;
  entry.name = std::move(name);
  entry.logName = std::move(logName);
  entry.usage = std::move(usage);
  entry.shortHelp = std::move(shortHelp);
  entry.longHelp = std::move(longHelp);
  // The name parameter has been moved from by now, so the capture reads entry.name. It takes a
  // copy, which keeps the wrapper valid after the entry itself is moved into the table.
  entry.verdict = [test = entry.name, verdict = std::move(verdict)](config::Config& c, Context& x) {
    return judgeWithSuspects(test, c, x, verdict);
  };
  entry.defaultPlaces = std::move(defaultPlaces);
  entry.changesNetwork = changesNetwork;
  return entry;
}

// The row gets no default places, so it stays out of defaultSuiteList, and its verdict stays
// empty: calling that would throw std::bad_function_call.
ScenarioEntry housekeeping(std::string name, std::string usage, std::string shortHelp,
                           std::string longHelp, Answer answer) {
  ScenarioEntry entry;
  entry.kind = ScenarioKind::Housekeeping;
  // Copied before the next line moves name away; the other way round the log name would be taken
  // from a moved-from string.
  entry.logName = name;
  entry.name = std::move(name);
  entry.usage = std::move(usage);
  entry.shortHelp = std::move(shortHelp);
  entry.longHelp = std::move(longHelp);
  entry.answer = std::move(answer);
  return entry;
}

// Row order matters, as the registry is handed out in this order. Each rows.back() line changes
// the row pushed last, so it must stay directly behind its own push_back.
std::vector<ScenarioEntry> makeRegistry() {
  std::vector<ScenarioEntry> rows;
  // Two places make this scenario open and close the default list: 0 comes before the tests at 1
  // to 7, and 8 after them.
  rows.push_back(test(
      "clean", "clean", "clean", "clean up network",
      "cleans up network to facilitate tests\n\tremove all gateways and removes interface/conf "
      "file on extclients",
      [](config::Config& c, Context& x) { return cleanNetwork(c, x); }, {0, 8}, true));
  rows.push_back(test(
      "ping", "ping", "ping", "run a ping test", "ping all nodes on network and reports result",
      [](config::Config& c, Context& x) { return pingtest(c, x); }, {1}, false));
  rows.push_back(test(
      "dataplane", "dataplane", "dataplane", "run a data plane test",
      "proves that every pair of nodes carries traffic through the tunnel:\n"
      "\tthe route to each peer names the mesh interface, WireGuard counts the\n"
      "\tprobes, and packets of the tunnel's MTU arrive; shows handshake ages\n"
      "\tand, where iperf3 is installed, throughput",
      [](config::Config& c, Context& x) { return dataplanetest(c, x); }, {2}, false));
  rows.push_back(test(
      "peerUpdate", "peerupdate", "peerUpdate -s <server>", "run peerupdate test",
      "updates wg address of a node and\n\tverifies that all other nodes received the update\n",
      [](config::Config& c, Context& x) { return peerupdatetest(c, x); }, {3}, false));
  rows.back().takesServer = true;
  rows.push_back(test(
      "egress", "egress", "egress", "A brief description of your command",
      "A longer description that spans multiple lines and likely contains "
      "examples\n"
      "and usage of using your command. For example:\n"
      "\n"
      "This command would describe what it does, which options it takes\n"
      "and what it prints, but it has not been written yet.\n"
      "See the README for what the egress command does.",
      [](config::Config& c, Context& x) { return egresstest(c, x); }, {4}, true));
  rows.push_back(test(
      "relay", "relay", "relay", "run a relay test",
      "creates a relay and\n\tverifies all other nodes have received the update",
      [](config::Config& c, Context& x) { return relaytest(c, x); }, {5}, true));
  rows.push_back(test(
      "ingress", "ingress", "ingress", "run ingress test",
      "create an ingress gateway and extclient;\n\tverify all nodes received "
      "update",
      [](config::Config& c, Context& x) { return ingresstest(c, x); }, {6}, true));
  rows.push_back(test(
      "internetGateway", "internetGateway", "internetGateway", "run a internet gateway test",
      "create a internet gateway and report result",
      [](config::Config& c, Context& x) { return internetGateway(c, x); }, {7}, true));

  rows.push_back(housekeeping("getapi", "getapi -t <do tag>", "get api endpoint of meshward server",
                              "get api endpoint of meshward server with given tag",
                              [](config::Config& c, Context& x) { return getAPI(c, x); }));
  rows.back().opensLog = false;
  rows.back().answerRecord = "api endpoint";
  rows.back().answerKey = "api";
  // The key itself is a credential: meshward-suite logs only that it was found.
  rows.push_back(housekeeping("getmasterkey", "getmasterkey -t <do tag>",
                              "get masterkey of meshward server",
                              "get masterkey of meshward server with specified tag",
                              [](config::Config& c, Context& x) { return getMasterkey(c, x); }));
  rows.back().opensLog = false;
  // answerKey is left empty on this row, unlike getapi's; that is what marks the value as one to
  // keep out of the log.
  rows.back().answerRecord = "master key found";
  // The lambda spells out its return type because its two returns, an unexpected error and a text
  // literal, have different types and could not be deduced.
  rows.push_back(housekeeping("deleteEgressSnapshot", "deleteEgressSnapshot",
                              "deletes EgressSnapshot ", "deletes EgressSnapshot ",
                              [](config::Config& c, Context&) -> std::expected<std::string, Error> {
                                if (auto deleted = deleteEgressSnapshot(c); !deleted) {
                                  return std::unexpected(deleted.error());
                                }
                                // A successful deletion yields no value to show, so a fixed line
                                // serves as the answer.
                                return "deleteEgressSnapshot called";
                              }));
  rows.back().noArgs = true;
  rows.back().errorLogged = true;
  // It deletes a cloud snapshot: not something a whole run does on the way.
  rows.back().inSuite = false;
  return rows;
}

}  // namespace

// Built on the first call, and only once even if threads race for it. The vector is constant
// afterwards, so references and pointers to its rows hold until static destruction.
const std::vector<ScenarioEntry>& scenarioRegistry() {
  static const std::vector<ScenarioEntry> registry = makeRegistry();
  return registry;
}

// The match is exact and case-sensitive: "peerUpdate" is found, while its log name "peerupdate"
// gives null. The pointer refers to the shared table and must not be freed.
const ScenarioEntry* findScenarioEntry(std::string_view name) {
  const auto& all = scenarioRegistry();
  const auto found = std::ranges::find(all, name, &ScenarioEntry::name);
  return found == all.end() ? nullptr : &*found;
}

std::vector<std::string> defaultSuiteList() {
  // The map sorts by place, whatever the row order, and lets one scenario appear several times.
  // Places need not be contiguous, since gaps just close up, but if two rows claimed the same
  // place the later one would replace the earlier.
  std::map<int, std::string> places;
  for (const auto& entry : scenarioRegistry()) {
    for (const int place : entry.defaultPlaces) {
      places[place] = entry.name;
    }
  }
  std::vector<std::string> list;
  list.reserve(places.size());
  for (auto& [place, name] : places) {
    // Moves from the map's own copies, so the names in the registry stay intact.
    list.push_back(std::move(name));
  }
  return list;
}

}  // namespace mw::scenarios
