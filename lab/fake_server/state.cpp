/*
 * Keeps the networks, hosts, nodes and external clients of a mesh in memory and answers the
 * operations a server offers on them. A state is built from a seed JSON text by fromJson, which
 * sends networks, hosts and nodes through the add methods, and toJson writes it back in the same
 * shape. Route operations look up their node with routeNode, check the request, then change the
 * record and stamp it. Node records are the source for relay facts; syncHosts copies these into
 * the host records, so it must run after nodes, hosts or relay links change.
 */
#include "fake_server/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "fake_server/keys.hpp"
#include "meshward/ip.hpp"
#include "models/json_fields.hpp"

namespace mw::lab {
namespace {

using meshward::Cidr;
using meshward::IpAddress;
using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// The listen port a host gets when its record has none.
constexpr std::int64_t kDefaultListenPort = 51821;

// Used when something named by the route does not exist. A node that only the request body names
// gives a 400 through badRequest instead.
ApiError notFound(std::string message) {
  return ApiError{404, std::move(message)};
}
ApiError badRequest(std::string message) {
  return ApiError{400, std::move(message)};
}

// Whole seconds since the Unix epoch, the unit of the LastModified fields set in this code.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The address part of a stored address, which may be CIDR text or a bare address.
std::optional<IpAddress> storedAddress(std::string_view text) {
  if (const auto cidr = meshward::parseCidr(text)) {
    return cidr->address;
  }
  if (const auto ip = meshward::parseAddress(text)) {
    return *ip;
  }
  return std::nullopt;
}

// A range of the given family in canonical form, or an error naming what is wrong.
std::expected<std::string, Error> canonicalRange(std::string_view text, bool v6) {
  // An empty range is valid and means that the network has no addresses of this family.
  if (text.empty()) {
    return std::string();
  }
  const auto cidr = meshward::parseCidr(text);
  if (!cidr) {
    return std::unexpected(cidr.error());
  }
  if (cidr->address.is6() != v6) {
    return std::unexpected(errorf("{} is not an {} range", text, v6 ? "IPv6" : "IPv4"));
  }
  return cidr->masked().toString();
}

// An absent list counts as an empty one.
bool contains(const std::optional<std::vector<std::string>>& list, std::string_view value) {
  return list && std::find(list->begin(), list->end(), value) != list->end();
}

std::string endpoint(const models::ApiHost& host) {
  const std::int64_t port = host.ListenPort > 0 ? host.ListenPort : kDefaultListenPort;
  if (host.EndpointIP.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host.EndpointIP, port);
  }
  return fmt::format("{}:{}", host.EndpointIP, port);
}

// The members of a seed document that hold a list, or nothing when absent or null.
std::expected<const Json*, Error> seedList(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    return nullptr;
  }
  if (!it->is_array()) {
    return std::unexpected(errorf("seed: \"{}\" must be a list", key));
  }
  // The pointer refers into doc, so the document must outlive each use of the result.
  return &*it;
}

// Decodes every item of a seed list (nullptr: none) and hands it to add, in
// order; the first refusal ends it.
template <typename Record, typename Add>
std::expected<void, Error> addEach(const Json* list, Add add) {
  if (list == nullptr) {
    return {};
  }
  for (const auto& item : *list) {
    Record record;
    from_json(item, record);
    // Only the error side of the result is looked at, so add may return any expected type whose
    // error is an Error; addNode, for one, returns the stored node.
    if (auto added = add(std::move(record)); !added) {
      return std::unexpected(added.error());
    }
  }
  return {};
}

}  // namespace

void to_json(OrderedJson& out, const Network& value) {
  out = OrderedJson::object();
  out["netid"] = value.NetID;
  out["addressrange"] = value.AddressRange;
  out["addressrange6"] = value.AddressRange6;
}

void from_json(const Json& in, Network& value) {
  // The value is reset first, so members missing from the input end up with their defaults and not
  // with what the caller had there before.
  value = Network{};
  if (!models::detail::beginObject(in, "network")) {
    return;
  }
  models::detail::read(in, "netid", value.NetID);
  models::detail::read(in, "addressrange", value.AddressRange);
  models::detail::read(in, "addressrange6", value.AddressRange6);
}

