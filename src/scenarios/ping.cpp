#include "scenarios/ping.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <set>

#include "log/logger.hpp"
#include "meshward/addresses.hpp"
#include "meshward/ip.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/suspects.hpp"

namespace mw::scenarios {
namespace {

struct PingRun {
  const config::Config& config;
  Context& context;
  const std::vector<meshward::IpAddress>& destinations;
  const std::map<std::string, std::string>& labels;
  // IPv4 address text to the index of the record that owns it: a host never
  // pings its own IPv4 address, and pairs are formed by node, not by name.
  const std::map<std::string, std::size_t>& ownV4;
  // Every mesh address (IPv4 and IPv6) to the name of the host that owns it.
  const std::map<std::string, std::string>& ownerName;
  std::mutex mutex;
  std::map<std::size_t, std::string> failures;  // source record to its failure text
  std::vector<PairFailure> pairFailures;        // every failed ping, for the suspects
};

void observe(const PingRun& shared, const PingObservation& observation) {
  if (shared.context.pingObserver) {
    shared.context.pingObserver(observation);
  }
}

void recordFailure(PingRun& shared, std::size_t source, const std::string& failure) {
  const std::lock_guard lock(shared.mutex);
  shared.failures[source] = failure;
}

// Pings every destination from one host over one login, up to
// remote::kChannelsPerConnection at once, and judges the outputs in the
// order of the destinations, as if they had run one after the other: the
// first SSH error ends the host's pings there.
void pingFrom(const meshward::Wardagent& source, std::size_t index, PingRun& shared) {
  const std::string& host = source.Host.Name;
  const std::string& ip = source.Host.EndpointIP;
  log::info("ping from", {{"host", host}, {"ip", ip}});
  struct Target {
    std::string address;
    std::string label;
    const meshward::IpAddress* destination;
  };
  std::vector<Target> targets;
  std::vector<std::string> commands;
  std::optional<std::size_t> own;
  for (std::size_t q = 0; q < shared.destinations.size() && !own; ++q) {
    if (const auto owner = shared.ownV4.find(shared.destinations[q].toString());
        owner != shared.ownV4.end() && owner->second == index) {
      own = q;
    }
  }
  // The places after the host's own come first, as a round of their own: of
  // two hosts, one pings the other in its first round and is pinged back in
  // the other's second, never both at one moment, however few hosts there are.
  const auto order = pingOrder(shared.destinations.size(), own);
  const std::size_t aheadPlaces = own ? pingsAhead(shared.destinations.size(), *own) : order.size();
  std::size_t firstRound = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    const std::size_t q = order[j];
    const meshward::IpAddress& destination = shared.destinations[q];
    std::string address = destination.toString();
    if (const auto owner = shared.ownV4.find(address);
        owner != shared.ownV4.end() && owner->second == index) {
      continue;
    }
    const auto labelIt = shared.labels.find(address);
    std::string label = labelIt == shared.labels.end() ? std::string() : labelIt->second;
    commands.push_back("ping -c 10 " + address + " | grep packet");
    targets.push_back({std::move(address), std::move(label), &destination});
    firstRound += j < aheadPlaces ? 1 : 0;
  }
  if (targets.empty()) {
    return;
  }
  std::vector<std::expected<std::string, Error>> outputs;
  if (auto login = shared.context.runner.login(shared.config.Key, ip); login) {
    const auto split = commands.begin() + static_cast<std::ptrdiff_t>(firstRound);
    outputs = (*login)->runAll({commands.begin(), split});
    // After an SSH error the host's pings end there.
    if (std::ranges::all_of(outputs, [](const auto& output) { return output.has_value(); })) {
      auto rest = (*login)->runAll({split, commands.end()});
      std::ranges::move(rest, std::back_inserter(outputs));
    }
  } else {
    outputs.emplace_back(std::unexpected(login.error()));
  }
  std::string failure;
  for (std::size_t n = 0; n < outputs.size(); ++n) {
    const auto& [address, label, destinationPtr] = targets[n];
    const meshward::IpAddress& destination = *destinationPtr;
    const auto& output = outputs[n];
    if (!output) {
      log::error("error connecting to host",
                 {{"host", host}, {"ip", ip}, {"test", "ping"}, {"err", output.error()}});
      failure = "unable to connect";
      observe(shared, {host, address, label, std::nullopt, false, output.error().text});
      break;
    }
    const PingOutcome outcome = pingVerdict(*output, kMeshLoss);
    const auto loss = lossPercent(*output);
    observe(shared, {host, address, label, loss, outcome != PingOutcome::Failed,
                     loss ? std::string() : std::string("no packet loss line in the output")});
    if (outcome == PingOutcome::Lossy) {
      log::warn(
          "packet loss",
          {{"host", host}, {"destination", destination}, {"output", trimOneNewline(*output)}});
    } else if (outcome == PingOutcome::Passed) {
      log::info(
          "ping success",
          {{"host", host}, {"destination", destination}, {"output", trimOneNewline(*output)}});
    } else {
      log::error("failed to ping",
                 {{"host", host}, {"destination", destination}, {"output", *output}});
      {
        const auto owner = shared.ownerName.find(address);
        const std::lock_guard lock(shared.mutex);
        shared.pairFailures.push_back(
            {host, owner == shared.ownerName.end() ? std::string() : owner->second});
      }
      // An address that no node claims is named by its own text, so its failure still counts.
      const std::string& name = label.empty() ? address : label;
      if (!failure.empty()) {
        failure += ' ';
      }
      failure += name;
    }
  }
  if (!failure.empty()) {
    recordFailure(shared, index, failure);
  }
}

// Every host needs a name of its own and mesh addresses that parse, or its
// pings (and the pings to it) cannot be told apart from another's.
bool inventoryIsSound(const std::vector<meshward::Wardagent>& inventory) {
  bool sound = true;
  std::map<std::string, int> names;
  for (const auto& agent : inventory) {
    ++names[agent.Host.Name];
  }
  for (const auto& agent : inventory) {
    const std::string& name = agent.Host.Name;
    if (name.empty()) {
      log::error("host has no name", {{"node", agent.Node.ID}, {"test", "ping"}});
      sound = false;
    } else if (names[name] > 1) {
      log::error("host name is not unique",
                 {{"host", name}, {"node", agent.Node.ID}, {"test", "ping"}});
      sound = false;
    }
    const bool none = agent.Node.Address.empty() && agent.Node.Address6.empty();
    for (const std::string* text : {&agent.Node.Address, &agent.Node.Address6}) {
      if ((none || !text->empty()) && !meshward::parseCidr(*text)) {
        log::error("mesh address does not parse",
                   {{"host", name}, {"address", *text}, {"test", "ping"}});
        sound = false;
        break;
      }
    }
  }
  // Two nodes on one address: a ping to it may be answered by either, and a
  // host pinging its own address proves nothing.
  std::map<std::string, std::vector<std::string>> owners;
  std::vector<std::string> order;
  for (const auto& agent : inventory) {
    for (const std::string* text : {&agent.Node.Address, &agent.Node.Address6}) {
      if (const auto cidr = meshward::parseCidr(*text)) {
        auto& holders = owners[cidr->address.toString()];
        if (holders.empty()) {
          order.push_back(cidr->address.toString());
        }
        holders.push_back(agent.Host.Name);
      }
    }
  }
  for (const auto& address : order) {
    if (const auto& holders = owners[address]; holders.size() > 1) {
      log::error("mesh address is not unique",
                 {{"address", address},
                  {"hosts", fmt::format("{}", fmt::join(holders, " "))},
                  {"test", "ping"}});
      sound = false;
    }
  }
  return sound;
}

// The address list the pings go to must hold every mesh address of the
// inventory, and nothing that does not parse: an address left out is one
// no host is asked to reach.
bool addressListIsComplete(const std::vector<meshward::Wardagent>& inventory,
                           const meshward::MeshAddresses& list) {
  bool complete = true;
  for (const auto& bad : list.unparsable) {
    // A record of the inventory with this text has been named already.
    const auto agent = std::ranges::find(inventory, bad.node,
                                         [](const meshward::Wardagent& a) { return a.Node.ID; });
    if (agent != inventory.end() &&
        (agent->Node.Address == bad.text || agent->Node.Address6 == bad.text)) {
      complete = false;
      continue;
    }
    log::error("mesh address does not parse",
               {{"host", agent != inventory.end() ? agent->Host.Name : std::string()},
                {"node", bad.node},
                {"address", bad.text},
                {"test", "ping"}});
    complete = false;
  }
  std::set<std::string> listed;
  for (const auto& address : list.addresses) {
    listed.insert(address.toString());
  }
  for (const auto& agent : inventory) {
    for (const std::string* text : {&agent.Node.Address, &agent.Node.Address6}) {
      const auto cidr = meshward::parseCidr(*text);
      if (cidr && !listed.contains(cidr->address.toString())) {
        log::error(
            "mesh address is not among the network's addresses",
            {{"host", agent.Host.Name}, {"address", cidr->address.toString()}, {"test", "ping"}});
        complete = false;
      }
    }
  }
  return complete;
}

// How many pings go from one node to another (a host's own addresses do not count).
std::size_t pairsToPing(const std::vector<meshward::Wardagent>& inventory,
                        const std::vector<meshward::IpAddress>& destinations) {
  std::map<std::string, std::size_t> owner;
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    for (const std::string* text : {&inventory[i].Node.Address, &inventory[i].Node.Address6}) {
      if (const auto cidr = meshward::parseCidr(*text)) {
        owner[cidr->address.toString()] = i;
      }
    }
  }
  std::size_t pairs = 0;
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    for (const auto& destination : destinations) {
      const auto it = owner.find(destination.toString());
      pairs += it == owner.end() || it->second != i ? 1 : 0;
    }
  }
  return pairs;
}

}  // namespace

