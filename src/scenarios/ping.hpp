#pragma once
// Full-mesh reachability: every host of the network pings every mesh address
// of the other nodes (and its own IPv6 address).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "meshward/inventory.hpp"
#include "scenarios/context.hpp"
#include "scenarios/output_checks.hpp"

namespace mw::scenarios {

// Address text to the name of the node that owns it: the host name for its
// IPv4 address, the host name followed by "6" for its IPv6 address.
std::map<std::string, std::string> getMap(const std::vector<meshward::Wardagent>& wardagents);

// N of the first "N% packet loss" in the output (0 to 100), if any.
std::optional<int> lossPercent(std::string_view output);

bool pingtest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