// The load order matters: host keys come before hosts, because addHost looks for a stored key, and
// networks and hosts come before nodes, because addNode refuses a node whose network or host is
// unknown. The state is local until the end, so a failure at any record returns only the error and
// no half-loaded state. A document that is just null gives an empty state.
std::expected<MeshState, Error> MeshState::fromJson(std::string_view text) {
  MeshState state;
  try {
    const Json doc = Json::parse(text);
    if (doc.is_null()) {
      return state;
    }
    if (!doc.is_object()) {
      return std::unexpected(Error{"seed: the document must be a JSON object"});
    }
    if (const auto it = doc.find("server"); it != doc.end()) {
      from_json(*it, state.server_);
    }
    // These keys must be in place before the hosts are added. Otherwise addHost would generate a
    // new pair for a host without a public key, and its seeded private key would be lost.
    if (const auto it = doc.find("hostkeys"); it != doc.end() && !it->is_null()) {
      for (const auto& [id, key] : it->items()) {
        state.hostKeys_[id] = key.get<std::string>();
      }
    }
    const auto networks = seedList(doc, "networks");
    const auto hosts = seedList(doc, "hosts");
    const auto nodes = seedList(doc, "nodes");
    const auto clients = seedList(doc, "extclients");
    // The lists are checked together before any record is added, so the dereferences below cannot
    // meet an error. A missing list is not an error here; it arrives as nullptr and addEach skips
    // it.
    for (const auto& list : {networks, hosts, nodes, clients}) {
      if (!list) {
        return std::unexpected(list.error());
      }
    }
    auto added =
        addEach<Network>(*networks, [&](Network n) { return state.addNetwork(std::move(n)); });
    // Each later stage runs only if the one before it succeeded, so added still holds the first
    // error when it is checked at the end.
    if (added) {
      added = addEach<models::ApiHost>(
          *hosts, [&](models::ApiHost h) { return state.addHost(std::move(h)); });
    }
    if (added) {
      added = addEach<models::ApiNode>(
          *nodes, [&](models::ApiNode n) { return state.addNode(std::move(n)); });
    }
    if (added) {
      added = addEach<models::ExtClient>(
          *clients, [&](models::ExtClient client) -> std::expected<void, Error> {
            if (state.findNetwork(client.Network) == nullptr) {
              return std::unexpected(errorf("seed: client {} names unknown network {}",
                                            client.ClientID, client.Network));
            }
            // The record is kept as the seed gives it, with its own keys and addresses; nothing is
            // generated or allocated as it would be in createExtClient.
            state.extClients_.push_back(std::move(client));
            return {};
          });
    }
    if (!added) {
      return std::unexpected(added.error());
    }
  } catch (const std::exception& e) {
    return std::unexpected(errorf("seed: {}", e.what()));
  }
  return state;
}

// The output includes private keys, so that a reload through fromJson gives back the same hosts
// and clients. The nextId_ counter is not written; after a reload, the loops that make new IDs
// step past the names already taken.
OrderedJson MeshState::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["networks"] = networks_;
  out["hosts"] = hosts_;
  out["nodes"] = nodes_;
  out["extclients"] = extClients_;
  out["server"] = server_;
  OrderedJson keys = OrderedJson::object();
  for (const auto& [id, key] : hostKeys_) {
    keys[id] = key;
  }
  out["hostkeys"] = std::move(keys);
  return out;
}

std::expected<void, Error> MeshState::addNetwork(Network network) {
  if (network.NetID.empty()) {
    return std::unexpected(Error{"a network needs a name"});
  }
  if (findNetwork(network.NetID) != nullptr) {
    return std::unexpected(errorf("network {} already exists", network.NetID));
  }
  auto range = canonicalRange(network.AddressRange, false);
  auto range6 = canonicalRange(network.AddressRange6, true);
  if (!range || !range6) {
    // If both ranges are bad, the IPv4 error is the one reported.
    return std::unexpected(
        errorf("network {}: {}", network.NetID, (range ? range6.error() : range.error()).text));
  }
  network.AddressRange = *range;
  network.AddressRange6 = *range6;
  networks_.push_back(std::move(network));
  return {};
}

std::expected<void, Error> MeshState::addHost(models::ApiHost host) {
  if (host.ID.empty()) {
    return std::unexpected(Error{"a host needs an ID"});
  }
  if (findHost(host.ID) != nullptr) {
    return std::unexpected(errorf("host {} already exists", host.ID));
  }
  // There are three cases. A public key in the record is kept as it is. Without one, a private key
  // already stored for this ID decides the public key. With neither, a new pair is generated and
  // its private half is stored under the host ID.
  const auto known = hostKeys_.find(host.ID);
  if (host.PublicKey.empty() && known != hostKeys_.end()) {
    auto pub = publicKeyFor(known->second);
    if (!pub) {
      return std::unexpected(errorf("host {}: {}", host.ID, pub.error().text));
    }
    host.PublicKey = *pub;
  } else if (host.PublicKey.empty()) {
    auto pair = generateKeyPair();
    if (!pair) {
      return std::unexpected(pair.error());
    }
    host.PublicKey = pair->publicKey;
    hostKeys_[host.ID] = pair->privateKey;
  }
  hosts_.push_back(std::move(host));
  // Replaces whatever the record said about nodes and relays with what the current nodes imply.
  // While a seed is loading no nodes exist yet, so these fields start out empty and fill up as
  // addNode runs.
  syncHosts();
  return {};
}

