#pragma once
// Moves the server host's node to the next free mesh address and checks that
// the host and every peer that is not relayed see the new address.

#include <set>
#include <string>

#include "config/config.hpp"
#include "scenarios/context.hpp"

namespace mw::scenarios {

// The network whose tests work on IPv6 mesh addresses.
inline constexpr const char* kIpv6Network = "harborv6";

// The next address after current (CIDR text) that is not in excluded, as CIDR
// text with current's prefix length; empty text when there is none (the
// reason is logged). IPv4 searches wrap from the broadcast address to the
// first usable one; IPv6 addresses of the IPv6 network are searched upwards to
// the end of the range.
std::string getNextIP(const std::string& current, const std::set<std::string>& excluded,
                      const std::string& network);

bool peerupdatetest(config::Config& config, Context& context);

}  // namespace mw::scenarios
