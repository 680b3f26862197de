#pragma once
// What each mesh machine's WireGuard interface, routes, forwarding and NAT
// should look like for a given server state, and the shell script that takes
// a machine from what it had to what it should have. Both are plain functions
// of their inputs; the daemon runs the scripts inside the machines.

#include <map>
#include <string>
#include <vector>

#include "fake_server/state.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

struct PeerPlan {
  std::string machine;  // the peer's host name, or the client ID of an external client
  std::string publicKey;
  std::string endpoint;                 // "address:port", empty for external clients
  std::vector<std::string> allowedIps;  // in CIDR form
  bool operator==(const PeerPlan&) const = default;
};

struct MachinePlan {
  std::string privateKey;
  int listenPort = kListenPort;
  std::vector<std::string> addresses;  // the interface's addresses, CIDR form
  std::vector<PeerPlan> peers;
  // Routes besides the interface's own subnets, as `ip route replace` takes
  // them: "10.0.3.0/24 dev meshward", "1.1.1.1/32 via 198.18.0.2 dev eth0"
  // (in the default lab), "10.101.0.3/32 dev eth0" (a leak).
  std::vector<std::string> routes;
  // Host routes ("10.101.0.3/32") whose ICMP a policy rule sends out of the
  // uplink (an icmp-leak): the main table still names the tunnel.
  std::vector<std::string> icmpLeaks;
  bool linkUp = true;
  bool forwarding = false;
  std::string natSource;  // the range masqueraded out of the uplink; empty for none
  bool operator==(const MachinePlan&) const = default;
};

// The plan of every mesh machine (by host name) for the network's nodes.
// Hosts without a known private key are left out. internetUplink is the lab's
// internet machine's uplink address, where machines without an internet
// gateway send 1.1.1.1.
std::map<std::string, MachinePlan> planMesh(const MeshState& state, const std::string& network,
                                            const Faults& faults,
                                            const std::string& internetUplink);

// The machine's configuration in `wg syncconf` form.
std::string wireGuardConfig(const MachinePlan& plan);

// A `sh -e` script that takes the machine from previous (nullptr: unknown,
// set everything) to next; again sets everything even when previous is known,
// which then still says which routes go. configPath is where
// wireGuardConfig(next) is written before the script runs.
std::string applyScript(const MachinePlan* previous, const MachinePlan& next,
                        const std::string& configPath, bool again = false);

}  // namespace mw::lab