// Adds a node after checking that its network and host exist, and fills in what the record leaves
// out: the ID and an address for each family the network has. The returned copy carries these
// values. Because this appends to nodes_, pointers obtained earlier from findNode or routeNode
// must not be used after the call.
std::expected<models::ApiNode, Error> MeshState::addNode(models::ApiNode node) {
  const Network* network = findNetwork(node.Network);
  if (network == nullptr) {
    return std::unexpected(errorf("node {}: unknown network \"{}\"", node.ID, node.Network));
  }
  if (findHost(node.HostID) == nullptr) {
    return std::unexpected(errorf("node {}: unknown host \"{}\"", node.ID, node.HostID));
  }
  if (node.ID.empty()) {
    node.ID = newNodeId();
  }
  // Node IDs must be unique across all networks, not just within one, since syncHosts looks nodes
  // up by ID alone.
  const bool taken = std::any_of(nodes_.begin(), nodes_.end(),
                                 [&node](const models::ApiNode& n) { return n.ID == node.ID; });
  if (taken) {
    return std::unexpected(errorf("node {} already exists", node.ID));
  }
  // The ranges are copied from the network, so values given in the record are overwritten.
  node.NetworkRange = network->AddressRange;
  node.NetworkRange6 = network->AddressRange6;
  if (node.Address.empty()) {
    if (const auto ip = nextFreeAddress(*network, false)) {
      node.Address = *ip + network->AddressRange.substr(network->AddressRange.find('/'));
    }
  }
  if (node.Address6.empty()) {
    if (const auto ip = nextFreeAddress(*network, true)) {
      node.Address6 = *ip + network->AddressRange6.substr(network->AddressRange6.find('/'));
    }
  }
  nodes_.push_back(node);
  syncHosts();
  return node;
}

std::optional<models::ApiNode> MeshState::node(std::string_view network,
                                               std::string_view id) const {
  const auto* found = findNode(network, id);
  return found == nullptr ? std::nullopt : std::optional(*found);
}

std::optional<models::ApiHost> MeshState::host(std::string_view id) const {
  for (const auto& h : hosts_) {
    if (h.ID == id) {
      return h;
    }
  }
  return std::nullopt;
}

std::optional<models::ExtClient> MeshState::extClient(std::string_view network,
                                                      std::string_view clientId) const {
  for (const auto& c : extClients_) {
    if (c.Network == network && c.ClientID == clientId) {
      return c;
    }
  }
  return std::nullopt;
}

std::optional<std::string> MeshState::hostPrivateKey(std::string_view hostId) const {
  const auto it = hostKeys_.find(hostId);
  return it == hostKeys_.end() ? std::nullopt : std::optional(it->second);
}

// A node counts as an internet gateway through the nodes that point to it; there is no flag for it
// in this code. An empty result therefore means that the node is not a gateway for anyone.
std::vector<std::string> MeshState::internetGatewayClients(std::string_view network,
                                                           std::string_view id) const {
  std::vector<std::string> clients;
  for (const auto& n : nodes_) {
    if (n.Network == network && n.InternetGateway == id) {
      clients.push_back(n.ID);
    }
  }
  return clients;
}

Result<std::vector<models::ApiNode>> MeshState::networkNodes(std::string_view network) const {
  if (findNetwork(network) == nullptr) {
    return std::unexpected(notFound(fmt::format("network {} not found", network)));
  }
  std::vector<models::ApiNode> out;
  for (const auto& n : nodes_) {
    if (n.Network == network) {
      out.push_back(n);
    }
  }
  return out;
}

// Replaces the host record with the body, so fields the body leaves out fall back to their
// defaults. The exceptions are the derived fields, which are carried over from the old record, and
// an empty public key, which means keep the current one. As the derived fields stay the same,
// syncHosts is not needed here.
Result<models::ApiHost> MeshState::updateHost(std::string_view id, const models::ApiHost& body) {
  models::ApiHost* host = findHost(id);
  if (host == nullptr) {
    return std::unexpected(notFound(fmt::format("host {} not found", id)));
  }
  if (!body.ID.empty() && body.ID != id) {
    return std::unexpected(badRequest("host id in body does not match the route"));
  }
  models::ApiHost updated = body;
  // What the server derives itself is not taken from the body.
  updated.ID = host->ID;
  updated.Nodes = host->Nodes;
  updated.IsRelay = host->IsRelay;
  updated.IsRelayed = host->IsRelayed;
  updated.RelayedBy = host->RelayedBy;
  updated.RelayedHosts = host->RelayedHosts;
  if (updated.PublicKey.empty()) {
    updated.PublicKey = host->PublicKey;
  } else if (updated.PublicKey != host->PublicKey) {
    // The stored private key belongs to the old public key, so it is dropped when the key changes.
    // From then on hostPrivateKey returns nothing for this host.
    hostKeys_.erase(std::string(id));
  }
  *host = std::move(updated);
  return *host;
}

