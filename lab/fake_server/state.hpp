#pragma once
// The substitute management server's model of a mesh: networks, hosts, nodes,
// external clients and the server information, with the operations its REST
// routes perform. Plain data without locking or HTTP; FakeServer serialises
// access. Every operation either changes the state and returns the record the
// route answers with, or leaves the state alone and returns an ApiError.

#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"
#include "models/api_host.hpp"
#include "models/api_node.hpp"
#include "models/ext_client.hpp"
#include "models/requests.hpp"
#include "models/server_config.hpp"

namespace mw::lab {

struct Network {
  std::string NetID;
  std::string AddressRange;   // IPv4 CIDR text, or empty
  std::string AddressRange6;  // IPv6 CIDR text, or empty
  bool operator==(const Network&) const = default;
};

void to_json(nlohmann::ordered_json& out, const Network& value);
void from_json(const nlohmann::json& in, Network& value);

// A refusal: the HTTP status and the message the route answers with.
struct ApiError {
  int status = 400;
  std::string message;
  bool operator==(const ApiError&) const = default;
};

template <typename T>
using Result = std::expected<T, ApiError>;

class MeshState {
 public:
  // Builds a state from a seed document:
  //   {"networks": [{"netid", "addressrange", "addressrange6"}...],
  //    "hosts": [ApiHost...], "nodes": [ApiNode...], "extclients": [ExtClient...],
  //    "server": ServerConfig, "hostkeys": {"<host ID>": "<WireGuard private key>"}}
  // Every member may be missing. Nodes must name a known network and host; a
  // node without ID gets one, a node without address gets the next free one,
  // a host without public key gets a generated key pair. Hosts' node lists and
  // relay flags are derived from the nodes.
  static std::expected<MeshState, Error> fromJson(std::string_view text);
  // The whole state in the seed format (host private keys included).
  [[nodiscard]] nlohmann::ordered_json toJson() const;

  // Seeding from C++; the same rules as fromJson. Errors for unknown
  // networks or hosts and for duplicate IDs.
  std::expected<void, Error> addNetwork(Network network);
  std::expected<void, Error> addHost(models::ApiHost host);
  // Returns the stored node (with its ID and addresses filled in).
  std::expected<models::ApiNode, Error> addNode(models::ApiNode node);
  void setServerInfo(models::ServerConfig info) { server_ = std::move(info); }
  void setIsEE(bool value) { server_.Is_EE = value; }

  // Inspection.
  [[nodiscard]] const std::vector<Network>& networks() const { return networks_; }
  [[nodiscard]] const std::vector<models::ApiHost>& hosts() const { return hosts_; }
  [[nodiscard]] const std::vector<models::ApiNode>& nodes() const { return nodes_; }
  [[nodiscard]] const std::vector<models::ExtClient>& extClients() const { return extClients_; }
  [[nodiscard]] const models::ServerConfig& serverInfo() const { return server_; }
  [[nodiscard]] std::optional<models::ApiNode> node(std::string_view network,
                                                    std::string_view id) const;
  [[nodiscard]] std::optional<models::ApiHost> host(std::string_view id) const;
  [[nodiscard]] std::optional<models::ExtClient> extClient(std::string_view network,
                                                           std::string_view clientId) const;
  // The WireGuard private key of a host, when the server knows it.
  [[nodiscard]] std::optional<std::string> hostPrivateKey(std::string_view hostId) const;
  // Node IDs whose internet traffic goes through the node id.
  [[nodiscard]] std::vector<std::string> internetGatewayClients(std::string_view network,
                                                                std::string_view id) const;

  // The routes' operations.
  [[nodiscard]] Result<std::vector<models::ApiNode>> networkNodes(std::string_view network) const;
  Result<models::ApiHost> updateHost(std::string_view id, const models::ApiHost& body);
  Result<models::ApiNode> updateNode(std::string_view network, std::string_view id,
                                     const models::ApiNode& body);
  Result<models::ApiNode> createEgress(std::string_view network, std::string_view id,
                                       const models::EgressGatewayRequest& body);
  Result<models::ApiNode> deleteEgress(std::string_view network, std::string_view id);
  Result<models::ApiNode> createIngress(std::string_view network, std::string_view id);
  // Also removes the clients attached to the gateway; their IDs go to removed.
  Result<models::ApiNode> deleteIngress(std::string_view network, std::string_view id,
                                        std::vector<std::string>* removed = nullptr);
  Result<models::ApiHost> createRelay(std::string_view network, std::string_view id,
                                      const models::RelayRequest& body);
  Result<models::ApiHost> deleteRelay(std::string_view network, std::string_view id);
  Result<models::ApiNode> createInternetGateway(std::string_view network, std::string_view id,
                                                const models::InetGatewayRequest& body);
  Result<models::ApiNode> deleteInternetGateway(std::string_view network, std::string_view id);
  // Registers a client on an ingress gateway; the created client's ID goes to created.
  Result<models::ApiNode> createExtClient(std::string_view network, std::string_view nodeId,
                                          const models::ExtClientRequest& body,
                                          std::string* created = nullptr);
  [[nodiscard]] Result<models::ExtClient> getExtClient(std::string_view network,
                                                       std::string_view clientId) const;
  // The client's wg-quick configuration.
  [[nodiscard]] Result<std::string> extClientConfig(std::string_view network,
                                                    std::string_view clientId) const;

 private:
  [[nodiscard]] const Network* findNetwork(std::string_view name) const;
  models::ApiNode* findNode(std::string_view network, std::string_view id);
  [[nodiscard]] const models::ApiNode* findNode(std::string_view network,
                                                std::string_view id) const;
  models::ApiHost* findHost(std::string_view id);
  // The network and node of a route, or the 404 for whichever is missing.
  Result<models::ApiNode*> routeNode(std::string_view network, std::string_view id);
  // The first address of the range not held by a node or client of the network.
  [[nodiscard]] std::optional<std::string> nextFreeAddress(const Network& network, bool v6) const;
  [[nodiscard]] bool addressInUse(const Network& network, std::string_view ip,
                                  std::string_view exceptNode) const;
  // Recomputes every host's node list and relay flags from the nodes.
  void syncHosts();
  std::string newNodeId();

  std::vector<Network> networks_;
  std::vector<models::ApiHost> hosts_;
  std::vector<models::ApiNode> nodes_;
  std::vector<models::ExtClient> extClients_;
  models::ServerConfig server_;
  std::map<std::string, std::string, std::less<>> hostKeys_;
  unsigned long nextId_ = 1;
};

}  // namespace mw::lab
