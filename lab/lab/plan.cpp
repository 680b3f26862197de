/*
 * Turns the mesh's state and the wanted faults into a plan per machine, then renders a plan as
 * WireGuard configuration and as a shell script; nothing here runs a command. planMesh builds a
 * Planner for one network, which works out a machine's peers first, derives routes from their
 * allowed IPs, and then settles leaks, forwarding and NAT. applyScript compares that plan with the
 * previous one and emits just the changes, or the full setup when the machine's condition isn't
 * known. The script loads the text of wireGuardConfig from configPath, so that file must be in
 * place before it runs.
 */
#include "lab/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "lab/text.hpp"
#include "meshward/ip.hpp"

namespace mw::lab {
namespace {

using models::ApiNode;

// Keeps the first occurrence and the order of insertion. Empty values are ignored, so callers can
// pass an absent IPv6 address without a check.
void addUnique(std::vector<std::string>& list, const std::string& value) {
  if (!value.empty() && !contains(list, value)) {
    list.push_back(value);
  }
}

// "10.101.0.1/16" -> "10.101.0.1/32"; "fd00::1/64" -> "fd00::1/128".
std::string hostRoute(const std::string& cidr) {
  if (cidr.empty()) {
    return {};
  }
  // Without a '/' find gives npos and the whole string is the address. A ':' marks IPv6.
  const std::string address = cidr.substr(0, cidr.find('/'));
  return address + (address.find(':') == std::string::npos ? "/32" : "/128");
}

// The destination of an `ip route` argument list: its first word.
std::string destination(const std::string& route) {
  return route.substr(0, route.find(' '));
}

class Planner {
 public:
  Planner(const MeshState& state, const std::string& network, const Faults& faults,
          const std::string& internetUplink)
      : state_(state), network_(network), faults_(faults), internetUplink_(internetUplink) {
    for (const auto& n : state.nodes()) {
      if (n.Network == network) {
        nodes_.push_back(&n);
      }
    }
    for (const auto& net : state.networks()) {
      // If no network matches, both ranges stay empty, and planFor then sets no NAT source and no
      // IPv6 default.
      if (net.NetID == network) {
        range_ = net.AddressRange;
        range6_ = net.AddressRange6;
      }
    }
  }

  std::map<std::string, MachinePlan> plan() const {
    std::map<std::string, MachinePlan> plans;
    for (const ApiNode* n : nodes_) {
      const auto host = state_.host(n->HostID);
      const auto key = state_.hostPrivateKey(n->HostID);
      // A node without a known host or private key gets no plan, but with a known host it can
      // still appear as a peer in the plans of others. Plans are keyed by host name, so of two
      // nodes with one name the later wins.
      if (!host || !key) {
        continue;
      }
      plans[host->Name] = planFor(*n, *host, *key);
    }
    return plans;
  }

 private:
  // What a peer carries on its own account: its addresses, the ranges it is
  // an egress gateway for and the external clients attached to it.
  std::vector<std::string> ownAllowed(const ApiNode& n) const {
    std::vector<std::string> allowed;
    addUnique(allowed, hostRoute(n.Address));
    addUnique(allowed, hostRoute(n.Address6));
    if (n.IsEgressGateway && n.EgressGatewayRanges) {
      for (const auto& range : *n.EgressGatewayRanges) {
        // Ranges go in as given, not cut down to host routes: they are whole networks behind the
        // gateway.
        addUnique(allowed, range);
      }
    }
    if (n.IsIngressGateway) {
      for (const auto& client : state_.extClients()) {
        if (client.Network == network_ && client.IngressGatewayID == n.ID) {
          addUnique(allowed, hostRoute(client.Address));
          addUnique(allowed, hostRoute(client.Address6));
        }
      }
    }
    return allowed;
  }

  // Searches this network's nodes only. A null result makes planFor treat the relay or internet
  // gateway as absent.
  const ApiNode* nodeById(const std::string& id) const {
    for (const ApiNode* n : nodes_) {
      if (n->ID == id) {
        return n;
      }
    }
    return nullptr;
  }

  const ApiNode* nodeByHostName(const std::string& name) const {
    for (const ApiNode* n : nodes_) {
      if (hostName(*n) == name) {
        return n;
      }
    }
    return nullptr;
  }

  std::string hostName(const ApiNode& n) const {
    const auto host = state_.host(n.HostID);
    return host ? host->Name : std::string();
  }

  // Leaves allowedIps empty for the caller to fill, and gives nullopt when the host is unknown.
  // The port falls back to kListenPort just as in planFor, so both ends agree on it. Without an
  // EndpointIP the endpoint stays empty and WireGuard has to learn it from the peer's own packets.
  std::optional<PeerPlan> peerBase(const ApiNode& m) const {
    const auto host = state_.host(m.HostID);
    if (!host) {
      return std::nullopt;
    }
    const std::int64_t port = host->ListenPort > 0 ? host->ListenPort : kListenPort;
    return PeerPlan{
        host->Name,
        host->PublicKey,
        host->EndpointIP.empty() ? std::string() : fmt::format("{}:{}", host->EndpointIP, port),
        {}};
  }

