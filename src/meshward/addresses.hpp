#pragma once
// The mesh addresses of one network's nodes.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"
#include "meshward/ip.hpp"

namespace mw::meshward {

// The IPv4 and IPv6 mesh addresses (without prefix length) of the network's
// nodes, in the server's node order, IPv4 before IPv6 per node. An address
// that is not CIDR text is logged and left out, so the list may be empty. The
// error comes only when the node list could not be fetched ("failled to
// retrieve network nodes").
std::expected<std::vector<IpAddress>, Error> GetWireGuardIPs(std::string_view network);

// The same list, with the addresses that were left out because they are not
// CIDR text (logged as GetWireGuardIPs logs them).
struct UnparsableAddress {
  std::string node;  // the node's ID
  std::string text;
};
struct MeshAddresses {
  std::vector<IpAddress> addresses;
  std::vector<UnparsableAddress> unparsable;
};
std::expected<MeshAddresses, Error> GetMeshAddresses(std::string_view network);

}  // namespace mw::meshward
