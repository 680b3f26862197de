/*
 * Returns a network to plain nodes: the server is asked to drop egress gateways, ingress gateways
 * and relays, then the external client's tunnel is taken down. One inventory fetched at the start
 * drives all removals, and it also tells which machines should notice a removal and what their
 * WireGuard output must show afterwards. In converge mode a removal's watch is made before the
 * request, told of the acceptance, and settled once all requests are out. Server failures are
 * collected in one flag while the work goes on. Deleting the egress snapshot is a separate job
 * that talks to the cloud provider alone.
 */
#include "scenarios/clean.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "cloud/snapshot.hpp"
#include "log/logger.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "scenarios/extclient.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/watch.hpp"

namespace mw::scenarios {
namespace {

// A node's mesh address without its prefix; empty when it does not parse.
std::string meshAddress(const meshward::Wardagent& agent) {
  // The IPv6 address is looked at only when the IPv4 field is empty. An IPv4 text that does not
  // parse gives an empty result even if the node has an IPv6 address as well.
  const auto parsed =
      meshward::parseCidr(agent.Node.Address.empty() ? agent.Node.Address6 : agent.Node.Address);
  return parsed ? parsed->address.toString() : std::string();
}

// The other machines no longer route the ranges to the old egress gateway.
std::vector<Watched> egressGone(const std::vector<meshward::Wardagent>& inventory,
                                const meshward::Wardagent& gateway) {
  std::vector<std::string> ranges;
  // A gateway without ranges is treated like one with an empty list. Ranges that do not parse are
  // left out, so the check below compares real prefixes.
  for (const auto& range : gateway.Node.EgressGatewayRanges.value_or(std::vector<std::string>{})) {
    if (meshward::parseCidr(range)) {
      ranges.push_back(range);
    }
  }
  std::vector<Watched> watched;
  for (const auto& agent : inventory) {
    // With no ranges left, none_of would hold for any output and the removal would seem to have
    // arrived at once, so nothing is watched then. The gateway itself is told apart by its host
    // name.
    if (agent.Host.Name != gateway.Host.Name && !ranges.empty()) {
      watched.push_back({agent.Host.Name, agent.Host.EndpointIP, Read::AllowedIps,
                         [ranges](const std::string& output) {
                           // The ranges are captured by value because the check is stored in the
                           // returned list and runs after this function has ended.
                           return std::ranges::none_of(ranges, [&](const std::string& range) {
                             return listsRange(output, range);
                           });
                         }});
    }
  }
  return watched;
}

// The other machines reach the relayed machines past the old relay: the
// peer that carries a relayed address is not the one carrying the relay's.
std::vector<Watched> relayGone(const std::vector<meshward::Wardagent>& inventory,
                               const meshward::Wardagent& relay) {
  const std::string relayAddress = meshAddress(relay);
  std::vector<std::string> relayed;
  for (const auto& agent : inventory) {
    // Relayed nodes name their relay by node ID, not by host name. A relayed node whose address
    // does not parse is left out of the comparison.
    if (agent.Node.IsRelayed && agent.Node.RelayedBy == relay.Node.ID) {
      if (auto address = meshAddress(agent); !address.empty()) {
        relayed.push_back(address);
      }
    }
  }
  std::vector<Watched> watched;
  if (relayAddress.empty() || relayed.empty()) {
    return watched;
  }
  for (const auto& agent : inventory) {
    // The relay and the machines behind it are skipped: the check describes how a third machine
    // reaches the relayed ones.
    if (agent.Host.Name == relay.Host.Name ||
        std::ranges::find(relayed, meshAddress(agent)) != relayed.end()) {
      continue;
    }
    watched.push_back({agent.Host.Name, agent.Host.EndpointIP, Read::AllowedIps,
                       [relayAddress, relayed](const std::string& output) {
                         const std::string viaRelay = peerCarrying(output, relayAddress);
                         // A relayed address that no peer carries does not count as arrived, so
                         // the gap between losing the old route and getting the new one is not
                         // taken for success. Example: with the relay's address on peer A, a
                         // relayed address on A or on no peer fails, and on peer B passes.
                         return std::ranges::all_of(relayed, [&](const std::string& address) {
                           const std::string carrier = peerCarrying(output, address);
                           return !carrier.empty() && carrier != viaRelay;
                         });
                       }});
  }
  return watched;
}

// A removal's watch, made before the server's change (converge mode only:
// clean has no wait of its own to measure it in).
std::unique_ptr<ChangeWatch> watchBefore(Context& context, const std::string& key,
                                         const std::string& change,
                                         const std::function<std::vector<Watched>()>& machines) {
  // The list of machines is built by a callback so that it costs nothing when no watch is made.
  // Callers must expect a null pointer.
  if (context.watcher == nullptr || context.watcher->mode != WaitMode::Converge) {
    return nullptr;
  }
  return std::make_unique<ChangeWatch>(ChangeWatch::Before{}, context, key, change, machines());
}

}  // namespace

bool cleanNetwork(const config::Config& config, Context& context) {
  // Every step is tried even after a failure; the result says whether all held.
  bool clean = true;
  if (!meshward::SetVerbosity(4)) {
    log::error("could not set the verbosity of every host", {{"test", "clean"}});
    suspectServer(context, "updatehost", kServerAnswer, "refused updatehost");
    clean = false;
  }
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts", {{"test", "clean"}, {"err", fetched.error()}});
    suspectServer(context, "getnodes", kServerAnswer, "did not give the network's hosts");
    clean = false;
  }
  // After a failed fetch the list is empty, so the loop below does nothing, but the external
  // client is still reset.
  const auto inventory = fetched.value_or(std::vector<meshward::Wardagent>{});
  nameMachines(context, inventory);
  // Each removal is watched from its acceptance, its machines logged in to
  // and read before it; in converge mode the clean
  // ends once every removal has reached every machine (or the deadline).
  std::vector<std::unique_ptr<ChangeWatch>> removals;
  for (const auto& agent : inventory) {
    const auto& node = agent.Node;
    if (node.IsEgressGateway) {
      log::info("deleting egress ", {{"host", agent.Host.Name}});
      // The order matters: the watch is made before the request and told of the acceptance right
      // after it. When the server refuses, the watch is destroyed unaccepted at the end of this
      // block.
      auto watch = watchBefore(context, config.Key, "removal of egress gateway",
                               [&] { return egressGone(inventory, agent); });
      if (!meshward::DeleteEgress(node.ID, node.Network)) {
        log::error("the server refused to delete the egress gateway",
                   {{"test", "clean"}, {"host", agent.Host.Name}});
        suspectServer(context, "deletegateway", kServerAnswer, "refused deletegateway");
        clean = false;
      } else if (watch) {
        watch->accepted();
        removals.push_back(std::move(watch));
      }
    }
    // An ingress removal has no watch. The three role checks are independent, so a node with
    // several roles loses them one after another.
    if (node.IsIngressGateway) {
      log::info("deleting ingress", {{"host", agent.Host.Name}});
      if (!meshward::DeleteIngress(node.ID, node.Network)) {
        log::error("the server refused to delete the ingress gateway",
                   {{"test", "clean"}, {"host", agent.Host.Name}});
        suspectServer(context, "deleteingress", kServerAnswer, "refused deleteingress");
        clean = false;
      }
    }
    if (node.IsRelay) {
      log::info("deleting relay", {{"host", agent.Host.Name}, {"network", node.Network}});
      auto watch = watchBefore(context, config.Key, "removal of relay",
                               [&] { return relayGone(inventory, agent); });
      if (!meshward::DeleteRelay(agent)) {
        log::error("the server refused to delete the relay",
                   {{"test", "clean"}, {"host", agent.Host.Name}});
        suspectServer(context, "deleterelay", kServerAnswer, "refused deleterelay");
        clean = false;
      } else if (watch) {
        watch->accepted();
        removals.push_back(std::move(watch));
      }
    }
  }
  // Clean has no wait of its own to measure them in: in fixed mode the
  // removals are not watched.
  for (auto& removal : removals) {
    // Settling waits until all removals have been requested, so they spread through the network
    // side by side instead of one at a time.
    removal->settle(std::chrono::seconds(0));
  }
  removals.clear();
  log::info("reseting extclient");
  if (auto restored = RestoreExtClient(config, context.runner,
                                       [&](const std::string& address) {
                                         nameMachine(context, address,
                                                     std::string(kExtClientMachine));
                                       });
      !restored) {
    log::error("restoring extclient", {{"err", restored.error()}, {"machine", "extclient"}});
    suspect(context, std::string(kExtClientMachine), kOwnState,
            "its tunnel could not be taken down: " + restored.error().text);
    // A failed reset decides the result alone, whatever the earlier steps gave.
    return false;
  }
  return clean;
}

std::expected<void, Error> deleteEgressSnapshot(const config::Config& config) {
  cloud::Request request = cloud::Default();
  request.Token = config.DigitalOcean_Token;
  const std::string name = "egresssnapshot" + config.Tag;
  log::info("getting snapshot", {{"name", name}});
  // Deletion goes by ID, so the name is looked up first. A failed lookup returns its own error
  // before any delete is sent.
  auto snapshot = request.ListSnapshot(name);
  if (!snapshot) {
    log::error("error getting snapshot", {{"name", name}, {"error", snapshot.error()}});
    return std::unexpected(snapshot.error());
  }
  log::info("deleting snapshot egresssnapshot", {{"ID", snapshot->ID}});
  if (auto deleted = request.DeleteSnapshot(snapshot->ID); !deleted) {
    log::error("error deleting snapshot", {{"name", name}});
    return std::unexpected(deleted.error());
  }
  log::info("snapshot deleted");
  return {};
}

}  // namespace mw::scenarios