  bool relayedBy(const ApiNode& n, const ApiNode& relay) const {
    return n.IsRelayed && n.RelayedBy == relay.ID;
  }

  bool dropped(const std::string& machine, const std::string& peer) const {
    // The pair has a direction: the peer vanishes from this machine's configuration, while the
    // peer's own entry for the machine stays unless it is listed too.
    return std::find(faults_.droppedPeers.begin(), faults_.droppedPeers.end(),
                     std::pair(machine, peer)) != faults_.droppedPeers.end();
  }

  // The host routes of the mesh addresses of the peers that self leaks in
  // a list of (machine, peer) faults, in the list's order.
  std::vector<std::string> leakedHostRoutes(
      const std::vector<std::pair<std::string, std::string>>& leaks,
      const std::string& self) const {
    std::vector<std::string> routes;
    for (const auto& [machine, peerName] : leaks) {
      const ApiNode* leaked = machine == self ? nodeByHostName(peerName) : nullptr;
      if (leaked == nullptr) {
        continue;
      }
      for (const auto& address : {leaked->Address, leaked->Address6}) {
        addUnique(routes, hostRoute(address));
      }
    }
    return routes;
  }

  MachinePlan planFor(const ApiNode& n, const models::ApiHost& host, const std::string& key) const {
    MachinePlan plan;
    plan.privateKey = key;
    plan.listenPort = host.ListenPort > 0 ? static_cast<int>(host.ListenPort) : kListenPort;
    addUnique(plan.addresses, n.Address);
    addUnique(plan.addresses, n.Address6);

    // A relay that is not in this network gives null, and the node is then planned as if it were
    // not relayed. The skip test for other nodes' peers below uses the same lookup, so both sides
    // agree on a direct link.
    const ApiNode* relay = n.IsRelayed ? nodeById(n.RelayedBy) : nullptr;
    if (relay != nullptr) {
      // A relayed node talks to its relay only; everything else is behind it.
      auto peer = peerBase(*relay);
      if (peer) {
        for (const ApiNode* m : nodes_) {
          if (m->ID != n.ID) {
            for (const auto& ip : ownAllowed(*m)) {
              addUnique(peer->allowedIps, ip);
            }
          }
        }
        plan.peers.push_back(std::move(*peer));
      }
    } else {
      for (const ApiNode* m : nodes_) {
        // A node behind another relay gets no peer entry; its addresses go on that relay's entry
        // below. WireGuard keeps an allowed IP on one peer only, so listing it under both would
        // take it from one of them.
        if (m->ID == n.ID || (m->IsRelayed && m->RelayedBy != n.ID && nodeById(m->RelayedBy))) {
          continue;
        }
        auto peer = peerBase(*m);
        if (!peer) {
          continue;
        }
        peer->allowedIps = ownAllowed(*m);
        if (m->IsRelay) {
          for (const ApiNode* k : nodes_) {
            if (k->ID != n.ID && relayedBy(*k, *m)) {
              for (const auto& ip : ownAllowed(*k)) {
                addUnique(peer->allowedIps, ip);
              }
            }
          }
        }
        if (n.InternetGateway == m->ID) {
          addUnique(peer->allowedIps, "0.0.0.0/0");
          if (!range6_.empty()) {
            addUnique(peer->allowedIps, "::/0");
          }
        }
        plan.peers.push_back(std::move(*peer));
      }
    }
    if (n.IsIngressGateway) {
      for (const auto& client : state_.extClients()) {
        if (client.Network != network_ || client.IngressGatewayID != n.ID) {
          continue;
        }
        // The client has no endpoint here: it calls in, and the gateway learns its address from
        // that.
        PeerPlan peer{client.ClientID, client.PublicKey, "", {}};
        addUnique(peer.allowedIps, hostRoute(client.Address));
        addUnique(peer.allowedIps, hostRoute(client.Address6));
        plan.peers.push_back(std::move(peer));
      }
    }
    const std::string self = host.Name;
    // Must come before the routes are derived, so that a dropped egress gateway also takes the
    // routes to its ranges with it.
    std::erase_if(plan.peers, [&](const PeerPlan& p) { return dropped(self, p.machine); });

    // Routes: ranges of egress gateways among the peers, and the internet
    // through the gateway or straight to the lab's internet machine.
    for (const auto& peer : plan.peers) {
      for (const auto& ip : peer.allowedIps) {
        const auto cidr = meshward::parseCidr(ip);
        const bool inMesh =
            std::any_of(plan.addresses.begin(), plan.addresses.end(), [&](const std::string& a) {
              const auto own = meshward::parseCidr(a);
              return own && cidr && own->contains(cidr->address) &&
                     cidr->prefixLength >= own->prefixLength;
            });
        if (!inMesh && ip != "0.0.0.0/0" && ip != "::/0") {
          addUnique(plan.routes, fmt::format("{} dev {}", ip, kInterface));
        }
      }
    }
    // Both branches route kInternetAddress as a /32, so a change of gateway replaces that one
    // destination in applyScript instead of leaving an older, more specific route to win over the
    // default.
    if (!n.InternetGateway.empty() && nodeById(n.InternetGateway) != nullptr) {
      addUnique(plan.routes, fmt::format("0.0.0.0/0 dev {}", kInterface));
      addUnique(plan.routes, fmt::format("{}/32 dev {}", kInternetAddress, kInterface));
    } else {
      addUnique(plan.routes,
                fmt::format("{}/32 via {} dev {}", kInternetAddress, internetUplink_, kUplink));
    }

    // A leak takes the peer's mesh addresses around the tunnel, out of the
    // uplink: a host route is more specific than the interface's subnet.
    for (const auto& to : leakedHostRoutes(faults_.leaks, self)) {
      // One destination may stand only once in the plan: applyScript replaces routes in order, so
      // a second entry would make the result depend on which comes last.
      std::erase_if(plan.routes, [&](const std::string& r) { return destination(r) == to; });
      plan.routes.push_back(fmt::format("{} dev {}", to, kUplink));
    }
    // These stay out of plan.routes because they must divert ICMP alone; applyScript puts them in
    // a separate table, and other traffic to the peer stays in the tunnel.
    for (const auto& to : leakedHostRoutes(faults_.icmpLeaks, self)) {
      addUnique(plan.icmpLeaks, to);
    }

    // Being an internet gateway follows from having clients, not from a flag on the node. Without
    // clients the node neither forwards nor masquerades on that account.
    const bool internetGateway = !state_.internetGatewayClients(network_, n.ID).empty();
    plan.forwarding = n.IsRelay || n.IsIngressGateway || n.IsEgressGateway || internetGateway;
    if (contains(faults_.noForwarding, self)) {
      plan.forwarding = false;
    }
    if ((internetGateway || (n.IsEgressGateway && n.EgressGatewayNatEnabled)) &&
        !contains(faults_.noNat, self)) {
      // An empty natSource means no NAT, which is also the outcome when the network has no IPv4
      // range.
      plan.natSource = range_;
    }
    plan.linkUp = !contains(faults_.interfaceDown, self);
    return plan;
  }

