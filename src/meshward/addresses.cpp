/*
 * Fetches a network's node list and turns the address texts into IP values. GetMeshAddresses
 * passes both texts of a node to appendAddress, which files each as parsed or unparsable;
 * GetWireGuardIPs hands on just the parsed ones.
 */
#include "meshward/addresses.hpp"

#include <string>
#include <utility>

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/routes.hpp"
#include "models/api_node.hpp"

namespace mw::meshward {
namespace {

void appendAddress(const std::string& node, const std::string& cidrText, MeshAddresses& out) {
  // An empty text counts as neither parsed nor unparsable, so a node may add nothing.
  if (cidrText.empty()) {
    return;
  }
  const auto cidr = parseCidr(cidrText);
  if (!cidr) {
    log::error("error parsing cidr ", {{"node", cidrText}, {"err", cidr.error()}});
    out.unparsable.push_back({node, cidrText});
    return;
  }
  out.addresses.push_back(cidr->address);
}

}  // namespace

std::expected<MeshAddresses, Error> GetMeshAddresses(std::string_view network) {
  // The server expects the JSON document "" as the body of this GET.
  const auto nodes =
      callapi<std::vector<models::ApiNode>>("GET", routes::networkNodes(network), std::string());
  // callapi has already logged the cause. An empty body with status 200 decodes to an empty list
  // and passes.
  if (!nodes) {
    return std::unexpected(Error{"failled to retrieve network nodes"});
  }
  MeshAddresses addresses;
  for (const auto& node : *nodes) {
    log::info("checking node ", {{"node", node.ID}});
    // Compared again per node, so a record naming another network adds nothing.
    if (node.Network != network) {
      continue;
    }
    log::info("node", {{"Address", node.Address}});
    appendAddress(node.ID, node.Address, addresses);
    log::info("node", {{"Address6", node.Address6}});
    appendAddress(node.ID, node.Address6, addresses);
  }
  return addresses;
}

std::expected<std::vector<IpAddress>, Error> GetWireGuardIPs(std::string_view network) {
  auto fetched = GetMeshAddresses(network);
  if (!fetched) {
    return std::unexpected(fetched.error());
  }
  return std::move(fetched->addresses);
}

}  // namespace mw::meshward
