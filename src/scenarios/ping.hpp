#pragma once
// Full-mesh reachability: every host of the network pings every mesh address
// of the other nodes (and its own IPv6 address).

#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

// Address text to the name of the node that owns it: the host name for its
// IPv4 address, the host name followed by "6" for its IPv6 address.
std::map<std::string, std::string> getMap(const std::vector<meshward::Wardagent>& wardagents);

bool pingtest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
