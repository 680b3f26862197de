#include "scenarios/internet_gateway.hpp"

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.hpp"
#include "meshward/addresses.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "remote/ssh.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/watch.hpp"

namespace mw::scenarios {
namespace {

// An IPv4-mapped IPv6 address compares equal to its IPv4 address.
std::optional<meshward::IpAddress> unmapped(std::optional<meshward::IpAddress> address) {
  if (!address || !address->is6()) {
    return address;
  }
  const auto bytes = address->bytes();
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) {
      return address;
    }
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) {
    return address;
  }
  return meshward::IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::optional<meshward::IpAddress> parsePiece(const std::vector<std::string>& pieces, size_t i) {
  if (i >= pieces.size()) {
    return std::nullopt;
  }
  auto parsed = meshward::parseAddress(pieces[i]);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    pieces.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return pieces;
    }
    start = end + 1;
  }
}

}  // namespace

ExitAddresses exitAddresses(const std::string& output) {
  const auto pieces = splitLines(output);
  return ExitAddresses{unmapped(parsePiece(pieces, 0)), unmapped(parsePiece(pieces, 1))};
}

bool pingPeers(const config::Config& config, Context& context, const std::string& host,
               const std::string& peer) {
  auto result = context.runner.run(config.Key, host, "ping -c 10 " + peer + " | grep packet");
  std::string output;
  if (!result) {
    log::error("error connecting to peer",
               {{"peer", peer}, {"test", "ping"}, {"err", result.error()}});
  } else {
    output = *result;
  }
  switch (pingVerdict(output, kPeerLoss)) {
    case PingOutcome::Lossy:
      log::warn("ping success", {{"peer", peer}, {"output", trimOneNewline(output)}});
      return true;
    case PingOutcome::Passed:
      log::info("ping success", {{"peer", peer}, {"output", trimOneNewline(output)}});
      return true;
    case PingOutcome::Failed:
      break;
  }
  if (result) {
    log::error("failed to ping peer", {{"peer", peer}, {"output", output}});
  }
  return false;
}

namespace {

// The two machines of the scenario: the gateway and the client whose internet
// traffic it carries.
struct InetGatewayPair {
  meshward::Wardagent gateway;
  meshward::Wardagent client;
};

std::optional<InetGatewayPair> findInetGatewayPair(const config::Config& config,
                                                   const Context& context) {
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts", {{"err", fetched.error()}});
    suspectServer(context, "getnodes", kServerAnswer, "did not give the network's hosts");
    return std::nullopt;
  }
  nameMachines(context, *fetched);
  const auto gateway = meshward::GetHost("node-gateway", *fetched);
  if (!gateway) {
    log::error("did not find node-gateway");
    return std::nullopt;
  }
  const auto client = meshward::GetHost("node-ingress", *fetched);
  if (!client) {
    log::error("did not find node-ingress");
    return std::nullopt;
  }
  log::info("found both nodes");
  return InetGatewayPair{*gateway, *client};
}

// Has the server make the gateway and waits until the machines show it.
bool createInetGateway(const config::Config& config, Context& context,
                       const InetGatewayPair& pair) {
  // The client sends everything to the gateway, which forwards. Both are
  // logged in to and read before the change.
  ChangeWatch watch(ChangeWatch::Before{}, context, config.Key, "internet gateway",
                    {{pair.client.Host.Name, pair.client.Host.EndpointIP, Read::AllowedIps,
                      [](const std::string& output) {
                        return listsRange(output, "0.0.0.0/0") || listsRange(output, "::/0");
                      }},
                     {pair.gateway.Host.Name, pair.gateway.Host.EndpointIP, Read::Forwarding4,
                      [](const std::string& output) {
                        const auto entries = outputEntries(output);
                        return entries.size() == 1 && entries.front() == "1";
                      }}});
  if (!meshward::CreateInternetGateway(pair.gateway, pair.client)) {
    log::error("the server refused to create the internet gateway");
    suspectServer(context, "createinternetgateway", kServerAnswer, "refused createinternetgateway");
    return false;
  }
  log::info("internet gateway was created");
  watch.accepted();
  watch.settle(std::chrono::seconds(30));
  return true;
}

