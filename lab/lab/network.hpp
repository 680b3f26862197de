#pragma once
// The lab's network on the host: the bridge every machine's uplink hangs on,
// the firewall table that keeps the lab's packets off the host's other
// links, and finding what a lab left behind.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "lab/layout.hpp"
#include "log/error.hpp"

namespace mw::lab {

// Makes the lab's bridge with the host's address and the isolating nftables
// table.
std::expected<void, Error> makeNetwork(const Lab& lab);

// The host's IPv4 addresses, in CIDR form.
std::vector<std::string> hostAddresses();

// The network namespaces whose names mark them as the named lab's.
std::vector<std::string> labNamespaces(const std::string& lab);

// The processes living in a network namespace.
std::vector<pid_t> namespacePids(const std::string& netns);

// The host's links whose names mark them as the named lab's (its bridge and
// its machines' host-side links).
std::vector<std::string> labLinks(const std::string& lab);

// Whether a TCP connection to address:port is accepted.
bool portOpen(const std::string& address, int port);

}  // namespace mw::lab
