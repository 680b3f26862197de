#include "meshward/gateways.hpp"

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/routes.hpp"
#include "models/requests.hpp"

namespace mw::meshward {

void CreateEgress(const Wardagent& node, const std::vector<std::string>& ranges) {
  log::info("creatting egress", {{"node", node.Node.ID}});
  const models::EgressGatewayRequest body{node.Node.ID, node.Node.Network, "yes", ranges};
  callapi<models::ApiNode>("POST", routes::node(node.Node.Network, node.Node.ID, "/creategateway"),
                           body);
}

void DeleteEgress(std::string_view nodeId, std::string_view network) {
  callapi<models::ApiNode>("DELETE", routes::node(network, nodeId, "/deletegateway"));
  log::info("deleted egress from node ", {{"node", nodeId}});
}

void CreateIngress(const Wardagent& node) {
  log::info("creating ingress on node", {{"node", node.Node.ID}});
  callapi<models::ApiNode>("POST", routes::node(node.Node.Network, node.Node.ID, "/createingress"));
}

void DeleteIngress(std::string_view nodeId, std::string_view network) {
  callapi<models::ApiNode>("DELETE", routes::node(network, nodeId, "/deleteingress"));
  log::info("deleted ingress from node ", {{"node", nodeId}});
}

void CreateRelay(const Wardagent& relay, const Wardagent& relayed) {
  const models::RelayRequest body{relay.Node.ID, relay.Node.Network,
                                  std::vector<std::string>{relayed.Node.ID}};
  log::debug("debuging", {{"data", body}});
  callapi<models::ApiHost>("POST", routes::node(relay.Node.Network, relay.Node.ID, "/createrelay"),
                           body);
}

void DeleteRelay(const Wardagent& node) {
  callapi<models::ApiHost>("DELETE", routes::node(node.Node.Network, node.Node.ID, "/deleterelay"));
}

void CreateInternetGateway(const Wardagent& gateway, const Wardagent& client) {
  log::info("creating internet gateway on node", {{"node", gateway.Node.ID}});
  log::info("add client to the internet gateway", {{"client", client.Node.ID}});
  const models::InetGatewayRequest body{std::vector<std::string>{client.Node.ID}};
  callapi<models::ApiNode>("POST", routes::node(gateway.Node.Network, gateway.Node.ID, "/inet_gw"),
                           body);
}

void DeleteInternetGateway(const Wardagent& gateway) {
  log::info("deleting internet gateway on node", {{"node", gateway.Node.ID}});
  callapi<models::ApiNode>("DELETE",
                           routes::node(gateway.Node.Network, gateway.Node.ID, "/inet_gw"));
}

}  // namespace mw::meshward