// What each machine shows of the gateway once it is made: the client sends
// everything to it, the gateway forwards.
struct GatewayShown {
  bool client = false;
  bool gateway = false;
};

GatewayShown gatewayShown(const config::Config& config, Context& context,
                          const InetGatewayPair& pair) {
  GatewayShown shown;
  if (const auto allowed = context.runner.run(config.Key, pair.client.Host.EndpointIP,
                                              "wg show meshward allowed-ips")) {
    shown.client = listsRange(*allowed, "0.0.0.0/0") || listsRange(*allowed, "::/0");
  }
  if (const auto forwarding = context.runner.run(config.Key, pair.gateway.Host.EndpointIP,
                                                 "sysctl -n net.ipv4.ip_forward")) {
    const auto entries = outputEntries(*forwarding);
    shown.gateway = entries.size() == 1 && entries.front() == "1";
  }
  return shown;
}

// Whom a failed check points to, by what the machines showed of the gateway.
void pointInetSuspects(const Context& context, const InetGatewayPair& pair,
                       const GatewayShown& shown) {
  const std::string& client = pair.client.Host.Name;
  const std::string& gateway = pair.gateway.Host.Name;
  if (!shown.client && !shown.gateway) {
    suspectServer(context, "createinternetgateway", kServerAnswer,
                  "accepted createinternetgateway and no machine shows the gateway");
  } else if (!shown.client) {
    suspect(context, client, kOwnState, "does not send its traffic to the gateway, which forwards");
  } else if (!shown.gateway) {
    suspect(context, gateway, kOwnState, "is the gateway and does not forward");
  } else {
    suspect(context, gateway, kOwnState,
            fmt::format("{} sends its traffic to it and the traffic does not leave under its "
                        "address",
                        client));
  }
}

// The command's output on the machine; nothing, logged, when SSH failed.
std::optional<std::string> outputOnInetMachine(const config::Config& config, Context& context,
                                               const meshward::Wardagent& machine,
                                               const std::string& command) {
  auto result = context.runner.run(config.Key, machine.Host.EndpointIP, command);
  if (!result) {
    log::error("ssh failed", {{"host", machine.Host.Name}});
    return std::nullopt;
  }
  return std::move(*result);
}

std::string exitCommand(const Context& context) {
  return "curl -s " + remote::shellQuote(context.echoService) +
         " && hostname -I | awk '{print $1}'";
}

// Where the client's traffic leaves before the gateway is made.
struct OwnExit {
  bool asked = false;                       // the client could be asked
  std::optional<meshward::IpAddress> seen;  // none: it reaches no echo service of its own
};

OwnExit clientsOwnExit(const config::Config& config, Context& context,
                       const meshward::Wardagent& client) {
  const auto output = outputOnInetMachine(config, context, client, exitCommand(context));
  OwnExit own{output.has_value(), exitAddresses(output.value_or("")).seen};
  log::info("exit address before the gateway",
            {{"host", client.Host.Name}, {"ip", own.seen ? own.seen->toString() : std::string()}});
  return own;
}

// The client's traffic must leave under the gateway's own public address,
// not merely under some address other than the client's, and that address
// must not be the one the client left under before (one NAT in front of
// both, where the echo service cannot tell the two apart).
bool trafficLeavesThroughGateway(const config::Config& config, Context& context,
                                 const InetGatewayPair& pair, const OwnExit& before) {
  bool success = before.asked;
  const auto clientOutput = outputOnInetMachine(config, context, pair.client, exitCommand(context));
  success = success && clientOutput.has_value();
  const auto [seen, own] = exitAddresses(clientOutput.value_or(""));
  if (!seen || !own) {
    log::error("invalid IP address",
               {{"host", pair.client.Host.Name}, {"output", clientOutput.value_or("")}});
    success = false;
  }
  const auto gatewayOutput =
      outputOnInetMachine(config, context, pair.gateway, exitCommand(context));
  success = success && gatewayOutput.has_value();
  const auto gatewaySeen = exitAddresses(gatewayOutput.value_or("")).seen;
  if (!gatewaySeen) {
    log::error("invalid IP address",
               {{"host", pair.gateway.Host.Name}, {"output", gatewayOutput.value_or("")}});
    success = false;
  }
  const auto text = [](const std::optional<meshward::IpAddress>& address) {
    return address ? address->toString() : std::string();
  };
  if (before.seen && before.seen == gatewaySeen) {
    log::error("cannot tell the gateway from the client's own exit",
               {{"host", pair.client.Host.Name},
                {"client", text(before.seen)},
                {"gateway", text(gatewaySeen)}});
    return false;
  }
  if (seen && seen != own && seen == gatewaySeen) {
    log::info("internet gateway was used");
    return success;
  }
  // Both addresses, so that the record names the gateway even when the
  // client's traffic never came out (a gateway that does not forward or
  // translate it).
  log::error("internet gateway was not used",
             {{"client", text(seen)}, {"gateway", text(gatewaySeen)}});
  return false;
}

