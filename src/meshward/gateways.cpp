/*
 * Turns each gateway change into one HTTP request on a node's route and reports whether the server
 * accepted it. The create calls for egress, relay and internet gateways send a body, while ingress
 * creation and the removals say everything in the path. The decoded answer serves only as proof of
 * acceptance and is then dropped, either through acceptedOr or by a direct test where a success
 * line has to be logged. Nothing is remembered between calls, so a removal must be given the node
 * again.
 */
#include "meshward/gateways.hpp"

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/outcome.hpp"
#include "meshward/routes.hpp"
#include "models/requests.hpp"

namespace mw::meshward {

using detail::acceptedOr;

// The node's ID and network go out twice, in the path and in the body, both read from the same
// record so that they agree. ranges is passed on as given, with no check here that its entries are
// valid or that there are any.
std::expected<void, Error> CreateEgress(const Wardagent& node,
                                        const std::vector<std::string>& ranges) {
  log::info("creatting egress", {{"node", node.Node.ID}});
  const models::EgressGatewayRequest body{node.Node.ID, node.Node.Network, "yes", ranges};
  return acceptedOr(
      callapi<models::ApiNode>(
          "POST", routes::node(node.Node.Network, node.Node.ID, "/creategateway"), body),
      errorf("the server did not create the egress gateway on node {}", node.Node.ID));
}

// Takes the node ID first and the network second, while routes::node wants the network first. Both
// are string views, so swapped arguments would compile and address the wrong route.
std::expected<void, Error> DeleteEgress(std::string_view nodeId, std::string_view network) {
  if (!callapi<models::ApiNode>("DELETE", routes::node(network, nodeId, "/deletegateway"))) {
    return std::unexpected(
        errorf("the server did not delete the egress gateway on node {}", nodeId));
  }
  // Reached only after the early return above, which is why this function tests the answer itself
  // instead of handing it to acceptedOr.
  log::info("deleted egress from node ", {{"node", nodeId}});
  return {};
}

std::expected<void, Error> CreateIngress(const Wardagent& node) {
  log::info("creating ingress on node", {{"node", node.Node.ID}});
  // The template argument is the type the answer is decoded as, so it has to match what this route
  // returns; an answer that cannot be read counts as a refusal.
  return acceptedOr(
      callapi<models::ApiNode>("POST",
                               routes::node(node.Node.Network, node.Node.ID, "/createingress")),
      errorf("the server did not create the ingress gateway on node {}", node.Node.ID));
}

// Same argument order and same log-after-success pattern as DeleteEgress.
std::expected<void, Error> DeleteIngress(std::string_view nodeId, std::string_view network) {
  if (!callapi<models::ApiNode>("DELETE", routes::node(network, nodeId, "/deleteingress"))) {
    return std::unexpected(
        errorf("the server did not delete the ingress gateway on node {}", nodeId));
  }
  log::info("deleted ingress from node ", {{"node", nodeId}});
  return {};
}

std::expected<void, Error> CreateRelay(const Wardagent& relay, const Wardagent& relayed) {
  // The list holds one ID, that of the relayed node. Its network is neither sent nor compared with
  // the relay's.
  const models::RelayRequest body{relay.Node.ID, relay.Node.Network,
                                  std::vector<std::string>{relayed.Node.ID}};
  log::debug("debuging", {{"data", body}});
  // The relay routes decode the answer as a host record, unlike the other gateway calls in this
  // code, which expect a node.
  return acceptedOr(
      callapi<models::ApiHost>(
          "POST", routes::node(relay.Node.Network, relay.Node.ID, "/createrelay"), body),
      errorf("the server did not create the relay on node {}", relay.Node.ID));
}

std::expected<void, Error> DeleteRelay(const Wardagent& node) {
  return acceptedOr(callapi<models::ApiHost>(
                        "DELETE", routes::node(node.Node.Network, node.Node.ID, "/deleterelay")),
                    errorf("the server did not delete the relay on node {}", node.Node.ID));
}

std::expected<void, Error> CreateInternetGateway(const Wardagent& gateway,
                                                 const Wardagent& client) {
  log::info("creating internet gateway on node", {{"node", gateway.Node.ID}});
  log::info("add client to the internet gateway", {{"client", client.Node.ID}});
  // The body names only the client; the gateway itself is identified by the path alone.
  const models::InetGatewayRequest body{std::vector<std::string>{client.Node.ID}};
  return acceptedOr(
      callapi<models::ApiNode>(
          "POST", routes::node(gateway.Node.Network, gateway.Node.ID, "/inet_gw"), body),
      errorf("the server did not create the internet gateway on node {}", gateway.Node.ID));
}

// Needs just the gateway: the route is the one used for creation, with DELETE in place of POST and
// no client named.
std::expected<void, Error> DeleteInternetGateway(const Wardagent& gateway) {
  log::info("deleting internet gateway on node", {{"node", gateway.Node.ID}});
  return acceptedOr(
      callapi<models::ApiNode>("DELETE",
                               routes::node(gateway.Node.Network, gateway.Node.ID, "/inet_gw")),
      errorf("the server did not delete the internet gateway on node {}", gateway.Node.ID));
}

}  // namespace mw::meshward
