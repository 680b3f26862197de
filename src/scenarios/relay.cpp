#include "scenarios/relay.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "log/logger.hpp"
#include "meshward/api.hpp"
#include "meshward/gateways.hpp"
#include "meshward/inventory.hpp"
#include "meshward/ip.hpp"
#include "meshward/server.hpp"
#include "scenarios/output_checks.hpp"
#include "scenarios/peer_update.hpp"
#include "scenarios/suspects.hpp"
#include "scenarios/watch.hpp"

namespace mw::scenarios {
namespace {

constexpr std::chrono::seconds kRelayPoll{2};
constexpr std::chrono::seconds kRelayLimit{30};

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

bool sameHost(const std::string& a, const std::string& b) {
  const auto left = meshward::parseAddress(a);
  const auto right = meshward::parseAddress(b);
  return left && right ? *left == *right : a == b;
}

// The relay machine's public key; empty, logged, when it cannot be read.
std::string relayKeyOf(const config::Config& config, Context& context,
                       const meshward::Wardagent& relay) {
  auto relayKey =
      context.runner.run(config.Key, relay.Host.EndpointIP, "wg show meshward public-key");
  if (!relayKey) {
    log::error("error connecting to relay", {{"test", "relay"}, {"err", relayKey.error()}});
    return "";
  }
  std::string key = firstLine(*relayKey);
  if (key.empty()) {
    log::error("relay shows no public key", {{"test", "relay"}, {"machine", relay.Host.Name}});
  }
  return key;
}

// One end of the relayed path: the machine whose WireGuard is read, the
// role it plays and the role of the far end whose address it must send
// through the relay.
struct PathEnd {
  const meshward::Wardagent& machine;
  std::string role;     // "relayed", "egress"
  std::string farRole;  // "egress", "relayed"
};

// Whether the machine now sends traffic for target through the relay: the
// peer whose allowed IPs carry target has the relay machine's own public key
// (no other key, whatever its endpoint) and endpoint. The agents apply the
// change on their own time, so this is asked again for up to 30 seconds.
// Only "wg show meshward" subcommands that print no private key are used.
bool reachedThroughRelay(const config::Config& config, Context& context,
                         const meshward::Wardagent& relay, const std::string& key,
                         const PathEnd& end, const std::string& target) {
  const std::chrono::seconds limit = pollLimit(context, kRelayLimit);
  const std::string& host = end.machine.Host.EndpointIP;
  std::string peer;
  std::string endpoint;
  std::optional<Error> lastError;
  for (std::chrono::seconds waited{0};; waited += kRelayPoll) {
    auto allowed = context.runner.run(config.Key, host, "wg show meshward allowed-ips");
    auto endpoints = context.runner.run(config.Key, host, "wg show meshward endpoints");
    if (allowed && endpoints) {
      lastError.reset();
      peer = peerCarrying(*allowed, target);
      endpoint = peer.empty() ? std::string() : peerValue(*endpoints, peer);
      if (peer == key && sameHost(endpointHost(endpoint), relay.Host.EndpointIP)) {
        log::info(end.role + " reaches " + end.farRole + " through the relay",
                  {{"test", "relay"}, {"peer", peer}, {"endpoint", endpoint}});
        return true;
      }
    } else {
      lastError = allowed ? endpoints.error() : allowed.error();
    }
    if (waited >= limit) {
      break;
    }
    context.sleeper.sleep(kRelayPoll);
  }
  // The last look names the peer that still carries the address (or the
  // reason the machine could not be asked).
  log::error(end.role + " does not reach " + end.farRole + " through the relay",
             {{"test", "relay"},
              {"machine", end.machine.Host.Name},
              {"address", target},
              {"peer", peer.empty() ? std::string("none") : peer},
              {"endpoint", endpoint},
              {"relay", key},
              {"relay endpoint", relay.Host.EndpointIP},
              {"err", lastError ? lastError->text : std::string()}});
  return false;
}

}  // namespace

bool relaytest(const config::Config& config, Context& context) {
  meshward::SetCxt(config.Api, config.Masterkey);
  const auto fetched = meshward::GetWardagent(config.Network);
  if (!fetched) {
    log::error("unable to get the network's hosts", {{"test", "relay"}, {"err", fetched.error()}});
    suspectServer(context, "getnodes", kServerAnswer, "did not give the network's hosts");
    return false;
  }
  const auto& inventory = *fetched;
  nameMachines(context, inventory);
  const auto relay = meshward::GetHost("relay", inventory);
  if (!relay) {
    log::error("did not find relay wardagent", {{"test", "relay"}});
    return false;
  }
  const auto relayed = meshward::GetHost("relayed", inventory);
  if (!relayed) {
    log::error("did not find relayed wardagent", {{"test", "relay"}});
    return false;
  }
  log::info("creating relay");
  const auto server = meshward::ServerConfig();
  if (!server) {
    // Without the server information there is no telling whether relays exist.
    log::error("could not get server information", {{"test", "relay"}});
    return false;
  }
  if (!server->Is_EE) {
    log::warn("server is not EE, skipping ...", {{"test", "relay"}});
    return true;
  }
  // Logged in to and read before the change, watched from the server's
  // acceptance on; what to look for is known once the relay's key has been read.
  ChangeWatch watch(ChangeWatch::Before{}, context, config.Key, "relay",
                    {{relayed->Host.Name, relayed->Host.EndpointIP, Read::AllowedIps,
                      [](const std::string&) { return false; }}});
  if (!meshward::CreateRelay(*relay, *relayed)) {
    // Pings over the direct path would prove nothing about a relay.
    log::error("the server refused to create the relay", {{"test", "relay"}});
    suspectServer(context, "createrelay", kServerAnswer, "refused createrelay");
    return false;
  }
  watch.accepted();
  watch.keepWatching(pollLimit(context, kRelayLimit), kRelayLimit);
  const auto egress = meshward::GetHost("egress", inventory);
  if (!egress) {
    log::error("did not find egress wardagent", {{"test", "relay"}});
    return false;
  }

  const bool v6 = config.Network == kIpv6Network;
  log::info("ping egress from relayed");
  const std::string& egressText = v6 ? egress->Node.Address6 : egress->Node.Address;
  const auto egressAddress = meshward::parseCidr(egressText);
  if (!egressAddress) {
    log::error("failed to parse egress address", {{"address", egressText}});
    return false;
  }
  // A relay the server accepted but the machines never applied would let the
  // pings below pass over the direct path: both ends must send through it.
  const std::string key = relayKeyOf(config, context, *relay);
  // Both ends must send through the relay: relayed to egress, and egress
  // answering relayed. Each is asked whatever the other showed, so that the
  // one that did not apply the relay is told from a relay no machine shows.
  bool relayedShows = false;
  if (!key.empty()) {
    // What the relayed machine's watched reads show once the relay arrived.
    const std::string target = egressAddress->address.toString();
    watch.judgeBy(
        [key, target](const std::string& output) { return peerCarrying(output, target) == key; });
    relayedShows =
        reachedThroughRelay(config, context, *relay, key, {*relayed, "relayed", "egress"}, target);
  }
  watch.finish();
  bool firstPassed = false;
  bool firstFailed = false;  // the ping ran and did not pass
  auto first = context.runner.run(config.Key, relayed->Host.EndpointIP,
                                  "ping -c 3 " + egressAddress->address.toString());
  if (!first) {
    log::error("error connecting to relayed", {{"err", first.error()}});
  } else if (first->find("3 received") == std::string::npos) {
    log::error("failed to ping egress from relayed", {{"output", *first}});
    firstFailed = true;
  } else {
    firstPassed = true;
  }

  log::info("ping relayed from egress");
  const std::string& relayedText = v6 ? relayed->Node.Address6 : relayed->Node.Address;
  const auto relayedAddress = meshward::parseCidr(relayedText);
  if (!relayedAddress) {
    log::error("failed to parse relayed address", {{"address", relayedText}, {"test", "relay"}});
    suspectServer(context, "getnodes", kServerAnswer,
                  "gave relayed a mesh address that does not parse");
    return false;
  }
  const bool egressShows = !key.empty() && reachedThroughRelay(config, context, *relay, key,
                                                               {*egress, "egress", "relayed"},
                                                               relayedAddress->address.toString());
  if (!key.empty()) {
    if (!relayedShows && !egressShows) {
      suspectServer(context, "createrelay", kServerAnswer,
                    "accepted createrelay and no machine shows the relay");
    } else if (!relayedShows) {
      suspect(context, relayed->Host.Name, kOwnState,
              "does not send to egress through the relay, which egress shows");
    } else if (!egressShows) {
      suspect(context, egress->Host.Name, kOwnState,
              "does not answer relayed through the relay, which relayed shows");
    }
  }
  const bool relayUsed = relayedShows && egressShows;
  // A ping that fails where both ends send through the relay points to the relay.
  const auto pingFailed = [&](const meshward::Wardagent& from, const meshward::Wardagent& to) {
    if (relayUsed) {
      suspect(context, relay->Host.Name, kOwnState,
              fmt::format("{} routes {} through it and the pings through it fail", from.Host.Name,
                          to.Host.Name));
    } else {
      suspect(context, from.Host.Name, kExchange, "a ping through the relay failed");
      suspect(context, to.Host.Name, kExchange, "a ping through the relay failed");
    }
  };
  if (firstFailed) {
    pingFailed(*relayed, *egress);
  }
  auto second = context.runner.run(config.Key, egress->Host.EndpointIP,
                                   "ping -c 3 " + relayedAddress->address.toString());
  if (!second) {
    log::error("error connecting to egress", {{"test", "relay"}, {"err", second.error()}});
    return false;
  }
  if (second->find("3 received") == std::string::npos) {
    log::error("failed to ping relayed from egress", {{"test", "relay"}, {"output", *second}});
    pingFailed(*egress, *relayed);
    return false;
  }
  return firstPassed && relayUsed;
}

}  // namespace mw::scenarios