// Changes only the fields assigned at the end. Relay, egress, ingress and internet gateway
// settings in the body are not applied, because they have methods of their own that keep the
// linked records in step. Identity fields may be left empty, but if given they must agree with the
// route and the stored node.
Result<models::ApiNode> MeshState::updateNode(std::string_view network, std::string_view id,
                                              const models::ApiNode& body) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  models::ApiNode& node = **found;
  if (!body.ID.empty() && body.ID != id) {
    return std::unexpected(badRequest("node id in body does not match the route"));
  }
  if (!body.Network.empty() && body.Network != network) {
    return std::unexpected(badRequest("network in body does not match the route"));
  }
  if (!body.HostID.empty() && body.HostID != node.HostID) {
    return std::unexpected(badRequest("a node cannot move to another host"));
  }
  // The network exists, since routeNode would have returned an error otherwise.
  const Network& net = *findNetwork(network);
  // New addresses are collected in copies and stored only after both families have passed. A bad
  // IPv6 address thus leaves the IPv4 address unchanged too.
  std::string address = node.Address;
  std::string address6 = node.Address6;
  for (const bool v6 : {false, true}) {
    const std::string& wanted = v6 ? body.Address6 : body.Address;
    const std::string& current = v6 ? node.Address6 : node.Address;
    // An empty address in the body means no change; it does not remove the current one.
    if (wanted.empty() || wanted == current) {
      continue;
    }
    const auto cidr = meshward::parseCidr(wanted);
    if (!cidr || cidr->address.is6() != v6) {
      return std::unexpected(badRequest(fmt::format("invalid address {}", wanted)));
    }
    const std::string& range = v6 ? net.AddressRange6 : net.AddressRange;
    const auto rangeCidr = meshward::parseCidr(range);
    // An empty range does not parse, so an address of a family the network lacks is refused here
    // as well.
    if (!rangeCidr || !rangeCidr->contains(cidr->address)) {
      return std::unexpected(
          badRequest(fmt::format("address {} is outside the network range \"{}\"", wanted, range)));
    }
    if (addressInUse(net, cidr->address.toString(), id)) {
      return std::unexpected(
          badRequest(fmt::format("address {} is already in use", cidr->address.toString())));
    }
    (v6 ? address6 : address) = cidr->toString();
  }
  // Nothing below can be refused. Apart from the two addresses, these fields are taken from the
  // body as they are, so an empty value or false overwrites the stored one.
  node.Address = address;
  node.Address6 = address6;
  node.LocalAddress = body.LocalAddress;
  node.AllowedIPs = body.AllowedIPs;
  node.PersistentKeepalive = body.PersistentKeepalive;
  node.ExpirationDateTime = body.ExpirationDateTime;
  node.DNSOn = body.DNSOn;
  node.IngressDns = body.IngressDns;
  node.Connected = body.Connected;
  node.PendingDelete = body.PendingDelete;
  node.DefaultACL = body.DefaultACL;
  node.LastModified = now();
  return node;
}

// The whole request is checked before the node is touched. The new ranges replace those of an
// earlier call and are not merged with them, unlike the node list in createRelay. An empty
// natenabled is accepted and counts as no.
Result<models::ApiNode> MeshState::createEgress(std::string_view network, std::string_view id,
                                                const models::EgressGatewayRequest& body) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!body.NodeID.empty() && body.NodeID != id) {
    return std::unexpected(badRequest("nodeid in body does not match the route"));
  }
  if (!body.NetID.empty() && body.NetID != network) {
    return std::unexpected(badRequest("netid in body does not match the route"));
  }
  if (!body.Ranges || body.Ranges->empty()) {
    return std::unexpected(badRequest("an egress gateway needs at least one range"));
  }
  for (const auto& range : *body.Ranges) {
    if (!meshward::parseCidr(range)) {
      return std::unexpected(badRequest(fmt::format("invalid range {}", range)));
    }
  }
  if (body.NatEnabled != "yes" && body.NatEnabled != "no" && !body.NatEnabled.empty()) {
    return std::unexpected(badRequest("natenabled must be yes or no"));
  }
  models::ApiNode& node = **found;
  node.IsEgressGateway = true;
  node.EgressGatewayRanges = body.Ranges;
  node.EgressGatewayNatEnabled = body.NatEnabled == "yes";
  node.LastModified = now();
  return node;
}