std::size_t pingsAhead(std::size_t count, std::size_t own) {
  if (own >= count) {
    return count;
  }
  // As pingOrder counts them: the middle place of an even list is ahead of
  // the lower of its two ends only.
  const std::size_t half = (count - 1) / 2;
  return count % 2 == 0 && own < count / 2 ? half + 1 : half;
}

std::vector<std::size_t> pingOrder(std::size_t count, std::optional<std::size_t> own) {
  std::vector<std::size_t> order;
  if (!own || *own >= count) {
    for (std::size_t q = 0; q < count; ++q) {
      order.push_back(q);
    }
    return order;
  }
  const std::size_t at = *own;
  // The place `k` steps after the own one; the middle step of an even list
  // counts as ahead for the lower place only, so that its two ends differ.
  const auto place = [&](std::size_t k) { return (at + k) % count; };
  const auto ahead = [&](std::size_t k) {
    return 2 * k < count || (2 * k == count && at < place(k));
  };
  for (std::size_t k = 1; k < count; ++k) {
    if (ahead(k)) {
      order.push_back(place(k));
    }
  }
  for (std::size_t k = count - 1; k >= 1; --k) {
    if (!ahead(k)) {
      order.push_back(place(k));
    }
  }
  return order;
}

std::optional<int> lossPercent(std::string_view output) {
  const auto at = output.find("% packet loss");
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  auto begin = at;
  while (begin > 0 && output[begin - 1] >= '0' && output[begin - 1] <= '9') {
    --begin;
  }
  if (begin == at) {
    return std::nullopt;
  }
  int value = 0;
  for (auto i = begin; i < at; ++i) {
    value = value * 10 + (output[i] - '0');
    if (value > 100) {
      return std::nullopt;
    }
  }
  return value;
}

