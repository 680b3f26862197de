#include "scenarios/clean.hpp"

#include "cloud/snapshot.hpp"
#include "log/logger.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/extclient.hpp"

namespace mw::scenarios {

bool cleanNetwork(const config::Config& config, Context& context) {
  meshward::SetVerbosity(4);
  const auto inventory = meshward::GetWardagent(config.Network);
  for (const auto& agent : inventory) {
    const auto& node = agent.Node;
    if (node.IsEgressGateway) {
      log::info("deleting egress ", {{"host", agent.Host.Name}});
      meshward::DeleteEgress(node.ID, node.Network);
    }
    if (node.IsIngressGateway) {
      log::info("deleting ingress", {{"host", agent.Host.Name}});
      meshward::DeleteIngress(node.ID, node.Network);
    }
    if (node.IsRelay) {
      log::info("deleting relay", {{"host", agent.Host.Name}, {"network", node.Network}});
      meshward::DeleteRelay(agent);
    }
  }
  log::info("reseting extclient");
  if (auto restored = RestoreExtClient(config, context.runner); !restored) {
    log::error("restoring extclient", {{"err", restored.error()}});
    return false;
  }
  return true;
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