// Also succeeds on a node that is not an egress gateway; only LastModified then changes.
Result<models::ApiNode> MeshState::deleteEgress(std::string_view network, std::string_view id) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  models::ApiNode& node = **found;
  node.IsEgressGateway = false;
  node.EgressGatewayRanges.reset();
  node.EgressGatewayNatEnabled = false;
  node.LastModified = now();
  return node;
}

Result<models::ApiNode> MeshState::createIngress(std::string_view network, std::string_view id) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  (*found)->IsIngressGateway = true;
  (*found)->LastModified = now();
  return **found;
}

// External clients cannot stay without their gateway, so those attached to this node are erased
// together with the role. If removed is not null, their IDs are appended to it, and what it
// already held is kept.
Result<models::ApiNode> MeshState::deleteIngress(std::string_view network, std::string_view id,
                                                 std::vector<std::string>* removed) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  (*found)->IsIngressGateway = false;
  (*found)->LastModified = now();
  std::erase_if(extClients_, [&](const models::ExtClient& c) {
    const bool attached = c.Network == network && c.IngressGatewayID == id;
    if (attached && removed != nullptr) {
      removed->push_back(c.ClientID);
    }
    return attached;
  });
  return **found;
}

// Runs in two passes: the first checks every requested node, the second changes them, so a refused
// request leaves no node half linked. The link is kept on both sides, as RelayedNodes on the relay
// and as IsRelayed and RelayedBy on the relayed node, and both must change together.
Result<models::ApiHost> MeshState::createRelay(std::string_view network, std::string_view id,
                                               const models::RelayRequest& body) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!body.NodeID.empty() && body.NodeID != id) {
    return std::unexpected(badRequest("nodeid in body does not match the route"));
  }
  if (!body.NetID.empty() && body.NetID != network) {
    return std::unexpected(badRequest("netid in body does not match the route"));
  }
  if (!body.RelayedNodes || body.RelayedNodes->empty()) {
    return std::unexpected(badRequest("a relay needs at least one node to relay"));
  }
  for (const auto& relayedId : *body.RelayedNodes) {
    const models::ApiNode* relayed = findNode(network, relayedId);
    if (relayed == nullptr) {
      return std::unexpected(
          badRequest(fmt::format("relayed node {} not found in network {}", relayedId, network)));
    }
    if (relayedId == id) {
      return std::unexpected(badRequest("a node cannot relay itself"));
    }
    // A node has at most one relay. Naming a node that this same relay already carries is allowed,
    // so a request can be repeated.
    if (relayed->IsRelayed && relayed->RelayedBy != id) {
      return std::unexpected(badRequest(
          fmt::format("node {} is already relayed by {}", relayedId, relayed->RelayedBy)));
    }
  }
  models::ApiNode& relay = **found;
  relay.IsRelay = true;
  if (!relay.RelayedNodes) {
    relay.RelayedNodes.emplace();
  }
  for (const auto& relayedId : *body.RelayedNodes) {
    // The list grows across calls without duplicates: a relay that carries a and is asked for a
    // and b ends up with a and b.
    if (!contains(relay.RelayedNodes, relayedId)) {
      relay.RelayedNodes->push_back(relayedId);
    }
    // The first pass found this node and nodes_ has not changed since, so the lookup cannot return
    // null.
    models::ApiNode* relayed = findNode(network, relayedId);
    relayed->IsRelayed = true;
    relayed->RelayedBy = std::string(id);
    relayed->LastModified = now();
  }
  relay.LastModified = now();
  syncHosts();
  // addNode accepts a node only if its host exists, and hosts are not removed in this code, so the
  // host is found. syncHosts has to come first, or the returned copy would show the old relay
  // fields.
  return *findHost(relay.HostID);
}

Result<models::ApiHost> MeshState::deleteRelay(std::string_view network, std::string_view id) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  // The relayed nodes are found by their own RelayedBy and not through the relay's list, so each
  // node that points to this relay is released.
  for (auto& n : nodes_) {
    if (n.Network == network && n.IsRelayed && n.RelayedBy == id) {
      n.IsRelayed = false;
      n.RelayedBy.clear();
      n.LastModified = now();
    }
  }
  models::ApiNode& relay = **found;
  relay.IsRelay = false;
  relay.RelayedNodes.reset();
  relay.LastModified = now();
  syncHosts();
  return *findHost(relay.HostID);
}

