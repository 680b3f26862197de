/*
 * Runs the host's ip and nft tools to make, guard and inspect the lab's network, and parses their
 * text output into lists. The listing functions ask afresh on each call; when the command fails
 * they return an empty list, which a caller can't tell from nothing found. makeNetwork and
 * guardUplinks load tables of the same name in different nftables families, inet and bridge, which
 * keeps them apart. Both return the error of the step that failed and leave what was made before
 * it in place.
 */
#include "lab/network.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "lab/layout.hpp"
#include "lab/process.hpp"

namespace mw::lab {

std::vector<std::string> labNamespaces(const std::string& lab) {
  std::vector<std::string> names;
  const auto listed = runCommand({"ip", "netns", "list"});
  if (!listed) {
    return names;
  }
  std::istringstream lines(listed->out);
  std::string line;
  while (std::getline(lines, line)) {
    // The tool may print an id after the name, as in "lab-a (id: 3)"; with no space, find gives
    // npos and the whole line is the name.
    const std::string name = line.substr(0, line.find(' '));
    if (labOwnsNamespace(lab, name)) {
      names.push_back(name);
    }
  }
  return names;
}

std::vector<pid_t> namespacePids(const std::string& netns) {
  std::vector<pid_t> pids;
  const auto listed = runCommand({"ip", "netns", "pids", netns});
  if (!listed) {
    return pids;
  }
  std::istringstream words(listed->out);
  pid_t pid = 0;
  while (words >> pid) {
    pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> labLinks(const std::string& lab) {
  std::vector<std::string> links;
  const auto listed = runCommand({"ip", "-o", "link", "show"});
  if (!listed) {
    return links;
  }
  std::istringstream lines(listed->out);
  std::string line;
  while (std::getline(lines, line)) {
    // "12: mwlv3@if2: <...>"
    const auto start = line.find(": ");
    if (start == std::string::npos) {
      continue;
    }
    // For "12: mwlv3@if2: <...>" start is 2, so the name begins at 4 and the cut at '@' leaves
    // "mwlv3". A link without a peer, "5: mwlab0: <...>", is cut at the ':'.
    std::string name = line.substr(start + 2);
    name = name.substr(0, name.find_first_of("@:"));
    if (labOwnsLink(lab, name)) {
      links.push_back(name);
    }
  }
  return links;
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> addresses;
  const auto listed = runCommand({"ip", "-o", "-4", "addr", "show"});
  if (!listed) {
    return addresses;
  }
  // "5: mwlab0    inet 198.18.0.1/24 scope global mwlab0\ ..."
  std::istringstream lines(listed->out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word == "inet" && words >> word) {
        addresses.push_back(word);
      }
    }
  }
  return addresses;
}

// Makes a real connection and closes it without sending anything. The socket blocks and no timeout
// is set here, so a silent address holds the caller until the kernel gives up. The address must be
// dotted IPv4: inet_pton resolves no names.
bool portOpen(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
  close(fd);
  return open;
}

std::expected<void, Error> makeNetwork(const Lab& lab) {
  const std::string bridge = lab.bridge();
  if (auto done = runSteps({
          {"ip", "link", "add", bridge, "type", "bridge"},
          {"ip", "addr", "add", lab.hostAddress() + kSubnetPrefix, "dev", bridge},
          {"ip", "link", "set", bridge, "up"},
      });
      !done) {
    return done;
  }
  // Nothing is forwarded between the lab's bridge and any other link of the
  // host (another lab's bridge too), whatever the host's own forwarding
  // settings are. And the machines reach no service of the host: the lab's
  // servers listen on the host's loopback and the lab reaches the machines
  // through their namespaces, so from the bridge the host takes only the
  // answers to what it asked (SSH to a machine, its echo service).
  const std::string rules = fmt::format(
      "table inet {0} {{\n"
      "  chain forward {{\n"
      "    type filter hook forward priority -10; policy accept;\n"
      "    iifname \"{1}\" oifname != \"{1}\" drop\n"
      "    oifname \"{1}\" iifname != \"{1}\" drop\n"
      "  }}\n"
      "  chain input {{\n"
      "    type filter hook input priority -10; policy accept;\n"
      "    iifname \"{1}\" ct state established,related accept\n"
      "    iifname \"{1}\" drop\n"
      "  }}\n"
      "}}\n",
      lab.nftTable(), bridge);
  // Priority -10 puts both chains ahead of the usual filter priority 0. A drop there is final,
  // while an accept ends only this chain, so the host's own later chains still judge the packet.
  if (auto done = checkCommand({"nft", "-f", "-"}, rules); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

// The uplinks chain only drops: a frame that matches none of its rules returns to the calling
// chain and passes by its accept policy, as do frames from ports not named here. The internet
// machine's second address is allowed as an IPv4 source but not as an ARP sender.
std::string uplinkRules(const Lab& lab) {
  std::string rules;
  for (const auto& m : lab.machines) {
    const std::string port = m.hostLink();
    const std::string mac = uplinkMac(lab, m);
    const std::string addresses = m.role == Role::Internet
                                      ? fmt::format("{{ {}, {} }}", m.address, kInternetAddress)
                                      : m.address;
    rules += fmt::format(
        "    iifname \"{0}\" ether saddr != {1} drop\n"
        "    iifname \"{0}\" ether type arp arp saddr ether != {1} drop\n"
        "    iifname \"{0}\" ether type arp arp saddr ip != {2} drop\n"
        "    iifname \"{0}\" ether type ip ip saddr != {3} drop\n"
        "    iifname \"{0}\" ether type != {{ ip, arp }} drop\n",
        port, mac, m.address, addresses);
  }
  // Frames between machines pass the bridge's forward hook, frames to the
  // host its input hook.
  return fmt::format(
      "table bridge {0} {{\n"
      "  chain uplinks {{\n"
      "{1}"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority -10; policy accept;\n"
      "    jump uplinks\n"
      "  }}\n"
      "  chain input {{\n"
      "    type filter hook input priority -10; policy accept;\n"
      "    jump uplinks\n"
      "  }}\n"
      "}}\n",
      lab.nftTable(), rules);
}

std::expected<void, Error> guardUplinks(const Lab& lab) {
  if (auto done = checkCommand({"nft", "-f", "-"}, uplinkRules(lab)); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace mw::lab