bool clientReachesInternet(const config::Config& config, Context& context,
                           const meshward::Wardagent& client) {
  // A failed SSH call leaves no output, and so no success.
  const auto reach =
      outputOnInetMachine(config, context, client, "ping -c 10 1.1.1.1 | grep packet");
  if (pingVerdict(reach.value_or(""), kNoLoss) != PingOutcome::Passed) {
    log::error("error connecting to the internet");
    return false;
  }
  log::info("host can reach the internet");
  return true;
}

bool clientPingsAllPeers(const config::Config& config, Context& context,
                         const meshward::Wardagent& client) {
  const std::string& host = client.Host.EndpointIP;
  const std::string& name = client.Host.Name;
  std::atomic<bool> success{true};
  std::vector<meshward::IpAddress> peers;
  if (auto fetched = meshward::GetWireGuardIPs(config.Network); !fetched) {
    log::error("failed to get peers", {{"host", name}});
    success = false;
  } else if (fetched->empty()) {
    // No peer pinged is no peer shown to be reachable.
    log::error("no peers to ping", {{"host", name}});
    success = false;
  } else {
    peers = std::move(*fetched);
  }
  log::info("pinging all the peers");
  // At most kPeerCheckWorkers peer checks at once, each one SSH session to the client.
  const auto outcome = runBounded(
      peers.size(), kPeerCheckWorkers,
      [&](std::size_t i) {
        if (!pingPeers(config, context, host, peers[i].toString())) {
          success = false;
        }
      },
      context.startTask);
  for (const auto& why : outcome.startErrors) {
    log::warn("could not start a peer check worker", {{"err", Error{why}}});
  }
  for (const std::size_t i : outcome.notRun) {
    // A peer whose ping cannot start is a peer not shown to be reachable.
    log::error("could not start the ping of a peer",
               {{"peer", peers[i]},
                {"err", Error{outcome.startErrors.empty() ? std::string("no worker started")
                                                          : outcome.startErrors.back()}}});
    success = false;
  }
  for (const auto& [i, why] : outcome.failed) {
    log::error("the ping of a peer ended with an exception",
               {{"peer", peers[i]}, {"err", Error{why}}});
    success = false;
  }
  return success;
}

}  // namespace

bool internetGateway(const config::Config& config, Context& context) {
  const auto pair = findInetGatewayPair(config, context);
  if (!pair) {
    return false;
  }
  const OwnExit before = clientsOwnExit(config, context, pair->client);
  if (!createInetGateway(config, context, *pair)) {
    return false;
  }
  // From here on every check runs and the gateway is always removed.
  const bool exitsThroughGateway = trafficLeavesThroughGateway(config, context, *pair, before);
  const bool reachesInternet = clientReachesInternet(config, context, pair->client);
  const bool reachesPeers = clientPingsAllPeers(config, context, pair->client);
  if ((!exitsThroughGateway || !reachesInternet) && context.suspects != nullptr) {
    // Asked while the gateway is still there.
    pointInetSuspects(context, *pair, gatewayShown(config, context, *pair));
  }
  if (!meshward::DeleteInternetGateway(pair->gateway)) {
    log::error("the server refused to delete the internet gateway");
    suspectServer(context, "deleteinternetgateway", kServerAnswer, "refused deleteinternetgateway");
    return false;
  }
  log::info("internet gateway was deleted");
  return exitsThroughGateway && reachesInternet && reachesPeers;
}

}  // namespace mw::scenarios