// Makes the listed nodes use this node for internet access by writing its ID into their
// InternetGateway. Chains are refused from both ends: the gateway may not use another gateway, and
// a client may not serve clients of its own. As in createRelay, all clients are checked before the
// first one is changed.
Result<models::ApiNode> MeshState::createInternetGateway(std::string_view network,
                                                         std::string_view id,
                                                         const models::InetGatewayRequest& body) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  if (!(*found)->InternetGateway.empty()) {
    return std::unexpected(badRequest(fmt::format("node {} uses an internet gateway itself", id)));
  }
  if (!body.InetNodeClientIDs || body.InetNodeClientIDs->empty()) {
    return std::unexpected(badRequest("an internet gateway needs at least one client"));
  }
  for (const auto& clientId : *body.InetNodeClientIDs) {
    if (findNode(network, clientId) == nullptr) {
      return std::unexpected(
          badRequest(fmt::format("client node {} not found in network {}", clientId, network)));
    }
    if (clientId == id) {
      return std::unexpected(badRequest("a node cannot be its own internet gateway"));
    }
    if (!internetGatewayClients(network, clientId).empty()) {
      return std::unexpected(
          badRequest(fmt::format("node {} is an internet gateway itself", clientId)));
    }
  }
  for (const auto& clientId : *body.InetNodeClientIDs) {
    models::ApiNode* client = findNode(network, clientId);
    // A client that used another gateway is moved to this one, since a node holds a single gateway
    // ID.
    client->InternetGateway = std::string(id);
    client->LastModified = now();
  }
  (*found)->LastModified = now();
  return **found;
}

Result<models::ApiNode> MeshState::deleteInternetGateway(std::string_view network,
                                                         std::string_view id) {
  auto found = routeNode(network, id);
  if (!found) {
    return std::unexpected(found.error());
  }
  for (auto& n : nodes_) {
    if (n.Network == network && n.InternetGateway == id) {
      n.InternetGateway.clear();
      n.LastModified = now();
    }
  }
  (*found)->LastModified = now();
  return **found;
}

// Creates an external client behind an ingress gateway, with its own key pair and one free address
// for each family the network has. Each step that can fail comes before the client is stored. The
// return value is the gateway node; the ID of the new client goes to created, if that is not null.
Result<models::ApiNode> MeshState::createExtClient(std::string_view network,
                                                   std::string_view nodeId,
                                                   const models::ExtClientRequest& body,
                                                   std::string* created) {
  auto found = routeNode(network, nodeId);
  if (!found) {
    return std::unexpected(found.error());
  }
  const models::ApiNode& gateway = **found;
  if (!gateway.IsIngressGateway) {
    return std::unexpected(badRequest(fmt::format("node {} is not an ingress gateway", nodeId)));
  }
  std::string clientId = body.Clientid;
  if (clientId.empty()) {
    do {
      // The counter is shared with newNodeId, so numbers are not consecutive within one kind:
      // node-4 may be followed by extclient-5. The loop is needed because a seed or a caller may
      // already have used the name.
      clientId = fmt::format("extclient-{}", nextId_++);
    } while (extClient(network, clientId));
  } else if (extClient(network, clientId)) {
    return std::unexpected(
        badRequest(fmt::format("client {} already exists in network {}", clientId, network)));
  }
  const Network& net = *findNetwork(network);
  const auto address = nextFreeAddress(net, false);
  const auto address6 = nextFreeAddress(net, true);
  // A missing address is an error only if the network has a range for that family; an IPv4-only
  // network simply yields no IPv6 address.
  if ((!net.AddressRange.empty() && !address) || (!net.AddressRange6.empty() && !address6)) {
    return std::unexpected(badRequest(fmt::format("no free address left in network {}", network)));
  }
  const auto keys = generateKeyPair();
  if (!keys) {
    return std::unexpected(ApiError{500, keys.error().text});
  }
  models::ExtClient client;
  client.ClientID = clientId;
  client.PrivateKey = keys->privateKey;
  client.PublicKey = keys->publicKey;
  client.Network = std::string(network);
  // Stored bare, without a prefix; extClientConfig adds /32 or /128 when it writes the
  // configuration.
  client.Address = address.value_or("");
  client.Address6 = address6.value_or("");
  client.IngressGatewayID = std::string(nodeId);
  if (const models::ApiHost* host = findHost(gateway.HostID)) {
    // This is the endpoint at creation time. extClientConfig prefers the host's current endpoint
    // and uses this one only if the gateway or its host cannot be found.
    client.IngressGatewayEndpoint = endpoint(*host);
  }
  client.LastModified = now();
  client.Enabled = true;
  extClients_.push_back(std::move(client));
  if (created != nullptr) {
    *created = clientId;
  }
  return gateway;
}