  const MeshState& state_;
  const std::string& network_;
  const Faults& faults_;
  const std::string& internetUplink_;
  std::vector<const ApiNode*> nodes_;
  std::string range_;
  std::string range6_;
};

}  // namespace

std::map<std::string, MachinePlan> planMesh(const MeshState& state, const std::string& network,
                                            const Faults& faults,
                                            const std::string& internetUplink) {
  return Planner(state, network, faults, internetUplink).plan();
}

// Holds only keys that wg itself accepts; addresses and routes are left to applyScript. The text
// contains the machine's private key.
std::string wireGuardConfig(const MachinePlan& plan) {
  std::string text = fmt::format("[Interface]\nPrivateKey = {}\nListenPort = {}\n", plan.privateKey,
                                 plan.listenPort);
  for (const auto& peer : plan.peers) {
    text += fmt::format("\n[Peer]\nPublicKey = {}\n", peer.publicKey);
    if (!peer.allowedIps.empty()) {
      text += fmt::format("AllowedIPs = {}\n", fmt::join(peer.allowedIps, ", "));
    }
    if (!peer.endpoint.empty()) {
      text += fmt::format("Endpoint = {}\n", peer.endpoint);
    }
  }
  return text;
}

// previous is the plan last applied, or null when nothing is known; it must match what the machine
// really has, since unchanged parts are not set again. again forces the full setup even with a
// previous plan.
std::string applyScript(const MachinePlan* previous, const MachinePlan& next,
                        const std::string& configPath, bool again) {
  const std::string dev = kInterface;
  // The first failing command ends the script, so commands that may fail harmlessly carry "||
  // true".
  std::string script = "set -e\n";
  // The rest of the plan waits: once the link is wanted again, previous->linkUp is false and
  // forces a full setup.
  if (!next.linkUp) {
    return script + fmt::format("ip link set {} down\n", dev);
  }
  // When full is false, previous is not null. The conditions below rely on this by testing full
  // before they dereference previous.
  const bool full = again || previous == nullptr || !previous->linkUp;
  // Comes first because the kernel refuses routes through a link that is down.
  script += fmt::format("ip link set {} up\n", dev);

  if (full) {
    script += fmt::format("ip addr flush dev {}\n", dev);
  } else {
    for (const auto& address : previous->addresses) {
      if (!contains(next.addresses, address)) {
        script += fmt::format("ip addr del {} dev {}\n", address, dev);
      }
    }
  }
  for (const auto& address : next.addresses) {
    if (full || !contains(previous->addresses, address)) {
      // nodad skips IPv6 duplicate address detection, so the address is usable at once instead of
      // staying tentative.
      const bool v6 = address.find(':') != std::string::npos;
      script += fmt::format("ip addr replace {} dev {}{}\n", address, dev, v6 ? " nodad" : "");
    }
  }
  // syncconf applies only the differences, so peers that did not change keep their sessions. It
  // runs even when the plan's peers are the same.
  script += fmt::format("wg syncconf {} {}\n", dev, configPath);

  if (previous != nullptr) {
    // Routes that went: a full setup does not know which are still there
    // (those on the interface went with its link).
    std::set<std::string> kept;
    for (const auto& route : next.routes) {
      kept.insert(destination(route));
    }
    for (const auto& route : previous->routes) {
      // Compares destinations, not whole routes: one that merely moves to another device is not
      // deleted here but replaced below, without a gap.
      if (!kept.contains(destination(route))) {
        script += fmt::format("ip route del {}{}\n", destination(route),
                              full ? " 2>/dev/null || true" : "");
      }
    }
  } else {
    // With nothing known, no earlier leak stays: routes into the mesh's
    // ranges out of the uplink go, and the plan's own are set again below.
    for (const auto& address : next.addresses) {
      if (const auto cidr = meshward::parseCidr(address)) {
        script += fmt::format("ip -{} route flush root {} dev {}\n",
                              address.find(':') == std::string::npos ? 4 : 6,
                              cidr->masked().toString(), kUplink);
      }
    }
  }
  for (const auto& route : next.routes) {
    if (full || !contains(previous->routes, route)) {
      script += fmt::format("ip route replace {}\n", route);
    }
  }

  // ICMP leaks: a rule table of the lab's own, set again whenever it changes.
  const bool leaksChanged = previous == nullptr ? !next.icmpLeaks.empty()
                                                : previous->icmpLeaks != next.icmpLeaks ||
                                                      (full && !next.icmpLeaks.empty());
  // Going from some leaks to none also counts as a change: the old rules are cleared and the loop
  // below adds nothing.
  if (leaksChanged) {
    for (const int family : {4, 6}) {
      // Each "rule del" removes one rule, so the loop repeats until none is left; as a loop
      // condition, its failure does not trip set -e. kIcmpLeakTable serves as both priority and
      // table number.
      script += fmt::format(
          "while ip -{0} rule del priority {1} 2>/dev/null; do :; done\n"
          "ip -{0} route flush table {1} 2>/dev/null || true\n",
          family, kIcmpLeakTable);
    }
    for (const auto& to : next.icmpLeaks) {
      const bool v6 = to.find(':') != std::string::npos;
      script += fmt::format(
          "ip -{0} route replace {1} dev {2} table {3}\n"
          "ip -{0} rule add to {1} ipproto {4} priority {3} table {3}\n",
          v6 ? 6 : 4, to, kUplink, kIcmpLeakTable, v6 ? "ipv6-icmp" : "icmp");
    }
  }

  if (full || previous->forwarding != next.forwarding) {
    const int on = next.forwarding ? 1 : 0;
    // Redirects go off because a relay sends packets out of the interface they came in on, the
    // case in which the kernel would tell the sender of a shorter way.
    script += fmt::format(
        "sysctl -qw net.ipv4.ip_forward={0} net.ipv6.conf.all.forwarding={0} "
        "net.ipv4.conf.all.send_redirects=0\n",
        on);
  }
  if (full || previous->natSource != next.natSource) {
    // The table is deleted first because loading rules into an existing one would add to them.
    script += fmt::format("nft delete table ip {} 2>/dev/null || true\n", kMachineNftTable);
    if (!next.natSource.empty()) {
      // The quoted 'RULES' keeps the shell from expanding the text. Only packets leaving by the
      // uplink are masqueraded, so traffic between peers keeps its mesh source address.
      script += fmt::format(
          "nft -f - <<'RULES'\n"
          "table ip {0} {{\n"
          "  chain post {{\n"
          "    type nat hook postrouting priority 100; policy accept;\n"
          "    oifname \"{1}\" ip saddr {2} masquerade\n"
          "  }}\n"
          "}}\n"
          "RULES\n",
          kMachineNftTable, kUplink, next.natSource);
    }
  }
  return script;
}

}  // namespace mw::lab
