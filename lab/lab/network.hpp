#pragma once
// The lab's network on the host: the bridge every machine's uplink hangs on,
// the firewall table that keeps the lab's packets off the host's other
// links, and finding what a lab left behind.

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "log/error.hpp"

namespace mw::lab {

// Makes the bridge with the host's address and the isolating nftables table.
std::expected<void, Error> makeNetwork();

// The network namespaces whose names mark them as the lab's.
std::vector<std::string> labNamespaces();

// The processes living in a network namespace.
std::vector<pid_t> namespacePids(const std::string& netns);

// The host's links whose names mark them as the lab's (the bridge and the
// machines' host-side links).
std::vector<std::string> labLinks();

// Whether a TCP connection to address:port is accepted.
bool portOpen(const std::string& address, int port);

}  // namespace mw::lab