Result<models::ExtClient> MeshState::getExtClient(std::string_view network,
                                                  std::string_view clientId) const {
  if (findNetwork(network) == nullptr) {
    return std::unexpected(notFound(fmt::format("network {} not found", network)));
  }
  auto client = extClient(network, clientId);
  if (!client) {
    return std::unexpected(
        notFound(fmt::format("client {} not found in network {}", clientId, network)));
  }
  return *client;
}

// Builds the WireGuard configuration text for a client from the current state of its gateway, so a
// changed endpoint, key, MTU or egress range shows up at the next call without any change to the
// client.
Result<std::string> MeshState::extClientConfig(std::string_view network,
                                               std::string_view clientId) const {
  auto client = getExtClient(network, clientId);
  if (!client) {
    return std::unexpected(client.error());
  }
  const Network& net = *findNetwork(network);
  const models::ApiNode* gateway = findNode(network, client->IngressGatewayID);
  const std::optional<models::ApiHost> gatewayHost =
      gateway == nullptr ? std::nullopt : host(gateway->HostID);

  std::vector<std::string> addresses;
  if (!client->Address.empty()) {
    // The client owns just its single address, hence the full-length prefix; the rest of the
    // network is reached through the peer's AllowedIPs.
    addresses.push_back(client->Address + "/32");
  }
  if (!client->Address6.empty()) {
    addresses.push_back(client->Address6 + "/128");
  }
  std::vector<std::string> allowed;
  for (const auto* range : {&net.AddressRange, &net.AddressRange6}) {
    if (!range->empty()) {
      allowed.push_back(*range);
    }
  }
  if (gateway != nullptr && gateway->IsEgressGateway && gateway->EgressGatewayRanges) {
    allowed.insert(allowed.end(), gateway->EgressGatewayRanges->begin(),
                   gateway->EgressGatewayRanges->end());
  }

  std::string config = "[Interface]\n";
  config += fmt::format("Address = {}\n", fmt::join(addresses, ","));
  config += fmt::format("PrivateKey = {}\n", client->PrivateKey);
  // Without a positive MTU the line is left out and the client's WireGuard tool picks its own
  // value.
  if (gatewayHost && gatewayHost->MTU > 0) {
    config += fmt::format("MTU = {}\n", gatewayHost->MTU);
  }
  config += "\n[Peer]\n";
  config += fmt::format("PublicKey = {}\n", gatewayHost ? gatewayHost->PublicKey : "");
  config += fmt::format("AllowedIPs = {}\n", fmt::join(allowed, ","));
  config += fmt::format("Endpoint = {}\n",
                        gatewayHost ? endpoint(*gatewayHost) : client->IngressGatewayEndpoint);
  config += "PersistentKeepalive = 20\n";
  return config;
}

const Network* MeshState::findNetwork(std::string_view name) const {
  for (const auto& n : networks_) {
    if (n.NetID == name) {
      return &n;
    }
  }
  return nullptr;
}

models::ApiNode* MeshState::findNode(std::string_view network, std::string_view id) {
  for (auto& n : nodes_) {
    if (n.Network == network && n.ID == id) {
      return &n;
    }
  }
  return nullptr;
}

const models::ApiNode* MeshState::findNode(std::string_view network, std::string_view id) const {
  for (const auto& n : nodes_) {
    if (n.Network == network && n.ID == id) {
      return &n;
    }
  }
  return nullptr;
}

models::ApiHost* MeshState::findHost(std::string_view id) {
  for (auto& h : hosts_) {
    if (h.ID == id) {
      return &h;
    }
  }
  return nullptr;
}

// The common first step of the node operations, with separate 404 messages for an unknown network
// and an unknown node. The pointer refers into nodes_ and is valid only until that vector grows or
// shrinks.
Result<models::ApiNode*> MeshState::routeNode(std::string_view network, std::string_view id) {
  if (findNetwork(network) == nullptr) {
    return std::unexpected(notFound(fmt::format("network {} not found", network)));
  }
  models::ApiNode* node = findNode(network, id);
  if (node == nullptr) {
    return std::unexpected(notFound(fmt::format("node {} not found in network {}", id, network)));
  }
  return node;
}

