#include "scenarios/clean.hpp"

#include <vector>

#include "cloud/snapshot.hpp"
#include "log/logger.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/extclient.hpp"

namespace mw::scenarios {

bool cleanNetwork(const config::Config& config, Context& context) {
  // Every step is tried even after a failure; the result says whether all held.
  bool clean = true;
  if (!meshward::SetVerbosity(4)) {
    log::error("could not set the verbosity of every host", {{"test", "clean"}});
    clean = false;
  }
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts", {{"test", "clean"}, {"err", fetched.error()}});
    clean = false;
  }
  for (const auto& agent : fetched.value_or(std::vector<meshward::Wardagent>{})) {
    const auto& node = agent.Node;
    if (node.IsEgressGateway) {
      log::info("deleting egress ", {{"host", agent.Host.Name}});
      if (!meshward::DeleteEgress(node.ID, node.Network)) {
        log::error("the server refused to delete the egress gateway",
                   {{"test", "clean"}, {"host", agent.Host.Name}});
        clean = false;
      }
    }
    if (node.IsIngressGateway) {
      log::info("deleting ingress", {{"host", agent.Host.Name}});
      if (!meshward::DeleteIngress(node.ID, node.Network)) {
        log::error("the server refused to delete the ingress gateway",
                   {{"test", "clean"}, {"host", agent.Host.Name}});
        clean = false;
      }
    }
    if (node.IsRelay) {
      log::info("deleting relay", {{"host", agent.Host.Name}, {"network", node.Network}});
      if (!meshward::DeleteRelay(agent)) {
        log::error("the server refused to delete the relay",
                   {{"test", "clean"}, {"host", agent.Host.Name}});
        clean = false;
      }
    }
  }
  log::info("reseting extclient");
  if (auto restored = RestoreExtClient(config, context.runner); !restored) {
    log::error("restoring extclient", {{"err", restored.error()}, {"machine", "extclient"}});
    return false;
  }
  return clean;
}

std::expected<void, Error> deleteEgressSnapshot(const config::Config& config) {
  cloud::Request request = cloud::Default();
  request.Token = config.DigitalOcean_Token;
  const std::string name = "egresssnapshot" + config.Tag;
  log::info("getting snapshot", {{"name", name}});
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
