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

// The lab's bridge lets each machine's uplink send only from its own
// address and MAC (uplinkMac): a bridge-family nftables table of the lab's
// name (removed by down) drops, on the machine's port, frames from any other
// MAC, ARP and IPv4 from any other address (the internet machine may also
// answer from 1.1.1.1), and every other kind of frame. Made before the
// machines' links, whose names it matches.
std::expected<void, Error> guardUplinks(const Lab& lab);

// The rules guardUplinks loads.
std::string uplinkRules(const Lab& lab);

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