// Returns the lowest address of the range that no node or external client of this network holds,
// without a prefix. Nothing is reserved: the caller must store the address before asking again, or
// it gets the same one. Addresses of deleted clients become free again by themselves.
std::optional<std::string> MeshState::nextFreeAddress(const Network& network, bool v6) const {
  const auto range = meshward::parseCidr(v6 ? network.AddressRange6 : network.AddressRange);
  if (!range) {
    return std::nullopt;
  }
  std::set<IpAddress> used;
  for (const auto& n : nodes_) {
    if (n.Network == network.NetID) {
      for (const auto* text : {&n.Address, &n.Address6}) {
        if (const auto ip = storedAddress(*text)) {
          used.insert(*ip);
        }
      }
    }
  }
  for (const auto& c : extClients_) {
    if (c.Network == network.NetID) {
      for (const auto* text : {&c.Address, &c.Address6}) {
        if (const auto ip = storedAddress(*text)) {
          used.insert(*ip);
        }
      }
    }
  }
  // The network address is never handed out, nor is the IPv4 broadcast
  // address of a range with room for one.
  const IpAddress first = range->network();
  IpAddress last = range->broadcast();
  if (!v6 && range->prefixLength < 31) {
    last = *last.prev();
  }
  // The loop ends at the first gap, so it takes at most one step more than there are used
  // addresses, even in a huge IPv6 range. The test of candidate also ends it when there is no next
  // address.
  for (auto candidate = first.next(); candidate && *candidate <= last;
       candidate = candidate->next()) {
    if (!used.contains(*candidate)) {
      return candidate->toString();
    }
  }
  return std::nullopt;
}

bool MeshState::addressInUse(const Network& network, std::string_view ip,
                             std::string_view exceptNode) const {
  const auto wanted = meshward::parseAddress(ip);
  // Parsed addresses are compared, not texts, so the prefix and different spellings of one IPv6
  // address do not matter. Text that does not parse matches nothing.
  const auto same = [&wanted](const std::string& text) {
    const auto stored = storedAddress(text);
    return wanted && stored && *stored == *wanted;
  };
  for (const auto& n : nodes_) {
    if (n.Network == network.NetID && n.ID != exceptNode && (same(n.Address) || same(n.Address6))) {
      return true;
    }
  }
  // The exception covers only nodes; an address held by an external client is taken for every
  // node.
  return std::any_of(extClients_.begin(), extClients_.end(), [&](const models::ExtClient& c) {
    return c.Network == network.NetID && (same(c.Address) || same(c.Address6));
  });
}

// Rebuilds the node and relay fields of all hosts from nodes_, starting from cleared values, so it
// can run any number of times. For example, if node a on host h1 relays nodes b and c on host h2,
// then h1 gets RelayedHosts with h2 once, and h2 gets RelayedBy h1.
void MeshState::syncHosts() {
  // The maps hold views and pointers into nodes_, which is not changed during this function; they
  // must not outlive it.
  std::unordered_map<std::string_view, const models::ApiNode*> byId;
  std::unordered_map<std::string_view, std::vector<const models::ApiNode*>> byHost;
  for (const auto& n : nodes_) {
    byId.emplace(n.ID, &n);
    byHost[n.HostID].push_back(&n);
  }
  // The hosts each relay node carries, in node order.
  std::unordered_map<std::string_view, std::vector<std::string>> relayedHosts;
  for (const auto& n : nodes_) {
    if (n.IsRelayed) {
      auto& list = relayedHosts[n.RelayedBy];
      if (std::find(list.begin(), list.end(), n.HostID) == list.end()) {
        list.push_back(n.HostID);
      }
    }
  }
  for (auto& h : hosts_) {
    // A host without nodes gets an empty list here, not an absent one.
    h.Nodes.emplace();
    h.IsRelay = false;
    h.IsRelayed = false;
    h.RelayedBy.clear();
    h.RelayedHosts.reset();
    for (const models::ApiNode* n : byHost[h.ID]) {
      h.Nodes->push_back(n->ID);
      if (n->IsRelay) {
        h.IsRelay = true;
        for (const auto& relayedHost : relayedHosts[n->ID]) {
          if (!h.RelayedHosts) {
            h.RelayedHosts.emplace();
          }
          // Needed although each list is already free of duplicates, because two relay nodes on
          // one host may carry nodes of the same other host.
          if (!contains(h.RelayedHosts, relayedHost)) {
            h.RelayedHosts->push_back(relayedHost);
          }
        }
      }
      // A host has room for one relay only, so its first relayed node, in node order, decides.
      // RelayedBy on a node is a node ID and is translated to the ID of that node's host, or left
      // empty if no such node exists.
      if (n->IsRelayed && !h.IsRelayed) {
        h.IsRelayed = true;
        const auto relay = byId.find(n->RelayedBy);
        h.RelayedBy = relay == byId.end() ? std::string() : relay->second->HostID;
      }
    }
  }
}

std::string MeshState::newNodeId() {
  std::string id;
  // Numbers whose name is already taken, for example by a node from the seed, are skipped. The
  // counter moves on with each try, so the loop ends.
  do {
    id = fmt::format("node-{}", nextId_++);
  } while (std::any_of(nodes_.begin(), nodes_.end(),
                       [&id](const models::ApiNode& n) { return n.ID == id; }));
  return id;
}

}  // namespace mw::lab
