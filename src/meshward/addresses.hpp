#pragma once
// The mesh addresses of one network's nodes.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "log/error.hpp"
#include "meshward/ip.hpp"

namespace mw::meshward {

// The IPv4 and IPv6 mesh addresses (without prefix length) of the network's
// nodes, in the server's node order, IPv4 before IPv6 per node. An address
// that is not CIDR text is logged and left out. The error is set only when the
// node list could not be fetched ("failled to retrieve network nodes").
std::pair<std::vector<IpAddress>, std::optional<Error>> GetWireGuardIPs(std::string_view network);

}  // namespace mw::meshward
