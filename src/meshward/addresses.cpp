#include "meshward/addresses.hpp"

#include <string>

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/routes.hpp"
#include "models/api_node.hpp"

namespace mw::meshward {
namespace {

void appendAddress(const std::string& cidrText, std::vector<IpAddress>& out) {
  if (cidrText.empty()) {
    return;
  }
  const auto cidr = parseCidr(cidrText);
  if (!cidr) {
    log::error("error parsing cidr ", {{"node", cidrText}, {"err", cidr.error()}});
    return;
  }
  out.push_back(cidr->address);
}

}  // namespace

std::expected<std::vector<IpAddress>, Error> GetWireGuardIPs(std::string_view network) {
  // The server expects the JSON document "" as the body of this GET.
  const auto nodes =
      callapi<std::vector<models::ApiNode>>("GET", routes::networkNodes(network), std::string());
  if (!nodes) {
    return std::unexpected(Error{"failled to retrieve network nodes"});
  }
  std::vector<IpAddress> addresses;
  for (const auto& node : *nodes) {
    log::info("checking node ", {{"node", node.ID}});
    if (node.Network != network) {
      continue;
    }
    log::info("node", {{"Address", node.Address}});
    appendAddress(node.Address, addresses);
    log::info("node", {{"Address6", node.Address6}});
    appendAddress(node.Address6, addresses);
  }
  return addresses;
}

}  // namespace mw::meshward
