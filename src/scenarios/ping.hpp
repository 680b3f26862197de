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

// The order in which a host pings a list of `count` destinations, as
// positions in that list, given the position of the host's own address
// (none: the list's own order; the own position is left out). The host pings
// first the nearer half of the list after its own place (wrapping round), then
// the rest, nearest before its place first. So of any two hosts in the list,
// one pings the other about half a run before the other pings back, and no
// destination is pinged by every host at the same moment: two ends that start
// talking at one instant under load can cross their WireGuard handshakes,
// which both ends drop, and then lose every packet until a later attempt.
std::vector<std::size_t> pingOrder(std::size_t count, std::optional<std::size_t> own);
// How many of pingOrder's places come first for a host at place own: the
// places after its own, which it pings in a round of their own before the
// rest (count when own is not in the list).
std::size_t pingsAhead(std::size_t count, std::size_t own);

bool pingtest(const config::Config& config, Context& context);

}  // namespace mw::scenarios
