#include "meshward/gateways.hpp"

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/routes.hpp"
#include "models/requests.hpp"

namespace mw::meshward {

bool CreateEgress(const Wardagent& node, const std::vector<std::string>& ranges) {
  log::info("creatting egress", {{"node", node.Node.ID}});
  const models::EgressGatewayRequest body{node.Node.ID, node.Node.Network, "yes", ranges};
  return callapi<models::ApiNode>(
             "POST", routes::node(node.Node.Network, node.Node.ID, "/creategateway"), body)
      .has_value();
}

bool DeleteEgress(std::string_view nodeId, std::string_view network) {
  if (!callapi<models::ApiNode>("DELETE", routes::node(network, nodeId, "/deletegateway"))) {
    return false;
  }
  log::info("deleted egress from node ", {{"node", nodeId}});
  return true;
}

bool CreateIngress(const Wardagent& node) {
  log::info("creating ingress on node", {{"node", node.Node.ID}});
  return callapi<models::ApiNode>("POST",
                                  routes::node(node.Node.Network, node.Node.ID, "/createingress"))
      .has_value();
}

bool DeleteIngress(std::string_view nodeId, std::string_view network) {
  if (!callapi<models::ApiNode>("DELETE", routes::node(network, nodeId, "/deleteingress"))) {
    return false;
  }
  log::info("deleted ingress from node ", {{"node", nodeId}});
  return true;
}

bool CreateRelay(const Wardagent& relay, const Wardagent& relayed) {
  const models::RelayRequest body{relay.Node.ID, relay.Node.Network,
                                  std::vector<std::string>{relayed.Node.ID}};
  log::debug("debuging", {{"data", body}});
  return callapi<models::ApiHost>(
             "POST", routes::node(relay.Node.Network, relay.Node.ID, "/createrelay"), body)
      .has_value();
}

bool DeleteRelay(const Wardagent& node) {
  return callapi<models::ApiHost>("DELETE",
                                  routes::node(node.Node.Network, node.Node.ID, "/deleterelay"))
      .has_value();
}

bool CreateInternetGateway(const Wardagent& gateway, const Wardagent& client) {
  log::info("creating internet gateway on node", {{"node", gateway.Node.ID}});
  log::info("add client to the internet gateway", {{"client", client.Node.ID}});
  const models::InetGatewayRequest body{std::vector<std::string>{client.Node.ID}};
  return callapi<models::ApiNode>(
             "POST", routes::node(gateway.Node.Network, gateway.Node.ID, "/inet_gw"), body)
      .has_value();
}

bool DeleteInternetGateway(const Wardagent& gateway) {
  log::info("deleting internet gateway on node", {{"node", gateway.Node.ID}});
  return callapi<models::ApiNode>("DELETE",
                                  routes::node(gateway.Node.Network, gateway.Node.ID, "/inet_gw"))
      .has_value();
}

}  // namespace mw::meshward