std::map<std::string, std::string> getMap(const std::vector<meshward::Wardagent>& wardagents) {
  std::map<std::string, std::string> labels;
  for (const auto& agent : wardagents) {
    const auto v4 = meshward::parseCidr(agent.Node.Address);
    if (!v4) {
      continue;
    }
    labels[v4->address.toString()] = agent.Host.Name;
    if (const auto v6 = meshward::parseCidr(agent.Node.Address6)) {
      labels[v6->address.toString()] = agent.Host.Name + "6";
    }
  }
  return labels;
}

bool pingtest(const config::Config& config, Context& context) {
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts",
               {{"network", config.Network}, {"test", "ping"}, {"err", fetched.error()}});
    return false;
  }
  const auto& inventory = *fetched;
  if (inventory.empty()) {
    // Nothing pinged is nothing proven: a misspelt network must not pass.
    log::error("no hosts in network", {{"network", config.Network}, {"test", "ping"}});
    return false;
  }
  nameMachines(context, inventory);
  const bool sound = inventoryIsSound(inventory);
  const auto labels = getMap(inventory);
  std::map<std::string, std::size_t> ownV4;
  std::map<std::string, std::string> ownerName;
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    if (const auto v4 = meshward::parseCidr(inventory[i].Node.Address)) {
      ownV4[v4->address.toString()] = i;
    }
    for (const std::string* text : {&inventory[i].Node.Address, &inventory[i].Node.Address6}) {
      if (const auto cidr = meshward::parseCidr(*text)) {
        ownerName[cidr->address.toString()] = inventory[i].Host.Name;
      }
    }
  }
  const auto fetchedDestinations = meshward::GetMeshAddresses(config.Network);
  if (!fetchedDestinations) {
    log::error(
        "unable to get wireguard IP for network",
        {{"network", config.Network}, {"test", "ping"}, {"err", fetchedDestinations.error()}});
    return false;
  }
  const bool complete = addressListIsComplete(inventory, *fetchedDestinations);
  const auto& destinations = fetchedDestinations->addresses;
  if (pairsToPing(inventory, destinations) == 0) {
    // Nothing pinged is nothing proven.
    log::error("no pair of hosts to ping", {{"network", config.Network}, {"test", "ping"}});
    return false;
  }

  PingRun shared{config, context, destinations, labels, ownV4, ownerName, {}, {}, {}};
  const auto outcome = runBounded(
      inventory.size(), kPingWorkers, [&](std::size_t i) { pingFrom(inventory[i], i, shared); },
      context.startTask);
  for (const auto& why : outcome.startErrors) {
    log::warn("could not start a ping worker", {{"test", "ping"}, {"err", Error{why}}});
  }
  for (const std::size_t i : outcome.notRun) {
    // A host whose pings never ran has not shown that it reaches anyone.
    log::error("could not start the pings of a host",
               {{"host", inventory[i].Host.Name}, {"test", "ping"}});
    recordFailure(shared, i, "unable to start");
  }
  for (const auto& [i, why] : outcome.failed) {
    log::error("the pings of a host ended with an exception",
               {{"host", inventory[i].Host.Name}, {"test", "ping"}, {"err", Error{why}}});
    recordFailure(shared, i, "unable to finish");
  }

  if (!sound) {
    suspectServer(context, "getnodes", kServerAnswer,
                  "its inventory repeats or garbles host names or mesh addresses");
  }
  if (!complete) {
    suspectServer(context, "getnodes", kServerAnswer,
                  "the network's address list leaves out or garbles mesh addresses");
  }
  if (shared.failures.empty()) {
    if (!sound || !complete) {
      return false;  // the reasons are logged above
    }
    log::info("all nodes can ping each other");
    return true;
  }
  for (const auto& [i, failure] : shared.failures) {
    log::error("ping failures", {{"host", inventory[i].Host.Name}, {"failure", failure}});
  }
  pointPairs(config, context, inventory, shared.pairFailures);
  return false;
}

}  // namespace mw::scenarios
