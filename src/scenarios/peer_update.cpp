#include "scenarios/peer_update.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/watch.hpp"

namespace mw::scenarios {
namespace {

using meshward::Cidr;
using meshward::IpAddress;

// Stands in the exclusion set for an address that does not parse; no address has this text.
constexpr const char* kPlaceholder = "invalid IP";

struct BroadcastReached {
  Error error;
};
struct StepFailed {
  Error error;
};
using Step = std::variant<IpAddress, BroadcastReached, StepFailed>;

// One step of the IPv4 search: the address after x within range.
Step stepFrom(const IpAddress& x, const Cidr& range, const IpAddress& broadcast) {
  const auto next = x.next();
  if (!range.contains(x) || !next || !range.contains(*next)) {
    return StepFailed{errorf("{} is not inside {}", next ? next->toString() : x.toString(),
                             range.masked().toString())};
  }
  if (*next == broadcast) {
    return BroadcastReached{errorf("reached broadcast address {}", broadcast.toString())};
  }
  return *next;
}

std::string nextIPv4(const Cidr& current, const std::set<std::string>& excluded) {
  const Cidr range = current.masked();
  const IpAddress network = range.network();
  const IpAddress broadcast = range.broadcast();
  const IpAddress first = current.prefixLength <= 30 ? network.next().value_or(network) : network;
  std::set<IpAddress> tested;
  // After a wrap the search starts past the first usable address; when
  // nothing else is free, that address (the one after the server's, counting
  // round the range) is still found.
  const auto lastResort = [&]() -> std::optional<std::string> {
    if (first != network && first != current.address && range.contains(first) &&
        !excluded.contains(first.toString())) {
      return Cidr{first, current.prefixLength}.toString();
    }
    return std::nullopt;
  };
  Step outcome = stepFrom(current.address, range, broadcast);
  for (;;) {
    if (std::holds_alternative<BroadcastReached>(outcome)) {
      outcome = stepFrom(first, range, broadcast);
    }
    // A next address that cannot be computed ends the test, so it is an error.
    if (const auto* failed = std::get_if<StepFailed>(&outcome)) {
      log::error("NextIP", {{"err", failed->error}});
      return "";
    }
    if (const auto* reached = std::get_if<BroadcastReached>(&outcome)) {
      if (auto found = lastResort()) {
        return *found;
      }
      log::error("NextIP", {{"err", reached->error}});
      return "";
    }
    const IpAddress candidate = std::get<IpAddress>(outcome);
    if (!tested.insert(candidate).second) {
      if (auto found = lastResort()) {
        return *found;
      }
      // Back at an address already tried: the range has no free address.
      log::error("no free IPv4 ips");
      return "";
    }
    if (!excluded.contains(candidate.toString())) {
      return Cidr{candidate, current.prefixLength}.toString();
    }
    outcome = stepFrom(candidate, range, broadcast);
  }
}

std::string nextIPv6(const Cidr& current, const std::set<std::string>& excluded) {
  const Cidr range = current.masked();
  IpAddress candidate = current.address;
  do {
    const auto next = candidate.next();
    if (!next || !range.contains(*next)) {
      log::error("NextIP",
                 {{"err", errorf("{} is the end of {}", candidate.toString(), range.toString())}});
      return "";
    }
    candidate = *next;
  } while (excluded.contains(candidate.toString()));
  return Cidr{candidate, current.prefixLength}.toString();
}

}  // namespace

std::string getNextIP(const std::string& current, const std::set<std::string>& excluded,
                      const std::string& network) {
  const bool v6 = network == kIpv6Network;
  const auto cidr = meshward::parseCidr(current);
  if (!cidr) {
    log::error("failed to parse cidr", {{"err", cidr.error()}});
    return "";
  }
  log::info("getting free ip");
  // An IPv4 address gets the IPv4 search in any network: searching upwards
  // would hand out its broadcast address.
  return v6 && cidr->address.is6() ? nextIPv6(*cidr, excluded) : nextIPv4(*cidr, excluded);
}

namespace {

// Without a key in the settings, the user's own ed25519 key.
bool ensurePeerUpdateKey(config::Config& config) {
  if (!config.Key.empty()) {
    return true;
  }
  // The process's own home, read before the scenario starts any thread.
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  auto key = config::readFile(std::string(home != nullptr ? home : "") + "/.ssh/id_ed25519");
  if (!key) {
    log::error("invalid configuration, ssh key not set",
               {{"test", "peerupdate"}, {"err", key.error()}});
    return false;
  }
  config.Key = std::move(*key);
  return true;
}

// The mesh address the test moves: IPv6 in the IPv6 network, IPv4 elsewhere.
std::string& movedAddress(meshward::Wardagent& agent, bool v6) {
  return v6 ? agent.Node.Address6 : agent.Node.Address;
}

// The addresses in use in the network, which the new one must avoid.
std::set<std::string> addressesInUse(const std::vector<meshward::Wardagent>& inventory, bool v6) {
  std::set<std::string> excluded;
  std::map<std::string, bool> excludedJson;
  for (auto agent : inventory) {
    const std::string& text = movedAddress(agent, v6);
    const auto cidr = meshward::parseCidr(text);
    if (!cidr) {
      log::warn(fmt::format("{} is not a cidr", text));
      excluded.insert(kPlaceholder);
      excludedJson[kPlaceholder] = true;
      continue;
    }
    excluded.insert(cidr->address.toString());
    excludedJson[cidr->address.toString()] = true;
  }
  log::debug("debugging", {{"exclued ips ", excludedJson}});
  return excluded;
}

// The next free address of the server's range (CIDR text), or nothing when
// there is none.
std::optional<std::string> nextServerAddress(const config::Config& config,
                                             const std::vector<meshward::Wardagent>& inventory,
                                             meshward::Wardagent server) {
  const bool v6 = config.Network == kIpv6Network;
  const std::set<std::string> excluded = addressesInUse(inventory, v6);
  const std::string newAddress = getNextIP(movedAddress(server, v6), excluded, config.Network);
  if (newAddress.empty()) {
    return std::nullopt;
  }
  return newAddress;
}

// Gives the server its new address; false, logged, when the server refused it.
bool moveServerAddress(const config::Config& config, const Context& context,
                       meshward::Wardagent server, const std::string& newAddress) {
  movedAddress(server, config.Network == kIpv6Network) = newAddress;
  log::info(fmt::format("updating wg address of {} to {}", server.Host.Name, newAddress));
  if (!meshward::UpdateNode(server.Node)) {
    log::error("the server refused the new address",
               {{"test", "peerupdate"}, {"machine", server.Host.Name}});
    suspectServer(context, "updatenode", kServerAnswer, "refused updatenode");
    return false;
  }
  return true;
}

// The machines asked for the server's new address among their peers': all
// but the server itself and the relayed nodes.
bool seesServerAsPeer(const config::Config& config, const meshward::Wardagent& agent) {
  return agent.Host.Name != config.Server && !agent.Node.IsRelayed;
}

// The server shows its new range, the others its address among their peers'.
std::vector<Watched> watchedForNewAddress(const config::Config& config,
                                          const std::vector<meshward::Wardagent>& inventory,
                                          const meshward::Wardagent& server,
                                          const std::string& newAddress) {
  std::vector<Watched> watched;
  watched.push_back(
      {server.Host.Name, server.Host.EndpointIP, Read::MeshAddresses,
       [newAddress](const std::string& output) { return listsRange(output, newAddress); }});
  for (const auto& agent : inventory) {
    if (seesServerAsPeer(config, agent)) {
      watched.push_back(
          {agent.Host.Name, agent.Host.EndpointIP, Read::AllowedIps,
           [newAddress](const std::string& output) { return listsAddress(output, newAddress); }});
    }
  }
  return watched;
}

bool serverHasNewAddress(const config::Config& config, Context& context,
                         const meshward::Wardagent& server, const std::string& newAddress) {
  log::info("checking that server received the update");
  const std::string& serverName = server.Host.Name;
  const std::string& serverIp = server.Host.EndpointIP;
  auto own = context.runner.run(config.Key, serverIp, "ip a show meshward");
  if (!own) {
    log::error("ssh connect err", {{"machine", serverName},
                                   {"cmd", "ssh " + serverIp + " ip -a show meshward"},
                                   {"err", own.error()}});
    return false;
  }
  if (!listsRange(*own, newAddress)) {
    log::error("server did not receive the update", {{"machine", serverName}, {"ouput", *own}});
    suspect(context, serverName, kOwnState, "did not take its new mesh address");
    return false;
  }
  return true;
}

// Asks every peer of the server for its allowed IPs, and names those that do
// not list newIp. movedShows: the moved host showed its new address; when
// neither it nor any peer shows the change, the server's answer is suspect.
bool peersHaveNewAddress(const config::Config& config, Context& context,
                         const std::vector<meshward::Wardagent>& inventory,
                         const std::string& newIp, bool movedShows) {
  std::vector<std::string> failed;
  std::size_t asked = 0;
  for (const auto& agent : inventory) {
    if (!seesServerAsPeer(config, agent)) {
      continue;
    }
    const std::string& name = agent.Host.Name;
    const std::string& ip = agent.Host.EndpointIP;
    log::info(fmt::format("checking that {} @ {} received the update", name, ip));
    ++asked;
    auto output = context.runner.run(config.Key, ip, "wg show meshward allowed-ips");
    if (!output) {
      log::error("ssh connect err", {{"machine", name},
                                     {"cmd", "ssh " + ip + " wg show meshward allowed-ips "},
                                     {"err", output.error()}});
      failed.push_back(name);
      continue;
    }
    if (!listsAddress(*output, newIp)) {
      log::error("node did not receive the update", {{"machine", name}, {"ouput", *output}});
      suspect(context, name, kOwnState, "does not list the moved host's new address");
      failed.push_back(name);
    }
  }
  if (!movedShows && failed.size() == asked) {
    suspectServer(context, "updatenode", kServerAnswer,
                  "accepted updatenode and no machine shows the new address");
  }
  if (failed.empty()) {
    if (movedShows) {
      log::info("all wardagents received the update");
    }
    return movedShows;
  }
  log::error("not all machines were updated");
  for (const auto& name : failed) {
    log::error(name);
  }
  return false;
}

}  // namespace

bool peerupdatetest(config::Config& config, Context& context) {
  if (!ensurePeerUpdateKey(config)) {
    return false;
  }
  meshward::SetCxt(config.Api, config.Masterkey);
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts",
               {{"test", "peerupdate"}, {"err", fetched.error()}});
    suspectServer(context, "getnodes", kServerAnswer, "did not give the network's hosts");
    return false;
  }
  const auto& inventory = *fetched;
  nameMachines(context, inventory);
  log::info("getting server", {{"server-name", config.Server}});
  const auto server = meshward::GetHost(config.Server, inventory);
  if (!server) {
    log::error("did not find server", {{"test", "peerupdate"}});
    return false;
  }
  log::info("updating wg ip on server");
  const auto newAddress = nextServerAddress(config, inventory, *server);
  if (!newAddress) {
    return false;
  }
  // The watching logs in and reads every machine before the change.
  ChangeWatch watch(ChangeWatch::Before{}, context, config.Key, "peer address",
                    watchedForNewAddress(config, inventory, *server, *newAddress));
  if (!moveServerAddress(config, context, *server, *newAddress)) {
    return false;
  }
  watch.accepted();
  watch.settle(std::chrono::seconds(5), {server->Host.Name});
  // The peers are asked even when the moved host did not take its address:
  // whether any machine shows the change tells a machine from the server.
  const bool movedShows = serverHasNewAddress(config, context, *server, *newAddress);
  const auto parsed = meshward::parseCidr(*newAddress);
  if (!parsed) {
    log::error("could not parse newip",
               {{"test", "peerupdate"}, {"ip", ""}, {"err", parsed.error()}});
    return false;
  }
  std::vector<std::string> peers;
  for (const auto& agent : inventory) {
    if (seesServerAsPeer(config, agent)) {
      peers.push_back(agent.Host.Name);
    }
  }
  watch.settle(std::chrono::seconds(30), peers);
  watch.finish();
  return peersHaveNewAddress(config, context, inventory, parsed->address.toString(), movedShows);
}

}  // namespace mw::scenarios
